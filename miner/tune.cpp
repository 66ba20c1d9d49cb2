#include "miner/tune.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "gpu/device_context.h"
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

// The check run: kCheckGranules granules centred on value 0 (2^32 - count/2 is its first value).
std::uint32_t check_count(std::uint32_t g) { return kCheckGranules * g; }
std::uint32_t check_base(std::uint32_t g) { return 0u - check_count(g) / 2; }

// The search check's run: at least kSearchCheckNonces values, whole granules, centred on 0, with
// a target of the form 2^k - 1 that lets about 2^kSearchCheckExpectedBits through: the plain
// kernels' comparison and the interleaved kernels' leading-zero masks read it alike, so one CPU
// rule serves every kernel.
struct SearchRun {
  std::uint32_t count;
  std::uint32_t base;
  std::uint64_t target;
};
SearchRun search_run(std::uint32_t g) {
  const std::uint32_t count = g * ((kSearchCheckNonces + g - 1) / g);
  const unsigned k = 64 + kSearchCheckExpectedBits - (std::bit_width(count) - 1);
  return {count, 0u - count / 2, (std::uint64_t{1} << k) - 1};
}

// What the CPU says of a kernel's check runs. It depends only on the kernel's granularity and
// nonce order, the same for every form and every card, so each is worked out once per process,
// by the first worker to need it.
struct CheckReference {
  std::vector<std::uint64_t> sampled;      // lane 3 of every kCheckStride-th value of the check run
  std::vector<std::uint32_t> candidates;   // the search run's passing header nonces, sorted
};

CheckReference compute_reference(std::uint32_t g, NonceOrder order) {
  CheckReference ref;
  Header header = tune_test_header();
  const std::uint32_t count = check_count(g);
  const std::uint32_t base = check_base(g);
  for (std::uint32_t j = 0; j < count; j += kCheckStride) {
    set_header_nonce(header, header_nonce(order, base + j));
    ref.sampled.push_back(digest_lane3(pow_hash(header)));
  }
  const SearchRun run = search_run(g);
  for (std::uint32_t j = 0; j < run.count; ++j) {
    const std::uint32_t nonce = header_nonce(order, run.base + j);
    set_header_nonce(header, nonce);
    if (digest_lane3(pow_hash(header)) <= run.target) ref.candidates.push_back(nonce);
  }
  std::sort(ref.candidates.begin(), ref.candidates.end());
  return ref;
}

const CheckReference& check_reference(std::uint32_t g, NonceOrder order) {
  struct Entry {
    std::once_flag once;
    CheckReference ref;
  };
  static std::mutex mutex;
  static auto* const entries =   // never destroyed: workers may outlive static destruction
      new std::map<std::pair<std::uint32_t, NonceOrder>, std::unique_ptr<Entry>>();
  Entry* entry;
  {
    std::lock_guard<std::mutex> lock(mutex);
    std::unique_ptr<Entry>& slot = (*entries)[{g, order}];
    if (!slot) slot = std::make_unique<Entry>();
    entry = slot.get();
  }
  std::call_once(entry->once, [&] { entry->ref = compute_reference(g, order); });
  return entry->ref;
}

DeviceResult inexact(const char* what) {
  return DeviceResult::failure(DeviceFault::kInexact, what);
}

// The lanes of the check path may come from a kernel that neither tests a target nor appends: a
// fault of the search loop, its candidate test or its append would pass that check and lose
// shares without a trace (the CPU re-check drops false candidates, never finds missed ones). So
// the kernel's own search runs over a range around the wrap of the value through 0, and its
// candidates must be exactly the CPU's.
DeviceResult search_check(DeviceContext& ctx, KernelChoice choice, const CheckReference& ref) {
  const SearchRun run = search_run(ctx.kernels().granularity(choice));
  DRes res;
  DeviceResult done = ctx.launch_and_collect(
      choice, make_djob(tune_test_header(), run.target, run.base), run.count, res);
  if (!done.ok()) return done;
  const std::vector<std::uint32_t>& expected = ref.candidates;
  if (res.count != expected.size()) return inexact("the search found other candidates");
  const std::size_t slots = std::min<std::size_t>(res.count, std::size(res.nonce));
  std::vector<std::uint32_t> reported(res.nonce, res.nonce + slots);
  std::sort(reported.begin(), reported.end());
  if (std::adjacent_find(reported.begin(), reported.end()) != reported.end()) {
    return inexact("the search stored a candidate twice");
  }
  // Past 63 candidates only the first 63 are stored: each of them must be one of the CPU's.
  return std::includes(expected.begin(), expected.end(), reported.begin(), reported.end())
             ? DeviceResult::success()
             : inexact("the search found other candidates");
}

}  // namespace

Header tune_test_header() {
  Header h{};
  for (std::size_t k = 0; k < h.size(); ++k) h[k] = static_cast<std::uint8_t>((11 + 37 * k) % 256);
  return h;
}

DeviceResult self_check(DeviceContext& ctx, KernelChoice choice,
                        std::vector<std::uint64_t>& lanes) {
  const KernelTable& table = ctx.kernels();
  if (!table.valid(choice)) return DeviceResult::failure(DeviceFault::kBadRequest, "no such kernel");
  const std::uint32_t g = table.granularity(choice);
  const std::uint32_t count = check_count(g);
  lanes.assign(count, 0);
  const DJob job = make_djob(tune_test_header(), 0, check_base(g));
  DeviceResult checked = ctx.check(choice, job, count, lanes.data());
  if (!checked.ok()) return checked;

  const CheckReference& ref = check_reference(g, table.order(choice));
  for (std::uint32_t j = 0, i = 0; j < count; j += kCheckStride, ++i) {
    if (ref.sampled[i] != lanes[j]) return inexact("the hash differs from the CPU's");
  }
  return search_check(ctx, choice, ref);
}

std::uint32_t timed_launch_size(double warm_rate, std::uint32_t g, const TuneSettings& settings) {
  const std::uint32_t floor = bench_launch(g, settings);
  const double work = warm_rate * settings.min_launch_seconds;
  // Written so that a NaN or infinite rate also lands on the floor or the cap.
  if (!(work > floor)) return floor;
  if (!(work < 4294967296.0)) return launch_of_blocks(std::uint64_t{1} << 32, g);
  return launch_of_blocks(static_cast<std::uint64_t>(std::ceil(work / g)), g);
}

namespace {

DeviceResult stopped() {
  return DeviceResult::failure(DeviceFault::kInterrupted, "interrupted: the miner is stopping");
}

}  // namespace

DeviceResult warm_up(DeviceContext& ctx, KernelChoice choice, const std::atomic<bool>& running,
                     const TuneSettings& settings, double& rate, Clock& clock) {
  const std::uint32_t g = ctx.kernels().granularity(choice);
  if (g == 0) return DeviceResult::failure(DeviceFault::kBadRequest, "no such kernel");
  std::uint32_t r = bench_launch(g, settings);
  DJob job = make_djob(tune_test_header(), 0, 0);
  DRes res;
  const double t0 = seconds_of(clock);
  // The rate is taken over every launch of the final size, not the last one alone, so that one
  // launch the host happened to delay does not size all the timed launches that follow.
  double hashes_at_size = 0.0;
  double seconds_at_size = 0.0;
  do {
    if (!running.load()) return stopped();
    const double t = seconds_of(clock);
    DeviceResult done = ctx.launch_and_collect(choice, job, r, res);
    if (!done.ok()) return done;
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
  return DeviceResult::success();
}

DeviceResult benchmark(DeviceContext& ctx, KernelChoice choice, const std::atomic<bool>& running,
                       const TuneSettings& settings, double& rate, double warm_rate,
                       Clock& clock) {
  const std::uint32_t g = ctx.kernels().granularity(choice);
  if (g == 0) return DeviceResult::failure(DeviceFault::kBadRequest, "no such kernel");
  const std::uint32_t r = timed_launch_size(warm_rate, g, settings);
  DJob job = make_djob(tune_test_header(), 0, 0);
  DRes res;
  // The first launch pays for start-up costs (kernel look-up, clocks ramping up) and is not timed.
  DeviceResult done = ctx.launch_and_collect(choice, job, r, res);
  if (!done.ok()) return done;

  const double t0 = seconds_of(clock);
  double hashes = 0.0;
  double elapsed = 0.0;
  for (;;) {
    if (!running.load()) return stopped();
    done = ctx.launch_and_collect(choice, job, r, res);
    if (!done.ok()) return done;
    job.nonce_base += r;
    hashes += r;
    elapsed = seconds_of(clock) - t0;
    if (elapsed >= settings.bench_seconds) break;
  }
  rate = hashes / elapsed;
  return DeviceResult::success();
}

TuneResult auto_tune(DeviceContext& ctx, const std::atomic<bool>& running,
                     const TuneSettings& settings, Clock& clock) {
  TuneResult result;
  result.end = stopped();
  const KernelTable& table = ctx.kernels();
  ProfileRanking ranking;
  std::vector<std::uint64_t> lanes;
  double warm_rate = -1.0;   // not warmed up yet
  const bool time_each_form = settings.time_every_form.value_or(table.time_every_form);
  for (int p = 0; p < table.profiles && running.load(); ++p) {
    if ((settings.profile_mask >> p & 1u) == 0) continue;
    bool exact[kMaxForms] = {};
    for (int form = 0; form < table.forms; ++form) {
      const KernelChoice choice{p, form};
      if (!table.valid(choice)) continue;
      DeviceResult check = self_check(ctx, choice, lanes);
      if (check.fault == DeviceFault::kInexact) continue;
      if (!check.ok()) {
        result.end = std::move(check);
        return result;
      }
      exact[form] = true;
    }

    for (int form = 0; form < table.forms; ++form) {
      if (!exact[form] || !running.load()) continue;
      const KernelChoice choice{p, form};
      double rate = 0.0;
      DeviceResult bench = DeviceResult::success();
      if (warm_rate < 0) bench = warm_up(ctx, choice, running, settings, warm_rate, clock);
      if (bench.ok()) bench = benchmark(ctx, choice, running, settings, rate, warm_rate, clock);
      if (!bench.ok()) {
        result.end = std::move(bench);
        return result;
      }
      ranking.consider(choice, rate);
      if (!time_each_form) break;   // one timing stands for every form
    }
  }

  if (!running.load()) return result;
  if (ranking.best().profile < 0) {
    result.end = DeviceResult::failure(DeviceFault::kNoExactProfile, kNoExactProfile);
    return result;
  }
  result.end = DeviceResult::success();
  result.choice = ranking.best();
  result.rate = ranking.best_rate();
  result.batch_size = batch_size_for(result.rate, table.granularity(result.choice));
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
