// TLS client set-up. Verification is a fixed checklist with no way to relax it: the library's
// default trust store, the server name sent and checked against the certificate, a handshake
// bounded in time and aware of stop requests, and the chain result read back on failure.
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <dirent.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pool/poll_wait.h"
#include "pool/scope_guard.h"
#include "pool/transport.h"

namespace tavo {
namespace {

constexpr std::chrono::milliseconds kHandshakeLimit{10000};
constexpr std::chrono::milliseconds kHandshakeSlice{200};

bool is_ip_literal(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Tells the server which name we want and makes the handshake fail unless the certificate is
// for that name. An address is checked against the certificate's IP entries instead and is not
// sent as a server name, which may only carry host names.
bool expect_peer(SSL* s, const std::string& host) {
  if (is_ip_literal(host)) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), host.c_str()) == 1;
  if (SSL_set_tlsext_host_name(s, host.c_str()) != 1) return false;
  return SSL_set1_host(s, host.c_str()) == 1;
}

// What OpenSSL said about a failed step, "tls: ..." for a line of its own; empty when it said
// nothing (a handshake that ran out of time). `ssl_error` is SSL_get_error's kind, when known.
std::string openssl_reason(int ssl_error = SSL_ERROR_NONE, int saved_errno = 0) {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return std::string("tls: ") + text;
  }
  if (ssl_error == SSL_ERROR_SYSCALL) {
    return saved_errno != 0 ? std::string("tls: ") + std::strerror(saved_errno)
                            : std::string("tls: the pool closed the connection during the handshake");
  }
  if (ssl_error == SSL_ERROR_ZERO_RETURN) return "tls: the pool closed the connection during the handshake";
  return {};
}

// A folder of the trust store holds certificates under their hashed names ("5ad8a5d6.0").
bool has_hashed_certificates(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() > 2 && name.compare(name.size() - 2, 2, ".0") == 0) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// Empty when the default trust store of `ctx` (SSL_CERT_FILE and SSL_CERT_DIR, or OpenSSL's own
// paths) gave certificates to verify with; else why not. Without one every certificate would be
// "rejected", which would send the user looking at the pool instead of at this machine.
std::string trust_store_problem(SSL_CTX* ctx) {
  if (sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx))) > 0) return {};
  const char* file_env = std::getenv(X509_get_default_cert_file_env());
  const char* dir_env = std::getenv(X509_get_default_cert_dir_env());
  const std::string file = file_env != nullptr ? file_env : X509_get_default_cert_file();
  const std::string dirs = dir_env != nullptr ? dir_env : X509_get_default_cert_dir();
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    if (end > start && has_hashed_certificates(dirs.substr(start, end - start))) return {};
    start = end + 1;
  }
  return "tls: the trust store cannot be loaded — no certificates in " + file + " or " + dirs;
}

}  // namespace

PoolResult Transport::start_tls(int fd, const std::string& host, Clock& clock,
                               const std::atomic<bool>& keep_going, SSL*& session) {
  session = nullptr;
  if (ssl_ctx_ == nullptr) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) return PoolResult::fail(PoolFault::kTls, "tls: init failed", openssl_reason());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    (void)SSL_CTX_set_default_verify_paths(ctx);
    ERR_clear_error();  // a missing default file leaves an entry; the check below says it better
    if (const std::string problem = trust_store_problem(ctx); !problem.empty()) {
      SSL_CTX_free(ctx);  // the next attempt looks again, once the store may be there
      return PoolResult::fail(PoolFault::kTls, problem);
    }
    // Queued bytes are written as the socket takes them, from a buffer that grows meanwhile.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    ssl_ctx_ = ctx;
  }

  SSL* s = SSL_new(ssl_ctx_);
  if (s == nullptr) return PoolResult::fail(PoolFault::kTls, "tls: session failed", openssl_reason());
  ScopeGuard free_session([&s] { SSL_free(s); });
  if (SSL_set_fd(s, fd) != 1 || !expect_peer(s, host)) {
    return PoolResult::fail(PoolFault::kTls, "tls: session failed", openssl_reason());
  }

  const Stopwatch watch(clock);
  bool done = false;
  int last_error = SSL_ERROR_NONE;
  int saved_errno = 0;
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int rc = SSL_connect(s);
    if (rc == 1) {
      done = true;
      break;
    }
    const int err = SSL_get_error(s, rc);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      last_error = err;
      saved_errno = errno;
      break;
    }
    if (watch.elapsed() > kHandshakeLimit || !keep_going.load()) break;
    Readiness ready;
    (void)poll_fd(fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, kHandshakeSlice, ready,
                  wake_fd_);
    if (ready.woken) drain_wake();
  }

  if (!done) {
    if (!keep_going.load()) return PoolResult::fail(PoolFault::kStopped, "tls: stopped");
    const long verdict = SSL_get_verify_result(s);
    if (verdict != X509_V_OK) {
      ERR_clear_error();  // the verdict is the reason
      return PoolResult::fail(PoolFault::kTls, std::string("tls: certificate rejected — ") +
                                                   X509_verify_cert_error_string(verdict));
    }
    return PoolResult::fail(PoolFault::kTls, "tls: handshake failed",
                            openssl_reason(last_error, saved_errno));
  }
  free_session.release();
  log_(std::string("tls: encrypted connection established (") + SSL_get_version(s) +
       ", certificate verified)");
  session = s;
  return {};
}

}  // namespace tavo
