// tavo::Transport is one connection to the pool as lines of text: it resolves (with a bound) and
// connects, sets up verified TLS when asked, sends queued messages as the socket takes them, and
// cuts what it reads into lines. It owns the socket, the TLS connection object, the TLS context
// (made on the first TLS connection and kept until destruction, so that later connections reuse
// it), the bytes not yet sent, the partial line read so far and a wake-up descriptor.
//
// Threads: one session thread calls everything but wake(), which any thread may call at any time
// (a miner thread that queued a share, the owner asking the session to stop) to end the session
// thread's current wait in pump early. Nothing else is shared, so no call ever waits for a lock
// and no other thread ever waits on the network.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "pool/resolve.h"
#include "pool/result.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace tavo {

// How long one pump waits at most when nothing happens.
inline constexpr std::chrono::milliseconds kPumpWait{1000};

// TCP keepalive on the pool socket: the kernel probes a connection silent for kKeepaliveIdle,
// every kKeepaliveInterval, and gives it up after kKeepaliveProbes unanswered probes (about
// 90 s in all), so that a path that died without a word fails even while nothing is sent.
inline constexpr int kKeepaliveIdleSeconds = 60;
inline constexpr int kKeepaliveIntervalSeconds = 10;
inline constexpr int kKeepaliveProbes = 3;

class Transport {
 public:
  using Log = std::function<void(const std::string&)>;
  using LineHandler = std::function<void(std::string_view)>;

  struct Endpoint {
    std::string host;  // also the TLS server name the certificate must match
    std::uint16_t port = 0;
    bool tls = false;
  };

  // `log` receives the TLS outcome of a connection that was set up ("tls: encrypted ...");
  // failures are returned, not logged.
  explicit Transport(Log log);
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Closes the connection and frees the TLS context and the wake-up descriptor.
  ~Transport();

  // Resolves, connects to `to`, with verified TLS when it asks for it; `clock` bounds the lookup,
  // the connect and the handshake, and the lookup and handshake give up early once `keep_going`
  // turns false. Ok with the connection usable, nothing queued and an empty partial line; on
  // failure nothing is left open and the result names what failed. Precondition: not open.
  PoolResult open(const Endpoint& to, Clock& clock, const std::atomic<bool>& keep_going);

  bool is_open() const { return fd_ >= 0; }

  // Adds `text` to the bytes to send; pump writes them as the socket takes them. Ignored while
  // not open.
  void queue(std::string_view text);

  // Bytes queued and not yet taken by the socket (or by TLS).
  std::size_t unsent() const { return outbox_.size(); }

  // Waits up to `limit` for input, for room to write while bytes are unsent, or for a wake-up;
  // then writes what the socket takes and reads what arrived. Ok when the connection is still
  // usable (`received` tells whether bytes arrived; their lines wait for take_lines); kClosed
  // when the peer closed, the connection failed or it is not open.
  PoolResult pump(std::chrono::milliseconds limit, bool& received);

  // Hands each complete buffered line (without its line feed, empty ones skipped) to `deliver`,
  // which may call queue or close; after a close the remaining lines are dropped unhandled. kProtocol when the partial line left behind is longer than
  // kMaxPartialLine: the stream is not line-delimited JSON.
  PoolResult take_lines(const LineHandler& deliver);

  // Ends the connection and drops what was not sent. Idempotent.
  void close();

  // Ends the session thread's current or next wait in pump (or open's TLS handshake) early.
  // Any thread; never blocks.
  void wake();

 private:
  // TLS set-up (tls.cpp). Ok with `session` the verified TLS object on `fd`.
  PoolResult start_tls(int fd, const std::string& host, Clock& clock,
                       const std::atomic<bool>& keep_going, SSL*& session);

  // One non-blocking round of writing and of reading; both report a broken connection.
  PoolResult write_some();
  PoolResult read_some(bool& received);
  void drain_wake();

  // Fixed after construction.
  const Log log_;
  const int wake_fd_;         // -1 when it could not be made: every open then fails, saying why
  const int wake_fd_error_;

  // Owned by the session thread; the context is freed by the destructor.
  SSL_CTX* ssl_ctx_ = nullptr;
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::string outbox_;
  std::string inbox_;
};

}  // namespace tavo
