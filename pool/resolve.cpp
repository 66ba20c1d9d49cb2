#include "pool/resolve.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace tavo {
namespace {

// How often a waiting caller looks at its clock and its stop flag.
constexpr std::chrono::milliseconds kResolveSlice{100};

// One lookup, shared by its thread and by every caller that waits for it; the last to let go
// frees an answer nobody took.
struct LookupState {
  ~LookupState() {
    if (list != nullptr) ::freeaddrinfo(list);
  }
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  bool taken = false;  // a caller has the answer
  int rc = 0;
  addrinfo* list = nullptr;
};

// The lookup of each name that is running or whose late answer nobody has taken yet. A resolver
// that never answers thus holds one thread per name, however many attempts give up on it.
class PendingLookups {
 public:
  // The lookup of `key` to wait for: the one under way or its untaken answer, else a new one
  // started with `start`. Null when no thread could be started.
  template <typename Start>
  std::shared_ptr<LookupState> join_or_start(const std::string& key, Start start) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = lookups_.find(key);
    if (it != lookups_.end()) {
      std::lock_guard<std::mutex> state_lock(it->second->mutex);
      if (!it->second->done || (!it->second->taken && it->second->rc == 0)) return it->second;
      lookups_.erase(it);  // a late failure: ask again
    }
    auto state = std::make_shared<LookupState>();
    if (!start(state)) return nullptr;
    lookups_[key] = state;
    return state;
  }

  // Forgets `state` once its answer is taken.
  void forget(const std::string& key, const std::shared_ptr<LookupState>& state) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = lookups_.find(key);
    if (it != lookups_.end() && it->second == state) lookups_.erase(it);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<LookupState>> lookups_;
};

PendingLookups& pending_lookups() {
  static PendingLookups lookups;
  return lookups;
}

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
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &numeric, &found) == 0 && found != nullptr) {
    list.reset(found);
    return {};
  }

  const std::string key = host + ":" + service;
  const Stopwatch watch(clock);
  // Another caller may take the answer of a lookup shared with it first; then this one asks anew.
  for (;;) {
    const std::shared_ptr<LookupState> state =
        pending_lookups().join_or_start(key, [&](const std::shared_ptr<LookupState>& fresh) {
          try {
            std::thread([fresh, host, service, lookup] {
              addrinfo hints{};
              hints.ai_family = AF_UNSPEC;
              hints.ai_socktype = SOCK_STREAM;
              addrinfo* answer = nullptr;
              const int rc = lookup(host.c_str(), service.c_str(), &hints, &answer);
              std::lock_guard<std::mutex> lock(fresh->mutex);
              fresh->rc = rc;
              fresh->list = answer;
              fresh->done = true;
              fresh->done_cv.notify_all();
            }).detach();
            return true;
          } catch (const std::system_error&) {
            return false;
          }
        });
    if (!state) {
      return PoolResult::fail(PoolFault::kResolve, "cannot resolve " + host + ": no thread for the lookup");
    }

    std::unique_lock<std::mutex> lock(state->mutex);
    while (!state->done) {
      if (!keep_going.load()) {
        return PoolResult::fail(PoolFault::kStopped, "stopped while resolving " + host);
      }
      if (watch.elapsed() >= limit) {
        return PoolResult::fail(PoolFault::kResolve,
                                "cannot resolve " + host + ": no answer within " +
                                    std::to_string(limit.count() / 1000) + " s");
      }
      state->done_cv.wait_for(lock, kResolveSlice);
    }
    if (state->taken) continue;
    state->taken = true;
    const int rc = state->rc;
    list.reset(state->list);
    state->list = nullptr;
    lock.unlock();
    pending_lookups().forget(key, state);
    if (rc != 0 || !list) {
      list.reset();
      return PoolResult::fail(PoolFault::kResolve, "cannot resolve " + host);
    }
    return {};
  }
}

}  // namespace tavo
