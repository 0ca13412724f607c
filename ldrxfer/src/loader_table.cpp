// The loader table. Each text here was read off the loader's own console:
// U-Boot's from Debian's u-boot-qemu (qemu_arm64) under QEMU, e.g.
//   => loady
//   ## Ready for binary (ymodem) download to 0x40200000 at 115200 bps...
//   ## Total Size      = 0x00000503 = 1283 Bytes
//   => crc32 0x40200000 0x503
//   crc32 for 40200000 ... 40200502 ==> b449d98d
// Its crc32 takes the count in hexadecimal ("crc32 40200000 10" covers 16
// bytes), and its XMODEM load counts the pad of the last block out of the
// size when the pad is the pad character.
#include "loader_table.h"

#include <iterator>

namespace ldr {
namespace {

const LoaderRow kRows[] = {
    {
        .name = "u-boot",
        .interrupt = "\x03",
        .prompt = "=> ",
        .lineEnd = "\r",
        .ymodemCommand = "loady",
        .xmodemCommand = "loadx",
        .ownAddress = "${loadaddr}",
        .readyLine = "## Ready for binary (*) download to {addr:hex} at {rate:dec} bps*",
        .refusedLines = {"Unknown command *", "## Baudrate * not supported*", "Usage:*", nullptr},
        .sizeLine = "## Total Size = {:hex} = {size:dec} Bytes*",
        .abortedLine = "## Binary (*) download aborted*",
        .switchLine = "## Switch baudrate to {rate:dec} bps and press ENTER*",
        .switchKey = "\r",
        .returnLine = "## Switch baudrate to {rate:dec} bps and press ESC*",
        .returnKey = "\x1b",
        .verifyCommand = "crc32 {addr} {size}",
        .sizeInHex = true,
        .crcLine = "crc32 for * ==> {crc:hex}*",
    },
};

}  // namespace

const LoaderRow *LoaderRows(size_t &count) {
  count = std::size(kRows);
  return kRows;
}

const LoaderRow *FindLoader(std::string_view name) {
  for (const LoaderRow &row : kRows)
    if (name == row.name) return &row;
  return nullptr;
}

}  // namespace ldr
