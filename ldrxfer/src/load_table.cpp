#include <array>

#include "load_control.h"

namespace ldr {
namespace {

std::array<LoadControl, LDR_MAX_PORTS> &Table() {
  static std::array<LoadControl, LDR_MAX_PORTS> table;
  return table;
}

}  // namespace

LoadControl *ControlOf(int16_t port) {
  if (port < 0 || port >= LDR_MAX_PORTS) return nullptr;
  return &Table()[static_cast<size_t>(port)];
}

const LoaderRow &RowOf(const LoadControl &lc) {
  if (lc.settings.loader != nullptr) return *lc.settings.loader;
  size_t count = 0;
  return LoaderRows(count)[0];
}

std::string PromptOf(const LoadControl &lc) {
  return lc.settings.prompt.empty() ? std::string(RowOf(lc).prompt) : lc.settings.prompt;
}

}  // namespace ldr
