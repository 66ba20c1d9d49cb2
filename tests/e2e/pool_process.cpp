#include "tests/e2e/pool_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace tavo::test {

int read_port(const std::string& path) {
  const std::string text = read_file(path);
  return text.empty() ? 0 : std::atoi(text.c_str());
}

int unused_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

std::string loopback_exchange(int port, const std::string& request,
                              const std::function<bool(const std::string&)>& complete) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!complete(reply) && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[8192];
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      reply.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  return reply;
}

std::string control_command(int control_port, const std::string& line) {
  std::string reply = loopback_exchange(control_port, line + "\n", [](const std::string& r) {
    return r.find('\n') != std::string::npos;
  });
  if (const auto end = reply.find('\n'); end != std::string::npos) reply.resize(end);
  return reply;
}

std::vector<JsonValue> read_events(const std::string& path, const std::string& name) {
  std::vector<JsonValue> result;
  const std::string log = read_file(path);
  std::size_t start = 0;
  while (start < log.size()) {
    const std::size_t end = log.find('\n', start);
    if (end == std::string::npos) break;  // a line still being written
    JsonValue event;
    if (json_parse(std::string_view(log).substr(start, end - start), event) &&
        (name.empty() || get_string(event, "event", "") == name)) {
      result.push_back(std::move(event));
    }
    start = end + 1;
  }
  return result;
}

std::vector<std::string> testpool_argv(int port, const TempDir& dir, const std::string& tag,
                                       const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {
      "/usr/bin/env", "python3", TAVO_SOURCE_DIR "/tools/testpool/testpool.py",
      "--host", "127.0.0.1", "--port", std::to_string(port),
      "--port-file", dir.file("port" + tag), "--control-port", "0",
      "--control-port-file", dir.file("control" + tag),
      "--log", dir.file("log" + tag + ".jsonl"), "--quiet"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

PoolProcess::PoolProcess(std::vector<std::string> extra) {
  ProcessLaunch launch;
  launch.argv = testpool_argv(0, dir_, "", extra);
  if (!child_.start(launch)) return;
  eventually([&] { return read_port(dir_.file("port")) > 0 && read_port(dir_.file("control")) > 0; },
             std::chrono::seconds(20));
  port_ = read_port(dir_.file("port"));
  control_port_ = read_port(dir_.file("control"));
}

PoolProcess::~PoolProcess() {
  child_.signal(SIGTERM);
  child_.wait(std::chrono::seconds(10));
}

std::string PoolProcess::command(const std::string& line) {
  return control_command(control_port_, line);
}

std::vector<JsonValue> PoolProcess::events() const { return read_events(dir_.file("log.jsonl")); }

std::vector<JsonValue> PoolProcess::events(const std::string& name) const {
  return read_events(dir_.file("log.jsonl"), name);
}

}  // namespace tavo::test
