// The soak run (scripts/soak.sh): the test-seam build of the miner mines against the test pool for
// SOAK_SECONDS (default 60) after tuning, with the contribution phase switched on about five
// seconds into the run and SOAK_RECONNECTS (default 3) reconnections forced by the pool, spread
// over the run and each of a different kind. Built with the sanitizers, the miner's exit runs
// LeakSanitizer: anything left allocated fails the run, as does any other report. Resident memory
// is sampled every second and printed, so long runs by hand show whether it stays flat.
//
// Not part of the CTest suite: the script builds and runs it on its own.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

long env_number(const char* name, long fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::atol(text) : fallback;
}

TEST(Soak, MiningWithReconnectsAndAContributionSwitchLeaksNothing) {
  const long seconds = env_number("SOAK_SECONDS", 60);
  const long reconnects = env_number("SOAK_RECONNECTS", 3);
  PoolProcess pool({"--difficulty", "1/4096", "--job-interval", "5", "--block-every", "3"});
  ASSERT_TRUE(pool.ok());

  test::ProcessLaunch launch = test::fault_miner({"-o", test::loopback(pool.port()), "-u",
                                             "vx1qsoakrunner.rig1"});
  launch.argv[0] = TAVO_BUILD_DIR "/tavo-vornic-qrb-seams";
  // The supervision clock starts 5875 s late: the contribution phase begins about 5 s in.
  launch.set_env.emplace_back("TAVO_TEST_ELAPSED_OFFSET", "5875");
  ChildProcess child;
  ASSERT_TRUE(child.start(launch));
  ASSERT_TRUE(child.wait_for("auto-tuned: profile ", 900s)) << child.out();
  ASSERT_TRUE(child.wait_for("] fee   2% dev contribution (120 s)\n", 60s)) << child.out();

  // Each forced reconnection is of another kind: the pool closes, the pool asks, the stream
  // breaks the line limit.
  const std::vector<std::string> kinds = {"close", "reconnect", "trickle 70000"};
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t first_rss = 0, peak_rss = 0, last_rss = 0;
  long done = 0;
  for (long second = 1; second <= seconds; ++second) {
    test::pump_for(child, std::chrono::duration_cast<std::chrono::milliseconds>(
                              start + std::chrono::seconds(second) - std::chrono::steady_clock::now()));
    const test::Memory m = test::memory_of(child.pid());
    ASSERT_GT(m.rss_kib, 0u) << "the miner ended\n" << child.out() << child.err();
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

  child.signal(SIGTERM);
  const ProcessResult r = child.wait(120s);
  EXPECT_TRUE(r.exited) << "signal " << r.term_signal;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find("LeakSanitizer"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;

  const std::size_t connections = pool.events("connect").size();
  const test::SubmitSummary s = test::summarize_submits(pool.events("submit"));
  std::printf("soak: %ld s of mining, %zu connections (%ld forced reconnections, one contribution "
              "switch), %d shares (%d accepted, %d stale, %d invalid); resident memory %llu KiB "
              "first, %llu peak, %llu last; sanitizer reports: %s\n",
              seconds, connections, reconnects, s.total, s.accepted, s.stale, s.invalid,
              static_cast<unsigned long long>(first_rss), static_cast<unsigned long long>(peak_rss),
              static_cast<unsigned long long>(last_rss), r.err.empty() ? "none" : "SEE ABOVE");
  // The first connection, the developer's login, then one per forced reconnection.
  EXPECT_GE(connections, static_cast<std::size_t>(2 + reconnects));
  EXPECT_EQ(s.invalid, 0);
  EXPECT_EQ(s.malformed, 0);
  EXPECT_EQ(s.duplicate, 0);
  EXPECT_GT(s.accepted, 0);
}

}  // namespace
}  // namespace tavo
