#include "miner/tune.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <vector>

#include "gpu/device_context.h"
#include "gpu/profiles.h"
#include "work/pow.h"

namespace tavo {

namespace {

// Sampling every 37th index keeps the CPU's share of a check small while the samples still reach
// both ends of the run and the wrap of the index through 0.
constexpr std::uint32_t kCheckStride = 37;
constexpr std::uint32_t kCheckGranules = 4;
// The search check's range (at least a granule) and the candidates its target lets through on
// average: enough to exercise the test and the append, few enough for the 63 result slots.
constexpr std::uint32_t kSearchCheckNonces = 8192;
constexpr unsigned kSearchCheckExpectedBits = 5;   // 32 candidates
constexpr double kBatchSeconds = 0.1;
constexpr double kMinBatchGranules = 256.0;
constexpr double kMaxBatch = 2147483648.0;   // 2^31

double seconds_of(Clock& clock) {
  return std::chrono::duration<double>(clock.now().time_since_epoch()).count();
}

// `blocks` x granularity, kept to a 32-bit multiple of the granularity (at most 2^31).
std::uint32_t launch_of_blocks(std::uint64_t blocks, std::uint32_t g) {
  const std::uint64_t max_blocks = (std::uint64_t{1} << 31) / g;
  if (blocks < 1) blocks = 1;
  if (blocks > max_blocks) blocks = max_blocks;
  return static_cast<std::uint32_t>(blocks * g);
}

// The warm-up launch size: granularity x settings.bench_blocks.
std::uint32_t bench_launch(std::uint32_t g, const TuneSettings& settings) {
  return launch_of_blocks(settings.bench_blocks, g);
}

// The check run: kCheckGranules granules centred on index 0 (2^32 - count/2 is its first index).
std::uint32_t check_count(int profile) { return kCheckGranules * granularity(profile); }
std::uint32_t check_base(int profile) { return 0u - check_count(profile) / 2; }

// The search check's run: at least kSearchCheckNonces indices, whole granules, centred on 0, with
// a target of the form 2^k - 1 that lets about 2^kSearchCheckExpectedBits through: the plain
// kernels' comparison and the interleaved kernels' leading-zero masks read it alike, so one CPU
// rule serves every profile.
struct SearchRun {
  std::uint32_t count;
  std::uint32_t base;
  std::uint64_t target;
};
SearchRun search_run(int profile) {
  const std::uint32_t g = granularity(profile);
  const std::uint32_t count = g * ((kSearchCheckNonces + g - 1) / g);
  const unsigned k = 64 + kSearchCheckExpectedBits - (std::bit_width(count) - 1);
  return {count, 0u - count / 2, (std::uint64_t{1} << k) - 1};
}

// What the CPU says of a profile's check runs. It is the same for both rotation forms and for
// every card, so each profile's is worked out once per process, by the first worker to need it.
struct CheckReference {
  std::vector<std::uint64_t> sampled;      // lane 3 of every kCheckStride-th index of the check run
  std::vector<std::uint32_t> candidates;   // the search run's passing header nonces, sorted
};

CheckReference compute_reference(int profile) {
  CheckReference ref;
  Header header = tune_test_header();
  const std::uint32_t count = check_count(profile);
  const std::uint32_t base = check_base(profile);
  for (std::uint32_t j = 0; j < count; j += kCheckStride) {
    set_header_nonce(header, nonce_map(profile, base + j));
    ref.sampled.push_back(digest_lane3(pow_hash(header)));
  }
  const SearchRun run = search_run(profile);
  for (std::uint32_t j = 0; j < run.count; ++j) {
    const std::uint32_t nonce = nonce_map(profile, run.base + j);
    set_header_nonce(header, nonce);
    if (digest_lane3(pow_hash(header)) <= run.target) ref.candidates.push_back(nonce);
  }
  std::sort(ref.candidates.begin(), ref.candidates.end());
  return ref;
}

const CheckReference& check_reference(int profile) {
  static std::once_flag once[kProfileCount];
  static CheckReference refs[kProfileCount];
  std::call_once(once[profile], [profile] { refs[profile] = compute_reference(profile); });
  return refs[profile];
}

// The lanes of the check path come from a kernel that neither tests a target nor appends: a fault
// of the search loop, its candidate test or its append would pass that check and lose shares
// without a trace (the CPU re-check drops false candidates, never finds missed ones). So the
// profile's own search kernel runs over a range around the wrap of the index through 0, and its
// candidates must be exactly the CPU's.
CheckEnd search_check(DeviceContext& ctx, int profile, Rot rot, const CheckReference& ref) {
  const SearchRun run = search_run(profile);
  DRes res;
  if (!ctx.launch_and_collect(profile, make_djob(tune_test_header(), run.target, run.base),
                              run.count, res, rot)) {
    return CheckEnd::DeviceError;
  }
  const std::vector<std::uint32_t>& expected = ref.candidates;
  if (res.count != expected.size()) return CheckEnd::Inexact;
  const std::size_t slots = std::min<std::size_t>(res.count, std::size(res.nonce));
  std::vector<std::uint32_t> reported(res.nonce, res.nonce + slots);
  std::sort(reported.begin(), reported.end());
  if (std::adjacent_find(reported.begin(), reported.end()) != reported.end()) {
    return CheckEnd::Inexact;   // a candidate stored twice
  }
  // Past 63 candidates only the first 63 are stored: each of them must be one of the CPU's.
  return std::includes(expected.begin(), expected.end(), reported.begin(), reported.end())
             ? CheckEnd::Exact
             : CheckEnd::Inexact;
}

}  // namespace

Header tune_test_header() {
  Header h{};
  for (std::size_t k = 0; k < h.size(); ++k) h[k] = static_cast<std::uint8_t>((11 + 37 * k) % 256);
  return h;
}

CheckEnd self_check(DeviceContext& ctx, int profile, Rot rot, std::vector<std::uint64_t>& lanes) {
  const std::uint32_t count = check_count(profile);
  lanes.assign(count, 0);
  const DJob job = make_djob(tune_test_header(), 0, check_base(profile));
  if (!ctx.check(profile, job, count, lanes.data(), rot)) return CheckEnd::DeviceError;

  const CheckReference& ref = check_reference(profile);
  for (std::uint32_t j = 0, i = 0; j < count; j += kCheckStride, ++i) {
    if (ref.sampled[i] != lanes[j]) return CheckEnd::Inexact;
  }
  return search_check(ctx, profile, rot, ref);
}

std::uint32_t timed_launch_size(double warm_rate, std::uint32_t g, const TuneSettings& settings) {
  const std::uint32_t floor = bench_launch(g, settings);
  const double work = warm_rate * settings.min_launch_seconds;
  // Written so that a NaN or infinite rate also lands on the floor or the cap.
  if (!(work > floor)) return floor;
  if (!(work < 4294967296.0)) return launch_of_blocks(std::uint64_t{1} << 32, g);
  return launch_of_blocks(static_cast<std::uint64_t>(std::ceil(work / g)), g);
}

BenchEnd warm_up(DeviceContext& ctx, int profile, Rot rot, const std::atomic<bool>& running,
                 const TuneSettings& settings, double& rate, Clock& clock) {
  const std::uint32_t g = granularity(profile);
  std::uint32_t r = bench_launch(g, settings);
  DJob job = make_djob(tune_test_header(), 0, 0);
  DRes res;
  const double t0 = seconds_of(clock);
  // The rate is taken over every launch of the final size, not the last one alone, so that one
  // launch the host happened to delay does not size all the timed launches that follow.
  double hashes_at_size = 0.0;
  double seconds_at_size = 0.0;
  do {
    if (!running.load()) return BenchEnd::Stopped;
    const double t = seconds_of(clock);
    if (!ctx.launch_and_collect(profile, job, r, res, rot)) return BenchEnd::DeviceError;
    const double seconds = seconds_of(clock) - t;
    job.nonce_base += r;
    hashes_at_size += r;
    seconds_at_size += seconds;
    rate = seconds_at_size > 0 ? hashes_at_size / seconds_at_size : 0.0;
    // Short launches measure their fixed cost more than the card: grow them until they are not.
    if (seconds < settings.min_launch_seconds) {
      r = launch_of_blocks(2ull * r / g, g);
      hashes_at_size = seconds_at_size = 0.0;
    }
  } while (seconds_of(clock) - t0 < settings.warmup_seconds);
  return BenchEnd::Done;
}

BenchEnd benchmark(DeviceContext& ctx, int profile, Rot rot, const std::atomic<bool>& running,
                   const TuneSettings& settings, double& rate, double warm_rate, Clock& clock) {
  const std::uint32_t r = timed_launch_size(warm_rate, granularity(profile), settings);
  DJob job = make_djob(tune_test_header(), 0, 0);
  DRes res;
  // The first launch pays for start-up costs (kernel look-up, clocks ramping up) and is not timed.
  if (!ctx.launch_and_collect(profile, job, r, res, rot)) return BenchEnd::DeviceError;

  const double t0 = seconds_of(clock);
  double hashes = 0.0;
  double elapsed = 0.0;
  for (;;) {
    if (!running.load()) return BenchEnd::Stopped;
    if (!ctx.launch_and_collect(profile, job, r, res, rot)) return BenchEnd::DeviceError;
    job.nonce_base += r;
    hashes += r;
    elapsed = seconds_of(clock) - t0;
    if (elapsed >= settings.bench_seconds) break;
  }
  rate = hashes / elapsed;
  return BenchEnd::Done;
}

TuneResult auto_tune(DeviceContext& ctx, const std::atomic<bool>& running,
                     const TuneSettings& settings, Clock& clock) {
  TuneResult result;
  ProfileRanking ranking;
  std::vector<std::uint64_t> lanes;
  double warm_rate = -1.0;   // not warmed up yet
  const bool time_each_form = settings.time_both_forms.value_or(time_both_rotation_forms());
  for (int p = 0; p < kProfileCount && running.load(); ++p) {
    if ((settings.profile_mask >> p & 1u) == 0) continue;
    bool exact[kRotCount] = {};
    for (Rot rot : kRotForms) {
      const CheckEnd check = self_check(ctx, p, rot, lanes);
      if (check == CheckEnd::DeviceError) {
        // A wait the stop cut short is no fault of the card.
        result.end = ctx.interrupted() ? TuneEnd::Stopped : TuneEnd::DeviceError;
        return result;
      }
      exact[static_cast<int>(rot)] = check == CheckEnd::Exact;
    }

    for (Rot rot : kRotForms) {
      if (!exact[static_cast<int>(rot)] || !running.load()) continue;
      double rate = 0.0;
      BenchEnd bench = BenchEnd::Done;
      if (warm_rate < 0) bench = warm_up(ctx, p, rot, running, settings, warm_rate, clock);
      if (bench == BenchEnd::Done) {
        bench = benchmark(ctx, p, rot, running, settings, rate, warm_rate, clock);
      }
      if (bench != BenchEnd::Done) {
        result.end = bench == BenchEnd::Stopped || ctx.interrupted() ? TuneEnd::Stopped
                                                                     : TuneEnd::DeviceError;
        return result;
      }
      ranking.consider(p, rot, rate);
      if (!time_each_form) break;   // one timing stands for both forms
    }
  }

  if (!running.load()) {
    result.end = TuneEnd::Stopped;
    return result;
  }
  if (ranking.best_profile() < 0) {
    result.end = TuneEnd::NoExactProfile;
    return result;
  }
  result.end = TuneEnd::Tuned;
  result.profile = ranking.best_profile();
  result.rot = ranking.best_rot();
  result.rate = ranking.best_rate();
  result.batch_size = batch_size_for(result.rate, granularity(result.profile));
  return result;
}

std::uint32_t batch_size_for(double rate, std::uint32_t granularity) {
  const double g = granularity;
  double batch = g * std::floor(std::floor(rate * kBatchSeconds) / g);
  // Written so that a NaN rate also lands on the floor.
  if (!(batch >= kMinBatchGranules * g)) batch = kMinBatchGranules * g;
  const double cap = g * std::floor(kMaxBatch / g);
  if (batch > cap) batch = cap;
  return static_cast<std::uint32_t>(batch);
}

std::string tuned_status(int profile, double rate) {
  char line[256];
  std::snprintf(line, sizeof line, "auto-tuned: profile %d, %.2f MH/s", profile + 1, rate / 1e6);
  return line;
}

}  // namespace tavo
