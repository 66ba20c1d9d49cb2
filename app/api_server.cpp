#include "app/api_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tavo {
namespace {

constexpr const char* kMetricsType = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char* kSummaryType = "application/json";
constexpr const char* kTextType = "text/plain; charset=utf-8";

// Queues `body` with `status`; libmicrohttpd frees its copy once sent (and sends no body to HEAD).
MHD_Result respond(MHD_Connection* connection, unsigned status, const std::string& body,
                   const char* type, const char* allow = nullptr) {
  void* copy = std::malloc(body.size() + 1);
  if (copy == nullptr) return MHD_NO;
  std::memcpy(copy, body.data(), body.size());
  MHD_Response* response =
      MHD_create_response_from_buffer_with_free_callback(body.size(), copy, &std::free);
  if (response == nullptr) {
    std::free(copy);
    return MHD_NO;
  }
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  if (allow != nullptr) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, allow);
  const MHD_Result queued = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return queued;
}

MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url, const char* method,
                      const char*, const char*, size_t* upload_size, void** request_state) {
  // The first call comes when the header is in. An answer queued then counts as early and the
  // connection is closed after it, which is right for anything but a scrape: a scrape is answered
  // at the second call, so that its connection stays open for the next one.
  static int header_seen;
  const bool scrape = (std::strcmp(method, MHD_HTTP_METHOD_GET) == 0 ||
                       std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0) &&
                      (std::strcmp(url, "/metrics") == 0 || std::strcmp(url, "/summary") == 0);
  if (scrape && *request_state == nullptr) {
    *request_state = &header_seen;
    return MHD_YES;
  }
  *upload_size = 0;  // a body that came with a scrape is dropped unread
  return static_cast<ApiServer*>(cls)->answer(connection, url, method) != 0 ? MHD_YES : MHD_NO;
}

// A listening socket on host:port; -1 with `error` set on failure.
int bind_socket(const std::string& host, std::uint16_t port, std::string& error) {
  sockaddr_storage address{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof *v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof *v6;
  } else {
    error = "not an address";
    return -1;
  }
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = std::strerror(errno);
    return -1;
  }
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (address.ss_family == AF_INET6) (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 32) != 0) {
    error = std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t bound_port(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
}

}  // namespace

std::unique_ptr<ApiServer> ApiServer::listen(const std::string& host, std::uint16_t port,
                                             std::string& error) {
  // Our own socket, so that a failure to bind comes with the system's reason.
  const int fd = bind_socket(host, port, error);
  if (fd < 0) return nullptr;
  std::unique_ptr<ApiServer> server(new ApiServer());
  server->port_ = bound_port(fd);
  server->publish(std::string(), std::string());
  server->daemon_ = MHD_start_daemon(
      MHD_USE_POLL_INTERNAL_THREAD, 0, nullptr, nullptr, &on_request, server.get(),
      MHD_OPTION_LISTEN_SOCKET, fd,
      MHD_OPTION_CONNECTION_LIMIT, kMaxClients,
      MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, kMaxRequestBytes,
      MHD_OPTION_END);
  if (server->daemon_ == nullptr) {
    ::close(fd);
    error = "the HTTP server did not start";
    return nullptr;
  }
  return server;
}

ApiServer::~ApiServer() {
  if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
}

void ApiServer::publish(std::string metrics, std::string summary) {
  auto m = std::make_shared<const std::string>(std::move(metrics));
  auto s = std::make_shared<const std::string>(std::move(summary));
  MutexLock lock(mutex_);
  metrics_.swap(m);
  summary_.swap(s);
}

int ApiServer::answer(void* opaque, const char* url, const char* method) {
  auto* connection = static_cast<MHD_Connection*>(opaque);
  const std::string path = url;
  const bool metrics = path == "/metrics";
  const bool summary = path == "/summary";
  if (!metrics && !summary) return respond(connection, MHD_HTTP_NOT_FOUND, "not found\n", kTextType);
  if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 && std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0) {
    return respond(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET and HEAD\n", kTextType,
                   "GET, HEAD");
  }
  std::shared_ptr<const std::string> body;
  {
    MutexLock lock(mutex_);
    body = metrics ? metrics_ : summary_;
  }
  return respond(connection, MHD_HTTP_OK, *body, metrics ? kMetricsType : kSummaryType);
}

}  // namespace tavo
