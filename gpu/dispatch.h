// The CUDA back end's launch table: which kernel runs a profile's search batch and which one its
// check run, in each rotation form. Sees CUDA types, so only gpu/ includes it. The functions run
// on the calling worker's thread and touch no shared state but the kernels' one-time launch
// handles (the runtime's business).
#pragma once

#include <cstdint>

#include "gpu/cuda_api.h"
#include "gpu/djob.h"
#include "gpu/profiles.h"

namespace tavo {

// Launches the profile's search kernel in rotation form `rot` over `count` values from
// job.nonce_base on `stream`: count / granularity(profile) blocks of 256 threads, no shared
// memory. Interleaved profiles get make_djob_il(job). Precondition: valid profile, count a
// non-zero multiple of its granularity. Checks nothing: the caller reads cudaGetLastError.
void dispatch_search(int profile, Rot rot, const DJob& job, DRes* res, std::uint32_t count,
                     cudaStream_t stream);

// Launches the profile's check run in form `rot`: lane 3 of value j goes to lanes[j] for
// j < count. Plain profiles run their own search kernel with `job` as it is (its candidates go to
// `res`); interleaved ones run il::lanes3, whose lanes come out interleaved: the return value says
// so. Same precondition; the caller reads cudaGetLastError.
bool dispatch_check(int profile, Rot rot, const DJob& job, DRes* res, std::uint64_t* lanes,
                    std::uint32_t count, cudaStream_t stream);

}  // namespace tavo
