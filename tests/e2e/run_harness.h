// The program's run assembled inside a test process, as app/program.cpp assembles it, against the
// test pool: the options of a plain command line, and a clock for the supervision loop that can
// skip the 98 minutes before the contribution phase and shorten each one-second wake-up in real
// time. One test thread drives the clock; the run's own threads never read it.
#pragma once

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "app/options.h"
#include "base/clock.h"

namespace tavo::test {

// "-o 127.0.0.1:<port> -u <user>[.worker] --no-color", parsed as the program parses it.
inline Options run_options(int port, const std::string& user) {
  const std::string url = "127.0.0.1:" + std::to_string(port);
  const char* argv[] = {"tavo-vornic-qrb", "-o", url.c_str(), "-u", user.c_str(), "--no-color"};
  Options options;
  if (!parse_options(6, argv, options)) options.host.clear();
  return options;
}

// Reads a starting instant, then moves `head_start` ahead at the first sleep: the loop sees a run
// that has been going that long. Each sleep of d moves the clock d on and waits `real_pause` of
// real time (all of d when none is given), for the pool client and the workers to get on.
class SkippingClock final : public Clock {
 public:
  SkippingClock(duration head_start, std::optional<duration> real_pause)
      : head_start_(head_start), real_pause_(real_pause) {}

  time_point now() override { return now_; }

  void sleep_for(duration d) override {
    Clock::steady().sleep_for(real_pause_.value_or(d));
    now_ += d + head_start_;
    head_start_ = duration::zero();
  }

 private:
  duration head_start_;
  const std::optional<duration> real_pause_;
  time_point now_ = Clock::steady().now();
};

}  // namespace tavo::test
