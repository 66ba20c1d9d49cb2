#include "gpu/profiles.h"

#include "gpu/device_context.h"

namespace tavo {

std::uint32_t nonce_map(int profile, std::uint32_t k) {
  return header_nonce(interleaved_profile(profile) ? NonceOrder::kSpread : NonceOrder::kPlain, k);
}

}  // namespace tavo
