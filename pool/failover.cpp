#include "pool/failover.h"

#include <utility>

namespace tavo {

std::string pool_text(const PoolAddress& pool) {
  return pool.host + ":" + std::to_string(pool.port);
}

PoolFailover::PoolFailover(std::vector<PoolAddress> pools)
    : pools_(std::move(pools)), clock_(&Clock::steady()) {}

PoolFailover::~PoolFailover() { stop(); }

void PoolFailover::start(const Stratum::Config& login) {
  MutexLock lock(mutex_);
  login_ = login;
  running_ = true;
  failures_ = 0;
  active_gave_up_ = false;
  // The client in use is kept across a stop, so that shares it still held are counted by its next
  // session as they would be on a single pool.
  if (!active_) active_ = make_client();
  launch(*active_, in_use_);
  next_round_ = clock_->now() + kReturnInterval;
}

void PoolFailover::stop() {
  Stratum* active = nullptr;
  Retired retired;
  {
    MutexLock lock(mutex_);
    running_ = false;
    active = active_.get();
    if (leaving_) retired.push_back(std::move(leaving_));
    end_trial(retired);
  }
  // Outside the lock: a client's session thread may be waiting for it in a callback. Only the
  // owner's thread replaces active_, so the pointer stays good.
  if (active != nullptr) active->stop();
  for (const auto& client : retired) client->stop();
}

void PoolFailover::step() {
  Retired retired;
  {
    MutexLock lock(mutex_);
    if (!running_) return;
    const Clock::time_point now = clock_->now();
    if (leaving_ && now >= leave_at_) retired.push_back(std::move(leaving_));
    if (trial_state_ == Trial::kWorked) {
      take_trial_pool(now, retired);
    } else if (active_gave_up_) {
      switch_after_failures(now, retired);
    } else if (trial_state_ == Trial::kFailed) {
      const std::size_t next = trial_pool_ + 1;
      end_trial(retired);
      if (next < in_use_) start_trial(next);
    }
    if (in_use_ > 0 && !trial_ && now >= next_round_) {
      next_round_ = now + kReturnInterval;
      start_trial(0);
    }
  }
  for (const auto& client : retired) {
    client->stop();
    const std::uint64_t dropped = client->discarded_by_stop();
    if (dropped > 0) {
      log(std::to_string(dropped) + " share(s) of an ended connection dropped — never sent on another");
    }
  }
}

bool PoolFailover::authorized() const {
  MutexLock lock(mutex_);
  return active_ && active_->authorized();
}

std::size_t PoolFailover::pool_in_use() const {
  MutexLock lock(mutex_);
  return in_use_;
}

void PoolFailover::submit(const Share& share) {
  MutexLock lock(mutex_);
  if (leaving_ && share.session == leaving_session_) {
    leaving_->submit(share);
  } else if (active_) {
    active_->submit(share);  // a share of an ended session is dropped and counted there
  }
}

std::unique_ptr<Stratum> PoolFailover::make_client() {
  auto client = std::make_unique<Stratum>();
  const Stratum* self = client.get();
  client->set_clock(*clock_);
  client->set_numbering(numbering_);
  client->on_job = [this, self](const Job& job) {
    MutexLock lock(mutex_);
    if (self == active_.get()) {
      active_session_ = job.session;
      if (on_job) on_job(job);
    } else if (self == trial_.get()) {
      trial_job_ = job;
    }
  };
  client->on_share = [this, self](bool accepted, const std::string& reason) {
    MutexLock lock(mutex_);
    if ((self == active_.get() || self == leaving_.get()) && on_share) on_share(accepted, reason);
  };
  client->on_log = [this, self](const std::string& text) {
    MutexLock lock(mutex_);
    if (self == active_.get() && on_log) on_log(text);
  };
  client->on_attempt = [this, self](bool worked) { return attempt_reported(self, worked); };
  return client;
}

void PoolFailover::launch(Stratum& client, std::size_t pool) {
  Stratum::Config config = login_;
  config.host = pools_[pool].host;
  config.port = pools_[pool].port;
  config.tls = pools_[pool].tls;
  client.start(config);
}

bool PoolFailover::attempt_reported(const Stratum* client, bool worked) {
  MutexLock lock(mutex_);
  if (client == active_.get()) {
    if (worked) {
      failures_ = 0;
      return true;
    }
    if (pools_.size() > 1 && ++failures_ >= kAttemptsBeforeSwitch) {
      active_gave_up_ = true;  // step() moves on to the next pool
      return false;
    }
    return true;
  }
  if (client == trial_.get()) trial_state_ = worked ? Trial::kWorked : Trial::kFailed;
  return false;  // a trial tries once; a client being left does not come back
}

void PoolFailover::switch_after_failures(Clock::time_point now, Retired& retired) {
  const std::size_t next = (in_use_ + 1) % pools_.size();
  log("pool " + pool_text(pools_[in_use_]) + " failed " + std::to_string(kAttemptsBeforeSwitch) +
      " times — switching to " + (next == 0 ? "primary " : "backup ") + pool_text(pools_[next]));
  retired.push_back(std::move(active_));
  end_trial(retired);
  in_use_ = next;
  failures_ = 0;
  active_gave_up_ = false;
  active_ = make_client();
  launch(*active_, next);
  next_round_ = now + kReturnInterval;
}

void PoolFailover::take_trial_pool(Clock::time_point now, Retired& retired) {
  log("pool " + pool_text(pools_[trial_pool_]) + " is back — switching to it");
  if (leaving_) retired.push_back(std::move(leaving_));
  if (active_gave_up_) {
    retired.push_back(std::move(active_));  // no session left to answer anything
  } else {
    leaving_ = std::move(active_);
    leaving_session_ = active_session_;
    leave_at_ = now + kLeaveGrace;
  }
  active_ = std::move(trial_);
  in_use_ = trial_pool_;
  failures_ = 0;
  active_gave_up_ = false;
  trial_state_ = Trial::kNone;
  next_round_ = now + kReturnInterval;
  if (trial_job_) {
    const Job job = *trial_job_;
    trial_job_.reset();
    active_session_ = job.session;
    if (on_job) on_job(job);
  }
}

void PoolFailover::start_trial(std::size_t pool) {
  trial_pool_ = pool;
  trial_state_ = Trial::kRunning;
  trial_job_.reset();
  trial_ = make_client();
  launch(*trial_, pool);
}

void PoolFailover::end_trial(Retired& retired) {
  if (trial_) retired.push_back(std::move(trial_));
  trial_state_ = Trial::kNone;
  trial_job_.reset();
}

void PoolFailover::log(const std::string& text) {
  if (on_log) on_log(text);
}

}  // namespace tavo
