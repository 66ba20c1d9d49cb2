#!/usr/bin/env bash
# Checks a built Debian package of the miner with the tools Debian has for it, where installed:
# lintian (an error fails; warnings and notes are printed) and `systemd-analyze verify` of the
# unit as installed (any message fails: verify exits 0 on an unknown setting, printing only a
# warning). A tool that is missing is named, not silently passed over.
#   scripts/check-package.sh <package.deb>
set -euo pipefail

deb="$(realpath "$1")"
status=0

if command -v lintian >/dev/null 2>&1; then
  # lintian warns about running as root; it is the only line on standard error we drop.
  if lintian --fail-on error --display-info "$deb" 2> >(grep -v 'root privileges' >&2); then
    echo "check-package: lintian: no error"
  else
    echo "check-package: lintian: FAILED" >&2
    status=1
  fi
else
  echo "check-package: lintian not installed; not checked"
fi

if command -v systemd-analyze >/dev/null 2>&1 && [ -d /usr/lib/systemd/system ]; then
  # The unit is verified inside the unpacked package, so that its ExecStart names the binary
  # installed there; the system's own units give it the targets it is ordered against.
  root="$(mktemp -d)"
  trap 'rm -rf "$root"' EXIT
  dpkg-deb -x "$deb" "$root"
  cp -a /usr/lib/systemd/system/. "$root/usr/lib/systemd/system/"
  mkdir -p "$root/bin"
  cp /bin/sh "$root/bin/sh"
  out="$(MANPATH="$root/usr/share/man" systemd-analyze verify --root="$root" \
    tavo-vornic-qrb.service 2>&1)" || true
  if [ -z "$out" ]; then
    echo "check-package: systemd-analyze verify: clean"
  else
    echo "check-package: systemd-analyze verify: FAILED" >&2
    echo "$out" >&2
    status=1
  fi
else
  echo "check-package: systemd-analyze not available; the unit is not checked"
fi
exit $status
