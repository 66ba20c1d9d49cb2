#!/usr/bin/env bash
# The leak soak: the miner's run, built with AddressSanitizer, UndefinedBehaviorSanitizer and
# LeakSanitizer (build-asan) and assembled inside the soak program, mines against the bundled test
# pool for SOAK_SECONDS after tuning, its supervision clock starting late so that the developer
# contribution phase switches on about five seconds in, while the pool forces SOAK_RECONNECTS
# reconnections (a close, a client.reconnect, a stream over the line limit, in turn). Fails on
# any leak or other sanitizer report, an unclean exit, or an invalid share.
# Environment: SOAK_SECONDS (default 60), SOAK_RECONNECTS (default 3), JOBS.
# A longer run by hand: SOAK_SECONDS=3600 SOAK_RECONNECTS=30 bash scripts/soak.sh
set -euo pipefail
cd "$(dirname "$0")/.."

jobs="${JOBS:-$(nproc)}"
export SOAK_SECONDS="${SOAK_SECONDS:-60}"
export SOAK_RECONNECTS="${SOAK_RECONNECTS:-3}"
source scripts/sanitizer-options.sh

# Configured every time: a folder whose last configure failed has a cache but no build files.
cmake --preset asan -DTAVO_WERROR=ON >/dev/null
cmake --build build-asan -j "$jobs" --target e2e_soak
# The soak's own timing governs; its program has no CTest time limit. The NVML stand-in is found
# at the run's first report, as the program finds the real library.
export LD_LIBRARY_PATH="$PWD/build-asan/nvml/standard${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
exec build-asan/tests/e2e/e2e_soak
