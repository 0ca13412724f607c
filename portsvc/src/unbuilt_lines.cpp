// Stand-ins for the transports that are not built yet (ttys and ptys, TCP
// bridges, standard input/output): each refuses its device text. Delete this
// file when the real transports land in their own files.
#include "line_backend.h"
#include "portsvc.h"

namespace portsvc {

std::unique_ptr<LineBackend> openTty(const std::string &, int32_t, int16_t &code, LineError &) {
  code = PORT_ERR_DEVICE;
  return nullptr;
}

std::unique_ptr<LineBackend> openTcp(const std::string &, int16_t &code, LineError &) {
  code = PORT_ERR_DEVICE;
  return nullptr;
}

std::unique_ptr<LineBackend> openStdio(int16_t &code, LineError &) {
  code = PORT_ERR_DEVICE;
  return nullptr;
}

}  // namespace portsvc
