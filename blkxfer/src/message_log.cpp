// The per-port message log and the formatter of its lines.
//
// The formatter gives each conversion the width of the 16-bit system the
// lines were designed for: %d shows a 16-bit signed value, %ld a 32-bit
// signed value, %x a 16-bit value in lower-case hex, %lx a 32-bit one, %u
// and %lu the unsigned forms, %c one character, %s a text, %% a percent
// sign. Formats are always constants of the library; texts from outside
// come in as %s arguments.
#include "message_log.h"

#include <cstdio>
#include <cstring>

#include "blkxfer.h"
#include "port_control.h"

namespace blk {

namespace {

constexpr int kLineMax = kLogLineSize - 1;  // 80 characters

class LineWriter {
 public:
  explicit LineWriter(char *out) : out_(out) {}
  void Put(char c) {
    if (length_ < kLineMax) out_[length_++] = c;
  }
  void Put(const char *text) {
    while (*text != '\0') Put(*text++);
  }
  int Finish() {
    out_[length_] = '\0';
    return length_;
  }

 private:
  char *out_;
  int length_ = 0;
};

}  // namespace

int FormatLine(char *out, const char *format, std::initializer_list<LogArg> args) {
  LineWriter line(out);
  const LogArg *next = args.begin();
  const LogArg *const end = args.end();
  if (format == nullptr) return line.Finish();

  for (const char *p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      line.Put(*p);
      continue;
    }
    const char *start = p++;
    const bool wide = *p == 'l';
    if (wide) ++p;
    const char conversion = *p;
    if (conversion == '%') {
      line.Put('%');
      continue;
    }
    if (std::strchr("diuxcs", conversion) == nullptr || conversion == '\0') {
      // Not a conversion this formatter knows: shown as written.
      for (const char *q = start; q <= p && *q != '\0'; ++q) line.Put(*q);
      if (*p == '\0') break;
      continue;
    }
    if (next == end) continue;  // a missing value shows as nothing
    const LogArg &arg = *next++;
    const int64_t n = arg.isText ? 0 : arg.number;
    char digits[24];
    switch (conversion) {
      case 'd':
      case 'i':
        std::snprintf(digits, sizeof digits, "%ld",
                      wide ? static_cast<long>(static_cast<int32_t>(n))
                           : static_cast<long>(static_cast<int16_t>(n)));
        line.Put(digits);
        break;
      case 'u':
        std::snprintf(digits, sizeof digits, "%lu",
                      wide ? static_cast<unsigned long>(static_cast<uint32_t>(n))
                           : static_cast<unsigned long>(static_cast<uint16_t>(n)));
        line.Put(digits);
        break;
      case 'x':
        std::snprintf(digits, sizeof digits, "%lx",
                      wide ? static_cast<unsigned long>(static_cast<uint32_t>(n))
                           : static_cast<unsigned long>(static_cast<uint16_t>(n)));
        line.Put(digits);
        break;
      case 'c': {
        const char c = static_cast<char>(static_cast<uint8_t>(n));
        if (c != '\0') line.Put(c);  // a NUL would hide the rest of the line
        break;
      }
      case 's':
        line.Put(!arg.isText ? "" : arg.text != nullptr ? arg.text : "(null)");
        break;
    }
  }
  return line.Finish();
}

void LogLineArgs(int16_t port, int level, const char *format, std::initializer_list<LogArg> args) {
  if (!PortAcquired(port) || g_settings.DebugLevel < level) return;
  PortControl &pc = Control(port);
  char *target = pc.Log[pc.LogWrite];
  pc.LogWrite = static_cast<int16_t>((pc.LogWrite + 1) % kLogLines);
  // A full log gives up its oldest unread line, so the newest lines always
  // reach the reader.
  if (pc.LogWrite == pc.LogRead) pc.LogRead = static_cast<int16_t>((pc.LogRead + 1) % kLogLines);
  FormatLine(target, format, args);
}

}  // namespace blk

using namespace blk;

extern "C" int16_t BLKGETMESSAGE(int16_t port, char *buffer, int16_t size) {
  if (buffer == nullptr) return 0;
  if (size > 0) buffer[0] = '\0';
  if (!PortAcquired(port)) return kErrPortRange;
  if (size <= 0) return 0;  // no room for even the NUL: the line stays for a later call
  PortControl &pc = Control(port);
  if (pc.LogRead == pc.LogWrite) return 0;
  const char *line = pc.Log[pc.LogRead];
  pc.LogRead = static_cast<int16_t>((pc.LogRead + 1) % kLogLines);
  int copied = 0;
  while (copied < size - 1 && copied < kLineMax && line[copied] != '\0') {
    buffer[copied] = line[copied];
    ++copied;
  }
  buffer[copied] = '\0';
  return 1;
}
