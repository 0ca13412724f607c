// The engines link, with the port service they depend on.
#include <blkxfer.h>
#include <plnxfer.h>
#include <portsvc.h>
#include <zmxfer.h>

int main() {
  return BLKDRIVER(0) == BLK_ERR_PORT_RANGE && ZMDRIVER(0) == ZM_ERR_PORT_RANGE &&
                 PortGetByte(0) == PORT_ERR_NOT_OPEN
             ? 0
             : 1;
}
