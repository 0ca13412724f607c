// PLNVERSION: the version this library was built as.
#include "plnxfer.h"
#include "status_texts.h"

extern "C" int16_t PLNVERSION(char *buf, int16_t size) {
  return common::CopyText(PLNXFER_VERSION, buf, size);
}
