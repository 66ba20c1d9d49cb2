// tavo::PoolResult is how every call of the pool layer that can fail ends: success, or a kind and
// one line of text that names what failed ("cannot resolve pool.example.com: ...", "tls:
// certificate rejected — ..."), and where a library gave one, the cause on a line of its own. The
// session thread logs the text as it stands; callers branch on the kind only. A plain value: copied freely, no thread affinity.
#pragma once

#include <string>
#include <utility>

namespace tavo {

enum class PoolFault {
  kNone,
  kResolve,    // the pool's name did not resolve, or not in time
  kConnect,    // no address accepted a connection in time
  kTls,        // TLS set-up or verification failed
  kTimedOut,   // a bounded wait ran out (a poll, an unanswered request)
  kClosed,     // the peer closed, the connection broke, or it was never open
  kStopped,    // the session was told to stop while waiting
  kProtocol,   // the pool's stream is not line-delimited JSON
};

class [[nodiscard]] PoolResult {
 public:
  PoolResult() = default;
  // `detail`, when given, is the cause behind `text` (what a library said), logged on a line of
  // its own after it.
  static PoolResult fail(PoolFault fault, std::string text, std::string detail = {}) {
    return PoolResult(fault, std::move(text), std::move(detail));
  }

  bool ok() const { return fault_ == PoolFault::kNone; }
  PoolFault fault() const { return fault_; }
  const std::string& text() const { return text_; }
  const std::string& detail() const { return detail_; }

 private:
  PoolResult(PoolFault fault, std::string text, std::string detail)
      : fault_(fault), text_(std::move(text)), detail_(std::move(detail)) {}

  PoolFault fault_ = PoolFault::kNone;
  std::string text_;
  std::string detail_;
};

}  // namespace tavo
