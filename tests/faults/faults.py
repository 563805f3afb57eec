#!/usr/bin/python3
"""Senders and file checks of the fault tests. Standard library only.

  faults.py flood PORT COUNT SEED SECONDS
        sends COUNT hostile datagrams to 127.0.0.1:PORT (stops early at the
        time limit); prints "sent N" and the count of each kind
  faults.py triggers PORT PERIOD_MS PARAM...
        sends "/avatar/parameters/PARAM T" for each PARAM in turn every
        PERIOD_MS until SIGTERM; prints "sent N" on the way out
  faults.py hold-port PORT
        binds 127.0.0.1:PORT (UDP), prints "bound", holds it until SIGTERM
  faults.py port-free PORT             exit 0 when 127.0.0.1:PORT can be bound
  faults.py one-of FILE NAME=EXPECTED...
        FILE parses as JSON and its bytes equal one EXPECTED file: prints
        that NAME; else says what FILE is and exits 1
  faults.py damage DEST KIND < VALID   writes a damaged (or, for "bom", a
        valid but unusual) config.json of KIND, built from the VALID record
  faults.py kinds                      the KINDs, one a line
  faults.py json-equal A B             A and B hold the same JSON value
"""

import json
import random
import signal
import socket
import struct
import sys
import time

PREFIX = "/avatar/parameters/"


# --- OSC encoding ------------------------------------------------------------

def pad(b):
    return b + b"\0" * (4 - len(b) % 4)


def osc_string(s):
    return pad(s.encode("utf-8") if isinstance(s, str) else s)


def osc_message(address, tags, payload=b""):
    return osc_string(address) + osc_string("," + tags) + payload


def bundle(elements, timetag=1):
    out = b"#bundle\0" + struct.pack(">Q", timetag)
    for e in elements:
        out += struct.pack(">I", len(e)) + e
    return out


# --- The flood ---------------------------------------------------------------

MAX_DATAGRAM = 65507  # what IPv4 UDP carries


def kind_random(rng):
    # Mostly small, now and then as large as a datagram gets.
    n = rng.randrange(MAX_DATAGRAM) if rng.random() < 0.01 else rng.randrange(1500)
    head = rng.choice([b"", b"/", b"#bundle\0", PREFIX.encode()])
    return (head + rng.randbytes(n))[:MAX_DATAGRAM]


def valid_message(rng, params):
    # A well-formed message whose value is false, so that none of them copies.
    address = PREFIX + rng.choice(params + ["nosuch", "url02/deeper", ""])
    choice = rng.randrange(6)
    if choice == 0:
        return osc_message(address, "F")
    if choice == 1:
        return osc_message(address, "i", struct.pack(">i", 0))
    if choice == 2:
        return osc_message(address, "f", struct.pack(">f", 0.0))
    if choice == 3:
        return osc_message(address, "s", osc_string(""))
    if choice == 4:
        return osc_message(address, "N")
    return osc_message(address, "b", struct.pack(">I", 0))


def kind_truncated(rng, params):
    whole = osc_message(PREFIX + rng.choice(params), "sifdhTFb",
                        osc_string("x" * rng.randrange(40)) + struct.pack(">ifdq", 1, 0.5, 2.5, 7)
                        + struct.pack(">I", 8) + b"12345678")
    if rng.random() < 0.5:
        whole = bundle([whole])
    return whole[:rng.randrange(len(whole))]


NESTED = []


def kind_nested(rng, params):
    # A few dozen made once and sent over and over: building one costs more
    # than sending it.
    if len(NESTED) < 32:
        NESTED.append(make_nested(rng, params))
    return rng.choice(NESTED)


def make_nested(rng, params):
    depth = rng.choice([1000, rng.randrange(17, 3000)])
    inner = valid_message(rng, params)
    # Built from the inside out; each level adds 20 bytes.
    parts = []
    for _ in range(depth):
        parts.append(b"#bundle\0" + struct.pack(">Q", 1))
    out = inner
    for header in reversed(parts):
        out = header + struct.pack(">I", len(out)) + out
        if len(out) > MAX_DATAGRAM - 20:
            break
    return out


def kind_huge_element(rng, params):
    size = rng.choice([0x7FFFFFFF, 0xFFFFFFFF, 0x80000000, 0xFFFFFFFC, 65536, 1 << 24])
    tail = valid_message(rng, params)[:rng.randrange(1, 24)]
    body = b"#bundle\0" + struct.pack(">Q", 1) + struct.pack(">I", size) + tail
    if rng.random() < 0.3:
        # A sane element first, then the liar.
        ok = valid_message(rng, params)
        body = b"#bundle\0" + struct.pack(">Q", 1) + struct.pack(">I", len(ok)) + ok + struct.pack(">I", size) + tail
    return body


def kind_huge_blob(rng, params):
    size = rng.choice([0x7FFFFFFF, 0xFFFFFFFF, 0x80000000, 0xFFFFFFFD, 1 << 20])
    tags = rng.choice(["b", "bb", "ib", "Tb", "bT"])
    payload = b""
    for t in tags:
        payload += (struct.pack(">I", size) + b"abcd") if t == "b" else (struct.pack(">i", 1) if t == "i" else b"")
    return osc_message(PREFIX + rng.choice(params), tags, payload)


def mixed_tags(rng):
    # Known tags around at least one that is not: never a message that could
    # be taken whole (and so never a trigger).
    tags = [rng.choice("ifsbhtdScrmTFNI[]") for _ in range(rng.randrange(0, 60))]
    tags.insert(rng.randrange(len(tags) + 1), rng.choice("XYZ@?!~\x7f"))
    return "".join(tags)


def kind_unknown_tags(rng, params):
    address = PREFIX + rng.choice(params)
    tags = rng.choice(["X", "ZZZ", "?", "T?", "\x00", "[[[[", "]]]]", "[" * 200, "i" * 500,
                       mixed_tags(rng)])
    raw = osc_string(address)
    if rng.random() < 0.2:
        raw += osc_string(tags)  # no leading comma
    else:
        raw += osc_string("," + tags)
    return raw + rng.randbytes(rng.randrange(64))


def kind_patterns(rng, params):
    # Address patterns that a naive matcher takes exponential time on, or
    # that leave brackets open; all with false values.
    pattern = rng.choice([
        PREFIX + "*" * rng.randrange(1, 2000) + "x",
        PREFIX + "*a" * 300 + "b",
        PREFIX + "{" + ",".join("url0" + str(i) for i in range(500)) + "}",
        PREFIX + "[" * 100,
        PREFIX + "{" * 100,
        PREFIX + "[!" + "a-" * 200,
        "/*/" * 300,
        "//" * 1000,
        PREFIX + "?" * 3000,
        "/" + "*" * 10000,
    ])
    return osc_message(pattern, "F")


def kind_bad_strings(rng, params):
    address = PREFIX + rng.choice(params)
    choice = rng.randrange(4)
    if choice == 0:  # address without its terminating zero
        return (PREFIX + rng.choice(params)).encode()
    if choice == 1:  # a string argument that runs to the end
        return osc_string(address) + osc_string(",s") + b"unterminated"
    if choice == 2:  # invalid UTF-8 in the address and in a string
        return osc_string(b"/avatar/parameters/\xff\xfe\xc0\x80") + osc_string(",s") + osc_string(b"\xed\xa0\x80")
    return osc_string(address) + b",T\0"  # type tag string not padded


def kind_mutated(rng, params):
    # Unmapped addresses only: a flipped bit may well make a true value, and
    # a true value for a mapped param is a trigger, not an attack.
    base = osc_message(rng.choice(["/flood/unmapped", "/flood/nosuch/deeper"]), "F")
    raw = bytearray(rng.choice([base, bundle([base])]))
    for _ in range(rng.randrange(1, 6)):
        raw[rng.randrange(len(raw))] = rng.randrange(256)
    return bytes(raw)


KINDS = [
    ("random", 30, lambda rng, p: kind_random(rng)),
    ("truncated", 15, kind_truncated),
    ("nested", 3, kind_nested),
    ("huge_element", 8, kind_huge_element),
    ("huge_blob", 8, kind_huge_blob),
    ("unknown_tags", 12, kind_unknown_tags),
    ("patterns", 4, kind_patterns),
    ("bad_strings", 8, kind_bad_strings),
    ("mutated", 8, kind_mutated),
    ("valid_false", 4, valid_message),
]


def flood(port, count, seed, seconds):
    rng = random.Random(seed)
    params = ["url01", "url02", "url03", "playlist01", "image03", "faultA"]
    names = [k[0] for k in KINDS]
    weights = [k[1] for k in KINDS]
    makers = {k[0]: k[2] for k in KINDS}
    # Each kind's first datagram is made sure of, whatever the dice say.
    order = names + rng.choices(names, weights=weights, k=max(0, count - len(names)))
    sent = {n: 0 for n in names}
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
    # A send that finds the buffer full waits at most this long (and counts
    # as an error), so that the time limit holds.
    s.settimeout(1.0)
    deadline = time.monotonic() + seconds
    total = 0
    errors = 0
    for i, name in enumerate(order):
        if (i & 255) == 0 and time.monotonic() > deadline:
            break
        data = makers[name](rng, params)
        try:
            s.sendto(data, ("127.0.0.1", port))
        except OSError:
            # ECONNREFUSED from an earlier datagram, or a full buffer: count
            # only what the kernel took.
            errors += 1
            continue
        sent[name] += 1
        total += 1
    print(f"sent {total}")
    print("kinds " + " ".join(f"{n}={sent[n]}" for n in names))
    print(f"send_errors {errors}")
    return 0


# --- Steady triggers, a held port ---------------------------------------------

class Stop(Exception):
    pass


def on_term(*_):
    raise Stop()


def triggers(port, period_ms, params):
    signal.signal(signal.SIGTERM, on_term)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(1.0)
    sent = 0
    try:
        while True:
            for p in params:
                try:
                    s.sendto(osc_message(PREFIX + p, "T"), ("127.0.0.1", port))
                    sent += 1
                except OSError:
                    pass  # nobody listening for a moment (a restart)
                time.sleep(period_ms / 1000.0)
    except Stop:
        pass
    print(f"sent {sent}", flush=True)
    return 0


def hold_port(port):
    signal.signal(signal.SIGTERM, on_term)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", port))
    print("bound", flush=True)
    try:
        while True:
            time.sleep(3600)
    except Stop:
        pass
    s.close()
    return 0


def port_free(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.bind(("127.0.0.1", port))
        return 0
    except OSError:
        return 1
    finally:
        s.close()


# --- Files -------------------------------------------------------------------

def one_of(path, pairs):
    try:
        data = open(path, "rb").read()
    except OSError as err:
        print(f"cannot read: {err}")
        return 1
    try:
        json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as err:
        print(f"not JSON ({len(data)} bytes: {data[:60]!r}...): {err}")
        return 1
    for pair in pairs:
        name, _, expected = pair.partition("=")
        if data == open(expected, "rb").read():
            print(name)
            return 0
    print(f"JSON but neither record ({len(data)} bytes): {data[:120]!r}")
    return 1


def json_equal(a, b):
    try:
        va = json.loads(open(a, "rb").read().decode("utf-8-sig"))
        vb = json.loads(open(b, "rb").read().decode("utf-8-sig"))
    except (OSError, UnicodeDecodeError, ValueError) as err:
        print(err)
        return 1
    if va == vb:
        return 0
    print("the records differ")
    return 1


def deep(n):
    return "[" * n + "]" * n


DAMAGE = {
    # name: (bytes from the valid record's text, what it stands for)
    "invalid_json": lambda v: v[: len(v) // 2],
    "top_level_array": lambda v: b"[" + v + b"]",
    "top_level_string": lambda v: b'"config"',
    "null": lambda v: b"null",
    "links_object": lambda v: json.dumps({**json.loads(v), "links": {"param": "url01"}}).encode(),
    "links_string": lambda v: json.dumps({**json.loads(v), "links": "url01"}).encode(),
    "link_not_object": lambda v: json.dumps({**json.loads(v), "links": ["url01", 5]}).encode(),
    "param_number": lambda v: json.dumps({**json.loads(v), "links": [{"param": 5, "text": "x"}]}).encode(),
    "text_object": lambda v: json.dumps({**json.loads(v), "links": [{"param": "url01", "text": {"a": 1}}]}).encode(),
    "invalid_utf8": lambda v: v.replace(b'"enabled"', b'"en\xffabled"', 1),
    "invalid_utf8_text": lambda v: v.replace(b"https://", b"https://\xc0\xaf", 1),
    "empty": lambda v: b"",
    "nul_bytes": lambda v: b"\0" * 64,
    "bom_then_garbage": lambda v: b"\xef\xbb\xbf" + v[:-3],
    "utf16": lambda v: v.decode("utf-8").encode("utf-16"),
    "trailing_garbage": lambda v: v + b"}{",
    "deep_array": lambda v: deep(100000).encode(),
    "deep_in_links": lambda v: json.dumps({**json.loads(v), "links": [0]}).encode().replace(b"[0]", deep(100000).encode()),
    # Valid records: must load as they are.
    "bom": lambda v: b"\xef\xbb\xbf" + v,
    "deep_unknown_key": lambda v: v.rstrip()[:-1] + b', "extra": ' + deep(50000).encode() + b"}",
}
VALID_KINDS = {"bom", "deep_unknown_key"}


def damage(dest, kind):
    valid = sys.stdin.buffer.read()
    with open(dest, "wb") as f:
        f.write(DAMAGE[kind](valid))
    return 0


def main(argv):
    cmd, args = argv[1], argv[2:]
    if cmd == "flood":
        return flood(int(args[0]), int(args[1]), int(args[2]), float(args[3]))
    if cmd == "triggers":
        return triggers(int(args[0]), float(args[1]), args[2:])
    if cmd == "hold-port":
        return hold_port(int(args[0]))
    if cmd == "port-free":
        return port_free(int(args[0]))
    if cmd == "one-of":
        return one_of(args[0], args[1:])
    if cmd == "json-equal":
        return json_equal(args[0], args[1])
    if cmd == "damage":
        return damage(args[0], args[1])
    if cmd == "kinds":
        for k in DAMAGE:
            print(k, "valid" if k in VALID_KINDS else "damaged")
        return 0
    print(f"unknown command {cmd}", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
