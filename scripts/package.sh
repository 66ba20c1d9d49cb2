#!/usr/bin/env bash
# Builds the Debian package into build-package/: the cuda flavour where the CUDA toolkit is
# installed, the cpu flavour otherwise (its file name and description say so). Its dependencies
# come from dpkg-shlibdeps. Checked by scripts/check-package.sh (lintian, systemd-analyze verify)
# where those tools are installed.
# Environment: BUILD_DIR (default build-package), JOBS (default: number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-deps.sh package
build="${BUILD_DIR:-build-package}"
jobs="${JOBS:-$(nproc)}"

flavour=cpu
if command -v nvcc >/dev/null 2>&1 || [ -x /usr/local/cuda/bin/nvcc ]; then
  flavour=cuda
  command -v nvcc >/dev/null 2>&1 || export PATH="/usr/local/cuda/bin:$PATH"
fi
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTAVO_BACKEND="$flavour" \
  -DCMAKE_INSTALL_PREFIX=/usr -DTAVO_BUILD_TESTS=OFF -DTAVO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb="$(ls "$build"/*.deb)"
echo "package: $deb ($flavour flavour)"
dpkg-deb --field "$deb" Package Version Depends
bash scripts/check-package.sh "$deb"
