#!/usr/bin/env python3
"""Writes key_texts.json: hex, fingerprints, Crockford codes and the key texts of two fixed
contact keys, made with Python's standard library and the `cryptography` package (X25519 and
ML-KEM-768 from OpenSSL), for an independent check of our codecs and key texts.

Each key is built from fixed seeds: the X25519 private key and the ML-KEM-768 seed d || z.
The records are laid out as ours are (8-byte magic, u16 version 1, u16 algorithm 1, the 32-byte
X25519 key, u32 field length, the field; little-endian): TNX1HPRV holds the X25519 private key
and the 64-byte seed, TNX1HPUB the X25519 public key and the 1184-byte encapsulation key.
The fingerprint is the first 16 bytes of SHA-256 over the 26-byte label and the public record.
"""
import base64
import hashlib
import json
import os
import struct

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import mlkem, x25519

RAW = serialization.Encoding.Raw
RAW_PUB = serialization.PublicFormat.Raw
LABEL = b"tarnel-v1-key-fingerprint/"
CROCKFORD = "0123456789abcdefghjkmnpqrstvwxyz"
RFC4648 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"
WORDS = dict(zip(CROCKFORD, [
    "zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine",
    "alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "juliet", "kilo",
    "mike", "november", "papa", "quebec", "romeo", "sierra", "tango", "victor", "whiskey",
    "xray", "yankee", "zulu"]))
ALG = "X25519-ML-KEM-768"


def det_bytes(label, n):
    out, counter = b"", 0
    while len(out) < n:
        out += hashlib.sha256(f"{label}/{counter}".encode()).digest()
        counter += 1
    return out[:n]


def record(magic, fixed, field):
    return magic + struct.pack("<HH", 1, 1) + fixed + struct.pack("<I", len(field)) + field


def crockford_96(fp):
    # The standard library's base32 packs bits most significant first and pads the last group
    # with zero bits; only the alphabet differs.
    code = base64.b32encode(fp[:12]).decode().rstrip("=").translate(str.maketrans(RFC4648, CROCKFORD))
    assert len(code) == 20
    return "-".join(code[i:i + 4] for i in range(0, 20, 4))


def reading(code):
    return " - ".join(" ".join(WORDS[c] for c in group) for group in code.split("-"))


def b64url(data):
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


def armour(label, payload):
    body = base64.b64encode(payload).decode()
    lines = [body[i:i + 64] for i in range(0, len(body), 64)]
    return f"-----BEGIN {label}-----\n" + "".join(l + "\n" for l in lines) + f"-----END {label}-----\n"


def fingerprint_case(fp):
    code = crockford_96(fp)
    return {"bytes": fp.hex(), "hex_pairs": " ".join(f"{b:02x}" for b in fp),
            "crockford": code, "reading": reading(code)}


def key_case(name):
    xpriv = det_bytes(f"{name}/x25519", 32)
    seed = det_bytes(f"{name}/mlkem-seed", 64)
    xpub = x25519.X25519PrivateKey.from_private_bytes(xpriv).public_key().public_bytes(RAW, RAW_PUB)
    ek = mlkem.MLKEM768PrivateKey.from_seed_bytes(seed).public_key().public_bytes(RAW, RAW_PUB)
    private = record(b"TNX1HPRV", xpriv, seed)
    public = record(b"TNX1HPUB", xpub, ek)
    fp = hashlib.sha256(LABEL + public).digest()[:16]
    head = {"kty": "AKP", "alg": ALG, "crv": ALG, "kid": fp.hex(), "x": b64url(public)}
    pub_jwk = dict(head, key_ops=["wrapKey"])
    priv_jwk = dict(head, d=b64url(private), key_ops=["unwrapKey", "deriveKey"])
    priv_text = json.dumps(priv_jwk)
    return {
        "name": name,
        "private_record": private.hex(),
        "public_record": public.hex(),
        "fingerprint": fingerprint_case(fp),
        "public_texts": {
            "pem": armour("TARNEL PUBLIC KEY", json.dumps(pub_jwk, separators=(",", ":")).encode()),
            "jwk": json.dumps(pub_jwk, indent=2),
            "jwks": json.dumps({"keys": [pub_jwk]}, indent=2),
            "hex": public.hex(),
        },
        "private_texts": {
            "pem": armour("TARNEL PRIVATE KEY", priv_text.encode()),
            "jwk": priv_text,
            "jwks": json.dumps({"keys": [priv_jwk]}),
            "hex": private.hex(),
        },
    }


def main():
    out = {
        "hex": [{"bytes_b64": base64.b64encode(b).decode(), "hex": b.hex()}
                for b in [b"", b"\x00\xab\xff", bytes(range(256)), det_bytes("hex", 100)]],
        # The fingerprints of some inputs, and the texts of some fixed 16-byte values.
        "fingerprints": [dict(fingerprint_case(hashlib.sha256(LABEL + data).digest()[:16]),
                              input_b64=base64.b64encode(data).decode())
                         for data in [b"", b"abc", det_bytes("fingerprint", 1232)]]
                        + [fingerprint_case(bytes(16)), fingerprint_case(b"\xff" * 16),
                           fingerprint_case(det_bytes("fixed", 16))],
        "keys": [key_case("alice"), key_case("bob")],
    }
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "key_texts.json")
    with open(path, "w") as f:
        json.dump(out, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
