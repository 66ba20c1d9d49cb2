// The byte pipe to the pool: name resolution and connection set-up, whole-message writes,
// bounded waits for input, reads cut into lines, and teardown. The connect itself lives in
// connect.cpp, TLS set-up in tls.cpp.
#include "pool/transport.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "pool/connect.h"
#include "pool/framing.h"
#include "pool/poll_wait.h"
#include "pool/scope_guard.h"

namespace tavo {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kReadWait{1000};
constexpr milliseconds kPlainWriteWait{5000};
constexpr milliseconds kTlsWriteWait{100};
constexpr int kTlsWriteWaitsWithoutProgress = 50;
constexpr std::size_t kReadChunk = 4096;

}  // namespace

Transport::Transport(Log log) : log_(std::move(log)) {}

Transport::~Transport() {
  close();
  if (ssl_ctx_ != nullptr) SSL_CTX_free(ssl_ctx_);
}

bool Transport::open(const Endpoint& to, Clock& clock, const std::atomic<bool>& keep_going) {
  const std::string port_text = std::to_string(to.port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(to.host.c_str(), port_text.c_str(), &hints, &list);
  ScopeGuard free_list([&list] {
    if (list != nullptr) ::freeaddrinfo(list);
  });
  if (rc != 0 || list == nullptr) {
    log_("cannot resolve " + to.host);
    return false;
  }
  const int fd = connect_first(list, clock);
  if (fd < 0) return false;
  ScopeGuard close_fd([fd] { ::close(fd); });

  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  SSL* session = nullptr;
  if (to.tls) {
    session = start_tls(fd, to.host, clock, keep_going);
    if (session == nullptr) return false;
  }

  inbox_.clear();
  // Both published in one step: a reader that sees the descriptor also sees its TLS object.
  MutexLock lock(mutex_);
  ssl_ = session;
  fd_ = fd;
  close_fd.release();
  return true;
}

Transport::Read Transport::read() {
  const Wait w = wait_readable();
  if (w == Wait::Interrupted) return Read::Retry;
  if (w == Wait::Failed) return Read::Closed;
  if (w == Wait::Idle) return Read::Idle;
  char buffer[kReadChunk];
  const long n = receive(buffer, sizeof buffer);
  if (n == 0 || n == -2) return Read::Closed;
  if (n == -1) return Read::Retry;
  inbox_.append(buffer, static_cast<std::size_t>(n));
  return Read::Data;
}

bool Transport::take_lines(const LineHandler& deliver) { return cut_lines(inbox_, deliver); }

bool Transport::send_all(std::string_view text) {
  MutexLock lock(mutex_);
  if (fd_ < 0) return false;
  std::size_t done = 0;
  if (ssl_ != nullptr) {
    int waits = 0;
    while (done < text.size()) {
      const int chunk = static_cast<int>(std::min<std::size_t>(text.size() - done, INT_MAX));
      ERR_clear_error();
      const int n = SSL_write(ssl_, text.data() + done, chunk);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        waits = 0;
        continue;
      }
      const int err = SSL_get_error(ssl_, n);
      if ((err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) ||
          waits >= kTlsWriteWaitsWithoutProgress) {
        return false;
      }
      (void)poll_fd(fd_, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, kTlsWriteWait,
                    OnSignal::Resume);
      ++waits;
    }
    return true;
  }
  while (done < text.size()) {
    const ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return false;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (poll_fd(fd_, POLLOUT, kPlainWriteWait, OnSignal::Resume).count <= 0) return false;
  }
  return true;
}

Transport::Wait Transport::wait_readable() {
  int fd = -1;
  {
    MutexLock lock(mutex_);
    // Bytes TLS already decrypted sit in the connection object, where poll cannot see them.
    if (ssl_ != nullptr && SSL_pending(ssl_) > 0) return Wait::Ready;
    fd = fd_;
  }
  if (fd < 0) return Wait::Failed;
  // The poll runs unlocked so that writers and close() are never held up by a waiting reader.
  const PollOutcome p = poll_fd(fd, POLLIN, kReadWait, OnSignal::Report);
  if (p.count < 0) return p.error == EINTR ? Wait::Interrupted : Wait::Failed;
  if (p.count == 0) return Wait::Idle;
  if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return Wait::Failed;
  if ((p.revents & POLLIN) != 0) return Wait::Ready;
  return Wait::Idle;
}

long Transport::receive(char* buffer, std::size_t capacity) {
  MutexLock lock(mutex_);
  if (fd_ < 0) return -2;
  if (ssl_ != nullptr) {
    ERR_clear_error();
    const int n = SSL_read(ssl_, buffer, static_cast<int>(std::min<std::size_t>(capacity, INT_MAX)));
    if (n > 0) return n;
    switch (SSL_get_error(ssl_, n)) {
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
        return -1;
      case SSL_ERROR_ZERO_RETURN:
        return 0;
      default:
        return -2;
    }
  }
  const ssize_t n = ::recv(fd_, buffer, capacity, 0);
  if (n >= 0) return static_cast<long>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return -1;
  return -2;
}

void Transport::close() {
  MutexLock lock(mutex_);
  if (ssl_ != nullptr) {
    ERR_clear_error();
    (void)SSL_shutdown(ssl_);
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (fd_ >= 0) {
    // shutdown first: it also wakes the session thread if it is polling this descriptor.
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace tavo
