// tavo::Transport is one connection to the pool as lines of text: it resolves and connects, sets
// up verified TLS when asked, writes whole messages, and cuts what it reads into lines. It owns
// the socket, the TLS connection object, the TLS context (made on the first TLS connection and
// kept until destruction, so that later connections reuse it) and the partial line read so far.
//
// Threads:
//  - one session thread calls open, read and take_lines;
//  - send_all and close may be called from any thread, concurrently with everything else
//    (miner threads send shares, the owner closes to stop a session);
//  - the log callback runs on the thread that called the member that logs (open only).
// One mutex guards the socket and the TLS object; a message is written whole under it, so that
// concurrent writers never interleave. The partial line and the TLS context belong to the
// session thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/sync.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace tavo {

class Transport {
 public:
  using Log = std::function<void(const std::string&)>;
  using LineHandler = std::function<void(std::string_view)>;

  struct Endpoint {
    std::string host;  // also the TLS server name the certificate must match
    std::uint16_t port = 0;
    bool tls = false;
  };

  // What one read call saw.
  enum class Read {
    Data,    // bytes arrived and wait in the partial-line buffer for take_lines
    Idle,    // nothing arrived within the read wait
    Retry,   // a signal or TLS bookkeeping ended the wait early; nothing to judge by
    Closed,  // the peer closed, the connection failed, or close() was called
  };

  // `log` receives the connection's reports ("cannot resolve", the TLS outcome).
  explicit Transport(Log log);
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Closes the connection and frees the TLS context.
  ~Transport();

  // Connects to `to`, with verified TLS when it asks for it; `clock` bounds the connect and the
  // handshake, and the handshake gives up early once `keep_going` turns false. Returns true with
  // the connection usable and an empty partial line; false (logged) leaves nothing open.
  // Precondition: not open.
  bool open(const Endpoint& to, Clock& clock, const std::atomic<bool>& keep_going)
      TAVO_EXCLUDES(mutex_);

  // Waits up to one second for input and appends what arrived to the partial-line buffer.
  Read read() TAVO_EXCLUDES(mutex_);

  // Hands each complete buffered line (without its line feed, empty ones skipped) to `deliver`,
  // which runs with no lock held and may call send_all or close. Returns false when the partial
  // line left behind is longer than kMaxPartialLine: the stream is not line-delimited JSON.
  bool take_lines(const LineHandler& deliver);

  // Writes all of `text`, waiting while the socket is full. Returns false when not open or the
  // write failed; a message is never interleaved with another writer's.
  bool send_all(std::string_view text) TAVO_EXCLUDES(mutex_);

  // Ends the connection; a read waiting on it returns promptly. Idempotent.
  void close() TAVO_EXCLUDES(mutex_);

 private:
  enum class Wait { Ready, Idle, Interrupted, Failed };

  // TLS set-up (tls.cpp). Returns the verified TLS object on `fd`, or null (logged).
  SSL* start_tls(int fd, const std::string& host, Clock& clock, const std::atomic<bool>& keep_going);

  Wait wait_readable() TAVO_EXCLUDES(mutex_);
  // > 0 bytes read, 0 orderly close, -1 nothing for now, -2 failed or closed.
  long receive(char* buffer, std::size_t capacity) TAVO_EXCLUDES(mutex_);


  // Fixed after construction.
  const Log log_;

  // Owned by the session thread; the context is freed by the destructor.
  SSL_CTX* ssl_ctx_ = nullptr;
  std::string inbox_;

  // fd_ is published last, together with ssl_, once the connection is fully usable.
  mutable Mutex mutex_;
  int fd_ TAVO_GUARDED_BY(mutex_) = -1;
  SSL* ssl_ TAVO_GUARDED_BY(mutex_) = nullptr;
};

}  // namespace tavo
