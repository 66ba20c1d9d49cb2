// The developer contribution of a whole run, in process: the run is assembled as the program
// assembles it, against the test pool over loopback, and its supervision loop runs on a clock the
// test drives, so the phase that begins 98 minutes into a run begins at the second wake-up and its
// 120 counted wake-ups pass in a few seconds. Standard output, where the run writes its lines, is
// caught in a file for the checks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "app/console.h"
#include "app/run.h"
#include "app/supervisor.h"
#include "tests/e2e/pool_process.h"
#include "tests/e2e/run_harness.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace tavo {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDeveloper = "vx1qt6mz0am9k9k8eswgqrw4g60eh6xvrasayxknhd";

// Sends standard output to a file until finish(); text() reads what was written so far. A failed
// test gets the caught text (its own failure messages included) shown on the real output.
class StdoutCapture {
 public:
  explicit StdoutCapture(std::string path) : path_(std::move(path)) {
    std::fflush(stdout);
    saved_ = dup(1);
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    close(fd);
  }
  ~StdoutCapture() { finish(); }

  void finish() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    saved_ = -1;
    if (::testing::Test::HasFailure()) std::fputs(text().c_str(), stdout);
  }

  std::string text() const {
    std::ifstream in(path_);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
  }

 private:
  const std::string path_;
  int saved_ = -1;
};

// The run's duties, passed on unchanged; after each report-free pass the test may end the loop.
class WatchedRun final : public PassDuties {
 public:
  WatchedRun(Run& run, std::atomic<bool>& stop, std::function<bool()> done)
      : run_(run), stop_(stop), done_(std::move(done)) {}

  bool health_and_sample() override { return run_.health_and_sample(); }
  void contribution_step(std::int64_t elapsed_s) override {
    run_.contribution_step(elapsed_s);
    if (done_()) stop_.store(true);
  }
  bool any_mining() override { return run_.any_mining(); }
  void report(std::int64_t elapsed_s) override { run_.report(elapsed_s); }

 private:
  Run& run_;
  std::atomic<bool>& stop_;
  const std::function<bool()> done_;
};

TEST(Contribution, PhaseMinesForTheDevelopersThenReturnsToTheUser) {
  // Only the plain profiles tune, so the run mines within seconds (the stand-in reads this once).
  setenv("TAVO_CPU_FAULTS", "wrong=il", 1);
  // Shares every second or so, so the phase of 120 short wake-ups finds some.
  test::PoolProcess pool({"--difficulty", "1/4096"});
  ASSERT_TRUE(pool.ok());
  test::TempDir dir;
  Options options = test::run_options(pool.port(), "vx1quseraddress.rig7");
  ASSERT_FALSE(options.host.empty());

  const Palette palette = Palette::make(false);
  Console console(palette.grey, palette.reset);
  StdoutCapture out(dir.file("stdout"));
  std::string before_loop;
  std::string next_share;   // the user's next counted share after the phase
  LoopResult result;
  {
    tavo::Run run(options, palette, console);
    ASSERT_TRUE(run.select_devices());
    run.start();
    ASSERT_TRUE(test::eventually([&] { return run.any_mining(); }, 300s)) << out.text();

    // The first wake-up is 5,879 s into the run, the second starts the phase. Each wake-up lasts
    // 50 ms; 8,000 of them (far more than the phase's at most 360) bound the loop.
    test::SkippingClock clock(5878s, 50ms);
    std::atomic<bool> stop{false};
    std::uint32_t passes = 0;
    WatchedRun watched(run, stop, [&] {
      if (++passes >= 8000) return true;
      const std::string text = out.text();
      const std::size_t back = text.find("] fee   back to your wallet\n");
      if (back == std::string::npos) return false;
      if (next_share.empty()) {
        const std::size_t before = test::count_of(text.substr(0, back), "] share accepted (");
        next_share = "] share accepted (" + std::to_string(before + 1) + "/0)\n";
      }
      return text.find(next_share, back) != std::string::npos;
    });
    result = supervise(stop, clock, watched);
    run.stop();
  }
  out.finish();
  const std::string text = out.text();
  EXPECT_FALSE(result.all_lost) << text;

  // The switch comes at the second wake-up and the phase lasts 120 counted ones at least.
  const std::size_t phase = text.find("] fee   2% dev contribution (120 s)\n");
  const std::size_t back = text.find("] fee   back to your wallet\n");
  ASSERT_NE(phase, std::string::npos) << text;
  ASSERT_NE(back, std::string::npos) << text;
  ASSERT_LT(phase, back);
  EXPECT_GE(result.ticks, 2u + 120u);
  // No share line while the phase ran; the user's count goes on after it as if it had not been.
  EXPECT_GT(text.find("] share ", phase), back) << text;
  ASSERT_FALSE(next_share.empty());
  EXPECT_NE(text.find(next_share, back), std::string::npos) << text;

  // The same pool, the developers' login in between, the user's again after.
  std::vector<std::string> logins;
  for (const JsonValue& a : pool.events("authorize")) logins.push_back(get_string(a, "login", ""));
  EXPECT_EQ(logins, (std::vector<std::string>{"vx1quseraddress.rig7", kDeveloper,
                                              "vx1quseraddress.rig7"}));
  int developer_shares = 0;
  for (const JsonValue& s : pool.events("submit")) {
    if (get_string(s, "login", "") == kDeveloper && get_string(s, "verdict", "") == "accepted") {
      ++developer_shares;
    }
  }
  EXPECT_GT(developer_shares, 0);
}

}  // namespace
}  // namespace tavo
