#!/usr/bin/env bash
# Tries the README's commands as a newcomer would, on a fresh Debian 13 or 12: a minimal system made
# with debootstrap (plus git) in a folder of ours, set up as an installed system has it (/etc/hosts
# naming localhost, a tmpfs on /dev/shm), a clean clone of the current commit in it, and each
# command run there as root, so that it installs what it needs from the Debian mirror. Prints, per
# command, the packages it installed, its time and its result; each command's output is kept in
# FRESH_ROOT/logs. Only the current commit is tried: uncommitted changes are not in the clone.
#
#   scripts/fresh-machine.sh [13|12] [step ...]      (default: 13, the current stable; steps: demo
#                                                     build package)
#   scripts/fresh-machine.sh [13|12] base            only make the base system, if not yet made
#
# Steps, in the order given:
#   demo     bash scripts/demo.sh, as a newcomer watches it: once it has shown an accepted share
#            and a ten-second report, the miner is stopped as Ctrl-C stops it (SIGTERM) and the
#            demo must end with status 0; at most DEMO_SECONDS (default 300) are given to it
#   build    the README's real-pool build line, then the binary's -V
#   package  bash scripts/package.sh with this machine's CUDA toolkit lent read-only (as a
#            packager's machine has one), apt-get install of the package, -V and -h of the
#            installed miner, and its diagnosis of the missing driver
#   test     bash scripts/test.sh, the whole test command (about half an hour on two cores);
#            with FRESH_HARDENING=0, without its hardening runs (HARDENING=0: sanitizers, fuzzing,
#            leak soak), with FRESH_DEVICE_CHECKS=0 without the static device checks, the cuda
#            smoke run and the GPU check (DEVICE_CHECKS=0)
#
# Environment: STAGE_LOG (a file to which each step, the making of the system and the test
# command's own stages append a line: where, stage, seconds, result, tab separated), FRESH_ROOT (default /var/tmp/tavo-fresh-machine-<suite>, so that both releases can
# be tried at once; wiped at the start of a run),
# FRESH_CACHE (default /var/cache/tavo-fresh-machine: the base system, made once), FRESH_MIRROR
# (default http://deb.debian.org/debian), FRESH_SECURITY_MIRROR (default
# http://deb.debian.org/debian-security). Needs root (debootstrap, chroot, mount).
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
release=13
case "${1:-}" in 12|13) release="$1"; shift ;; esac
steps=("$@")
[ ${#steps[@]} -eq 0 ] && steps=(demo build package)
base_only=0
[ "${steps[*]}" = base ] && base_only=1
for s in "${steps[@]}"; do
  case "$s" in demo|build|package|test) ;;
    base) [ "$base_only" = 1 ] || { echo "fresh-machine: 'base' is a step of its own" >&2; exit 2; } ;;
    *) echo "fresh-machine: unknown step '$s' (demo, build, package, test; the release, 12 or" \
         "13, comes first)" >&2; exit 2 ;;
  esac
done

case "$release" in 12) suite=bookworm ;; 13) suite=trixie ;; esac
fresh="${FRESH_ROOT:-/var/tmp/tavo-fresh-machine-$suite}"
cache="${FRESH_CACHE:-/var/cache/tavo-fresh-machine}"
mirror="${FRESH_MIRROR:-http://deb.debian.org/debian}"
security="${FRESH_SECURITY_MIRROR:-http://deb.debian.org/debian-security}"
root="$fresh/root"
logs="$fresh/logs"
clone=/root/tavo-vornic-qrb   # inside the fresh system

where="Debian $release (fresh)"
started_all=$SECONDS
# One line of the stage table (STAGE_LOG): stage, seconds, result.
record() {
  [ -n "${STAGE_LOG:-}" ] || return 0
  printf '%s\t%s\t%s\t%s\n' "$where" "$1" "$2" "$3" >>"$STAGE_LOG"
}

if [ "$(id -u)" -ne 0 ]; then
  echo "fresh-machine: needs root (debootstrap, chroot and mount)" >&2
  record "system" 0 "FAILED (needs root)"
  exit 1
fi
# This machine's own tools: debootstrap makes the system, lintian checks the package made in it.
host_tools=()
command -v debootstrap >/dev/null || host_tools+=(debootstrap)
command -v lintian >/dev/null || host_tools+=(lintian)
if [ ${#host_tools[@]} -gt 0 ]; then
  echo "fresh-machine: installing on this machine: ${host_tools[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${host_tools[@]}" \
    >/dev/null
fi

# The base system is made once and kept as an archive; every run starts from an unpacked copy.
base="$cache/$suite-minbase-git.tar"
if [ ! -s "$base" ]; then
  echo "fresh-machine: making the base system ($suite, minbase, plus git) from $mirror"
  mkdir -p "$cache"
  tmp="$(mktemp -d "$cache/debootstrap.XXXXXX")"
  if ! debootstrap --variant=minbase --include=git "$suite" "$tmp/root" "$mirror" \
       >"$cache/debootstrap-$suite.log" 2>&1; then
    echo "fresh-machine: debootstrap failed; the end of its log:" >&2
    tail -20 "$cache/debootstrap-$suite.log" >&2
    rm -rf "$tmp"
    record "system" $((SECONDS - started_all)) "FAILED (debootstrap)"
    exit 1
  fi
  rm -rf "$tmp/root/var/cache/apt/archives"/*.deb
  tar -C "$tmp/root" -cf "$base.part" . && mv "$base.part" "$base"
  rm -rf "$tmp"
fi
if [ "$base_only" = 1 ]; then
  echo "fresh-machine: base system of Debian $release ($suite): $base"
  exit 0
fi

# The CUDA toolkit a packager's machine has; lent to the fresh system, never installed in it.
toolkit="$(readlink -f /usr/local/cuda 2>/dev/null || true)"

unmount_all() {
  local m
  if [ -n "$toolkit" ] && mountpoint -q "$root$toolkit"; then umount -l "$root$toolkit"; fi
  for m in dev proc sys; do
    if mountpoint -q "$root/$m"; then umount -R -l "$root/$m"; fi
  done
  return 0
}
trap unmount_all EXIT

unmount_all
rm -rf "$fresh"
mkdir -p "$root" "$logs"
tar -C "$root" -xpf "$base"
cat >"$root/etc/apt/sources.list" <<EOF
deb $mirror $suite main
deb $mirror $suite-updates main
deb $security $suite-security main
EOF
cp /etc/resolv.conf "$root/etc/resolv.conf"
# pip (the GPU tools come from PyPI) trusts only the certificates it carries; a host that reaches
# the internet through a TLS-inspecting proxy lends its own trusted certificates, as it lends its
# resolver. A newcomer's machine on an open network needs neither.
host_ca=/etc/ssl/certs/ca-certificates.crt
fresh_env=()
if [ -s "$host_ca" ]; then
  cp "$host_ca" "$root/etc/fresh-machine-host-ca.crt"
  fresh_env+=(PIP_CERT=/etc/fresh-machine-host-ca.crt)
fi
# debootstrap leaves /etc/hosts to the administrator; the installer, cloud images and containers
# all write this one, and "localhost" must name the loopback address.
printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
mount -t proc proc "$root/proc"
mount --bind /sys "$root/sys"
# /dev with what is mounted below it (pts, shm); rslave so that unmounting here leaves the host's.
mount --rbind /dev "$root/dev"
mount --make-rslave "$root/dev"
# POSIX shared memory (sem_open, shm_open, Python's multiprocessing) needs a writable /dev/shm, which
# every booted system mounts; a host without one lends none.
if ! mountpoint -q "$root/dev/shm"; then
  mkdir -p "$root/dev/shm"
  mount -t tmpfs -o mode=1777,nosuid,nodev shm "$root/dev/shm"
fi

commit="$(git -C "$repo" rev-parse HEAD)"
git clone -q --no-hardlinks "$repo" "$root$clone"
git -C "$root$clone" checkout -q "$commit"
echo "fresh-machine: Debian $release ($suite) minimal system in $root, clone of ${commit:0:12} in $clone"
record "system" $((SECONDS - started_all)) ok

# Runs a command in the fresh system as a newcomer's root shell would: a plain environment.
in_fresh() {
  chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb NO_COLOR=1 "${fresh_env[@]}" \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    /bin/bash -c "cd $clone && $1"
}
packages_now() { in_fresh "dpkg-query -W -f='\${Package}\n' | sort"; }

results=()
status=0
# step <name> <command> [<check> [<text>]]: runs the command, then the check (both in the fresh
# system), and requires the text in the output; prints what the command installed, how long it
# took and its result.
step() {
  local name="$1" command="$2" check="${3:-true}" text="${4:-}" started=$SECONDS result=ok
  local before after installed
  before="$(packages_now)"
  echo "fresh-machine: $name: $command"
  if ! in_fresh "$command" >"$logs/$name.log" 2>&1; then
    result="FAILED (status of the command)"
  elif ! in_fresh "$check" >>"$logs/$name.log" 2>&1; then
    result="FAILED (its check)"
  elif [ -n "$text" ] && ! grep -qF "$text" "$logs/$name.log"; then
    result="FAILED (no '$text')"
  fi
  after="$(packages_now)"
  installed="$(comm -13 <(echo "$before") <(echo "$after") | tr '\n' ' ')"
  local n
  n="$(wc -w <<<"$installed")"
  local line
  line="$(printf '%-8s %-26s %5d s  %3d packages installed' "$name" "$result" \
    $((SECONDS - started)) "$n")"
  results+=("$line")
  record "$name" $((SECONDS - started)) "$result"
  echo "fresh-machine: $line"
  [ "$n" -gt 0 ] && echo "  installed: $installed"
  if [ "$result" != ok ]; then
    status=1
    echo "  the end of $logs/$name.log:"
    tail -30 "$logs/$name.log" | sed 's/^/    /'
  fi
}

# The installed miner: version and usage, then, with no NVIDIA driver in the fresh system, the
# line that says so and status 1.
read -r -d '' check_installed <<'EOF' || true
set -euo pipefail
tavo-vornic-qrb -V
tavo-vornic-qrb -h >/dev/null
code=0
out="$(NO_COLOR=1 timeout 60 tavo-vornic-qrb -o 127.0.0.1:9 -u vx1qinstalledpackage 2>&1)" || code=$?
echo "$out"
[ "$code" -eq 1 ]
grep -q 'no NVIDIA driver found (cudaErrorInsufficientDriver)' <<<"$out"
EOF

# The demo as a newcomer watches it: the miner checks and tunes, the test pool accepts a share,
# a ten-second report follows; then Ctrl-C's signal stops it, which must leave status 0. A demo
# that shows neither within DEMO_LIMIT seconds is stopped there and fails on the missing text.
read -r -d '' demo_watch <<'EOF' || true
set -uo pipefail
out=/root/demo.out
: >"$out"
DEMO_SECONDS="$DEMO_LIMIT" bash scripts/demo.sh >"$out" 2>&1 &
demo=$!
shown=0
while kill -0 "$demo" 2>/dev/null; do
  if grep -q 'share accepted' "$out" && grep -q '\] speed ' "$out"; then shown=1; break; fi
  sleep 1
done
# The demo's miner: its child of that name.
if [ "$shown" = 1 ]; then
  for stat in /proc/[0-9]*/stat; do
    read -r pid comm _ ppid _ <"$stat" 2>/dev/null || continue
    if [ "$comm" = "(tavo-vornic-qrb)" ] && [ "$ppid" = "$demo" ]; then kill -TERM "$pid"; fi
  done
fi
code=0
wait "$demo" || code=$?
cat "$out"
echo "demo: status $code"
[ "$code" -eq 0 ] && [ "$shown" = 1 ]
EOF

for s in "${steps[@]}"; do
  case "$s" in
    demo)
      printf '%s\n' "$demo_watch" >"$root/root/demo-watch.sh"
      step demo "DEMO_LIMIT=${DEMO_SECONDS:-300} bash /root/demo-watch.sh" true "share accepted"
      ;;
    build)
      # Exactly the line the README gives.
      line="$(grep -m1 -E '^    cmake -S \. -B build ' "$repo/README.md" | sed 's/^ *//')"
      if [ -z "$line" ]; then
        echo "fresh-machine: the README has no real-pool build line" >&2
        status=1
        continue
      fi
      step build "$line" "./build/tavo-vornic-qrb -V"
      ;;
    package)
      if [ -z "$toolkit" ] || [ ! -x "$toolkit/bin/nvcc" ]; then
        echo "fresh-machine: package: no CUDA toolkit at /usr/local/cuda to lend; the package" \
          "is always the cuda flavour" >&2
        status=1
        continue
      fi
      mkdir -p "$root$toolkit"
      mount --bind -o ro "$toolkit" "$root$toolkit"
      mount -o remount,bind,ro "$root$toolkit"
      ln -sfn "$toolkit" "$root/usr/local/cuda"
      step package "bash scripts/package.sh && apt-get install -y -qq ./build-package/*.deb" \
        "$check_installed"
      # The fresh system has neither lintian nor systemd; this machine checks what it made.
      for deb in "$root$clone"/build-package/*.deb; do
        [ -e "$deb" ] || continue
        echo "fresh-machine: checks of $(basename "$deb"):"
        bash "$repo/scripts/check-package.sh" "$deb" 2>&1 | sed 's/^/  /' || status=1
      done
      ;;
    test)
      rm -f "$root/root/test-stages.tsv"
      step test "HARDENING=${FRESH_HARDENING:-1} DEVICE_CHECKS=${FRESH_DEVICE_CHECKS:-1} STAGE_LOG=/root/test-stages.tsv STAGE_WHERE='$where' bash scripts/test.sh"
      # The test command's own stages, as parts of this step.
      if [ -n "${STAGE_LOG:-}" ] && [ -s "$root/root/test-stages.tsv" ]; then
        sed 's/\t/\ttest: /' "$root/root/test-stages.tsv" >>"$STAGE_LOG"
      fi
      ;;
  esac
done

echo "fresh-machine: summary (Debian $release, commit ${commit:0:12}, $((SECONDS - started_all)) s)"
printf '  %s\n' "${results[@]}"
exit $status
