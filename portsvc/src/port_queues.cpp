/*
 * Both queues track their front with an index instead of shifting bytes on each removal. The ring
 * wraps within fixed storage, while the transmit queue stays contiguous so that front() can be
 * handed to one write.
 */
#include "port_queues.h"

#include <algorithm>
#include <cstring>

namespace portsvc {

size_t RxRing::push(const uint8_t *bytes, size_t count) {
  const size_t n = std::min(count, room());
  const size_t cap = data_.size();
  // A ring of capacity 0 would divide by zero here; its n is 0, so the loop is skipped.
  size_t tail = (head_ + size_) % (cap ? cap : 1);
  size_t done = 0;
  while (done < n) {
    // With cap 8 and tail 6, pushing 4 bytes copies 2 at the end and 2 at the start.
    const size_t chunk = std::min(n - done, cap - tail);
    std::memcpy(data_.data() + tail, bytes + done, chunk);
    done += chunk;
    tail = (tail + chunk) % cap;
  }
  size_ += n;
  return n;
}

size_t RxRing::pop(uint8_t *out, size_t count) {
  const size_t n = std::min(count, size_);
  const size_t cap = data_.size();
  size_t done = 0;
  while (done < n) {
    const size_t chunk = std::min(n - done, cap - head_);
    if (out) std::memcpy(out + done, data_.data() + head_, chunk);
    done += chunk;
    head_ = (head_ + chunk) % cap;
  }
  size_ -= n;
  if (size_ == 0) head_ = 0;
  return n;
}

void TxQueue::append(const uint8_t *bytes, size_t count) {
  bytes_.insert(bytes_.end(), bytes, bytes + count);
}

void TxQueue::consume(size_t count) {
  head_ += std::min(count, size());
  if (head_ == bytes_.size()) {
    clear();
  } else if (head_ >= 4096 && head_ * 2 >= bytes_.size()) {
    // Compact once the consumed prefix outweighs what is left.
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

}  // namespace portsvc
