#include "miner/miner.h"

#include <exception>
#include <system_error>
#include <utility>

#include "miner/worker.h"

namespace tavo {

Miner::Miner(ShareSink* pool, std::vector<int> device_ids, Clock& clock)
    : pool_(pool), device_ids_(std::move(device_ids)), clock_(clock) {
  workers_.reserve(device_ids_.size());
  for (std::size_t i = 0; i < device_ids_.size(); ++i) {
    workers_.push_back(std::make_unique<WorkerState>());
  }
}

Miner::~Miner() { stop(); }

void Miner::start() {
  if (!board_.open()) return;
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    WorkerState& state = *workers_[i];
    // A live thread here means a worker of an earlier start was never joined.
    if (state.thread.joinable()) std::terminate();
    try {
      state.thread = std::thread(&Miner::run_worker, this, static_cast<int>(i));
    } catch (const std::system_error& e) {
      if (on_status_) on_status_(static_cast<int>(i), std::string("stopped: ") + e.what());
      state.mining.exchange(false);
      state.failed.exchange(true);
    }
  }
}

void Miner::stop() {
  if (!board_.close()) return;
  for (auto& state : workers_) {
    if (state->thread.joinable()) state->thread.join();
  }
}

bool Miner::any_mining() const {
  for (const auto& state : workers_) {
    if (state->mining.load()) return true;
  }
  return false;
}

bool Miner::all_failed() const {
  for (const auto& state : workers_) {
    if (!state->failed.load()) return false;
  }
  return true;
}

void Miner::run_worker(int index) {
  const auto i = static_cast<std::size_t>(index);
  const WorkerSetup setup{board_,  pool_,      clock_,     tune_,
                          watchdog_, on_status_, on_block_};
  Worker worker(setup, index, device_ids_[i], *workers_[i]);
  worker.run();
}

}  // namespace tavo
