#include "files/line_map.h"

#include <fstream>
#include <sstream>

#include "sessions/engine_api.h"

namespace xfer {

namespace {

struct MapName {
  const char *name;
  int bit;
};

constexpr MapName kMaps[] = {
    {"lf-to-crlf", PLN_MAP_LF_TO_CRLF}, {"lf-to-cr", PLN_MAP_LF_TO_CR},
    {"drop-lf", PLN_MAP_DROP_LF},       {"cr-to-lf", PLN_MAP_CR_TO_LF},
    {"cr-to-crlf", PLN_MAP_CR_TO_CRLF}, {"drop-cr", PLN_MAP_DROP_CR},
};

constexpr int kLfMaps = PLN_MAP_LF_TO_CRLF | PLN_MAP_LF_TO_CR | PLN_MAP_DROP_LF;
constexpr int kCrMaps = PLN_MAP_CR_TO_LF | PLN_MAP_CR_TO_CRLF | PLN_MAP_DROP_CR;

}  // namespace

const char *const kLineMapNames = "lf-to-crlf, lf-to-cr, drop-lf, cr-to-lf, cr-to-crlf, drop-cr";

int ParseLineMap(const std::string &list, std::string &error) {
  int bits = 0;
  std::istringstream in(list);
  std::string name;
  while (std::getline(in, name, ',')) {
    int bit = 0;
    for (const MapName &m : kMaps)
      if (name == m.name) bit = m.bit;
    if (bit == 0) {
      error = "'" + name + "' is no map; the maps are " + kLineMapNames;
      return -1;
    }
    const int group = (bit & kLfMaps) != 0 ? kLfMaps : kCrMaps;
    if ((bits & group & ~bit) != 0) {
      error = std::string("two maps for ") + (group == kLfMaps ? "LF" : "CR") + ": give one";
      return -1;
    }
    bits |= bit;
  }
  return bits;
}

int64_t MappedSize(const std::string &path, int map) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return -1;
  const int lfExtra = (map & PLN_MAP_LF_TO_CRLF) ? 1 : (map & PLN_MAP_DROP_LF) ? -1 : 0;
  const int crExtra = (map & PLN_MAP_CR_TO_CRLF) ? 1 : (map & PLN_MAP_DROP_CR) ? -1 : 0;
  int64_t size = 0;
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    const std::streamsize n = in.gcount();
    for (std::streamsize i = 0; i < n; ++i) {
      size += 1;
      if (buf[i] == '\n') size += lfExtra;
      if (buf[i] == '\r') size += crExtra;
    }
  }
  return size;
}

}  // namespace xfer
