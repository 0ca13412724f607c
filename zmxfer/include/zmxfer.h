/*
 * zmxfer: ZMODEM batch file transfer on up to 20 serial ports at once, as a
 * polled state machine.
 *
 * Conventions
 * - Names: every entry point starts with "ZM", every constant with "ZM_".
 *   Ports are portsvc port numbers 0 to ZM_MAX_PORTS - 1, shown in texts as
 *   "COM%d" with port + 1.
 * - Integers crossing the boundary have fixed widths: 16-bit results and
 *   arguments, 32-bit setting values, 64-bit query answers and file sizes.
 * - Results: 0 (or the positive value a call documents) is success, a
 *   negative value a status code: the library's own -400..-449 (ZM_ERR_*)
 *   or one of the port service's (portsvc.h), which a transfer that lost its
 *   line ends with. ZMSTATUSTEXT gives each code's text. ZM_ERR_PORT_RANGE
 *   answers any per-port call on a port that ZMACQUIRE has not acquired.
 * - Driving: a start call (ZMSTARTTX, ZMSTARTRX) begins a transfer; the
 *   host then calls ZMDRIVER for the port again and again. Each call does one
 *   bounded step (it moves at most one subpacket's worth of file data and
 *   reads what the receive queue holds, up to a bound) and returns at once;
 *   nothing blocks. ZMDRIVER answers ZM_DRIVER_BUSY while the transfer
 *   runs and ZM_DRIVER_IDLE once it has ended; ZMGETPARAMETER(port,
 *   ZM_QUERY_LAST_CODE) then gives its final code. ZM_QUERY_NEXT_TIMER tells
 *   a host how long it may sleep (PortWait) when no bytes arrive.
 * - Files to send are handed over one at a time (ZMADDFILE) while the
 *   transfer runs, so a batch is bounded by neither a name list nor memory
 *   held for it; ZMENDBATCH says that no more will come.
 * - Events: what happens to each file (it began, it was restarted at an
 *   offset, it was resumed, it ended and how) waits in a per-port queue of
 *   ZM_EVENT_QUEUE entries that the host drains with ZMGETEVENT.
 * - Messages: progress and failure lines wait in a per-port log of 12 lines
 *   of at most 80 characters; drain them with ZMGETMESSAGE. When the log is
 *   full the oldest unread line gives way to the newest.
 * - Memory: the library copies every text it is given during the call and
 *   keeps no pointer into host memory. Out-texts and events go into buffers
 *   the host supplies. A null out-buffer takes nothing and loses nothing.
 * - Threads: one thread at a time. The library has no thread or timer of
 *   its own; it reaches the lines only through portsvc, on ports the host
 *   has opened with PortOpen, and reads time only through PortTickCount.
 * - Safety: a received file is created only in the receive folder
 *   (ZMSETDIRECTORY), only under a plain base name, never through a
 *   symbolic link and only as a regular file. ZCOMMAND and ZSTDERR frames
 *   from the far end are refused and never executed.
 */
#ifndef ZMXFER_H
#define ZMXFER_H

#include <stdint.h>

#include "zmxfer_version.h" /* ZMXFER_VERSION and its parts, generated at build time */

#if defined(ZMXFER_BUILDING)
#define ZMXFER_API __attribute__((visibility("default")))
#else
#define ZMXFER_API
#endif

/** Ports 0 .. ZM_MAX_PORTS - 1 can be acquired. */
#define ZM_MAX_PORTS 20
/** Files ZMADDFILE holds for a port that the sender has not yet taken. */
#define ZM_MAX_QUEUED_FILES 64
/** Longest path ZMADDFILE takes, and longest name a file goes out under,
 *  in bytes without the NUL. */
#define ZM_MAX_PATH 1023
#define ZM_MAX_NAME 255
/** Events a port keeps for the host; a full queue gives up its oldest. */
#define ZM_EVENT_QUEUE 32

/* Status codes: 0 success, a negative value a failure. */
#define ZM_OK 0
#define ZM_ERR_INTERNAL (-400)     /* "Internal error" */
#define ZM_ERR_PORT_RANGE (-401)   /* "Port range": a port not acquired */
#define ZM_ERR_BAD_ARGUMENT (-402) /* "Bad argument": a value out of range, a null or long text */
#define ZM_ERR_BUSY (-403)         /* "Port busy": a transfer runs, or the call does not fit it */
#define ZM_ERR_CANNOT_OPEN (-404)  /* "Cannot open file" */
#define ZM_ERR_DISK_READ (-405)    /* "Disk read error" */
#define ZM_ERR_DISK_WRITE (-406)   /* "Disk write error" */
#define ZM_ERR_TIMED_OUT (-407)    /* "Timed out waiting for the other end" */
#define ZM_ERR_RETRY_LIMIT (-408)  /* "Retry limit exceeded" */
#define ZM_ERR_CANCELLED (-409)    /* "Cancelled by other end": ZABORT, ZCAN or five CANs */
#define ZM_ERR_ABORTED (-410)      /* "Aborted by user": ZMABORT */
#define ZM_ERR_FILE_SHORT (-411)   /* "File ended short of its announced size" */
#define ZM_ERR_SKIPPED (-412)      /* "File skipped by the receiver" (a file's end only) */
#define ZM_ERR_BAD_NAME (-413)     /* "Unsafe file name refused" (a file's end only) */
#define ZM_ERR_COMMAND_REFUSED (-414) /* "Remote command refused" */
#define ZM_ERR_REMOTE_FILE (-415)     /* "File error at the other end": ZFERR */
#define ZM_ERR_PROTOCOL (-416)        /* "Unexpected frame" */
#define ZM_ERR_NO_MEMORY (-417)       /* "Cannot allocate memory" */
#define ZM_ERR_TOO_LARGE (-418)       /* "File too large for 32-bit offsets" */
#define ZM_ERR_QUEUE_FULL (-419)      /* "File queue full": ZMADDFILE, try after a file has begun */
#define ZM_ERR_NOT_BUILT (-449)       /* "Not built yet" (not raised) */
#define ZM_ERR_FIRST ZM_ERR_NOT_BUILT /* the library's own codes run from here */
#define ZM_ERR_LAST ZM_ERR_INTERNAL   /* to here */

/* ZMDRIVER's answers besides the status codes. */
#define ZM_DRIVER_IDLE 0 /* no transfer runs (it ended in this call or before) */
#define ZM_DRIVER_BUSY 1 /* the transfer runs: call again */

/* Query types of ZMGETPARAMETER. */
#define ZM_QUERY_LAST_CODE 0     /* final status code of the last transfer, 0 while one runs */
#define ZM_QUERY_ROLE 1          /* ZM_ROLE_*: what the port does now */
#define ZM_QUERY_FILE_BYTES 2    /* bytes of the current file: written (receive), sent (send) */
#define ZM_QUERY_FILE_SIZE 3     /* the current file's size, -1 when unknown */
#define ZM_QUERY_FILES_DONE 4    /* files of this transfer that ended complete */
#define ZM_QUERY_RESTARTS 5      /* times a file went back to an offset (ZRPOS) */
#define ZM_QUERY_RESUMED_BYTES 6 /* bytes kept from partial files (resume), this transfer */
#define ZM_QUERY_NEXT_TIMER 7    /* ms until the port's next timer, 0 due now, -1 none */
#define ZM_QUERY_TOTAL_BYTES 8   /* file bytes sent or written in this transfer, all files */
#define ZM_QUERY_ERRORS 9        /* damaged headers and subpackets seen or reported */
#define ZM_QUERY_RX_TOTAL 10     /* bytes taken from the line */
#define ZM_QUERY_TX_TOTAL 11     /* bytes handed to the line */
#define ZM_QUERY_FILES_QUEUED 12 /* files added (ZMADDFILE) the sender has not yet taken */
#define ZM_QUERY_EVENTS_LOST 13  /* events that gave way in a full queue */
#define ZM_QUERY_CRC32 14        /* 1 when the data subpackets carry CRC-32, 0 CRC-16 */
#define ZM_QUERY_WINDOW 15       /* the sender's window in bytes, 0 streaming */

/* What ZM_QUERY_ROLE answers. */
#define ZM_ROLE_IDLE 0
#define ZM_ROLE_SENDING 1
#define ZM_ROLE_RECEIVING 2

/* Setting types of ZMSETPARAMETER: per port, kept until changed or
 * ZMACQUIRE, read when a transfer starts. */
#define ZM_SET_SUBPACKET 1  /* sender's data subpacket, 32..8192 bytes (1024) */
#define ZM_SET_WINDOW 2     /* sender's window, 0 or 256..1048576 bytes (0) */
#define ZM_SET_RX_BUFFER 3  /* receiver's announced buffer, 0 or 256..65535 (0) */
#define ZM_SET_ESCCTL 4     /* 0 or 1 (0): ask for / apply escaping of every control */
#define ZM_SET_CRC32 5      /* 0 or 1 (1): offer / use CRC-32 */
#define ZM_SET_RESUME 6     /* 0 or 1 (0): receiver continues a matching NAME.part */
#define ZM_SET_KEEP_TIMES 7 /* 0 or 1 (1): receiver applies mtime and mode; sender sends them */
#define ZM_SET_TIMEOUT 8    /* ms of silence before a retry, 100..60000 (10000) */
#define ZM_SET_RETRIES 9    /* retries before giving up, 1..100 (10) */
#define ZM_SET_STARTUP 10   /* ms to wait for the far end to begin, 1000..600000 (60000) */

/* Event kinds of ZMGETEVENT. */
#define ZM_EVENT_FILE_BEGIN 1      /* a file began: name, size, mtime, mode; offset 0 */
#define ZM_EVENT_RESTART 2         /* the file goes on from offset (a ZRPOS after damage) */
#define ZM_EVENT_RESUME 3          /* the receiver kept offset bytes of NAME.part (CRCs agreed) */
#define ZM_EVENT_RESUME_MISMATCH 4 /* NAME.part of offset bytes differed: the file starts over */
#define ZM_EVENT_FILE_END 5        /* a file ended: code 0 complete, else why; offset its bytes */

/** One event about a file. Texts are NUL-terminated. */
typedef struct ZMEvent {
  int16_t kind;               /* ZM_EVENT_* */
  int16_t code;               /* ZM_EVENT_FILE_END: 0 or the status code the file ended with */
  uint32_t mode;              /* the file's mode as the sender announced it, 0 unknown */
  int64_t size;               /* the file's size, -1 unknown */
  int64_t mtime;              /* seconds since 1970, 0 unknown */
  int64_t offset;             /* see the kinds */
  char name[ZM_MAX_NAME + 1]; /* the file's name on the wire */
} ZMEvent;

#ifdef __cplusplus
extern "C" {
#endif

/** Acquires ports first..last (0..ZM_MAX_PORTS - 1, first <= last), each
 *  with a fresh record at its load settings, giving back any acquired
 *  before (their files are closed). Answers 0, ZM_ERR_PORT_RANGE for a bad
 *  range (nothing changes), or ZM_ERR_NO_MEMORY (then no port is
 *  acquired). */
ZMXFER_API int16_t ZMACQUIRE(int16_t first, int16_t last);

/** Gives back every acquired record, closing any file it holds; nothing is
 *  sent on the lines. Answers 0, or ZM_ERR_PORT_RANGE when nothing is
 *  acquired. */
ZMXFER_API int16_t ZMRELEASE(void);

/** Sets the library-wide debug level to level & 3 and answers it: 0
 *  failures and key events, 1 progress (each file), 2 frames, 3 more
 *  detail. */
ZMXFER_API int16_t ZMDEBUG(int16_t level);

/** Changes one setting of port (ZM_SET_*, ranges and load values above).
 *  Answers the value taken, ZM_ERR_BAD_ARGUMENT for a value out of range or
 *  an unknown type (the setting is kept), ZM_ERR_BUSY while a transfer
 *  runs, or ZM_ERR_PORT_RANGE. */
ZMXFER_API int32_t ZMSETPARAMETER(int16_t port, int16_t type, int32_t value);

/** Answers a number about port's transfer (ZM_QUERY_*), -1 for an unknown
 *  type, or ZM_ERR_PORT_RANGE. The per-transfer values start again at
 *  each start call and keep their last values after the end. */
ZMXFER_API int64_t ZMGETPARAMETER(int16_t port, int16_t type);

/** Sets the folder in which port's receives create their files (and look
 *  for NAME.part to resume). The folder is opened now and kept open until
 *  the next call, ZMACQUIRE or ZMRELEASE; a null or empty dir means the
 *  current folder (the load value). Answers 0, ZM_ERR_CANNOT_OPEN when dir
 *  is no folder that can be opened (the folder set before is kept),
 *  ZM_ERR_BUSY while a transfer runs, or ZM_ERR_PORT_RANGE. */
ZMXFER_API int16_t ZMSETDIRECTORY(int16_t port, const char *dir);

/** Starts a ZMODEM send on port: "rz\r" and ZRQINIT go out, and the sender
 *  waits for the receiver's ZRINIT. The files follow through ZMADDFILE;
 *  after ZMENDBATCH and the last of them the session ends with ZFIN.
 *  Answers 0, ZM_ERR_BUSY when a transfer runs, or ZM_ERR_PORT_RANGE. */
ZMXFER_API int16_t ZMSTARTTX(int16_t port);

/** Hands port's sender the next file: path is opened when its turn comes
 *  (a file that cannot be opened then ends with ZM_ERR_CANNOT_OPEN in its
 *  ZM_EVENT_FILE_END and the batch goes on); name is what the receiver is
 *  told (null or empty: path's base name). Answers 0, ZM_ERR_BAD_ARGUMENT
 *  for a null or empty path, a path over ZM_MAX_PATH or a name over
 *  ZM_MAX_NAME bytes or with a '/', ZM_ERR_QUEUE_FULL when
 *  ZM_MAX_QUEUED_FILES wait already, ZM_ERR_BUSY when no send runs or
 *  ZMENDBATCH came, or ZM_ERR_PORT_RANGE. While the queue is empty and
 *  the batch is not ended the sender waits (for at most ZM_SET_STARTUP). */
ZMXFER_API int16_t ZMADDFILE(int16_t port, const char *path, const char *name);

/** Tells port's sender that no more files come: when the queue is done the
 *  session ends (ZFIN, "OO"). Answers 0, ZM_ERR_BUSY when no send runs, or
 *  ZM_ERR_PORT_RANGE. */
ZMXFER_API int16_t ZMENDBATCH(int16_t port);

/** Starts a ZMODEM receive on port: ZRINIT goes out with CANFDX, CANOVIO,
 *  CANFC32 (unless ZM_SET_CRC32 is 0), ESCCTL (when ZM_SET_ESCCTL is 1)
 *  and the buffer size ZM_SET_RX_BUFFER. Each offered file is created in
 *  the receive folder under its name (an existing regular file of that name
 *  is replaced: the host receives into a folder of its own). A name that is
 *  not a plain base name, or that an earlier file of the same receive had,
 *  is refused with ZSKIP (its ZM_EVENT_FILE_END has ZM_ERR_BAD_NAME). With ZM_SET_RESUME 1 and a
 * regular file NAME.part in the folder, the receiver asks the sender for the CRC-32 of that file's
 *  length (ZCRC): when the sender's agrees, NAME.part is renamed NAME and
 *  the file goes on at that length (ZM_EVENT_RESUME); otherwise it starts
 *  over from byte 0 (ZM_EVENT_RESUME_MISMATCH), leaving NAME.part alone.
 *  A complete file gets the announced mtime and permission bits (with
 *  ZM_SET_KEEP_TIMES; masked by the umask, never set-user-ID, set-group-ID
 *  or sticky). A file that fails keeps what arrived, a prefix of the
 *  sender's file. Answers 0, ZM_ERR_BUSY, or ZM_ERR_PORT_RANGE. */
ZMXFER_API int16_t ZMSTARTRX(int16_t port);

/** Runs one step of port's transfer. Answers ZM_DRIVER_BUSY while it runs,
 *  ZM_DRIVER_IDLE when no transfer runs or it ended in this call (the final
 *  code is then ZM_QUERY_LAST_CODE), or ZM_ERR_PORT_RANGE. */
ZMXFER_API int16_t ZMDRIVER(int16_t port);

/** Stops port's transfer at once: the far end is told (the ZMODEM abort:
 *  eight CANs then eight backspaces), the file is closed (a received file
 *  keeps what arrived), and the final code becomes ZM_ERR_ABORTED. Answers
 *  0 (also when no transfer ran: then nothing is sent) or
 *  ZM_ERR_PORT_RANGE. */
ZMXFER_API int16_t ZMABORT(int16_t port);

/** Takes the oldest event of port's queue into *event. Answers 1 when one
 *  was taken, 0 when none waits or event is null (nothing is taken), or
 *  ZM_ERR_PORT_RANGE. */
ZMXFER_API int16_t ZMGETEVENT(int16_t port, ZMEvent *event);

/** Copies the name of the file that port sends or receives now (the last
 *  one once the transfer ended; empty before any) into buffer, at most
 *  size - 1 characters and a NUL. Answers the name's full length, 0 when
 *  buffer is null or size <= 0 (nothing written), or ZM_ERR_PORT_RANGE. */
ZMXFER_API int16_t ZMGETFILENAME(int16_t port, char *buffer, int16_t size);

/** Takes the oldest unread line of port's log into buffer (at most
 *  size - 1 characters and a NUL). Answers 1 when a line was taken, 0 when
 *  buffer is null, size <= 0 or no line waits (nothing is taken), or
 *  ZM_ERR_PORT_RANGE. */
ZMXFER_API int16_t ZMGETMESSAGE(int16_t port, char *buffer, int16_t size);

/** Copies the text of a status code (the library's, or the port service's)
 *  into buf, at most size - 1 characters and a NUL (nothing when buf is null
 *  or size <= 0). Answers the text's full length; 0 and the empty text for
 *  a code without a text (0 among them). */
ZMXFER_API int16_t ZMSTATUSTEXT(int16_t code, char *buf, int16_t size);

/** Copies the version of the library that runs ("1.2.3": the
 *  ZMXFER_VERSION it was built with) into buf, at most size - 1 characters
 *  and a NUL (nothing when buf is null or size <= 0). Answers the text's
 *  full length. */
ZMXFER_API int16_t ZMVERSION(char *buf, int16_t size);

#ifdef __cplusplus
}
#endif

#endif /* ZMXFER_H */
