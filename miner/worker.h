// Worker is the body of one worker thread: it owns the device context of its GPU and everything
// the thread keeps between passes (local job copy, extranonce2 counter, current Work, the batches
// in flight). It proves and tunes the device on the first usable job, then keeps two batches in
// flight, credits each completed batch to its WorkerState and hands its results to verification.
//
// Threading: a Worker is made, run and destroyed on its own thread. It reads the job only through
// the job board, in short sections that never span a GPU call, a hash, a submit or a callback;
// its WorkerState is written with atomic operations only.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/clock.h"
#include "gpu/device_context.h"
#include "gpu/device_result.h"
#include "miner/job_board.h"
#include "miner/miner.h"
#include "miner/tune_settings.h"
#include "miner/verify.h"
#include "miner/work.h"

namespace tavo {

// Idle workers re-test the job at least this often, so a wake-up sent without the lock (as stop
// sends it) is never lost for longer.
inline constexpr std::chrono::milliseconds kIdleWait{200};

// A launched, not yet collected batch: the Work it searches and its number of indices.
struct Batch {
  std::shared_ptr<const Work> work;
  std::uint32_t count = 0;
};

// The in-flight list: first in, first out, never longer than two.
class BatchQueue {
 public:
  static constexpr std::size_t kCapacity = 2;
  bool empty() const { return size_ == 0; }
  bool full() const { return size_ == kCapacity; }
  std::size_t size() const { return size_; }
  void push(Batch b) { slots_[(head_ + size_++) % kCapacity] = std::move(b); }
  Batch pop() {
    Batch b = std::move(slots_[head_]);
    head_ = (head_ + 1) % kCapacity;
    --size_;
    return b;
  }
  void clear() {
    while (!empty()) pop();
  }

 private:
  std::array<Batch, kCapacity> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// What a worker borrows from its miner, all of it fixed while workers run and outliving them.
struct WorkerSetup {
  JobBoard& board;
  ShareSink* pool;                    // null: shares are dropped
  Clock& clock;                       // the auto-tune's timing
  const TuneSettings& tune;
  const WatchdogSettings& watchdog;
  const StatusCallback& on_status;    // may be empty
  const BlockCallback& on_block;      // may be empty
};

class Worker {
 public:
  // Worker `index` of `setup`'s miner, on card `device` of the GPU list, crediting `state`.
  Worker(const WorkerSetup& setup, int index, int device, WorkerState& state);
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Passes until the miner stops or the device fails.
  void run();

 private:
  // One pass of the loop; false when the thread must end.
  bool pass();
  // Collects what is in flight without crediting or verifying it (the miner is stopping).
  void drain();
  // Self-check and auto-tune; false when the thread must end.
  bool tune_device();
  // A new Work from the local job, made current; the nonce range starts again at 0.
  void new_work();
  // Launches batches of the current Work until two are in flight.
  bool fill_pipeline();
  // Collects the oldest batch into `batch` and `res`.
  DeviceResult collect_oldest(Batch& batch, DRes& res);
  // Reports "stopped: " + text, marks the worker failed and releases what it holds; returns
  // false so that callers can end the pass with it.
  bool fail(const std::string& text);
  // After a failed device call: the device's failure, or the quiet end of a wait the miner's
  // stop interrupted.
  bool device_failed(const DeviceResult& result);

  const WorkerSetup setup_;
  const int index_;
  WorkerState& state_;
  const int device_;
  std::unique_ptr<DeviceContext> ctx_;   // null when the list has no such card

  Job local_job_;   // seq 0 until the first fetch, and again after a pause
  std::uint32_t extranonce2_counter_ = 0;
  NonceCursor cursor_;
  std::uint32_t batch_size_ = 0;
  KernelChoice choice_;   // the tune's choice
  bool tuned_ = false;
  std::shared_ptr<const Work> current_;
  BatchQueue in_flight_;
};

}  // namespace tavo
