// BLKVERSION: the version this library was built as.
#include "blkxfer.h"
#include "status_texts.h"

extern "C" int16_t BLKVERSION(char *buf, int16_t size) {
  return common::CopyText(BLKXFER_VERSION, buf, size);
}
