// What every fuzz target does around its engine: the checks at the end of
// a run, the files a receive left, and (for the targets that play the line
// script of fuzz_input.h) the playing of the script, its waits and cuts,
// and the wait for a transfer to end once the line falls silent.
#ifndef XFER_FUZZ_FUZZ_SETUP_H
#define XFER_FUZZ_FUZZ_SETUP_H

#include <portsvc.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_input.h"
#include "fuzz_scratch.h"

namespace fuzz {

// The end of every run, once the engine has let go (after names the call
// that let it go): nothing outside the receive folder changed and no more
// descriptors are open than the descriptors open at its start.
inline void CheckLeftovers(size_t descriptors, const std::string &after) {
  const std::string wrong = Scratch::Get().Check();
  if (!wrong.empty()) Fail(wrong);
  if (OpenDescriptors() != descriptors) Fail("a descriptor is left open after " + after);
}

// The files a receive left in the receive folder (its planted entries
// left out), by name, with their bytes.
inline std::vector<std::pair<std::string, std::vector<uint8_t>>> ReceivedFiles() {
  const Scratch &scratch = Scratch::Get();
  std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
  for (const std::string &name : Entries(scratch.Recv())) {
    if (name == "trap" || name == "sub") continue;
    std::vector<uint8_t> bytes;
    ReadFileBytes(scratch.Recv() + "/" + name, &bytes);
    files.emplace_back(name, std::move(bytes));
  }
  return files;
}

// A run that plays the line script against one engine: each round is the
// host's driver calls of one turn, then the clock moves stepMs_. The
// target gives Round() and Apply() (what each event does, with Wait() and
// Cut() for the events every target plays alike).
class ScriptRun {
 public:
  ScriptRun(const ScriptRun &) = delete;
  ScriptRun &operator=(const ScriptRun &) = delete;

 protected:
  // harness: the port at the script's end of the cable; maxRounds: the
  // most rounds the script plays (the wait for silence takes as many more).
  ScriptRun(Input &in, int16_t harness, uint32_t maxRounds)
      : in_(in), harness_(harness), maxRounds_(maxRounds) {}
  virtual ~ScriptRun() = default;

  virtual void Round() = 0;
  virtual void Apply(const Event &e) = 0;

  // Plays the script's events until the input or the rounds run out.
  void Play() {
    while (!in_.Empty() && rounds_ < maxRounds_) Apply(NextEvent(in_));
  }

  // A wait event: rounds rounds, within the limit.
  void Wait(uint32_t rounds) {
    for (uint32_t i = 0; i < rounds && rounds_ < maxRounds_; ++i) Round();
  }

  // A cut event: the cable is cut at the script's end.
  void Cut() {
    PortSimCut(harness_);
    cut_ = true;
  }

  // The line falls silent: rounds while the transfer runs, until
  // progress() (what the engine has taken so far) has stood still for
  // more than longest ms, or the rounds reach twice the script's limit.
  // The caller then judges whether it still runs.
  template <class Progress>
  void RunWhileTaking(uint32_t longest, Progress progress) {
    auto last = progress();
    for (uint32_t waited = 0; running_ && waited <= longest && rounds_ < 2 * maxRounds_;) {
      Round();
      const auto now = progress();
      waited = now == last ? waited + stepMs_ : 0;
      last = now;
    }
  }

  Input &in_;
  uint32_t stepMs_ = 1, calls_ = 1;
  bool running_ = false, cut_ = false;
  uint32_t rounds_ = 0;

 private:
  int16_t harness_;
  uint32_t maxRounds_;
};

}  // namespace fuzz

#endif
