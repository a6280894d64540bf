#!/usr/bin/env python3
"""Writes frames.txt: agent frames built from the wire layout alone, one "name hex" a line.

Frame: magic "TNX1", kind u8, payload length u32 little-endian, payload.
"""
import struct


def frame(kind, payload=b""):
    return b"TNX1" + bytes([kind]) + struct.pack("<I", len(payload)) + payload


def string(text):
    data = text.encode("utf-8")
    return struct.pack("<H", len(data)) + data


def put(name, key, path, ttl):
    p = path.encode("utf-8") if path else b""
    return frame(2, string(name) + struct.pack("<IIQ", len(key), len(p), ttl) + key + p)


def listing(entries):
    body = struct.pack("<I", len(entries))
    for name, path in entries:
        p = path.encode("utf-8") if path else b""
        body += string(name) + struct.pack("<I", len(p)) + p
    return frame(0x84, body)


def timed_listing(entries, extra=b""):
    """Each entry: u32 byte count, then name, u32 path length, path, u64 milliseconds left,
    then extra (fields of a later agent, which a reader skips)."""
    body = struct.pack("<I", len(entries))
    for name, path, ms_left in entries:
        p = path.encode("utf-8") if path else b""
        fields = string(name) + struct.pack("<I", len(p)) + p + struct.pack("<Q", ms_left) + extra
        body += struct.pack("<I", len(fields)) + fields
    return frame(0x86, body)


FRAMES = [
    ("get", frame(1, b"3f2a7c1e-0000-4000-8000-000000000001")),
    ("get_empty_name", frame(1)),
    ("forget", frame(3, "vault-unlock:/home/u/v\u00e9".encode("utf-8"))),
    ("forget_all", frame(4)),
    ("stop", frame(5)),
    ("list", frame(6)),
    ("info", frame(7)),
    ("list_times", frame(8)),
    ("put", put("n", bytes([1, 2, 3]), "/p/a.tnlx", 60)),
    ("put_default_ttl_no_path", put("owner-signing:/v\x00me", bytes(range(16)), None, 900)),
    ("put_empty_key", put("", b"", None, 1)),
    ("ok", frame(0x81)),
    ("miss", frame(0x82)),
    ("key", frame(0x83, bytes([0xDE, 0xAD, 0xBE, 0xEF]))),
    ("key_empty", frame(0x83)),
    ("error", frame(0xFF, b"invalid request")),
    ("list_reply", listing([("a", None), ("b", "/x/y.tnlx")])),
    ("list_reply_empty", listing([])),
    ("timed_list_reply", timed_listing([("a", None, 1), ("b", "/x/y.tnlx", 900000)])),
    ("timed_list_reply_empty", timed_listing([])),
    ("info_reply", frame(0x85, struct.pack("<I", 1) + string("0.0.4"))),
    ("register", frame(0x10, struct.pack("<IB", 4242, 6))),
    ("unregister", frame(0x11, struct.pack("<IQ", 1, 0x0102030405060708))),
    ("registered", frame(0x80, struct.pack("<Q", 0xFFEEDDCCBBAA9988))),
    ("control_ok", frame(0x81)),
    ("control_error", frame(0xFF, b"invalid control request")),
]

if __name__ == "__main__":
    with open("frames.txt", "w") as out:
        for name, data in FRAMES:
            out.write(f"{name} {data.hex()}\n")
