// Options: the parsed command line, the program's whole configuration. parse_options fills it once
// on the main thread before anything else runs; afterwards it is only read (the run assembly, the
// callbacks and the contribution schedule keep references to it).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/version.h"
#include "pool/failover.h"

namespace tavo {

inline constexpr const char* kDisplayName = "Tavo Vornic QRB";
inline constexpr const char* kProgramName = "tavo-vornic-qrb";
inline constexpr const char* kTagline = "Vexalon miner (Dovhash)";

inline constexpr std::size_t kMaxBackups = 8;

struct Options {
  std::string host;
  std::uint16_t port = 0;
  std::string user;
  std::string worker;
  std::string stats_file;
  // --backup pools in order; `tls` is set by a stratum+ssl:// prefix, the tls flag below adds it.
  std::vector<PoolAddress> backups;
  // --api: the read-only HTTP endpoint, off unless given; 127.0.0.1 unless a host is named.
  bool api = false;
  std::string api_host = "127.0.0.1";
  std::uint16_t api_port = 0;
  std::vector<std::int32_t> devices;  // empty: every device
  bool colour = true;   // false with --no-color
  bool tls = false;
};

// Reads argv[1..argc-1] strictly left to right into `options`. Returns true when the run may go
// on. On a malformed argument it prints one message on standard error and returns false; on a
// missing pool or payout address it prints the usage text and returns false. -h/--help and
// -V/--version print to standard output and end the process with status 0 when they are reached.
bool parse_options(int argc, const char* const* argv, Options& options);

// Every pool of the run, the primary first, each encrypted when the tls flag or its own prefix
// asks for it.
std::vector<PoolAddress> pool_list(const Options& options);

// The usage text, on standard output.
void print_usage();

}  // namespace tavo
