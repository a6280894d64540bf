#!/usr/bin/env python3
"""Writes chacha20_poly1305_long.json: ChaCha20-Poly1305 over messages too long to commit,
computed by Python's `cryptography` package. Key, nonce, associated data and message are
generated from the formulas below; the file keeps the SHA-256 of the ciphertext and the tag.
Run from this folder: ./chacha20_poly1305_long.py > chacha20_poly1305_long.json"""
import hashlib
import json
import cryptography
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305


def pattern(length, mul, add):
    return bytes((i * mul + add) % 251 for i in range(length))


out = {"generator": "python cryptography " + cryptography.__version__,
       "pattern": "byte i = (i * mul + add) mod 251", "tests": []}
for length, aad_length in [(65536, 48), (1048576 + 5, 37), (4096 * 64 + 63, 0)]:
    key, nonce = pattern(32, 7, 3), pattern(12, 11, 5)
    aad, msg = pattern(aad_length, 13, 1), pattern(length, 31, 17)
    sealed = ChaCha20Poly1305(key).encrypt(nonce, msg, aad)
    out["tests"].append({"key": key.hex(), "nonce": nonce.hex(), "aad_length": aad_length,
                         "msg_length": length, "msg_mul": 31, "msg_add": 17, "aad_mul": 13,
                         "aad_add": 1, "ct_sha256": hashlib.sha256(sealed[:-16]).hexdigest(),
                         "tag": sealed[-16:].hex()})
print(json.dumps(out, indent=2))
