#!/usr/bin/env python3
"""Writes pq_cross_check.json: ML-KEM-768 and ML-DSA-65 data made by Python's `cryptography`
package (whose ML-KEM and ML-DSA come from OpenSSL), for an independent check of our code.

For each seed: the ML-KEM-768 encapsulation key derived from the 64-byte seed d || z, a few
ciphertexts with the shared secrets they encapsulate, the ML-DSA-65 public key derived from
the 32-byte seed, and signatures of messages under context strings (hedged, as OpenSSL signs).

With --check FILE (a JSON list of {"seed", "msg", "ctx", "sig"} objects, hex), it instead
verifies our ML-DSA-65 signatures with OpenSSL and exits non-zero if any fails. The file is
written by our tests:
  TARNEL_PQ_SIGNATURES_OUT=ours.json test_crypto --gtest_filter='MlDsa65.CrossCheck*'
  tests/vectors/gen_pq_vectors.py --check ours.json
"""
import hashlib
import json
import sys

from cryptography.hazmat.primitives.asymmetric import mldsa, mlkem
from cryptography.hazmat.primitives import serialization

RAW = serialization.Encoding.Raw
RAW_PUB = serialization.PublicFormat.Raw


def det_bytes(label: str, i: int, n: int) -> bytes:
    # Reproducible inputs, so that regenerating changes only the randomised parts.
    out = b""
    counter = 0
    while len(out) < n:
        out += hashlib.sha256(f"{label}/{i}/{counter}".encode()).digest()
        counter += 1
    return out[:n]


def check(path: str) -> int:
    failures = 0
    for case in json.load(open(path)):
        key = mldsa.MLDSA65PrivateKey.from_seed_bytes(bytes.fromhex(case["seed"])).public_key()
        try:
            key.verify(bytes.fromhex(case["sig"]), bytes.fromhex(case["msg"]),
                       bytes.fromhex(case["ctx"]))
        except Exception:
            failures += 1
            print("signature does not verify:", case["seed"])
    print("checked", len(json.load(open(path))), "signatures,", failures, "failures")
    return 1 if failures else 0


def main() -> int:
    if len(sys.argv) == 3 and sys.argv[1] == "--check":
        return check(sys.argv[2])
    kem, dsa = [], []
    for i in range(32):
        seed = det_bytes("mlkem-seed", i, 64)
        priv = mlkem.MLKEM768PrivateKey.from_seed_bytes(seed)
        pub = priv.public_key()
        ek = pub.public_bytes(RAW, RAW_PUB)
        encs = []
        for _ in range(2):
            ss, ct = pub.encapsulate()
            encs.append({"ct": ct.hex(), "ss": ss.hex()})
        kem.append({"seed": seed.hex(), "ek": ek.hex(), "encapsulations": encs})

        xi = det_bytes("mldsa-seed", i, 32)
        sk = mldsa.MLDSA65PrivateKey.from_seed_bytes(xi)
        pk = sk.public_key().public_bytes(RAW, RAW_PUB)
        msg = det_bytes("mldsa-msg", i, i * 7)
        ctx = det_bytes("mldsa-ctx", i, (i * 13) % 256)
        sig = sk.sign(msg, ctx)
        dsa.append({"seed": xi.hex(), "pk": pk.hex(), "msg": msg.hex(), "ctx": ctx.hex(),
                    "sig": sig.hex()})
    out = {"origin": "Python cryptography (OpenSSL), written by gen_pq_vectors.py",
           "mlkem768": kem, "mldsa65": dsa}
    with open("pq_cross_check.json", "w") as f:
        json.dump(out, f, indent=1)
        f.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
