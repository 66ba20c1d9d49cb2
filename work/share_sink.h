// ShareSink: where the miner hands each share that verified on the CPU. The pool client is the
// one the program uses; tests and benchmarks record or count instead, without a network session.
// Threading: worker threads call submit concurrently; an implementation must allow that, must
// return at once and must never wait on the network or for the pool's answer.
#pragma once

#include <cstdint>
#include <string>

namespace tavo {

// One share: the pool session (Job::session) and the job it was mined on, the extranonce2 in
// lowercase hex, the header's ntime and the nonce that meets the share target.
struct Share {
  std::uint64_t session = 0;
  std::string job_id;
  std::string extranonce2_hex;
  std::uint32_t ntime = 0;
  std::uint32_t nonce = 0;
};

class ShareSink {
 public:
  virtual ~ShareSink() = default;

  virtual void submit(const Share& share) = 0;
};

}  // namespace tavo
