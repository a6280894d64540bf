#!/usr/bin/env python3
"""Writes archives.json: vault backup archives laid out from the archive table with Python's
standard library (struct, hashlib, json), for an independent check of our writer and reader.

An archive is the magic "TNVBK001", the manifest length as a big-endian u64, the manifest
(UTF-8 JSON) and the container bytes. "written" is the archive of a fixed manifest as the
writer must produce it: one compact object, keys in the table's order. "accepted" are
archives the lenient reader takes, with the manifest it must read; "refused" are archives it
must refuse, with the error kind and text (refusals of the JSON reader give only the start
of the text, which is ours past the quoted messages).
"""
import hashlib
import json
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
MAGIC = b"TNVBK001"
NAME = "local-vault.tnlx"
CONTAINER = bytes(range(256)) * 3 + b"tarnel vault container"
DIGEST = hashlib.sha256(CONTAINER).hexdigest()
CREATED = 1765432109876


def fields(**over):
    f = {
        "format_version": 1,
        "created_at_unix_ms": CREATED,
        "vault_file_name": NAME,
        "vault_size": len(CONTAINER),
        "vault_sha256": DIGEST,
    }
    f.update(over)
    return f


def compact(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False).encode()


def archive(manifest, container=CONTAINER, length=None):
    n = len(manifest) if length is None else length
    return MAGIC + struct.pack(">Q", n) + manifest + container


def main():
    written = archive(compact(fields()))
    accepted = [
        ("keys in reverse order", compact(dict(reversed(list(fields().items()))))),
        ("a member of another name, nested",
         compact({"comment": {"a": [1, {"b": None}], "c": "x"}, **fields(), "extra": 2.5})),
        ("the five values as an array", compact(list(fields().values()))),
        ("white space around and inside",
         json.dumps(fields(), indent="\t").replace("\n", "\r\n").encode() + b" \n\t\r"),
        ("escapes in a key", compact(fields()).replace(b'"vault_size"', b'"vault\\u005fsize"')),
    ]
    missing = fields()
    del missing["vault_sha256"]
    duplicate = compact(fields())[:-1] + b',"vault_size":1}'
    refused = [
        ("too short for the magic", b"TNVBK0", "Io", "failed to fill whole buffer"),
        ("an 8-byte file of another beginning", b"TNVBK002", "InvalidInput",
         "backup file is not a Tarnel vault backup archive"),
        ("the magic without a length", MAGIC + b"\0\0\0", "Io", "failed to fill whole buffer"),
        ("a manifest length past 1 MiB", MAGIC + struct.pack(">Q", 1048577),
         "SecurityLimitExceeded", "vault backup manifest is too large"),
        ("a manifest length of exactly 1 MiB, file shorter",
         MAGIC + struct.pack(">Q", 1048576) + b"{}", "Io", "failed to fill whole buffer"),
        ("the largest manifest length", MAGIC + b"\xff" * 8, "SecurityLimitExceeded",
         "vault backup manifest is too large"),
        ("no vault_sha256", archive(compact(missing)), "InvalidInput",
         "missing field `vault_sha256`"),
        ("vault_size twice", archive(duplicate), "InvalidInput", "duplicate field `vault_size`"),
        ("format version 2", archive(compact(fields(format_version=2))), "InvalidInput",
         "vault backup format version 2 is not supported"),
        ("another file", archive(compact(fields(vault_file_name="other.tnlx"))), "InvalidInput",
         "vault backup contains unexpected file other.tnlx"),
        ("truncated inside the container", archive(compact(fields()), CONTAINER[:-1]),
         "InvalidInput", "vault backup size does not match manifest"),
        ("extra bytes appended", archive(compact(fields()), CONTAINER + b"\0"), "InvalidInput",
         "vault backup size does not match manifest"),
        ("one container byte changed",
         archive(compact(fields()), CONTAINER[:5] + b"\xee" + CONTAINER[6:]), "InvalidInput",
         "vault backup checksum does not match manifest"),
        ("an upper-case digest", archive(compact(fields(vault_sha256=DIGEST.upper()))),
         "InvalidInput", "vault backup checksum does not match manifest"),
        ("a size past its container", archive(compact(fields(vault_size=2**64 - 1))),
         "InvalidInput", "vault backup size does not match manifest"),
        ("a version past 16 bits", archive(compact(fields(format_version=65537))),
         "InvalidInput", "invalid value: integer `65537`"),
        ("a negative size", archive(compact(fields(vault_size=-1))), "InvalidInput",
         "invalid value: integer `-1`"),
        ("a size past 64 bits", archive(compact(fields(vault_size=2**64))), "InvalidInput",
         "invalid type"),
        ("a text where a number belongs", archive(compact(fields(vault_size="768"))),
         "InvalidInput", "invalid type"),
        ("a number where a text belongs", archive(compact(fields(vault_sha256=1))),
         "InvalidInput", "invalid type"),
        ("an object as a field", archive(compact(fields(vault_file_name={}))), "InvalidInput",
         "invalid type"),
        ("four values in the array", archive(compact(list(fields().values())[:4])),
         "InvalidInput", "invalid length"),
        ("six values in the array", archive(compact(list(fields().values()) + [0])),
         "InvalidInput", "invalid length"),
        ("a manifest that is a number", archive(b"7"), "InvalidInput", "invalid type"),
        ("an empty manifest", archive(b""), "InvalidInput", ""),
        ("a second value after the manifest", archive(compact(fields()) + b" {}"),
         "InvalidInput", ""),
        ("a manifest cut short", archive(compact(fields())[:-1]), "InvalidInput", ""),
        ("a manifest that is not UTF-8",
         archive(compact(fields(vault_file_name="x")).replace(b'"x"', b'"\xff"')),
         "InvalidInput", ""),
    ]
    out = {
        "container_hex": CONTAINER.hex(),
        "written": {
            "manifest": fields(),
            "archive_hex": written.hex(),
        },
        "accepted": [{"name": n, "archive_hex": archive(m).hex(), "manifest": fields()}
                     for n, m in accepted],
        "refused": [{"name": n, "archive_hex": a.hex(), "kind": k, "text": t}
                    for n, a, k, t in refused],
    }
    with open(os.path.join(HERE, "archives.json"), "w") as f:
        json.dump(out, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
