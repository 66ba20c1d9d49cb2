#include "miner/job_board.h"

namespace tavo {

bool JobBoard::close() {
  if (!running_.exchange(false)) return false;
  // Passing through the lock orders the cleared flag before any waiter's test of it: a waiter
  // either sees it or is already waiting and gets the notification.
  { MutexLock lock(mutex_); }
  posted_.notify_all();
  return true;
}

void JobBoard::post(const Job& job) {
  {
    MutexLock lock(mutex_);
    job_ = job;
  }
  posted_.notify_all();
}

bool JobBoard::fetch(Job& local, bool& changed) const {
  MutexLock lock(mutex_);
  if (!job_usable(job_)) return false;
  if (job_.seq != local.seq) {
    local = job_;
    changed = true;
  }
  return true;
}

void JobBoard::wait_for_job(std::chrono::milliseconds limit) {
  MutexLock lock(mutex_);
  // Read under the lock, which close() passes through before it notifies: no close is missed.
  if (job_usable(job_) || !running_.load()) return;
  idle_waits_.fetch_add(1);
  posted_.wait_for(mutex_, limit);
}

bool JobBoard::still_valid_for_pool(const Job& mined) const {
  MutexLock lock(mutex_);
  return job_usable(job_) && job_.prev_hash == mined.prev_hash;
}

}  // namespace tavo
