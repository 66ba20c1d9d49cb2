// The device code: the plain search kernels search<R, N> (64-bit lanes), the interleaved search
// kernels il::search<R, N> and the interleaved check kernel il::lanes3<R>, each in both rotation
// forms R (tavo::Rot), the device tables, and
// the host functions that launch them (declared in launch.h). One source for both build
// flavours; device_compat.h holds the difference. Where the instructions of a hash go is written
// down in README.md beside this file.
#include "gpu/kernels/device_compat.h"

#include <cstdint>

#include "gpu/djob.h"
#include "gpu/kernels/keccak_common.cuh"
#include "gpu/kernels/launch.h"

// ---- Device tables -------------------------------------------------------------------------

// The device tables carry the numbers of work/keccak.h, entry by entry.
#define TAVO_24(F)                                                                          \
  F(0), F(1), F(2), F(3), F(4), F(5), F(6), F(7), F(8), F(9), F(10), F(11), F(12), F(13), \
      F(14), F(15), F(16), F(17), F(18), F(19), F(20), F(21), F(22), F(23)
#define TAVO_RC(i) tavo::keccak::kRoundConstants[i]
#define TAVO_RC_IL(i) tavo::keccak::kRoundConstantsIL[i]

// Round constants of the iota step.
__constant__ const std::uint64_t d_rc[24] = {TAVO_24(TAVO_RC)};

namespace il {
// The round constants in interleaved form.
__constant__ const std::uint64_t c_rc_il[24] = {TAVO_24(TAVO_RC_IL)};
}  // namespace il

#include "gpu/kernels/keccak_il.cuh"
#include "gpu/kernels/keccak_plain.cuh"

// ---- Result append -------------------------------------------------------------------------

// Appends `value` to `res` when `hit`: the slot index is the counter before an atomic increment,
// the value is stored below slot 63 and `count` keeps counting. Written per thread; nvcc turns an
// atomicAdd of 1 on one address into one atomic per warp (a ballot of the appending lanes, the
// first of them adds their number, a shuffle hands out the old count and each lane adds its rank
// among them). Spelling that out with __ballot_sync and __popc compiles to the same plus a
// shuffle reduction that ptxas adds around the leader's atomic (it cannot know only one lane
// issues it): about 30 more instructions per nonce. On the CPU each thread appends on its own.
__device__ __forceinline__ void append(DRes* res, bool hit, std::uint32_t value) {
  if (hit) {
    const unsigned index = atomicAdd(&res->count, 1u);
    if (index < kResultSlots) res->nonce[index] = value;
  }
}

// ---- Thread programs -------------------------------------------------------------------------

namespace {

using tavo::Rot;

// digest_lane3 of nonce nonce_base + j.
template <Rot R>
struct PlainHash {
  plain::Base base;
  std::uint32_t nonce_base;

  __device__ __forceinline__ std::uint64_t operator()(std::uint32_t j) const {
    return plain::lane3<R>(base, nonce_base + j);
  }
};

// Lane 3, interleaved, of counter value nonce_base + j.
template <Rot R>
struct InterleavedHash {
  const il::DJobIL& job;

  __device__ __forceinline__ std::uint64_t operator()(std::uint32_t j) const {
    return il::lane3<R>(job, job.nonce_base + j);
  }
};

// search<R, N>: appends nonce nonce_base + j when its lane 3 is at most target64.
template <Rot R>
struct PlainSearch {
  PlainHash<R> hash;
  std::uint64_t target64;
  DRes* res;
  std::uint64_t* lanes;

  __device__ __forceinline__ PlainSearch(const DJob& job, DRes* r, std::uint64_t* l)
      : hash{plain::Base(job), job.nonce_base}, target64(job.target64), res(r), lanes(l) {}

  __device__ __forceinline__ void consume(std::uint32_t j, std::uint64_t lane3) const {
    if (lanes != nullptr) lanes[j] = lane3;
    append(res, lane3 <= target64, hash.nonce_base + j);
  }
};

// il::search<R, N>: appends counter value nonce_base + j when lane 3 passes both masks.
template <Rot R>
struct InterleavedSearch {
  InterleavedHash<R> hash;
  DRes* res;

  __device__ __forceinline__ void consume(std::uint32_t j, std::uint64_t lane3) const {
    const bool hit = (static_cast<std::uint32_t>(lane3) & hash.job.mask_even) == 0 &&
                     (static_cast<std::uint32_t>(lane3 >> 32) & hash.job.mask_odd) == 0;
    append(res, hit, hash.job.nonce_base + j);
  }
};

// il::lanes3<R>: lane 3 of counter value nonce_base + j, interleaved, into out[j].
template <Rot R>
struct InterleavedLanes {
  InterleavedHash<R> hash;
  std::uint64_t* out;

  __device__ __forceinline__ void consume(std::uint32_t j, std::uint64_t lane3) const { out[j] = lane3; }
};

}  // namespace

// ---- Kernels ---------------------------------------------------------------------------------

// The job is read where the launch put it (__grid_constant__): a by-value copy would have its
// message split into bytes and every 64-bit word rebuilt from eight loads.
template <tavo::Rot R, int N>
__global__ void search(const __grid_constant__ DJob job, DRes* res, std::uint64_t* lanes) {
  tavo_device::run_threads<N>(PlainSearch<R>(job, res, lanes));
}

namespace il {

template <tavo::Rot R, int N>
__global__ void __launch_bounds__(256) search(const DJobIL job, DRes* res) {
  tavo_device::run_threads<N>(InterleavedSearch<R>{{job}, res});
}

template <tavo::Rot R>
__global__ void __launch_bounds__(256) lanes3(const DJobIL job, std::uint64_t* out, std::uint32_t count) {
  tavo_device::run_threads_below(InterleavedLanes<R>{{job}, out}, count);
}

}  // namespace il

// ---- Launches --------------------------------------------------------------------------------

namespace tavo::kernels {

template <Rot R, int N>
void launch_search(const DJob& job, DRes* res, std::uint64_t* lanes, std::uint32_t grid,
                   cudaStream_t stream) {
  TAVO_LAUNCH(grid, kThreadsPerBlock, stream, R, search<R, N>)(job, res, lanes);
}

template <Rot R, int N>
void launch_il_search(const il::DJobIL& job, DRes* res, std::uint32_t grid, cudaStream_t stream) {
  TAVO_LAUNCH(grid, kThreadsPerBlock, stream, R, il::search<R, N>)(job, res);
}

template <Rot R>
void launch_il_lanes3(const il::DJobIL& job, std::uint64_t* out, std::uint32_t count,
                      std::uint32_t grid, cudaStream_t stream) {
  TAVO_LAUNCH(grid, kThreadsPerBlock, stream, R, il::lanes3<R>)(job, out, count);
}

#define TAVO_INSTANTIATE(R)                                                                       \
  template void launch_search<R, 4>(const DJob&, DRes*, std::uint64_t*, std::uint32_t,           \
                                    cudaStream_t);                                              \
  template void launch_search<R, 8>(const DJob&, DRes*, std::uint64_t*, std::uint32_t,           \
                                    cudaStream_t);                                              \
  template void launch_search<R, 16>(const DJob&, DRes*, std::uint64_t*, std::uint32_t,          \
                                     cudaStream_t);                                             \
  template void launch_il_search<R, 32>(const il::DJobIL&, DRes*, std::uint32_t, cudaStream_t);  \
  template void launch_il_search<R, 64>(const il::DJobIL&, DRes*, std::uint32_t, cudaStream_t);  \
  template void launch_il_search<R, 128>(const il::DJobIL&, DRes*, std::uint32_t, cudaStream_t); \
  template void launch_il_lanes3<R>(const il::DJobIL&, std::uint64_t*, std::uint32_t,            \
                                    std::uint32_t, cudaStream_t);
TAVO_INSTANTIATE(Rot::kFunnel)
TAVO_INSTANTIATE(Rot::kMultiply)

#if defined(TAVO_SASS_MEASURE)
// One value per thread, every loop unrolled: instances for the static instruction count only.
template void launch_search<Rot::kFunnel, 1>(const DJob&, DRes*, std::uint64_t*, std::uint32_t,
                                             cudaStream_t);
template void launch_search<Rot::kMultiply, 1>(const DJob&, DRes*, std::uint64_t*, std::uint32_t,
                                               cudaStream_t);
template void launch_il_search<Rot::kFunnel, 1>(const il::DJobIL&, DRes*, std::uint32_t,
                                                cudaStream_t);
template void launch_il_search<Rot::kMultiply, 1>(const il::DJobIL&, DRes*, std::uint32_t,
                                                  cudaStream_t);
#endif

}  // namespace tavo::kernels
