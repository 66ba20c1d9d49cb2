#include "miner/worker.h"

#include <algorithm>
#include <string>
#include <utility>

#include "gpu/gpu_list.h"

#include "miner/tune.h"
#include "miner/verify.h"

namespace tavo {

Worker::Worker(const WorkerSetup& setup, int index, int device, WorkerState& state)
    : setup_(setup), index_(index), state_(state), device_(device), ctx_(open_gpu(device)) {
  if (ctx_) ctx_->set_running_flag(&setup_.board.running_flag());
}

void Worker::run() {
  if (!ctx_) {
    fail("card " + std::to_string(device_) + " does not exist");
    return;
  }
  while (pass()) {
  }
}

bool Worker::pass() {
  if (!setup_.board.running()) {
    drain();
    return false;
  }

  bool job_changed = false;
  if (!setup_.board.fetch(local_job_, job_changed)) {
    current_.reset();
    // The next usable job counts as new, even one with the seq of the job before the pause.
    local_job_.seq = 0;
    if (in_flight_.empty()) {
      setup_.board.wait_for_job(kIdleWait);
      return true;
    }
    // Paused: the batch was searched, so it counts, but its results belong to a job the pool
    // no longer offers.
    Batch batch;
    DRes res;
    if (DeviceResult done = collect_oldest(batch, res); !done.ok()) return device_failed(done);
    state_.hashes.fetch_add(batch.count);
    return true;
  }

  if (!tuned_) {
    if (!tune_device()) return false;
  } else if (job_changed || !current_) {
    new_work();
  }

  if (!fill_pipeline()) return false;

  Batch batch;
  DRes res;
  if (DeviceResult done = collect_oldest(batch, res); !done.ok()) return device_failed(done);
  state_.hashes.fetch_add(batch.count);
  verify_batch(setup_.board, setup_.pool, setup_.on_block, *batch.work, res);
  return true;
}

void Worker::drain() {
  Batch batch;
  DRes res;
  while (!in_flight_.empty()) {
    if (!collect_oldest(batch, res).ok()) break;
  }
  in_flight_.clear();
  current_.reset();
}

bool Worker::tune_device() {
  const TuneResult tuned =
      auto_tune(*ctx_, setup_.board.running_flag(), setup_.tune, setup_.clock);
  if (!tuned.end.ok()) return device_failed(tuned.end);
  if (setup_.on_status) setup_.on_status(index_, tuned_status(tuned.choice.profile, tuned.rate));
  state_.mining.exchange(true);
  choice_ = tuned.choice;
  batch_size_ = tuned.batch_size;
  tuned_ = true;
  const double expected = tuned.rate > 0 ? static_cast<double>(batch_size_) / tuned.rate : 0.0;
  ctx_->set_wait_limit(std::chrono::duration<double>(
      std::max(setup_.watchdog.floor_seconds, setup_.watchdog.factor * expected)));
  new_work();
  return true;
}

void Worker::new_work() {
  current_ = make_work(local_job_, index_, extranonce2_counter_);
  cursor_.reset();
}

bool Worker::fill_pipeline() {
  while (!in_flight_.full()) {
    if (cursor_.exhausted(batch_size_)) new_work();
    DJob job = current_->djob;
    job.nonce_base = cursor_.base();
    if (DeviceResult launched = ctx_->launch(choice_, job, batch_size_); !launched.ok()) {
      return device_failed(launched);
    }
    in_flight_.push(Batch{current_, batch_size_});
    cursor_.advance(batch_size_);
  }
  return true;
}

DeviceResult Worker::collect_oldest(Batch& batch, DRes& res) {
  DeviceResult done = ctx_->collect(res);
  if (done.ok()) batch = in_flight_.pop();
  return done;
}

bool Worker::device_failed(const DeviceResult& result) {
  if (result.fault == DeviceFault::kInterrupted) return false;
  return fail(result.text);
}

bool Worker::fail(const std::string& text) {
  if (setup_.on_status) setup_.on_status(index_, "stopped: " + text);
  state_.mining.exchange(false);
  state_.failed.exchange(true);
  in_flight_.clear();
  current_.reset();
  return false;
}

}  // namespace tavo
