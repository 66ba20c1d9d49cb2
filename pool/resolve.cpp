#include "pool/resolve.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tavo {
namespace {

// How often a waiting caller looks at its clock and its stop flag.
constexpr std::chrono::milliseconds kResolveSlice{100};

// What the caller and the lookup thread share; whichever is last to let go frees it. A lookup
// that finishes after the caller gave up frees its own answer.
struct LookupState {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  bool abandoned = false;
  int rc = 0;
  addrinfo* list = nullptr;
};

}  // namespace

PoolResult resolve(const std::string& host, std::uint16_t port, Clock& clock,
                   const std::atomic<bool>& keep_going, AddressList& list,
                   std::chrono::milliseconds limit, Lookup lookup) {
  list.reset();
  // An address needs no name server and cannot hang: it is read in place.
  addrinfo numeric{};
  numeric.ai_family = AF_UNSPEC;
  numeric.ai_socktype = SOCK_STREAM;
  numeric.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &numeric, &found) == 0 &&
      found != nullptr) {
    list.reset(found);
    return {};
  }

  auto state = std::make_shared<LookupState>();
  try {
    std::thread([state, host, service = std::to_string(port), lookup = std::move(lookup)] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* found = nullptr;
      const int rc = lookup(host.c_str(), service.c_str(), &hints, &found);
      std::lock_guard<std::mutex> lock(state->mutex);
      if (state->abandoned) {
        if (found != nullptr) ::freeaddrinfo(found);
        return;
      }
      state->rc = rc;
      state->list = found;
      state->done = true;
      state->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return PoolResult::fail(PoolFault::kResolve, "cannot resolve " + host + ": no thread for the lookup");
  }

  const Stopwatch watch(clock);
  std::unique_lock<std::mutex> lock(state->mutex);
  while (!state->done) {
    if (!keep_going.load()) {
      state->abandoned = true;
      return PoolResult::fail(PoolFault::kStopped, "stopped while resolving " + host);
    }
    if (watch.elapsed() >= limit) {
      state->abandoned = true;
      return PoolResult::fail(PoolFault::kResolve,
                              "cannot resolve " + host + ": no answer within " +
                                  std::to_string(limit.count() / 1000) + " s");
    }
    state->done_cv.wait_for(lock, kResolveSlice);
  }
  list.reset(state->list);
  state->list = nullptr;
  if (state->rc != 0 || !list) {
    list.reset();
    return PoolResult::fail(PoolFault::kResolve, "cannot resolve " + host);
  }
  return {};
}

}  // namespace tavo
