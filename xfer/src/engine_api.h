// The engines' public headers, plus the names of the block engine's
// progress queries.
#ifndef XFER_ENGINE_API_H
#define XFER_ENGINE_API_H

#include "blkxfer.h"
#include "plnxfer.h"
#include "portsvc.h"

#ifndef BLK_QUERY_FILE_BYTES
// Interim, until the block engine offers these entry points itself: weak
// references answer null while the library lacks them.
extern "C" int16_t BLKSTATUSTEXT(int16_t code, char *buf, int16_t size) __attribute__((weak));
extern "C" int16_t BLKSETDIRECTORY(int16_t port, const char *dir) __attribute__((weak));
#define BLK_QUERY_FILE_BYTES 14
#define BLK_QUERY_FILES_DONE 15
#define XFER_ENGINE_INTERIM 1
#endif

#endif
