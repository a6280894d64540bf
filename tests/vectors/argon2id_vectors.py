#!/usr/bin/env python3
"""Writes argon2id_vectors.json: Argon2id (version 0x13) outputs computed by Python's
`cryptography` package at the system's fixed parameters (64 MiB, 3 passes, 1 lane, 32 bytes),
and, under "varied", at small parameter sets that reach every branch of the memory filling
(several lanes, one to four passes, memory that is not a multiple of the segments, long and
odd output lengths, a secret and associated data). Run from this folder: ./argon2id_vectors.py > argon2id_vectors.json"""
import json
import cryptography
from cryptography.hazmat.primitives.kdf.argon2 import Argon2id

MEMORY_KIB, PASSES, LANES, LENGTH = 65536, 3, 1, 32

CASES = [
    ("16-byte salt", b"correct horse battery staple", bytes(range(16))),
    ("17-byte salt", b"correct horse battery staple", bytes(range(17))),
    ("empty password", b"", b"saltsaltsaltsalt"),
    ("32-byte salt, non-ASCII password", "pässwörd 🔑".encode(), bytes(range(100, 132))),
]

out = {
    "generator": "python cryptography " + cryptography.__version__,
    "memory_kib": MEMORY_KIB, "passes": PASSES, "lanes": LANES, "length": LENGTH,
    "tests": [],
}
for comment, password, salt in CASES:
    kdf = Argon2id(salt=salt, length=LENGTH, iterations=PASSES, lanes=LANES,
                   memory_cost=MEMORY_KIB)
    out["tests"].append({"comment": comment, "password": password.hex(), "salt": salt.hex(),
                         "tag": kdf.derive(password).hex()})
VARIED = [
    # memory KiB, passes, lanes, length, secret, associated data
    (8, 1, 1, 16, b"", b""),
    (37, 2, 1, 31, b"", b""),
    (64, 3, 2, 64, b"", b""),
    (100, 1, 3, 65, b"key", b""),
    (257, 4, 4, 100, b"", b"context"),
    (512, 2, 1, 1024, b"k" * 32, b"a" * 40),
    (1024, 3, 1, 32, b"", b""),
]
out["varied"] = []
for i, (memory, passes, lanes, length, secret, ad) in enumerate(VARIED):
    password, salt = bytes((i * 7 + j) % 256 for j in range(9 + i)), bytes(range(i, i + 8 + 3 * i))
    kdf = Argon2id(salt=salt, length=length, iterations=passes, lanes=lanes, memory_cost=memory,
                   secret=secret or None, ad=ad or None)
    out["varied"].append({"memory_kib": memory, "passes": passes, "lanes": lanes,
                          "password": password.hex(), "salt": salt.hex(), "secret": secret.hex(),
                          "ad": ad.hex(), "tag": kdf.derive(password).hex()})
print(json.dumps(out, indent=2))
