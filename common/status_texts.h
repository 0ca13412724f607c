// Status texts that every engine gives: the port service's codes, the shape
// of a family of codes, the one lookup of a code in a list of families, and
// the copying of a text into a host's buffer. Header only: each engine
// compiles its own copy, so the libraries share no data.
#ifndef COMMON_STATUS_TEXTS_H
#define COMMON_STATUS_TEXTS_H

#include <cstddef>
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

// The index of the first of families that holds code, -1 when none does.
template <size_t N>
constexpr int FamilyIndex(const CodeFamily (&families)[N], int16_t code) {
  for (size_t i = 0; i < N; ++i) {
    if (families[i].Holds(code)) return static_cast<int>(i);
  }
  return -1;
}

// The text of code in the first of families that holds it; null when none
// does or the code has no text.
template <size_t N>
constexpr const char *TextIn(const CodeFamily (&families)[N], int16_t code) {
  const int i = FamilyIndex(families, code);
  return i >= 0 ? families[i].Text(code) : nullptr;
}

// The port service's two families, in the order every engine looks them up.
inline constexpr CodeFamily kPortFamilies[] = {kPortService, kPortErrors};

// The text of a port service code or a port error; null for any other code.
constexpr const char *PortText(int16_t code) { return TextIn(kPortFamilies, code); }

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
