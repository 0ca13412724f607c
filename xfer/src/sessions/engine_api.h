// The engines' public headers, in one place for the host program.
#ifndef XFER_ENGINE_API_H
#define XFER_ENGINE_API_H

#include "blkxfer.h"
#include "plnxfer.h"
#include "portsvc.h"
#include "zmxfer.h"

#endif
