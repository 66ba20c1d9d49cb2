#!/usr/bin/env bash
# Builds the Debian package into build-package/, always of the cuda flavour: it needs the CUDA
# compiler (nvcc), not a GPU or a driver, and refuses to package the CPU stand-in. Its
# dependencies come from dpkg-shlibdeps. Checked by scripts/check-package.sh (lintian,
# systemd-analyze verify) where those tools are installed.
# Environment: BUILD_DIR (default build-package), JOBS (default: number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/device-tools.sh
tavo_use_nvcc "package: no CUDA compiler (nvcc): the package is always the cuda flavour"
bash scripts/setup-deps.sh package
build="${BUILD_DIR:-build-package}"
jobs="${JOBS:-$(nproc)}"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTAVO_BACKEND=cuda \
  -DCMAKE_INSTALL_PREFIX=/usr -DTAVO_BUILD_TESTS=OFF -DTAVO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb="$(ls "$build"/*.deb)"
echo "package: $deb (cuda flavour)"
dpkg-deb --field "$deb" Package Version Depends Recommends
bash scripts/check-package.sh "$deb"
