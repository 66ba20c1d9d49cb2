#!/usr/bin/env bash
# Makes sure the packages one of the README's commands uses are installed, and no others. As root
# it installs what is missing with apt-get; otherwise it names the packages and stops.
# Usage: scripts/setup-deps.sh run|package|test
#   run      build the miner and run the demo (the bundled test pool is Python; the OpenCL back end
#            needs only the Khronos headers to build: the loader is opened at run time)
#   package  run, plus what CPack needs to make the Debian package (dpkg-shlibdeps, file)
#   gpu-tools  Python's venv, for NVIDIA's disassemblers from PyPI (scripts/gpu-tools.sh)
#   test     run, plus GoogleTest, Google Benchmark, clang with its sanitizer and libFuzzer runtime,
#            the openssl command (test certificates) and the locale sources (a test compiles a
#            locale with a decimal comma), and PoCL with the OpenCL loader (a real OpenCL runtime on
#            the CPU, on which the OpenCL back end's tests run), and clang-19 (the OpenCL gate
#            compiles the kernels for AMD GPUs with it: older clang lacks gfx942 and gfx1201)
set -euo pipefail

purpose="${1:-run}"
packages=(build-essential cmake libssl-dev opencl-c-headers python3)
case "$purpose" in
  run) ;;
  package) packages+=(dpkg-dev file) ;;
  gpu-tools) packages=(python3 python3-venv) ;;
  test) packages+=(libgtest-dev libgmock-dev libbenchmark-dev clang openssl locales
                   ocl-icd-libopencl1 pocl-opencl-icd clang-19) ;;
  *) echo "setup-deps: unknown purpose '$purpose' (run, package, gpu-tools, test)" >&2; exit 2 ;;
esac

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

# Installs the missing ones among "$@", or names them and stops.
ensure() {
  local missing=() p
  for p in "$@"; do installed "$p" || missing+=("$p"); done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup-deps: missing packages: ${missing[*]}" >&2
    echo "setup-deps: install them with: sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
  echo "setup-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

ensure "${packages[@]}"

if [ "$purpose" = test ]; then
  # The sanitizer and libFuzzer runtimes ship apart from clang, in the package of clang's own
  # major version (libclang-rt-14-dev on Debian 12).
  major="$(clang --version | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -1)"
  if [ -z "$major" ]; then
    echo "setup-deps: cannot tell clang's version from 'clang --version'" >&2
    exit 1
  fi
  # Older releases (Ubuntu 22.04) keep the runtimes in libclang-common-N-dev, which clang pulls in.
  if installed "libclang-rt-$major-dev" || apt-cache show "libclang-rt-$major-dev" >/dev/null 2>&1; then
    ensure "libclang-rt-$major-dev"
  fi
fi
