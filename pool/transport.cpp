// The byte pipe to the pool: connection set-up, queued writes and reads in one bounded wait, lines
// cut from what arrived, and teardown. Name resolution lives in resolve.cpp, the connect itself in
// connect.cpp, TLS set-up in tls.cpp.
#include "pool/transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pool/connect.h"
#include "pool/framing.h"
#include "pool/poll_wait.h"
#include "pool/scope_guard.h"

namespace tavo {
namespace {

constexpr std::size_t kReadChunk = 4096;
// One pump reads at most this many chunks, so that a flooding peer cannot hold the session
// thread away from its other duties; what is left is read by the next pump without waiting.
constexpr int kReadChunksPerPump = 16;
// TLS takes at most one record's worth of plaintext per write.
constexpr std::size_t kWriteChunk = 16384;

PoolResult broken(const std::string& text) { return PoolResult::fail(PoolFault::kClosed, text); }

PoolResult system_failure(const char* call) {
  return broken(std::string(call) + ": " + std::strerror(errno));
}

void set_socket_options(int fd) {
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepaliveIdleSeconds,
                     sizeof kKeepaliveIdleSeconds);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepaliveIntervalSeconds,
                     sizeof kKeepaliveIntervalSeconds);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepaliveProbes, sizeof kKeepaliveProbes);
}

}  // namespace

Transport::Transport(Log log)
    : log_(std::move(log)),
      wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      wake_fd_error_(wake_fd_ < 0 ? errno : 0) {}

Transport::~Transport() {
  close();
  if (ssl_ctx_ != nullptr) SSL_CTX_free(ssl_ctx_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

PoolResult Transport::open(const Endpoint& to, Clock& clock, const std::atomic<bool>& keep_going) {
  // Without its wake-up descriptor no wait could be cut short by a stop or a share.
  if (wake_fd_ < 0) {
    return PoolResult::fail(PoolFault::kClosed, std::string("eventfd: ") + std::strerror(wake_fd_error_));
  }
  AddressList list;
  if (PoolResult r = resolve(to.host, to.port, clock, keep_going, list); !r.ok()) return r;
  int fd = -1;
  if (PoolResult r = connect_first(list.get(), clock, fd); !r.ok()) return r;
  ScopeGuard close_fd([fd] { ::close(fd); });
  set_socket_options(fd);

  SSL* session = nullptr;
  if (to.tls) {
    if (PoolResult r = start_tls(fd, to.host, clock, keep_going, session); !r.ok()) return r;
  }
  inbox_.clear();
  outbox_.clear();
  ssl_ = session;
  fd_ = fd;
  close_fd.release();
  return {};
}

void Transport::queue(std::string_view text) {
  if (fd_ >= 0) outbox_.append(text);
}

PoolResult Transport::pump(std::chrono::milliseconds limit, bool& received) {
  received = false;
  if (fd_ < 0) return broken("not connected");
  // Bytes TLS already decrypted sit in the connection object, where poll cannot see them.
  const bool buffered = ssl_ != nullptr && SSL_pending(ssl_) > 0;
  const short events = static_cast<short>(POLLIN | (outbox_.empty() ? 0 : POLLOUT));
  Readiness ready;
  const PoolResult waited =
      poll_fd(fd_, events, buffered ? std::chrono::milliseconds(0) : limit, ready, wake_fd_);
  if (ready.woken) drain_wake();
  if (!waited.ok() && waited.fault() != PoolFault::kTimedOut) return waited;
  if ((ready.revents & (POLLERR | POLLNVAL)) != 0) return broken("the connection failed");
  if (!outbox_.empty()) {
    if (PoolResult r = write_some(); !r.ok()) return r;
  }
  // POLLHUP with data still buffered: read it first; the read then sees the end.
  if (buffered || (ready.revents & (POLLIN | POLLHUP)) != 0) return read_some(received);
  return {};
}

PoolResult Transport::write_some() {
  while (!outbox_.empty()) {
    const std::size_t chunk = std::min(outbox_.size(), kWriteChunk);
    if (ssl_ != nullptr) {
      ERR_clear_error();
      const int n = SSL_write(ssl_, outbox_.data(), static_cast<int>(chunk));
      if (n > 0) {
        outbox_.erase(0, static_cast<std::size_t>(n));
        continue;
      }
      const int err = SSL_get_error(ssl_, n);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return {};
      return broken("SSL_write failed");
    }
    const ssize_t n = ::send(fd_, outbox_.data(), chunk, MSG_NOSIGNAL);
    if (n > 0) {
      outbox_.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return {};
    return n == 0 ? broken("send: nothing taken") : system_failure("send");
  }
  return {};
}

PoolResult Transport::read_some(bool& received) {
  char buffer[kReadChunk];
  for (int round = 0; round < kReadChunksPerPump; ++round) {
    if (ssl_ != nullptr) {
      ERR_clear_error();
      const int n = SSL_read(ssl_, buffer, static_cast<int>(sizeof buffer));
      if (n > 0) {
        inbox_.append(buffer, static_cast<std::size_t>(n));
        received = true;
        continue;
      }
      switch (SSL_get_error(ssl_, n)) {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
          return {};
        case SSL_ERROR_ZERO_RETURN:
          return broken("the pool closed the connection");
        default:
          return broken("SSL_read failed");
      }
    }
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n > 0) {
      inbox_.append(buffer, static_cast<std::size_t>(n));
      received = true;
      continue;
    }
    if (n == 0) return broken("the pool closed the connection");
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {};
    return system_failure("recv");
  }
  return {};
}

PoolResult Transport::take_lines(const LineHandler& deliver) {
  // Once a line's handler has closed the connection, the lines after it belong to a session that
  // is over: they are dropped with it.
  if (cut_lines(inbox_, [&](std::string_view line) {
        if (is_open()) deliver(line);
      })) {
    return {};
  }
  return PoolResult::fail(PoolFault::kProtocol, "garbled stream");
}

void Transport::close() {
  if (ssl_ != nullptr) {
    ERR_clear_error();
    (void)SSL_shutdown(ssl_);
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  outbox_.clear();
}

void Transport::wake() {
  const std::uint64_t one = 1;
  // A full counter already means "woken"; nothing else can fail on a valid eventfd.
  (void)!::write(wake_fd_, &one, sizeof one);
}

void Transport::drain_wake() {
  std::uint64_t count = 0;
  (void)!::read(wake_fd_, &count, sizeof count);
}

}  // namespace tavo
