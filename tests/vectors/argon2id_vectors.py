#!/usr/bin/env python3
"""Writes argon2id_vectors.json: Argon2id (version 0x13) outputs computed by Python's
`cryptography` package at the system's fixed parameters (64 MiB, 3 passes, 1 lane, 32 bytes).
Run from this folder: ./argon2id_vectors.py > argon2id_vectors.json"""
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
print(json.dumps(out, indent=2))
