/*
 * plnxfer: plain-text send and capture over one serial port, as a polled
 * state machine.
 *
 * Conventions
 * - Names: every entry point starts with "PLN". The library serves one port
 *   and one transfer at a time; all its state is one record inside it.
 * - Integers crossing the boundary are 16-bit signed. Texts are 8-bit
 *   characters ended by a NUL.
 * - Driving: PLNINIT binds the port; a start call (PLNSTARTTX, PLNSTARTRX)
 *   sets up a transfer; the host then calls PLNDRIVER again and again while
 *   it answers 0. Each call does one bounded step and returns at once:
 *   nothing in the library waits. A start call is made only while the
 *   library is idle (PLNGETPARAMETER(0) == 100): it overwrites the transfer
 *   that runs.
 * - Results: the start calls and PLNINIT report nothing; a file that cannot
 *   be opened or a port that fails shows up at the following PLNDRIVER calls.
 *   How a transfer ended is PLNGETPARAMETER(2): 0 for success (also a
 *   capture ended by the end byte, CAN or silence), or a negative status
 *   code:
 *     -700 PLNDRIVER called before PLNINIT
 *     -701 the file cannot be opened or its size read (send) or created
 *          (receive), or its name is longer than 1023 characters
 *     -702 a file read or write failed
 *     -705 the driver found a state it does not serve
 *     -706 the peer cancelled a send (PLN_END_CAN tells how)
 *     any other negative code: a portsvc operation failed with it
 *          (port errors -1 to -8, service errors -101 to -103).
 *   A failure sends six CAN bytes to the peer, clears the receive queue and
 *   queues its line; the file stays open until PLNABORT or the next start
 *   call.
 * - Cancel: the peer stops a send with a CAN while XOFF holds it, or with
 *   five CANs in a row at any time. Without flow control every send step
 *   takes what the peer sent (an echo, say) so that it never fills the
 *   line, and looks through it for the run. Under flow control a burst
 *   takes one byte, as XON and XOFF come. The send then ends with -706
 *   and the line "plnDriver: Cancelled by receiver": bytes still queued
 *   for the port are dropped and not counted (PLN_VALUE_LINE_BYTES is what
 *   the line took), and the six CANs of a failure go out.
 * - Pace: a send step hands nothing to the port while its transmit queue
 *   holds more than PLN_TX_HIGH_WATER bytes, so that a slow line never has
 *   the whole file queued; the host keeps calling PLNDRIVER meanwhile, and
 *   a cancel is still seen.
 * - Events: the transfer's file begins (PLN_EVENT_FILE_BEGAN, once it is
 *   opened or created) and ends (PLN_EVENT_FILE_ENDED: how, what moved);
 *   drain them with PLNGETEVENT. A start call empties the queue, which
 *   holds both events of a transfer, so none ever gives way.
 * - Messages: progress, failure and echo lines (at most 80 characters each,
 *   no line end, except the "INTERNAL ERROR" line which ends with a line
 *   feed) wait in a queue of five lines for the whole library; drain them
 *   with PLNGETMESSAGE. When the queue is full the oldest line gives way to
 *   the newest. The queue and a partial echo line are kept across
 *   transfers.
 * - Memory: the library allocates nothing. It copies every text it is given
 *   during the call and keeps no pointer into host memory. Out-texts go
 *   into buffers the host supplies with their size; a null buffer with a
 *   positive size receives nothing.
 * - Threads: one thread at a time. The library has no thread or timer of
 *   its own; it reaches the line only through portsvc, on a port the host
 *   has opened with PortOpen, and reads time only from PortTickCount.
 */
#ifndef PLNXFER_H
#define PLNXFER_H

#include <stdint.h>

#include "plnxfer_version.h" /* PLNXFER_VERSION and its parts, generated at build time */

#if defined(PLNXFER_BUILDING)
#define PLNXFER_API __attribute__((visibility("default")))
#else
#define PLNXFER_API
#endif

/* Status codes: 0 success, a negative value a failure. PLNSTATUSTEXT gives
 * each code's text (quoted below). Codes of the port service (-1..-8,
 * -101..-103) are named in portsvc.h. */
#define PLN_OK 0
#define PLN_ERR_NOT_INITIALISED (-700) /* "Engine not initialised": PLNDRIVER before PLNINIT */
#define PLN_ERR_CANNOT_OPEN (-701)     /* "Cannot open file": not opened or created */
#define PLN_ERR_DISK_IO (-702)         /* "Disk I/O error": a file read or write failed */
#define PLN_ERR_BAD_STATE (-705)       /* "Internal error": a state the driver does not serve */
#define PLN_ERR_CANCELLED (-706)       /* "Cancelled by other end": the peer stopped a send */

/* States: what PLNGETPARAMETER(PLN_QUERY_STATE) answers. */
#define PLN_STATE_UNINITIALISED 0 /* before PLNINIT */
#define PLN_STATE_IDLE 100
#define PLN_STATE_SEND_OPEN 200       /* open the file */
#define PLN_STATE_SEND_READ 202       /* read the next piece of the file */
#define PLN_STATE_SEND_WAIT_XON 203   /* held by XOFF: wait for XON */
#define PLN_STATE_SEND_BURST 204      /* hand one burst to the port */
#define PLN_STATE_SEND_PAUSE 205      /* pause after a burst */
#define PLN_STATE_SEND_END 206        /* send the end byte, close the file */
#define PLN_STATE_RECV_CLEAR 300      /* clear the receive queue */
#define PLN_STATE_RECV_CREATE 301     /* create the file */
#define PLN_STATE_RECV_WAIT_FIRST 302 /* wait for the first byte */
#define PLN_STATE_RECV_CAPTURE 303    /* take what arrives */
#define PLN_STATE_RECV_WRITE 304      /* write what was taken */
#define PLN_STATE_RECV_END 305        /* end of the capture */

/* Query types of PLNGETPARAMETER. */
#define PLN_QUERY_STATE 0       /* current state */
#define PLN_QUERY_ERROR_STATE 1 /* state in which the last transfer failed, 0 when none */
#define PLN_QUERY_LAST_CODE 2   /* final code of the last transfer */

/* Options of PLNSETOPTION. They are the library's, kept across transfers
 * (PLNINIT and the start calls leave them) until changed. */
#define PLN_OPT_CAPTURE_END                                   \
  1 /* 1 (at load): the start call's end byte ends a capture; \
       0: no byte does (CAN, silence or PLNABORT end it) */
#define PLN_OPT_LINE_DELAY                                                       \
  2                        /* ms of pause after each line end a send hands over, \
                              0..32767 (0 at load) */
#define PLN_OPT_SEND_MAP 3 /* how a send maps line ends: PLN_MAP_* bits (0 at load) */

/* Bits of PLN_OPT_SEND_MAP. At most one for LF and one for CR. */
#define PLN_MAP_LF_TO_CRLF 0x01 /* an LF of the file goes out as CR LF */
#define PLN_MAP_LF_TO_CR 0x02   /* as CR */
#define PLN_MAP_DROP_LF 0x04    /* not at all */
#define PLN_MAP_CR_TO_LF 0x08   /* a CR goes out as LF */
#define PLN_MAP_CR_TO_CRLF 0x10 /* as CR LF */
#define PLN_MAP_DROP_CR 0x20    /* not at all (CR LF files go out as LF) */

/* Types of PLNGETVALUE. */
#define PLN_VALUE_LINE_BYTES 0 /* bytes handed to the port (send) or stored (capture) so far */
#define PLN_VALUE_FILE_BYTES 1 /* bytes taken from the file (send) or written to it (capture) */
#define PLN_VALUE_END_REASON 2 /* how the last transfer ended: PLN_END_* */

/* What PLNGETVALUE(PLN_VALUE_END_REASON) answers. */
#define PLN_END_NONE 0 /* it runs, or none has run */
#define PLN_END_FILE 1 /* send: the whole file went out (and the end byte) */
#define PLN_END_CAN                                                                    \
  2 /* the peer's CAN: a capture's, a held send's, or five in a row during a send (the \
       send then ends with -706) */
#define PLN_END_END_BYTE 3 /* capture: the end byte came */
#define PLN_END_SILENCE 4  /* capture: the line fell silent after data */
#define PLN_END_NO_DATA 5  /* capture: nothing came within the first wait */
#define PLN_END_FAILED 6   /* a failure: PLNGETPARAMETER(PLN_QUERY_LAST_CODE) */
#define PLN_END_ABORTED 7  /* PLNABORT */

/* Bytes a send lets its port's transmit queue hold before it waits. */
#define PLN_TX_HIGH_WATER 2048

/* Events of PLNGETEVENT. */
#define PLN_EVENT_QUEUE 2       /* both events of one transfer */
#define PLN_EVENT_NAME_MAX 1023 /* longest name an event carries, without the NUL */
#define PLN_EVENT_FILE_BEGAN 1  /* the file was opened (send) or created (capture) */
#define PLN_EVENT_FILE_ENDED 2  /* the file ended: code, reason and what moved */

/** One event about the transfer's file. name is NUL-terminated. */
typedef struct PLNEvent {
  int16_t kind;                      /* PLN_EVENT_* */
  int16_t code;                      /* PLN_EVENT_FILE_ENDED: the final code (PLNGETPARAMETER(2)) */
  int16_t reason;                    /* PLN_EVENT_FILE_ENDED: how it ended, PLN_END_* */
  int16_t sending;                   /* 1 for a send, 0 for a capture */
  int64_t size;                      /* a send's file size; -1 for a capture */
  int64_t bytes;                     /* PLN_EVENT_FILE_ENDED: bytes taken from the file (send) or
                                        written to it (capture), as PLN_VALUE_FILE_BYTES */
  int64_t lineBytes;                 /* PLN_EVENT_FILE_ENDED: as PLN_VALUE_LINE_BYTES */
  char name[PLN_EVENT_NAME_MAX + 1]; /* the start call's file name */
} PLNEvent;

/* PLNDRIVER's answers. */
#define PLN_DRIVER_RUNNING 0 /* the transfer goes on, or completed normally in this call */
#define PLN_DRIVER_IDLE 1    /* idle at the call, or ended by a failure in this call */

#ifdef __cplusplus
extern "C" {
#endif

/** Binds the library to port (a portsvc port number). rxQueueSize is the
 *  size in bytes of that port's receive queue: PORTSVC_RX_QUEUE_SIZE from
 *  portsvc.h, or the rxq= size a sim:// port was opened with. While
 *  capturing with flow control, XOFF goes out once HighMark =
 *  rxQueueSize - 64 bytes or more wait, and XON once 64 or fewer wait.
 *  flowControl non-zero turns XON/XOFF flow control on for both directions.
 *  Leaves the library idle with no file name and final code 0; a file that
 *  a failed transfer still held is closed. The message queue, the echo line
 *  and the last failure state are kept. Touches no port. Call it only while
 *  no transfer runs. Answers 0. */
PLNXFER_API int16_t PLNINIT(int16_t port, int16_t rxQueueSize, int16_t flowControl);

/** Sets up sending the text file fileName (copied; at most 1023
 *  characters, a longer name fails with -701 at the next PLNDRIVER call).
 *  The file's bytes go out unchanged, in bursts of 32 bytes; after each
 *  burst that does not end a 512-byte piece of the file the send pauses for
 *  charDelay (ms per character, 0 to 1023) times 32 ms, kept to 16 bits.
 *  endChar: low 8 bits are sent after the text, 0 sends nothing.
 *  echo non-zero: the text is also queued as message lines. The file is
 *  opened by the next PLNDRIVER call. Closes a file that an ended transfer
 *  still holds, clears the final code and the failure state. Answers 0. */
PLNXFER_API int16_t PLNSTARTTX(const char *fileName, int16_t charDelay, int16_t endChar,
                               int16_t echo);

/** Sets up capturing what arrives into fileName (copied; at most 1023
 *  characters, a longer name fails with -701 at the next PLNDRIVER call),
 *  which is created, an existing file truncated. endChar: a received byte
 *  equal to its low 8 bits ends the capture and is not stored (0: a NUL
 *  ends it), unless PLN_OPT_CAPTURE_END is 0 (no byte ends it). A received CAN ends it too, with
 * the line "Cancelled by sender", unless CAN is the end byte. firstWait: seconds to wait for the
 *  first byte; idleWait: seconds of silence that end the capture once it
 *  has begun. echo non-zero: the text is also queued as message lines.
 *  Closes a file that an ended transfer still holds, clears the final code
 *  and the failure state. Answers 0. */
PLNXFER_API int16_t PLNSTARTRX(const char *fileName, int16_t endChar, int16_t firstWait,
                               int16_t idleWait, int16_t echo);

/** Runs one step of the transfer. Answers 0 while the transfer goes on and
 *  on the call that completes it normally; 1 when the library was idle at
 *  the call, when the call ended the transfer with a failure (its code is
 *  then PLNGETPARAMETER(2)), and on every call before PLNINIT (which fails
 *  with -700 and touches no port). A host loops while it answers 0.
 *  Lines it queues: "*** %d bytes transmitted" / "*** %d bytes received"
 *  with the whole byte count at the end of a transfer, "Cancelled by
 *  sender", the failure lines "plnDriver: Cannot open file",
 *  "plnDriver: Disk I/O error", "plnDriver: Error=%d (State=%d)" (the code
 *  and the state the call was entered with), and the echo lines. */
PLNXFER_API int16_t PLNDRIVER(void);

/** Answers a value: type 0 the state (0 before PLNINIT, 100 idle, 200 to
 *  206 sending, 300 to 305 receiving), 1 the state in which the last
 *  transfer failed (0 when none), 2 the final code of the last transfer
 *  (0 when none failed). Any other type answers -1. */
PLNXFER_API int16_t PLNGETPARAMETER(int16_t type);

/** Copies the current file name into buffer byte by byte, at most size
 *  bytes, stopping after the NUL. Answers the name's length; when the NUL
 *  does not fit, exactly size bytes are copied, without a NUL, and size is
 *  answered. Nothing is copied and 0 answered for size <= 0 or a null
 *  buffer. The name is empty after PLNINIT and after a start call whose
 *  name was too long. */
PLNXFER_API int16_t PLNGETFILENAME(char *buffer, int16_t size);

/** Takes the oldest queued line. Answers 0 with no line queued (buffer
 *  untouched). Otherwise the line leaves the queue, is copied into buffer
 *  the way PLNGETFILENAME copies the name (at most size bytes, the NUL only
 *  when it fits; 81 bytes always hold a whole line), and 1 is answered;
 *  what does not fit is lost with the line, and size <= 0 takes the line
 *  without copying. A null buffer with size > 0 takes nothing and answers
 *  0. */
PLNXFER_API int16_t PLNGETMESSAGE(char *buffer, int16_t size);

/** Copies the text of a status code into buf, at most size - 1 characters
 *  and a NUL (nothing when buf is null or size <= 0): the engine's own codes
 *  ("Disk I/O error" for -702) and the port service's, with the texts that
 *  BLKSTATUSTEXT gives for them ("Port not open" for -3). Answers the
 *  text's full length; 0 and the empty text for a code without a text (0
 *  among them). */
PLNXFER_API int16_t PLNSTATUSTEXT(int16_t code, char *buf, int16_t size);

/** Copies the version of the library that runs ("1.2.3": the
 *  PLNXFER_VERSION it was built with) into buf, at most size - 1 characters
 *  and a NUL (nothing when buf is null or size <= 0). Answers the text's
 *  full length. */
PLNXFER_API int16_t PLNVERSION(char *buf, int16_t size);

/** Sets a library-wide option (PLN_OPT_*) and answers the value taken,
 *  -101 for a value out of range (the option is kept), or -1 for an
 *  unknown type. A send reads PLN_OPT_SEND_MAP and PLN_OPT_LINE_DELAY at
 *  each byte, a capture PLN_OPT_CAPTURE_END at each byte.
 *  - PLN_OPT_SEND_MAP: the file's LF and CR bytes go out as the bits say;
 *    every other byte goes out unchanged. More than one bit for LF or for
 *    CR is out of range. The byte count (PLN_VALUE_LINE_BYTES and the
 *    "*** %d bytes transmitted" line) counts the bytes handed to the port.
 *  - PLN_OPT_LINE_DELAY: after a byte of the file that goes out as a line
 *    end (an LF, or a CR that the map turns into LF or CR LF) the burst
 *    ends and the send pauses for this many ms (or the character pause,
 *    when that is longer), so that a device that takes a line at a time
 *    keeps up. */
PLNXFER_API int16_t PLNSETOPTION(int16_t type, int16_t value);

/** Answers a 32-bit value about the transfer that runs or ran last
 *  (PLN_VALUE_*), or -1 for an unknown type. The byte counts start at 0
 *  with every start call and wrap past 2^31 - 1. */
PLNXFER_API int32_t PLNGETVALUE(int16_t type);

/** Takes the oldest event into *event. Answers 1 when one was taken, 0
 *  when none waits or event is null (nothing is taken). The file of every
 *  transfer that opened or created it has both events; one that could not
 *  be opened has none (the final code says -701). */
PLNXFER_API int16_t PLNGETEVENT(PLNEvent *event);

/** Ends whatever runs, in any state: closes the file (after writing what a
 *  capture has received but not yet written; its PLN_EVENT_FILE_ENDED has
 *  reason PLN_END_ABORTED), queues "Aborting...",
 *  goes idle with final code and failure state 0, sends CAN up to six times
 *  (stopping once PortPutByte answers -1) and clears the receive queue.
 *  Before PLNINIT no port is touched. Read a failure's code before calling
 *  it. Answers 0. */
PLNXFER_API int16_t PLNABORT(void);

#ifdef __cplusplus
}
#endif

#endif /* PLNXFER_H */
