// Speed of the device code on the CPU stand-in, per profile and rotation form (BM_Profile/P/F:
// F = 0 funnel, 1 multiply), next to OpenSSL's SHA3-256 on the same 88-byte messages in the same
// run. Each profile reports M nonces/s of wall time for the whole stand-in, M nonces per CPU
// second ("per core": the process's CPU time, so that other load on the machine does not distort
// it), and `x_openssl`: that per-core rate over OpenSSL's, also per CPU second of its thread. (On
// the cuda flavour the profiles run on GPU 0 instead and only the wall-time rate means
// something.) The static instruction counts of the GPU builds come from bench/device-report. The
// output's context names every visible device with the figures a throughput estimate needs
// (scripts/gpu-check.sh reads them from the JSON output).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include "bench/device_bench.h"
#include "gpu/cuda_context.h"
#include "gpu/djob.h"
#include "gpu/profiles.h"

namespace {

using tavo::bench::bench_job;
using tavo::bench::cpu_seconds;
using tavo::bench::openssl_rate;

constexpr char kPrefix[] = "QRBPOW01";

void BM_OpenSslSha3(benchmark::State& state) {
  std::uint8_t msg[88] = {};
  std::memcpy(msg, kPrefix, 8);
  std::uint8_t digest[32];
  unsigned size = 0;
  std::uint32_t nonce = 0;
  for (auto _ : state) {
    std::memcpy(msg + 84, &nonce, 4);
    ++nonce;
    EVP_Digest(msg, sizeof(msg), digest, &size, EVP_sha3_256(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.counters["MH/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OpenSslSha3);

// Blocks per batch. The stand-in keeps the 64 blocks its figures have always used; a GPU gets 256
// per multiprocessor, so that a launch's fixed cost stays far below 1 % of its work and the rate
// can stand next to a throughput estimate. 2^31 values is the largest batch of any profile.
std::uint32_t batch_count(int profile) {
#if defined(TAVO_CUDA_CPU)
  const std::uint64_t blocks = 64;
#else
  const std::uint64_t blocks =
      256 * static_cast<std::uint64_t>(std::max(1, tavo::device_figures(0).multiprocessors));
#endif
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(blocks * tavo::granularity(profile), std::uint64_t{1} << 31));
}

// Device N here is the miner's gpuN when both run with the same CUDA_VISIBLE_DEVICES, because the
// miner sets CUDA_DEVICE_ORDER=PCI_BUS_ID; run this with that order too.
void add_device_context() {
  const int count = tavo::device_count();
  benchmark::AddCustomContext("gpu_count", std::to_string(count));
  for (int d = 0; d < count; ++d) {
    const std::string key = "gpu" + std::to_string(d) + "_";
    const tavo::DeviceFigures figures = tavo::device_figures(d);
    benchmark::AddCustomContext(key + "name", tavo::device_name(d));
    benchmark::AddCustomContext(key + "compute_capability", std::to_string(figures.cc_major) +
                                                                "." +
                                                                std::to_string(figures.cc_minor));
    benchmark::AddCustomContext(key + "multiprocessors", std::to_string(figures.multiprocessors));
    benchmark::AddCustomContext(key + "clock_khz", std::to_string(figures.clock_khz));
    benchmark::AddCustomContext(key + "pci_bus_id", tavo::device_pci_bus_id(d));
  }
}

// One synchronous batch per iteration, as the self-check's benchmark runs them.
void BM_Profile(benchmark::State& state) {
  const int profile = static_cast<int>(state.range(0));
  const tavo::KernelChoice choice{profile, static_cast<int>(state.range(1))};
  const std::uint32_t count = batch_count(profile);
  tavo::CudaContext context(0);
  DJob job = bench_job();
  DRes res;
  if (const tavo::DeviceResult r = context.launch_and_collect(choice, job, count, res); !r.ok()) {
    state.SkipWithError(r.text.c_str());
    return;
  }
  const double reference = openssl_rate();
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
  std::uint64_t hashes = 0;
  for (auto _ : state) {
    job.nonce_base += count;
    if (const tavo::DeviceResult r = context.launch_and_collect(choice, job, count, res);
        !r.ok()) {
      state.SkipWithError(r.text.c_str());
      return;
    }
    hashes += count;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_start;
  const double per_core = static_cast<double>(hashes) / cpu;
  state.counters["MH/s"] = static_cast<double>(hashes) / seconds / 1e6;
  state.counters["MH/s/core"] = per_core / 1e6;
  state.counters["openssl_MH/s/core"] = reference / 1e6;
  state.counters["x_openssl"] = per_core / reference;
}
BENCHMARK(BM_Profile)
    ->ArgsProduct({benchmark::CreateDenseRange(0, tavo::kProfileCount - 1, 1),
                   benchmark::CreateDenseRange(0, tavo::kRotCount - 1, 1)})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  add_device_context();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
