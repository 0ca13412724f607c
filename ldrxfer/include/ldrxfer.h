/*
 * ldrxfer: loads a file into a board's memory through its boot loader's
 * prompt, and proves it arrived: get a prompt, type the load command, send
 * the file with the block engine, read the loader's size line, have the
 * loader compute the CRC-32 of what it holds and compare it with the file's,
 * then type the commands that follow (boot, go). A polled state machine,
 * one load per port, several ports side by side in one thread.
 *
 * Conventions
 * - Names: every entry point starts with "LDR". Ports are portsvc's port
 *   numbers, 0 to LDR_MAX_PORTS - 1 (the block engine's range).
 * - Results: 0 or more is success, a negative value a status code
 *   (LDR_ERR_* -500..-549 here; the block engine's -300..-320 and the port
 *   service's codes may be given where a call says so). LDRSTATUSTEXT gives
 *   the text of every code of the three families.
 * - Driving: set a port's options (LDRSETVALUE, LDRSETTEXT), start with
 *   LDRSTART, then call LDRDRIVER for the port again and again. Each call
 *   does one bounded step and returns at once; it never blocks and never
 *   sleeps. The load has ended when LDRDRIVER answers LDR_STEP_IDLE; its
 *   final code is then LDRGETVALUE(port, LDR_QUERY_LAST_CODE). Between
 *   calls a host sleeps in PortWait, at most LDR_QUERY_NEXT_TIMER ms.
 * - Ending early: LDRCANCEL (a user's Ctrl-C) or any failure leaves the
 *   board at its prompt when it can: a loader's transfer under way is
 *   cancelled and the prompt is awaited (step LDR_STEP_RECOVER) before the
 *   load ends. LDR_QUERY_FAILED_STEP says in which step it stopped.
 * - The block engine: the host owns blkxfer. It calls BLKACQUIRE for a
 *   range holding every port it loads on, and while a load runs on a port
 *   it makes no block-engine call for that port; ldrxfer then calls
 *   BLKSTARTTX, BLKDRIVER, BLKGETPARAMETER, BLKGETMESSAGE and BLKABORT on
 *   the same port number, and sets the block engine's library-wide
 *   settings it needs (BLKSETPARAMETER) when the transfer starts. BLKRELEASE
 *   stays the host's, after every load has ended.
 * - The port: the host opens it with PortOpen at the console's rate before
 *   LDRSTART and closes it after the load. Only for a load at another rate
 *   (LDR_SET_LOAD_BAUD) does ldrxfer close and reopen it, on the device
 *   text given as LDR_TEXT_DEVICE, first at the load rate, then back at the
 *   console's.
 * - Boot loaders: what a loader prints and takes (prompt, load commands and
 *   their lines, the verify command and its output, the rate switch) is one
 *   row of ldrxfer's loader table, chosen by name (LDR_TEXT_LOADER);
 *   LDRLOADERNAME lists the rows.
 * - Records: each load keeps the steps it ran with their timing, the lines
 *   the loader printed, the file's and the board's CRC-32 and the rates,
 *   readable after it ended (and while it runs) until the next LDRSTART.
 * - Memory: every text passed in is copied during the call; out-texts go
 *   into buffers the host supplies with their size, at most size - 1
 *   characters and a NUL (nothing is written for a null buffer or a size
 *   below 1). Null in-texts count as the empty text.
 * - Threads: one thread at a time; no thread or timer of its own. Time is
 *   PortTickCount's.
 */
#ifndef LDRXFER_H
#define LDRXFER_H

#include <stdint.h>

#include "ldrxfer_version.h" /* LDRXFER_VERSION and its parts, generated at build time */

#if defined(LDRXFER_BUILDING)
#define LDRXFER_API __attribute__((visibility("default")))
#else
#define LDRXFER_API
#endif

/** Ports 0 .. LDR_MAX_PORTS - 1 can load (the block engine's ports). */
#define LDR_MAX_PORTS 20

/* Status codes of this library. */
#define LDR_OK 0
#define LDR_ERR_NO_PROMPT (-500)       /* "No prompt from the boot loader" */
#define LDR_ERR_NOT_READY (-501)       /* "The boot loader did not get ready to load" */
#define LDR_ERR_REFUSED (-502)         /* "The boot loader refused the command" */
#define LDR_ERR_TRANSFER (-503)        /* "The transfer failed" (LDR_QUERY_BLOCK_CODE says how) */
#define LDR_ERR_NO_SIZE (-504)         /* "The boot loader did not say what size it loaded" */
#define LDR_ERR_SIZE_MISMATCH (-505)   /* "The size loaded is not the file's" */
#define LDR_ERR_NO_CRC (-506)          /* "No CRC-32 from the boot loader" */
#define LDR_ERR_CRC_MISMATCH (-507)    /* "CRC-32 mismatch: the board holds other bytes" */
#define LDR_ERR_CANCELLED (-508)       /* "Cancelled" (LDRCANCEL) */
#define LDR_ERR_TIMED_OUT (-509)       /* "The boot loader did not answer in time" */
#define LDR_ERR_BAUD (-510)            /* "The line rate could not be switched" */
#define LDR_ERR_CANNOT_OPEN (-511)     /* "Cannot open file" */
#define LDR_ERR_BAD_OPTION (-512)      /* "Bad option" (a value or text a setting call refuses) */
#define LDR_ERR_BUSY (-513)            /* "A load runs on the port" */
#define LDR_ERR_PORT_RANGE (-514)      /* "Port range": a port outside 0..LDR_MAX_PORTS - 1 */
#define LDR_ERR_LINE (-515)            /* "The line failed" (LDR_QUERY_PORT_CODE says how) */
#define LDR_ERR_FILE_TOO_LARGE (-516)  /* "File too large for the boot loader's load" */
#define LDR_ERR_NO_PROMPT_AFTER (-517) /* "No prompt after a command" (a --then command) */
#define LDR_ERR_FILE_EMPTY (-518)      /* "An empty file cannot go by XMODEM" */
#define LDR_ERR_FIRST (-549)           /* the library's codes run from here */
#define LDR_ERR_LAST LDR_ERR_NO_PROMPT /* to here (-500) */

/* Steps: what LDRDRIVER answers, LDR_QUERY_STEP and the step records give. */
#define LDR_STEP_IDLE 0         /* no load runs (it ended, or none began) */
#define LDR_STEP_PROMPT 1       /* send Ctrl-C and Enter, await the prompt */
#define LDR_STEP_LOAD_COMMAND 2 /* type the load command, await its ready line */
#define LDR_STEP_RATE_SWITCH 3  /* the loader switches to the load rate: follow it */
#define LDR_STEP_TRANSFER 4     /* the block engine sends the file */
#define LDR_STEP_RATE_RETURN 5  /* back to the console's rate */
#define LDR_STEP_SIZE 6         /* await the loader's size line and prompt */
#define LDR_STEP_VERIFY 7       /* type the verify command, read its CRC-32 */
#define LDR_STEP_THEN 8         /* type each command that follows the load */
#define LDR_STEP_RECOVER 9      /* after a cancel or failure: get the prompt back */
#define LDR_STEP_FIRST LDR_STEP_PROMPT
#define LDR_STEP_LAST LDR_STEP_RECOVER

/* Numeric settings of LDRSETVALUE (kept for the port until changed or
 * LDRRESET). LDR_SET_TIMEOUT_MS is the longest wait for each answer of the
 * dialogue, 100..600000 ms (10000). */
#define LDR_SET_PROTOCOL 1     /* LDR_PROTOCOL_* (default LDR_PROTOCOL_YMODEM) */
#define LDR_SET_VERIFY 2       /* 1 verify with the loader's CRC-32 (default), 0 not */
#define LDR_SET_CONSOLE_BAUD 3 /* the rate the host opened the port at (default 115200) */
#define LDR_SET_LOAD_BAUD 4    /* the rate to load at; 0 (default): the console's */
#define LDR_SET_TIMEOUT_MS 5   /* longest wait for each answer, ms */
#define LDR_PROTOCOL_YMODEM 0  /* the loader's YMODEM load (loady), 1024-byte blocks */
#define LDR_PROTOCOL_XMODEM 1  /* the loader's XMODEM load (loadx), 1024-byte blocks */

/* Text settings of LDRSETTEXT, and the texts of LDRGETTEXT.
 * - LDR_TEXT_ADDRESS: the load address as the loader takes it; empty (the
 *   default): the loader's own. LDRGETTEXT gives the address the loader
 *   said it loads to.
 * - LDR_TEXT_THEN appends one command to type after the load (at most
 *   LDR_MAX_THEN); the empty text clears the list. LDRGETTEXT does not
 *   read it. */
#define LDR_TEXT_LOADER 1  /* the loader table's row, "u-boot" by default */
#define LDR_TEXT_ADDRESS 2 /* load address (above) */
#define LDR_TEXT_PROMPT 3  /* prompt text; empty (default): the row's */
#define LDR_TEXT_THEN 4    /* a command after the load (above) */
#define LDR_TEXT_DEVICE 5  /* the port's device text, to reopen it at another rate */
#define LDR_TEXT_DETAIL 6  /* LDRGETTEXT only: what went wrong, in one line */
#define LDR_MAX_THEN 16
#define LDR_MAX_TEXT 255 /* longest text a setting takes */

/* Queries of LDRGETVALUE. */
#define LDR_QUERY_LAST_CODE 0    /* final code of the last load (0 while none ended) */
#define LDR_QUERY_STEP 1         /* the step the next LDRDRIVER call runs */
#define LDR_QUERY_FAILED_STEP 2  /* step in which the load stopped; 0 when it succeeded */
#define LDR_QUERY_FILE_SIZE 3    /* the file's size in bytes */
#define LDR_QUERY_BYTES_SENT 4   /* bytes the loader has acknowledged so far */
#define LDR_QUERY_LOADED_SIZE 5  /* the size the loader says it loaded; -1 unknown */
#define LDR_QUERY_FILE_CRC 6     /* CRC-32 of the file, 0..0xFFFFFFFF; -1 unknown */
#define LDR_QUERY_BOARD_CRC 7    /* CRC-32 the loader printed; -1 unknown */
#define LDR_QUERY_CONSOLE_BAUD 8 /* the console's rate */
#define LDR_QUERY_LOAD_BAUD 9    /* the rate the file went at */
#define LDR_QUERY_BLOCK_CODE 10  /* the block engine's final code; 0 before or without one */
#define LDR_QUERY_PORT_CODE 11   /* the port service's code of a failed line; 0 none */
#define LDR_QUERY_STEP_COUNT 12  /* step records kept (LDRGETSTEP) */
#define LDR_QUERY_LINE_COUNT 13  /* loader lines kept (LDRGETLINE) */
#define LDR_QUERY_THEN_DONE 14   /* commands after the load typed so far */
#define LDR_QUERY_NEXT_TIMER 15  /* ms until the port's next deadline; -1 none (idle) */
#define LDR_QUERY_VERIFIED 16    /* 1 when the board's CRC-32 matched the file's */
#define LDR_MAX_STEPS 32         /* step records kept per load */
#define LDR_MAX_LINES 128        /* loader lines kept per load (the first ones) */

#ifdef __cplusplus
extern "C" {
#endif

/** One step a load ran: which, how it ended and when (ms from LDRSTART). */
typedef struct LdrStepRecord {
  int16_t step;     /* LDR_STEP_* */
  int16_t code;     /* 0 done, or the code it failed with */
  uint32_t startMs; /* when it began */
  uint32_t endMs;   /* when it ended (the current time while it runs) */
} LdrStepRecord;

/** Puts every setting of port back to its default and forgets the records
 *  of its last load. Answers 0, LDR_ERR_PORT_RANGE, or LDR_ERR_BUSY while a
 *  load runs (nothing changes). */
LDRXFER_API int16_t LDRRESET(int16_t port);

/** Sets a numeric setting (LDR_SET_*) of port for the loads to come.
 *  Answers 0, LDR_ERR_PORT_RANGE, LDR_ERR_BUSY while a load runs, or
 *  LDR_ERR_BAD_OPTION for an unknown type or a value out of its range
 *  (the setting is kept). */
LDRXFER_API int16_t LDRSETVALUE(int16_t port, int16_t type, int32_t value);

/** Sets a text setting (LDR_TEXT_LOADER .. LDR_TEXT_DEVICE) of port for the
 *  loads to come. Answers 0, LDR_ERR_PORT_RANGE, LDR_ERR_BUSY while a load
 *  runs, or LDR_ERR_BAD_OPTION (the setting is kept) for an unknown type,
 *  a text longer than LDR_MAX_TEXT or holding a control character, a
 *  loader no row names, or a command past LDR_MAX_THEN. */
LDRXFER_API int16_t LDRSETTEXT(int16_t port, int16_t type, const char *text);

/** Starts loading fileName through the boot loader on port, which the host
 *  has opened (and whose block-engine port it has acquired). The file is
 *  opened and its size and CRC-32 taken now. Answers 0, LDR_ERR_PORT_RANGE,
 *  LDR_ERR_BUSY, LDR_ERR_CANNOT_OPEN (not a readable regular file),
 *  LDR_ERR_FILE_TOO_LARGE (more than 2^31 - 1 bytes), LDR_ERR_BAD_OPTION
 *  (a load rate without LDR_TEXT_DEVICE, or a YMODEM load of a file whose
 *  name holds a comma: the block engine takes a batch as a list),
 *  LDR_ERR_FILE_EMPTY (an XMODEM load of an empty file: its blocks cannot
 *  say that nothing is in them), PORT_ERR_NOT_OPEN, or
 *  BLK_ERR_PORT_RANGE when the block engine has not acquired the port;
 *  on a failure nothing goes on the line and the last load's records stay. */
LDRXFER_API int16_t LDRSTART(int16_t port, const char *fileName);

/** Runs one step of port's load. Answers the step the next call will run
 *  (LDR_STEP_FIRST..LDR_STEP_LAST), LDR_STEP_IDLE when no load runs or it
 *  ended in this call, or LDR_ERR_PORT_RANGE. */
LDRXFER_API int16_t LDRDRIVER(int16_t port);

/** Ends port's load early, as a user's Ctrl-C: a loader's transfer under
 *  way is cancelled, and the load goes on in LDR_STEP_RECOVER until the
 *  prompt is back (or the timeout passed); its final code is then
 *  LDR_ERR_CANCELLED. A second call while it recovers stops at once,
 *  without the prompt. Answers 0 (also when idle: nothing changes) or
 *  LDR_ERR_PORT_RANGE. */
LDRXFER_API int16_t LDRCANCEL(int16_t port);

/** Answers a number about port's load (LDR_QUERY_*), -1 for an unknown
 *  query, or LDR_ERR_PORT_RANGE. */
LDRXFER_API int64_t LDRGETVALUE(int16_t port, int16_t query);

/** Copies a text of port (LDR_TEXT_LOADER, LDR_TEXT_ADDRESS, LDR_TEXT_PROMPT,
 *  LDR_TEXT_DEVICE, LDR_TEXT_DETAIL) into buffer. Answers the text's full
 *  length, LDR_ERR_PORT_RANGE, or LDR_ERR_BAD_OPTION for another type. */
LDRXFER_API int16_t LDRGETTEXT(int16_t port, int16_t type, char *buffer, int16_t size);

/** Fills record with the index-th step (from 0) the last load ran. Answers
 *  0, LDR_ERR_PORT_RANGE, or LDR_ERR_BAD_OPTION for an index past
 *  LDR_QUERY_STEP_COUNT or a null record. */
LDRXFER_API int16_t LDRGETSTEP(int16_t port, int16_t index, LdrStepRecord *record);

/** Copies the index-th line (from 0) the loader printed during the last
 *  load into buffer, without its line end; control characters other than
 *  tab are left out. step (when not null) receives the step in which it
 *  came. Answers the line's full length, LDR_ERR_PORT_RANGE, or
 *  LDR_ERR_BAD_OPTION for an index past LDR_QUERY_LINE_COUNT. */
LDRXFER_API int16_t LDRGETLINE(int16_t port, int16_t index, int16_t *step, char *buffer,
                               int16_t size);

/** Copies the name of the index-th row of the loader table ("u-boot" for
 *  0) into buffer. Answers the name's full length, or LDR_ERR_BAD_OPTION
 *  past the last row. */
LDRXFER_API int16_t LDRLOADERNAME(int16_t index, char *buffer, int16_t size);

/** Copies the name of a step ("prompt", "load-command", "rate-switch",
 *  "transfer", "rate-return", "size", "verify", "then", "recover"; "idle"
 *  for 0) into buffer. Answers its full length, or LDR_ERR_BAD_OPTION for
 *  another number. */
LDRXFER_API int16_t LDRSTEPNAME(int16_t step, char *buffer, int16_t size);

/** Copies the text of a status code (this library's, the block engine's or
 *  the port service's) into buffer. Answers the text's full length; 0 and
 *  the empty text for a code without a text (0 among them). */
LDRXFER_API int16_t LDRSTATUSTEXT(int16_t code, char *buffer, int16_t size);

/** Copies the version of the library that runs ("1.2.3": the
 *  LDRXFER_VERSION it was built with) into buffer. Answers the text's full
 *  length. */
LDRXFER_API int16_t LDRVERSION(char *buffer, int16_t size);

#ifdef __cplusplus
}
#endif

#endif /* LDRXFER_H */
