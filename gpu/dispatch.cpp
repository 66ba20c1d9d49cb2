#include "gpu/dispatch.h"

#include "gpu/kernels/launch.h"
#include "gpu/profiles.h"

namespace tavo {
namespace {

using Launcher = void (*)(const DJob& job, DRes* res, std::uint64_t* lanes, std::uint32_t grid,
                          cudaStream_t stream);

template <Rot R, int N>
void launch_interleaved(const DJob& job, DRes* res, std::uint64_t* /*lanes*/, std::uint32_t grid,
                        cudaStream_t stream) {
  kernels::launch_il_search<R, N>(make_djob_il(job), res, grid, stream);
}

struct ProfileKernel {
  int n;                          // values per thread
  Launcher launch[kRotCount];     // by rotation form
};

template <int N>
constexpr ProfileKernel plain_kernel() {
  return {N,
          {&kernels::launch_search<Rot::kFunnel, N>, &kernels::launch_search<Rot::kMultiply, N>}};
}
template <int N>
constexpr ProfileKernel interleaved_kernel() {
  return {N, {&launch_interleaved<Rot::kFunnel, N>, &launch_interleaved<Rot::kMultiply, N>}};
}

// The profile table: the kernels of each profile, with the values per thread they were built for.
constexpr ProfileKernel kProfileKernels[kProfileCount] = {
    plain_kernel<4>(),        plain_kernel<8>(),        plain_kernel<16>(),
    interleaved_kernel<32>(), interleaved_kernel<64>(), interleaved_kernel<128>(),
};

constexpr bool table_matches_profiles() {
  for (int p = 0; p < kProfileCount; ++p) {
    if (kProfileKernels[p].n != profile_n[p]) return false;
  }
  return true;
}
static_assert(table_matches_profiles(), "each profile's kernel must handle profile_n values");
static_assert(static_cast<int>(Rot::kFunnel) == 0 && static_cast<int>(Rot::kMultiply) == 1,
              "the kernel table is indexed by the rotation form");

}  // namespace

void dispatch(int profile, Rot rot, const DJob& job, DRes* res, std::uint64_t* lanes,
              std::uint32_t count, cudaStream_t stream) {
  const std::uint32_t grid = count / granularity(profile);
  kProfileKernels[profile].launch[static_cast<int>(rot)](job, res, lanes, grid, stream);
}

void dispatch_lanes3(Rot rot, const DJob& job, std::uint64_t* out, std::uint32_t count,
                     cudaStream_t stream) {
  const auto grid = static_cast<std::uint32_t>((std::uint64_t{count} + kThreadsPerBlock - 1) /
                                               kThreadsPerBlock);
  const il::DJobIL il_job = make_djob_il(job);
  if (rot == Rot::kMultiply) {
    kernels::launch_il_lanes3<Rot::kMultiply>(il_job, out, count, grid, stream);
  } else {
    kernels::launch_il_lanes3<Rot::kFunnel>(il_job, out, count, grid, stream);
  }
}

}  // namespace tavo
