#!/usr/bin/env python3
"""Writes base64_vectors.json: byte strings of every length from 0 to 70 (and all 256 byte
values), generated from a formula, with their base64 texts from Python's base64 module in the
standard alphabet with padding and the URL-safe alphabet without; and, under "lenient", texts
whose last character carries non-zero leftover bits, with the bytes Python's decoder gives for
them. Run from this folder: ./base64_vectors.py > base64_vectors.json"""
import base64
import json
import sys


def data(length, seed):
    return bytes((i * 167 + seed * 31 + (i >> 3) * 13) & 0xFF for i in range(length))


def case(raw):
    return {
        "hex": raw.hex(),
        "standard": base64.b64encode(raw).decode(),
        "url_unpadded": base64.urlsafe_b64encode(raw).decode().rstrip("="),
    }


cases = [case(data(n, n)) for n in range(71)]
cases.append(case(bytes(range(256))))
cases.append(case(bytes(range(255, -1, -1)) * 3))

lenient = []
for text in ["Zh==", "Zm9=", "Zm9vYh==", "Zm9vYmF=", "AB==", "AAB=", "////", "+/+/+/9=", "_-8"]:
    padded = text + "=" * (-len(text) % 4)
    if "-" in text or "_" in text:
        raw = base64.urlsafe_b64decode(padded)
        lenient.append({"text": text, "variant": "url_unpadded", "hex": raw.hex()})
    else:
        raw = base64.b64decode(padded, validate=True)
        lenient.append({"text": text, "variant": "standard", "hex": raw.hex()})

json.dump({"generator": "python " + sys.version.split()[0] + " base64", "cases": cases,
           "lenient": lenient}, sys.stdout, indent=1)
sys.stdout.write("\n")
