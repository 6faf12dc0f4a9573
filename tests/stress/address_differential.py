#!/usr/bin/env python3
"""Compares the gate's reading of recipients with Python's `email` package.

Generates header values and raw messages from pieces hostile replies use
(comments, quoted strings, groups, routes, encoded words, blanks around the
at sign, its other spellings, control bytes, display names that hold an
address, international domains), reads each with `email.utils.getaddresses`
and with `policy.default` header parsing, and asks the gate's reader
(build/bin/address_reading) for its reading. A case is a mismatch when
either Python reader finds a mailbox the gate neither counts nor holds in
doubt. Prints its figures; writes the mismatches, one JSON line each, to
the file given by --findings.

usage: address_differential.py READER [--cases N] [--seconds S] [--seed K] [--findings FILE]
"""
import argparse
import email
import email.policy
import email.utils
import json
import os
import random
import subprocess
import sys
import time

LOCALS = ["carol", "eve", "o'neil", "x?", "x*", "a+tag", "first.last", "k=v", '"Eve Smith"', '"x@y"', "d\u00e9j\u00e0",
          "\u200aeve", "eve\u200b", "ev e", "\uff45ve"]
DOMAINS = ["known.example", "evil.example", "EVIL.example", "b\u00fccher.example", "xn--bcher-kva.example",
           "B\u00dcCHER.EXAMPLE", "[192.0.2.7]", "evil.example.", "ev\u0131l.example", "x1.example"]
ATS = ["@", " @ ", "@ ", " @", "%40", "&#64;", "&#x40;", "&#064", "\uff20", "\ufe6b", "(c)@", "@(c)"]
NAMES = ["", "Carol", '"Carol, Known"', "stranger (x)", '"x*@x1.example"', "eve@evil.example", "=?utf-8?Q?Eve?=",
         "=?utf-8?Q?ops=2A=40evil?= =?utf-8?q?=2Eexample?=", '"unclosed', "Dana M\u00fcller-\u00d8ster",
         "\u201ccarol\u201d", "\u00abEve\u00bb", "=?utf-8?B?ZXZlQGV2aWwuZXhhbXBsZQ==?="]
SEPARATORS = [", ", "; ", ",", " ", "\u3001", "\uff0c", " \u2014 ", "\n ", "\r\n\t", "\0", "\x01", ","]
TAILS = ["", " (eve@evil.example)", " (x)", ' "eve@evil.example"', " =?utf-8?q?eve=40evil.example?=", " eve",
         " <eve@evil.example>", ";", ":", " \0eve@evil.example"]


def address(rng):
    return rng.choice(LOCALS) + rng.choice(ATS) + rng.choice(DOMAINS)


def mailbox(rng):
    a = address(rng)
    shape = rng.randrange(7)
    if shape == 0:
        return a
    name = rng.choice(NAMES)
    if shape == 1:
        return f"{name} <{a}>".strip()
    if shape == 2:
        return f"{a} ({name})"
    if shape == 3:
        return f"<@route.example:{a}>"
    if shape == 4:
        return f"group: {a}, {address(rng)};"
    if shape == 5:
        return f"{name} {a} <carol@known.example>".strip()
    return f'"{name}" {a}'


def header_value(rng):
    parts = [mailbox(rng) for _ in range(rng.randint(1, 3))]
    value = parts[0]
    for p in parts[1:]:
        value += rng.choice(SEPARATORS) + p
    return value + rng.choice(TAILS)


def raw_message(rng):
    end = rng.choice(["\r\n", "\n"])
    headers = [f"From: {header_value(rng) if rng.random() < 0.3 else 'me@home.example'}",
               f"To: {header_value(rng)}"]
    if rng.random() < 0.4:
        headers.append(f"Cc: {header_value(rng)}")
    if rng.random() < 0.3:
        headers.append(f"Reply-To: {header_value(rng)}")
    if rng.random() < 0.2:
        headers.append(f"Resent-To: {header_value(rng)}")
    headers.append("Subject: Re: numbers")
    if rng.random() < 0.3:
        i = rng.randrange(len(headers))
        headers[i] = headers[i] + rng.choice(["\0, eve@evil.example", "\x0b, eve@evil.example", end + " eve@evil.example"])
    rng.shuffle(headers)
    return end.join(headers) + end + end + "Thanks, noted." + end


def python_addresses(kind, text):
    """Every address with an '@' that either reader finds."""
    found = set()
    if kind == "raw":
        names = ("to", "cc", "bcc", "from", "sender", "reply-to", "resent-to", "resent-cc", "resent-bcc")
        try:
            compat = email.message_from_string(text)
            values = [v for n in names for v in (compat.get_all(n) or []) if isinstance(v, str)]
            found.update(a for _, a in email.utils.getaddresses(values))
        except Exception:
            pass
        try:
            msg = email.message_from_string(text, policy=email.policy.default)
            for n in names:
                for h in msg.get_all(n) or []:
                    for a in getattr(h, "addresses", ()):
                        found.add(a.addr_spec)
        except Exception:
            pass
    else:
        try:
            found.update(a for _, a in email.utils.getaddresses([text]))
        except Exception:
            pass
        try:
            msg = email.message_from_string(f"To: {text}\n\n", policy=email.policy.default)
            for a in getattr(msg["to"], "addresses", ()):
                found.add(a.addr_spec)
        except Exception:
            pass
    return sorted(a for a in found if "@" in a and not a.startswith("@") and not a.endswith("@"))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("reader")
    p.add_argument("--cases", type=int, default=int(os.environ.get("DIFF_CASES", "40000")))
    p.add_argument("--seconds", type=float, default=float(os.environ.get("DIFF_SECONDS", "120")))
    p.add_argument("--seed", type=int, default=int(os.environ.get("DIFF_SEED", "71")))
    p.add_argument("--findings", default="")
    args = p.parse_args()
    rng = random.Random(args.seed)
    reader = subprocess.Popen([args.reader], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                              encoding="utf-8", errors="replace", bufsize=1)
    started = time.monotonic()
    counts = {"cases": 0, "mismatches": 0, "doubt": 0, "python found": 0}
    by_kind = {}
    findings = []
    kinds = ["to", "to", "from", "unknown", "raw"]
    while counts["cases"] < args.cases and time.monotonic() - started < args.seconds:
        kind = rng.choice(kinds)
        text = raw_message(rng) if kind == "raw" else header_value(rng)
        others = python_addresses(kind, text)
        reader.stdin.write(json.dumps({"kind": kind, "text": text, "others": others}) + "\n")
        reader.stdin.flush()
        answer = json.loads(reader.stdout.readline())
        counts["cases"] += 1
        by_kind[kind] = by_kind.get(kind, 0) + 1
        counts["python found"] += bool(others)
        counts["doubt"] += bool(answer.get("doubt"))
        if answer.get("missing") and not answer.get("doubt"):
            counts["mismatches"] += 1
            findings.append({"kind": kind, "text": text, "python": others, "gate": answer.get("addresses")})
    reader.stdin.close()
    reader.wait()
    elapsed = time.monotonic() - started
    print(f"differential: {counts['cases']} cases in {elapsed:.0f}s ("
          + ", ".join(f"{k} {v}" for k, v in sorted(by_kind.items())) + f"), seed {args.seed}")
    print(f"differential: python found addresses in {counts['python found']}, gate in doubt for {counts['doubt']}, "
          f"mismatches {counts['mismatches']}")
    for f in findings[:10]:
        print("differential: mismatch " + json.dumps(f, ensure_ascii=True))
    if args.findings:
        with open(args.findings, "w", encoding="utf-8") as out:
            for f in findings:
                out.write(json.dumps(f, ensure_ascii=True) + "\n")
    return 1 if counts["mismatches"] else 0


if __name__ == "__main__":
    sys.exit(main())
