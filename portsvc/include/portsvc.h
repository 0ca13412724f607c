/*
 * portsvc: the serial-port service that the transfer engines move every
 * byte through.
 *
 * Conventions
 * - Names: every entry point starts with "Port". Port numbers are 16-bit,
 *   0 (COM1) to PORTSVC_MAX_PORTS - 1.
 * - Results: every operation answers a 16-bit signed value. Zero or more is
 *   success; a negative value is one of the codes below. PORT_NO_DATA (-100)
 *   is no failure: nothing is waiting.
 * - Blocking: nothing blocks except PortWait (which is how a host sleeps),
 *   the bounded drain in PortClose, and the bounded connect and server
 *   answers of PortOpen and PortSetHardwareFlow on network devices. There
 *   is no thread: each call moves between the line and the port's queues
 *   what it needs. An operation that takes received bytes reads from the
 *   line only when the receive queue cannot answer from what it holds
 *   (PortRxCount and PortRxClear always look), and on a tty not after a
 *   read that came up short (the line was empty) until PortWait reports
 *   input on it or runs out, the clock as last read (PortTickCount,
 *   PortWait) has moved a millisecond on, or eight operations have been
 *   answered from the queue alone. Queued bytes go onto the line when they
 *   are queued (unless PortHoldWrites holds them back), and what the line
 *   could not take then goes at the next operation on the port or when
 *   PortWait finds the line ready.
 * - Memory: the service owns its queues; buffers passed in are only read or
 *   written during the call. A null buffer with a positive count answers
 *   PORT_ERR_RANGE.
 * - Threads: one thread calls the service at a time.
 * - Errors: a failing system call answers PORT_ERR_SYSTEM and keeps its
 *   errno and text for that port (PortErrorText). A line that has gone away
 *   (end of file, hang-up, the far end of a cable closed) answers
 *   PORT_ERR_HARDWARE from then on, except that bytes already in the
 *   receive queue are still handed out first (PortGetByte, PortReadBlock,
 *   PortRxCount), so a peer's last reply before it hangs up is not lost.
 *   Writes to such a line answer PORT_ERR_HARDWARE and queue nothing.
 *
 * Devices that PortOpen takes
 * - "sim://NAME[?opt=value&...]": one end of a simulated null-modem cable
 *   inside the process; the two ports opened with the same NAME are its two
 *   ends. Options (each end may give its own; they apply to what that end
 *   sends unless stated):
 *     latency=MS      delay of every byte on the wire (default 0)
 *     seed=N          seed of the fault generators (default 1)
 *     flip=RATE       probability per byte that one bit is flipped
 *     drop=RATE       probability per byte that it is lost
 *     dup=RATE        probability per byte that it arrives twice
 *     insert=RATE     probability per byte that a random byte is added after it
 *     burst=RATE      probability per byte that a noise burst starts
 *     burstlen=N      bytes replaced by noise in one burst (default 8)
 *     cut=N           the line is cut once N bytes have been sent this way
 *     at=N:KIND[:V]   scripted fault at byte N (0-based) of this direction:
 *                     KIND is flip (XOR mask V, default 0x01), drop, dup,
 *                     insert (byte V after it, default 0x00) or cut; may
 *                     be given several times
 *   Numbers are decimal or 0x-hex; rates are probabilities 0..1. An unknown
 *   or malformed option answers PORT_ERR_DEVICE. Faults are drawn per byte
 *   as it goes onto the wire, from a generator per direction seeded by seed
 *   and the direction, so a seed replays the same faults however the host
 *   calls. Duplicated and inserted bytes arrive with the byte they follow.
 *   A noise burst replaces burstlen bytes (the one that starts it
 *   included) with random ones. A cut line loses what is on the wire.
 *   Bytes that find the receive queue full wait on the wire (nothing is
 *   lost). A third open of one NAME answers PORT_ERR_ALREADY_OPEN; the
 *   NAME is free again once both ends are closed. When one end closes,
 *   what it had queued still goes out at the line rate and arrives; after
 *   that the other end answers PORT_ERR_HARDWARE.
 *     rxq=N           receive-queue size of this end in bytes
 *                     (16 to PORTSVC_RX_QUEUE_MAX, default PORTSVC_RX_QUEUE_SIZE)
 *   baud is the line rate of what this end sends: a byte takes 10 bits at
 *   that rate, 0 means no rate limit. Arrival time = end of the byte's
 *   transmission + latency, on the tick clock (PortTickCount); PortTxCount
 *   counts the bytes not yet on the wire.
 * - A path such as "/dev/ttyUSB0" or "/dev/pts/4": a tty, raw 8N1 at baud
 *   (0 leaves the line's settings as they are), without software flow
 *   control, never the controlling terminal. A relative path ("./ttyV0",
 *   "links/ttyV0": a text with '/' and no ':') is taken from the current
 *   folder. While open, the line is locked in the two ways terminal
 *   programs lock one: flock, and a lock file LCK..NAME (NAME: the path
 *   below /dev with '/' as '_', after links) in the lock folder (see
 *   PortSetLockFolder) holding the holder's process id. A line that
 *   another program holds either way is refused (PORT_ERR_SYSTEM;
 *   PortErrorText names the holder's process id for a lock file); a lock
 *   file whose process is gone is removed. Where the folder takes no file
 *   the line is opened without one. Close removes the lock file it made.
 *   A rate termios cannot name, or that the device refuses, is
 *   PORT_ERR_BAUD. The settings found at open are put back at close.
 * - "socket://HOST:PORT": a raw TCP connection to a serial bridge; baud is
 *   ignored. HOST is a name, an IPv4 address or a bracketed IPv6 address;
 *   the connect gives up after 5 s (name lookup is bounded by the system
 *   resolver's own time-outs).
 * - "rfc2217://HOST:PORT": a serial port on another machine, behind a
 *   Telnet COM port control server (RFC 2217). HOST and the connect as for
 *   socket://. Opening agrees on binary transmission both ways and COM
 *   port control and, for a baud above 0, sets the far port to baud, 8
 *   data bits, no parity, 1 stop bit and no flow control (baud 0 leaves
 *   the far port as it is); the server's answers are awaited at most 5 s
 *   more. A rate or frame the server does not take is PORT_ERR_BAUD; a
 *   server without COM port control or binary transmission, or one that
 *   does not answer in time, PORT_ERR_SYSTEM. Data byte 0xFF travels
 *   doubled and the server's Telnet commands never reach the receive
 *   queue, so the queues and their counts hold data bytes only. While the
 *   server asks for a pause (its flow-control suspend) nothing more is
 *   sent and PortSendReady answers 0. A closed connection is
 *   PORT_ERR_HARDWARE, as for a tty that went away. A request for an
 *   option we do not use is refused once until the server withdraws it;
 *   a server that lets more than 65536 bytes of our Telnet commands pile
 *   up unread fails the line with PORT_ERR_SYSTEM.
 * - "-": the process's standard input and output, for a host run as the
 *   transfer program of a terminal program. Their descriptor flags are
 *   never changed; a tty among them is made raw for the transfer and put
 *   back exactly as it was at close. One port at a time may have them
 *   (another answers PORT_ERR_ALREADY_OPEN).
 */
#ifndef PORTSVC_H
#define PORTSVC_H

#include <stdint.h>

#include "portsvc_version.h" /* PORTSVC_VERSION and its parts, generated at build time */

#if defined(PORTSVC_BUILDING)
#define PORTSVC_API __attribute__((visibility("default")))
#else
#define PORTSVC_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** Ports 0 .. PORTSVC_MAX_PORTS - 1 are served. */
#define PORTSVC_MAX_PORTS 32
/** Receive-queue size of every port, in bytes, unless a sim:// rxq option
 *  sets another. Several 1029-byte blocks fit. */
#define PORTSVC_RX_QUEUE_SIZE 8192
/** Largest receive queue a sim:// rxq option may ask for. */
#define PORTSVC_RX_QUEUE_MAX 65536
/** Most bytes the transmit queue of a port holds (a sim:// line's wire
 *  holds as many more). A write that would take it beyond answers
 *  PORT_ERR_MEMORY and queues none of its bytes; PortSendReady answers 0
 *  once the queue holds half of it, so a caller that waits for readiness
 *  never meets that answer. No engine comes near it. */
#define PORTSVC_TX_QUEUE_MAX 262144

/* Result codes. */
#define PORT_OK 0
#define PORT_ERR_BAD_PORT (-1)     /* "Bad port ID": port outside 0..31 */
#define PORT_ERR_ALREADY_OPEN (-2) /* "Port already open" */
#define PORT_ERR_NOT_OPEN (-3)     /* "Port not open" */
#define PORT_ERR_MEMORY (-4)       /* "Memory" */
#define PORT_ERR_DEVICE (-5)       /* "Default": a device text that cannot be parsed */
#define PORT_ERR_HARDWARE (-6)     /* "Hardware": the line has gone away */
#define PORT_ERR_BYTE_SIZE (-7)    /* "Byte size" */
#define PORT_ERR_BAUD (-8)         /* "BaudRate": a rate the device refuses */
#define PORT_NO_DATA (-100)        /* "No data": nothing is waiting (no failure) */
#define PORT_ERR_RANGE (-101)      /* "Range": an argument out of range */
#define PORT_ERR_ABORTED (-102)    /* "Aborted" */
#define PORT_ERR_SYSTEM (-103)     /* a system call failed; see PortErrorText */

/* ---- Operations that the engines call ---------------------------------- */

/** Takes the next received byte. Answers 0..255, PORT_NO_DATA when the
 *  receive queue is empty, or a negative code. */
PORTSVC_API int16_t PortGetByte(int16_t port);

/** Copies up to count bytes from the receive queue into buffer. Answers the
 *  number copied (fewer than count when fewer are waiting), or a negative
 *  code. */
PORTSVC_API int16_t PortReadBlock(int16_t port, uint8_t *buffer, int16_t count);

/** Queues one byte (the low 8 bits of byte) for sending. Answers the byte
 *  queued, 0..255, or a negative code (PORT_ERR_MEMORY, nothing queued,
 *  when the transmit queue is full: PORTSVC_TX_QUEUE_MAX). */
PORTSVC_API int16_t PortPutByte(int16_t port, int16_t byte);

/** Queues all count bytes for sending. Answers count, or a negative code
 *  (PORT_ERR_MEMORY, nothing queued, when they would take the transmit
 *  queue beyond PORTSVC_TX_QUEUE_MAX). */
PORTSVC_API int16_t PortWriteBlock(int16_t port, const uint8_t *buffer, int16_t count);

/** Discards every byte waiting in the receive queue. Answers 0 or a
 *  negative code. */
PORTSVC_API int16_t PortRxClear(int16_t port);

/** Bytes waiting in the receive queue, or a negative code. */
PORTSVC_API int16_t PortRxCount(int16_t port);

/** Bytes waiting in the transmit queue (not yet taken by the line), at most
 *  32767 (a larger queue answers 32767), or a negative code. */
PORTSVC_API int16_t PortTxCount(int16_t port);

/** Discards every byte waiting in the transmit queue, without writing
 *  more of it first (held bytes excepted, see PortHoldWrites): just after
 *  PortTxCount, exactly the bytes it counted are dropped. Answers 0 or a
 *  negative code. */
PORTSVC_API int16_t PortTxClear(int16_t port);

/** 1 when the port may send now, 0 when the far end holds it off (CTS low
 *  with hardware flow control, a remote port's server asking for a pause,
 *  or a simulated end held not ready) or the transmit queue holds half of
 *  PORTSVC_TX_QUEUE_MAX or more, or a negative code. */
PORTSVC_API int16_t PortSendReady(int16_t port);

/** Holds back the bytes queued on port: from now on PortPutByte and
 *  PortWriteBlock only queue, until the matching PortReleaseWrites, so that
 *  what a caller queues in several calls goes onto the line in one write,
 *  the same bytes in the same order. Holds nest. PortTxCount counts held
 *  bytes (they are not on the line); PortWait, PortTxClear and PortClose
 *  write them out all the same (PortTxClear then drops only what the line
 *  did not take, as without the hold). Answers the depth of holds (1 for the first), or a
 *  negative code (PORT_ERR_RANGE past 255 holds). */
PORTSVC_API int16_t PortHoldWrites(int16_t port);

/** Ends one PortHoldWrites; when it was the last, what is queued goes onto
 *  the line as far as the line takes it now. Answers the holds still in
 *  force (0 after the last), PORT_ERR_RANGE when none was, or a negative
 *  code of the write (PORT_ERR_HARDWARE: the line has gone away). */
PORTSVC_API int16_t PortReleaseWrites(int16_t port);

/* ---- Host entry points (the engines never call these) ------------------- */

/** Opens port on device (forms above) at baud bits per second.
 *  Answers 0, PORT_ERR_BAD_PORT, PORT_ERR_ALREADY_OPEN (also a third open of
 *  one sim:// cable), PORT_ERR_DEVICE (a device text that cannot be parsed),
 *  PORT_ERR_BAUD, or PORT_ERR_SYSTEM (the system refused; PortErrorText
 *  tells why). */
PORTSVC_API int16_t PortOpen(int16_t port, const char *device, int32_t baud);

/** Closes port. What is queued for sending is written out first: the call
 *  waits until the line has taken it, for at most PORTSVC_CLOSE_DRAIN_MS
 *  (a sim:// end does not wait: the cable still delivers the rest at its
 *  rate). Settings changed at open are restored. Received bytes not yet
 *  read are discarded. Answers 0, PORT_ERR_BAD_PORT, PORT_ERR_NOT_OPEN, or
 *  PORT_ERR_SYSTEM when the line did not take everything within that time
 *  (the port is closed all the same; PortErrorText says what was left);
 *  closing a port whose line has gone away answers 0. */
PORTSVC_API int16_t PortClose(int16_t port);
/** Longest time PortClose waits for the transmit queue to drain. */
#define PORTSVC_CLOSE_DRAIN_MS 5000

/** Waits without spinning until something is new on an open port (bytes
 *  received, or the line gone away), a line can take queued bytes (a
 *  tty, socket or stream that takes all of its queue as the wait begins
 *  ends it at once), or timeout_ms passes; moves bytes meanwhile. "New" means since the previous
 *  PortWait: bytes that still wait in a receive queue because the host has
 *  not taken them (part of a block) do not end the next wait, so a host
 *  loop of "driver step, PortWait" sleeps until more arrives. Answers the
 *  number of ports with news (0 on timeout, or when it woke because a line
 *  could take more bytes), PORT_ERR_RANGE for a negative timeout, or
 *  PORT_ERR_SYSTEM when poll fails. With the simulated clock the wait does
 *  not sleep: the clock is moved forward to the next simulated arrival or
 *  line event, or to the timeout, whichever comes first. */
PORTSVC_API int16_t PortWait(int32_t timeout_ms);

/** The millisecond tick count, modulo 2^32, that the engines and the
 *  simulated cable read. */
PORTSVC_API uint32_t PortTickCount(void);

/** Switches the tick count to a simulated clock that starts at tick start
 *  and moves only through PortClockAdvance (and PortWait). */
PORTSVC_API void PortClockSimulate(uint32_t start);
/** Moves the simulated clock forward by ms (no effect on the real clock). */
PORTSVC_API void PortClockAdvance(uint32_t ms);
/** Returns the tick count to the real monotonic clock. */
PORTSVC_API void PortClockReal(void);

/** Turns RTS/CTS hardware flow control on (on != 0) or off for a tty port.
 *  With it on, PortSendReady reports CTS. On an rfc2217:// port the far
 *  port is asked to do it, and the call waits at most 5 s for the server's
 *  answer. Answers 0 or a negative code (PORT_ERR_RANGE for a device that
 *  has no such lines, or a server that refuses). */
PORTSVC_API int16_t PortSetHardwareFlow(int16_t port, int16_t on);

/** Copies the text of the last system error seen on port (or by the last
 *  PortOpen of that port) into buffer, at most size - 1 characters and a
 *  NUL. Works on closed ports too. Answers the number of characters
 *  copied (0 when there was none), PORT_ERR_BAD_PORT, or PORT_ERR_RANGE for
 *  a null buffer or a size below 1. */
PORTSVC_API int16_t PortErrorText(int16_t port, char *buffer, int16_t size);

/** Copies the version of the library that runs ("1.2.3": the
 *  PORTSVC_VERSION it was built with) into buffer, at most size - 1
 *  characters and a NUL (nothing when buffer is null or size <= 0). Answers
 *  the text's full length. */
PORTSVC_API int16_t PortVersion(char *buffer, int16_t size);

/** Sets the folder of tty lock files (see PortOpen) for the opens that
 *  follow; null or "" puts back the default: the folder that the
 *  environment variable XFER_LOCK_DIR names when it is set and not empty
 *  (so that tests keep off the system's folder), else the system's,
 *  /run/lock. Answers 0. */
PORTSVC_API int16_t PortSetLockFolder(const char *folder);

/* ---- Simulated cable controls (sim:// ports only) ----------------------- */

/** Counters of what the cable injected into the bytes that port sent. */
typedef struct PortSimStats {
  uint32_t sent;       /* bytes put on the wire by this end */
  uint32_t flipped;    /* bytes with a flipped bit */
  uint32_t dropped;    /* bytes lost */
  uint32_t duplicated; /* bytes delivered twice */
  uint32_t inserted;   /* random bytes added */
  uint32_t noise;      /* bytes replaced by a noise burst */
  uint32_t cut;        /* 1 once the line has been cut */
} PortSimStats;

/** Fills stats for the direction that port sends. Answers 0, or
 *  PORT_ERR_RANGE for a port that is not a sim:// end. */
PORTSVC_API int16_t PortSimGetStats(int16_t port, PortSimStats *stats);

/** Holds port's readiness: ready 0 makes PortSendReady(port) answer 0 (the
 *  far end holds it off) until it is set non-zero again. Only the answer of
 *  PortSendReady changes: bytes queued still go out. Answers 0 or a
 *  negative code (PORT_ERR_RANGE for a port that is not a sim:// end). */
PORTSVC_API int16_t PortSimSetReady(int16_t port, int16_t ready);

/** Replaces the faults of the direction that port sends, from the next
 *  byte on, while the cable runs: options as in the device text, only the
 *  fault options (flip, drop, dup, insert, burst, burstlen, cut, at),
 *  joined by '&'. A fault not named is gone, so the empty text (or null)
 *  heals the line; a noise burst under way ends. cut= and at= count bytes
 *  from the first this end sent, as in the device text. The seed and its
 *  stream of draws go on where they were, so a run that changes its faults
 *  at the same moments replays exactly. Answers 0, PORT_ERR_DEVICE for an
 *  option it does not take (nothing changes), or PORT_ERR_RANGE for a port
 *  that is not a sim:// end. */
PORTSVC_API int16_t PortSimSetFaults(int16_t port, const char *options);

/** Cuts the cable of port now: what is on the wire is lost, and both ends
 *  answer PORT_ERR_HARDWARE once their receive queues are empty. Answers 0
 *  or a negative code (PORT_ERR_RANGE for a port that is not a sim:// end). */
PORTSVC_API int16_t PortSimCut(int16_t port);

#ifdef __cplusplus
}
#endif

#endif /* PORTSVC_H */
