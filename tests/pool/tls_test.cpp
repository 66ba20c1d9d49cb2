// Verified TLS against a real handshake on 127.0.0.1, with a CA and certificates made for the
// test and trusted through SSL_CERT_FILE: the good case by name and by address, every kind of
// certificate the client must refuse, a server that never answers, an old-protocol server, a stop
// during the handshake, and decrypted bytes that poll cannot see.
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/pool/tls_fixture.h"

namespace tavo::test {
namespace {

using namespace std::chrono_literals;

const std::string kEstablished = "tls: encrypted connection established (TLSv1.3, certificate verified)";

std::string rejected(long x509_error) {
  return std::string("tls: certificate rejected — ") + X509_verify_cert_error_string(x509_error);
}

// Whether `server` really completes a TLS 1.1 handshake with a client that allows it: current
// OpenSSL builds may have the old versions compiled out. Runs both ends over a socket pair.
bool serves_tls11(SSL_CTX* server, std::string& why) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
    why = "socketpair failed";
    return false;
  }
  timeval tv{5, 0};
  for (const int fd : sv) setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL* s = SSL_new(server);
  SSL_set_fd(s, sv[0]);
  std::thread accept_thread([s] { (void)SSL_accept(s); });
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_security_level(cctx, 0);
  SSL_CTX_set_cipher_list(cctx, "DEFAULT:@SECLEVEL=0");
  SSL_CTX_set_min_proto_version(cctx, TLS1_VERSION);
  SSL_CTX_set_max_proto_version(cctx, TLS1_1_VERSION);
  SSL* c = SSL_new(cctx);
  SSL_set_fd(c, sv[1]);
  const bool ok = SSL_connect(c) == 1 && SSL_version(c) == TLS1_1_VERSION;
  if (!ok) why = "no TLS 1.1 handshake completes with it";
  ::shutdown(sv[1], SHUT_RDWR);
  accept_thread.join();
  SSL_free(c);
  SSL_CTX_free(cctx);
  SSL_free(s);
  ::close(sv[0]);
  ::close(sv[1]);
  return ok;
}

class TlsTest : public TlsFixture {};

TEST_F(TlsTest, VerifiedSessionByHostNameAndAgainOnTheSameContext) {
  auto peer = connect();
  ASSERT_TRUE(peer);
  log_in(*peer);
  client.submit(share(1, "j1", "02000000", 0x11223344, 7));
  EXPECT_EQ(peer->read_line(), id_open(kFirstSubmitId) + R"("method":"mining.submit","params":[")" + kLogin +
                                   R"(","j1","02000000","11223344","00000007"]})");
  ASSERT_TRUE(peer->send(answer(kFirstSubmitId, R"("result":true,"error":null)") + "\n"));
  ASSERT_TRUE(rec.wait_shares(1));
  const auto logs = rec.log_texts();
  ASSERT_GE(logs.size(), 2u);
  EXPECT_EQ(logs[0], kEstablished);
  EXPECT_EQ(logs[1], "connected to " + where());

  peer->close();
  auto again = tls_pool().accept();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->read_line(), subscribe_line());
  EXPECT_EQ(rec.count(kEstablished), 2u);
}

TEST_F(TlsTest, VerifiedSessionByAddress) {
  auto peer = connect("127.0.0.1");
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->read_line(), subscribe_line());
  EXPECT_EQ(rec.log_texts().front(), kEstablished);
}

TEST_F(TlsTest, CertificatesTheClientMustRefuse) {
  struct Case {
    const CertFiles* files;
    std::string host;
    long error;
  };
  const Case cases[] = {
      {&other_host_, "localhost", X509_V_ERR_HOSTNAME_MISMATCH},
      {&names_only_, "127.0.0.1", X509_V_ERR_IP_ADDRESS_MISMATCH},
      {&self_signed_, "localhost", X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
      {&expired_, "localhost", X509_V_ERR_CERT_HAS_EXPIRED},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(start_tls(*c.files, c.host).accept());
    EXPECT_TRUE(rec.wait_log(rejected(c.error))) << c.host << " " << c.files->cert;
    EXPECT_TRUE(rec.wait_log(failed_line(where(c.host), 1))) << where(c.host);
    client.stop();
  }
  EXPECT_EQ(rec.count(kEstablished), 0u);
  EXPECT_FALSE(client.authorized());
}

TEST_F(TlsTest, SilentServerFailsTheHandshakeAfterTenSecondsAndTheNextConnectionWorks) {
  FakePool& tls = start_tls(good_);
  auto mute = tls.accept_raw();
  ASSERT_TRUE(mute);
  ASSERT_FALSE(mute->silent_for(3s));  // the client hello has arrived; no answer follows
  ASSERT_TRUE(advance_and_settle(10000ms));  // the handshake has judged exactly 10 s
  EXPECT_EQ(rec.count("tls: handshake failed"), 0u);
  clock.advance(1ms);
  ASSERT_TRUE(rec.wait_log("tls: handshake failed", 2s));
  ASSERT_TRUE(rec.wait_log(failed_line(where(), 1)));
  // The context made for the first attempt serves the next one.
  auto peer = tls.accept();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->read_line(), subscribe_line());
  EXPECT_EQ(rec.count(kEstablished), 1u);
}

// What OpenSSL said about a failed handshake goes on a line of its own after "tls: handshake
// failed", which stays as it was.
TEST_F(TlsTest, AHandshakeFailureIsFollowedByItsReason) {
  FakePool& tls = start_tls(good_);
  auto plain = tls.accept_raw();
  ASSERT_TRUE(plain);
  ASSERT_FALSE(plain->silent_for(3s));  // the client hello
  ASSERT_TRUE(plain->send("HTTP/1.1 400 Bad Request\r\n\r\n"));
  ASSERT_TRUE(rec.wait_log(failed_line(where(), 1)));
  const std::vector<std::string> logs = rec.log_texts();
  const auto failed = std::find(logs.begin(), logs.end(), "tls: handshake failed");
  ASSERT_NE(failed, logs.end());
  ASSERT_LT(failed + 2, logs.end());
  EXPECT_TRUE(failed[1].starts_with("tls: error:")) << failed[1];
  EXPECT_NE(failed[1].find("wrong version number"), std::string::npos) << failed[1];
  EXPECT_EQ(failed[2], failed_line(where(), 1));
}

// A trust store with nothing in it is named as such, not taken for a certificate the pool got
// wrong; once it is there, the next attempt verifies.
TEST_F(TlsTest, ATrustStoreThatCannotBeLoadedIsNamed) {
  const std::string trusted = std::getenv("SSL_CERT_FILE");
  const char* dir = std::getenv("SSL_CERT_DIR");
  const std::optional<std::string> saved_dir = dir ? std::optional<std::string>(dir) : std::nullopt;
  ::setenv("SSL_CERT_FILE", "/nonexistent/ca.pem", 1);
  ::setenv("SSL_CERT_DIR", "/nonexistent/certs", 1);
  clock.use_real_sleeps();  // the store comes back while the client waits its second
  FakePool& tls = start_tls(good_);
  ASSERT_TRUE(rec.wait_log(failed_line(where(), 1)));
  ::setenv("SSL_CERT_FILE", trusted.c_str(), 1);
  if (saved_dir) {
    ::setenv("SSL_CERT_DIR", saved_dir->c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_DIR");
  }
  EXPECT_EQ(rec.log_texts()[0], "tls: the trust store cannot be loaded — no certificates in "
                                "/nonexistent/ca.pem or /nonexistent/certs");
  EXPECT_EQ(rec.count("tls: certificate rejected — unable to get local issuer certificate"), 0u);
  EXPECT_TRUE(tls.accept_raw());  // the first attempt's connection, closed before any TLS
  auto peer = tls.accept();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->read_line(), subscribe_line());
}

TEST_F(TlsTest, ServerLimitedToTls11IsRefused) {
  auto ctx = server(good_, TLS1_VERSION, TLS1_1_VERSION);
  if (!ctx) GTEST_SKIP() << "the local OpenSSL cannot configure a TLS 1.0-1.1 server context";
  std::string why;
  if (!serves_tls11(ctx.get(), why)) GTEST_SKIP() << "the local OpenSSL cannot serve TLS 1.1: " << why;
  EXPECT_FALSE(start_tls(std::move(ctx)).accept());
  ASSERT_TRUE(rec.wait_log("tls: handshake failed"));
  EXPECT_TRUE(rec.wait_log(failed_line(where(), 1)));
  EXPECT_EQ(rec.count(kEstablished), 0u);
}

TEST_F(TlsTest, StopDuringTheHandshakeIsPrompt) {
  FakePool& tls = start_tls(good_);
  auto mute = tls.accept_raw();
  ASSERT_TRUE(mute);
  ASSERT_FALSE(mute->silent_for(3s));
  const auto took = timed([&] { client.stop(); });
  EXPECT_LT(took, 700ms);  // one 200 ms handshake wait, with room for a loaded machine
  EXPECT_TRUE(rec.log_texts().empty()) << "a stop is not a failed handshake";
}

TEST_F(TlsTest, ConcurrentSubmitsArriveAsWholeRecords) {
  auto peer = connect();
  ASSERT_TRUE(peer);
  log_in(*peer);
  expect_concurrent_submits_arrive_whole(*peer);
}

TEST_F(TlsTest, DecryptedBytesWaitingInsideTlsAreRead) {
  auto peer = connect();
  ASSERT_TRUE(peer);
  log_in(*peer);
  // One record larger than one read: after the first read the rest sits decrypted in the client's
  // TLS object and the socket has nothing more to report.
  std::string burst;
  for (const char* name : {"a", "b", "c"}) {
    burst += R"({"method":"client.show_message","params":[")" + std::string(3000, name[0]) + "\"]}\n";
  }
  ASSERT_TRUE(peer->send(burst));
  EXPECT_TRUE(rec.wait_log("pool: " + std::string(3000, 'c'), 3s));
  EXPECT_EQ(rec.count("pool: " + std::string(3000, 'a')), 1u);
  EXPECT_EQ(rec.count("pool: " + std::string(3000, 'b')), 1u);
}

}  // namespace
}  // namespace tavo::test
