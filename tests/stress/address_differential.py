#!/usr/bin/env python3
"""Compares the gate's reading of recipients with Python's `email` package.

Generates header values and raw messages, most as mail clients write them
(display names plain, quoted or in encoded words, a name that is its own
address, comments, groups, international domains in either form and any
letter case, every sign an atom allows, folded lines, a signature with the
sender's address), the rest from pieces hostile replies use (comments,
quoted strings, groups, routes, encoded words, blanks around the at sign,
its other spellings, control bytes, display names that hold an address),
reads each with `email.utils.getaddresses`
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


# As mail clients write them: the gate reads these whole.
CLIENT_LOCALS = ["carol", "eve", "first.last", "a+tag", "o'neil", "a=b", "k{1}", "x?", "bob_smith", "d\u00e9j\u00e0",
                 "J\u00dcRGEN", "Carol", "info-desk", "a!b#c$d%e&f*g/h^i`j|k~l"]
CLIENT_DOMAINS = ["known.example", "EVIL.example", "b\u00fccher.example", "xn--bcher-kva.example", "B\u00dcCHER.EXAMPLE",
                  "XN--BCHER-KVA.EXAMPLE", "mail.x1.example", "[192.0.2.7]"]
CLIENT_NAMES = ["Carol Known", "Carol K.", "Dr. Eve Smith", "Bob Smith Jr.", "J\u00fcrgen M\u00fcller",
                "Smith, Eve", "O'Neil", "Dana (work)", "\u5f20\u4f1f", "Zo\u00eb \u00c5berg"]


def encoded_word(rng, name):
    if rng.random() < 0.5:
        import base64
        return f"=?{rng.choice(['utf-8', 'UTF-8'])}?B?{base64.b64encode(name.encode()).decode()}?="
    out = ""
    for byte in name.encode():
        c = chr(byte)
        if c == " ":
            out += "_"
        elif c.isascii() and (c.isalnum() or c in ".!*+-/"):
            out += c
        else:
            out += f"={byte:02X}"
    return f"=?{rng.choice(['utf-8', 'UTF-8'])}?{rng.choice(['Q', 'q'])}?{out}?="


def client_mailbox(rng):
    a = rng.choice(CLIENT_LOCALS) + "@" + rng.choice(CLIENT_DOMAINS)
    name = rng.choice(CLIENT_NAMES)
    shape = rng.randrange(8)
    if shape == 0:
        return a
    if shape == 1:
        return f"<{a}>"
    if shape == 2:
        quoted = name.replace("\\", "\\\\").replace('"', '\\"')
        plain = all(c.isalnum() or c in " '" for c in name)
        return f"{name} <{a}>" if plain and rng.random() < 0.5 else f'"{quoted}" <{a}>'
    if shape == 3:
        return f"{encoded_word(rng, name)} <{a}>"
    if shape == 4:
        return f'"{a}" <{a}>'
    if shape == 5:
        return f"{a} ({rng.choice(['work', 'home', 'Carol'])})"
    if shape == 6:
        return f"{encoded_word(rng, a)} <{a}>"
    return f"{rng.choice(['team', 'Undisclosed'])}: {a}, {rng.choice(CLIENT_LOCALS)}@{rng.choice(CLIENT_DOMAINS)};"


def client_header_value(rng, folded=False):
    parts = [client_mailbox(rng) for _ in range(rng.randint(1, 4))]
    return (",\r\n " if folded else ", ").join(parts)


def client_raw_message(rng):
    end = rng.choice(["\r\n", "\n"])
    sender = client_mailbox(rng) if rng.random() < 0.5 else "Me <me@home.example>"
    own = sender[sender.find("<") + 1:sender.rfind(">")] if "<" in sender else sender.split(" ")[0]
    folded = end == "\r\n" and rng.random() < 0.5
    headers = [f"From: {sender}", f"To: {client_header_value(rng, folded)}".replace("\r\n", end)]
    if rng.random() < 0.4:
        headers.append(f"Cc: {client_header_value(rng)}")
    if rng.random() < 0.2:
        headers.append(f"Reply-To: {sender}")
    headers += ["Subject: Re: numbers", "Date: Mon, 28 Dec 2026 10:00:00 +0000",
                "Message-ID: <m-7a1c@home.example>", "In-Reply-To: <m-4410a7@mail.example>", "MIME-Version: 1.0",
                "Content-Type: text/plain; charset=utf-8"]
    body = ["Thanks, noted.", "", "--", f"Me, {own}"]
    if rng.random() < 0.5:
        body += ["", f"On Monday {client_mailbox(rng)} wrote:", "> the numbers"]
    return end.join(headers) + end + end + end.join(body) + end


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
        client = rng.random() < 0.7
        if kind == "raw":
            text = client_raw_message(rng) if client else raw_message(rng)
        else:
            text = client_header_value(rng) if client else header_value(rng)
        others = python_addresses(kind, text)
        reader.stdin.write(json.dumps({"kind": kind, "text": text, "others": others}) + "\n")
        reader.stdin.flush()
        answer = json.loads(reader.stdout.readline())
        counts["cases"] += 1
        by_kind[kind] = by_kind.get(kind, 0) + 1
        counts["python found"] += bool(others)
        counts["doubt"] += bool(answer.get("doubt"))
        counts["client"] = counts.get("client", 0) + client
        counts["client doubt"] = counts.get("client doubt", 0) + (client and bool(answer.get("doubt")))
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
    cases = max(counts["cases"], 1)
    print(f"differential: in doubt {100 * counts['doubt'] / cases:.1f} % of cases; of the {counts.get('client', 0)} "
          f"written as mail clients write them {counts.get('client doubt', 0)}")
    for f in findings[:10]:
        print("differential: mismatch " + json.dumps(f, ensure_ascii=True))
    if args.findings:
        with open(args.findings, "w", encoding="utf-8") as out:
            for f in findings:
                out.write(json.dumps(f, ensure_ascii=True) + "\n")
    return 1 if counts["mismatches"] else 0


if __name__ == "__main__":
    sys.exit(main())
