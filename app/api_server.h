// tavo::ApiServer is the read-only HTTP endpoint of --api: GET or HEAD of /metrics (the
// Prometheus exposition) and /summary (the stats document), from whatever the run published last.
// HTTP itself is libmicrohttpd's: it parses every request, bounds the clients (16 at once), the
// memory of each (a request larger than 8 KiB is answered with an error) and the time one may stay
// idle (5 s); no request body is ever read. Our part routes and answers.
//
// Threads: the owner's thread (the run's main thread) calls listen, publish and the destructor;
// libmicrohttpd's own thread answers requests. The two share one published pair of documents
// behind a mutex held only to swap or copy two pointers, so neither ever waits on the other for
// longer than that, and no miner thread is involved at all.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/sync.h"

struct MHD_Daemon;

namespace tavo {

class ApiServer {
 public:
  static constexpr unsigned kMaxClients = 16;
  static constexpr std::size_t kMaxRequestBytes = 8192;
  static constexpr unsigned kIdleSeconds = 5;

  // Binds `host` (an address: "127.0.0.1", "0.0.0.0", "::1") and `port` and starts answering.
  // Null on failure, with `error` naming the reason ("Address already in use").
  static std::unique_ptr<ApiServer> listen(const std::string& host, std::uint16_t port,
                                           std::string& error);

  // Stops answering: open connections are closed, the address is released.
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // The documents the next requests get.
  void publish(std::string metrics, std::string summary) TAVO_EXCLUDES(mutex_);

  // The port it listens on (the one given, or the one chosen for port 0).
  std::uint16_t port() const { return port_; }

  // Called by libmicrohttpd's thread for each request; answers it.
  int answer(void* connection, const char* url, const char* method) TAVO_EXCLUDES(mutex_);

 private:
  ApiServer() = default;

  MHD_Daemon* daemon_ = nullptr;
  std::uint16_t port_ = 0;
  Mutex mutex_;
  std::shared_ptr<const std::string> metrics_ TAVO_GUARDED_BY(mutex_);
  std::shared_ptr<const std::string> summary_ TAVO_GUARDED_BY(mutex_);
};

}  // namespace tavo
