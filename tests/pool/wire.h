// Pool-side texts for the client's tests, built around the request ids the client uses
// (kSubscribeId, kAuthorizeId, kFirstSubmitId and up), so that no test spells an id the client
// chooses. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pool/messages.h"

namespace tavo::test {

// `{"id":<id>,`: the opening of a message about request `id`, for the rest to be appended.
inline std::string id_open(std::uint64_t id) { return "{\"id\":" + std::to_string(id) + ","; }

// `{"id":<id>,<members>}`: the pool's answer to request `id`.
inline std::string answer(std::uint64_t id, std::string_view members) {
  return id_open(id) + std::string(members) + "}";
}

}  // namespace tavo::test
