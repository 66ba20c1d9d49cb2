// Helpers of the fault and load tests: the miner binary as a child with the settings these tests
// share, its memory as the kernel reports it, the counts it prints, what the test pool's log says
// about the shares it received, and a test pool that can be killed outright and started again on
// the same port. One test thread uses each object.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pool/json.h"
#include "tests/e2e/pool_process.h"
#include "tests/support/process.h"
#include "tests/support/sanitized.h"
#include "tests/support/temp_dir.h"

namespace tavo::test {

// How long a miner under test may take to tune (seconds in a release build, minutes under the
// sanitizers) and then to find a share the busy test pools accept.
inline constexpr std::chrono::seconds kTuneTimeout{400};
inline constexpr std::chrono::seconds kShareTimeout{120};
// A pool asking sixteen times its default share rate, with no job refreshes of its own: enough
// shares per second to watch what the pool does to them on a slow build.
inline const std::vector<std::string> kBusyPool = {"--difficulty", "1/4096", "--job-interval", "0"};

// Starts the miner as `launch` says and waits (gtest assertions) until it has tuned and printed
// `first_share`.
void start_mining(ChildProcess& child, const ProcessLaunch& launch,
                  const std::string& first_share = "share accepted (1/0)");

// SIGTERM ends the run cleanly, with nothing on standard error (sanitizer reports go there).
void expect_clean_exit(ChildProcess& child);

// The miner binary with `args`, no colours and the NVML stand-in. The interleaved kernel
// profiles are failed by the CPU stand-in's fault plan: their full-size benchmark launches are
// most of the stand-in's start-up time, and these tests are about what the pool does.
ProcessLaunch fault_miner(std::vector<std::string> args);

// "127.0.0.1:<port>".
std::string loopback(int port);

// Resident and peak resident memory of a live process in KiB (VmRSS, VmHWM); 0 when unknown.
struct Memory {
  std::uint64_t rss_kib = 0;
  std::uint64_t peak_kib = 0;
};
Memory memory_of(pid_t pid);

// Lets the child's output in for `d` (so its pipes never fill while a test waits).
void pump_for(ChildProcess& child, std::chrono::milliseconds d);

// Waits until `text` occurs at least `n` times in the child's standard output.
bool wait_for_count(ChildProcess& child, const std::string& text, std::size_t n,
                    std::chrono::milliseconds timeout);

// The share counts of the last "(accepted/rejected)" the miner printed; -1, -1 before any.
struct ShareCounts {
  long accepted = -1;
  long rejected = -1;
};
ShareCounts last_counts(const std::string& out);

// What the pool's own check said about the submits in `events` (its "submit" log records).
struct SubmitSummary {
  int total = 0;
  int accepted = 0;
  int invalid = 0;         // hashed and found below every target: the miner's check failed
  int malformed = 0;       // a field the pool could not read
  int duplicate = 0;
  int stale = 0;           // a job of an earlier block
  int unknown_job = 0;     // a job this connection was never sent
  std::vector<std::string> other_reasons;
};
SubmitSummary summarize_submits(const std::vector<JsonValue>& submits);

// Every share was one by the pool's own arithmetic, for a job the pool sent, of the block it was
// mining, and sent once (gtest expectations).
void expect_sound_submits(const SubmitSummary& s);

// The test pool as a child process that the test may kill (SIGKILL, no goodbye to anyone) and
// start again on the port it had. Each incarnation logs to its own file.
class RestartablePool {
 public:
  RestartablePool() = default;
  ~RestartablePool();
  RestartablePool(const RestartablePool&) = delete;
  RestartablePool& operator=(const RestartablePool&) = delete;

  // Starts an incarnation on `port` (0: a free one) with `extra` arguments; true once it listens.
  bool start(int port, const std::vector<std::string>& extra = {});
  void kill();
  int port() const { return port_; }
  // One control command; the reply line, or "" on failure.
  std::string command(const std::string& line);
  // The records of the current incarnation's log named `name` (all when empty).
  std::vector<JsonValue> events(const std::string& name = "") const;

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> child_;
  int incarnation_ = 0;
  int port_ = 0;
  int control_port_ = 0;
};

}  // namespace tavo::test
