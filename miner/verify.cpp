#include "miner/verify.h"

#include <algorithm>
#include <string>

#include "work/pow.h"
#include "work/share_sink.h"

namespace tavo {

void verify_batch(const JobBoard& board, ShareSink* pool, const BlockCallback& on_block,
                  const Work& work, const DRes& res) {
  if (res.count == 0 || pool == nullptr) return;
  // Shares of an older job of the same block are still worth submitting; a new block makes them
  // worthless, and so does a new pool session (whose extranonce1 the pool would rebuild them with).
  if (!board.still_valid_for_pool(work.job)) return;

  const std::uint32_t n = std::min<std::uint32_t>(res.count, kResultSlots);
  Header header = work.header;
  std::string extranonce2;   // hex, made at the first share of the batch
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t nonce = res.nonce[i];
    set_header_nonce(header, nonce);
    const Verdict verdict =
        classify(pow_hash(header), work.job.share_target, work.job.block_target);
    if (verdict == Verdict::None) continue;

    if (extranonce2.empty()) extranonce2 = extranonce2_hex(work.extranonce2);
    pool->submit(work.job.job_id, extranonce2, work.job.ntime, nonce);
    if (verdict == Verdict::Block && on_block) on_block(work.job.height);
  }
}

}  // namespace tavo
