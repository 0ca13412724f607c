// The per-port message log: a ring of 12 lines of at most 80 characters.
#ifndef BLKXFER_MESSAGE_LOG_H
#define BLKXFER_MESSAGE_LOG_H

#include <cstdint>
#include <initializer_list>
#include <type_traits>

namespace blk {

// One value for a log format. Integers keep their full value; the format
// decides the width they are shown with: %d as a 16-bit signed value,
// %ld as a 32-bit signed value, %x as a 16-bit value in lower-case hex,
// %c as one character.
struct LogArg {
  bool isText;
  int64_t number;
  const char *text;
  template <typename T, typename = std::enable_if_t<std::is_integral_v<T> || std::is_enum_v<T>>>
  LogArg(T v) : isText(false), number(static_cast<int64_t>(v)), text(nullptr) {}
  LogArg(const char *s) : isText(true), number(0), text(s) {}
};

// Formats format with args into a 80-character line (longer texts are cut).
// Answers the line's length. Exposed for tests.
int FormatLine(char *out, const char *format, std::initializer_list<LogArg> args);

// Writes one line into port's log when DebugLevel is at least level
// (level 0 lines are always written). When the log is full the oldest
// unread line is dropped, so the newest 11 unread lines are always kept.
void LogLineArgs(int16_t port, int level, const char *format, std::initializer_list<LogArg> args);

template <typename... A>
void LogLine(int16_t port, int level, const char *format, A... args) {
  LogLineArgs(port, level, format, {LogArg(args)...});
}

}  // namespace blk

#endif
