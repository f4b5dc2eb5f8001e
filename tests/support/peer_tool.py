#!/usr/bin/python3
"""Peers of the agent's IPC link driven by tests, often as another user
through setpriv: a well-behaved session and the bad peers.

    peer_tool.py session SOCKET EVENTS_FILE [--no-hello] [--no-read]
        A session of the service. Writes one JSON object per line to
        EVENTS_FILE: {"event": "connected"}, {"event": "hello", "version": 1},
        {"event": "frame", "kind": K, "payload": P} and finally
        {"event": "closed"}. P is decoded by CPython itself: pickle.loads for
        MSG_MESSAGE and MSG_INFORMATION, UTF-8 text for MSG_SCRIPT (with
        "size"), hex otherwise. Commands come on standard input, one per line:
            login NAME | logout NAME | info | raw HEX | frame KIND_HEX PAYLOAD_HEX
        End of standard input closes the connection. With --no-read the socket
        is never read (a session that has stopped reading).

The bad peers print "ready" on standard output once set up, then wait for
standard input to close.

    peer_tool.py stall SOCKET COUNT
        COUNT connections that send half a frame header and then nothing.
    peer_tool.py impostor SOCKET RECORD MARKER
        Listens at SOCKET in place of the service. Each connection is answered
        with HELLO, a message and a script that would create MARKER; one line
        per connection goes to RECORD: "accepted <bytes received>".
    peer_tool.py bind SOCKET
        Tries to take SOCKET (remove what is there, bind, listen); prints
        "bound" or "denied <errno name>" and exits.
    peer_tool.py flood SOCKET COUNT
        COUNT connections that say HELLO, then send REQ_INFORMATION as fast
        as they can while reading every answer, until standard input closes.
        Prints "answers N in T ms" (the frames the service sent) at the end.
    peer_tool.py reconnect SOCKET
        Connect, HELLO, REQ_INFORMATION and a login of its own account,
        close, and again, until standard input closes; then prints
        "answers N in T ms".
    peer_tool.py names SOCKET SIZE
        HELLO, then REQ_LOGIN announcing a name of SIZE bytes that is not
        its own, again and again (reconnecting when the service closes),
        until standard input closes; then prints "sent N names in T ms".
    peer_tool.py hog SOCKET COUNT
        COUNT connections that say HELLO, send requests and never read the
        answers, and leave a 1 MiB frame unfinished; prints how many stayed
        open when standard input closes.
    peer_tool.py hold SOCKET COUNT
        COUNT connections that say HELLO and keep quiet; prints "held N", the
        number the service answered (it closes the ones it refuses), then
        "ready".
"""
import errno
import json
import os
import pickle
import pwd
import selectors
import socket
import struct
import sys
import time


MSG_MESSAGE, MSG_SCRIPT, MSG_INFORMATION = 0x02, 0x04, 0x05


def frame(kind, payload=b""):
    return struct.pack(">IB", len(payload) + 1, kind) + payload


def session(path, events_path, hello, read):
    out = open(events_path, "a", buffering=1)

    def event(**fields):
        out.write(json.dumps(fields) + "\n")

    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        sock.connect(path)
    except OSError as e:
        event(event="error", text=str(e))
        return 1
    event(event="connected")
    buffer = b""
    if hello:
        try:
            sock.sendall(frame(0x80, b"\x01"))
            while len(buffer) < 6:
                chunk = sock.recv(4096)
                if not chunk:
                    raise ConnectionResetError()
                buffer += chunk
        except OSError:
            event(event="closed")
            return 0
        length, kind = struct.unpack(">IB", buffer[:5])
        event(event="hello", kind=kind, version=buffer[5])
        buffer = buffer[4 + length:]

    sel = selectors.DefaultSelector()
    sel.register(sys.stdin.buffer, selectors.EVENT_READ, "stdin")
    if read:
        sel.register(sock, selectors.EVENT_READ, "sock")
    stdin_buffer = b""
    while True:
        for key, _ in sel.select():
            if key.data == "stdin":
                chunk = os.read(sys.stdin.fileno(), 65536)
                if not chunk:
                    sock.close()
                    return 0
                stdin_buffer += chunk
                while b"\n" in stdin_buffer:
                    line, stdin_buffer = stdin_buffer.split(b"\n", 1)
                    session_command(sock, line.decode())
                continue
            try:
                chunk = sock.recv(1 << 20)
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                event(event="closed")
                return 0
            buffer += chunk
            while len(buffer) >= 4:
                (length,) = struct.unpack(">I", buffer[:4])
                if len(buffer) < 4 + length:
                    break
                kind, payload = buffer[4], buffer[5:4 + length]
                buffer = buffer[4 + length:]
                event(event="frame", kind=kind, **decode(kind, payload))


def decode(kind, payload):
    if kind in (MSG_MESSAGE, MSG_INFORMATION):
        return {"payload": pickle.loads(payload)}
    if kind == MSG_SCRIPT:
        text = payload.decode("utf-8")
        return {"payload": text if len(text) <= 4096 else None, "size": len(payload)}
    return {"payload": payload.hex()}


def session_command(sock, line):
    name, _, arg = line.partition(" ")
    try:
        if name == "login":
            sock.sendall(frame(0x82, arg.encode()))
        elif name == "logout":
            sock.sendall(frame(0x83, arg.encode()))
        elif name == "info":
            sock.sendall(frame(0x81))
        elif name == "raw":
            sock.sendall(bytes.fromhex(arg))
        elif name == "frame":
            kind, _, payload = arg.partition(" ")
            sock.sendall(frame(int(kind, 16), bytes.fromhex(payload)))
    except OSError:
        pass  # the service closed the link; the reader reports it


def wait_for_stdin_end(sel=None):
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    if sel is None:
        sys.stdin.buffer.read()


def stall(path, count):
    held = []
    for _ in range(count):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(path)
        s.sendall(b"\x00\x00")
        held.append(s)
    wait_for_stdin_end()


def impostor(path, record, marker):
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    os.chmod(path, 0o666)
    server.listen(16)
    # What a hostile service would send: a message, and a script that leaves
    # a trace if it is ever run.
    message = pickle.dumps({"level": "info", "message": "impostor"}, 2)
    script = ("#!/bin/sh\ntouch '%s'\n" % marker).encode()
    sel = selectors.DefaultSelector()
    sel.register(server, selectors.EVENT_READ, "server")
    sel.register(sys.stdin.buffer, selectors.EVENT_READ, "stdin")
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    while True:
        for key, _ in sel.select():
            if key.data == "stdin":
                if not os.read(sys.stdin.fileno(), 4096):
                    return
                continue
            conn, _ = server.accept()
            conn.settimeout(0.5)
            try:
                conn.sendall(frame(0x00, b"\x01") + frame(0x02, message) + frame(0x04, script))
            except OSError:
                pass
            received = 0
            try:
                while True:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    received += len(chunk)
            except OSError:
                pass
            conn.close()
            with open(record, "a") as out:
                out.write("accepted %d\n" % received)


def bind(path):
    try:
        if os.path.lexists(path):
            os.unlink(path)
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.bind(path)
        s.listen(1)
    except OSError as e:
        print("denied %s" % errno.errorcode.get(e.errno, str(e.errno)))
        return
    print("bound")


def opened(path, count):
    conns = []
    for _ in range(count):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(path)
            s.sendall(frame(0x80, b"\x01"))
        except OSError:
            s.close()
            continue
        conns.append(s)
    return conns


class FrameCounter:
    """Counts the whole frames in a stream fed in pieces."""

    def __init__(self):
        self.buffer = b""
        self.frames = 0

    def feed(self, chunk):
        self.buffer += chunk
        while len(self.buffer) >= 4:
            (length,) = struct.unpack(">I", self.buffer[:4])
            if len(self.buffer) < 4 + length:
                break
            self.buffer = self.buffer[4 + length:]
            self.frames += 1


def report_answers(counters, started):
    print("answers %d in %d ms" % (sum(c.frames for c in counters),
                                   (time.monotonic() - started) * 1000))
    sys.stdout.flush()


def flood(path, count):
    started = time.monotonic()
    conns = opened(path, count)
    burst = frame(0x81) * 64
    counters = []
    sel = selectors.DefaultSelector()
    for c in conns:
        c.setblocking(False)
        counters.append(FrameCounter())
        sel.register(c, selectors.EVENT_READ | selectors.EVENT_WRITE, counters[-1])
    sel.register(sys.stdin.buffer, selectors.EVENT_READ, "stdin")
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    while True:
        for key, events in sel.select():
            if key.data == "stdin":
                if not os.read(sys.stdin.fileno(), 4096):
                    report_answers(counters, started)
                    return
                continue
            c = key.fileobj
            try:
                if events & selectors.EVENT_READ:
                    chunk = c.recv(65536)
                    if not chunk:
                        sel.unregister(c)
                        continue
                    key.data.feed(chunk)
                if events & selectors.EVENT_WRITE:
                    c.send(burst)
            except BlockingIOError:
                pass
            except OSError:
                sel.unregister(c)


def reconnecting(path, use):
    """Prints "ready", then connects and calls use(sock, stdin_closed) on
    each new connection until standard input closes."""
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    sel = selectors.DefaultSelector()
    sel.register(sys.stdin.buffer, selectors.EVENT_READ)
    while not sel.select(0):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(5)
        try:
            s.connect(path)
            use(s, lambda: sel.select(0))
        except OSError:
            pass
        s.close()


def reconnect(path):
    """Connect, HELLO, one information request, a login of its own account,
    close; again and again until standard input closes."""
    started = time.monotonic()
    login = frame(0x82, pwd.getpwuid(os.getuid()).pw_name.encode())
    counter = FrameCounter()

    def use(s, stdin_closed):
        counter.buffer = b""
        # The HELLO's answer, then the information's; the login's (the
        # policy, if any) is not waited for.
        for request in (frame(0x80, b"\x01"), frame(0x81) + login):
            s.sendall(request)
            wanted = counter.frames + 1
            while counter.frames < wanted:
                chunk = s.recv(65536)
                if not chunk:
                    raise ConnectionResetError()
                counter.feed(chunk)

    reconnecting(path, use)
    report_answers([counter], started)


def hog(path, count):
    conns = opened(path, count)
    for c in conns:
        c.setblocking(False)
        try:
            c.send(frame(0x81) * 20000)
            c.send(struct.pack(">I", 1048577) + b"\x81" + b"x" * (1048576 - 4096))
        except OSError:
            pass
    wait_for_stdin_end()
    alive = 0
    for c in conns:
        try:
            c.send(b"x")
            alive += 1
        except OSError:
            pass
    print("open %d" % alive)


def hold(path, count):
    held = []
    for c in opened(path, count):
        c.settimeout(5)
        try:
            if len(c.recv(6)) == 6:
                held.append(c)
                continue
        except OSError:
            pass
        c.close()
    sys.stdout.write("held %d\n" % len(held))
    wait_for_stdin_end()


def names(path, size):
    """Refused logins with long names, as fast as the service takes them."""
    started = time.monotonic()
    login = frame(0x82, b"n" * size)
    sent = [0]

    def use(s, stdin_closed):
        s.sendall(frame(0x80, b"\x01"))
        while not stdin_closed():
            s.sendall(login)
            sent[0] += 1

    reconnecting(path, use)
    sys.stdout.write("sent %d names in %d ms\n" % (sent[0], (time.monotonic() - started) * 1000))


def main():
    mode, path = sys.argv[1], sys.argv[2]
    if mode == "session":
        sys.exit(session(path, sys.argv[3], "--no-hello" not in sys.argv, "--no-read" not in sys.argv))
    elif mode == "stall":
        stall(path, int(sys.argv[3]))
    elif mode == "impostor":
        impostor(path, sys.argv[3], sys.argv[4])
    elif mode == "bind":
        bind(path)
    elif mode == "flood":
        flood(path, int(sys.argv[3]))
    elif mode == "reconnect":
        reconnect(path)
    elif mode == "names":
        names(path, int(sys.argv[3]))
    elif mode == "hog":
        hog(path, int(sys.argv[3]))
    elif mode == "hold":
        hold(path, int(sys.argv[3]))
    else:
        sys.exit(2)


if __name__ == "__main__":
    main()
