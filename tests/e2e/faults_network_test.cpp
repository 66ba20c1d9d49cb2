// The real binary mining through the fault proxy (tools/testpool/faultproxy.py) in front of the
// test pool while the path between them turns jittery, starved to 2 KB/s with one byte per write,
// re-cut at random points inside lines, reset, and half-closed. After every spell the miner must
// be getting shares accepted again, on the work that came under that spell. At the end the pool
// must have seen nothing but sound shares, each on the connection whose job it solves; every share
// the pool judged on an ended connection must be one the miner heard the answer to or counted as
// lost; and the miner must exit cleanly.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/fault_support.h"
#include "tests/e2e/pool_process.h"

namespace tavo {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::PoolProcess;

constexpr const char* kUser = "vx1qpathrig";
// Delays and cut points repeat from run to run; only the miner's timing varies.
constexpr const char* kProxySeed = "7321";
constexpr int kSharesPerPhase = 8;
constexpr auto kPhaseTimeout = 60s;
// The 2 KB/s spell must carry the submits (about 100 bytes each) and their answers with room to
// spare, or answers would queue up in the proxy towards the 30 s limit: the pool's difficulty is
// raised after tuning so that the tuned rate finds at most this many shares a second.
constexpr double kMostSharesPerSecond = 4.0;
constexpr double kBusyDifficulty = 1.0 / 4096;

// The fault proxy as a child process on 127.0.0.1, relaying to the pool on `upstream_port`.
class FaultProxy {
 public:
  explicit FaultProxy(int upstream_port) {
    test::ProcessLaunch launch;
    launch.argv = {"/usr/bin/env", "python3", TAVO_SOURCE_DIR "/tools/testpool/faultproxy.py",
                   "--upstream", test::loopback(upstream_port), "--host", "127.0.0.1",
                   "--port", "0", "--port-file", dir_.file("port"),
                   "--control-port", "0", "--control-port-file", dir_.file("control"),
                   "--seed", kProxySeed, "--log", dir_.file("log.jsonl"), "--quiet"};
    if (!child_.start(launch)) return;
    test::eventually(
        [&] {
          return test::read_port(dir_.file("port")) > 0 && test::read_port(dir_.file("control")) > 0;
        },
        20s);
    port_ = test::read_port(dir_.file("port"));
    control_port_ = test::read_port(dir_.file("control"));
  }
  ~FaultProxy() {
    child_.signal(SIGTERM);
    child_.wait(10s);
  }
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  bool ok() const { return port_ > 0 && control_port_ > 0; }
  int port() const { return port_; }
  std::string command(const std::string& line) { return test::control_command(control_port_, line); }
  // The proxy's counters; a Null value when the reply is not "ok {json}".
  JsonValue stats() {
    const std::string reply = command("stats");
    JsonValue parsed;
    if (reply.rfind("ok ", 0) != 0 || !json_parse(std::string_view(reply).substr(3), parsed)) {
      return JsonValue();
    }
    return parsed;
  }

 private:
  test::TempDir dir_;
  ChildProcess child_;
  int port_ = 0;
  int control_port_ = 0;
};

int conn_of(const JsonValue& event) { return static_cast<int>(get_number(event, "conn", 0)); }

// The newest connection the pool has authorised; 0 before any.
int newest_authorized(const std::vector<JsonValue>& events) {
  int newest = 0;
  for (const JsonValue& e : events) {
    if (get_string(e, "event", "") == "authorize" && get_string(e, "mode", "") == "accept") {
      newest = std::max(newest, conn_of(e));
    }
  }
  return newest;
}

// What the pool accepted on `conn` from log record `from` on, and whether one of those shares
// solves a job that was sent to `conn` from that record on, i.e. under the current spell.
struct Progress {
  int accepted = 0;
  bool fresh_job_accepted = false;
};
Progress progress_on(const std::vector<JsonValue>& events, std::size_t from, int conn) {
  Progress p;
  std::set<std::string> fresh_jobs;
  for (std::size_t i = from; i < events.size(); ++i) {
    const JsonValue& e = events[i];
    if (conn_of(e) != conn) continue;
    const std::string name = get_string(e, "event", "");
    const std::string job = get_string(e, "job_id", "");
    if (name == "notify") fresh_jobs.insert(job);
    if (name == "submit" && get_string(e, "verdict", "") == "accepted") {
      ++p.accepted;
      p.fresh_job_accepted = p.fresh_job_accepted || fresh_jobs.count(job) > 0;
    }
  }
  return p;
}

// The miner's own account of one connection: the answers it heard and the shares it reported
// unanswered when the connection ended.
struct MinerSide {
  std::size_t answered = 0;
  long lost = 0;
};
// One entry per "connected to" line of `out`, in order: the pool numbers its connections the same
// way, since each miner connection makes exactly one upstream connection through the proxy.
std::vector<MinerSide> per_connection(const std::string& out) {
  static const std::string connected = "net   connected to ";
  static const std::regex lost_line(R"(net   (\d+) share\(s\) unanswered when the connection ended)");
  std::vector<MinerSide> sides;
  for (std::size_t at = out.find(connected); at != std::string::npos;) {
    const std::size_t next = out.find(connected, at + 1);
    const std::string section = out.substr(at, next == std::string::npos ? next : next - at);
    MinerSide side;
    side.answered = test::count_of(section, "] share accepted (") +
                    test::count_of(section, "] share REJECTED (");
    for (auto it = std::sregex_iterator(section.begin(), section.end(), lost_line);
         it != std::sregex_iterator(); ++it) {
      side.lost += std::stol((*it)[1]);
    }
    sides.push_back(side);
    at = next;
  }
  return sides;
}

// The rate the miner tuned to, in hashes per second; 0 when it has not said.
double tuned_rate(const std::string& out) {
  static const std::regex tuned(R"(auto-tuned: profile \d+, ([0-9.]+) MH/s)");
  std::smatch m;
  return std::regex_search(out, m, tuned) ? std::stod(m[1]) * 1e6 : 0.0;
}

struct Phase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> commands;  // command, expected reply
  bool new_connection;
  bool one_byte_writes = false;  // the spell is checked to be what it says
};

TEST(NetworkFaults, SpoiledPathKeepsSharesFlowingAndEachOnTheConnectionItSolves) {
  const auto began = std::chrono::steady_clock::now();
  // Jobs change every few seconds, so each spell carries new work, and all stay in one block: no
  // share goes stale, and the pool can tell every share sent on the wrong connection as such.
  std::vector<std::string> pool_args = test::kBusyPool;
  pool_args.insert(pool_args.end(), {"--job-interval", "3", "--block-every", "0"});
  PoolProcess pool(pool_args);
  ASSERT_TRUE(pool.ok());
  FaultProxy proxy(pool.port());
  ASSERT_TRUE(proxy.ok());
  ChildProcess child;
  ASSERT_NO_FATAL_FAILURE(test::start_mining(
      child, test::fault_miner({"-o", test::loopback(proxy.port()), "-u", kUser})));

  const double rate = tuned_rate(child.out());
  ASSERT_GT(rate, 0.0) << child.out();
  const double difficulty = std::max(kBusyDifficulty, rate / (kMostSharesPerSecond * 4294967296.0));
  if (difficulty > kBusyDifficulty) {
    char command[64];
    std::snprintf(command, sizeof command, "difficulty %.6g", difficulty);
    ASSERT_EQ(pool.command(command), "ok 1");
  }

  const std::string latency = "mode latency 150 100";
  const std::string latency_ok = "ok latency 150 100";
  const Phase phases[] = {
      {"clean", {{"mode clean", "ok clean"}}, false},
      {"latency with jitter", {{latency, latency_ok}}, false},
      {"2048 B/s", {{"mode rate 2048", "ok rate 2048"}}, false, true},
      {"rechunk", {{"mode rechunk", "ok rechunk"}}, false},
      // With 150 ms each way some answers are always on the wire: the reset and the half-close
      // end connections with shares unanswered, which the accounting below must then show.
      {"reset", {{latency, latency_ok}, {"rst", "ok 1"}}, true},
      {"half-close", {{"halfclose", "ok 1"}}, true},
  };
  int conn = newest_authorized(pool.events());
  ASSERT_EQ(conn, 1);
  for (const Phase& phase : phases) {
    SCOPED_TRACE(phase.name);
    const JsonValue stats_before = proxy.stats();
    for (const auto& [command, reply] : phase.commands) ASSERT_EQ(proxy.command(command), reply);
    const std::size_t mark = pool.events().size();
    if (phase.new_connection) {
      int newest = conn;
      ASSERT_TRUE(test::eventually(
          [&] {
            test::pump_for(child, 50ms);
            newest = newest_authorized(pool.events());
            return newest > conn;
          },
          kPhaseTimeout))
          << child.out();
      EXPECT_EQ(newest, conn + 1);
      conn = newest;
    }
    Progress progress;
    ASSERT_TRUE(test::eventually(
        [&] {
          test::pump_for(child, 100ms);
          progress = progress_on(pool.events(), mark, conn);
          return progress.accepted >= kSharesPerPhase && progress.fresh_job_accepted;
        },
        kPhaseTimeout))
        << progress.accepted << " accepted, a share of new work: " << progress.fresh_job_accepted
        << "\n" << child.out();
    if (phase.one_byte_writes) {
      // Towards the miner, one byte per write (chunks read before the change keep the old mode).
      const JsonValue stats_after = proxy.stats();
      const double bytes = get_number(stats_after, "bytes_down", 0) - get_number(stats_before, "bytes_down", 0);
      const double writes = get_number(stats_after, "writes_down", 0) - get_number(stats_before, "writes_down", 0);
      EXPECT_GT(bytes, 0);
      EXPECT_GE(writes * 2, bytes);
    }
  }
  ASSERT_EQ(proxy.command("mode clean"), "ok clean");
  test::pump_for(child, 1s);

  const std::string out = child.out();
  const std::vector<JsonValue> events = pool.events();
  std::vector<JsonValue> submits;
  std::vector<int> judged(static_cast<std::size_t>(conn) + 1, 0);
  int connects = 0;
  for (const JsonValue& e : events) {
    const std::string name = get_string(e, "event", "");
    if (name == "connect") ++connects;
    if (name != "submit") continue;
    submits.push_back(e);
    if (conn_of(e) >= 1 && conn_of(e) <= conn) ++judged[static_cast<std::size_t>(conn_of(e))];
  }

  // Only the reset and the half-close ended a connection, and nothing the proxy did to a live one
  // (slow, late or re-cut bytes) made the miner give up on it or misread a line.
  EXPECT_EQ(connects, 3);
  const std::vector<MinerSide> sides = per_connection(out);
  ASSERT_EQ(sides.size(), 3u) << out;
  EXPECT_EQ(test::count_of(out, "no answer from the pool"), 0u);
  EXPECT_EQ(test::count_of(out, "garbled stream"), 0u);
  EXPECT_EQ(test::count_of(out, "unreadable message"), 0u);
  EXPECT_EQ(test::count_of(out, "the send queue was full"), 0u);

  // On an ended connection every share the pool judged was either answered to the miner or
  // counted as lost by it, and the miner heard no answer the pool never gave.
  for (int c = 1; c < conn; ++c) {
    const MinerSide& side = sides[static_cast<std::size_t>(c - 1)];
    SCOPED_TRACE("connection " + std::to_string(c));
    EXPECT_LE(side.answered, static_cast<std::size_t>(judged[static_cast<std::size_t>(c)]));
    EXPECT_LE(judged[static_cast<std::size_t>(c)], static_cast<long>(side.answered) + side.lost);
  }

  // Every share was a real one for a job of its own connection, sent once.
  const test::SubmitSummary s = test::summarize_submits(submits);
  EXPECT_GE(s.accepted, kSharesPerPhase * static_cast<int>(std::size(phases)));
  test::expect_sound_submits(s);
  for (const JsonValue& f : pool.events("foreign")) {
    ADD_FAILURE() << "share " << get_number(f, "id", 0) << " of connection " << get_number(f, "origin", 0)
                  << " arrived on connection " << conn_of(f);
  }

  test::expect_clean_exit(child);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
  RecordProperty("seconds", static_cast<int>(seconds.count()));
  long lost = 0;
  for (const MinerSide& side : sides) lost += side.lost;
  long dropped = 0;
  static const std::regex dropped_line(R"(net   (\d+) share\(s\) of an ended connection dropped)");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), dropped_line);
       it != std::sregex_iterator(); ++it) {
    dropped += std::stol((*it)[1]);
  }
  std::printf("network faults: %d shares judged by the pool (%d accepted), %ld unanswered at a "
              "connection's end, %ld of an ended connection dropped, difficulty %g, %lld s\n",
              s.total, s.accepted, lost, dropped, difficulty, static_cast<long long>(seconds.count()));
}

}  // namespace
}  // namespace tavo
