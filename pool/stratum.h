// tavo::Stratum is the pool client: it keeps one connection to the configured pool alive on its
// own session thread, speaks Stratum over a Transport (plain TCP or verified TLS), turns the
// pool's notifications into numbered tavo::Job records, and sends the shares that miner threads
// hand to `submit`.
//
// Every connection is a session with a number of its own, carried by each Job it sends; a share
// goes out on the session whose job it solves or not at all. Shares of an ended session are
// dropped and counted, and one line per reconnect says how many. A request that stays
// unanswered for the answer limit (30 s) ends the connection as dead, and its unanswered shares
// are counted as lost.
//
// Ownership: the object owns its session thread, its Transport (the connection and the TLS
// context, which lives until destruction) and the Outbox of shares waiting to be sent.
//
// Threads:
//  - the owner's thread calls set_clock, start, stop, authorized and the
//    destructor; start and stop are not re-entrant and are never called from a callback;
//  - the session thread runs session_loop and handle_line and therefore every callback, with no
//    lock of this class held; it alone reads and writes the socket, the session's identity
//    (number, login) and the request bookkeeping;
//  - any number of miner worker threads call submit concurrently: it only queues the share in
//    the Outbox and wakes the session thread, so a worker never waits on the network.
// config_ and the clock are written by the owner only while no session thread exists (start
// copies the configuration before it starts the thread, stop joins it first), so the session
// thread reads them without a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "pool/json.h"
#include "pool/messages.h"
#include "pool/outbox.h"
#include "pool/transport.h"
#include "work/job.h"
#include "work/share_sink.h"

namespace tavo {

// How long a subscribe, authorize or submit may stay unanswered before the connection counts as
// dead. A healthy pool answers within a second; a path that stopped forwarding never does.
inline constexpr std::chrono::seconds kAnswerLimit{30};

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

  // Session and job numbers. A client draws from its own; clients that feed one miner draw from
  // one shared set, so that no two of their sessions or jobs carry the same number.
  struct Numbering {
    std::atomic<std::uint64_t> sessions{0};
    std::atomic<std::uint64_t> jobs{0};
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
  // The outcome of each connection attempt: false when it failed (no connection, a TLS failure, a
  // refused login, a connection that ended before its first job), true once the connection is
  // authorised and has sent its first job. After a failure the client tries again only when this
  // returns true; a client without the callback always does.
  std::function<bool(bool worked)> on_attempt;

  // Replaces the clock deadlines and backoff sleeps are read from. `clock` must outlive the
  // object. Call only while no session thread exists.
  void set_clock(Clock& clock) { clock_ = &clock; }

  // Draws session and job numbers from `numbering`, which must outlive the object. Call only while
  // no session thread exists.
  void set_numbering(Numbering& numbering) { numbering_ = &numbering; }

  // Copies `config` and starts the session thread. Precondition: no session thread exists (a new
  // object, or after stop).
  void start(const Config& config);

  // Ends the session: wakes the session thread, which closes the connection, and joins it.
  // Returns within about 100 ms while waiting to reconnect or to resolve, at once while
  // connected, 200 ms while in a TLS handshake, and up to 10 s per address while connecting.
  // Shares still waiting are discarded. Does nothing when not running.
  void stop();

  // True from the pool's acceptance of mining.authorize until the connection closes.
  bool authorized() const { return authorized_.load(); }

  // The shares that the last stop() discarded unsent: still waiting, or of an ended session and
  // not yet reported as dropped. Call on the owner's thread after stop().
  std::uint64_t discarded_by_stop() const { return discarded_by_stop_; }

  // Hands `share` to the session thread and returns at once. It is sent, with a fresh request
  // id (kFirstSubmitId upwards, never reused), once the session it was mined in is authorized;
  // the answer arrives through on_share. Safe from several threads at once.
  void submit(const Share& share) override;

  // Handles one received line (without its line feed). Runs on the session thread; tests and
  // fuzzers may also drive it on an object that was never started.
  void handle_line(std::string_view line);

  // Sends the shares handed over so far that belong to this session, as far as the socket has
  // room, and counts those of ended sessions as dropped. Runs on the session thread; tests may
  // drive it on an object that was never started (session 0, where nothing reaches a socket).
  void send_waiting_shares();

 private:
  // Session (stratum.cpp).
  void session_loop();
  // The conversation of one connection; returns why the connection broke, when it did on its own.
  std::string converse();
  void end_connection();
  void wait_backoff(int& backoff);
  void reset_connection_state();
  void close_connection();
  std::string login_name() const;
  void log(const std::string& text) const;
  void send_request(std::uint64_t id, const std::string& message);
  void send_share(const Share& share);
  bool answer_overdue() const;
  void report_dropped();
  void report_overflow();
  void handle_response(const JsonValue& message);
  bool attempt_failed();
  void note_attempt_worked();

  // Notifications (notify.cpp).
  void handle_subscribe_result(const JsonValue* result, const JsonValue* error);
  void handle_notify(const JsonValue& params);
  void handle_set_difficulty(const JsonValue* params);
  void handle_set_extranonce(const JsonValue* params);
  void dispatch_job(Job job);

  // Fixed while a session runs: written by the owner's thread only while no session exists.
  Config config_;
  Clock* clock_;
  Numbering own_numbering_;
  Numbering* numbering_ = &own_numbering_;
  std::thread thread_;
  std::uint64_t discarded_by_stop_ = 0;   // owner's thread

  std::atomic<bool> running_{false};
  std::atomic<bool> authorized_{false};

  // Safe from any thread by their own contracts.
  Transport transport_;
  Outbox outbox_;

  // Owned by the session thread (and by a test driving an object that was never started).
  std::uint64_t session_ = 0;           // 0 until the first connection
  std::string login_;                   // the session's login, fixed when it starts
  std::uint64_t next_request_id_ = kFirstSubmitId;
  Bytes extranonce1_;
  std::int32_t extranonce2_size_ = 4;
  double difficulty_ = 0.0;
  Job last_job_;
  bool first_job_sent_ = false;         // the session's first job has reached on_job
  bool attempt_worked_ = false;         // on_attempt(true) was reported for this connection
  std::map<std::uint64_t, Clock::time_point> pending_;   // unanswered requests by id: sent when
  std::deque<Share> held_;              // shares of this session taken from the outbox, unsent
  std::uint64_t dropped_ended_ = 0;     // shares of ended sessions, not yet reported
  std::uint64_t overflow_ = 0;          // shares the full outbox dropped, not yet reported
  std::optional<Clock::time_point> overflow_since_;  // when the unreported overflow began
};

}  // namespace tavo
