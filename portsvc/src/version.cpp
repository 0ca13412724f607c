// PortVersion: the version this library was built as.
#include <cstring>

#include "portsvc.h"

// Answers the full length even when the copy is cut or buffer is null, so a result of size or more
// means truncation.
extern "C" int16_t PortVersion(char *buffer, int16_t size) {
  const char *text = PORTSVC_VERSION;
  const size_t length = std::strlen(text);
  if (buffer != nullptr && size > 0) {
    const size_t n =
        length < static_cast<size_t>(size - 1) ? length : static_cast<size_t>(size - 1);
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
  }
  return static_cast<int16_t>(length);
}
