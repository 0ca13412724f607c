// The two queues every open port keeps: a fixed-size receive ring (so that
// PortRxCount and PortReadBlock behave alike on every line) and a transmit
// queue that grows as needed up to PORTSVC_TX_QUEUE_MAX (the port table
// refuses a write beyond it whole).
#ifndef PORTSVC_PORT_QUEUES_H
#define PORTSVC_PORT_QUEUES_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace portsvc {

class RxRing {
 public:
  explicit RxRing(size_t capacity = 0) : data_(capacity) {}

  size_t size() const { return size_; }
  size_t capacity() const { return data_.size(); }
  size_t room() const { return data_.size() - size_; }
  bool empty() const { return size_ == 0; }

  // Appends up to count bytes; answers how many fit.
  size_t push(const uint8_t *bytes, size_t count);
  // Removes up to count bytes into out (out may be null to discard);
  // answers how many were taken.
  size_t pop(uint8_t *out, size_t count);
  void clear() { head_ = size_ = 0; }

 private:
  std::vector<uint8_t> data_;
  size_t head_ = 0;
  size_t size_ = 0;
};

class TxQueue {
 public:
  size_t size() const { return bytes_.size() - head_; }
  bool empty() const { return size() == 0; }
  const uint8_t *front() const { return bytes_.data() + head_; }

  void append(const uint8_t *bytes, size_t count);
  // Forgets the first count bytes (the line has taken them).
  void consume(size_t count);
  void clear() {
    bytes_.clear();
    head_ = 0;
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t head_ = 0;
};

}  // namespace portsvc

#endif
