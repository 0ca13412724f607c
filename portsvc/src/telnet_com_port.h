// The Telnet side of a remote serial port (RFC 854, 855 and the COM port
// control option of RFC 2217), as pure code: bytes from the server go in,
// the serial line's data comes out, and what we owe the server (answers to
// its option requests, our own requests and port settings) waits in
// outbound() for the line to send. No I/O and no clock.
//
// A request for an option we do not use is refused once; the same request
// again is not answered until the server has withdrawn it (a change of
// state), so a server that repeats requests gets no answer per request.
//
// Wire format. Data byte 0xFF (IAC) travels as IAC IAC both ways. A
// command is IAC and one byte; WILL, WONT, DO and DONT take an option
// byte; a subnegotiation is IAC SB OPTION ... IAC SE, with IAC doubled
// inside. A COM port setting is IAC SB 44 COMMAND VALUE IAC SE; the server
// answers with COMMAND + 100 and the value it now uses.
#ifndef PORTSVC_TELNET_COM_PORT_H
#define PORTSVC_TELNET_COM_PORT_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace portsvc::telnet {

constexpr uint8_t kIac = 255;
constexpr uint8_t kDont = 254;
constexpr uint8_t kDo = 253;
constexpr uint8_t kWont = 252;
constexpr uint8_t kWill = 251;
constexpr uint8_t kSb = 250;
constexpr uint8_t kSe = 240;

// Options.
constexpr uint8_t kBinary = 0;  // 8-bit data without CR/NUL rules
constexpr uint8_t kEcho = 1;
constexpr uint8_t kSuppressGoAhead = 3;
constexpr uint8_t kComPort = 44;

// COM port commands, client to server. The server's answers and
// notifications carry the command + kServerOffset.
enum ComCommand : uint8_t {
  kSetBaudRate = 1,  // 4 bytes, most significant first
  kSetDataSize = 2,
  kSetParity = 3,
  kSetStopSize = 4,
  kSetControl = 5,
  kFlowControlSuspend = 8,  // the server asks us to stop sending
  kFlowControlResume = 9,
};
constexpr uint8_t kServerOffset = 100;
constexpr int kComCommands = 13;  // 0 .. 12

// Values of the settings.
constexpr uint8_t kParityNone = 1;
constexpr uint8_t kStopBitsOne = 1;
constexpr uint8_t kControlNoFlow = 1;
constexpr uint8_t kControlHardwareFlow = 3;

// Where the negotiation of one option on one side stands.
enum class Option : uint8_t {
  kOff,       // not in use, nobody asked
  kAsked,     // we asked and wait for the answer
  kOn,        // agreed
  kRefused,   // we asked and the server said no
  kDeclined,  // the server asked and we said no: asked again, we keep silent
};

class ComPortSession {
 public:
  // Asks for what a serial line needs: binary both ways, no go-aheads
  // both ways, and COM port control on our side.
  void begin();

  // Queues a COM port command with its value and forgets the server's
  // previous answer to it.
  void command(ComCommand which, const std::vector<uint8_t> &value);

  // Decodes count bytes from the server into data (room for count bytes)
  // and answers how many data bytes it holds. Commands are acted on and
  // never appear in data; a command split across calls is carried over.
  size_t receive(const uint8_t *bytes, size_t count, uint8_t *data);

  // Appends count data bytes to out as they travel (IAC doubled).
  static void escape(const uint8_t *data, size_t count, std::vector<uint8_t> &out);

  // Bytes owed to the server, in order; the line takes them from the front.
  std::vector<uint8_t> &outbound() { return outbound_; }

  // Our side (WILL/WONT) and the server's side (DO/DONT) of option.
  Option ours(uint8_t option) const { return ours_[option]; }
  Option theirs(uint8_t option) const { return theirs_[option]; }

  // The server's answer to the last command of this kind, if it came.
  const std::optional<std::vector<uint8_t>> &answer(ComCommand which) const {
    return answers_[which];
  }

  // True between the server's flow-control suspend and its resume.
  bool suspended() const { return suspended_; }

 private:
  void negotiate(uint8_t verb, uint8_t option);
  void subnegotiation();
  void send(uint8_t verb, uint8_t option);

  enum class Decode : uint8_t { kData, kAfterIac, kVerb, kSub, kSubAfterIac };
  Decode state_ = Decode::kData;
  uint8_t verb_ = 0;
  std::vector<uint8_t> sub_;  // option and payload of the subnegotiation being read
  std::vector<uint8_t> outbound_;
  std::array<Option, 256> ours_{};
  std::array<Option, 256> theirs_{};
  std::array<std::optional<std::vector<uint8_t>>, kComCommands> answers_{};
  bool suspended_ = false;
};

}  // namespace portsvc::telnet

#endif
