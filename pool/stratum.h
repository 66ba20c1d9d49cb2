// tavo::Stratum is the pool client: it keeps one connection to the configured pool alive on its
// own session thread, speaks Stratum over a Transport (plain TCP or verified TLS), turns the
// pool's notifications into numbered tavo::Job records, and sends the shares that miner threads
// hand to `submit`.
//
// Ownership: the object owns its session thread and its Transport (the connection and the TLS
// context, which lives until destruction).
//
// Threads:
//  - the owner's thread calls set_clock, start, stop, authorized and the destructor; start and
//    stop are not re-entrant and are never called from a callback;
//  - the session thread runs session_loop and handle_line and therefore every callback, with no
//    lock of this class held;
//  - any number of miner worker threads call submit concurrently.
// Callbacks and the clock are installed before start and not touched while a session runs.
// Locks: the Transport's own lock around the connection, pending_mutex_ around the set of
// unanswered submits; the two are never held together.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/sync.h"
#include "pool/json.h"
#include "pool/messages.h"
#include "pool/transport.h"
#include "work/job.h"
#include "work/share_sink.h"

namespace tavo {

class Stratum final : public ShareSink {
 public:
  struct Config {
    std::string host;                        // also the TLS server name the certificate must match
    std::uint16_t port = 3333;
    std::string user;                        // payout address, the login name
    std::string worker;                      // appended as "user.worker" when not empty
    std::string agent = "TavoVornic-QRB/1.0";
    bool tls = false;
  };

  Stratum();
  Stratum(const Stratum&) = delete;
  Stratum& operator=(const Stratum&) = delete;

  // Stops the session; the Transport then frees the TLS context.
  ~Stratum() override;

  // Installed before start; an empty callback drops the event. All run on the session thread.
  std::function<void(const Job&)> on_job;
  std::function<void(bool accepted, const std::string& reason)> on_share;
  std::function<void(const std::string&)> on_log;

  // Replaces the clock deadlines and backoff sleeps are read from. `clock` must outlive the
  // object. Call only while no session thread exists.
  void set_clock(Clock& clock) { clock_ = &clock; }

  // Copies `config` and starts the session thread. Precondition: no session thread exists (a new
  // object, or after stop).
  void start(const Config& config);

  // Ends the session: closes the connection and joins the thread. Returns within about 100 ms
  // while waiting to reconnect, 1 s while reading, 200 ms while in a TLS handshake, and up to
  // 10 s per address while connecting. Does nothing when not running.
  void stop();

  // True from the pool's acceptance of mining.authorize until the connection closes.
  bool authorized() const { return authorized_.load(); }

  // Sends one share with a fresh request id (kFirstSubmitId upwards, never reused) and records
  // the id as pending; the answer arrives through on_share. Drops the share silently while not
  // authorized. Safe from several threads at once; never waits for the pool's answer.
  void submit(const std::string& job_id, const std::string& extranonce2_hex, std::uint32_t ntime,
              std::uint32_t nonce) override TAVO_EXCLUDES(pending_mutex_);

  // Handles one received line (without its line feed). Runs on the session thread; tests and
  // fuzzers may also drive it on an object that was never started.
  void handle_line(std::string_view line);

 private:
  // Session (stratum.cpp).
  void session_loop();
  void read_until_closed();
  void wait_backoff(int& backoff);
  void reset_connection_state() TAVO_EXCLUDES(pending_mutex_);
  void close_connection();
  std::string login_name() const;
  void log(const std::string& text) const;
  void handle_response(const JsonValue& message) TAVO_EXCLUDES(pending_mutex_);

  // Notifications (notify.cpp).
  void handle_subscribe_result(const JsonValue* result, const JsonValue* error);
  void handle_notify(const JsonValue& params);
  void handle_set_difficulty(const JsonValue* params);
  void handle_set_extranonce(const JsonValue* params);
  void dispatch_job(Job job);

  // Fixed while a session runs: written by the owner's thread only while no session exists.
  Config config_;
  Clock* clock_;
  std::thread thread_;

  std::atomic<bool> running_{false};
  std::atomic<bool> authorized_{false};
  std::atomic<std::uint64_t> next_request_id_{kFirstSubmitId};
  std::atomic<std::uint64_t> job_counter_{0};

  // Safe from any thread by its own contract.
  Transport transport_;

  // Owned by the session thread.
  Bytes extranonce1_;
  std::int32_t extranonce2_size_ = 4;
  double difficulty_ = 0.0;
  Job last_job_;

  // Submits of this connection not yet answered.
  Mutex pending_mutex_;
  std::set<std::uint64_t> pending_ TAVO_GUARDED_BY(pending_mutex_);
};

}  // namespace tavo
