/*
 * Keeps the newest messages in a ring inside g_text: writers take a slot from ReserveLine and fill
 * it, and PLNGETMESSAGE takes lines out at MsgRead. Echoed bytes gather in EchoLine first and
 * enter the same ring as whole lines.
 */
#include "message_queue.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "text_control.h"

namespace pln {

char *ReserveLine() {
  TextControl &t = g_text;
  // In a full ring this is the oldest line: MsgRead 3 and MsgCount 5 give 8 % 5 = 3, and MsgRead
  // then moves on to 4.
  const int index = (t.MsgRead + t.MsgCount) % kQueueLines;
  if (t.MsgCount >= kQueueLines) {
    t.MsgRead = static_cast<int16_t>((t.MsgRead + 1) % kQueueLines);
  } else {
    ++t.MsgCount;
  }
  char *line = t.MsgLines[index];
  std::memset(line, 0, kLineChars + 1);
  return line;
}

void QueueLine(const char *text) {
  char *line = ReserveLine();  // handed back all NULs
  // Stopping at kLineChars leaves the slot's last cleared byte as the NUL.
  const size_t length = ::strnlen(text, kLineChars);
  std::memcpy(line, text, length);
}

void QueueFormatted(const char *fmt, ...) {
  char *line = ReserveLine();
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(line, kLineChars + 1, fmt, args);
  va_end(args);
}

namespace {

void QueueEchoLine() {
  TextControl &t = g_text;
  t.EchoLine[t.EchoLen] = '\0';
  QueueLine(t.EchoLine);  // the text up to its first NUL
  t.EchoLen = 0;
}

}  // namespace

void EchoChar(uint8_t byte) {
  TextControl &t = g_text;
  if (byte == kCr) return;
  if (byte == kLf) {
    QueueEchoLine();
    return;
  }
  t.EchoLine[t.EchoLen] = static_cast<char>(byte);
  ++t.EchoLen;
  if (t.EchoLen >= kLineChars) QueueEchoLine();
}

int16_t CopyOut(const char *text, char *buffer, int16_t size) {
  if (size <= 0 || buffer == nullptr) return 0;
  for (int16_t i = 0; i < size; ++i) {
    buffer[i] = text[i];
    if (text[i] == '\0') return i;
  }
  return size;
}

}  // namespace pln
