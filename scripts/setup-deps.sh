#!/usr/bin/env bash
# Makes sure the packages one of the README's commands uses are installed, and no others. As root
# it installs what is missing with apt-get; otherwise it names the packages and stops.
# Usage: scripts/setup-deps.sh run|package|test
#   run      build the miner and run the demo (the bundled test pool is Python; the OpenCL back end
#            needs only the Khronos headers to build: the loader is opened at run time; the --api
#            endpoint's HTTP is libmicrohttpd's, found through pkg-config)
#   package  run, plus what CPack needs to make the Debian package (dpkg-shlibdeps, file)
#   gpu-tools  Python's venv, for NVIDIA's disassemblers from PyPI (scripts/gpu-tools.sh)
#   test     run, plus GoogleTest, Google Benchmark, clang 19 with its sanitizer and libFuzzer
#            runtime (the sanitizer and fuzzing builds, and the OpenCL gate, which compiles the
#            kernels for AMD GPUs with it: older clang lacks gfx942 and gfx1201), the openssl
#            command (test certificates) and the locale sources (a test compiles a locale with a
#            decimal comma), and PoCL with the OpenCL loader (a real OpenCL runtime on the CPU, on
#            which the OpenCL back end's tests run), and Prometheus (its server scrapes the
#            --api endpoint in a test; its promtool checks the exposition and the example alert
#            rules). The package's service is never started: only its binaries are used.
set -euo pipefail

purpose="${1:-run}"
packages=(build-essential cmake libssl-dev opencl-c-headers python3 pkg-config libmicrohttpd-dev)
case "$purpose" in
  run) ;;
  package) packages+=(dpkg-dev file) ;;
  gpu-tools) packages=(python3 python3-venv) ;;
  test) packages+=(libgtest-dev libgmock-dev libbenchmark-dev clang-19 libclang-rt-19-dev openssl
                   locales ocl-icd-libopencl1 pocl-opencl-icd prometheus) ;;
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
  # Another install running at the same time (CI makes its fresh systems' base beside the test
  # command) is waited for instead of failing on dpkg's lock.
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  # No service a package brings may start: Prometheus' would listen on every interface. A
  # policy-rc.d that refuses every start is what invoke-rc.d and deb-systemd-invoke ask first.
  local policy=/usr/sbin/policy-rc.d
  local had_policy=0
  [ -e "$policy" ] && had_policy=1
  if [ "$had_policy" -eq 0 ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 0755 "$policy"
    trap 'rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  if [ "$had_policy" -eq 0 ]; then
    rm -f "$policy"
    trap - EXIT
  fi
  # Nor at the next boot: the package enables its service.
  if [[ " ${missing[*]} " == *" prometheus "* ]] && command -v systemctl >/dev/null; then
    systemctl disable prometheus.service >/dev/null 2>&1 || true
  fi
}

ensure "${packages[@]}"
