#!/usr/bin/env python3
"""Self-test of the fault proxy (tools/testpool/faultproxy.py) in front of a real test pool.

The pool and the proxy run as processes on 127.0.0.1; the tests speak Stratum through the proxy and
check every fault where it shows: on the client's socket (timings, recv sizes, end of stream,
resets) and in the pool's event log (what got through, and when). A delay's lower bound is firm,
since the proxy can only add time; upper bounds are loose, for a loaded machine. Every wait is
bounded; the whole file runs in about 5 seconds.
"""

import errno
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
POOL_DIR = os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools", "testpool")
sys.path.insert(0, POOL_DIR)
from harness import WAIT, Client, PoolProcess, ToolProcess  # noqa: E402  (path set just above)

FAULTPROXY = os.path.join(POOL_DIR, "faultproxy.py")


class ProxyProcess(ToolProcess):
    """faultproxy.py as a child process, with its control channel and counters."""

    def __init__(self, upstream_port, *args, workdir):
        super().__init__(FAULTPROXY, ["--upstream", "127.0.0.1:%d" % upstream_port] + list(args),
                         workdir, "proxy")

    def stats(self):
        reply = self.control("stats")
        if not reply.startswith("ok "):
            raise AssertionError("stats: %r" % reply)
        return json.loads(reply[3:])

    def wait_stats(self, predicate, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while True:
            stats = self.stats()
            if predicate(stats):
                return stats
            if time.monotonic() > deadline:
                raise AssertionError("proxy counters never got there: %r" % stats)
            time.sleep(0.02)


def recv_until(sock, size, timeout=WAIT):
    """recv() calls until `size` bytes came; returns [(arrival time, chunk), ...]."""
    chunks = []
    got = 0
    deadline = time.monotonic() + timeout
    while got < size:
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError("only %d of %d bytes within %g s" % (got, size, timeout))
        sock.settimeout(left)
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError("end of stream after %d of %d bytes" % (got, size))
        chunks.append((time.monotonic(), chunk))
        got += len(chunk)
    return chunks


def request(request_id, method, *params):
    return json.dumps({"id": request_id, "method": method, "params": list(params)}).encode() + b"\n"


class FaultProxyTest(unittest.TestCase):
    """One pool and one proxy; each test sets the proxy's mode it needs, from plain forwarding."""

    @classmethod
    def setUpClass(cls):
        cls.workdir = tempfile.mkdtemp(prefix="faultproxy-selftest-")
        cls.pool = PoolProcess("--job-interval", "0", "--seed", "5", workdir=cls.workdir)
        try:
            cls.proxy = ProxyProcess(cls.pool.port, "--seed", "7", workdir=cls.workdir)
        except BaseException:
            cls.pool.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            code = cls.proxy.stop()
            if code != 0:
                raise AssertionError("proxy exited with %s" % code)
        finally:
            cls.pool.stop()
            shutil.rmtree(cls.workdir, ignore_errors=True)

    def setUp(self):
        self.assertEqual(self.proxy.control("mode clean"), "ok clean")
        # Links left by the previous test finish first, so that counts and "@last" are this test's.
        self.proxy.wait_stats(lambda s: s["open"] == 0)

    def subscribe(self, agent):
        """A client through the proxy, subscribed as `agent`; returns it and its pool connection."""
        client = Client(self.proxy.port)
        self.addCleanup(client.close)
        client.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        client.send(1, "mining.subscribe", [agent])
        self.assertEqual(client.response(1)["error"], None)
        conn = self.pool.wait_event(lambda r: r["event"] == "subscribe" and r["agent"] == agent)
        return client, conn["conn"]

    def pool_saw(self, conn, method, timeout=WAIT):
        return self.pool.wait_event(lambda r: r["event"] == "unknown_method" and r["conn"] == conn
                                    and r["method"] == method, timeout)

    def test_clean_relay_is_byte_exact_and_counted(self):
        before = self.proxy.stats()
        client = Client(self.proxy.port)
        self.addCleanup(client.close)
        sent = request(1, "mining.subscribe", "clean/1") + request(2, "mining.authorize", "u", "x")
        client.sock.sendall(sent)
        received = b"".join(c for _, c in recv_until(client.sock, 1))
        while received.count(b"\n") < 4:   # subscribe and authorize answers, difficulty, job
            received += b"".join(c for _, c in recv_until(client.sock, 1))
        lines = [json.loads(line) for line in received.splitlines()]
        self.assertEqual([m.get("id") for m in lines], [1, 2, None, None])
        self.assertEqual(lines[3]["method"], "mining.notify")
        after = self.proxy.stats()
        self.assertEqual(after["accepted"] - before["accepted"], 1)
        self.assertEqual(after["open"], 1)
        self.assertEqual(after["bytes_up"] - before["bytes_up"], len(sent))
        self.assertEqual(after["bytes_down"] - before["bytes_down"], len(received))
        self.assertIsNone(client.read_raw(0.1))    # and nothing more

    def test_latency_delays_both_ways_and_keeps_order(self):
        client, conn = self.subscribe("latency/1")
        self.assertEqual(self.proxy.control("mode latency 200 50"), "ok latency 200 50")
        started = time.monotonic()
        client.sock.sendall(request(10, "x.ping"))
        self.pool_saw(conn, "x.ping")
        upstream = time.monotonic() - started
        self.assertIsNotNone(client.response(10))
        round_trip = time.monotonic() - started
        self.assertGreaterEqual(upstream, 0.15)
        self.assertGreaterEqual(round_trip, 0.30)         # at least 150 ms each way
        self.assertLess(round_trip, 3.0)

        started = time.monotonic()
        self.assertEqual(self.pool.control("@%d message late" % conn), "ok 1")
        self.assertEqual(client.push("client.show_message"), ["late"])
        self.assertGreaterEqual(time.monotonic() - started, 0.15)

        # Chunks 10 ms apart with delays of 10 to 190 ms would overtake each other if allowed to.
        self.assertEqual(self.proxy.control("mode latency 100 90"), "ok latency 100 90")
        ids = list(range(20, 28))
        for request_id in ids:
            client.sock.sendall(request(request_id, "x.order"))
            time.sleep(0.01)
        client.responses = []
        self.assertTrue(client.pump(lambda: len(client.responses) == len(ids)))
        self.assertEqual([r["id"] for r in client.responses], ids)

        self.assertEqual(self.proxy.control("mode clean"), "ok clean")
        started = time.monotonic()
        client.sock.sendall(request(30, "x.ping"))
        self.assertIsNotNone(client.response(30))
        self.assertLess(time.monotonic() - started, 0.25)

    def test_rate_limit_writes_one_byte_at_a_time(self):
        client, conn = self.subscribe("rate/1")
        self.assertEqual(self.proxy.control("mode rate 2048"), "ok rate 2048")
        before = self.proxy.stats()

        line = json.dumps({"id": None, "method": "x.filler", "params": ["f" * 760]})
        self.assertEqual(self.pool.control("@%d raw %s" % (conn, line)), "ok 1")
        chunks = recv_until(client.sock, len(line) + 1)
        self.assertEqual(b"".join(c for _, c in chunks), line.encode() + b"\n")
        # One byte per write reaches a client that keeps reading as many small reads; the whole
        # line in one write would be one or two.
        self.assertGreater(len(chunks), len(line) / 8)
        # Timed from the first read: a late first read only shortens the time and the byte count.
        spread = chunks[-1][0] - chunks[0][0]
        nominal = (len(line) + 1 - len(chunks[0][1])) / 2048
        self.assertGreater(spread, 0.8 * nominal)          # never faster than the rate
        self.assertLess(spread, 6 * nominal)                # nor very much slower

        padded = request(40, "x.pad", "p" * 450)
        started = time.monotonic()
        client.sock.sendall(padded)
        self.pool_saw(conn, "x.pad")
        self.assertGreater(time.monotonic() - started, 0.8 * (len(padded) - 1) / 2048)
        self.assertIsNotNone(client.response(40))

        after = self.proxy.stats()
        for direction in ("up", "down"):
            moved = after["bytes_" + direction] - before["bytes_" + direction]
            writes = after["writes_" + direction] - before["writes_" + direction]
            with self.subTest(direction=direction):
                self.assertGreater(moved, 400)
                self.assertEqual(writes, moved)

    def test_rechunk_keeps_the_bytes_and_moves_the_line_boundaries(self):
        client, conn = self.subscribe("rechunk/1")
        self.assertEqual(self.proxy.control("mode rechunk"), "ok rechunk")
        client.sock.sendall(request(2, "mining.authorize", "u", "x"))   # three lines in one burst
        # The raw lines below must follow those three, so the pool has to have sent them first.
        self.pool.wait_event(lambda r: r["event"] == "notify" and r["conn"] == conn)
        sent = [json.dumps({"id": None, "method": "x.line", "params": [k, "r" * (7 * k + 3)]})
                for k in range(10)]
        for line in sent:
            self.assertEqual(self.pool.control("@%d raw %s" % (conn, line)), "ok 1")
        chunks = []
        data = b""
        deadline = time.monotonic() + WAIT
        while not data.endswith(sent[-1].encode() + b"\n") and time.monotonic() < deadline:
            chunk = client.read_raw(max(0.0, deadline - time.monotonic()))
            if not chunk:
                break
            chunks.append(chunk)
            data += chunk
        lines = data.split(b"\n")
        self.assertEqual(lines[-1], b"")
        self.assertEqual([json.loads(line).get("id") for line in lines[:3]], [2, None, None])
        self.assertEqual(json.loads(lines[2])["method"], "mining.notify")
        self.assertEqual(lines[3:-1], [line.encode() for line in sent])   # byte for byte
        self.assertTrue(any(not c.endswith(b"\n") for c in chunks), "no line was cut")
        self.assertTrue(any(b"\n" in c[:-1] for c in chunks), "no lines were glued")

    def test_rst_resets_the_client(self):
        client, conn = self.subscribe("rst/1")
        before = self.proxy.stats()["resets"]
        self.assertEqual(self.proxy.control("rst"), "ok 1")
        client.sock.settimeout(WAIT)
        with self.assertRaises(ConnectionResetError) as caught:
            client.sock.recv(100)
        self.assertEqual(caught.exception.errno, errno.ECONNRESET)
        self.pool.wait_event(lambda r: r["event"] == "disconnect" and r["conn"] == conn)
        self.assertEqual(self.proxy.stats()["resets"], before + 1)

    def test_halfclose_ends_the_stream_while_the_proxy_still_reads(self):
        client, conn = self.subscribe("halfclose/1")
        before = self.proxy.stats()
        self.assertEqual(self.proxy.control("halfclose"), "ok 1")
        self.assertEqual(client.next_line(), b"")          # end of stream for the client
        client.sock.sendall(request(50, "x.after-eof"))
        self.pool_saw(conn, "x.after-eof")                 # still read and passed on
        # The pool's answer went nowhere, and the pool still has its connection.
        self.proxy.wait_stats(lambda s: s["discarded_down"] > before["discarded_down"])
        self.assertEqual([r for r in self.pool.events("disconnect") if r["conn"] == conn], [])
        self.assertEqual(self.proxy.stats()["halfclosed"], before["halfclosed"] + 1)
        client.close()
        self.pool.wait_event(lambda r: r["event"] == "disconnect" and r["conn"] == conn)

    def test_blackhole_passes_nothing_and_keeps_connections_open(self):
        early, conn = self.subscribe("blackhole/early")
        connects = len(self.pool.events("connect"))
        self.assertEqual(self.proxy.control("blackhole"), "ok blackhole")
        self.assertEqual(self.pool.control("@%d message into the hole" % conn), "ok 1")
        early.sock.sendall(request(60, "x.into-the-hole"))
        late = Client(self.proxy.port)                     # accepted all the same
        self.addCleanup(late.close)
        late.send(1, "mining.subscribe", ["blackhole/late"])
        self.assertIsNone(early.read_raw(0.4))             # nothing, and no end of stream
        self.assertIsNone(late.read_raw(0.1))
        self.assertEqual([r for r in self.pool.events("unknown_method") if r["conn"] == conn], [])
        self.assertEqual(len(self.pool.events("connect")), connects)
        self.assertEqual(self.proxy.stats()["open"], 2)

        # Both connections were open all along: what was held back goes through now.
        self.assertEqual(self.proxy.control("mode clean"), "ok clean")
        self.assertEqual(early.push("client.show_message"), ["into the hole"])
        self.pool_saw(conn, "x.into-the-hole")
        self.assertEqual(late.response(1)["error"], None)

    def test_control_commands_reject_bad_input(self):
        self.assertEqual(self.proxy.control("mode"), "ok clean")
        for command in ("mode warp", "mode latency", "mode latency 10 20", "mode latency -1",
                        "mode rate 0", "mode rate fast", "mode clean 5", "rst now", "frobnicate"):
            with self.subTest(command=command):
                self.assertRegex(self.proxy.control(command), "^error ")
        self.assertEqual(self.proxy.stats()["mode"], "clean")


class CommandLineTest(unittest.TestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="faultproxy-cli-")
        self.addCleanup(shutil.rmtree, self.workdir, True)

    def test_bad_arguments_fail_with_a_message(self):
        table = [
            (["--upstream", "127.0.0.1"], "--upstream expects HOST:PORT"),
            (["--upstream", "127.0.0.1:1", "--rate", "0"], "rate"),
            (["--upstream", "127.0.0.1:1", "--jitter", "5"], "--jitter needs --latency"),
            (["--upstream", "127.0.0.1:1", "--latency", "5", "--rechunk"], "not allowed with"),
        ]
        for args, message in table:
            with self.subTest(args=args):
                result = subprocess.run([sys.executable, "-B", FAULTPROXY, "--port", "0"] + args,
                                        capture_output=True, text=True, timeout=20)
                self.assertEqual(result.returncode, 2)
                self.assertIn(message, result.stderr)
                self.assertNotIn("listening on", result.stdout)

    def test_start_options_and_a_clean_stop(self):
        pool = PoolProcess("--job-interval", "0", workdir=self.workdir)
        self.addCleanup(pool.stop)
        proxy = ProxyProcess(pool.port, "--latency", "120", "--jitter", "20", workdir=self.workdir)
        self.addCleanup(proxy.kill)
        self.assertIn(b"listening on 127.0.0.1:%d\n" % proxy.port, proxy.stdout)
        self.assertEqual(proxy.stats()["mode"], "latency 120 20")
        client = Client(proxy.port)
        self.addCleanup(client.close)
        started = time.monotonic()
        client.send(1, "mining.subscribe", ["options/1"])
        self.assertIsNotNone(client.response(1))
        self.assertGreaterEqual(time.monotonic() - started, 0.2)
        self.assertEqual(proxy.stop(), 0)
        self.assertEqual(client.next_line(), b"")          # closed by the stop
        pool.wait_event(lambda r: r["event"] == "disconnect")

    def test_unreachable_upstream_closes_the_client(self):
        with socket.socket() as probe:                     # a port that nothing listens on
            probe.bind(("127.0.0.1", 0))
            dead_port = probe.getsockname()[1]
        proxy = ProxyProcess(dead_port, workdir=self.workdir)
        self.addCleanup(proxy.kill)
        client = Client(proxy.port)
        self.addCleanup(client.close)
        self.assertEqual(client.next_line(), b"")
        self.assertEqual(proxy.wait_stats(lambda s: s["open"] == 0)["upstream_failed"], 1)
        self.assertEqual(proxy.stop(), 0)


if __name__ == "__main__":
    unittest.main()
