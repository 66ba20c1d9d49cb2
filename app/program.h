// The entry function of the program: parses the command line, prepares the process, assembles the
// run, supervises it until SIGINT or SIGTERM (or until every GPU is lost) and stops it in order.
// Called once, on the main thread.
#pragma once

#include <atomic>

namespace tavo {

// Set by the stop-signal handler, never cleared.
extern std::atomic<bool> stop_requested;

void handle_stop_signal(int signal_number);

// Exit statuses: 0 after a stop signal, help or version; 1 for a bad command line or a missing
// GPU. Losing every GPU during the run has a status of its own: it is a failure, and a service
// manager must see it as one to restart the miner.
constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;
constexpr int kExitEveryGpuFailed = 3;

// Returns the process exit status.
int run_program(int argc, const char* const* argv);

}  // namespace tavo
