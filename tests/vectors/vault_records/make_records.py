#!/usr/bin/env python3
"""Writes records.json: the vault's record paths, secret variable names, contact fingerprints
and its four small binary records (TNKL known tarnel, TNAS access-slot label, TNPE profile
e-mail, TNPH profile history), laid out from their tables with Python's standard library
(struct, hashlib, json) for an independent check of our codecs.

Every record is a 4-byte magic, a big-endian u16 version, then big-endian fields; a string is a
big-endian u32 byte length and the bytes. Refusals are damaged or forged records with the text
the decoder must give for them (without the "corrupt vault record: " prefix).
"""
import hashlib
import json
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def string(b):
    return struct.pack(">I", len(b)) + b


def tnkl(tarnel_id, path, at, version=1):
    return b"TNKL" + struct.pack(">H", version) + tarnel_id + string(path) + struct.pack(">Q", at)


def tnas(tarnel_id, slot, label, at, version=1, digest=b""):
    """Version 2 carries the 32-byte digest of the slot labelled after the time."""
    return (b"TNAS" + struct.pack(">H", version) + tarnel_id + struct.pack(">Q", slot) +
            string(label) + struct.pack(">Q", at) + digest)


def tnpe(email, version=1):
    return b"TNPE" + struct.pack(">H", version) + string(email)


def entry(gen, code, created, has_retired, retired, fingerprint):
    return (struct.pack(">HHQBQ", gen, code, created, has_retired, retired) + string(fingerprint))


def tnph(current, entries, count=None, version=1):
    count = len(entries) if count is None else count
    return b"TNPH" + struct.pack(">HHH", version, current, count) + b"".join(entries)


ID1 = bytes(range(0x10, 0x20))
ID2 = bytes.fromhex("00ff00ff00ff00ff00ff00ff00ff00ff")
FP = hashlib.sha256(b"fingerprint").digest()[:16]

records = []


def record(kind, fields, data):
    records.append({"kind": kind, "fields": fields, "hex": data.hex()})


record("known_tarnel", {"tarnel_id": ID1.hex(), "path": "/home/u/a.tnlx",
                        "at": 1700000000123}, tnkl(ID1, b"/home/u/a.tnlx", 1700000000123))
record("known_tarnel", {"tarnel_id": ID2.hex(), "path": "d\u00e9j\u00e0/\ufffd",
                        "at": 2**64 - 1},
       tnkl(ID2, "d\u00e9j\u00e0/\ufffd".encode(), 2**64 - 1))
record("known_tarnel", {"tarnel_id": ID1.hex(), "path": "", "at": 0}, tnkl(ID1, b"", 0))
record("access_slot_label", {"tarnel_id": ID1.hex(), "slot_id": 7, "label": "laptop",
                             "at": 1700000000999},
       tnas(ID1, 7, b"laptop", 1700000000999))
record("access_slot_label", {"tarnel_id": ID2.hex(), "slot_id": 2**64 - 1, "label": "",
                             "at": 1}, tnas(ID2, 2**64 - 1, b"", 1))
SLOT_DIGEST = hashlib.sha256(b"slot").digest()
record("access_slot_label", {"tarnel_id": ID1.hex(), "slot_id": 2, "label": "phone",
                             "at": 1700000000999, "slot_digest": SLOT_DIGEST.hex()},
       tnas(ID1, 2, b"phone", 1700000000999, 2, SLOT_DIGEST))
record("profile_email", {"email": "a@example.org"}, tnpe(b"a@example.org"))
record("profile_email", {"email": ""}, tnpe(b""))
record("profile_history",
       {"current": 2, "generations": [
           {"generation": 1, "status": "Retired", "created": 1000, "retired": 2000,
            "fingerprint": FP.hex()},
           {"generation": 2, "status": "Active", "created": 2000, "retired": None,
            "fingerprint": FP[::-1].hex()},
           {"generation": 9, "status": "Compromised", "created": 5, "retired": None,
            "fingerprint": ""}]},
       tnph(2, [entry(1, 2, 1000, 1, 2000, FP), entry(2, 1, 2000, 0, 0, FP[::-1]),
                entry(9, 3, 5, 0, 0, b"")]))
record("profile_history", {"current": 0, "generations": []}, tnph(0, []))

# Decoded but not written back the same: the flag byte 2 reads as present, the stored time
# under a 0 flag is ignored, and a 20-byte fingerprint is taken as stored.
lenient = [
    {"hex": tnph(1, [entry(1, 2, 10, 2, 20, FP)]).hex(),
     "generations": [{"generation": 1, "status": "Retired", "created": 10, "retired": 20,
                      "fingerprint": FP.hex()}]},
    {"hex": tnph(1, [entry(1, 1, 10, 0, 99, hashlib.sha1(b"x").digest())]).hex(),
     "generations": [{"generation": 1, "status": "Active", "created": 10, "retired": None,
                      "fingerprint": hashlib.sha1(b"x").digest().hex()}]},
]

T = "binary vault record is truncated"
TRAIL = "binary vault record has trailing bytes"
UTF = "binary vault string is not valid UTF-8"
good_kl = tnkl(ID1, b"/p/12345", 5)
good_as = tnas(ID1, 3, b"lbl", 5)
good_pe = tnpe(b"e@x")
good_ph = tnph(1, [entry(1, 1, 10, 0, 0, FP)])
refusals = []


def refuse(kind, data, text):
    refusals.append({"kind": kind, "hex": data.hex(), "error": text})


good_as2 = tnas(ID1, 3, b"lbl", 5, 2, SLOT_DIGEST)
for kind, good, magic_text, version_text in [
        ("known_tarnel", good_kl, "known tarnel record has invalid magic",
         "known tarnel record version 2 is not supported"),
        ("access_slot_label", good_as, "access slot label record has invalid magic",
         "access slot label version 3 is not supported"),
        ("access_slot_label", good_as2, "access slot label record has invalid magic",
         "access slot label version 3 is not supported"),
        ("profile_email", good_pe, "profile email record has invalid magic",
         "profile email record version 2 is not supported"),
        ("profile_history", good_ph, "profile history record has invalid magic",
         "profile history version 2 is not supported")]:
    refuse(kind, b"", T)
    refuse(kind, good[:3], T)
    refuse(kind, b"XXXX", magic_text)
    refuse(kind, b"XXXX" + good[4:], magic_text)
    refuse(kind, good[:4], T)
    refuse(kind, good[:5], T)
    unsupported = int(version_text.split(" version ")[1].split()[0])
    refuse(kind, good[:4] + struct.pack(">H", unsupported) + good[6:], version_text)
    refuse(kind, good[:4] + b"\x00\x00" + good[6:],
           version_text.replace(f" {unsupported} ", " 0 "))
    refuse(kind, good[:4] + b"\xff\xff", version_text.replace(f" {unsupported} ", " 65535 "))
    refuse(kind, good + b"\x00", TRAIL)
    for cut in range(6, len(good)):
        refuse(kind, good[:cut], T)

refuse("known_tarnel", tnkl(ID1, b"\xc3\x28", 5), UTF)
refuse("known_tarnel", good_kl[:22] + struct.pack(">I", 0xFFFFFFFF) + good_kl[26:], T)
refuse("access_slot_label", tnas(ID1, 3, b"\xed\xa0\x80", 5), UTF)
refuse("profile_email", tnpe(b"\xff"), UTF)
refuse("profile_email", tnpe(b"\xc0\xaf"), UTF)
for code in (0, 4, 65535):
    refuse("profile_history", tnph(1, [entry(1, code, 10, 0, 0, FP)]),
           f"unknown profile generation status {code}")
# The status is checked before the rest of the entry is read.
refuse("profile_history", tnph(1, [struct.pack(">HH", 1, 4)]), "unknown profile generation status 4")
refuse("profile_history", tnph(1, [entry(1, 1, 10, 0, 0, FP)], count=2), T)
refuse("profile_history", tnph(1, [entry(1, 1, 10, 0, 0, FP)], count=0), TRAIL)
refuse("profile_history", tnph(1, [], count=65535), T)

# Secret variable names and record paths of record names and tarnel ids.
names = []
for name in ["a", "Work_2-b", "default", "Z"]:
    hexname = name.encode().hex().upper()
    names.append({"name": name,
                  "private_key": "/TARNEL_VAULT_PRIVATE_KEY_" + hexname,
                  "signing_key": "/TARNEL_VAULT_SIGNING_KEY_" + hexname,
                  "generations": {str(g): "/TARNEL_VAULT_PRIVATE_KEY_%s_GEN_%04d" % (hexname, g)
                                  for g in (1, 42, 9999, 10000, 65535)},
                  "signing_generations": {
                      str(g): "/TARNEL_VAULT_SIGNING_KEY_%s_GEN_%04d" % (hexname, g)
                      for g in (1, 10000)},
                  "contact": "/contacts/%s.pub" % name,
                  "contact_signing": "/contacts/%s.signing.pub" % name,
                  "email": "/profile_emails/%s.tnie" % name,
                  "history": "/profile_histories/%s.tnih" % name})


def uuid_text(b):
    h = b.hex()
    return "-".join([h[:8], h[8:12], h[12:16], h[16:20], h[20:]])


tarnels = []
for tid in (ID1, ID2):
    tarnels.append({"tarnel_id": tid.hex(),
                    "password": "/TARNEL_VAULT_TARNEL_PASSWORD_" + tid.hex(),
                    "label_dir": "/access_slots/" + tid.hex(),
                    "label_0": "/access_slots/%s/0.tnas" % tid.hex(),
                    "label_max": "/access_slots/%s/%d.tnas" % (tid.hex(), 2**64 - 1),
                    "backup": "/key_directories/%s.keydir" % uuid_text(tid)})
known_paths = []
for text in ["/home/u/a.tnlx", "", "d\u00e9j\u00e0/\ufffd"]:
    known_paths.append({"path": text, "record": "/known_tarnels/%s.tnk" %
                        hashlib.sha256(text.encode()).hexdigest()})

with open(os.path.join(HERE, "..", "key_texts.json")) as f:
    keys = json.load(f)["keys"]
fingerprints = [{"public_record": k["public_record"],
                 "contact_fingerprint": hashlib.sha256(bytes.fromhex(k["public_record"])).digest()[:16].hex()}
                for k in keys]

with open(os.path.join(HERE, "records.json"), "w") as f:
    json.dump({"records": records, "lenient": lenient, "refusals": refusals, "names": names,
               "tarnels": tarnels, "known_paths": known_paths,
               "contact_fingerprints": fingerprints}, f, indent=1)
    f.write("\n")
