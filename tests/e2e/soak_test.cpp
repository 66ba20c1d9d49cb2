// The soak run (scripts/soak.sh): the program's run, assembled in this process as the program
// assembles it, mines against the test pool for SOAK_SECONDS (default 60) after tuning, its
// supervision loop on a clock that starts 5875 s in so that the contribution phase switches on
// about five seconds into the run, while the pool forces SOAK_RECONNECTS (default 3)
// reconnections, spread over the run and each of a different kind. Built with the sanitizers, the
// process's exit runs LeakSanitizer: anything left allocated fails the run, and any other report
// ends it. Resident memory is sampled every second and printed, so long runs by hand show whether
// it stays flat.
//
// Not part of the CTest suite: the script builds and runs it on its own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/console.h"
#include "app/run.h"
#include "app/supervisor.h"
#include "tests/e2e/fault_support.h"
#include "tests/e2e/pool_process.h"
#include "tests/e2e/run_harness.h"

namespace tavo {
namespace {

using namespace std::chrono_literals;
using test::PoolProcess;

constexpr const char* kDeveloper = "vx1qt6mz0am9k9k8eswgqrw4g60eh6xvrasayxknhd";

long env_number(const char* name, long fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::atol(text) : fallback;
}

TEST(Soak, MiningWithReconnectsAndAContributionSwitchLeaksNothing) {
  const long seconds = env_number("SOAK_SECONDS", 60);
  const long reconnects = env_number("SOAK_RECONNECTS", 3);
  PoolProcess pool({"--difficulty", "1/4096", "--job-interval", "5", "--block-every", "3"});
  ASSERT_TRUE(pool.ok());

  // Only the plain profiles tune (the stand-in reads this once, at its first call).
  setenv("TAVO_CPU_FAULTS", "wrong=il", 1);
  Options options = test::run_options(pool.port(), "vx1qsoakrunner.rig1");
  ASSERT_FALSE(options.host.empty());
  const Palette palette = Palette::make(false);
  Console console(palette.grey, palette.reset);
  tavo::Run run(options, palette, console);
  ASSERT_TRUE(run.select_devices());
  run.load_monitor();
  run.start();
  std::atomic<bool> stop{false};
  LoopResult result;
  test::SkippingClock clock(std::chrono::seconds(5875), std::nullopt);
  std::thread loop([&] { result = supervise(stop, clock, run); });
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& loop;
    ~Joiner() {
      stop.store(true);
      if (loop.joinable()) loop.join();
    }
  } joiner{stop, loop};
  const auto developer_login = [&] {
    for (const JsonValue& a : pool.events("authorize")) {
      if (get_string(a, "login", "") == kDeveloper) return true;
    }
    return false;
  };
  ASSERT_TRUE(test::eventually([&] { return run.any_mining(); }, 900s));
  ASSERT_TRUE(test::eventually(developer_login, 60s));

  // Each forced reconnection is of another kind: the pool closes, the pool asks, the stream
  // breaks the line limit.
  const std::vector<std::string> kinds = {"close", "reconnect", "trickle 70000"};
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t first_rss = 0, peak_rss = 0, last_rss = 0;
  long done = 0;
  for (long second = 1; second <= seconds; ++second) {
    std::this_thread::sleep_until(start + std::chrono::seconds(second));
    const test::Memory m = test::memory_of(getpid());
    ASSERT_GT(m.rss_kib, 0u);
    if (first_rss == 0) first_rss = m.rss_kib;
    peak_rss = std::max(peak_rss, m.rss_kib);
    last_rss = m.rss_kib;
    if (done < reconnects && second >= seconds * (done + 1) / (reconnects + 1)) {
      const std::string kind = kinds[static_cast<std::size_t>(done) % kinds.size()];
      EXPECT_EQ(pool.command(kind).rfind("ok 1", 0), 0u) << kind;
      ++done;
    }
    if (second % 60 == 0 || second == seconds) {
      std::printf("soak: %ld s, resident %llu KiB (first %llu, peak %llu)\n", second,
                  static_cast<unsigned long long>(m.rss_kib),
                  static_cast<unsigned long long>(first_rss),
                  static_cast<unsigned long long>(peak_rss));
      std::fflush(stdout);
    }
  }

  stop.store(true);
  loop.join();
  run.stop();
  EXPECT_FALSE(result.all_lost);

  const std::size_t connections = pool.events("connect").size();
  const test::SubmitSummary s = test::summarize_submits(pool.events("submit"));
  std::printf("soak: %ld s of mining, %zu connections (%ld forced reconnections, one contribution "
              "switch), %d shares (%d accepted, %d stale, %d invalid); resident memory %llu KiB "
              "first, %llu peak, %llu last\n",
              seconds, connections, reconnects, s.total, s.accepted, s.stale, s.invalid,
              static_cast<unsigned long long>(first_rss), static_cast<unsigned long long>(peak_rss),
              static_cast<unsigned long long>(last_rss));
  // The first connection, the developer's login, then one per forced reconnection.
  EXPECT_GE(connections, static_cast<std::size_t>(2 + reconnects));
  EXPECT_EQ(s.invalid, 0);
  EXPECT_EQ(s.malformed, 0);
  EXPECT_EQ(s.duplicate, 0);
  EXPECT_GT(s.accepted, 0);
}

}  // namespace
}  // namespace tavo
