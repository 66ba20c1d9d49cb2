// ShareSink: where the miner hands each share that verified on the CPU. The pool client is the
// one the program uses; tests and benchmarks record or count instead, without a network session.
// Threading: worker threads call submit concurrently; an implementation must allow that and must
// not wait for the pool's answer.
#pragma once

#include <cstdint>
#include <string>

namespace tavo {

class ShareSink {
 public:
  virtual ~ShareSink() = default;

  // One share: the job it was mined on, the extranonce2 in lowercase hex, the header's ntime and
  // the nonce that meets the share target.
  virtual void submit(const std::string& job_id, const std::string& extranonce2_hex,
                      std::uint32_t ntime, std::uint32_t nonce) = 0;
};

}  // namespace tavo
