#include "gpu/dispatch.h"

#include "gpu/kernels/launch.h"
#include "gpu/profiles.h"

namespace tavo {
namespace {

using SearchLauncher = void (*)(const DJob& job, DRes* res, std::uint32_t count,
                                cudaStream_t stream);
using CheckLauncher = void (*)(const DJob& job, DRes* res, std::uint64_t* lanes,
                               std::uint32_t count, cudaStream_t stream);

template <Rot R, int N>
void plain_search(const DJob& job, DRes* res, std::uint32_t count, cudaStream_t stream) {
  kernels::launch_search<R, N>(job, res, nullptr, count / (N * kThreadsPerBlock), stream);
}
template <Rot R, int N>
void plain_check(const DJob& job, DRes* res, std::uint64_t* lanes, std::uint32_t count,
                 cudaStream_t stream) {
  kernels::launch_search<R, N>(job, res, lanes, count / (N * kThreadsPerBlock), stream);
}
template <Rot R, int N>
void interleaved_search(const DJob& job, DRes* res, std::uint32_t count, cudaStream_t stream) {
  kernels::launch_il_search<R, N>(make_djob_il(job), res, count / (N * kThreadsPerBlock), stream);
}
template <Rot R>
void interleaved_check(const DJob& job, DRes* /*res*/, std::uint64_t* lanes, std::uint32_t count,
                       cudaStream_t stream) {
  const auto grid = static_cast<std::uint32_t>((std::uint64_t{count} + kThreadsPerBlock - 1) /
                                               kThreadsPerBlock);
  kernels::launch_il_lanes3<R>(make_djob_il(job), lanes, count, grid, stream);
}

struct ProfileKernels {
  int n;                               // values per thread
  bool interleaved;                    // lanes of the check run come out interleaved
  SearchLauncher search[kRotCount];    // by rotation form
  CheckLauncher check[kRotCount];
};

template <int N>
constexpr ProfileKernels plain_kernels() {
  return {N, false,
          {&plain_search<Rot::kFunnel, N>, &plain_search<Rot::kMultiply, N>},
          {&plain_check<Rot::kFunnel, N>, &plain_check<Rot::kMultiply, N>}};
}
template <int N>
constexpr ProfileKernels interleaved_kernels() {
  return {N, true,
          {&interleaved_search<Rot::kFunnel, N>, &interleaved_search<Rot::kMultiply, N>},
          {&interleaved_check<Rot::kFunnel>, &interleaved_check<Rot::kMultiply>}};
}

// The profile table: the kernels of each profile, with the values per thread they were built for.
constexpr ProfileKernels kProfileKernels[kProfileCount] = {
    plain_kernels<4>(),        plain_kernels<8>(),        plain_kernels<16>(),
    interleaved_kernels<32>(), interleaved_kernels<64>(), interleaved_kernels<128>(),
};

constexpr bool table_matches_profiles() {
  for (int p = 0; p < kProfileCount; ++p) {
    if (kProfileKernels[p].n != profile_n[p]) return false;
    if (kProfileKernels[p].interleaved != interleaved_profile(p)) return false;
  }
  return true;
}
static_assert(table_matches_profiles(), "each profile's kernels must match its profile");
static_assert(static_cast<int>(Rot::kFunnel) == 0 && static_cast<int>(Rot::kMultiply) == 1,
              "the kernel table is indexed by the rotation form");

}  // namespace

void dispatch_search(int profile, Rot rot, const DJob& job, DRes* res, std::uint32_t count,
                     cudaStream_t stream) {
  kProfileKernels[profile].search[static_cast<int>(rot)](job, res, count, stream);
}

bool dispatch_check(int profile, Rot rot, const DJob& job, DRes* res, std::uint64_t* lanes,
                    std::uint32_t count, cudaStream_t stream) {
  const ProfileKernels& kernels = kProfileKernels[profile];
  kernels.check[static_cast<int>(rot)](job, res, lanes, count, stream);
  return kernels.interleaved;
}

}  // namespace tavo
