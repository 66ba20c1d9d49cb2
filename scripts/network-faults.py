#!/usr/bin/env python3
"""The long network fault run: the real miner (the CPU flavour) mines against the test pool through
the fault proxy while the path between them cycles through latency with jitter, 2 KB/s with one
byte per write, re-cut lines, a reset, a half-close and a black hole, for about 15 minutes.

At the end it prints what the pool judged (accepted, rejected and why, invalid, shares that arrived
on a connection other than the one whose job they solve), what the miner reported lost or dropped,
how long each black hole took to be noticed and replaced, and the miner's 60-second hash rate at the
end of the clean and of the 2 KB/s spells. Exit status 0 when no share was invalid, none arrived on
the wrong connection, every black hole was replaced and the miner exited cleanly; 1 otherwise.

    python3 scripts/network-faults.py [--build build-test] [--minutes 15] [--keep DIR] [--rates]

--rates runs only clean and 2048 B/s spells, one after the other, to compare the hash rates. On the
CPU stand-in the "GPU" is this machine's CPU, which the pool and the fault proxy share: the CPU
time they took in each kind of spell is printed beside the rates.

Needs the test build (`cmake --build build-test`, the miner and the NVML stand-in). Everything
listens on 127.0.0.1 only. Not part of the test command: it is long by design (see README.md).
"""

import argparse
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TESTPOOL = os.path.join(ROOT, "tools", "testpool")
sys.path.insert(0, TESTPOOL)
from harness import PoolProcess, ToolProcess  # noqa: E402  (path set just above)
USER = "vx1qnetworkfaults.rig1"
DETECT_TIMEOUT = 120.0   # a black hole must be noticed well within this (answer limit 30 s)
REPLACE_TIMEOUT = 120.0  # and replaced within this once the path works again (backoff included)

CLEAN = "clean"
SLOW = "2048 B/s, one byte per write"
# One cycle of spells: (name, proxy commands, seconds). The black hole is handled on its own.
CYCLE = [
    (CLEAN, ["mode clean"], 120),
    ("latency 150 +- 100 ms", ["mode latency 150 100"], 60),
    (SLOW, ["mode rate 2048"], 120),
    ("re-cut lines", ["mode rechunk"], 60),
    ("reset", ["mode latency 150 100", "rst"], 30),
    ("half-close", ["mode clean", "halfclose"], 30),
]
RATE_CYCLE = [(CLEAN, ["mode clean"], 120), (SLOW, ["mode rate 2048"], 120)]


class Output:
    """A child's output lines with the monotonic time each was read."""

    def __init__(self, stream, path):
        self.lines = []
        self._lock = threading.Lock()
        self._file = open(path, "w", encoding="utf-8")
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        for raw in stream:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self._lock:
                self.lines.append((time.monotonic(), line))
            self._file.write(line + "\n")
            self._file.flush()

    def snapshot(self):
        with self._lock:
            return list(self.lines)

    def wait_for(self, text, since, timeout):
        """The time of the first line after `since` that holds `text`; None at the timeout."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            for at, line in self.snapshot():
                if at >= since and text in line:
                    return at
            time.sleep(0.1)
        return None

    def join(self):
        self._thread.join(timeout=10)
        self._file.close()


UNITS = {"": 1.0, "k": 1e3, "M": 1e6, "G": 1e9}
SPEED = re.compile(r"10s/60s/15m\s+[0-9.]+ ?([kMG]?)H/s / ([0-9.]+) ?([kMG]?)H/s")


def rate60_at(lines, at):
    """The 60-second rate of the last speed line read at or before `at`."""
    best = None
    for when, line in lines:
        if when > at:
            break
        m = SPEED.search(line)
        if m:
            best = float(m.group(2)) * UNITS[m.group(3)]
    return best


def cpu_seconds(pid):
    """User and system CPU time of a live process; 0.0 once it is gone."""
    try:
        with open("/proc/%d/stat" % pid, encoding="ascii") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def count_numbers(lines, pattern):
    regex = re.compile(pattern)
    total = 0
    for _, line in lines:
        m = regex.search(line)
        if m:
            total += int(m.group(1))
    return total


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build-test"))
    parser.add_argument("--minutes", type=float, default=15.0)
    parser.add_argument("--keep", help="folder for the logs (default: a temporary one, kept)")
    parser.add_argument("--rates", action="store_true",
                        help="only clean and 2048 B/s spells, to compare the hash rates")
    args = parser.parse_args()

    binary = os.path.join(args.build, "tavo-vornic-qrb")
    nvml = os.path.join(args.build, "nvml", "standard")
    if not os.access(binary, os.X_OK) or not os.path.isdir(nvml):
        raise SystemExit("network-faults: build the tests first (cmake --build %s)" % args.build)
    work = args.keep or tempfile.mkdtemp(prefix="tavo-network-faults.")
    os.makedirs(work, exist_ok=True)
    path = lambda name: os.path.join(work, name)  # noqa: E731
    print("network-faults: logs in %s" % work, flush=True)

    # New jobs every 5 s and a new block every 30 s: stale shares happen, as on a real pool.
    pool = PoolProcess("--job-interval", "5", "--block-every", "6", "--seed", "21", workdir=work)
    proxy = ToolProcess(os.path.join(TESTPOOL, "faultproxy.py"),
                        ["--upstream", "127.0.0.1:%d" % pool.port, "--seed", "21"], work, "proxy")
    control = proxy.control
    env = dict(os.environ, NO_COLOR="1", LD_LIBRARY_PATH=nvml)
    miner = subprocess.Popen([binary, "-o", "127.0.0.1:%d" % proxy.port, "-u", USER],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    out = Output(miner.stdout, path("miner.out"))
    err = Output(miner.stderr, path("miner.err"))

    failures = []
    spells = []          # (name, start, end, CPU seconds of the pool and the proxy)
    black_holes = []     # (seconds to notice, seconds until the new connection was authorised)
    try:
        started = time.monotonic()
        if out.wait_for("share accepted", started, 600) is None:
            raise SystemExit("network-faults: no accepted share within 10 minutes; see %s" % work)
        print("network-faults: mining after %.0f s; spells follow" % (time.monotonic() - started),
              flush=True)
        deadline = time.monotonic() + args.minutes * 60
        rig = lambda: cpu_seconds(pool.proc.pid) + cpu_seconds(proxy.proc.pid)  # noqa: E731
        while time.monotonic() < deadline:
            for name, commands, seconds in RATE_CYCLE if args.rates else CYCLE:
                begin, cpu = time.monotonic(), rig()
                for command in commands:
                    control(command)
                time.sleep(seconds)
                spells.append((name, begin, time.monotonic(), rig() - cpu))
                print("network-faults: %s for %d s" % (name, seconds), flush=True)
            if args.rates:
                continue
            begin = time.monotonic()
            control("mode blackhole")
            noticed = out.wait_for("no answer from the pool", begin, DETECT_TIMEOUT)
            control("mode clean")
            if noticed is None:
                failures.append("a black hole went unnoticed for %.0f s" % DETECT_TIMEOUT)
                continue
            replaced = out.wait_for("authorized", noticed, REPLACE_TIMEOUT)
            if replaced is None:
                failures.append("a black-holed connection was not replaced")
                continue
            black_holes.append((noticed - begin, replaced - begin))
            print("network-faults: black hole noticed after %.1f s, replaced after %.1f s"
                  % black_holes[-1], flush=True)
        control("mode clean")
        time.sleep(5)
    finally:
        miner.send_signal(signal.SIGTERM)
        try:
            code = miner.wait(timeout=30)
        except subprocess.TimeoutExpired:
            miner.kill()
            code = "killed after 30 s"
        out.join()
        err.join()
        for child in (proxy, pool):
            child.stop()

    lines = out.snapshot()
    pool_events = pool.events()
    submits = [e for e in pool_events if e.get("event") == "submit"]
    accepted = sum(1 for e in submits if e.get("verdict") == "accepted")
    reasons = {}
    for e in submits:
        if e.get("verdict") != "accepted":
            reasons[e.get("reason")] = reasons.get(e.get("reason"), 0) + 1
    invalid = sum(1 for e in submits if e.get("valid") is False and e.get("rule") is None)
    foreign = sum(1 for e in pool_events if e.get("event") == "foreign")
    connects = sum(1 for e in pool_events if e.get("event") == "connect")
    lost = count_numbers(lines, r"(\d+) share\(s\) unanswered when the connection ended")
    dropped = count_numbers(lines, r"(\d+) share\(s\) of an ended connection dropped")
    full = count_numbers(lines, r"(\d+) share\(s\) dropped: the send queue was full")

    print("network-faults: %.1f minutes of spells, %d connections" % (args.minutes, connects))
    print("  pool: %d shares judged, %d accepted, rejected %s" %
          (len(submits), accepted, json.dumps(reasons, sort_keys=True) if reasons else "none"))
    print("  invalid shares: %d; shares on a connection other than their job's: %d" %
          (invalid, foreign))
    print("  miner: %d unanswered at a connection's end (lost), %d of an ended connection dropped,"
          " %d dropped for a full queue" % (lost, dropped, full))
    for noticed, replaced in black_holes:
        print("  black hole: noticed after %.1f s, new connection authorised after %.1f s"
              % (noticed, replaced))
    means = {}
    for name, begin, end, cpu in spells:
        if name in (CLEAN, SLOW):
            rate = rate60_at(lines, end)
            print("  60 s rate at the end of %s: %s (pool and proxy: %.1f %% of one core)" %
                  (name, "%.2f MH/s" % (rate / 1e6) if rate else "not reported",
                   100.0 * cpu / (end - begin)))
            if rate:
                means.setdefault(name, []).append(rate)
    if CLEAN in means and SLOW in means:
        clean = sum(means[CLEAN]) / len(means[CLEAN])
        slow = sum(means[SLOW]) / len(means[SLOW])
        print("  mean 60 s rate: clean %.2f MH/s, 2048 B/s %.2f MH/s (%+.1f %%)" %
              (clean / 1e6, slow / 1e6, 100.0 * (slow - clean) / clean))
    stderr_text = "\n".join(line for _, line in err.snapshot())
    print("  miner exit: %s%s" % (code, ", standard error empty" if not stderr_text else
                                  ", standard error:\n" + stderr_text))

    if invalid:
        failures.append("%d invalid shares" % invalid)
    if foreign:
        failures.append("%d shares on another connection" % foreign)
    if code != 0 or stderr_text:
        failures.append("the miner did not exit cleanly")
    for failure in failures:
        print("network-faults: FAILED: " + failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
