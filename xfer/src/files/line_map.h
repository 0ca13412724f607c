// text-send's --map: the names of the line-end maps, and what a file comes
// to on the line under one.
#ifndef XFER_LINE_MAP_H
#define XFER_LINE_MAP_H

#include <cstdint>
#include <string>

namespace xfer {

// The names --map takes, comma-separated, for the help and the messages.
extern const char *const kLineMapNames;

// The PLN_MAP_* bits of a comma-separated list of map names
// ("lf-to-crlf,drop-cr"), or -1 with error set for a name that is none of
// them or two maps for the same byte.
int ParseLineMap(const std::string &list, std::string &error);

// The bytes the file at path comes to on the line under map, or -1 when
// it cannot be read.
int64_t MappedSize(const std::string &path, int map);

}  // namespace xfer

#endif
