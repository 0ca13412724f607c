/*
 * blkxfer: XMODEM (checksum, CRC-16), XMODEM-1K and YMODEM batch file
 * transfer on up to 20 serial ports at once, as a polled state machine.
 *
 * Conventions
 * - Names: every entry point starts with "BLK". Ports are numbered 0 to 19
 *   and shown in texts as "COM%d" with port + 1.
 * - Integers crossing the boundary are 16-bit signed, except the 32-bit
 *   result of BLKGETPARAMETER.
 * - Results: 0 is success, a negative value a status code; the failure
 *   lines in the message log give its text. -316 "Port range" answers any
 *   per-port call on a port outside the range acquired with BLKACQUIRE.
 * - Driving: a start call (BLKSTARTTX, BLKSTARTRX) begins a transfer; the
 *   host then calls BLKDRIVER for the port again and again. Each call does
 *   one bounded step and returns at once. A transfer has ended when
 *   BLKDRIVER answers 0 (or -313 on the call in which a deadline ended it);
 *   BLKGETPARAMETER(port, 0) then gives its final code.
 * - Events: what happens to each file (it began, it ended and how, the end
 *   of a batch) waits in a per-port queue of BLK_EVENT_QUEUE entries that
 *   the host drains with BLKGETEVENT; a start call empties it.
 * - Messages: progress and failure lines wait in a per-port log of 12
 *   lines; drain them with BLKGETMESSAGE. When the log is full the oldest
 *   unread line gives way to the newest.
 * - Memory: the library copies every text it is given during the call and
 *   keeps no pointer into host memory. Out-texts go into buffers the host
 *   supplies with their size.
 * - Threads: one thread at a time. The library has no thread or timer of
 *   its own; the serial lines are reached only through portsvc, on ports the
 *   host has opened with PortOpen.
 */
#ifndef BLKXFER_H
#define BLKXFER_H

#include <stdint.h>

#include "blkxfer_version.h" /* BLKXFER_VERSION and its parts, generated at build time */

#if defined(BLKXFER_BUILDING)
#define BLKXFER_API __attribute__((visibility("default")))
#else
#define BLKXFER_API
#endif

/* Status codes: 0 success, a negative value a failure. BLKSTATUSTEXT gives
 * each code's text. The port service's codes (-100..-103, -1..-8) are named
 * in portsvc.h. */
#define BLK_OK 0
#define BLK_ERR_UNKNOWN (-300) /* "Unknown error" (not raised) */
/* A batch file's EOT came before the size its header announced. */
#define BLK_ERR_FILE_SHORT (-301) /* "File ended short of its announced size" */
/* The former name of -301, which was never raised before. */
#define BLK_ERR_UNNAMED BLK_ERR_FILE_SHORT
#define BLK_ERR_CANNOT_OPEN (-302)    /* "Cannot open file" */
#define BLK_ERR_FILE_EMPTY (-303)     /* "File is empty" (not raised) */
#define BLK_ERR_NO_START_CHAR (-304)  /* "Expected startup character (NAK or 'C') not received" */
#define BLK_ERR_BAD_START_CHAR (-305) /* "Startup character was not NAK or 'C'" (not raised) */
#define BLK_ERR_DISK_READ (-306)      /* "Disk read error" */
#define BLK_ERR_EOT_NOT_ACKED (-307)  /* "EOT character not ACKed" */
#define BLK_ERR_INTERNAL (-308)       /* "Internal error": a state nobody serves */
#define BLK_ERR_CANCELLED (-309)      /* "Cancelled by other end" */
#define BLK_ERR_OUT_OF_SYNC (-310)    /* "Out of sync" */
#define BLK_ERR_RETRY_LIMIT (-311)    /* "Retry limit exceeded" */
#define BLK_ERR_BAD_PACKET_NUMBER (-312)   /* "Bad packet number" */
#define BLK_ERR_TIMED_OUT (-313)           /* "Timed out awaiting incoming character" */
#define BLK_ERR_NO_SUCH_FILE (-314)        /* "No such file" (not raised) */
#define BLK_ERR_PORT_NOT_ACTIVE (-315)     /* "Port not active": BLKADDTXFILE, no batch */
#define BLK_ERR_PORT_RANGE (-316)          /* "Port range": a port outside the acquired range */
#define BLK_ERR_DISK_WRITE (-317)          /* "Disk write error" */
#define BLK_ERR_ABORTED (-318)             /* "Aborted by user": BLKABORT */
#define BLK_ERR_NO_MEMORY (-319)           /* "Cannot allocate memory" */
#define BLK_ERR_SHORT_PACKET (-320)        /* "Short packet" */
#define BLK_ERR_FIRST BLK_ERR_SHORT_PACKET /* the library's own codes run from here */
#define BLK_ERR_LAST BLK_ERR_UNKNOWN       /* to here */

/* States: what BLKDRIVER answers and query BLK_QUERY_STATE gives. */
#define BLK_STATE_IDLE 0
/* sender */
#define BLK_STATE_TX_BEGIN 201         /* the file work begins on the next call */
#define BLK_STATE_TX_NEXT_FILE 202     /* take the next name and open its file */
#define BLK_STATE_TX_AWAIT_START 203   /* await NAK or 'C' from the receiver */
#define BLK_STATE_TX_FIRST_BLOCK 204   /* the first block number of the file */
#define BLK_STATE_TX_FILL_BLOCK 205    /* fill the block: data, header or end of batch */
#define BLK_STATE_TX_SEND_EOT 206      /* send EOT */
#define BLK_STATE_TX_AWAIT_EOT_ACK 207 /* await the ACK of EOT */
#define BLK_STATE_TX_PREPARE_BLOCK 208 /* choose the lead byte, reset the tries */
#define BLK_STATE_TX_LEAD_BYTES 209    /* send lead byte, number, complement */
#define BLK_STATE_TX_BEGIN_DATA 210    /* start the data at the block's beginning */
#define BLK_STATE_TX_BURST 211         /* hand one burst of data to the port */
#define BLK_STATE_TX_CLOSE_BLOCK 212   /* send the check value */
#define BLK_STATE_TX_AWAIT_REPLY 213   /* await ACK or NAK */
#define BLK_STATE_TX_AFTER_ACK 214     /* after an acknowledged block */
#define BLK_STATE_TX_NEXT_BLOCK 215    /* next block, or the end of the file */
#define BLK_STATE_TX_FIRST BLK_STATE_TX_BEGIN
#define BLK_STATE_TX_LAST BLK_STATE_TX_NEXT_BLOCK
/* receiver */
#define BLK_STATE_RX_CLEAR_QUEUE 300 /* discard the receive queue; a new file begins */
#define BLK_STATE_RX_SEND_START 301  /* hand the start character to the port */
#define BLK_STATE_RX_AWAIT_LEAD 302  /* start loop: wait for a lead byte */
#define BLK_STATE_RX_OPEN_FILE 303   /* single file: create the file */
#define BLK_STATE_RX_FIRST_BLOCK 304 /* the first block number of the file */
#define BLK_STATE_RX_ARM_BLOCK 305   /* arm the wait for the next lead byte */
#define BLK_STATE_RX_STORE 306       /* store the judged block and ACK it */
#define BLK_STATE_RX_LEAD 307        /* lead byte of a block */
#define BLK_STATE_RX_DATA 308        /* the block's data, in one read */
#define BLK_STATE_RX_NUMBER 309      /* block number */
#define BLK_STATE_RX_COMPLEMENT 310  /* complement of the block number */
#define BLK_STATE_RX_CHECK1 311      /* checksum, or the CRC's high byte */
#define BLK_STATE_RX_CHECK2 312      /* the CRC's low byte */
#define BLK_STATE_RX_VERDICT 313     /* compare the check values */
#define BLK_STATE_RX_FIRST BLK_STATE_RX_CLEAR_QUEUE
#define BLK_STATE_RX_LAST BLK_STATE_RX_VERDICT
/* BLKDRIVER's answer while the port pauses (no state): between the bursts
 * of a block, or while a receiver waits for the line to stay quiet after an
 * EOT */
#define BLK_SLEEPING 9999

/* Query types of BLKGETPARAMETER. */
#define BLK_QUERY_LAST_CODE 0        /* final status code of the last transfer */
#define BLK_QUERY_END_STATE 1        /* end state: always 0 */
#define BLK_QUERY_PACKET 2           /* number of the current block */
#define BLK_QUERY_STATE 3            /* current state */
#define BLK_QUERY_FILE_SIZE 4        /* file size */
#define BLK_QUERY_ERROR_COUNT 5      /* NAKs received or sent */
#define BLK_QUERY_ZERO 6             /* 0, for any port */
#define BLK_QUERY_LAST_RX 7          /* last byte received, -128..127 */
#define BLK_QUERY_LAST_TX 8          /* last byte sent, -128..127 */
#define BLK_QUERY_RX_TOTAL 9         /* bytes received */
#define BLK_QUERY_TX_TOTAL 10        /* bytes sent */
#define BLK_QUERY_DRIVER_CALLS 11    /* driver calls */
#define BLK_QUERY_CONSTANT 12        /* 578, for any port */
#define BLK_QUERY_FILE_BYTES 14      /* bytes of the current file acknowledged or written */
#define BLK_QUERY_FILES_DONE 15      /* files of this transfer completed so far */
#define BLK_QUERY_FILE_SIZE_KNOWN 16 /* 1 when query 4 gives the current file's real size */
#define BLK_QUERY_NEXT_TIMER 17      /* ms until the port's next timer falls due, -1: none */
#define BLK_QUERY_STREAMED 18        /* 1 when the transfer streams (YMODEM-g), else 0 */
#define BLK_QUERY_ZMODEM_START 19    /* 1 once a ZMODEM sender's start came before any file */
#define BLK_QUERY_EVENTS_LOST 20     /* events of this transfer that gave way in a full queue */
#define BLK_QUERY_CONSTANT_VALUE 578 /* what BLK_QUERY_CONSTANT answers */

/* Setting types of BLKSETPARAMETER. */
#define BLK_SET_WAIT_FACTOR 52      /* 1..10 (default 4) */
#define BLK_SET_PAD_CHAR 53         /* low 8 bits (0x1A) */
#define BLK_SET_STARTUP_TIMEOUT 54  /* seconds (60) */
#define BLK_SET_TIME_UNIT 55        /* ms (1000) */
#define BLK_SET_MAX_BURST 56        /* 1..1023 (default 1024) */
#define BLK_SET_BURST_SLEEP 57      /* 0..4999 ms (0) */
#define BLK_SET_FIRST_BLOCK_HOLD 58 /* 0..32767 ms, -1: a quarter TimeUnit (-1) */
#define BLK_SET_EOT_WAIT 59         /* 1..32767 ms, -1: one TimeUnit (-1) */
#define BLK_SET_FILE_INFO 60        /* 0 or 1 (0): modification time and mode in headers */
#define BLK_SET_RECOVERY 61         /* 0 or 1 (0): answer silence and lone CANs, resend */
#define BLK_SET_BYTE_GAP 62         /* 1..32767 ms, -1: one TimeUnit (-1) */
#define BLK_SET_REPLY_WAIT 63       /* 1..32767 ms, -1: ten TimeUnits (-1) */

/* The line's bytes and limits that hosts need. */
#define BLK_MAX_PORTS 20        /* ports served at once, 0..19 */
#define BLK_START_CHECKSUM 0x15 /* NAK: a receiver's start, asking for 8-bit checksums */
#define BLK_START_CRC 0x43      /* 'C': a receiver's start, asking for CRC-16 */
#define BLK_START_STREAM 0x47   /* 'G': a receiver's start, asking to stream (YMODEM-g) */
#define BLK_CAN 0x18            /* CAN, the byte that cancels */
#define BLK_WIRE_BLOCK_MAX 1029 /* longest block: STX, number, complement, 1024 bytes, CRC */
/* A host's cancel: BLK_CANCEL_RUN CANs, past the five in a row that every
 * peer stops on, even where it takes the first as the end of an escape or
 * of a check value. Toward a receiver, BLK_WIRE_BLOCK_MAX CANs go first: it
 * may be amid a block's data, where CANs are data, and they fill that block
 * out so that the run falls where a lead byte is due. */
#define BLK_CANCEL_RUN 8

/* Events of BLKGETEVENT. */
#define BLK_EVENT_QUEUE 32      /* events a port keeps for its host */
#define BLK_EVENT_NAME_MAX 1023 /* longest name an event carries, without the NUL */
#define BLK_EVENT_FILE_BEGAN 1  /* a file began: name, size; file its place in the transfer */
#define BLK_EVENT_FILE_ENDED 2  /* a file ended: code 0 complete, else why; bytes what arrived */
#define BLK_EVENT_BATCH_ENDED 3 /* the end of the batch went out (sending) or came (receiving) */

/** One event about a file of port's transfer. name is NUL-terminated. */
typedef struct BLKEvent {
  int16_t kind;  /* BLK_EVENT_* */
  int16_t code;  /* BLK_EVENT_FILE_ENDED: 0, or the status code the transfer ended with */
  int32_t file;  /* the file's place in the transfer, 0 for the first file to begin;
                    BLK_EVENT_BATCH_ENDED: the number of files that began */
  int64_t size;  /* the file's size (sending), the size its header announced (a batch
                    receive), or -1 unknown (a single-file receive, a header without one) */
  int64_t bytes; /* BLK_EVENT_FILE_ENDED: bytes of the file the receiver acknowledged
                    (sending, at most size) or written to it (receiving); else 0 */
  char name[BLK_EVENT_NAME_MAX + 1]; /* sending: the name as the host gave it; receiving:
                                        the name the file is created under */
} BLKEvent;

#ifdef __cplusplus
extern "C" {
#endif

/** Acquires ports first..last (0..19, first <= last), each with a fresh
 *  control block, giving back any blocks acquired before (their files are
 *  closed). Answers 0, -316 for a bad range (nothing changes), or -319 when
 *  memory runs out (then no port is acquired). */
BLKXFER_API int16_t BLKACQUIRE(int16_t first, int16_t last);

/** Gives back every acquired block, closing any file a block still holds.
 *  Does not end transfers on the line. Answers 0, or -316 when nothing is
 *  acquired. */
BLKXFER_API int16_t BLKRELEASE(void);

/** Sets the library-wide debug level to level & 3 and answers it:
 *  0 failures and key events, 1 progress, 2 and 3 per-state detail. */
BLKXFER_API int16_t BLKDEBUG(int16_t level);

/** Copies the name of the file that port sends or receives into buffer, at
 *  most size bytes, the NUL included when it fits. Answers the name's
 *  length (size when the name has size or more characters: then no NUL is
 *  written), 0 for size <= 0 or a null buffer (nothing is written), or
 *  -316. The name is empty until a transfer has started on the port. */
BLKXFER_API int16_t BLKGETFILENAME(int16_t port, char *buffer, int16_t size);

/** Answers a number about port's transfer:
 *   0 final status code of the last transfer    1 end state (always 0)
 *   2 number of the current block               3 current state
 *   4 file size                                 5 NAKs received or sent
 *   6 0 (any port)                              7 last byte received (-128..127)
 *   8 last byte sent (-128..127)                9 bytes received
 *  10 bytes sent                               11 driver calls
 *  12 578 (any port)                         13 -1
 *  14 bytes of the current file acknowledged by the receiver (sending,
 *     at most the file's size) or written to it (receiving)
 *  17 milliseconds from now until the port's next timer falls due (a
 *     pause between bursts or before a check value, a reply deadline, the
 *     wait for a start character, the answer to an EOT, the interval
 *     between start characters): 0 when one is due now, -1 when none runs
 *     (an idle port). A host may sleep that long unless bytes arrive.
 *  15 files of this transfer completed so far (a file counts once its EOT
 *     has been acknowledged)
 *  16 1 when query 4 is the current file's size: sending, or a batch
 *     receive whose header block announced a usable size; 0 when the size
 *     is unknown (a single-file receive, a header without a usable size),
 *     and query 4 then answers 0
 *  18 1 when the transfer streams: the receiver asked with 'G' (YMODEM-g),
 *     so that nothing the sender counts in query 14 was acknowledged before
 *     the file's EOT; else 0
 *  19 1 once a receive that had taken no block yet met the start of a
 *     ZMODEM sender (a hex header: "**", ZDLE), so that its host can say
 *     that the far end speaks another protocol; else 0
 *  20 events of this transfer that gave way in a full queue (BLKGETEVENT)
 *  Any other type answers -1; a port outside the range -316. */
BLKXFER_API int32_t BLKGETPARAMETER(int16_t port, int16_t type);

/** Sets the folder in which port's receives create their files: the names
 *  from header blocks, and a name given to BLKSTARTRX that is relative.
 *  There a file is created without following a symbolic link at its name.
 *  Until it is called (and after a call with a null or empty dir) files are
 *  created in the current folder, as the name says. The folder is opened
 *  now and kept open until the next call, BLKACQUIRE or BLKRELEASE.
 *  Answers 0, -316, or -302 when dir is not a folder that can be opened
 *  (the folder set before is then kept). */
BLKXFER_API int16_t BLKSETDIRECTORY(int16_t port, const char *dir);

/** Copies the text of a status code ("Retry limit exceeded" for -311) into
 *  buf, at most size - 1 characters and a NUL (nothing when buf is null or
 *  size <= 0). Answers the text's full length; 0 and the empty text for a
 *  code without a text (0 among them). */
BLKXFER_API int16_t BLKSTATUSTEXT(int16_t code, char *buf, int16_t size);

/** Copies the version of the library that runs ("1.2.3": the
 *  BLKXFER_VERSION it was built with) into buf, at most size - 1 characters
 *  and a NUL (nothing when buf is null or size <= 0). Answers the text's
 *  full length. A host that compares it with its own BLKXFER_VERSION learns
 *  whether it runs with the library it was built against. */
BLKXFER_API int16_t BLKVERSION(char *buf, int16_t size);

/** Changes a library-wide setting (port is not looked at) and answers the
 *  value taken, -101 when value is out of range (the setting is kept), or
 *  -1 for an unknown type:
 *   52 WaitFactor 1..10 (default 4)       53 PadChar, low 8 bits (0x1A)
 *   54 StartupTimeout seconds (60)        55 TimeUnit ms (1000)
 *   56 MaxBurst 1..1023 (default 1024)    57 BurstSleep 0..4999 ms (0)
 *   58 FirstBlockHold 0..32767 ms, or -1 (the load value) for a quarter
 *      TimeUnit: how long the check value of each file's first block (in
 *      a batch its header block, and the end-of-batch block) waits after
 *      its data.
 *   59 EotWait 1..32767 ms, or -1 (the load value) for one TimeUnit: how
 *      long a sender waits for the answer to an EOT before it sends the
 *      EOT again, and for the answer to the end-of-batch block.
 *   60 FileInfo 0 or 1 (0). At 1 a sender's header blocks carry each
 *      file's modification time and mode after the size ("1500 14330620147
 *      100644": the time in seconds since 1970 and the mode, both in octal,
 *      each after a blank), and a batch receiver gives a complete file the
 *      time and the permission bits its header announced (masked by the
 *      umask; never set-user-ID, set-group-ID or sticky), ignoring fields
 *      that are absent or malformed. At 0 a header holds the name and the
 *      size alone, and a receiver reads nothing after the size.
 *   61 Recovery 0 or 1 (0). At 0 the first silence ends a transfer with
 *      -313 (a sender's reply wait, a receiver's wait for the next block
 *      or for the rest of one) and a single CAN where a reply or a lead
 *      byte is due ends it with -309. At 1 both ends recover as their
 *      peers do:
 *      - receiver: a block whose bytes stop for ByteGap is dropped, and so
 *        is a block whose number and complement disagree or that begins
 *        with no lead byte, once the line has stayed quiet for ByteGap;
 *        then, and on WaitFactor time units of silence where a lead byte
 *        is due, it answers NAK (the start character while a file's
 *        header or block 1 is awaited) and waits again; so does the start
 *        loop after a block. Ten answers go out for a block; the next
 *        occasion ends the receive with -313 when the line stayed silent
 *        through all of them, else -311. A block repeated is acknowledged
 *        again and not written twice. An end-of-batch block stands only
 *        once the line has been quiet after it for a tenth of a TimeUnit;
 *        bytes right behind it show a slipped block, asked for again.
 *      - sender: no reply within ReplyWait sends the block again, and so
 *        does a start character ('C', 'G') while the reply to a header,
 *        to block 1 or to the end-of-batch block is awaited; each counts
 *        toward its limit of four transmissions, as a NAK does, after
 *        which it ends with -313 (all silent) or -311. Any other byte
 *        where a reply is due is dropped (not -310). A header sent again
 *        for a start character whose ACK brings no new call within
 *        EotWait is followed by block 1 on the call taken before.
 *      - both: one CAN is noise in every state and is dropped; two in a
 *        row end the transfer with -309. The bytes of a block are data.
 *      Five CANs in a row from the line end any transfer at either value.
 *   62 ByteGap 1..32767 ms, or -1 (the load value) for one TimeUnit: with
 *      Recovery on, the silence inside a block after which the receiver
 *      drops it, and the quiet it waits for before it answers a dropped
 *      block. A sender that pauses longer inside a block (BurstSleep)
 *      needs a longer gap at its receiver.
 *   63 ReplyWait 1..32767 ms, or -1 (the load value) for ten TimeUnits:
 *      how long a sender waits for the answer to a block before it sends
 *      it again (Recovery on) or ends with -313 (Recovery off). */
BLKXFER_API int16_t BLKSETPARAMETER(int16_t port, int16_t type, int16_t value);

/** Takes the oldest unread line of port's log into buffer (at most
 *  size - 1 characters and a NUL; the rest of a longer line is lost).
 *  Answers 1 when a line was taken, 0 when buffer is null or no line waits,
 *  -316 for a port outside the range. Whenever size is 1 or more the buffer
 *  holds a text afterwards (the empty text unless a line was taken); with
 *  size 0 or below nothing is written and no line is taken. The log keeps
 *  the newest 11 unread lines. */
BLKXFER_API int16_t BLKGETMESSAGE(int16_t port, char *buffer, int16_t size);

/** Stops port's transfer at once: the final code becomes -318, the log is
 *  emptied, the file is closed (a file that had begun ends with -318: its
 *  BLK_EVENT_FILE_ENDED is queued) and the receive queue cleared. Nothing
 *  is sent to the peer. Answers 0 or -316. */
BLKXFER_API int16_t BLKABORT(int16_t port);

/** Runs one step of port's transfer. Answers the state the next call will
 *  run (201..215 sending, 300..313 receiving), 9999 while the port pauses,
 *  0 when idle or when the transfer ended in this call, -313 on the call in
 *  which a deadline ended the transfer, or -316.
 *  A deadline ends the transfer at the first call after it. A host that
 *  calls late, past a deadline its previous call saw ahead, and finds
 *  bytes waiting that the step can take (they may have come in time; the
 *  receiver waiting for a block's data takes only all of it) has the wait
 *  moved on once: it goes on for what was left of it at the previous call,
 *  at least one time unit, and the step takes the bytes. While the
 *  receiver holds an EOT to see the line quiet after it, no deadline ends
 *  the transfer: that wait ends by itself. */
BLKXFER_API int16_t BLKDRIVER(int16_t port);

/** Starts sending on port. fileName is one file name (oneK: 1024-byte
 *  blocks while at least 1024 bytes remain) or, when the low 8 bits of batch
 *  are non-zero, a comma-separated list sent as a YMODEM batch (a null
 *  fileName counts as the empty text). Answers 1 (failures such as
 *  a missing file come later through BLKDRIVER), -316, or -101 for a text of
 *  1024 characters or more (nothing changes). In a batch each header block
 *  announces the whole base name: a name whose base name is empty (it ends
 *  in '/', ':' or a backslash), or too long to stand beside the size in the
 *  128-byte header block (124 characters with a two-digit size), cannot be
 *  announced, and the transfer ends with -302 when that file's turn comes,
 *  before its header block goes out. */
BLKXFER_API int16_t BLKSTARTTX(int16_t port, const char *fileName, int16_t oneK, int16_t batch);

/** Adds one file to the batch that BLKSTARTTX began sending on port, after
 *  the names given so far (the list of the start call, then the files added
 *  before, in order). The name is taken whole: a comma in it is part of the
 *  name. The number of files a batch carries is bounded only by memory; the
 *  library keeps a copy of each name until that file's turn comes. A batch
 *  may start with an empty list and take every file this way: add them
 *  before the first BLKDRIVER call, or while files remain, since once the
 *  last file has gone the end of the batch goes out. Answers 1, -316, -101
 *  for a null or empty name or one of 1024 characters or more, -315 when no
 *  batch send runs on port or its end of batch has gone out, or -319 when
 *  the copy cannot be allocated (nothing changes on a failure). */
BLKXFER_API int16_t BLKADDTXFILE(int16_t port, const char *fileName);

/** Starts receiving on port. ncg is the start character: 0x15 (NAK) asks
 *  for the arithmetic checksum, 'C' for the CRC-16 (only its low 8 bits
 *  count). When the low 8 bits of batch are 0 the file is written to
 *  fileName; otherwise the files are created under the names the sender
 *  gives, whole as their header blocks hold them. A fileName given for a
 *  batch takes its first file only: a second file ends the receive with
 *  -302 before anything of it is written, so that no file replaces another.
 *  A batch file whose EOT comes before the size its header announced ends
 *  the receive with -301 (the file keeps what arrived). Only regular files
 *  are written: a FIFO, device or socket at the name gives -302. Answers 1,
 *  -316, or -101 for a name of 1024 characters or more (nothing changes). */
BLKXFER_API int16_t BLKSTARTRX(int16_t port, const char *fileName, int16_t ncg, int16_t batch);

/** Takes the oldest event of port's queue into *event. Answers 1 when one
 *  was taken, 0 when none waits or event is null (nothing is taken), or
 *  -316. The events of a transfer, in order:
 *  - BLK_EVENT_FILE_BEGAN once a file is under way: sending, once the file
 *    is open and its size known (before its first block or header goes
 *    out); receiving, once the file is created (a single-file receive at
 *    the start, a batch at each header block). A file that cannot be
 *    opened, created or announced never begins: the transfer ends with
 *    -302 and BLKGETFILENAME names it.
 *  - BLK_EVENT_FILE_ENDED for every file that began: code 0 once its EOT
 *    was acknowledged, else the code that ended the transfer in it (a
 *    failure, -318 for BLKABORT); bytes says what arrived. No file ends
 *    without one.
 *  - BLK_EVENT_BATCH_ENDED after the last file of a batch, once the
 *    end-of-batch block was acknowledged (sending) or taken (receiving).
 *  A full queue makes room for a new event by dropping its oldest
 *  BLK_EVENT_FILE_BEGAN (its file's BLK_EVENT_FILE_ENDED repeats the name
 *  and size), so an end event never gives way to a begin. Only a queue
 *  that holds nothing but end events drops its oldest end event: a host
 *  that drains the queue at least once per BLK_EVENT_QUEUE files loses
 *  none. Query 20 counts the events dropped. */
BLKXFER_API int16_t BLKGETEVENT(int16_t port, BLKEvent *event);

#ifdef __cplusplus
}
#endif

#endif /* BLKXFER_H */
