// The --api endpoint under load: the time from sending "GET /metrics" to the last byte of the
// answer, for one client alone and for one among sixteen that scrape as fast as they can, with
// an exposition the size of an eight-GPU rig's. Reports the median and the 99th percentile
// (p50_us, p99_us) besides the mean per request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/api_server.h"
#include "app/metrics.h"

namespace {

using tavo::ApiServer;

std::string rig_metrics() {
  tavo::MetricsFigures f;
  f.version = "1.1.0";
  f.start_time = 1765760000;
  for (int i = 0; i < 8; ++i) {
    tavo::GpuMetrics gpu;
    gpu.index = i;
    gpu.name = "NVIDIA GeForce RTX 4090";
    gpu.backend = "cuda";
    gpu.pci_bus_id = "0000:0" + std::to_string(i + 1) + ":00.0";
    gpu.hashes = 1234567890123ull * static_cast<unsigned>(i + 1);
    gpu.rate10 = gpu.rate60 = gpu.rate900 = 7.4e9;
    gpu.readings.celsius = 64;
    gpu.readings.milliwatts = 301000;
    gpu.readings.fan_percent = 55;
    f.gpus.push_back(gpu);
  }
  f.accepted = 123456;
  f.pool_up = true;
  f.pool_url = "pool.example.com:3333";
  return tavo::render_metrics(f);
}

// One keep-alive connection that fetches /metrics; each fetch reads the whole answer.
class Scraper {
 public:
  explicit Scraper(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Scraper() { ::close(fd_); }
  // False when the exchange failed.
  bool fetch() {
    static const std::string request = "GET /metrics HTTP/1.1\r\nHost: bench\r\n\r\n";
    if (!ok_ || ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) < 0) return false;
    std::string reply;
    std::size_t expected = std::string::npos;
    char buffer[16384];
    while (expected == std::string::npos || reply.size() < expected) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      reply.append(buffer, static_cast<std::size_t>(n));
      const std::size_t head = reply.find("\r\n\r\n");
      const std::size_t length = reply.find("Content-Length: ");
      if (expected == std::string::npos && head != std::string::npos && length != std::string::npos) {
        expected = head + 4 + std::stoul(reply.substr(length + 16));
      }
    }
    return true;
  }

 private:
  int fd_;
  bool ok_ = false;
};

void Scrape(benchmark::State& state) {
  const int others = static_cast<int>(state.range(0));
  std::string error;
  auto server = ApiServer::listen("127.0.0.1", 0, error);
  if (!server) {
    state.SkipWithError(error.c_str());
    return;
  }
  server->publish(rig_metrics(), "{}\n");
  std::atomic<bool> stop{false};
  std::vector<std::thread> load;
  for (int i = 0; i < others; ++i) {
    load.emplace_back([&] {
      Scraper s(server->port());
      while (!stop.load() && s.fetch()) {
      }
    });
  }
  Scraper measured(server->port());
  std::vector<double> micros;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!measured.fetch()) {
      state.SkipWithError("the exchange failed");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  stop.store(true);
  for (std::thread& t : load) t.join();
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}
// Alone, and beside fifteen others: sixteen clients, the server's limit.
BENCHMARK(Scrape)->Arg(0)->Arg(15)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
