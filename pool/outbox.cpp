#include "pool/outbox.h"

namespace tavo {

void Outbox::push(const Share& share) {
  MutexLock lock(mutex_);
  if (waiting_.size() >= kCapacity) {
    waiting_.pop_front();
    ++overflow_;
  }
  waiting_.push_back(share);
}

void Outbox::take(std::size_t limit, std::deque<Share>& out) {
  MutexLock lock(mutex_);
  while (limit-- > 0 && !waiting_.empty()) {
    out.push_back(std::move(waiting_.front()));
    waiting_.pop_front();
  }
}

bool Outbox::full() const {
  MutexLock lock(mutex_);
  return waiting_.size() >= kCapacity;
}

std::size_t Outbox::waiting() const {
  MutexLock lock(mutex_);
  return waiting_.size();
}

std::uint64_t Outbox::take_overflow() {
  MutexLock lock(mutex_);
  const std::uint64_t n = overflow_;
  overflow_ = 0;
  return n;
}

}  // namespace tavo
