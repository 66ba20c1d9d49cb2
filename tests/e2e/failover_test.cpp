// Backup pools: the failover between test pools (tools/testpool) on 127.0.0.1, on a clock the test
// drives, so that the backoff, the 30 s answer limit and the 60 s return pass in moments. The test
// plays the miner: it takes each job the failover hands on, finds a share on the CPU and submits it,
// and each pool's own log says what reached it.
#include <signal.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/hex.h"
#include "pool/failover.h"
#include "tests/e2e/fault_support.h"
#include "tests/e2e/pool_process.h"
#include "tests/pool/manual_clock.h"
#include "tests/pool/recorder.h"
#include "work/job.h"
#include "work/pow.h"

namespace tavo::test {
namespace {

using namespace std::chrono_literals;

const std::string kUser = "vx1qfailoveruser";
const std::string kDeveloper = "vx1qfailoverdeveloper";

// Shares every few thousand hashes, no new jobs of the pool's own, and a first block height that
// tells the pools' jobs apart.
std::vector<std::string> pool_args(int height) {
  return {"--difficulty", "1/1048576", "--job-interval", "0", "--height", std::to_string(height)};
}

Stratum::Config login(const std::string& user) {
  Stratum::Config c;
  c.user = user;
  c.worker = "rig1";
  c.agent = "TavoVornic-QRB/1.1.0";
  return c;
}

PoolAddress loopback_pool(int port) { return PoolAddress{"127.0.0.1", static_cast<std::uint16_t>(port), false}; }

// A share of `job` found on the CPU.
Share mine(const Job& job) {
  const Bytes extranonce2(static_cast<std::size_t>(job.extranonce2_size), 0x5a);
  Header header = build_header(job, extranonce2);
  for (std::uint32_t nonce = 0;; ++nonce) {
    set_header_nonce(header, nonce);
    if (meets_target(pow_hash(header), job.share_target)) {
      return Share{job.session, job.job_id, hex_encode(extranonce2), job.ntime, nonce};
    }
  }
}

std::size_t count_if_event(const std::vector<JsonValue>& events, const std::string& field,
                           const std::string& value) {
  std::size_t n = 0;
  for (const JsonValue& e : events) n += get_string(e, field, "") == value ? 1 : 0;
  return n;
}

class Failover : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  void start(PoolFailover& pools, const Stratum::Config& config) {
    pools.set_clock(clock);
    rec.attach(pools);
    pools.start(config);
  }

  // Steps the failover as the supervision loop does until `done` holds; false after 30 s of real
  // time.
  bool drive_until(PoolFailover& pools, const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= give_up) return false;
      pools.step();
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // The newest job the failover handed on comes from the pool whose first block is `height`.
  bool wait_job_of(PoolFailover& pools, std::uint64_t height) {
    return drive_until(pools, [&] {
      const std::vector<Job> jobs = rec.jobs();
      return !jobs.empty() && jobs.back().height == height;
    });
  }

  // Mines the newest job and waits for the pool's answer.
  void mine_and_expect_accepted(PoolFailover& pools) {
    const std::size_t before = rec.shares().size();
    pools.submit(mine(rec.jobs().back()));
    ASSERT_TRUE(drive_until(pools, [&] { return rec.shares().size() > before; }));
    EXPECT_TRUE(rec.shares().back().first) << rec.shares().back().second;
  }

  ManualClock clock;
  Recorder rec;
};

TEST_F(Failover, LeavesAStoppedPrimaryAndReturnsWhenItLogsInAgain) {
  RestartablePool primary;
  ASSERT_TRUE(primary.start(0, pool_args(100000)));
  PoolProcess backup(pool_args(500000));
  ASSERT_TRUE(backup.ok());
  const std::string p = "127.0.0.1:" + std::to_string(primary.port());
  const std::string b = "127.0.0.1:" + std::to_string(backup.port());
  PoolFailover pools({loopback_pool(primary.port()), loopback_pool(backup.port())});
  start(pools, login(kUser));

  ASSERT_TRUE(wait_job_of(pools, 100000));
  const Job primary_job = rec.jobs().back();
  mine_and_expect_accepted(pools);

  // Three failed attempts in a row: the first two announce their retry as on a single pool, the
  // third is the switch. (A dying pool may still take one connection and reset it: that attempt
  // ends as a connection of 0 s.)
  const std::size_t before_kill = rec.log_texts().size();
  primary.kill();
  ASSERT_TRUE(drive_until(pools, [&] { return pools.pool_in_use() == 1; }));
  EXPECT_EQ(rec.count("pool " + p + " failed 3 times — switching to backup " + b), 1u);
  std::size_t retries = 0;
  const std::vector<std::string> after_kill = rec.log_texts();
  for (std::size_t i = before_kill; i < after_kill.size(); ++i) {
    const std::string& line = after_kill[i];
    retries += line.starts_with("connection to " + p + " failed, retrying in ") ||
               line.starts_with("disconnected after 0 s — reconnecting in ");
  }
  EXPECT_EQ(retries, 3u);  // the end of the connection that worked, then two failed attempts

  // A share of the primary's job never reaches the backup; the backup's own is accepted there.
  ASSERT_TRUE(wait_job_of(pools, 500000));
  EXPECT_NE(rec.jobs().back().session, primary_job.session);
  EXPECT_GT(rec.jobs().back().seq, primary_job.seq);
  pools.submit(mine(primary_job));
  mine_and_expect_accepted(pools);
  EXPECT_EQ(backup.events("submit").size(), 1u);

  // The primary is back but refuses the login: the try after 60 s fails without a word.
  ASSERT_TRUE(primary.start(primary.port(), pool_args(100000)));
  ASSERT_EQ(primary.command(R"(plan {"authorize": "refuse"})"), "ok");
  const std::size_t lines = rec.log_texts().size();
  clock.advance(PoolFailover::kReturnInterval);
  ASSERT_TRUE(drive_until(pools, [&] { return primary.events("authorize").size() == 1; }));
  ASSERT_TRUE(drive_until(pools, [&] { return primary.events("disconnect").size() == 1; }));
  pools.step();
  EXPECT_EQ(pools.pool_in_use(), 1u);
  EXPECT_EQ(rec.log_texts().size(), lines);

  // Accepting again: the next try takes the miner back, and the backup closes after its grace.
  ASSERT_EQ(primary.command(R"(plan {"authorize": "accept"})"), "ok");
  clock.advance(PoolFailover::kReturnInterval);
  ASSERT_TRUE(drive_until(pools, [&] { return pools.pool_in_use() == 0; }));
  EXPECT_EQ(rec.count("pool " + p + " is back — switching to it"), 1u);
  ASSERT_TRUE(wait_job_of(pools, 100000));
  mine_and_expect_accepted(pools);
  EXPECT_TRUE(backup.events("disconnect").empty());
  clock.advance(PoolFailover::kLeaveGrace);
  ASSERT_TRUE(drive_until(pools, [&] { return backup.events("disconnect").size() == 1; }));

  pools.stop();
  // Every share each pool received was its own and good.
  EXPECT_EQ(count_if_event(primary.events("submit"), "verdict", "accepted"), 1u);
  EXPECT_EQ(primary.events("submit").size(), 1u);
  EXPECT_EQ(count_if_event(backup.events("submit"), "verdict", "accepted"), 1u);
}

// A refused login counts as a failed attempt; the contribution's login goes with the switch and
// its end logs the user in again on the pool in use, not on the primary.
TEST_F(Failover, LeavesAPrimaryThatRefusesTheLoginAndKeepsTheLoginInForce) {
  PoolProcess primary(pool_args(100000));
  PoolProcess backup(pool_args(500000));
  ASSERT_TRUE(primary.ok() && backup.ok());
  ASSERT_EQ(primary.command(R"(plan {"authorize": "refuse"})"), "ok");
  PoolFailover pools({loopback_pool(primary.port()), loopback_pool(backup.port())});
  start(pools, login(kDeveloper));

  ASSERT_TRUE(wait_job_of(pools, 500000));
  EXPECT_EQ(count_if_event(primary.events("authorize"), "login", kDeveloper + ".rig1"), 3u);
  mine_and_expect_accepted(pools);

  pools.stop();
  pools.start(login(kUser));
  ASSERT_TRUE(drive_until(pools, [&] { return backup.events("authorize").size() == 2; }));
  EXPECT_EQ(count_if_event(backup.events("authorize"), "login", kUser + ".rig1"), 1u);
  EXPECT_EQ(primary.events("authorize").size(), 3u);
  EXPECT_EQ(pools.pool_in_use(), 1u);
}

// A pool that takes the connection and never answers fails each attempt at the answer limit.
TEST_F(Failover, LeavesASilentPrimaryAfterThreeAnswerLimits) {
  PoolProcess primary(pool_args(100000));
  PoolProcess backup(pool_args(500000));
  ASSERT_TRUE(primary.ok() && backup.ok());
  ASSERT_EQ(primary.command(R"(plan {"silent": true})"), "ok");
  PoolFailover pools({loopback_pool(primary.port()), loopback_pool(backup.port())});
  const Clock::time_point t0 = clock.now();
  start(pools, login(kUser));

  // Each attempt's subscribe reaches the pool, then the answer limit passes.
  for (std::size_t attempt = 1; attempt <= 3; ++attempt) {
    ASSERT_TRUE(drive_until(pools, [&] { return primary.events("subscribe").size() == attempt; }));
    clock.advance(kAnswerLimit + 1s);
  }
  ASSERT_TRUE(drive_until(pools, [&] { return pools.pool_in_use() == 1; }));
  // Three answer limits; a connection that lasted that long is retried at once.
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - t0);
  EXPECT_EQ(took.count(), 3 * (kAnswerLimit.count() + 1));
  EXPECT_EQ(primary.events("subscribe").size(), 3u);
  ASSERT_TRUE(wait_job_of(pools, 500000));
  mine_and_expect_accepted(pools);
}

// With one pool nothing changes: the backoff doubles up to its cap, and nothing is left.
TEST_F(Failover, OnePoolRetriesAsTheClientAlwaysHas) {
  const int port = unused_loopback_port();
  PoolFailover pools({loopback_pool(port)});
  start(pools, login(kUser));
  const std::string prefix = "connection to 127.0.0.1:" + std::to_string(port) + " failed, retrying in ";
  ASSERT_TRUE(drive_until(pools, [&] { return rec.log_texts().size() >= 7; }));
  pools.stop();
  const std::vector<std::string> lines = rec.log_texts();
  const std::vector<std::string> expected = {prefix + "1 s", prefix + "2 s", prefix + "4 s",
                                             prefix + "8 s", prefix + "16 s", prefix + "32 s",
                                             prefix + "30 s"};
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 7), expected);
  EXPECT_EQ(pools.pool_in_use(), 0u);
}

}  // namespace
}  // namespace tavo::test
