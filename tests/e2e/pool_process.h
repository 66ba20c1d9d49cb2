// PoolProcess: the bundled test pool (tools/testpool) run as a child process on 127.0.0.1 with a
// free port, its JSON-lines log and its control channel, for end-to-end tests of the real binary.
// One test thread uses an instance; the destructor stops the pool.
#pragma once

#include <chrono>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "pool/json.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace tavo::test {

class PoolProcess {
 public:
  // Starts the pool with `extra` arguments after the fixed ones; ok() tells whether it listens.
  explicit PoolProcess(std::vector<std::string> extra = {});
  ~PoolProcess();

  bool ok() const { return port_ > 0 && control_port_ > 0; }
  int port() const { return port_; }

  // One control command; returns the pool's reply line ("ok ...", "error ...") or "" on failure.
  std::string command(const std::string& line);

  // Every event of the log so far, parsed.
  std::vector<JsonValue> events() const;
  // The events named `name`.
  std::vector<JsonValue> events(const std::string& name) const;

 private:
  TempDir dir_;
  ChildProcess child_;
  int port_ = 0;
  int control_port_ = 0;
};

// A port on 127.0.0.1 that nothing listened on a moment ago (0 when none could be had): for a
// server the test starts, or for an address that refuses connections.
int unused_loopback_port();

// Sends `request` to 127.0.0.1:`port` and returns what comes back until `complete` holds for it,
// the peer closes, or 10 s pass ("" when no connection could be made).
std::string loopback_exchange(int port, const std::string& request,
                              const std::function<bool(const std::string&)>& complete);

// Sends one line to a control port on 127.0.0.1 and returns the reply line ("" on failure).
std::string control_command(int control_port, const std::string& line);

// The number a port file holds; 0 while the pool has not written it.
int read_port(const std::string& path);

// The complete lines of the pool's JSON-lines log at `path`, parsed; only the events named `name`
// unless it is empty.
std::vector<JsonValue> read_events(const std::string& path, const std::string& name = "");

// The command line of the test pool on 127.0.0.1:`port` (0: a free one) with a free control
// port; it writes both ports and its log into `dir`, the file names ending in `tag`.
std::vector<std::string> testpool_argv(int port, const TempDir& dir, const std::string& tag,
                                       const std::vector<std::string>& extra);

// Waits until `done()` holds or the timeout passes, checking every 100 ms.
template <typename Predicate>
bool eventually(Predicate done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

}  // namespace tavo::test
