#!/usr/bin/env bash
# Builds the release archive a miner downloads: the cuda flavour (native code for the listed GPU
# architectures, the static CUDA runtime, libstdc++ and libgcc linked in) as
# tavo-vornic-qrb-<version>-linux-x86_64.tar.gz with the binary, the man page, the README, the
# systemd unit and its environment file, and SHA256SUMS. Refuses to build without the CUDA
# compiler: a release of the CPU stand-in would mine on nobody's GPU.
# Prints the binary's shared-library dependencies and the newest GLIBC symbol version it needs.
# Environment: BUILD_DIR (default build-release), JOBS (default: number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."

build="${BUILD_DIR:-build-release}"
jobs="${JOBS:-$(nproc)}"
# shellcheck source=scripts/device-tools.sh
source scripts/device-tools.sh
tavo_use_nvcc "release: no CUDA compiler (nvcc): a release is always the cuda flavour"
bash scripts/setup-deps.sh run

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTAVO_BACKEND=cuda -DTAVO_WERROR=ON \
  -DTAVO_STATIC_CXX_RUNTIME=ON -DCMAKE_INSTALL_PREFIX=/usr -DTAVO_BUILD_TESTS=OFF \
  -DTAVO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null

version="$("$build/tavo-vornic-qrb" -V | awk '{print $NF}')"
name="tavo-vornic-qrb-$version-linux-x86_64"
stage="$build/$name"
rm -rf "$stage" "$build/$name.tar.gz"
mkdir -p "$stage"
install -m 0755 -s "$build/tavo-vornic-qrb" "$stage/tavo-vornic-qrb"
install -m 0644 doc/tavo-vornic-qrb.1 README.md "$build/tavo-vornic-qrb.service" "$stage/"
install -m 0644 packaging/tavo-vornic-qrb.default "$stage/tavo-vornic-qrb.default"
(cd "$stage" && sha256sum tavo-vornic-qrb tavo-vornic-qrb.1 README.md tavo-vornic-qrb.service \
  tavo-vornic-qrb.default >SHA256SUMS)
# The same commit gives the same archive: fixed order, owner and time stamps.
stamp="$(git log -1 --format=%ct 2>/dev/null || date +%s)"
tar -C "$build" --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$stamp" \
  -cf - "$name" | gzip -9n >"$build/$name.tar.gz"
echo "release: $build/$name.tar.gz"

echo "release: shared libraries the binary needs:"
needed="$(readelf -d "$stage/tavo-vornic-qrb" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/  \1/p')"
echo "$needed"
# The OpenCL loader and NVML are opened at run time: a machine without them must still start it.
if grep -Eq 'libOpenCL|libnvidia-ml|libcuda\.' <<<"$needed"; then
  echo "release: the binary links a GPU library it must open at run time" >&2
  exit 1
fi
# Besides glibc, only what the package depends on too: OpenSSL 3 and libmicrohttpd.
allowed='^  (libc|libm|libpthread|libdl|librt)\.so\.[0-9]+$|^  ld-linux-x86-64\.so\.2$|^  (libssl|libcrypto)\.so\.3$|^  libmicrohttpd\.so\.12$'
if unexpected="$(grep -Ev "$allowed" <<<"$needed")"; then
  echo "release: the binary needs a shared library the archive does not promise:" >&2
  echo "$unexpected" >&2
  exit 1
fi
glibc="$(objdump -T "$stage/tavo-vornic-qrb" | grep -o 'GLIBC_[0-9.]*' | sort -Vu | tail -1)"
echo "release: newest glibc symbol version: $glibc"

# Without a driver the binary must say so and exit 1.
if [ ! -e /proc/driver/nvidia/version ]; then
  set +e
  # An empty vendors folder for the OpenCL loader: an AMD or Intel card here would mine instead.
  no_opencl="$(mktemp -d)"
  out="$(OCL_ICD_VENDORS="$no_opencl" NO_COLOR=1 timeout 60 "$stage/tavo-vornic-qrb" -o 127.0.0.1:9 \
    -u vx1qrelease 2>&1)"
  code=$?
  rmdir "$no_opencl"
  set -e
  if [ "$code" -ne 1 ] || ! grep -q 'no NVIDIA driver found' <<<"$out"; then
    echo "release: the binary without a driver exited $code:" >&2
    echo "$out" >&2
    exit 1
  fi
  echo "release: without a driver it says so and exits 1"
fi
