// Load: a pool that floods the miner with mining.notify (1,000 a second for ten seconds, two new
// blocks among them). The miner's memory must stay where it was while it only mined, it must
// follow the newest job, and nothing it submits may belong to a block the pool has left once the
// miner could know it. The figures (resident memory before, during and after) are printed and
// kept as test properties.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/fault_support.h"
#include "tests/e2e/pool_process.h"

namespace tavo {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::PoolProcess;
using test::ProcessResult;

using test::kShareTimeout;
constexpr int kFloodRate = 1000;
constexpr int kFloodSeconds = 10;
// Resident memory may move by allocator noise; a leak of one byte per job would not hide below
// this, and a copy of every job kept (hundreds of bytes each) would be far above it.
constexpr std::uint64_t kFlatKib = 8 * 1024;
// A share found on the old block may cross the new block's notification on the wire; after this
// long the miner has long known better.
constexpr double kStaleGraceSeconds = 1.0;

double time_of(const JsonValue& event) { return get_number(event, "t", -1.0); }

TEST(Load, NotifyFloodKeepsMemoryFlatAndTheMinerOnTheNewestJob) {
  PoolProcess pool(test::kBusyPool);
  ASSERT_TRUE(pool.ok());
  ChildProcess child;
  test::start_mining(child, test::fault_miner({"-o", test::loopback(pool.port()), "-u", "vx1qflood"}),
                     "share accepted (2/0)");

  // Five seconds of plain mining: the reference.
  std::uint64_t idle_peak = 0;
  for (int i = 0; i < 50; ++i) {
    test::pump_for(child, 100ms);
    idle_peak = std::max(idle_peak, test::memory_of(child.pid()).rss_kib);
  }
  const std::uint64_t idle_hwm = test::memory_of(child.pid()).peak_kib;
  ASSERT_GT(idle_peak, 0u);

  ASSERT_EQ(pool.command("flood " + std::to_string(kFloodRate) + " " + std::to_string(kFloodSeconds)),
            "ok 1");
  const auto flood_start = std::chrono::steady_clock::now();
  std::uint64_t flood_peak = 0;
  std::uint64_t rss_at_3s = 0;
  int new_blocks = 0;
  // The pool's log is read only once the flood should be over: reading it is not free.
  for (int turn = 0;; ++turn) {
    const auto into = std::chrono::steady_clock::now() - flood_start;
    if (into >= std::chrono::seconds(kFloodSeconds) && turn % 5 == 0 &&
        !pool.events("flood_done").empty()) {
      break;
    }
    ASSERT_LT(into, 120s) << "the flood never ended";
    test::pump_for(child, 100ms);
    const std::uint64_t rss = test::memory_of(child.pid()).rss_kib;
    flood_peak = std::max(flood_peak, rss);
    if (rss_at_3s == 0 && into >= 3s) rss_at_3s = rss;
    if ((new_blocks == 0 && into >= 3s) || (new_blocks == 1 && into >= 6s)) {
      ASSERT_EQ(pool.command("newblock").rfind("ok", 0), 0u);
      ++new_blocks;
    }
  }
  const std::uint64_t rss_at_end = test::memory_of(child.pid()).rss_kib;
  const double flood_done = time_of(pool.events("flood_done").front());

  // After the flood the miner must reach the last job, and from a second after the last
  // notification on it submits for the newest block only. A batch started on an earlier job of
  // that block may still end with shares for that job: they are as good as the newest job's, and
  // on a loaded machine a batch takes longer than that second.
  std::map<std::string, double> height_of;
  std::string last_job;
  double last_notify = 0;
  for (const JsonValue& n : pool.events("notify")) {
    last_job = get_string(n, "job_id", "");
    last_notify = time_of(n);
    height_of[last_job] = get_number(n, "height", -1);
  }
  const double newest_height = height_of[last_job];
  auto late_submits = [&] {
    std::vector<JsonValue> late;
    for (JsonValue& s : pool.events("submit")) {
      if (time_of(s) > last_notify + 1.0) late.push_back(std::move(s));
    }
    return late;
  };
  auto reached_last_job = [&] {
    for (const JsonValue& s : late_submits()) {
      if (get_string(s, "job_id", "") == last_job) return true;
    }
    return false;
  };
  ASSERT_TRUE(test::eventually([&] {
    test::pump_for(child, 10ms);
    return reached_last_job();
  }, kShareTimeout)) << child.out();
  const std::uint64_t after_hwm = test::memory_of(child.pid()).peak_kib;
  for (const JsonValue& s : late_submits()) {
    const std::string job = get_string(s, "job_id", "");
    ASSERT_EQ(height_of.count(job), 1u) << "share for a job never announced: " << job;
    EXPECT_EQ(height_of[job], newest_height) << "job " << job << " submitted at t=" << time_of(s);
  }

  child.signal(SIGTERM);
  const ProcessResult r = child.wait(30s);
  EXPECT_TRUE(r.exited && r.exit_code == 0);
  EXPECT_EQ(r.err, "");

  // Stale shares only in the moment a new block crossed them on the wire.
  std::vector<double> block_changes;
  double last_height = -1;
  for (const JsonValue& n : pool.events("notify")) {
    if (get_number(n, "height", 0) != last_height) block_changes.push_back(time_of(n));
    last_height = get_number(n, "height", 0);
  }
  int stale = 0;
  for (const JsonValue& s : pool.events("submit")) {
    if (get_string(s, "reason", "") != "stale") continue;
    ++stale;
    double since = 1e9;
    for (const double b : block_changes) {
      if (b <= time_of(s)) since = time_of(s) - b;
    }
    EXPECT_LE(since, kStaleGraceSeconds) << "stale share submitted at t=" << time_of(s);
  }
  test::SubmitSummary summary = test::summarize_submits(pool.events("submit"));
  EXPECT_EQ(summary.invalid, 0);
  EXPECT_EQ(summary.malformed, 0);
  EXPECT_EQ(summary.duplicate, 0);
  EXPECT_EQ(summary.unknown_job, 0);
  EXPECT_EQ(new_blocks, 2);
  EXPECT_GE(pool.events("notify").size(), static_cast<std::size_t>(kFloodRate * kFloodSeconds));

  std::printf("flood: %zu notifications in %.1f s; resident memory KiB: mining %llu, flood peak "
              "%llu (at 3 s %llu, at the end %llu); peak of the process before %llu, after %llu; "
              "%d stale of %d shares\n",
              pool.events("notify").size(), flood_done - time_of(pool.events("flood").front()),
              static_cast<unsigned long long>(idle_peak), static_cast<unsigned long long>(flood_peak),
              static_cast<unsigned long long>(rss_at_3s), static_cast<unsigned long long>(rss_at_end),
              static_cast<unsigned long long>(idle_hwm), static_cast<unsigned long long>(after_hwm),
              stale, summary.total);
  ::testing::Test::RecordProperty("idle_rss_kib", std::to_string(idle_peak));
  ::testing::Test::RecordProperty("flood_peak_rss_kib", std::to_string(flood_peak));
  if (test::kSanitizedBuild) return;  // figures printed above; leaks are LeakSanitizer's to find
  EXPECT_LE(flood_peak, idle_peak + kFlatKib);
  EXPECT_LE(rss_at_end, rss_at_3s + kFlatKib / 4) << "memory grew with the number of jobs";
}

}  // namespace
}  // namespace tavo
