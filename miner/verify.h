// Candidate verification of one completed batch: the batch's results are used only while the
// pool's current job builds on the same block as the batch's Work; each reported nonce (at most
// 63) is hashed again on the CPU, shares and block candidates go to the share sink with the Work's
// own job id, extranonce2 and ntime, and each block candidate then reaches the block callback.
//
// Runs on the worker's thread. It holds the board's mutex only for the prev_hash comparison;
// hashing, submitting and the callback run without any lock.
#pragma once

#include <cstdint>
#include <functional>

#include "gpu/djob.h"
#include "miner/job_board.h"
#include "miner/work.h"

namespace tavo {

class ShareSink;

// Told the height of the job a block candidate was found on, after its submit.
using BlockCallback = std::function<void(std::uint64_t height)>;

// Verifies `res`, the result of a batch searched on `work`, and submits what meets a target to
// `pool` (null: nothing is submitted). `on_block` may be empty.
void verify_batch(const JobBoard& board, ShareSink* pool, const BlockCallback& on_block,
                  const Work& work, const DRes& res);

}  // namespace tavo
