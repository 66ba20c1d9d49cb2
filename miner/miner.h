// tavo::Miner drives every selected GPU: it holds the pool's current job, runs one worker thread per
// device (self-check and auto-tune once, then two batches in flight, CPU re-check of every
// candidate and submission of shares to the share sink), and keeps one small WorkerState per
// device that the driver reads once a second.
//
// Ownership: the miner owns its WorkerState records (each allocated on its own, so their
// addresses never change), its job board and its worker threads; it borrows the share sink and
// the clock, which must outlive it. Each worker thread owns its device context and its Work
// records.
//
// Threads:
//  - the driver's thread constructs, installs the callbacks and settings, then calls start, stop,
//    set_job, any_mining, all_failed and reads the WorkerState records;
//  - the pool client's session thread calls set_job;
//  - worker threads call the status and block callbacks and the sink's submit, several at once.
// The callbacks and settings are installed before start and left alone while workers run.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "miner/job_board.h"
#include "miner/tune_settings.h"
#include "miner/verify.h"
#include "work/job.h"

namespace tavo {

class ShareSink;

// One GPU's state as the driver sees it. The worker thread writes the atomics; the driver reads
// them without a lock. `thread` is touched by the driver's thread only (start and stop).
struct WorkerState {
  std::atomic<std::uint64_t> hashes{0};   // nonces searched; never reset
  std::atomic<bool> mining{false};        // set once auto-tune chose a profile, cleared on failure
  std::atomic<bool> failed{false};        // set when the worker stopped because of an error
  std::thread thread;
};

// Status lines of a worker ("auto-tuned: ..." and "stopped: ...").
using StatusCallback = std::function<void(int worker_index, const std::string& text)>;

class Miner {
 public:
  // One zeroed WorkerState per device id, in order; no thread runs until start. `pool` is
  // borrowed and may be null, in which case shares are dropped. The auto-tune times its launches
  // on `clock`.
  Miner(ShareSink* pool, std::vector<int> device_ids, Clock& clock = Clock::steady());
  Miner(const Miner&) = delete;
  Miner& operator=(const Miner&) = delete;

  // Stops and joins the workers.
  ~Miner();

  // Callbacks, each may be empty: status lines, and block candidates handed to the sink (with
  // the height of their job).
  void set_on_status(StatusCallback callback) { on_status_ = std::move(callback); }
  void set_on_block(BlockCallback callback) { on_block_ = std::move(callback); }

  // Benchmark parameters of the auto-tune and the batch watchdog; the defaults are the program's.
  void set_tune(const TuneSettings& settings) { tune_ = settings; }
  void set_watchdog(const WatchdogSettings& settings) { watchdog_ = settings; }

  // One per device id, same order; fixed at construction.
  std::size_t worker_count() const { return workers_.size(); }
  WorkerState& worker(std::size_t index) { return *workers_[index]; }
  const WorkerState& worker(std::size_t index) const { return *workers_[index]; }

  // Starts one worker thread per device; they wait for the first usable job. A second call while
  // running does nothing. A thread that cannot be created leaves its worker failed, with a
  // "stopped: " status line.
  void start();

  // Clears the running flag, wakes idle workers and joins every worker thread in index order.
  // Does nothing when not running. Must not be called from a worker thread (from a callback).
  void stop();

  // Copies `job` as the current job and wakes idle workers. A blank (or otherwise unusable) job
  // pauses every worker after its in-flight batches.
  void set_job(const Job& job) { board_.post(job); }

  // True when some worker has chosen a profile and has not failed.
  bool any_mining() const;

  // True when every worker has failed; true for an empty device list.
  bool all_failed() const;

  // Idle waits begun by the workers so far (JobBoard::idle_waits).
  std::uint64_t idle_waits() const { return board_.idle_waits(); }

 private:
  // Thread body of worker `index`.
  void run_worker(int index);

  // Fixed after construction.
  ShareSink* const pool_;
  const std::vector<int> device_ids_;
  Clock& clock_;
  std::vector<std::unique_ptr<WorkerState>> workers_;

  // Installed by the driver before start, read by the workers.
  StatusCallback on_status_;
  BlockCallback on_block_;
  TuneSettings tune_;
  WatchdogSettings watchdog_;

  JobBoard board_;
};

}  // namespace tavo
