// The session thread: connection attempts on a fixed backoff schedule, the read loop with its
// idle limit, dispatch of received lines, and the share bookkeeping shared with miner threads.
#include "pool/stratum.h"

#include <cmath>

namespace tavo {
namespace {

constexpr int kFirstBackoffSeconds = 1;
constexpr int kMaxBackoffSeconds = 30;
constexpr auto kBackoffSlice = std::chrono::milliseconds(100);
// A connection that lived this long was healthy: the backoff schedule starts over.
constexpr double kHealthyConnectionSeconds = 10.0;
constexpr auto kIdleLimit = std::chrono::seconds(600);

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
  close_connection();
  if (thread_.joinable()) thread_.join();
}

void Stratum::submit(const std::string& job_id, const std::string& extranonce2_hex,
                     std::uint32_t ntime, std::uint32_t nonce) {
  if (!authorized_.load()) return;
  const std::uint64_t id = next_request_id_.fetch_add(1);
  {
    // Pending before the write, so that an answer can never overtake the bookkeeping.
    MutexLock lock(pending_mutex_);
    pending_.insert(id);
  }
  (void)transport_.send_all(submit_message(id, login_name(), job_id, extranonce2_hex, ntime, nonce));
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
  MutexLock lock(pending_mutex_);
  pending_.clear();
}

void Stratum::session_loop() {
  const std::string where = config_.host + ":" + std::to_string(config_.port);
  const Transport::Endpoint endpoint{config_.host, config_.port, config_.tls};
  int backoff = kFirstBackoffSeconds;
  while (running_.load()) {
    if (!transport_.open(endpoint, *clock_, running_)) {
      if (!running_.load()) return;
      log("connection to " + where + " failed, retrying in " + std::to_string(backoff) + " s");
      wait_backoff(backoff);
      continue;
    }
    log("connected to " + where);
    reset_connection_state();
    const auto connected_at = clock_->now();
    if (!transport_.send_all(subscribe_message(config_.agent))) {
      close_connection();
      continue;
    }
    read_until_closed();
    close_connection();
    if (!running_.load()) return;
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

void Stratum::wait_backoff(int& backoff) {
  for (int slice = 0; slice < backoff * 10 && running_.load(); ++slice) {
    clock_->sleep_for(kBackoffSlice);
  }
  backoff = backoff < kMaxBackoffSeconds ? backoff * 2 : kMaxBackoffSeconds;
}

void Stratum::read_until_closed() {
  auto last_data = clock_->now();
  while (running_.load()) {
    switch (transport_.read()) {
      case Transport::Read::Closed:
        return;
      case Transport::Read::Retry:
        continue;
      case Transport::Read::Idle:
        break;
      case Transport::Read::Data:
        // The bytes' arrival, not the end of their handling, restarts the idle count.
        last_data = clock_->now();
        if (!transport_.take_lines([this](std::string_view line) { handle_line(line); })) {
          log("garbled stream, reconnecting");
          return;
        }
        break;
    }
    if (std::chrono::duration_cast<std::chrono::seconds>(clock_->now() - last_data) > kIdleLimit) {
      log("no data from the pool for 10 minutes — reconnecting");
      return;
    }
  }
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
  if (id == kSubscribeId) {
    handle_subscribe_result(result, error);
    return;
  }
  const bool accepted = result != nullptr && result->kind == JsonKind::Bool && result->boolean;
  if (id == kAuthorizeId) {
    if (accepted) {
      authorized_.store(true);
      log("authorized as " + login_name());
    } else {
      log("authorization refused for '" + login_name() + "': " + error_text(error) +
          " — check the address matches the network");
      close_connection();
    }
    return;
  }
  bool was_pending = false;
  {
    MutexLock lock(pending_mutex_);
    was_pending = pending_.erase(id) > 0;
  }
  if (was_pending && on_share) on_share(accepted, accepted ? std::string() : error_text(error));
}

}  // namespace tavo
