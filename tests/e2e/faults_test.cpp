// The real binary against a test pool that fails the way pools and networks fail: the pool process
// killed outright and started again, a TLS handshake cut midway, share answers that come out of
// order, twice or never, and a stream of bytes that never ends its line. Every test ends with the
// pool's own verdict on every share the miner sent and with a clean exit on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/fault_support.h"
#include "tests/e2e/pool_process.h"
#include "tests/pool/test_certs.h"

namespace tavo {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::PoolProcess;
using test::expect_clean_exit;
using test::kBusyPool;
using test::kShareTimeout;

constexpr const char* kUser = "vx1qfaultrig";

// Starts the miner on `address` and waits for its first accepted share.
void start_mining(ChildProcess& child, const std::string& address,
                  std::vector<std::pair<std::string, std::string>> env = {}) {
  test::ProcessLaunch launch = test::fault_miner({"-o", address, "-u", kUser});
  launch.set_env.insert(launch.set_env.end(), env.begin(), env.end());
  test::start_mining(child, launch);
}

// Positions of `texts` in `out` from `from` on, each after the one before; npos where missing.
std::vector<std::size_t> in_order(const std::string& out, std::size_t from,
                                  const std::vector<std::string>& texts) {
  std::vector<std::size_t> at;
  for (const std::string& t : texts) {
    from = from == std::string::npos ? from : out.find(t, from);
    at.push_back(from);
  }
  return at;
}

TEST(Faults, PoolKilledMidSessionIsReconnectedOnScheduleAndSharesResume) {
  test::RestartablePool pool;
  ASSERT_TRUE(pool.start(0, kBusyPool));
  const int port = pool.port();
  const std::string where = test::loopback(port);
  const auto started = std::chrono::steady_clock::now();
  ChildProcess child;
  start_mining(child, where);
  // A connection that lived ten seconds resets the backoff: the schedule below starts from 1 s.
  test::pump_for(child, std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::max(0ns, started + 12s - std::chrono::steady_clock::now())));

  const std::size_t mark = child.out().size();
  pool.kill();
  const auto killed = std::chrono::steady_clock::now();
  test::pump_for(child, 4500ms);
  ASSERT_TRUE(pool.start(port, kBusyPool));
  ASSERT_TRUE(test::wait_for_count(child, "net   authorized as ", 2, 30s)) << child.out();
  const auto down = std::chrono::steady_clock::now() - killed;
  // The waits announced after the kill: 1, 2 and 4 s, then the pool is back. (A dying pool may
  // still complete one handshake in the kernel and reset it at once: that attempt counts as a
  // connection of 0 s, with the same wait after it as a refused one.)
  std::vector<int> waits;
  const std::regex wait_line(R"(net   (?:connection to \S+ failed, retrying|disconnected after 0 s — reconnecting) in (\d+) s\n)");
  const std::string after = child.out().substr(mark, child.out().find("net   authorized as ", mark) - mark);
  for (auto it = std::sregex_iterator(after.begin(), after.end(), wait_line);
       it != std::sregex_iterator(); ++it) {
    waits.push_back(std::stoi((*it)[1]));
  }
  // The pool was away for 4.5 s and more (its start-up is slow on a loaded machine): the waits are
  // the doubling schedule from 1 s, at least up to 4 s, and the miner came back at the first
  // attempt after them, not earlier and not much later.
  const std::vector<int> schedule = {1, 2, 4, 8, 16};
  ASSERT_GE(waits.size(), 3u) << after;
  ASSERT_LE(waits.size(), schedule.size()) << after;
  EXPECT_TRUE(std::equal(waits.begin(), waits.end(), schedule.begin())) << after;
  EXPECT_NE(after.find("net   disconnected — reconnecting\n"), std::string::npos) << after;
  const auto waited = std::chrono::seconds(std::accumulate(waits.begin(), waits.end(), 0));
  EXPECT_GE(down, waited - 500ms);
  EXPECT_LE(down, waited + 3s);

  ASSERT_TRUE(test::eventually(
      [&] {
        test::pump_for(child, 10ms);
        return test::summarize_submits(pool.events("submit")).accepted >= 2;
      },
      kShareTimeout))
      << child.out();
  expect_clean_exit(child);
  test::expect_sound_submits(test::summarize_submits(pool.events("submit")));
}

// Backup pools, as the user runs them: the summary names the backup, a killed primary is left for
// it after three refused attempts in a row, and each pool was sent only shares of its own jobs.
TEST(Faults, KilledPrimaryIsLeftForTheBackupPool) {
  test::RestartablePool primary;
  ASSERT_TRUE(primary.start(0, kBusyPool));
  PoolProcess backup(kBusyPool);
  ASSERT_TRUE(backup.ok());
  const std::string p = test::loopback(primary.port());
  const std::string b = test::loopback(backup.port());
  ChildProcess child;
  test::start_mining(child, test::fault_miner({"-o", p, "--backup", b, "-u", kUser}));
  EXPECT_NE(child.out().find("] pool  " + p + "\n"), std::string::npos) << child.out();
  EXPECT_NE(child.out().find("] pool  backup " + b + "\n"), std::string::npos) << child.out();

  primary.kill();
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(test::wait_for_count(child, "net   pool " + p + " failed 3 times — switching to backup " + b + "\n", 1, 30s))
      << child.out();
  ASSERT_TRUE(test::eventually(
      [&] {
        test::pump_for(child, 10ms);
        return test::summarize_submits(backup.events("submit")).accepted >= 1;
      },
      kShareTimeout))
      << child.out();
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 15s) << child.out();

  expect_clean_exit(child);
  test::expect_sound_submits(test::summarize_submits(primary.events("submit")));
  test::expect_sound_submits(test::summarize_submits(backup.events("submit")));
}

TEST(Faults, TlsHandshakeCutMidwayIsRetriedUntilAVerifiedSession) {
  test::TempDir dir;
  test::TestPki pki(dir.path());
  ASSERT_TRUE(pki.ok());
  test::CertRequest names;
  names.common_name = "localhost";
  names.dns = {"localhost"};
  const test::CertFiles server = pki.issue("pool", names);
  ASSERT_FALSE(server.cert.empty());
  // The first connection closes right after the client's hello, the second answers it with plain
  // text; the third is served normally.
  ASSERT_TRUE(test::write_file(
      dir.file("script.json"),
      R"({"connections": [{"tls_handshake": "close"}, {"tls_handshake": "garbage"}]})"));
  std::vector<std::string> args = {"--tls", "--cert", server.cert, "--key", server.key,
                                   "--script", dir.file("script.json")};
  args.insert(args.end(), kBusyPool.begin(), kBusyPool.end());
  PoolProcess pool(args);
  ASSERT_TRUE(pool.ok());

  const std::string where = "localhost:" + std::to_string(pool.port());
  ChildProcess child;
  start_mining(child, "stratum+ssl://" + where, {{"SSL_CERT_FILE", pki.ca_file()}});
  const std::string failed = "net   connection to " + where + " failed, retrying in ";
  const auto at = in_order(
      child.out(), 0,
      {"net   tls: handshake failed\n", failed + "1 s\n", "net   tls: handshake failed\n",
       failed + "2 s\n",
       "net   tls: encrypted connection established (TLSv1.3, certificate verified)\n",
       "net   connected to " + where + "\n"});
  for (std::size_t i = 0; i < at.size(); ++i) EXPECT_NE(at[i], std::string::npos) << i << child.out();
  EXPECT_EQ(test::count_of(child.out(), "tls: handshake failed"), 2u);
  EXPECT_EQ(test::count_of(child.out(), "certificate rejected"), 0u);

  expect_clean_exit(child);
  EXPECT_EQ(pool.events("tls_fault").size(), 2u);
  test::expect_sound_submits(test::summarize_submits(pool.events("submit")));
}

// The pool's answer mode when it judged each submit decides whether the miner heard of it.
struct ModeCounts {
  int accepted = 0;
  int rejected = 0;
  int total = 0;
};
ModeCounts submits_answered_as(const PoolProcess& pool, const std::vector<std::string>& modes) {
  ModeCounts c;
  for (const JsonValue& s : pool.events("submit")) {
    const std::string mode = get_string(s, "answer", "");
    bool wanted = false;
    for (const std::string& m : modes) wanted = wanted || m == mode;
    if (!wanted) continue;
    ++c.total;
    (get_string(s, "verdict", "") == "accepted" ? c.accepted : c.rejected)++;
  }
  return c;
}

TEST(Faults, ShareAnswersOutOfOrderTwiceOrNeverKeepTheCountsExact) {
  PoolProcess pool(kBusyPool);
  ASSERT_TRUE(pool.ok());
  ChildProcess child;
  start_mining(child, test::loopback(pool.port()));

  // Each mode runs until the pool has judged a few shares under it.
  const struct {
    const char* command;
    const char* mode;
    int shares;
  } phases[] = {{"submit reverse 3", "reverse", 6}, {"submit twice", "twice", 4},
                {"submit ignore", "ignore", 4},      {"submit reject", "reject", 2},
                {"submit answer", "answer", 6}};
  for (const auto& phase : phases) {
    ASSERT_EQ(pool.command(phase.command), "ok 1");
    ASSERT_TRUE(test::eventually(
        [&] {
          test::pump_for(child, 10ms);
          return submits_answered_as(pool, {phase.mode}).total >= phase.shares;
        },
        kShareTimeout))
        << phase.mode << "\n" << child.out();
  }
  // From here on nothing is answered; let the answers already sent arrive.
  ASSERT_EQ(pool.command("submit ignore"), "ok 1");
  test::pump_for(child, 2s);

  // Answers held for reordering were released at the next mode change; a doubled answer counts
  // once; an answer that never came counts nothing, and mining went on meanwhile.
  const ModeCounts heard = submits_answered_as(pool, {"reverse", "twice", "reject", "answer"});
  const test::ShareCounts shown = test::last_counts(child.out());
  EXPECT_EQ(shown.accepted, heard.accepted);
  EXPECT_EQ(shown.rejected, heard.rejected);
  EXPECT_EQ(test::count_of(child.out(), "] share accepted ("), static_cast<std::size_t>(heard.accepted));
  EXPECT_EQ(test::count_of(child.out(), "] share REJECTED ("), static_cast<std::size_t>(heard.rejected));
  EXPECT_EQ(test::count_of(child.out(), " — rejected by script\n"),
            static_cast<std::size_t>(heard.rejected));
  expect_clean_exit(child);

  // "reject" is the pool's script refusing valid shares; every share was still a real one.
  test::SubmitSummary s = test::summarize_submits(pool.events("submit"));
  s.other_reasons.erase(std::remove(s.other_reasons.begin(), s.other_reasons.end(),
                                    "rejected by script"),
                        s.other_reasons.end());
  test::expect_sound_submits(s);
}

TEST(Faults, TricklingPoolIsHeldUpToTheLineLimitThenDropped) {
  PoolProcess pool(kBusyPool);
  ASSERT_TRUE(pool.ok());
  ChildProcess child;
  start_mining(child, test::loopback(pool.port()));

  // Share answers would land inside the unfinished line; hold them while the pool trickles.
  ASSERT_EQ(pool.command("submit ignore"), "ok 1");
  // 65536 bytes without a line feed, spread over two seconds, are held; the byte that completes
  // the line arrives with its line feed, so the line is read (and is no JSON).
  ASSERT_EQ(pool.command("trickle 65536 2"), "ok 1");
  ASSERT_TRUE(test::eventually([&] { return !pool.events("trickle_done").empty(); }, 30s));
  test::pump_for(child, 1s);
  EXPECT_EQ(child.out().find("garbled stream"), std::string::npos);
  ASSERT_EQ(pool.command("raw x"), "ok 1");
  EXPECT_TRUE(child.wait_for("net   unreadable message ignored\n", 20s)) << child.out();
  EXPECT_EQ(child.out().find("garbled stream"), std::string::npos);

  // One byte more than the limit ends the connection, and the miner comes back.
  ASSERT_EQ(pool.command("trickle 65537 2"), "ok 1");
  EXPECT_TRUE(child.wait_for("net   garbled stream, reconnecting\n", 30s)) << child.out();
  ASSERT_TRUE(test::wait_for_count(child, "net   authorized as ", 2, 30s)) << child.out();
  ASSERT_TRUE(test::eventually(
      [&] {
        test::pump_for(child, 10ms);
        for (const JsonValue& s : pool.events("submit")) {
          if (get_number(s, "conn", 0) == 2 && get_string(s, "verdict", "") == "accepted") return true;
        }
        return false;
      },
      kShareTimeout))
      << child.out();
  EXPECT_EQ(test::count_of(child.out(), "garbled stream"), 1u);
  EXPECT_EQ(child.out().find("no data from the pool"), std::string::npos);
  expect_clean_exit(child);
  test::expect_sound_submits(test::summarize_submits(pool.events("submit")));
}

}  // namespace
}  // namespace tavo
