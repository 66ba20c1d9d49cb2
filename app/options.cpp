#include "app/options.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace tavo {
namespace {

constexpr std::string_view kTcpPrefix = "stratum+tcp://";
constexpr std::string_view kSslPrefix = "stratum+ssl://";

bool is_one_of(std::string_view arg, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (arg == name) return true;
  }
  return false;
}

// The rules of -o for any pool: an optional scheme prefix, then host, the last colon and a port.
bool parse_pool_address(std::string_view value, PoolAddress& pool) {
  if (value.starts_with(kTcpPrefix)) {
    value.remove_prefix(kTcpPrefix.size());
  } else if (value.starts_with(kSslPrefix)) {
    value.remove_prefix(kSslPrefix.size());
    pool.tls = true;
  }
  const std::size_t colon = value.rfind(':');
  if (colon == std::string_view::npos) {
    std::fprintf(stderr, "--url expects host:port\n");
    return false;
  }
  const std::string port_text(value.substr(colon + 1));
  // strtol semantics on purpose: "3333x" is port 3333, "abc" reads as 0 and is refused below.
  const long port = std::strtol(port_text.c_str(), nullptr, 10);
  if (port < 1 || port > 65535) {
    std::fprintf(stderr, "invalid port\n");
    return false;
  }
  pool.host = std::string(value.substr(0, colon));
  pool.port = static_cast<std::uint16_t>(port);
  return true;
}

bool parse_primary(std::string_view value, Options& options) {
  PoolAddress pool;
  if (!parse_pool_address(value, pool)) return false;
  options.host = pool.host;
  options.port = pool.port;
  if (pool.tls) options.tls = true;
  return true;
}

bool parse_backup(std::string_view value, Options& options) {
  if (options.backups.size() >= kMaxBackups) {
    std::fprintf(stderr, "--backup: at most %zu backup pools\n", kMaxBackups);
    return false;
  }
  PoolAddress pool;
  if (!parse_pool_address(value, pool)) return false;
  options.backups.push_back(pool);
  return true;
}

void parse_payout_address(const std::string& value, Options& options) {
  const std::size_t dot = value.find('.');
  if (dot == std::string::npos) {
    options.user = value;
    return;
  }
  if (options.worker.empty()) options.worker = value.substr(dot + 1);
  options.user = value.substr(0, dot);
}

// "[host:]port": a host is an IPv4 address or an IPv6 one in brackets; without one only this
// machine can connect.
bool parse_api_address(std::string_view value, Options& options) {
  std::string host = "127.0.0.1";
  std::string_view port_text = value;
  const std::size_t colon = value.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view name = value.substr(0, colon);
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
      name = name.substr(1, name.size() - 2);
    } else if (name.find(':') != std::string_view::npos) {
      name = {};  // an IPv6 address needs its brackets
    }
    if (name.empty()) {
      std::fprintf(stderr, "--api expects [host:]port\n");
      return false;
    }
    host = std::string(name);
    port_text = value.substr(colon + 1);
  }
  char* end = nullptr;
  const std::string digits(port_text);
  const long port = std::strtol(digits.c_str(), &end, 10);
  if (digits.empty() || *end != '\0' || port < 1 || port > 65535) {
    std::fputs(digits.empty() || *end != '\0' ? "--api expects [host:]port\n" : "invalid port\n", stderr);
    return false;
  }
  options.api = true;
  options.api_host = host;
  options.api_port = static_cast<std::uint16_t>(port);
  return true;
}

// Any single character separates entries; two separators in a row, a negative number or a number
// beyond 32 bits is refused rather than wrapped into some other card's ordinal.
bool parse_device_list(const std::string& value, Options& options) {
  const char* at = value.c_str();
  const char* const end = at + value.size();
  while (at < end) {
    char* stop = nullptr;
    errno = 0;
    const long number = std::strtol(at, &stop, 10);
    if (stop == at || number < 0 || number > INT32_MAX || errno == ERANGE) {
      std::fprintf(stderr, "--devices expects 0,1,...\n");
      return false;
    }
    options.devices.push_back(static_cast<std::int32_t>(number));
    at = stop;
    if (at < end) ++at;
  }
  return true;
}

}  // namespace

void print_usage() {
  std::printf("%s %s — Vexalon (VXN) GPU miner, Dovhash, 2 %% dev fee\n", kDisplayName, kVersion);
  std::printf("\n");
  std::printf("Usage: %s -o <host:port> -u <vx1q-address>[.worker] [options]\n", kProgramName);
  std::printf("\n");
  std::printf("  -o, --url <host:port>    pool (stratum+tcp:// prefix accepted)\n");
  std::printf("  -u, --user <address>     your VXN payout address vx1q... (address.worker accepted)\n");
  std::printf("      --worker <name>      worker name (sent as address.name)\n");
  std::printf("  -d, --devices <0,1,..>   cards to mine on (default: all but integrated GPUs)\n");
  std::printf("      --tls                encrypt the connection (pool TLS port)\n");
  std::printf("      --stats-file <f>     write JSON stats every 10 s\n");
  std::printf("      --backup <host:port> backup pool, repeatable (up to 8, tried in order)\n");
  std::printf("      --api <[host:]port>  read-only HTTP: /metrics (Prometheus), /summary (JSON)\n");
  std::printf("  -p, --pass <x>           accepted and ignored\n");
  std::printf("      --no-color           uncolored output\n");
  std::printf("  -h, --help               this help\n");
  std::printf("  -V, --version            version\n");
  std::printf("\n");
  std::printf("Needs an NVIDIA card with a current driver, or an AMD or Intel GPU with an OpenCL driver. Each card checks and tunes itself at every start.\n");
}

bool parse_options(int argc, const char* const* argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Options with a value take the next argument whatever it looks like.
    auto value = [&](const char*& out) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "option %s: missing value\n", argv[i]);
        return false;
      }
      out = argv[++i];
      return true;
    };
    const char* v = nullptr;
    if (is_one_of(arg, {"-h", "--help"})) {
      print_usage();
      std::fflush(stdout);
      std::exit(0);
    } else if (is_one_of(arg, {"-V", "--version"})) {
      std::printf("%s %s\n", kDisplayName, kVersion);
      std::fflush(stdout);
      std::exit(0);
    } else if (arg == "--no-color") {
      options.colour = false;
    } else if (arg == "--tls") {
      options.tls = true;
    } else if (is_one_of(arg, {"-o", "--url", "--pool"})) {
      if (!value(v) || !parse_primary(v, options)) return false;
    } else if (arg == "--backup") {
      if (!value(v) || !parse_backup(v, options)) return false;
    } else if (arg == "--api") {
      if (!value(v) || !parse_api_address(v, options)) return false;
    } else if (is_one_of(arg, {"-u", "--user", "--wallet"})) {
      if (!value(v)) return false;
      parse_payout_address(v, options);
    } else if (is_one_of(arg, {"--worker", "--rig-id"})) {
      if (!value(v)) return false;
      options.worker = v;
    } else if (is_one_of(arg, {"-d", "--devices", "--device"})) {
      if (!value(v) || !parse_device_list(v, options)) return false;
    } else if (arg == "--stats-file") {
      if (!value(v)) return false;
      options.stats_file = v;
    } else if (is_one_of(arg, {"-p", "--pass", "-a", "--algo"})) {
      if (!value(v)) return false;
    } else {
      std::fprintf(stderr, "unknown option: %s\n", argv[i]);
      return false;
    }
  }
  if (options.host.empty() || options.user.empty()) {
    print_usage();
    return false;
  }
  return true;
}

std::vector<PoolAddress> pool_list(const Options& options) {
  std::vector<PoolAddress> pools{{options.host, options.port, options.tls}};
  for (PoolAddress backup : options.backups) {
    backup.tls = backup.tls || options.tls;
    pools.push_back(backup);
  }
  return pools;
}

}  // namespace tavo
