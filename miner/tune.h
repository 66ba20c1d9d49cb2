// Self-check and auto-tune of one device, whichever back end serves it: every kernel of the
// context's table (each profile in each form) is proved against the CPU reference hash on a fixed
// test header, the exact ones are timed (every form where they can differ in speed), and the
// fastest becomes the worker's KernelChoice with a batch size of about a tenth of a second of its
// work.
//
// Everything here runs on the calling worker's thread with that worker's device context; the one
// shared state is the CPU's side of the self-check, computed once under std::call_once. `running`
// is read to notice a stop between profiles and inside the benchmark loop.
// Launches are timed on the Clock given (the steady clock unless a test drives its own).
// The helpers at the end are pure functions.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.h"
#include "gpu/device_context.h"
#include "gpu/djob.h"
#include "miner/tune_settings.h"
#include "work/job.h"

namespace tavo {

inline constexpr char kNoExactProfile[] =
    "no kernel profile passed the exactness check on this card";

// How a tune ends: `end` ok when choice, rate and batch_size are set; kInterrupted when
// `running` was cleared (nothing is then in flight); kNoExactProfile when every kernel differed
// from the CPU; otherwise the device's failure.
struct TuneResult {
  DeviceResult end = DeviceResult::failure(DeviceFault::kInterrupted, "not tuned");
  KernelChoice choice;            // the profile and the form it runs in
  double rate = 0.0;              // hashes per second of that choice
  std::uint32_t batch_size = 0;
};

// Proves every profile in every form and times the exact ones in order: every form, or the first
// exact one standing for all (settings.time_every_form, else the table's). Leaves nothing in
// flight on the context.
TuneResult auto_tune(DeviceContext& ctx, const std::atomic<bool>& running,
                     const TuneSettings& settings, Clock& clock = Clock::steady());

// One check run of 4 x granularity values centred on value 0, with every 37th value compared to
// the CPU; then one batch of the kernel's own search over at least 8,192 values centred on 0, with
// a target that lets about 32 through, whose candidates must be exactly the CPU's. Ok when exact,
// kInexact when not, else the device's failure. The CPU's side of a run depends only on the
// kernel's granularity and nonce order: it is computed once per process, by the first caller
// (other callers wait for it). `lanes` is scratch space, resized as needed.
DeviceResult self_check(DeviceContext& ctx, KernelChoice choice,
                        std::vector<std::uint64_t>& lanes);

// Untimed launches of `choice` for settings.warmup_seconds (at least one), growing until one
// takes settings.min_launch_seconds. On success `rate` holds the hashes per second of the
// launches of the final size; kInterrupted when `running` was cleared.
DeviceResult warm_up(DeviceContext& ctx, KernelChoice choice, const std::atomic<bool>& running,
                     const TuneSettings& settings, double& rate, Clock& clock = Clock::steady());

// The size of a timed launch: granularity x settings.bench_blocks, or more when that is less
// than settings.min_launch_seconds of work at `warm_rate`; a multiple of `g`, at most 2^31.
std::uint32_t timed_launch_size(double warm_rate, std::uint32_t g, const TuneSettings& settings);

// For `choice`: one untimed launch (kernel look-up), then timed launches of
// timed_launch_size(warm_rate) until `settings.bench_seconds` have passed. On success `rate`
// holds hashes per second; otherwise it is left alone.
DeviceResult benchmark(DeviceContext& ctx, KernelChoice choice, const std::atomic<bool>& running,
                       const TuneSettings& settings, double& rate, double warm_rate = 0.0,
                       Clock& clock = Clock::steady());

// The best profile and form so far: a later candidate wins only with a strictly higher rate, so
// ties keep the lower-numbered profile and, within a profile, the lower-numbered form (considered
// first).
class ProfileRanking {
 public:
  void consider(KernelChoice choice, double rate) {
    if (rate > best_rate_) {
      best_ = choice;
      best_rate_ = rate;
    }
  }
  KernelChoice best() const { return best_; }   // profile -1: none yet
  double best_rate() const { return best_rate_; }

 private:
  KernelChoice best_;
  double best_rate_ = 0.0;
};

// The fixed header of the self-check and benchmark: byte k is (11 + 37k) mod 256.
Header tune_test_header();

// Whole nonces of 0.1 s at `rate`, rounded down to a multiple of `granularity`, at least 256
// granules and at most the largest multiple of `granularity` not above 2^31.
std::uint32_t batch_size_for(double rate, std::uint32_t granularity);

// The status line of a tuned worker: profile shown from 1, rate in MH/s with two decimals.
std::string tuned_status(int profile, double rate);

}  // namespace tavo
