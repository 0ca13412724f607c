/* Two ports on one simulated cable pass a byte through the installed
 * library. */
#include <portsvc.h>

int main(void) {
  PortClockSimulate(10);
  if (PortOpen(0, "sim://consumer", 0) != 0 || PortOpen(1, "sim://consumer", 0) != 0) return 1;
  if (PortPutByte(0, 'z') != 'z') return 2;
  if (PortGetByte(1) != 'z') return 3;
  PortClose(0);
  PortClose(1);
  return 0;
}
