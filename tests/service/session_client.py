#!/usr/bin/python3
"""A session of the agent service's IPC link, driven by a test.

    session_client.py SOCKET EVENTS_FILE [--no-hello] [--no-read]

Writes one JSON object per line to EVENTS_FILE: {"event": "connected"},
{"event": "hello", "version": 1}, {"event": "frame", "kind": K, "payload": P}
and finally {"event": "closed"}. P is decoded by CPython itself: pickle.loads
for MSG_MESSAGE and MSG_INFORMATION, UTF-8 text for MSG_SCRIPT (with "size"),
hex otherwise. Commands come on standard input, one per line:
    login NAME | logout NAME | info | raw HEX | frame KIND_HEX PAYLOAD_HEX
End of standard input closes the connection. With --no-read the socket is
never read (a session that has stopped reading).
"""
import json
import os
import pickle
import selectors
import socket
import struct
import sys

MSG_MESSAGE, MSG_SCRIPT, MSG_INFORMATION = 0x02, 0x04, 0x05


def frame(kind, payload=b""):
    return struct.pack(">IB", len(payload) + 1, kind) + payload


def main():
    path, events_path = sys.argv[1], sys.argv[2]
    hello = "--no-hello" not in sys.argv
    read = "--no-read" not in sys.argv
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
                    command(sock, line.decode())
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


def command(sock, line):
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


if __name__ == "__main__":
    sys.exit(main())
