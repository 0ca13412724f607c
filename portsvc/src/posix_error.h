// System-call helpers shared by the descriptor-based line backends: the one
// place where errno values become port codes, and the bounded waits that
// the backends need.
#ifndef PORTSVC_POSIX_ERROR_H
#define PORTSVC_POSIX_ERROR_H

#include <cstdint>
#include <string>

#include "line_backend.h"

namespace portsvc {

// Keeps err and "context: strerror(err)" in error and answers
// PORT_ERR_SYSTEM. For failures where the line is still there (an open
// that the system refused, an ioctl that failed).
int16_t systemError(const std::string &context, int err, LineError &error);

// Maps the errno of a failed read or write on an open line: the errors that
// mean the line went away (EIO, EPIPE, ECONNRESET, ...) answer
// PORT_ERR_HARDWARE, the rest PORT_ERR_SYSTEM. Either way err and its text
// are kept in error.
int16_t transferError(const std::string &context, int err, LineError &error);

// Keeps a text that no errno stands behind (code 0) and answers code.
int16_t textError(int16_t code, const std::string &text, LineError &error);

// True for the errno values of a read or write that simply found nothing
// to do (EAGAIN, EWOULDBLOCK, EINTR).
bool wouldBlock(int err);

// poll() on one descriptor with a timeout in milliseconds, restarted on
// EINTR with the time that is left. Answers the revents (0 on timeout) or
// -1 with errno set.
int pollOne(int fd, short events, int32_t timeoutMs);

// Waits until the kernel's output queue of fd (TIOCOUTQ; SIOCOUTQ for TCP
// sockets, which shares its number on Linux) is empty, for at most
// timeoutMs of real time. Answers 0 when it emptied, or when the descriptor
// cannot tell (no such ioctl); PORT_ERR_SYSTEM with the reason kept when
// the time ran out or the ioctl failed otherwise. Never flushes.
int16_t waitOutputQueueEmpty(int fd, int32_t timeoutMs, const std::string &what, LineError &error);

}  // namespace portsvc

#endif
