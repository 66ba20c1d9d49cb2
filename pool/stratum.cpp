// The session thread: connection attempts on a fixed backoff schedule, the conversation with its
// idle and answer limits, dispatch of received lines, and the hand-over of shares from the miner
// threads.
#include "pool/stratum.h"

#include <algorithm>
#include <cmath>

namespace tavo {
namespace {

constexpr int kFirstBackoffSeconds = 1;
constexpr int kMaxBackoffSeconds = 30;
constexpr auto kBackoffSlice = std::chrono::milliseconds(100);
// A connection that lived this long was healthy: the backoff schedule starts over.
constexpr double kHealthyConnectionSeconds = 10.0;
constexpr auto kIdleLimit = std::chrono::seconds(600);
// Shares are moved to the socket only while it has taken nearly all that was queued before, so
// that a slow path keeps them waiting in the bounded Outbox, not in an unbounded send buffer.
constexpr std::size_t kUnsentLimit = 16384;
constexpr std::size_t kTakeBatch = 64;
// A queue that stays full is reported this often.
constexpr auto kOverflowReportInterval = std::chrono::seconds(60);

}  // namespace

Stratum::Stratum()
    : clock_(&Clock::steady()), transport_([this](const std::string& text) { log(text); }) {}

Stratum::~Stratum() { stop(); }

void Stratum::start(const Config& cfg) {
  config_ = cfg;
  running_.store(true);
  thread_ = std::thread([this] { session_loop(); });
}

void Stratum::stop() {
  if (!running_.exchange(false)) return;
  transport_.wake();
  if (thread_.joinable()) thread_.join();
  transport_.close();
  authorized_.store(false);
  discarded_by_stop_ = outbox_.waiting() + held_.size() + dropped_ended_;
}

void Stratum::submit(const Share& share) {
  outbox_.push(share);
  transport_.wake();
}

std::string Stratum::login_name() const {
  if (config_.worker.empty()) return config_.user;
  return config_.user + "." + config_.worker;
}

void Stratum::log(const std::string& text) const {
  if (on_log) on_log(text);
}

void Stratum::close_connection() {
  transport_.close();
  authorized_.store(false);
}

void Stratum::reset_connection_state() {
  extranonce1_.clear();
  difficulty_ = 0.0;
  last_job_ = Job();
  first_job_sent_ = false;
  attempt_worked_ = false;
  pending_.clear();
  held_.clear();
}

void Stratum::session_loop() {
  const std::string where = config_.host + ":" + std::to_string(config_.port);
  const Transport::Endpoint endpoint{config_.host, config_.port, config_.tls};
  login_ = login_name();
  int backoff = kFirstBackoffSeconds;
  while (running_.load()) {
    const PoolResult opened = transport_.open(endpoint, *clock_, running_);
    if (!opened.ok()) {
      if (!running_.load()) return;
      // A refused or unreachable address is what the next line says; other failures name more.
      if (opened.fault() != PoolFault::kConnect) log(opened.text());
      if (!opened.detail().empty()) log(opened.detail());
      if (!attempt_failed()) return;
      log("connection to " + where + " failed, retrying in " + std::to_string(backoff) + " s");
      wait_backoff(backoff);
      continue;
    }
    session_ = numbering_->sessions.fetch_add(1) + 1;
    log("connected to " + where);
    reset_connection_state();
    const auto connected_at = clock_->now();
    send_request(kSubscribeId, subscribe_message(config_.agent));
    const std::string reason = converse();
    end_connection();
    if (!running_.load()) return;
    if (!reason.empty()) log(reason);
    if (!attempt_worked_ && !attempt_failed()) return;
    const double lived = std::chrono::duration<double>(clock_->now() - connected_at).count();
    if (lived >= kHealthyConnectionSeconds) {
      log("disconnected — reconnecting");
      backoff = kFirstBackoffSeconds;
      continue;
    }
    log("disconnected after " + std::to_string(static_cast<long long>(std::trunc(lived))) +
        " s — reconnecting in " + std::to_string(backoff) + " s");
    wait_backoff(backoff);
  }
}

bool Stratum::attempt_failed() { return on_attempt ? on_attempt(false) : true; }

void Stratum::note_attempt_worked() {
  if (attempt_worked_ || !first_job_sent_) return;
  attempt_worked_ = true;
  if (on_attempt) on_attempt(true);
}

void Stratum::wait_backoff(int& backoff) {
  for (int slice = 0; slice < backoff * 10 && running_.load(); ++slice) {
    clock_->sleep_for(kBackoffSlice);
  }
  backoff = backoff < kMaxBackoffSeconds ? backoff * 2 : kMaxBackoffSeconds;
}

std::string Stratum::converse() {
  auto last_data = clock_->now();
  while (running_.load()) {
    send_waiting_shares();
    report_overflow();
    bool received = false;
    const PoolResult pumped = transport_.pump(kPumpWait, received);
    if (!pumped.ok()) return pumped.text();
    // The bytes' arrival, not the end of their handling, restarts the idle count.
    if (received) last_data = clock_->now();
    if (!transport_.take_lines([this](std::string_view line) { handle_line(line); }).ok()) {
      log("garbled stream, reconnecting");
      return {};
    }
    if (!transport_.is_open()) return {};  // a line asked for it (reconnect, refused login)
    if (answer_overdue()) {
      log("no answer from the pool for " + std::to_string(kAnswerLimit.count()) + " s — reconnecting");
      return {};
    }
    if (std::chrono::duration_cast<std::chrono::seconds>(clock_->now() - last_data) > kIdleLimit) {
      log("no data from the pool for 10 minutes — reconnecting");
      return {};
    }
  }
  return {};
}

void Stratum::end_connection() {
  close_connection();
  std::uint64_t lost = 0;
  for (const auto& request : pending_) lost += request.first >= kFirstSubmitId ? 1 : 0;
  pending_.clear();
  // Shares of this session that never went out can only be dropped now.
  dropped_ended_ += held_.size();
  held_.clear();
  if (lost > 0 && running_.load()) {
    log(std::to_string(lost) + " share(s) unanswered when the connection ended — counted as lost");
  }
}

bool Stratum::answer_overdue() const {
  // Ids only grow, and the log-in steps come first: the lowest pending id was sent first.
  return !pending_.empty() && clock_->now() - pending_.begin()->second > kAnswerLimit;
}

void Stratum::send_request(std::uint64_t id, const std::string& message) {
  pending_[id] = clock_->now();
  transport_.queue(message);
}

void Stratum::send_share(const Share& share) {
  const std::uint64_t id = next_request_id_++;
  send_request(id, submit_message(id, login_, share.job_id, share.extranonce2_hex, share.ntime,
                                  share.nonce));
}

void Stratum::send_waiting_shares() {
  overflow_ += outbox_.take_overflow();
  for (;;) {
    if (authorized_.load()) {
      while (!held_.empty() && transport_.unsent() < kUnsentLimit) {
        send_share(held_.front());
        held_.pop_front();
      }
      if (!held_.empty()) return;  // the socket has enough to do; the rest waits its turn
    } else if (held_.size() >= Outbox::kCapacity) {
      return;  // waiting for the login: the outbox bounds what comes after these
    }
    const std::size_t room =
        authorized_.load() ? kTakeBatch : std::min(kTakeBatch, Outbox::kCapacity - held_.size());
    std::deque<Share> batch;
    outbox_.take(room, batch);
    if (batch.empty()) return;
    for (Share& share : batch) {
      if (share.session != session_) {
        ++dropped_ended_;
        continue;
      }
      held_.push_back(std::move(share));
    }
  }
}

void Stratum::report_dropped() {
  // Shares the miner found on the old work while the new session started are sorted out first.
  send_waiting_shares();
  if (dropped_ended_ == 0) return;
  log(std::to_string(dropped_ended_) +
      " share(s) of an ended connection dropped — never sent on another");
  dropped_ended_ = 0;
}

void Stratum::report_overflow() {
  if (overflow_ == 0) return;
  const auto now = clock_->now();
  if (!overflow_since_) overflow_since_ = now;
  // One line for the whole spell of a full queue, or one a minute while it lasts.
  if (outbox_.full() && now - *overflow_since_ < kOverflowReportInterval) return;
  log(std::to_string(overflow_) + " share(s) dropped: the send queue was full");
  overflow_ = 0;
  overflow_since_.reset();
}

void Stratum::handle_line(std::string_view line) {
  JsonValue message;
  if (!json_parse(line, message)) {
    log("unreadable message ignored");
    return;
  }
  const std::string method = get_string(message, "method", "");
  const JsonValue* params = message.find("params");
  if (method.empty()) {
    handle_response(message);
  } else if (method == "mining.notify") {
    if (params != nullptr) handle_notify(*params);
  } else if (method == "mining.set_difficulty") {
    handle_set_difficulty(params);
  } else if (method == "mining.set_extranonce") {
    handle_set_extranonce(params);
  } else if (method == "client.show_message") {
    if (params != nullptr && !params->array.empty() && !params->array[0].string.empty()) {
      log("pool: " + params->array[0].string);
    }
  } else if (method == "client.reconnect") {
    log("the pool asked us to reconnect");
    close_connection();
  }
}

void Stratum::handle_response(const JsonValue& message) {
  const double raw_id = get_number(message, "id", 0.0);
  // Ids this client sends are small whole numbers; anything outside that range matches none.
  const std::uint64_t id =
      (raw_id >= 0.0 && raw_id < 18446744073709551616.0) ? static_cast<std::uint64_t>(raw_id) : 0;
  const JsonValue* result = message.find("result");
  const JsonValue* error = message.find("error");
  const bool was_pending = pending_.erase(id) > 0;
  if (id == kSubscribeId) {
    handle_subscribe_result(result, error);
    return;
  }
  const bool accepted = result != nullptr && result->kind == JsonKind::Bool && result->boolean;
  if (id == kAuthorizeId) {
    if (accepted) {
      authorized_.store(true);
      log("authorized as " + login_);
      note_attempt_worked();  // a pool may send work before it answers the login
    } else {
      log("authorization refused for '" + login_ + "': " + error_text(error) +
          " — check the address matches the network");
      close_connection();
    }
    return;
  }
  if (was_pending && on_share) on_share(accepted, accepted ? std::string() : error_text(error));
}

}  // namespace tavo
