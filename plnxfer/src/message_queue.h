// The message queue of five lines through which progress and failures reach
// the host, and the echo of the text as lines.
#ifndef PLNXFER_MESSAGE_QUEUE_H
#define PLNXFER_MESSAGE_QUEUE_H

#include <cstdint>

namespace pln {

// The queue line into which the next message is written: the one after the
// newest. With the queue full it is the oldest line, which is dropped. The
// line is handed back empty.
char *ReserveLine();

// Queues text (at most 80 characters of it) as one line.
void QueueLine(const char *text);

// Formats one line into the queue; the text is cut at 80 characters. fmt is
// always one of the engine's own literal texts.
void QueueFormatted(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Adds one byte of the text to the echo line: CR is skipped, LF queues the
// line, and the line is queued on its own once it holds 80 characters.
void EchoChar(uint8_t byte);

// Copies text into buffer byte by byte, at most size bytes, stopping after
// the NUL. Answers the characters before the NUL, or size when the NUL did
// not fit (no NUL is written then). Nothing is copied for size <= 0.
int16_t CopyOut(const char *text, char *buffer, int16_t size);

}  // namespace pln

#endif
