// The --api endpoint: the Prometheus exposition of a run's figures (checked by Prometheus' own
// promtool where it is installed), and the HTTP server answering real sockets on 127.0.0.1, bad
// clients included: too many, too large, silent, or asking for what it does not serve.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/api_server.h"
#include "app/metrics.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace tavo {
namespace {

using namespace std::chrono_literals;

MetricsFigures two_gpus() {
  MetricsFigures f;
  f.version = "1.1.0";
  f.start_time = 1765760000.5;
  GpuMetrics a;
  a.index = 0;
  a.name = "NVIDIA GeForce RTX 4090";
  a.backend = "cuda";
  a.pci_bus_id = "0000:01:00.0";
  a.hashes = 123456789012;
  a.rate10 = 7.25e9;
  a.rate60 = 7.5e9;
  a.rate900 = 7.4e9;
  a.readings.celsius = 64;
  a.readings.milliwatts = 301500;
  GpuMetrics b;
  b.index = 2;
  b.name = "Radeon \"Pro\" W7900\\x";
  b.backend = "opencl";
  b.pci_bus_id = "0000:03:00.0";
  b.hashes = 5;
  b.readings.fan_percent = 45;
  f.gpus = {a, b};
  f.accepted = 41;
  f.rejected = 2;
  f.block_candidates = 1;
  f.pool_up = true;
  f.pool_url = "pool.example:3333";
  return f;
}

TEST(Metrics, EveryFamilyWithItsHelpTypeAndSamples) {
  const std::string expected =
      "# HELP tavo_build_info The miner's version; always 1.\n"
      "# TYPE tavo_build_info gauge\n"
      "tavo_build_info{version=\"1.1.0\"} 1\n"
      "# HELP tavo_start_time_seconds Unix time at which the miner started.\n"
      "# TYPE tavo_start_time_seconds gauge\n"
      "tavo_start_time_seconds 1765760000.5\n"
      "# HELP tavo_gpu_info A GPU being mined; always 1.\n"
      "# TYPE tavo_gpu_info gauge\n"
      "tavo_gpu_info{gpu=\"0\",name=\"NVIDIA GeForce RTX 4090\",backend=\"cuda\",pci_bus_id=\"0000:01:00.0\"} 1\n"
      "tavo_gpu_info{gpu=\"2\",name=\"Radeon \\\"Pro\\\" W7900\\\\x\",backend=\"opencl\",pci_bus_id=\"0000:03:00.0\"} 1\n"
      "# HELP tavo_gpu_hashes_total Hashes a GPU has done since the start.\n"
      "# TYPE tavo_gpu_hashes_total counter\n"
      "tavo_gpu_hashes_total{gpu=\"0\"} 123456789012\n"
      "tavo_gpu_hashes_total{gpu=\"2\"} 5\n"
      "# HELP tavo_gpu_hashrate_hashes_per_second A GPU's hash rate over the window, as the console report shows it.\n"
      "# TYPE tavo_gpu_hashrate_hashes_per_second gauge\n"
      "tavo_gpu_hashrate_hashes_per_second{gpu=\"0\",window=\"10s\"} 7250000000\n"
      "tavo_gpu_hashrate_hashes_per_second{gpu=\"0\",window=\"60s\"} 7500000000\n"
      "tavo_gpu_hashrate_hashes_per_second{gpu=\"0\",window=\"15m\"} 7400000000\n"
      "tavo_gpu_hashrate_hashes_per_second{gpu=\"2\",window=\"10s\"} 0\n"
      "tavo_gpu_hashrate_hashes_per_second{gpu=\"2\",window=\"60s\"} 0\n"
      "tavo_gpu_hashrate_hashes_per_second{gpu=\"2\",window=\"15m\"} 0\n"
      "# HELP tavo_gpu_temperature_celsius A GPU's temperature.\n"
      "# TYPE tavo_gpu_temperature_celsius gauge\n"
      "tavo_gpu_temperature_celsius{gpu=\"0\"} 64\n"
      "# HELP tavo_gpu_power_watts A GPU's power draw.\n"
      "# TYPE tavo_gpu_power_watts gauge\n"
      "tavo_gpu_power_watts{gpu=\"0\"} 301.5\n"
      "# HELP tavo_gpu_fan_ratio A GPU's fan speed, 0 to 1.\n"
      "# TYPE tavo_gpu_fan_ratio gauge\n"
      "tavo_gpu_fan_ratio{gpu=\"2\"} 0.45000000000000001\n"
      "# HELP tavo_shares_total Shares the pool answered, by its answer.\n"
      "# TYPE tavo_shares_total counter\n"
      "tavo_shares_total{result=\"accepted\"} 41\n"
      "tavo_shares_total{result=\"rejected\"} 2\n"
      "# HELP tavo_block_candidates_total Block candidates found and submitted.\n"
      "# TYPE tavo_block_candidates_total counter\n"
      "tavo_block_candidates_total 1\n"
      "# HELP tavo_pool_up 1 while the pool in use has accepted the login.\n"
      "# TYPE tavo_pool_up gauge\n"
      "tavo_pool_up 1\n"
      "# HELP tavo_pool_info The pool in use; always 1.\n"
      "# TYPE tavo_pool_info gauge\n"
      "tavo_pool_info{url=\"pool.example:3333\",tls=\"false\"} 1\n";
  EXPECT_EQ(render_metrics(two_gpus()), expected);
  EXPECT_EQ(escape_label_value("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
}

// Prometheus' own checker finds nothing to say, with readings and without.
TEST(Metrics, PromtoolFindsNothingToSay) {
  if (::access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "no promtool (Debian's prometheus)";
  test::TempDir dir;
  MetricsFigures bare = two_gpus();
  for (GpuMetrics& gpu : bare.gpus) gpu.readings = GpuReadings{};
  MetricsFigures none = bare;
  none.gpus.clear();
  for (const MetricsFigures& f : {two_gpus(), bare, none}) {
    const std::string path = dir.file("metrics.txt");
    std::FILE* out = std::fopen(path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    const std::string text = render_metrics(f);
    std::fwrite(text.data(), 1, text.size(), out);
    std::fclose(out);
    test::ProcessLaunch launch;
    launch.argv = {"/bin/sh", "-c", "promtool check metrics < " + path};
    const test::ProcessResult r = test::run_process(launch, 30s);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out + r.err, "") << text;
  }
}

// One HTTP exchange over a socket of its own.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Everything until the server closes or `limit` passes.
  std::string receive_all(std::chrono::milliseconds limit = 5s) {
    std::string out;
    const auto give_up = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          give_up - std::chrono::steady_clock::now());
      if (left.count() <= 0) return out;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // True when the server closes within `limit`.
  bool closed_within(std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < give_up) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        char c;
        if (::recv(fd_, &c, 1, 0) <= 0) return true;
      }
    }
    return false;
  }

 private:
  int fd_;
  bool connected_ = false;
};

std::string request(const std::string& method, const std::string& path) {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

class Api : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    server = ApiServer::listen("127.0.0.1", 0, error);
    ASSERT_TRUE(server) << error;
    server->publish("tavo_pool_up 1\n", "{\"accepted\":3}\n");
  }
  std::string exchange(const std::string& bytes) {
    Client c(server->port());
    EXPECT_TRUE(c.connected());
    EXPECT_TRUE(c.send(bytes));
    return c.receive_all();
  }
  std::unique_ptr<ApiServer> server;
};

TEST_F(Api, ServesBothDocumentsAndNothingElse) {
  struct Case {
    std::string method, path;
    std::string status, type, body;  // body: the whole body, or "" for none
  };
  const std::vector<Case> cases = {
      {"GET", "/metrics", "200 OK", "text/plain; version=0.0.4; charset=utf-8", "tavo_pool_up 1\n"},
      {"GET", "/summary", "200 OK", "application/json", "{\"accepted\":3}\n"},
      {"HEAD", "/metrics", "200 OK", "text/plain; version=0.0.4; charset=utf-8", ""},
      {"GET", "/", "404 Not Found", "text/plain; charset=utf-8", "not found\n"},
      {"GET", "/metrics/../summary", "404 Not Found", "text/plain; charset=utf-8", "not found\n"},
      {"GET", "/METRICS", "404 Not Found", "text/plain; charset=utf-8", "not found\n"},
      {"POST", "/metrics", "405 Method Not Allowed", "text/plain; charset=utf-8", "only GET and HEAD\n"},
      {"DELETE", "/summary", "405 Method Not Allowed", "text/plain; charset=utf-8", "only GET and HEAD\n"},
  };
  for (const Case& c : cases) {
    const std::string reply = exchange(request(c.method, c.path));
    const std::string where = c.method + " " + c.path + "\n" + reply;
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + c.status + "\r\n")) << where;
    EXPECT_NE(reply.find("\r\nContent-Type: " + c.type + "\r\n"), std::string::npos) << where;
    const std::size_t body = reply.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << where;
    EXPECT_EQ(reply.substr(body + 4), c.body) << where;
    if (c.status.starts_with("405")) {
      EXPECT_NE(reply.find("\r\nAllow: GET, HEAD\r\n"), std::string::npos) << where;
    }
  }
  // What was published last is what the next request gets.
  server->publish("tavo_pool_up 0\n", "{}\n");
  EXPECT_TRUE(exchange(request("GET", "/metrics")).ends_with("\r\n\r\ntavo_pool_up 0\n"));
}

// Bad clients get an answer or a close, and the server goes on serving.
TEST_F(Api, BadRequestsAreAnsweredOrClosedAndServingGoesOn) {
  const std::vector<std::string> bad = {
      "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(9000, 'a') + "\r\n\r\n",
      std::string("GET /met\0rics HTTP/1.1\r\nHost: x\r\n\r\n", 36),
      "this is not http\r\n\r\n",
      "GET /metrics HTTP/9.9\r\n\r\n",
  };
  for (const std::string& bytes : bad) {
    const std::string reply = exchange(bytes);
    EXPECT_TRUE(reply.empty() || !reply.starts_with("HTTP/1.1 200")) << reply.substr(0, 200);
  }
  EXPECT_TRUE(exchange(request("GET", "/metrics")).starts_with("HTTP/1.1 200 OK\r\n"));
}

// Sixteen clients at once: a seventeenth waits in the kernel's queue, unserved, until one of them
// goes; a client that never sends its request is let go after the idle limit.
TEST_F(Api, AtMostSixteenClientsAndASilentOneIsLetGo) {
  std::vector<std::unique_ptr<Client>> silent;
  for (unsigned i = 0; i < ApiServer::kMaxClients; ++i) {
    silent.push_back(std::make_unique<Client>(server->port()));
    ASSERT_TRUE(silent.back()->connected());
  }
  std::this_thread::sleep_for(200ms);  // all sixteen taken in
  Client extra(server->port());
  ASSERT_TRUE(extra.send(request("GET", "/summary")));
  EXPECT_EQ(extra.receive_all(1s), "");
  EXPECT_TRUE(silent.front()->closed_within(std::chrono::seconds(ApiServer::kIdleSeconds + 3)));
  EXPECT_TRUE(extra.receive_all().starts_with("HTTP/1.1 200 OK\r\n"));
}

// Stopping with a client connected is prompt.
TEST_F(Api, StopsPromptlyWithAClientConnected) {
  Client idle(server->port());
  ASSERT_TRUE(idle.connected());
  std::this_thread::sleep_for(100ms);
  const auto t0 = std::chrono::steady_clock::now();
  server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(idle.closed_within(1s));
}

}  // namespace
}  // namespace tavo
