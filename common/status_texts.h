// Status texts that both engines give: the port service's codes, the shape
// of a family of codes, and the copying of a text into a host's buffer.
// Header only: each engine compiles its own copy, so the two libraries share
// no data.
#ifndef COMMON_STATUS_TEXTS_H
#define COMMON_STATUS_TEXTS_H

#include <cstdint>
#include <cstring>
#include <iterator>

#include "portsvc.h"

namespace common {

// A family of status codes: every code from top down to bottom has one text
// (texts[top - code]; a null entry is a code without a text).
struct CodeFamily {
  int16_t top;
  int16_t bottom;
  const char *const *texts;

  constexpr bool Holds(int16_t code) const { return code <= top && code >= bottom; }
  constexpr const char *Text(int16_t code) const {
    return Holds(code) ? texts[top - code] : nullptr;
  }
};

// The port service's own codes, PORT_NO_DATA down to PORT_ERR_SYSTEM.
inline constexpr const char *kPortServiceTexts[] = {"No data", "Range", "Aborted", "Win32Error"};
inline constexpr CodeFamily kPortService{PORT_NO_DATA, PORT_ERR_SYSTEM, kPortServiceTexts};
static_assert(std::size(kPortServiceTexts) == PORT_NO_DATA - PORT_ERR_SYSTEM + 1);

// The port errors, PORT_ERR_BAD_PORT down to PORT_ERR_BAUD.
inline constexpr const char *kPortErrorTexts[] = {
    "Bad port ID", "Port already open", "Port not open", "Memory",
    "Default",     "Hardware",          "Byte size",     "BaudRate"};
inline constexpr CodeFamily kPortErrors{PORT_ERR_BAD_PORT, PORT_ERR_BAUD, kPortErrorTexts};
static_assert(std::size(kPortErrorTexts) == PORT_ERR_BAD_PORT - PORT_ERR_BAUD + 1);

// Copies text (null counts as the empty text) into buf: at most size - 1
// characters and a NUL, nothing when buf is null or size <= 0. Answers the
// text's full length, at most INT16_MAX.
inline int16_t CopyText(const char *text, char *buf, int16_t size) {
  if (text == nullptr) text = "";
  const size_t length = std::strlen(text);
  if (buf != nullptr && size > 0) {
    const size_t room = static_cast<size_t>(size - 1);
    const size_t n = length < room ? length : room;
    std::memcpy(buf, text, n);
    buf[n] = '\0';
  }
  return static_cast<int16_t>(length < INT16_MAX ? length : INT16_MAX);
}

}  // namespace common

#endif
