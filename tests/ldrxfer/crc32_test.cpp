// CRC-32 as boot loaders compute it: the check value of "123456789", and
// pieces fed one after another giving the value of the whole.
#include "crc32.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Crc32, CheckValueAndPieces) {
  const std::string text = "123456789";
  ldr::Crc32 whole;
  whole.add(reinterpret_cast<const uint8_t *>(text.data()), text.size());
  EXPECT_EQ(whole.value(), 0xCBF43926u);
  ldr::Crc32 pieces;
  for (char c : text) pieces.add(reinterpret_cast<const uint8_t *>(&c), 1);
  EXPECT_EQ(pieces.value(), whole.value());
  EXPECT_EQ(ldr::Crc32().value(), 0u);  // nothing fed
}

}  // namespace
