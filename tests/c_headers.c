/* Compiles every public header as plain C and links against the shared
 * libraries, so the headers stay usable from C hosts. */
#include <blkxfer.h>
#include <plnxfer.h>
#include <portsvc.h>
#include <zmxfer.h>

int main(void) {
  /* Nothing is acquired, so a per-port call must answer "Port range". */
  return BLKDRIVER(0) == BLK_ERR_PORT_RANGE && ZMDRIVER(0) == ZM_ERR_PORT_RANGE ? 0 : 1;
}
