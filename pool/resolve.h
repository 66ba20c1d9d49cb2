// Name resolution with a bound. getaddrinfo has no timeout of its own and can hang on a broken
// resolver, so the lookup runs on a short-lived thread of its own while the caller waits at most
// kResolveLimit and gives up early when told to stop. A lookup that is given up on goes on (or
// hangs) on its own thread; the next attempt for the same name and port waits for that lookup,
// or takes its late answer, instead of starting another, so a resolver that never answers costs
// one thread per name, not one per attempt. Any thread may call resolve.
#pragma once

#include <netdb.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "pool/result.h"

namespace tavo {

// As long as a connect attempt may take.
inline constexpr std::chrono::milliseconds kResolveLimit{10000};

struct AddressListFree {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddressList = std::unique_ptr<addrinfo, AddressListFree>;

// getaddrinfo's shape: the lookup resolve runs. Tests put a resolver that hangs in its place.
using Lookup = std::function<int(const char* host, const char* service, const addrinfo* hints,
                                 addrinfo** list)>;

// Resolves `host` for a TCP connection to `port`. Ok with `list` holding at least one address;
// kResolve when the name does not resolve or no answer came within `limit` (read from `clock`
// and bounded in real time, as connects are); kStopped as soon as `keep_going` turns false.
// `list` is left empty on failure.
PoolResult resolve(const std::string& host, std::uint16_t port, Clock& clock,
                   const std::atomic<bool>& keep_going, AddressList& list,
                   std::chrono::milliseconds limit = kResolveLimit, Lookup lookup = ::getaddrinfo);

}  // namespace tavo
