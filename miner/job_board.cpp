#include "miner/job_board.h"

namespace tavo {

bool JobBoard::close() {
  if (!running_.exchange(false)) return false;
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
  // close() notifies without the lock: the flag is read under it so that a close before this
  // test is seen here, and one after it costs at most `limit`.
  if (job_usable(job_) || !running_.load()) return;
  idle_waits_.fetch_add(1);
  posted_.wait_for(mutex_, limit);
}

bool JobBoard::still_valid_for_pool(const Job& mined) const {
  MutexLock lock(mutex_);
  return job_usable(job_) && job_.prev_hash == mined.prev_hash &&
         job_.extranonce1 == mined.extranonce1;
}

}  // namespace tavo
