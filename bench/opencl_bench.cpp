// Speed of the OpenCL kernels per profile and form (BM_OpenClProfile/P/F: F = 0 halves, 1
// interleaved) on OpenCL device 0 of the census, next to OpenSSL's SHA3-256 on the same 88-byte
// messages in the same run, and the program's build from source against its load from the cache
// (BM_OpenClProgram/0 and /1). Without an OpenCL GPU, run it with TAVO_OPENCL_ALLOW_CPU=1 to
// measure PoCL: there `x_openssl` (the per-core rate, per CPU second of the process, over
// OpenSSL's per CPU second of its thread) proves nothing about a GPU's ranking of the kernels; it
// shows the host path and the kernels at work on a real OpenCL runtime.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench/device_bench.h"
#include "gpu/djob.h"
#include "gpu/kernels/opencl_source.h"
#include "gpu/opencl/cl_api.h"
#include "gpu/opencl/cl_context.h"
#include "gpu/opencl/cl_devices.h"
#include "gpu/opencl/cl_program.h"

namespace {

using tavo::opencl::census;
using tavo::opencl::census_device;
using tavo::opencl::opencl_library;
using tavo::bench::bench_job;
using tavo::bench::cpu_seconds;
using tavo::bench::openssl_rate;

// One synchronous batch of 1,024 groups per iteration. The first batch of each kernel is left
// out: the runtime may compile the kernel then.
void BM_OpenClProfile(benchmark::State& state) {
  const tavo::KernelChoice choice{static_cast<int>(state.range(0)),
                                  static_cast<int>(state.range(1))};
  std::unique_ptr<tavo::DeviceContext> context = tavo::opencl::open_context(0);
  if (!context) {
    state.SkipWithError(("no OpenCL device: " + census().problem).c_str());
    return;
  }
  context->set_wait_limit(std::chrono::minutes(10));
  const std::uint32_t count = 1024 * context->kernels().granularity(choice);
  DJob job = bench_job();
  DRes res;
  if (const tavo::DeviceResult r = context->launch_and_collect(choice, job, count, res); !r.ok()) {
    state.SkipWithError(r.text.c_str());
    return;
  }
  const double reference = openssl_rate();
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
  std::uint64_t hashes = 0;
  for (auto _ : state) {
    job.nonce_base += count;
    if (const tavo::DeviceResult r = context->launch_and_collect(choice, job, count, res);
        !r.ok()) {
      state.SkipWithError(r.text.c_str());
      return;
    }
    hashes += count;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double per_core = static_cast<double>(hashes) / (cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) -
                                                         cpu_start);
  state.counters["MH/s"] = static_cast<double>(hashes) / seconds / 1e6;
  state.counters["MH/s/core"] = per_core / 1e6;
  state.counters["openssl_MH/s/core"] = reference / 1e6;
  state.counters["x_openssl"] = per_core / reference;
}
BENCHMARK(BM_OpenClProfile)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The program of device 0: /0 built from the embedded source into an empty cache folder, /1 loaded
// from that folder. (The runtime's own kernel cache is the runtime's business; PoCL's may make
// the build from source quicker than on a first start.)
void BM_OpenClProgram(benchmark::State& state) {
  const tavo::opencl::ClDevice* device = census_device(0);
  if (device == nullptr) {
    state.SkipWithError(("no OpenCL device: " + census().problem).c_str());
    return;
  }
  const tavo::opencl::ClApi& cl = opencl_library().api;
  const std::string folder =
      (std::filesystem::temp_directory_path() / "tavo-opencl-bench-cache").string();
  cl_int err = CL_SUCCESS;
  cl_context context = cl.clCreateContext(nullptr, 1, &device->device, nullptr, nullptr, &err);
  if (err != CL_SUCCESS) {
    state.SkipWithError("clCreateContext failed");
    return;
  }
  const bool from_cache = state.range(0) == 1;
  for (auto _ : state) {
    state.PauseTiming();
    if (!from_cache) std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    state.ResumeTiming();
    const tavo::opencl::ProgramBuild build = tavo::opencl::internal::build_program(
        cl, context, *device, tavo::opencl_kernel_source(), folder);
    if (!build.result.ok() || build.from_cache != from_cache) {
      state.SkipWithError(build.result.ok() ? "the cache did not behave" : build.result.text.c_str());
      break;
    }
    cl.clReleaseProgram(build.program);
  }
  cl.clReleaseContext(context);
}
BENCHMARK(BM_OpenClProgram)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
