// TLS set-up for the pool client's tests. TrustedPki is a throw-away CA in a temporary folder
// that every client context made afterwards trusts (through SSL_CERT_FILE). TlsFixture is a
// SessionFixture with one such CA per suite, the certificates the tests use, and a scripted pool
// that speaks TLS with a chosen certificate. Used by the test thread; the client runs its own
// session thread.
#pragma once

#include <openssl/ssl.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/pool/session_fixture.h"
#include "tests/pool/test_certs.h"
#include "tests/support/temp_dir.h"

namespace tavo::test {

struct ServerContextFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using ServerContext = std::unique_ptr<SSL_CTX, ServerContextFree>;

inline CertRequest names(std::vector<std::string> dns, std::vector<std::string> ips = {}) {
  CertRequest request;
  request.dns = std::move(dns);
  request.ips = std::move(ips);
  return request;
}

class TrustedPki {
 public:
  // The trust store is read when a client context is made, so this must come first.
  TrustedPki() : pki_(dir_.path()) {
    if (pki_.ok()) ::setenv("SSL_CERT_FILE", pki_.ca_file().c_str(), 1);
  }
  TrustedPki(const TrustedPki&) = delete;
  TrustedPki& operator=(const TrustedPki&) = delete;

  bool ok() const { return pki_.ok(); }

  // Empty paths on failure.
  CertFiles issue(const std::string& name, const CertRequest& request) { return pki_.issue(name, request); }

 private:
  TempDir dir_;
  TestPki pki_;
};

class TlsFixture : public SessionFixture {
 protected:
  static void SetUpTestSuite() {
    SessionFixture::SetUpTestSuite();
    pki_ = new TrustedPki;
    ASSERT_TRUE(pki_->ok());
    good_ = pki_->issue("good", names({"localhost"}, {"127.0.0.1", "::1"}));
    other_host_ = pki_->issue("other", names({"pool.example"}));
    names_only_ = pki_->issue("names", names({"localhost"}));
    CertRequest self = names({"localhost"});
    self.self_signed = true;
    self_signed_ = pki_->issue("self", self);
    CertRequest expired = names({"localhost"});
    expired.valid_from_days = -30;
    expired.valid_to_days = -1;
    expired_ = pki_->issue("expired", expired);
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  static ServerContext server(const CertFiles& files, int min_version = 0, int max_version = 0) {
    return ServerContext(make_server_context(files, min_version, max_version));
  }

  // Replaces the TLS pool with one serving `context`, which it keeps until the next call or the
  // end of the test. Stop the client before replacing a pool it talks to.
  FakePool& serve(ServerContext context) {
    tls_pool_.reset();
    context_ = std::move(context);
    tls_pool_ = std::make_unique<FakePool>(context_.get());
    return *tls_pool_;
  }
  FakePool& serve(const CertFiles& files) {
    ServerContext context = server(files);
    EXPECT_TRUE(context) << files.cert;
    return serve(std::move(context));
  }

  // Serves `files` (or `context`) and starts the client against it as `host`. Returns the pool.
  FakePool& start_tls(const CertFiles& files, const std::string& host = "localhost") {
    FakePool& tls = serve(files);
    start(config(tls.port(), host, true));
    return tls;
  }
  FakePool& start_tls(ServerContext context, const std::string& host = "localhost") {
    FakePool& tls = serve(std::move(context));
    start(config(tls.port(), host, true));
    return tls;
  }

  // Starts the client against the good certificate as `host` and returns the connection once
  // the handshake completed (null if it did not).
  std::unique_ptr<Peer> connect(const std::string& host = "localhost") {
    return start_tls(good_, host).accept();
  }

  // The pool the last serve made.
  FakePool& tls_pool() { return *tls_pool_; }

  // The client's name for the current pool, as its log lines spell it.
  std::string where(const std::string& host = "localhost") const {
    return host + ":" + std::to_string(tls_pool_->port());
  }

  static inline TrustedPki* pki_ = nullptr;
  static inline CertFiles good_, other_host_, names_only_, self_signed_, expired_;

 private:
  ServerContext context_;
  std::unique_ptr<FakePool> tls_pool_;
};

}  // namespace tavo::test
