// The program's version: the project's, as the engines' headers carry it
// (generated from the project version when the build is configured).
#ifndef XFER_PROGRAM_VERSION_H
#define XFER_PROGRAM_VERSION_H

#include "blkxfer.h"

#define XFER_VERSION BLKXFER_VERSION

#endif
