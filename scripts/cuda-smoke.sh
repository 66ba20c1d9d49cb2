#!/usr/bin/env bash
# Builds the real product (cuda flavour: native code and PTX for the architectures
# cmake/backend.cmake lists, and the static CUDA runtime), checks with cuobjdump that the binary
# embeds each of these images, and runs it. On a machine without an NVIDIA driver it must print
# the banner, then the no-driver line (naming cudaErrorInsufficientDriver and the driver needed),
# and exit with status 1; the OpenCL loader is shown no driver for that run, so that an AMD or
# Intel GPU does not start it mining. With an NVIDIA driver it only builds and checks.
# Environment: BUILD_DIR (default build-cuda).
set -euo pipefail
cd "$(dirname "$0")/.."

# shellcheck source=scripts/device-tools.sh
source scripts/device-tools.sh
tavo_use_nvcc "cuda-smoke: no CUDA compiler (nvcc): the real product is the cuda flavour"
build="${BUILD_DIR:-build-cuda}"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTAVO_BACKEND=cuda -DTAVO_WERROR=ON \
  -DTAVO_BUILD_TESTS=OFF -DTAVO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target tavo-vornic-qrb >/dev/null

# Every GPU generation the README promises needs its image in the binary: a missing one shows
# only on that card, as error 209 at the first launch.
if ! tools="$(tavo_gpu_tools)"; then
  echo "cuda-smoke: FAILED: no cuobjdump (scripts/gpu-tools.sh)"
  exit 1
fi
listing="$("$tools/cuobjdump" --list-elf --list-ptx "$build/tavo-vornic-qrb")"
missing=()
for arch in "${tavo_archs[@]}"; do
  grep -Eq "^ELF file +[0-9]+: .*\.sm_$arch\.cubin\$" <<<"$listing" || missing+=("sm_$arch native")
done
grep -Eq "^PTX file +[0-9]+: .*\\.sm_$tavo_ptx_arch\\.ptx\$" <<<"$listing" ||
  missing+=("compute_$tavo_ptx_arch PTX")
if [ ${#missing[@]} -gt 0 ]; then
  echo "cuda-smoke: FAILED: the binary lacks device code: ${missing[*]}; cuobjdump lists:"
  echo "$listing"
  exit 1
fi
echo "cuda-smoke: device code: $(grep -c '^ELF file' <<<"$listing") native images" \
  "($(grep -o 'sm_[0-9]*\.cubin' <<<"$listing" | sed 's/\.cubin//' | tr '\n' ' '| sed 's/ $//')), PTX for compute_$tavo_ptx_arch"

if [ -e /proc/driver/nvidia/version ]; then
  echo "cuda-smoke: built; an NVIDIA driver is present, so the no-driver check does not apply"
  exit 0
fi
set +e
no_opencl="$(mktemp -d)"
out="$(OCL_ICD_VENDORS="$no_opencl" NO_COLOR=1 timeout 60 "$build/tavo-vornic-qrb" -o 127.0.0.1:9 -u vx1qsmoke 2>&1)"
status=$?
rmdir "$no_opencl"
set -e
if [ "$status" -eq 1 ] && grep -q 'Tavo Vornic QRB' <<<"$out" &&
   grep -qx ' error no NVIDIA driver found (cudaErrorInsufficientDriver): install the NVIDIA driver 580 or later' <<<"$out"; then
  echo "cuda-smoke: ok (no driver: banner, the device error line, status 1)"
  exit 0
fi
echo "cuda-smoke: FAILED (status $status); output:"
echo "$out"
exit 1
