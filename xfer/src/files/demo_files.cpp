#include "files/demo_files.h"

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <vector>

namespace xfer {

namespace {

int RemoveEntry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

bool WriteFile(const std::string &path, const std::string &data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

std::string SampleText(std::mt19937 &rng) {
  const char *words[] = {"serial", "block",  "engine", "line",     "byte",
                         "batch",  "header", "check",  "receiver", "sender"};
  std::string text;
  int lineNo = 0;
  while (text.size() < 24 * 1024) {
    text += std::to_string(++lineNo) + ":";
    for (int w = 0; w < 9; ++w) text += std::string(" ") + words[rng() % 10];
    text += "\n";
  }
  return text;
}

std::string SampleBytes(std::mt19937 &rng, size_t size) {
  std::string bytes(size, '\0');
  for (char &c : bytes) c = static_cast<char>(rng() & 0xFF);
  return bytes;
}

}  // namespace

DemoFolder::~DemoFolder() {
  if (!keep_ && !path_.empty()) nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

bool DemoFolder::Make(std::string &error) {
  const char *tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/xfer-demo-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    error = std::string("cannot make a folder for the demo: ") + std::strerror(errno);
    return false;
  }
  path_ = buf.data();
  return true;
}

std::vector<std::string> MakeSamples(const std::string &dir, uint32_t seed) {
  std::mt19937 rng(seed);
  // Drawn in this order, so that a seed always gives the same files.
  const std::string text = SampleText(rng);
  const std::string bin = SampleBytes(rng, 96 * 1024);
  const std::string odd = SampleBytes(rng, 3000 + rng() % 1000);
  const std::pair<const char *, const std::string *> files[] = {
      {"notes.txt", &text}, {"firmware.bin", &bin}, {"odd-size.dat", &odd}};
  std::vector<std::string> paths;
  for (const auto &f : files) {
    std::string p = dir + "/" + f.first;
    if (!WriteFile(p, *f.second)) return {};
    paths.push_back(p);
  }
  return paths;
}

bool SameContents(const std::string &a, const std::string &b, int64_t &size) {
  // Piece by piece, so a large file is never held whole in memory.
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  if (!x || !y) return false;
  constexpr std::streamsize kPiece = 64 * 1024;
  std::vector<char> px(kPiece), py(kPiece);
  int64_t total = 0;
  for (;;) {
    x.read(px.data(), kPiece);
    y.read(py.data(), kPiece);
    const std::streamsize nx = x.gcount(), ny = y.gcount();
    if (nx != ny || std::memcmp(px.data(), py.data(), static_cast<size_t>(nx)) != 0) return false;
    total += nx;
    if (nx < kPiece) break;
  }
  if (x.bad() || y.bad()) return false;
  size = total;
  return true;
}

}  // namespace xfer
