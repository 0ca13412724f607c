/*
 * plnxfer: plain-text send and capture over one serial port.
 * (Entry points arrive with the plain-text engine.)
 */
#ifndef PLNXFER_H
#define PLNXFER_H

#include <stdint.h>

#if defined(PLNXFER_BUILDING)
#define PLNXFER_API __attribute__((visibility("default")))
#else
#define PLNXFER_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** Placeholder: answers -700 until the engine lands. */
PLNXFER_API int16_t PLNDRIVER(void);

#ifdef __cplusplus
}
#endif

#endif /* PLNXFER_H */
