// Self-check and auto-tune of one device: every kernel profile is proved in both rotation forms
// against the CPU reference hash on a fixed test header, the exact ones are timed (both forms
// where they can differ in speed), and the fastest becomes the worker's profile and form with a
// batch size of about a tenth of a second of its work.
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
#include "gpu/djob.h"
#include "gpu/profiles.h"
#include "miner/tune_settings.h"
#include "work/job.h"

namespace tavo {

class DeviceContext;

inline constexpr char kNoExactProfile[] =
    "no kernel profile passed the exactness check on this card";

enum class TuneEnd {
  Tuned,            // profile, rate and batch_size are set
  Stopped,          // `running` was cleared; nothing is in flight
  NoExactProfile,   // every profile differed from the CPU
  DeviceError,      // a device call failed; its text is the context's last_error
};

struct TuneResult {
  TuneEnd end = TuneEnd::Stopped;
  int profile = -1;
  Rot rot = Rot::kFunnel;         // the form `profile` runs in
  double rate = 0.0;              // hashes per second of `profile` in that form
  std::uint32_t batch_size = 0;
};

// Proves every profile in both forms and times the exact ones in order: both forms, or the first
// exact one standing for both (settings.time_both_forms). Leaves nothing in flight on the context.
TuneResult auto_tune(DeviceContext& ctx, const std::atomic<bool>& running,
                     const TuneSettings& settings, Clock& clock = Clock::steady());

enum class CheckEnd { Exact, Inexact, DeviceError };

// One check run of 4 x granularity indices centred on index 0, with every 37th index compared to
// the CPU; then one batch of the profile's own search kernel over at least 8,192 indices centred
// on 0, with a target that lets about 32 through, whose candidates must be exactly the CPU's.
// Both in rotation form `rot`. The CPU's side of a profile's runs is the same for both forms and
// every device: it is computed once per process, by the first caller (other callers wait for it).
// `lanes` is scratch space, resized as needed.
CheckEnd self_check(DeviceContext& ctx, int profile, Rot rot, std::vector<std::uint64_t>& lanes);

enum class BenchEnd { Done, Stopped, DeviceError };

// Untimed launches of `profile` in form `rot` for settings.warmup_seconds (at least one),
// growing until one takes settings.min_launch_seconds. On Done, `rate` holds the hashes per
// second of the launches of the final size.
BenchEnd warm_up(DeviceContext& ctx, int profile, Rot rot, const std::atomic<bool>& running,
                 const TuneSettings& settings, double& rate, Clock& clock = Clock::steady());

// The size of a timed launch: granularity x settings.bench_blocks, or more when that is less
// than settings.min_launch_seconds of work at `warm_rate`; a multiple of `g`, at most 2^31.
std::uint32_t timed_launch_size(double warm_rate, std::uint32_t g, const TuneSettings& settings);

// For `profile` in form `rot`: one untimed launch (kernel look-up), then timed launches of
// timed_launch_size(warm_rate) until `settings.bench_seconds` have passed. On Done, `rate` holds
// hashes per second; otherwise it is left alone.
BenchEnd benchmark(DeviceContext& ctx, int profile, Rot rot, const std::atomic<bool>& running,
                   const TuneSettings& settings, double& rate, double warm_rate = 0.0,
                   Clock& clock = Clock::steady());

// The best profile and form so far: a later candidate wins only with a strictly higher rate, so
// ties keep the lower-numbered profile and, within a profile, the funnel form (considered first).
class ProfileRanking {
 public:
  void consider(int profile, Rot rot, double rate) {
    if (rate > best_rate_) {
      best_profile_ = profile;
      best_rot_ = rot;
      best_rate_ = rate;
    }
  }
  int best_profile() const { return best_profile_; }   // -1: none yet
  Rot best_rot() const { return best_rot_; }
  double best_rate() const { return best_rate_; }

 private:
  int best_profile_ = -1;
  Rot best_rot_ = Rot::kFunnel;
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
