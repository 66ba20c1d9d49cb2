#!/usr/bin/env python3
"""Fault proxy: a TCP relay between a miner and the test pool that spoils the path on request.

It accepts miner connections, opens one connection to the upstream (normally testpool.py) for each
and relays bytes both ways, adding latency with jitter, a bandwidth limit with one-byte writes, or
re-cut line boundaries towards the miner; live commands reset every connection, half-close them
towards the miner, or black-hole the path. See README.md beside this file. Python 3.11 or later,
standard library only.

Every chunk read is tagged with the mode in force when it arrived, so a mode change never reorders
or re-times what is already on its way. Everything runs on one event loop; nothing needs a lock.
"""

import argparse
import asyncio
import json
import random
import signal
import socket
import struct
import sys
import traceback

import eventlog
import server

CHUNK = 65536
QUEUE_CHUNKS = 256       # chunks held per direction before the proxy stops reading that side
GATHER = 0.03            # rechunk: how long the first bytes wait for more lines to glue on
PIECE_GAP = 0.015        # rechunk: pause between pieces, so that the miner reads them apart
RATE_CATCH_UP = 0.02     # rate: how far a late schedule may catch up; beyond, it starts afresh
CONNECT_TIMEOUT = 10.0

MODE_USAGE = "mode clean|latency MS [JITTER_MS]|rate BYTES_PER_S|rechunk|blackhole"
HELP = "commands: %s | mode | blackhole | rst | halfclose | stats | stop | help" % MODE_USAGE


class CommandError(Exception):
    pass


class Mode:
    """How chunks read from now on are passed on; `args` are milliseconds or bytes per second."""

    __slots__ = ("name", "args")

    def __init__(self, name, *args):
        self.name = name
        self.args = args

    def __str__(self):
        return " ".join([self.name] + ["%g" % a for a in self.args])


def parse_mode(words):
    """A Mode from its words ("latency", "200", "50"); raises CommandError with the usage."""
    if not words:
        raise CommandError("usage: " + MODE_USAGE)
    name, args = words[0], words[1:]
    try:
        numbers = [float(a) for a in args]
    except ValueError:
        raise CommandError("mode %s: bad number in %r" % (name, " ".join(args))) from None
    if any(n != n or n in (float("inf"), float("-inf")) for n in numbers):
        raise CommandError("mode %s: numbers must be finite" % name)
    if name in ("clean", "rechunk", "blackhole"):
        if numbers:
            raise CommandError("mode %s takes no argument" % name)
        return Mode(name)
    if name == "latency":
        if not 1 <= len(numbers) <= 2:
            raise CommandError("usage: mode latency MS [JITTER_MS]")
        base, jitter = numbers[0], numbers[1] if len(numbers) == 2 else 0.0
        if base < 0 or jitter < 0 or jitter > base:
            raise CommandError("latency needs 0 <= JITTER_MS <= MS")
        return Mode(name, base, jitter)
    if name == "rate":
        if len(numbers) != 1 or not 0 < numbers[0] <= 1e9:
            raise CommandError("usage: mode rate BYTES_PER_S (more than 0)")
        return Mode(name, numbers[0])
    raise CommandError("unknown mode %r" % name)


class Proxy:
    def __init__(self, options, log):
        self.options = options
        self.log = log
        self.seed = (options.seed if options.seed is not None
                     else random.SystemRandom().getrandbits(32))
        self.mode = Mode("clean")
        self.flowing = asyncio.Event()   # cleared while the path is a black hole
        self.flowing.set()
        self.links = {}
        self.stats = {"accepted": 0, "bytes_up": 0, "bytes_down": 0, "writes_up": 0,
                      "writes_down": 0, "discarded_down": 0, "resets": 0, "halfclosed": 0,
                      "upstream_failed": 0}
        self.stopped = asyncio.Event()
        self._last_id = 0
        self._servers = []
        self._link_tasks = set()
        self._control_tasks = set()
        self._control_writers = set()

    def set_mode(self, mode):
        self.mode = mode
        if mode.name == "blackhole":
            self.flowing.clear()
        else:
            self.flowing.set()

    # ----- start and stop

    async def start(self):
        options = self.options
        sock = server.listen_socket(options.host, options.port)
        self._servers.append(await asyncio.start_server(self._accept, sock=sock))
        port = sock.getsockname()[1]
        if options.port_file:
            server.write_atomically(options.port_file, "%d\n" % port)
        self.log.emit("listening", host=options.host, port=port,
                      upstream="%s:%d" % options.upstream, mode=str(self.mode), seed=self.seed)
        self.log.say("listening on %s:%d" % (options.host, port))
        if options.control_port is not None:
            csock = server.listen_socket(options.host, options.control_port)
            self._servers.append(await asyncio.start_server(self._control_client, sock=csock))
            cport = csock.getsockname()[1]
            if options.control_port_file:
                server.write_atomically(options.control_port_file, "%d\n" % cport)
            self.log.emit("control_listening", host=options.host, port=cport)
            self.log.say("control on %s:%d" % (options.host, cport))

    async def shutdown(self):
        for srv in self._servers:
            srv.close()
        for link in list(self.links.values()):
            link.close("proxy stopping")
        for writer in self._control_writers:
            writer.close()
        pending = [t for t in self._link_tasks | self._control_tasks if not t.done()]
        if pending:
            await asyncio.wait(pending, timeout=3.0)
        self.log.emit("stopped", **self.stats)

    async def _accept(self, reader, writer):
        task = asyncio.current_task()
        self._link_tasks.add(task)
        self._last_id += 1
        self.stats["accepted"] += 1
        link = Link(self, self._last_id, reader, writer)
        self.links[link.id] = link
        try:
            await link.run()
        finally:
            self.links.pop(link.id, None)
            self._link_tasks.discard(task)

    # ----- commands

    def run_command(self, text):
        try:
            reply = self._execute(text.strip())
            ok = True
        except CommandError as err:
            reply, ok = "error %s" % err, False
        self.log.emit("command", text=text, ok=ok, reply=reply)
        return reply

    def _execute(self, text):
        name, _, arg = text.partition(" ")
        words = arg.split()
        if name == "mode":
            if words:
                self.set_mode(parse_mode(words))
            return "ok %s" % self.mode
        if name == "blackhole" and not words:
            self.set_mode(Mode("blackhole"))
            return "ok %s" % self.mode
        if name in ("rst", "halfclose") and not words:
            links = [link for link in self.links.values() if not link.closed]
            if name == "rst":
                for link in links:
                    link.close("reset by command", reset=True)
                self.stats["resets"] += len(links)
            else:
                links = [link for link in links if not link.halfclosed]
                for link in links:
                    link.halfclose()
                self.stats["halfclosed"] += len(links)
            return "ok %d" % len(links)
        if name == "stats" and not words:
            report = dict(self.stats, mode=str(self.mode), seed=self.seed, open=len(self.links))
            return "ok " + json.dumps(report, separators=(",", ":"))
        if name == "stop" and not words:
            self.stopped.set()
            return "ok"
        if name == "help":
            return "ok " + HELP
        raise CommandError("unknown command %r (try help)" % text)

    async def _control_client(self, reader, writer):
        task = asyncio.current_task()
        self._control_tasks.add(task)
        self._control_writers.add(writer)
        try:
            while True:
                line = await reader.readline()
                if not line:
                    break
                text = line.decode("utf-8", "replace").strip()
                if text:
                    writer.write(self.run_command(text).encode() + b"\n")
                    await writer.drain()
        except (ConnectionError, OSError, ValueError):
            pass
        finally:
            writer.close()
            self._control_writers.discard(writer)
            self._control_tasks.discard(task)


class Link:
    """One miner connection and its upstream connection, with a Pipe for each direction."""

    def __init__(self, proxy, link_id, reader, writer):
        self.proxy = proxy
        self.id = link_id
        self.log = proxy.log
        self.client_reader = reader
        self.client_writer = writer
        self.up_writer = None
        self.closed = False
        self.close_reason = None
        self.halfclosed = False
        self._task = None

    async def run(self):
        self._task = asyncio.current_task()
        peer = self.client_writer.get_extra_info("peername")
        self.log.emit("accept", link=self.id, peer="%s:%s" % tuple(peer[:2]) if peer else "?")
        try:
            await self._relay()
        except asyncio.CancelledError:
            if not self.closed:        # not our own close: the loop is going down
                raise
            asyncio.current_task().uncancel()
        except (ConnectionError, OSError) as err:
            self.close("i/o error: %s" % err)
        except Exception:   # a fault of the proxy itself: say so instead of hanging the test
            self.log.emit("internal_error", link=self.id, error=traceback.format_exc())
            self.close("internal error")
        finally:
            self.close(self.close_reason or "both sides finished")
            self.log.emit("closed", link=self.id, reason=self.close_reason)

    async def _relay(self):
        _no_delay(self.client_writer)
        if not self.proxy.flowing.is_set():
            self.log.emit("held", link=self.id)
        await self.proxy.flowing.wait()   # a black hole lets nothing through, not even the connect
        host, port = self.proxy.options.upstream
        try:
            up_reader, self.up_writer = await asyncio.wait_for(
                asyncio.open_connection(host, port), CONNECT_TIMEOUT)
        except (OSError, asyncio.TimeoutError) as err:
            self.proxy.stats["upstream_failed"] += 1
            self.close("upstream %s:%d: %s" % (host, port, err or type(err).__name__))
            return
        if self.closed:      # reset or stopped while the connect was under way
            self.up_writer.close()
            return
        _no_delay(self.up_writer)
        self.log.emit("upstream", link=self.id)
        pipes = [Pipe(self, "up", self.client_reader, self.up_writer),
                 Pipe(self, "down", up_reader, self.client_writer)]
        tasks = [asyncio.ensure_future(p.run()) for p in pipes]
        try:
            await asyncio.wait(tasks, return_when=asyncio.FIRST_EXCEPTION)
        finally:
            for task in tasks:
                task.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)
        for task in tasks:
            if not task.cancelled() and task.exception() is not None:
                raise task.exception()

    def close(self, reason, reset=False):
        if self.closed:
            return
        self.closed = True
        self.close_reason = reason
        if reset:
            # Linger on, timeout 0: close() then sends RST instead of FIN.
            sock = self.client_writer.get_extra_info("socket")
            if sock is not None:
                try:
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                except OSError:
                    pass
            self.client_writer.transport.abort()
        else:
            self.client_writer.close()
        if self.up_writer is not None:
            self.up_writer.close()
        if self._task is not None and self._task is not asyncio.current_task():
            self._task.cancel()

    def halfclose(self):
        """End of stream towards the miner; what it sends still goes upstream, answers are lost."""
        self.halfclosed = True
        transport = self.client_writer.transport
        if not transport.is_closing() and transport.can_write_eof():
            try:
                transport.write_eof()
            except OSError:
                pass
        self.log.emit("halfclose", link=self.id)


class Pipe:
    """One direction of a link: a reader tags each chunk with the mode, a writer applies it."""

    def __init__(self, link, direction, reader, writer):
        self.link = link
        self.proxy = link.proxy
        self.direction = direction
        self.downstream = direction == "down"
        self.reader = reader
        self.writer = writer
        self.queue = asyncio.Queue(QUEUE_CHUNKS)
        self.loop = asyncio.get_running_loop()
        # One generator per link and direction: a seeded run cuts and delays the same way whatever
        # the other connections do meanwhile.
        self.rng = random.Random("%d:%d:%s" % (self.proxy.seed, link.id, direction))
        self._held = None          # an entry taken while gathering that belongs to the next round
        self._next_byte = 0.0      # rate: when the next byte is due

    async def run(self):
        reading = asyncio.ensure_future(self._read())
        try:
            await self._write()
        finally:
            reading.cancel()

    async def _read(self):
        """Queues (mode, arrival time, bytes) entries; empty bytes for the end of the stream."""
        try:
            while True:
                await self.proxy.flowing.wait()
                data = await self.reader.read(CHUNK)
                await self.queue.put((self.proxy.mode, self.loop.time(), data))
                if not data:
                    return
        except (ConnectionError, OSError) as err:
            await self.queue.put(err)

    async def _take(self):
        if self._held is not None:
            entry, self._held = self._held, None
            return entry
        return await self.queue.get()

    async def _write(self):
        while True:
            entry = await self._take()
            if isinstance(entry, Exception):
                raise entry
            mode, arrived, data = entry
            if mode.name == "latency":
                base, jitter = mode.args
                # Absolute due times and one writer per direction: a chunk never overtakes another.
                due = arrived + (base + self.rng.uniform(-jitter, jitter)) / 1000.0
                await asyncio.sleep(max(0.0, due - self.loop.time()))
            if not data:
                self._end_of_stream()
                return
            if mode.name == "rate":
                await self._trickle(data, mode.args[0])
            elif mode.name == "rechunk" and self.downstream:
                await self._rechunk(data)
            else:
                await self._put(data)

    async def _put(self, data):
        await self.proxy.flowing.wait()
        if self.downstream and self.link.halfclosed:
            self.proxy.stats["discarded_down"] += len(data)
            return
        self.writer.write(data)
        await self.writer.drain()
        self.proxy.stats["bytes_" + self.direction] += len(data)
        self.proxy.stats["writes_" + self.direction] += 1

    async def _trickle(self, data, rate):
        """One byte per write, paced on a schedule: timer granularity must not lower the rate."""
        interval = 1.0 / rate
        for i in range(len(data)):
            now = self.loop.time()
            if self._next_byte < now - RATE_CATCH_UP:
                self._next_byte = now      # after a pause: no saved-up burst
            if self._next_byte > now:
                await asyncio.sleep(self._next_byte - now)
            await self._put(data[i:i + 1])
            self._next_byte += interval

    async def _rechunk(self, data):
        """Glues the lines that come within GATHER and cuts them up again at random points."""
        await asyncio.sleep(GATHER)
        buffer = bytearray(data)
        while not self.queue.empty():
            entry = self.queue.get_nowait()
            if isinstance(entry, Exception) or entry[0].name != "rechunk" or not entry[2]:
                self._held = entry
                break
            buffer += entry[2]
        pieces = self._cut(bytes(buffer))
        for i, piece in enumerate(pieces):
            if i:
                await asyncio.sleep(PIECE_GAP)
            await self._put(piece)

    def _cut(self, data):
        """Pieces cut only inside lines, never at a line end: neighbouring lines always travel glued
        together, and each line is cut zero, one or two times."""
        cuts = [0]
        start = 0
        while start < len(data):
            end = data.find(b"\n", start)
            end = len(data) if end < 0 else end + 1
            inside = range(start + 1, end)
            count = min(self.rng.choice((0, 1, 1, 2)), len(inside))
            cuts += sorted(self.rng.sample(inside, count))
            start = end
        cuts.append(len(data))
        return [data[a:b] for a, b in zip(cuts, cuts[1:])]

    def _end_of_stream(self):
        if self.downstream and self.link.halfclosed:
            return
        transport = self.writer.transport
        if not transport.is_closing() and transport.can_write_eof():
            try:
                transport.write_eof()
            except OSError:
                pass


def _no_delay(writer):
    # Each write its own segment: one-byte writes and cut lines must reach the peer as written.
    sock = writer.get_extra_info("socket")
    if sock is not None and sock.family in (socket.AF_INET, socket.AF_INET6):
        try:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except OSError:
            pass


def parse_args(argv):
    p = argparse.ArgumentParser(prog="faultproxy.py",
                                description="TCP fault proxy in front of the Stratum test pool")
    p.add_argument("--upstream", required=True, metavar="HOST:PORT",
                   help="where to relay each connection (e.g. 127.0.0.1:3333 or [::1]:3333)")
    p.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    p.add_argument("--port", type=int, default=0, help="TCP port, 0 picks a free one (default)")
    p.add_argument("--port-file", help="write the chosen port here (atomically)")
    p.add_argument("--control-port", type=int, help="TCP port of the control channel (0 picks one)")
    p.add_argument("--control-port-file", help="write the control port here (atomically)")
    faults = p.add_mutually_exclusive_group()
    faults.add_argument("--latency", type=float, metavar="MS", help="delay every chunk by MS")
    faults.add_argument("--rate", type=float, metavar="BYTES",
                        help="bytes per second, one byte per write")
    faults.add_argument("--rechunk", action="store_true", help="re-cut lines towards the miner")
    faults.add_argument("--blackhole", action="store_true", help="start as a black hole")
    p.add_argument("--jitter", type=float, metavar="MS",
                   help="with --latency: up to this much more or less, at random")
    p.add_argument("--seed", type=int,
                   help="seed of the delays and cut points, for repeatable runs")
    p.add_argument("--log", help="event log, one JSON object per line")
    p.add_argument("--quiet", action="store_true", help="no event lines on stdout")
    args = p.parse_args(argv)
    try:
        _check_args(args)
    except (CommandError, ValueError) as err:
        p.error(str(err))
    return args


def _check_args(args):
    host, sep, port = args.upstream.rpartition(":")
    host = host[1:-1] if host.startswith("[") and host.endswith("]") else host
    if not sep or not host or not port.isdigit() or not 1 <= int(port) <= 65535:
        raise CommandError("--upstream expects HOST:PORT")
    args.upstream = (host, int(port))
    for name in ("port", "control_port"):
        value = getattr(args, name)
        if value is not None and not 0 <= value <= 65535:
            raise CommandError("--%s must be 0 to 65535" % name.replace("_", "-"))
    if args.control_port_file and args.control_port is None:
        raise CommandError("--control-port-file needs --control-port")
    if args.jitter is not None and args.latency is None:
        raise CommandError("--jitter needs --latency")
    if args.latency is not None:
        words = ["latency", repr(args.latency), repr(args.jitter or 0.0)]
    elif args.rate is not None:
        words = ["rate", repr(args.rate)]
    else:
        words = ["rechunk" if args.rechunk else "blackhole" if args.blackhole else "clean"]
    args.mode = parse_mode(words)


async def run(args, log):
    proxy = Proxy(args, log)
    proxy.set_mode(args.mode)
    loop = asyncio.get_running_loop()
    for signum in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(signum, proxy.stopped.set)
    await proxy.start()
    await proxy.stopped.wait()
    await proxy.shutdown()


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    try:
        log = eventlog.EventLog(args.log, echo=not args.quiet)
    except OSError as err:
        print("faultproxy: cannot open log: %s" % err, file=sys.stderr)
        return 2
    try:
        asyncio.run(run(args, log))
    except OSError as err:
        print("faultproxy: %s" % err, file=sys.stderr)
        return 2
    finally:
        log.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
