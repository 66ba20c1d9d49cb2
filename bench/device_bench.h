// What the device benchmarks share: the job their kernels hash, what they compare them with
// (OpenSSL's SHA3-256 of the same 88-byte messages on one thread, in digests per CPU second) and
// the CPU clocks both rates are taken on. Header-only, for the benchmark programs; openssl_rate()
// measures once per process (any thread).
#pragma once

#include <openssl/evp.h>
#include <time.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "gpu/djob.h"

namespace tavo::bench {

// The fixed header of the benchmarks (as the tune's): byte k is (11 + 37k) mod 256.
inline DJob bench_job() {
  std::array<std::uint8_t, 80> header{};
  for (int k = 0; k < 80; ++k) header[k] = static_cast<std::uint8_t>(11 + 37 * k);
  return make_djob(header, 0, 0);
}

inline double cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// SHA3-256 of 88-byte messages ("QRBPOW01" and a header) through OpenSSL on the calling thread:
// digests per CPU second of that thread, measured over half a second on the first call.
inline double openssl_rate() {
  static const double rate = [] {
    std::uint8_t msg[88] = {'Q', 'R', 'B', 'P', 'O', 'W', '0', '1'};
    std::uint8_t digest[32];
    unsigned size = 0;
    const double start = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    std::uint64_t hashes = 0;
    double elapsed = 0;
    do {
      for (int i = 0; i < 1000; ++i, ++hashes) {
        std::memcpy(msg + 84, &hashes, 4);
        EVP_Digest(msg, sizeof(msg), digest, &size, EVP_sha3_256(), nullptr);
      }
      elapsed = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - start;
    } while (elapsed < 0.5);
    return static_cast<double>(hashes) / elapsed;
  }();
  return rate;
}

}  // namespace tavo::bench
