// JobBoard is what a miner's threads share: the pool's current job, the running flag, and the
// wake-up of idle workers. The miner owns one and hands it by reference to its workers and to
// candidate verification, which outlive neither.
//
// Threads: post() comes from the pool client's session thread or the driver's; open() and close()
// from the driver's; the worker threads fetch, wait and compare. The mutex guards the job only and
// is never held across a GPU call, a hash, a submit or a callback; the flag is atomic so that
// device waits can watch it without the lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>

#include "base/sync.h"
#include "work/job.h"

namespace tavo {

class JobBoard {
 public:
  JobBoard() = default;
  JobBoard(const JobBoard&) = delete;
  JobBoard& operator=(const JobBoard&) = delete;

  // Sets the running flag; false when it was already set.
  bool open() { return !running_.exchange(true); }

  // Clears the running flag and wakes every idle worker; false when it was already clear.
  bool close();

  bool running() const { return running_.load(); }

  // The flag itself, for waits that must end when the miner stops (a device context's).
  const std::atomic<bool>& running_flag() const { return running_; }

  // Copies `job` as the current job and wakes idle workers. A blank (or otherwise unusable) job
  // tells every worker to pause.
  void post(const Job& job) TAVO_EXCLUDES(mutex_);

  // False when the current job is unusable. Otherwise, when the job's seq differs from
  // `local.seq`, copies it into `local` and returns true with `changed` set; `changed` is left
  // alone when the job is the same.
  bool fetch(Job& local, bool& changed) const TAVO_EXCLUDES(mutex_);

  // Waits for a post or a close, at most `limit`. Returns at once when a usable job is up or the
  // board is closed, so a post between a fetch and this wait is never slept through.
  void wait_for_job(std::chrono::milliseconds limit) TAVO_EXCLUDES(mutex_);

  // True when shares mined on `mined` may still go to the pool: the current job is usable and
  // belongs to the same block. Whether the pool connection they were mined for still stands is
  // the pool client's to judge (Share::session): it drops and counts those of an ended one.
  bool still_valid_for_pool(const Job& mined) const TAVO_EXCLUDES(mutex_);

  // Idle waits begun so far, by all workers: a count that only moves while no job is up, so that
  // a caller can tell a paused worker has looked again and found nothing to do.
  std::uint64_t idle_waits() const { return idle_waits_.load(); }

 private:
  std::atomic<bool> running_{false};
  std::atomic<std::uint64_t> idle_waits_{0};

  mutable Mutex mutex_;
  std::condition_variable_any posted_;   // waited on with mutex_
  Job job_ TAVO_GUARDED_BY(mutex_);
};

}  // namespace tavo
