// The library-wide options (PLNSETOPTION) and the line-end map of a send.
#ifndef PLNXFER_SEND_OPTIONS_H
#define PLNXFER_SEND_OPTIONS_H

#include <cstdint>

namespace pln {

// Values at load; ResetTextControl puts them back.
struct Options {
  uint8_t CaptureEnd = 1;  // the start call's end byte ends a capture
  int16_t LineDelay = 0;   // ms of pause after each line end of a send
  int16_t SendMap = 0;     // PLN_MAP_* bits
};
extern Options g_options;

// True when map holds at most one bit for LF and one for CR, and no other.
bool MapIsValid(int16_t map);

// The bytes that one byte of the file goes out as under map (0, 1 or 2 of
// them, into out). Answers how many.
int MapByte(uint8_t byte, int16_t map, uint8_t out[2]);

// True when the byte of the file goes out as a line end under map: an LF
// that is not dropped, or a CR that becomes LF or CR LF.
bool EndsLine(uint8_t byte, int16_t map);

}  // namespace pln

#endif
