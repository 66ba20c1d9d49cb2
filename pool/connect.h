// Opening a TCP connection to the first address of a resolved list that accepts one. Each
// address gets a non-blocking connect bounded to 10 s; the sockets it returns stay non-blocking
// for their whole life. Stateless apart from the clock it reads; any thread may call it, though
// only the session thread does.
#pragma once

#include <netdb.h>

#include <chrono>

#include "base/clock.h"
#include "pool/result.h"

namespace tavo {

// How long one address may take to accept the connection.
inline constexpr std::chrono::milliseconds kConnectTimeout{10000};

// Tries the addresses of `list` in order. Ok with `fd` set to the descriptor of the first one that
// connected; kConnect when none did (refused, unreachable, or slower than kConnectTimeout each),
// with `fd` left at -1 and the last failure named. Sockets of failed attempts are closed. The
// bound is read from `clock`; a clock that stands still still gives up after kConnectTimeout of
// real time.
PoolResult connect_first(const addrinfo* list, Clock& clock, int& fd);

}  // namespace tavo
