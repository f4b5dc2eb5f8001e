#!/usr/bin/env python3
"""Writes the decoder's test vectors (vectors.txt) and the fuzzer's seeds.

Each line of vectors.txt: name, pickle bytes in hex, expected result, separated
by tabs. The expected result is the canonical form that tst_pickle_codec.cpp also
computes from the decoded QVariant (see canon()), or "error:" followed by the
start of the decoding error for pickles that are refused. Real vectors come from
this machine's python3 for protocols 0 to 5 and, when it is installed, from
Python 2.7 (PYENV_VERSION=2.7.18 python2) with pickle and cPickle; Python 2-style
vectors written by hand are checked with pickletools before they are kept.

Run from anywhere: python3 tests/pickle/make_vectors.py
"""
import os
import pickle
import pickletools
import struct
import subprocess
import sys
import warnings

# A hand-made vector keeps an unknown escape (\q) on purpose.
warnings.simplefilter("ignore", DeprecationWarning)

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
CORPUS = os.path.join(ROOT, "fuzz", "pickle", "corpus")

REFUSED = {"GLOBAL", "STACK_GLOBAL", "REDUCE", "BUILD", "INST", "OBJ", "NEWOBJ", "NEWOBJ_EX",
           "EXT1", "EXT2", "EXT4", "PERSID", "BINPERSID", "EMPTY_SET", "ADDITEMS", "FROZENSET",
           "NEXT_BUFFER", "READONLY_BUFFER"}


def text_from_py2(raw):
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        return raw.decode("latin-1")


def canon_text(text):
    """Printable ASCII as it stands, every other UTF-16 unit as \\uXXXX."""
    units = text.encode("utf-16-be", "surrogatepass")
    out = []
    for i in range(0, len(units), 2):
        unit = units[i] << 8 | units[i + 1]
        char = chr(unit)
        out.append(char if 0x20 < unit < 0x7F and char not in "\\,:[]{}" else "\\u%04x" % unit)
    return "".join(out)


def canon(value, py2=False):
    """The decoder's mapping, written out: type and exact contents."""
    if value is None:
        return "None"
    if value is True or value is False:
        return str(value)
    if isinstance(value, int):
        return "i:%d" % value
    if isinstance(value, float):
        return "f:" + struct.pack(">d", value).hex()
    if isinstance(value, str):
        return "s:" + canon_text(value)
    if isinstance(value, (bytes, bytearray)):
        # Loaded with encoding='bytes', a Python 2 str arrives as bytes.
        return canon(text_from_py2(bytes(value))) if py2 else "b:" + bytes(value).hex()
    if isinstance(value, (list, tuple)):
        return "[" + ",".join(canon(v, py2) for v in value) + "]"
    if isinstance(value, dict):
        items = {}
        for k, v in value.items():
            key = text_from_py2(k) if py2 and isinstance(k, bytes) else k
            items[key] = canon(v, py2)
        # QVariantMap orders keys by UTF-16 code units.
        keys = sorted(items, key=lambda k: k.encode("utf-16-be", "surrogatepass"))
        return "{" + ",".join(canon(k) + ":" + items[k] for k in keys) + "}"
    raise TypeError(type(value))


def ops(data):
    try:
        return list(pickletools.genops(data))
    except UnicodeDecodeError:
        # Python 3's pickletools reads STRING arguments as ASCII only; such a
        # pickle is then checked by pickle.loads alone.
        return []


def expected(data, py2=False):
    for op, _arg, pos in ops(data):
        if op.name in REFUSED:
            return "error:opcode %s at offset %d" % (op.name, pos)
    return canon(pickle.loads(data, encoding="bytes") if py2 else pickle.loads(data), py2)


def py3_samples():
    shared = [1, 2]
    filled_late = {}
    samples = {
        "message": {"level": "warning", "message": "Your session ends in 5 minutes. Save your work."},
        "information": {"idle": 900, "maxSession": 28800},
        "information_empty": {},
        "ints": [0, 1, -1, 255, 256, 65535, 65536, -2**31, 2**31 - 1, 2**31, -2**31 - 1,
                 2**63 - 1, -2**63, 10**12],
        "floats": [0.0, -0.0, 1.5, 0.1, 1e100, -2.5e-300, float("inf"), float("-inf")],
        "texts": ["", "ascii", "é ü ß", "€ 中文", "😀 emoji", "line\nbreak\\back\r\x00\x1a",
                  "quote'\"", "\ud800 lone", "x" * 300],
        "nested": {"list": [1, [2, 3]], "tuple": (1, "a"), "dict": {"x": None},
                   "bools": [True, False], "none": None},
        "tuples": [(), (1,), (1, 2), (1, 2, 3), (1, 2, 3, 4)],
        "shared": {"a": shared, "b": shared, "c": (shared, shared)},
        "filled_after_memo": [filled_late, filled_late],
        "unicode_keys": {"ключ": "значение", "😀": 1, "\uffff": 2},
        "long_list": list(range(1001)),
        "many_keys": {"k%d" % i: i for i in range(1001)},
        "root_text": "just a string",
        "root_int": 7,
        "bytes": [b"", b"\x00\xff abc"],
        "bytes_key_free": {"data": b"\x01\x02"},
        "bytearray": bytearray(b"\x00ab"),
        "set": {1, 2},
        "frozenset": frozenset([1]),
        "complex": 1j,
    }
    filled_late["k"] = "v"
    return samples


# Big samples only where their layout differs (SETITEM, batched SETITEMS, frames).
BIG = {"long_list", "many_keys"}


def py3_vectors():
    out = []
    for name, obj in py3_samples().items():
        for proto in range(pickle.HIGHEST_PROTOCOL + 1):
            if name in BIG and proto not in (0, 2, 4):
                continue
            data = pickle.dumps(obj, protocol=proto)
            out.append(("py3 p%d %s" % (proto, name), data, expected(data)))
    return out


PY2_SCRIPT = r'''
import pickle, cPickle, sys
shared = [1, 2]
samples = [
    ("message_str", {"level": "info", "message": "hello"}),
    ("message_unicode", {u"level": u"warning", u"message": u"caf\xe9 \u20ac \U0001f600"}),
    ("information", {"idle": 900, "maxSession": 28800}),
    ("utf8_str", "caf\xc3\xa9"),
    ("latin1_str", "\xe9t\xe9"),
    ("escapes_str", "tab\tnl\nquote'\"back\\ \x00\x7f\xff"),
    ("scalars", [True, False, None, 0, -1, 255, 65536, -2**31, 2**31, 2**40, 2**63 - 1, -2**63,
                 1L, -5L, 1.5, -0.0, 1e100, float("inf")]),
    ("tuples", [(), (1,), (1, 2), (1, 2, 3), (1, 2, 3, 4)]),
    ("nested", {"list": [1, [2, 3]], "tuple": (1, "a"), "dict": {"x": None}}),
    ("shared", {"a": shared, "b": shared}),
    ("long_list", range(1001)),
]
for name, obj in samples:
    for module in (pickle, cPickle):
        for proto in (0, 1, 2):
            sys.stdout.write("py2 %s p%d %s\t%s\n" % (module.__name__, proto, name,
                                                  module.dumps(obj, proto).encode("hex")))
'''


def py2_vectors():
    env = dict(os.environ, PYENV_VERSION="2.7.18")
    try:
        result = subprocess.run(["python2", "-c", PY2_SCRIPT], env=env, capture_output=True,
                                check=True, text=True)
    except (OSError, subprocess.CalledProcessError) as e:
        print("no Python 2 vectors: %s" % e, file=sys.stderr)
        return []
    out = []
    for line in result.stdout.splitlines():
        name, hexdata = line.split("\t")
        if name.endswith("long_list") and "cPickle p2" not in name:
            continue
        data = bytes.fromhex(hexdata)
        out.append((name, data, expected(data, py2=True)))
    return out


# Written by hand in the forms Python 2 uses; pickletools.dis must accept each.
HANDMADE = [
    ("hand p0 str utf8", b"S'caf\\xc3\\xa9'\np0\n."),
    ("hand p0 str latin1", b"S'\\xe9t\\xe9'\n."),
    ("hand p0 str double quotes", b"S\"it's\"\n."),
    ("hand p0 str escapes", rb"S'a\tb\\c\'d\101\7e\q'" b"\n."),
    ("hand p0 dict", b"(dp0\nS'idle'\np1\nI900\nsS'maxSession'\np2\nL28800L\ns."),
    ("hand p0 bools", b"(lp0\nI01\naI00\na."),
    ("hand p0 long min", b"L-9223372036854775808L\n."),
    ("hand p0 int text beyond 32 bits", b"I1099511627776\n."),
    ("hand p0 floats", b"(F1.5\nF-0.0\nF1e+100\nFinf\nF-inf\nt."),
    ("hand p0 unicode escapes", b"V\\u20ac \\U0001f600 \\\\u0041 \xe9\n."),
    ("hand p0 get", b"(S'x'\np0\ng0\nt."),
    ("hand p0 dup", b"(I1\n2t."),
    ("hand p0 pop", b"I1\nI2\n0."),
    ("hand p0 pop mark", b"I1\n(I2\nI3\n1."),
    ("hand p1 short binstring", b"U\x03abc."),
    ("hand p1 binstring", b"T\x04\x00\x00\x00\xe9t\xe9!."),
    ("hand p1 binint", b"(J\xff\xff\xff\xffK\xffM\xff\xfft."),
    ("hand p1 binput binget", b"]q\x00(U\x01aq\x01h\x01j\x01\x00\x00\x00e."),
    ("hand p2 long1", b"\x80\x02(\x8a\x00\x8a\x01\xff\x8a\x08\xff\xff\xff\xff\xff\xff\xff\x7f"
                      b"\x8a\t\x00\x00\x00\x00\x00\x00\x00\x80\xfft."),
    ("hand p2 long4", b"\x80\x02\x8b\x02\x00\x00\x00\x00\x01."),
]


def handmade_vectors():
    out = []
    for name, data in HANDMADE:
        with open(os.devnull, "w") as sink:
            try:
                pickletools.dis(data, out=sink)
            except UnicodeDecodeError:
                pass  # see ops()
        out.append((name, data, expected(data, py2=True)))
    return out


def main():
    vectors = py3_vectors() + py2_vectors() + handmade_vectors()
    with open(os.path.join(HERE, "vectors.txt"), "w") as f:
        f.write("# Made by tests/pickle/make_vectors.py with Python %s; do not edit.\n"
                % sys.version.split()[0])
        for name, data, result in vectors:
            f.write("%s\t%s\t%s\n" % (name, data.hex(), result))
    os.makedirs(CORPUS, exist_ok=True)
    for name, data, _result in vectors:
        if len(data) <= 4096:
            with open(os.path.join(CORPUS, name.replace(" ", "_") + ".pickle"), "wb") as f:
                f.write(data)
    print("%d vectors" % len(vectors))


if __name__ == "__main__":
    main()
