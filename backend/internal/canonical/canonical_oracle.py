#!/usr/bin/env python3
"""Reference canonical texts from Python's json and hashlib, for the differential test.

  canonical_oracle.py generate SEED COUNT
      COUNT random documents, each as three records: the document as written by a loose writer
      (white space, keys in random order, escapes chosen at random, several number spellings),
      the canonical text and the SHA-256 hex of the canonical text.
  canonical_oracle.py suite DIR
      For every y_*.json file of DIR that Python reads the way the canonical decoder does, three
      records: the file name, the canonical text and its SHA-256 hex.
  canonical_oracle.py syntax DIR
      For every *.json file of DIR whose syntax Python judges the way the syntax check does, two
      records: the file name and "1" when Python reads it, "0" when it refuses it. Python reads
      NaN and Infinity, which are refused here as JSON refuses them; files that are not UTF-8
      (the syntax check passes any byte from 0x20 up inside strings) and files nested deeper than
      Python's recursion allows are left out.

Records are written as <decimal length>:<bytes>\\n, one after another.

Python's canonical text is json.dumps(v, sort_keys=True, separators=(",", ":"),
ensure_ascii=False). It agrees with the canonical form everywhere the generator goes:
  - floats print with repr, which uses the shortest round-trip digits, positional notation for
    decimal exponents -4..15 and "e+XX"/"e-XX" (two digits at least) otherwise; that is exactly
    the canonical float form (100.0, 1e+16, 1e-05, 5e-324, -0.0);
  - sort_keys orders keys by code point, which for Unicode scalar values is the order of their
    UTF-8 bytes;
  - with ensure_ascii=False only '"', '\\' and characters below U+0020 are escaped, with the same
    short escapes and lower-case \\u00XX, and U+007F, U+2028 and all non-ASCII stay raw.
Where Python genuinely differs the generator stays away: NaN and infinities (Python writes NaN
and Infinity), lone surrogates (Python keeps them, the decoder makes them U+FFFD), repeated keys
(Python keeps the last, the decoder refuses them) and invalid UTF-8 (Python refuses it, the
decoder replaces it). The suite mode skips files that hold any of these.
"""

import hashlib
import json
import math
import os
import random
import struct
import sys

CHAR_POOLS = [
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 _-.",
    "\"\\/<>&'`{}[]:,",
    "".join(chr(c) for c in range(0x20)) + "\x7f",
    "\u00e9\u00fc\u00df\u00f1\u00c5\u0416\u05d0\u0627\u4e2d\u6587\u65e5\u672c",
    "\u2028\u2029\ufffd\ufeff\ue000\uffff\u200b\u0301",
    "\U0001f600\U0001f680\U00010000\U0010ffff\U0001d11e",
]

SPECIAL_FLOATS = [
    0.0, -0.0, 1.0, -1.0, 100.0, 0.5, -2.5, 123.456, 0.1, 1 / 3, 0.0001, 0.00012, 1e-05,
    1.5e-07, 1e15, 2.0**53, 1e16, 1e100, sys.float_info.max, -sys.float_info.max, 5e-324,
    -5e-324, sys.float_info.min, 1e21, 1e22, 1e-7, 123456789012345678.0, 999999999999999.9,
    9999999999999998.0, 0.000123456789, 2.2250738585072009e-308,
]


def gen_int(rng):
    r = rng.random()
    if r < 0.4:
        return rng.randint(-1000, 1000)
    if r < 0.6:
        return rng.choice([0, -1, 2**63 - 1, -(2**63), 2**63, -(2**63) - 1, 2**64, 10**18])
    if r < 0.8:
        return rng.randint(-(2**63), 2**63 - 1)
    digits = rng.randint(19, 40)
    v = rng.randint(10 ** (digits - 1), 10**digits - 1)
    return -v if rng.random() < 0.5 else v


def gen_float(rng):
    r = rng.random()
    if r < 0.2:
        return rng.choice(SPECIAL_FLOATS)
    if r < 0.4:
        return rng.uniform(-1000.0, 1000.0)
    if r < 0.6:
        # Any exponent, subnormals included.
        v = math.ldexp(rng.random(), rng.randint(-1074, 1024))
        if math.isinf(v):
            v = sys.float_info.max
        return -v if rng.random() < 0.5 else v
    if r < 0.8:
        while True:
            v = struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]
            if math.isfinite(v):
                return v
    return float(rng.randint(-(10**17), 10**17))


def gen_string(rng, max_len=12):
    # Now and then a long one, to cross the widths the codec scans strings in.
    n = rng.randint(0, max_len if rng.random() < 0.8 else 5 * max_len)
    out = []
    for _ in range(n):
        pool = CHAR_POOLS[0] if rng.random() < 0.5 else rng.choice(CHAR_POOLS)
        out.append(rng.choice(pool))
    return "".join(out)


def gen_value(rng, depth):
    r = rng.random()
    if depth >= 6 or r < 0.55:
        s = rng.random()
        if s < 0.05:
            return None
        if s < 0.1:
            return rng.random() < 0.5
        if s < 0.35:
            return gen_int(rng)
        if s < 0.65:
            return gen_float(rng)
        return gen_string(rng)
    if r < 0.78:
        return [gen_value(rng, depth + 1) for _ in range(rng.randint(0, 6))]
    obj = {}
    for _ in range(rng.randint(0, 6)):
        obj[gen_string(rng, 6)] = gen_value(rng, depth + 1)
    return obj


# The loose writer.

SHORT_ESCAPES = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r",
                 "\t": "\\t", "/": "\\/"}


def ws(rng):
    if rng.random() < 0.6:
        return ""
    return "".join(rng.choice(" \t\r\n") for _ in range(rng.randint(1, 3)))


def u_escape(rng, ch):
    cp = ord(ch)
    fmt = "\\u%04x" if rng.random() < 0.5 else "\\u%04X"
    if cp < 0x10000:
        return fmt % cp
    cp -= 0x10000
    return fmt % (0xD800 + (cp >> 10)) + fmt % (0xDC00 + (cp & 0x3FF))


def write_string(rng, s):
    out = ['"']
    for ch in s:
        must = ch in '"\\' or ord(ch) < 0x20
        r = rng.random()
        if ch in SHORT_ESCAPES and (must or r < 0.3) and r < 0.7:
            out.append(SHORT_ESCAPES[ch])
        elif must or r < 0.15:
            out.append(u_escape(rng, ch))
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def write_int(rng, v):
    if v == 0 and rng.random() < 0.3:
        return "-0"
    return str(v)


def write_float(rng, v):
    r = rng.random()
    if r < 0.4 or v == 0:
        text = repr(v)
    elif r < 0.6:
        text = "%.17e" % v
    elif r < 0.7:
        text = "%.25e" % v
    elif r < 0.8:
        m, e = ("%.17e" % v).split("e")
        text = m + "E" + str(int(e))
    else:
        # The 18 significant digits with the decimal point moved and the exponent compensated.
        m, e = ("%.17e" % v).split("e")
        sign = "-" if m.startswith("-") else ""
        digits = m.lstrip("-").replace(".", "")
        k = rng.randint(0, len(digits))
        if k == 0:
            text = "%s0.%se%d" % (sign, digits, int(e) + 1)
        elif k == len(digits):
            text = "%s%se%d" % (sign, digits, int(e) - k + 1)
        else:
            text = "%s%s.%se%d" % (sign, digits[:k], digits[k:], int(e) - k + 1)
    assert float(text) == v and math.copysign(1, float(text)) == math.copysign(1, v), text
    if "." not in text and "e" not in text and "E" not in text:
        text += ".0"
    return text


def random_literal(rng):
    """A float literal with many digits and a wide exponent, and its correctly rounded value."""
    while True:
        int_part = str(rng.randint(0, 10 ** rng.randint(0, 25)))
        frac = "".join(rng.choice("0123456789") for _ in range(rng.randint(1, 30)))
        text = int_part + "." + frac
        if rng.random() < 0.7:
            text += rng.choice("eE") + rng.choice(["", "+", "-"]) + str(rng.randint(0, 340))
        if rng.random() < 0.5:
            text = "-" + text
        v = float(text)
        if math.isfinite(v):
            return text, v


def write_value(rng, v):
    if v is None:
        return "null"
    if v is True:
        return "true"
    if v is False:
        return "false"
    if isinstance(v, int):
        return write_int(rng, v)
    if isinstance(v, float):
        return write_float(rng, v)
    if isinstance(v, str):
        return write_string(rng, v)
    if isinstance(v, list):
        if not v:
            return "[" + ws(rng) + "]"
        return "[" + ",".join(ws(rng) + write_value(rng, e) + ws(rng) for e in v) + "]"
    items = list(v.items())
    rng.shuffle(items)
    if not items:
        return "{" + ws(rng) + "}"
    return "{" + ",".join(ws(rng) + write_string(rng, k) + ws(rng) + ":" + ws(rng) +
                          write_value(rng, e) + ws(rng) for k, e in items) + "}"


def canonical(v):
    return json.dumps(v, sort_keys=True, separators=(",", ":"), ensure_ascii=False,
                      allow_nan=False).encode("utf-8")


def emit(out, data):
    out.write(b"%d:" % len(data))
    out.write(data)
    out.write(b"\n")


def generate(seed, count):
    rng = random.Random(seed)
    out = sys.stdout.buffer
    for i in range(count):
        if i % 10 == 9:
            # A document made of long float literals, to exercise correct rounding.
            pairs = [random_literal(rng) for _ in range(rng.randint(1, 8))]
            raw = "[" + ",".join(t for t, _ in pairs) + "]"
            v = [x for _, x in pairs]
        else:
            v = gen_value(rng, 0)
            raw = ws(rng) + write_value(rng, v) + ws(rng)
        text = canonical(json.loads(raw))
        assert text == canonical(v), raw
        emit(out, raw.encode("utf-8"))
        emit(out, text)
        emit(out, hashlib.sha256(text).hexdigest().encode("ascii"))


def has_surrogate(v):
    if isinstance(v, str):
        return any(0xD800 <= ord(c) < 0xE000 for c in v)
    if isinstance(v, list):
        return any(has_surrogate(e) for e in v)
    if isinstance(v, dict):
        return any(has_surrogate(k) or has_surrogate(e) for k, e in v.items())
    return False


class Repeated(Exception):
    pass


def no_repeats(pairs):
    keys = [k for k, _ in pairs]
    if len(set(keys)) != len(keys):
        raise Repeated()
    return dict(pairs)


def suite(directory):
    out = sys.stdout.buffer
    for name in sorted(os.listdir(directory)):
        if not (name.startswith("y_") and name.endswith(".json")):
            continue
        with open(os.path.join(directory, name), "rb") as f:
            data = f.read()
        try:
            v = json.loads(data.decode("utf-8"), object_pairs_hook=no_repeats)
        except (UnicodeDecodeError, Repeated):
            continue
        if has_surrogate(v):
            continue
        text = canonical(v)
        emit(out, name.encode("utf-8"))
        emit(out, text)
        emit(out, hashlib.sha256(text).hexdigest().encode("ascii"))


class Constant(Exception):
    pass


def no_constants(name):
    raise Constant(name)


def syntax(directory):
    out = sys.stdout.buffer
    for name in sorted(os.listdir(directory)):
        if not name.endswith(".json"):
            continue
        with open(os.path.join(directory, name), "rb") as f:
            data = f.read()
        try:
            text = data.decode("utf-8")
        except UnicodeDecodeError:
            continue
        try:
            json.loads(text, parse_constant=no_constants)
            verdict = b"1"
        except (ValueError, Constant):
            verdict = b"0"
        except RecursionError:
            continue
        emit(out, name.encode("utf-8"))
        emit(out, verdict)


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "generate":
        generate(int(sys.argv[2]), int(sys.argv[3]))
    elif len(sys.argv) == 3 and sys.argv[1] == "suite":
        suite(sys.argv[2])
    elif len(sys.argv) == 3 and sys.argv[1] == "syntax":
        syntax(sys.argv[2])
    else:
        sys.stderr.write(__doc__)
        sys.exit(2)


if __name__ == "__main__":
    main()
