// tavo::PoolFailover keeps the miner on one pool of a list: the primary, then up to eight backups
// in the order the user gave them. A pool is left for the next after kAttemptsBeforeSwitch failed
// attempts in a row (after the last pool comes the primary again). While a backup is in use, the
// pools ahead of it are tried every kReturnInterval on a trial connection of their own, without
// touching the miner's work; the first that authorises and sends a job takes over, and the
// backup's connection closes kLeaveGrace later, so that the shares already on their way to it are
// answered. With one pool it is a plain pass-through to one Stratum client.
//
// Every connection is a Stratum client of its own, drawing session and job numbers from one
// shared set: a share goes to the client whose session sent its job or, if that client is gone,
// to the client in use, which drops and counts it. Nothing of one pool reaches another.
//
// Ownership: the object owns its clients (the one in use, the one being left, the trial one).
//
// Threads:
//  - the owner's thread (the supervision loop) calls set_clock, start, stop, step, authorized,
//    pool_in_use and the destructor;
//  - the clients' session threads run the callbacks, which this object forwards (on_job, on_share,
//    on_log) with its mutex held, so that a job of a client being left can never reach the miner
//    after the new pool's first job did; a callback must not call back into this object;
//  - miner threads call submit concurrently.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/sync.h"
#include "pool/stratum.h"
#include "work/job.h"
#include "work/share_sink.h"

namespace tavo {

// One pool of the list.
struct PoolAddress {
  std::string host;
  std::uint16_t port = 0;
  bool tls = false;
};

// "host:port", as the log lines name a pool.
std::string pool_text(const PoolAddress& pool);

class PoolFailover final : public ShareSink {
 public:
  static constexpr int kAttemptsBeforeSwitch = 3;
  static constexpr std::chrono::seconds kReturnInterval{60};
  static constexpr std::chrono::seconds kLeaveGrace{5};

  // `pools` holds the primary first; precondition: not empty.
  explicit PoolFailover(std::vector<PoolAddress> pools);
  PoolFailover(const PoolFailover&) = delete;
  PoolFailover& operator=(const PoolFailover&) = delete;
  ~PoolFailover() override;

  // Installed before start. They receive what the client in use reports; a trial client's lines
  // and a left client's lines stay unsaid, a left client's share answers still count.
  std::function<void(const Job&)> on_job;
  std::function<void(bool accepted, const std::string& reason)> on_share;
  std::function<void(const std::string&)> on_log;

  // The clock that trials, the grace of a left client and the clients' own waits read. `clock`
  // must outlive the object. Call only while stopped.
  void set_clock(Clock& clock) { clock_ = &clock; }

  // Starts a client on the pool in use (the primary at first) with the login, worker and agent of
  // `login`; its host, port and TLS flag are not read. Precondition: stopped.
  void start(const Stratum::Config& login) TAVO_EXCLUDES(mutex_);

  // Stops and joins every client. The pool in use stays the one the next start begins with.
  void stop() TAVO_EXCLUDES(mutex_);

  // Acts on what the clients reported since the last call: a switch after failed attempts, a
  // trial's outcome, the end of a left client's grace, the next round of trials. The supervision
  // loop calls it once a second.
  void step() TAVO_EXCLUDES(mutex_);

  // True while the client in use is authorised.
  bool authorized() const TAVO_EXCLUDES(mutex_);

  // Index in the list of the pool in use (0: the primary).
  std::size_t pool_in_use() const TAVO_EXCLUDES(mutex_);

  // Hands `share` to the client whose session sent its job, or to the client in use.
  void submit(const Share& share) override TAVO_EXCLUDES(mutex_);

 private:
  enum class Trial { kNone, kRunning, kFailed, kWorked };
  using Retired = std::vector<std::unique_ptr<Stratum>>;

  std::unique_ptr<Stratum> make_client();
  void launch(Stratum& client, std::size_t pool) TAVO_REQUIRES(mutex_);
  void switch_after_failures(Clock::time_point now, Retired& retired) TAVO_REQUIRES(mutex_);
  void take_trial_pool(Clock::time_point now, Retired& retired) TAVO_REQUIRES(mutex_);
  void start_trial(std::size_t pool) TAVO_REQUIRES(mutex_);
  void end_trial(Retired& retired) TAVO_REQUIRES(mutex_);
  bool attempt_reported(const Stratum* client, bool worked) TAVO_EXCLUDES(mutex_);
  void log(const std::string& text);

  // Fixed after construction.
  const std::vector<PoolAddress> pools_;

  // Owner's thread only, written while stopped.
  Clock* clock_;
  Stratum::Numbering numbering_;

  mutable Mutex mutex_;
  bool running_ TAVO_GUARDED_BY(mutex_) = false;
  Stratum::Config login_ TAVO_GUARDED_BY(mutex_);
  std::size_t in_use_ TAVO_GUARDED_BY(mutex_) = 0;
  std::unique_ptr<Stratum> active_ TAVO_GUARDED_BY(mutex_);
  std::uint64_t active_session_ TAVO_GUARDED_BY(mutex_) = 0;   // of its last job forwarded
  int failures_ TAVO_GUARDED_BY(mutex_) = 0;                   // its failed attempts in a row
  bool active_gave_up_ TAVO_GUARDED_BY(mutex_) = false;
  std::unique_ptr<Stratum> leaving_ TAVO_GUARDED_BY(mutex_);
  std::uint64_t leaving_session_ TAVO_GUARDED_BY(mutex_) = 0;
  Clock::time_point leave_at_ TAVO_GUARDED_BY(mutex_);
  std::unique_ptr<Stratum> trial_ TAVO_GUARDED_BY(mutex_);
  std::size_t trial_pool_ TAVO_GUARDED_BY(mutex_) = 0;
  Trial trial_state_ TAVO_GUARDED_BY(mutex_) = Trial::kNone;
  std::optional<Job> trial_job_ TAVO_GUARDED_BY(mutex_);       // its newest job, not yet mined
  Clock::time_point round_start_ TAVO_GUARDED_BY(mutex_);      // of the current round of trials
  Clock::time_point next_round_ TAVO_GUARDED_BY(mutex_);
};

}  // namespace tavo
