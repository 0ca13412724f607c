// Placeholder until the plain-text engine lands.
#include "plnxfer.h"
extern "C" int16_t PLNDRIVER(void) { return -700; }
