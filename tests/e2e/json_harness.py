#!/usr/bin/env python3
"""JSON Lines (-j) as a script reads them, with Python's own parser.

Runs the tool with -j -e 1 against loopback peers of its own (UDP and TCP,
answering at the bind port, or with -r on the sending socket), among them
one that sends bytes that would forge lines of text output; every stdout
line must parse, send first and end last, the answer's hex exactly the
bytes sent and its text what Python decodes of them. Then a 100 MiB file
over TCP (-f), compared by SHA-256 on the receiving peer.

    python3 tests/e2e/json_harness.py [path/to/ambrel]

The environment names the tool as for the C++ suites (tests/support/tool_under_test.h):
AMBREL_BIN (before the argument), AMBREL_EMULATOR, AMBREL_LINE_END=crlf,
AMBREL_TIME_SCALE. Every peer is bound to 127.0.0.1, every wait is bounded.
"""

import hashlib
import json
import os
import random
import shlex
import socket
import subprocess
import sys
import tempfile
import threading
import time

SCALE = float(os.environ.get("AMBREL_TIME_SCALE") or 1)
WINDOWS = os.environ.get("AMBREL_LINE_END") == "crlf"
EOL = b"\r\n" if WINDOWS else b"\n"
FORGED = (b"x\nError: Connection refused\r\n\"quote\" back\\slash \x00nul \x1b[2J esc "
          b"\x7f del \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xff \xc0\x80 \xed\xa0\x80 "
          b"\xf4\x90\x80\x80 \xe2\x82")


def scaled(seconds):
    return seconds * SCALE


def tool_command():
    path = os.environ.get("AMBREL_BIN") or (sys.argv[1] if len(sys.argv) > 1 else "")
    if not path:
        sys.exit("usage: json_harness.py path/to/ambrel (or AMBREL_BIN)")
    return shlex.split(os.environ.get("AMBREL_EMULATOR", "")) + [path]


def tool_path(path):
    """A path as the tool takes it: Wine maps the Unix root to drive Z:."""
    return "Z:" + path.replace("/", "\\") if WINDOWS else path


def free_port():
    """A port free for TCP and UDP on 127.0.0.1, outside the range the system
    hands out on its own."""
    rng = random.Random()
    for _ in range(200):
        port = rng.randrange(20000, 30000)
        socks = []
        try:
            for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
                s = socket.socket(socket.AF_INET, kind)
                socks.append(s)
                s.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue
        finally:
            for s in socks:
                s.close()
    raise RuntimeError("no free port")


class Peer:
    """Takes one payload, answers `answer` once (at the bind port, or back on
    the sending socket), stays until the tool closes, ends."""

    def __init__(self, proto, via, bind_port, answer):
        self.proto, self.via, self.bind_port, self.answer = proto, via, bind_port, answer
        kind = socket.SOCK_DGRAM if proto == "udp" else socket.SOCK_STREAM
        self.sock = socket.socket(socket.AF_INET, kind)
        self.sock.bind(("127.0.0.1", 0))
        if proto == "tcp":
            self.sock.listen(4)
        self.sock.settimeout(scaled(10))
        self.port = self.sock.getsockname()[1]
        self.answer_port = None  # where the answer comes from
        self.error = None
        self.thread = threading.Thread(target=self._serve)
        self.thread.start()

    def _serve(self):
        try:
            if self.proto == "udp":
                _, sender = self.sock.recvfrom(65536)
                if self.via == "reply":
                    self.answer_port = self.port
                    self.sock.sendto(self.answer, sender)
                else:
                    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as out:
                        out.bind(("127.0.0.1", 0))
                        self.answer_port = out.getsockname()[1]
                        out.sendto(self.answer, ("127.0.0.1", self.bind_port))
                return
            conn, _ = self.sock.accept()
            with conn:
                conn.settimeout(scaled(10))
                conn.recv(65536)
                if self.via == "reply":
                    self.answer_port = self.port
                    conn.sendall(self.answer)
                else:
                    with socket.create_connection(("127.0.0.1", self.bind_port),
                                                  timeout=scaled(10)) as out:
                        self.answer_port = out.getsockname()[1]
                        out.sendall(self.answer)
                        drain(out)
                drain(conn)
        except OSError as e:
            self.error = e

    def close(self):
        self.thread.join(scaled(30))
        self.sock.close()


def drain(conn):
    """Reads until the tool closes (or the socket's time-out)."""
    try:
        while conn.recv(65536):
            pass
    except OSError:
        pass


class HashingSink:
    """A TCP peer that hashes one connection's bytes as they come."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.sock.settimeout(scaled(30))
        self.port = self.sock.getsockname()[1]
        self.sha = hashlib.sha256()
        self.size = 0
        self.thread = threading.Thread(target=self._serve)
        self.thread.start()

    def _serve(self):
        deadline = time.monotonic() + scaled(120)
        try:
            conn, _ = self.sock.accept()
            with conn:
                conn.settimeout(scaled(30))
                while time.monotonic() < deadline:
                    piece = conn.recv(1 << 18)
                    if not piece:
                        break
                    self.sha.update(piece)
                    self.size += len(piece)
        except OSError:
            pass

    def close(self):
        self.thread.join(scaled(150))
        self.sock.close()


def run_tool(args, timeout):
    try:
        r = subprocess.run(tool_command() + args, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None
    return r


def events_of(out, fail):
    """The parsed lines of stdout; fail(why) for each fault."""
    if not out.endswith(EOL):
        fail("the output does not end with a whole line: %r" % out[-40:])
    lines = out.split(EOL)
    if lines and lines[-1] == b"":
        lines.pop()
    events = []
    for line in lines:
        if not WINDOWS and b"\r" in line:
            fail("a raw carriage return in %r" % line)
        try:
            events.append(json.loads(line.decode("utf-8")))
        except (UnicodeDecodeError, ValueError) as e:
            fail("line does not parse (%s): %r" % (e, line))
    return events


def check_answers(proto, via, answer):
    faults = []
    fail = faults.append
    bind_port = free_port()
    peer = Peer(proto, via, bind_port, answer)
    args = ["-j", "-e", "1", "-a", "127.0.0.1", "-p", str(peer.port), "-b", str(bind_port),
            "-d", "hello", "-w", str(int(scaled(20000)))]
    if proto == "udp":
        args.append("-u")
    if via == "reply":
        args.append("-r")
    r = run_tool(args, scaled(60))
    peer.close()
    if r is None:
        return ["the run did not end"]
    if peer.error:
        fail("peer: %s" % peer.error)
    if r.returncode != 0:
        fail("exit status %d" % r.returncode)
    if r.stderr:
        fail("stderr: %r" % r.stderr)
    events = events_of(r.stdout, fail)
    names = [e.get("event") for e in events]
    if names != ["send", "answer", "end"]:
        fail("events %s" % names)
    for e in events:
        if e.get("event") == "send":
            want = {"protocol": proto, "address": "127.0.0.1", "port": peer.port, "bytes": 5,
                    "hex": b"hello".hex(), "text": "hello"}
            for k, v in want.items():
                if e.get(k) != v:
                    fail("send %s is %r, not %r" % (k, e.get(k), v))
            if not isinstance(e.get("local_port"), int) or not 0 < e["local_port"] < 65536:
                fail("send local_port %r" % e.get("local_port"))
        elif e.get("event") == "answer":
            want = {"protocol": proto, "via": "reply" if via == "reply" else "bind",
                    "address": "127.0.0.1", "port": peer.answer_port, "bytes": len(answer),
                    "text": answer.decode("utf-8", "replace")}
            for k, v in want.items():
                if e.get(k) != v:
                    fail("answer %s is %r, not %r" % (k, e.get(k), v))
            h = e.get("hex", "")
            if h != h.lower() or len(h) != 2 * len(answer) or bytes.fromhex(h) != answer:
                fail("answer hex %r" % h)
            if not isinstance(e.get("ms"), (int, float)) or e["ms"] < 0:
                fail("answer ms %r" % e.get("ms"))
        elif e.get("event") == "end":
            if e.get("answers") != 1 or e.get("dropped") != 0:
                fail("end %r" % e)
            if e.get("wait_ms") != int(scaled(20000)):
                fail("end wait_ms %r" % e.get("wait_ms"))
    return faults


def check_large_file():
    faults = []
    fail = faults.append
    size = 100 << 20
    with tempfile.TemporaryDirectory(prefix="ambrel-json-") as tmp:
        path = os.path.join(tmp, "large.bin")
        sent = hashlib.sha256()
        with open(path, "wb") as f:
            for _ in range(size >> 20):
                piece = os.urandom(1 << 20)
                sent.update(piece)
                f.write(piece)
        sink = HashingSink()
        args = ["-j", "-a", "127.0.0.1", "-p", str(sink.port), "-b", "0", "-f", tool_path(path)]
        r = run_tool(args, scaled(180))
        sink.close()
        if r is None:
            return ["the run did not end"]
    if r.returncode != 0:
        fail("exit status %d" % r.returncode)
    if r.stderr:
        fail("stderr: %r" % r.stderr)
    if sink.size != size or sink.sha.hexdigest() != sent.hexdigest():
        fail("received %d bytes, SHA-256 %s; sent %d, %s" %
             (sink.size, sink.sha.hexdigest(), size, sent.hexdigest()))
    events = events_of(r.stdout, fail)
    if [e.get("event") for e in events] != ["send", "end"]:
        fail("events %s" % events)
    elif events[0].get("file") != tool_path(path) or events[0].get("bytes") != size:
        fail("send %r" % events[0])
    elif "hex" in events[0] or "text" in events[0]:
        fail("a file's send event holds its bytes: %r" % events[0])
    return faults


def main():
    checks = []
    for proto in ("udp", "tcp"):
        for via in ("bind", "reply"):
            for name, answer in (("plain", b"re:hello"), ("forged", FORGED)):
                checks.append(("%s %s %s" % (proto, via, name),
                               lambda p=proto, v=via, a=answer: check_answers(p, v, a)))
    checks.append(("tcp file of 100 MiB", check_large_file))
    failed = 0
    for name, check in checks:
        faults = check()
        print("%s: %s" % (name, "ok" if not faults else "FAILED"))
        for f in faults:
            print("    " + f)
        failed += bool(faults)
    sys.stdout.flush()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
