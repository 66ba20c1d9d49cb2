// The --api endpoint as a farm uses it: the real binary mining against the test pool, and a real
// Prometheus server (Debian's) on 127.0.0.1 scraping it every second. What Prometheus stored must
// agree with the miner's own report and with the shares the pool answered.
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pool/json.h"
#include "tests/e2e/fault_support.h"
#include "tests/e2e/pool_process.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace tavo {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;

constexpr const char* kPrometheus = "/usr/bin/prometheus";
constexpr const char* kPromtool = "/usr/bin/promtool";

// The body of an HTTP/1.0 GET of `path` on 127.0.0.1:`port` when the status is 200; nothing
// otherwise. HTTP/1.0, so that the server sends the body as it is, ending with the connection.
std::optional<std::string> http_get(int port, const std::string& path) {
  const std::string reply = test::loopback_exchange(
      port, "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", [](const std::string&) { return false; });
  const std::size_t body = reply.find("\r\n\r\n");
  if (!reply.starts_with("HTTP/1.") || reply.find(" 200 ") != 8 || body == std::string::npos) {
    return std::nullopt;
  }
  return reply.substr(body + 4);
}

// `text` with every character a URL query may not hold percent-encoded.
std::string url_encode(const std::string& text) {
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// The values of an instant query's result vector, in Prometheus' order.
std::vector<double> query(int port, const std::string& promql) {
  std::vector<double> values;
  const std::optional<std::string> body = http_get(port, "/api/v1/query?query=" + url_encode(promql));
  JsonValue reply;
  if (!body || !json_parse(*body, reply)) return values;
  const JsonValue* data = reply.find("data");
  const JsonValue* result = data != nullptr ? data->find("result") : nullptr;
  if (result == nullptr) return values;
  for (const JsonValue& sample : result->array) {
    const JsonValue* value = sample.find("value");
    if (value != nullptr && value->array.size() == 2) values.push_back(std::stod(value->array[1].string));
  }
  return values;
}

// The value of `sample` (a name with its labels) in the miner's /metrics text.
std::optional<double> exposed(const std::string& metrics, const std::string& sample) {
  const std::size_t at = metrics.find("\n" + sample + " ");
  if (at == std::string::npos) return std::nullopt;
  return std::stod(metrics.substr(at + sample.size() + 2));
}

TEST(Prometheus, ScrapesEverySecondAndAgreesWithTheMinerAndThePool) {
  if (::access(kPrometheus, X_OK) != 0) GTEST_SKIP() << "no Prometheus server (Debian's prometheus)";
  test::PoolProcess pool({"--difficulty", "1/4096", "--job-interval", "0"});
  ASSERT_TRUE(pool.ok());
  const int api = test::unused_loopback_port();
  ChildProcess miner;
  test::start_mining(miner, test::fault_miner({"-o", test::loopback(pool.port()), "-u", "vx1qfarm",
                                               "--api", std::to_string(api)}));

  test::TempDir dir;
  const std::string config = dir.file("prometheus.yml");
  std::FILE* out = std::fopen(config.c_str(), "w");
  ASSERT_NE(out, nullptr);
  std::fprintf(out,
               "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
               "scrape_configs:\n  - job_name: tavo\n    static_configs:\n"
               "      - targets: ['127.0.0.1:%d']\n",
               api);
  std::fclose(out);
  const int web = test::unused_loopback_port();
  test::ProcessLaunch launch;
  launch.argv = {kPrometheus, "--config.file=" + config, "--storage.tsdb.path=" + dir.file("data"),
                 "--web.listen-address=127.0.0.1:" + std::to_string(web), "--log.level=warn"};
  ChildProcess prometheus;
  ASSERT_TRUE(prometheus.start(launch));
  ASSERT_TRUE(test::eventually([&] {
    test::pump_for(miner, 10ms);
    return http_get(web, "/-/ready").has_value();
  }, 60s)) << prometheus.err();

  // Fifteen seconds of scrapes, then the pool stops answering shares, so that the counts hold
  // still while the last scrapes take them in.
  test::pump_for(miner, 15s);
  ASSERT_EQ(pool.command("submit ignore"), "ok 1");
  test::pump_for(miner, 4s);

  const std::vector<double> scrapes = query(web, "count_over_time(up{job=\"tavo\"}[15s])");
  const std::vector<double> down = query(web, "min_over_time(up{job=\"tavo\"}[15s])");
  ASSERT_EQ(scrapes.size(), 1u) << prometheus.err();
  EXPECT_GE(scrapes[0], 12);
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(down[0], 1) << "a scrape failed";

  // Prometheus' own rate of the hash counter against the miner's 10-second rate.
  const std::vector<double> ratio = query(
      web, "rate(tavo_gpu_hashes_total[10s]) / on(gpu) "
           "tavo_gpu_hashrate_hashes_per_second{window=\"10s\"}");
  ASSERT_FALSE(ratio.empty());
  for (const double r : ratio) {
    EXPECT_GT(r, 0.7);
    EXPECT_LT(r, 1.3);
  }

  // The accepted count: Prometheus, the miner's /metrics and /summary, and the pool's answers.
  const std::optional<std::string> metrics = http_get(api, "/metrics");
  const std::optional<std::string> summary = http_get(api, "/summary");
  ASSERT_TRUE(metrics && summary);
  const std::optional<double> mined = exposed(*metrics, "tavo_shares_total{result=\"accepted\"}");
  ASSERT_TRUE(mined);
  int answered = 0;
  for (const JsonValue& submit : pool.events("submit")) {
    answered += get_string(submit, "verdict", "") == "accepted" && get_string(submit, "answer", "") == "answer";
  }
  EXPECT_GT(answered, 0);
  EXPECT_EQ(*mined, answered);
  const std::vector<double> stored = query(web, "tavo_shares_total{result=\"accepted\"}");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0], answered);
  JsonValue document;
  ASSERT_TRUE(json_parse(*summary, document)) << *summary;
  EXPECT_EQ(get_number(document, "accepted", -1), answered) << *summary;
  EXPECT_EQ(exposed(*metrics, "tavo_pool_up"), 1.0);
  EXPECT_EQ(exposed(*metrics, "tavo_pool_info{url=\"" + test::loopback(pool.port()) + "\",tls=\"false\"}"), 1.0);

  // Prometheus' checker over the live exposition.
  const std::string path = dir.file("live.txt");
  out = std::fopen(path.c_str(), "w");
  ASSERT_NE(out, nullptr);
  std::fwrite(metrics->data(), 1, metrics->size(), out);
  std::fclose(out);
  test::ProcessLaunch check;
  check.argv = {"/bin/sh", "-c", std::string(kPromtool) + " check metrics < " + path};
  const test::ProcessResult checked = test::run_process(check, 30s);
  EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
  EXPECT_EQ(checked.out + checked.err, "");

  prometheus.signal(SIGTERM);
  prometheus.wait(20s);
  test::expect_clean_exit(miner);
}

}  // namespace
}  // namespace tavo
