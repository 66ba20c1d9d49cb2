/* Linked into the miner only when libstdc++ is linked statically (release archives).
 *
 * GCC 12's libstdc++ reaches glibc 2.36's arc4random from std::random_device, which the static
 * archive drags in through its string instantiations although the miner never makes a
 * random_device. That one reference alone would raise the glibc the binary needs from 2.35 to
 * 2.36 and shut out Ubuntu 22.04. This definition takes its place at link time; it is never
 * called by the miner, and behaves like glibc's (aborts where randomness cannot be had). */
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/random.h>

uint32_t arc4random(void) {
  uint32_t value;
  for (;;) {
    const ssize_t got = getrandom(&value, sizeof value, 0);
    if (got == (ssize_t)sizeof value) return value;
    if (got < 0 && errno != EINTR) abort();
  }
}
