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
  // worthless. Those of an ended pool session are the pool client's to drop and count.
  if (!board.still_valid_for_pool(work.job)) return;

  const std::uint32_t n = std::min<std::uint32_t>(res.count, kResultSlots);
  Header header = work.header;
  Share share{work.job.session, work.job.job_id, {}, work.job.ntime, 0};
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t nonce = res.nonce[i];
    set_header_nonce(header, nonce);
    const Verdict verdict =
        classify(pow_hash(header), work.job.share_target, work.job.block_target);
    if (verdict == Verdict::None) continue;

    // The hex is made at the first share of the batch.
    if (share.extranonce2_hex.empty()) share.extranonce2_hex = extranonce2_hex(work.extranonce2);
    share.nonce = nonce;
    pool->submit(share);
    if (verdict == Verdict::Block && on_block) on_block(work.job.height);
  }
}

}  // namespace tavo
