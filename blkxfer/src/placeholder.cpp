// Placeholder for the frame entry points until the frame lands.
#include "blkxfer.h"

// Every entry point here ignores its arguments, keeps no state and answers -316 at once;
// port_table.cpp and queries.cpp define some of the same C names, so one program can link only one
// set.
extern "C" int16_t BLKACQUIRE(int16_t first, int16_t last) { (void)first; (void)last; return -316; }
extern "C" int16_t BLKRELEASE(void) { return -316; }
extern "C" int16_t BLKDEBUG(int16_t level) { (void)level; return -316; }
// Leaves buffer unwritten, without even a NUL, so callers must check for the negative result
// before reading it.
extern "C" int16_t BLKGETFILENAME(int16_t port, char *buffer, int16_t size) { (void)port; (void)buffer; (void)size; return -316; }
extern "C" int32_t BLKGETPARAMETER(int16_t port, int16_t type) { (void)port; (void)type; return -316; }
extern "C" int16_t BLKSETPARAMETER(int16_t port, int16_t type, int16_t value) { (void)port; (void)type; (void)value; return -316; }
extern "C" int16_t BLKGETMESSAGE(int16_t port, char *buffer, int16_t size) { (void)port; (void)buffer; (void)size; return -316; }
extern "C" int16_t BLKABORT(int16_t port) { (void)port; return -316; }
extern "C" int16_t BLKDRIVER(int16_t port) { (void)port; return -316; }
