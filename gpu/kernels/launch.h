// Host entry points that launch the device code, one per kernel and rotation form (defined beside
// the kernels in kernels.cu, where the launch syntax of the build flavour is available). Each pushes the launch
// configuration (grid x 256 threads, no shared memory, the given stream) and launches; a refused
// configuration launches nothing. None of them checks for errors: the caller reads
// cudaGetLastError right after. Callable from any thread; each call only enqueues work on
// `stream`.
#pragma once

#include <cstdint>

#include "gpu/cuda_api.h"
#include "gpu/djob.h"
#include "gpu/profiles.h"

namespace tavo::kernels {

// search<R, N> over grid blocks: nonces nonce_base + j for j < grid * 256 * N; lane 3 of nonce
// nonce_base + j goes to lanes[j] when lanes is not null.
template <Rot R, int N>
void launch_search(const DJob& job, DRes* res, std::uint64_t* lanes, std::uint32_t grid,
                   cudaStream_t stream);

// il::search<R, N> over grid blocks: counter values nonce_base + j for j < grid * 256 * N.
template <Rot R, int N>
void launch_il_search(const il::DJobIL& job, DRes* res, std::uint32_t grid, cudaStream_t stream);

// il::lanes3<R> over grid blocks: out[j] for every j < count, interleaved.
template <Rot R>
void launch_il_lanes3(const il::DJobIL& job, std::uint64_t* out, std::uint32_t count,
                      std::uint32_t grid, cudaStream_t stream);

// Defined for R in both forms, N of the six profiles, in kernels.cu.

}  // namespace tavo::kernels
