#!/usr/bin/env python3
"""Writes the golden tree nodes of this folder.

Each node is built here field by field from the byte layouts of the contents tree and the
free index, without the C++ encoders, so that the tests that compare our encoders and
decoders with these files catch a field that moved, changed width or swapped places with
another. The files are committed; run this script again only when the format itself changes
on purpose, and review the difference.
"""

import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def u16(v):
    return struct.pack("<H", v)


def u32(v):
    return struct.pack("<I", v)


def u64(v):
    return struct.pack("<Q", v)


def varint(v):
    out = bytearray()
    while True:
        byte = v & 0x7F
        v >>= 7
        if v:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def filler(n, seed):
    return bytes((seed + 7 * i) & 0xFF for i in range(n))


FILE, SYMLINK, DIRECTORY = 1, 2, 3
DEFAULT_MODE = {FILE: 0o600, SYMLINK: 0o777, DIRECTORY: 0o700}


def descriptor_record(d):
    out = (varint(d["frame_id"]) + varint(d["codec"]) + varint(d["plain_length"])
           + varint(d["stored_length"]) + d["checksum"] + varint(len(d["segments"])))
    for segment in d["segments"]:
        out += b"".join(varint(v) for v in segment)
    return out


# Shared prefix with the previous path, cut back to a character boundary of this path.
def shared_length(previous, path):
    n = 0
    while n < min(len(previous), len(path)) and previous[n] == path[n]:
        n += 1
    while n > 0 and n < len(path) and 0x80 <= path[n] <= 0xBF:
        n -= 1
    return n


# A contents-leaf node: header 1, 1, then the leaf body. Each entry is a dict; each chunk is
# (owner path or None for the entry's own, file offset, length, offset in frame, descriptor).
def toc_leaf(entries):
    descriptors = []
    for e in entries:
        for chunk in e["chunks"]:
            if chunk[4] not in descriptors:
                descriptors.append(chunk[4])
    body = varint(len(entries)) + varint(len(descriptors))
    body += b"".join(descriptor_record(d) for d in descriptors)
    previous = None
    for i, e in enumerate(entries):
        path = e["path"].encode("utf-8")
        kind = e["kind"]
        mode = e.get("mode", DEFAULT_MODE[kind])
        flags = ((1 if e.get("tombstone") else 0) | (2 if kind == SYMLINK else 0)
                 | (4 if mode != DEFAULT_MODE[kind] else 0) | (8 if kind == DIRECTORY else 0))
        body += bytes([flags])
        if i % 128 == 0:
            body += varint(len(path)) + path
        else:
            shared = shared_length(previous, path)
            body += varint(shared) + varint(len(path) - shared) + path[shared:]
        record = e.get("record", (0, 0, 0))
        body += varint(e["size"]) + b"".join(varint(v) for v in record)
        if mode != DEFAULT_MODE[kind]:
            body += varint(mode)
        body += varint(len(e["chunks"]))
        for owner, file_offset, length, offset_in_frame, d in e["chunks"]:
            if owner is None:
                body += varint(0)
            else:
                owner = owner.encode("utf-8")
                body += varint(len(owner)) + owner
            body += (varint(file_offset) + varint(length) + varint(offset_in_frame)
                     + varint(descriptors.index(d)))
        previous = path
    return bytes([1, 1]) + body


# An internal node of any of the trees: header 1, 2, then the child list.
def internal_node(children):
    out = bytes([1, 2]) + u32(len(children))
    for key, offset in children:
        key = key.encode("utf-8")
        out += u16(len(key)) + key + u64(offset)
    return out


def free_index_node(node_kind, entries):
    out = bytes([1, node_kind, 0, 0]) + u32(len(entries))
    for a, b in entries:
        out += u64(a) + u64(b)
    return out


def write(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


def main():
    frame = {
        "frame_id": 300,
        "codec": 1,
        "plain_length": 150,
        "stored_length": 120,
        "checksum": filler(32, 0x55),
        "segments": [(0x3000, 1024, 7, 0, 120)],
    }
    first_segment = (0x3000, 1024, 7)
    write("toc_leaf.bin", toc_leaf([
        {"path": "/docs", "kind": DIRECTORY, "mode": 0o755, "size": 0, "chunks": []},
        {"path": "/docs/a.txt", "kind": FILE, "size": 100, "record": first_segment,
         "chunks": [(None, 0, 100, 0, frame)]},
        # Moved after its content was written: its chunk keeps the old owner path.
        {"path": "/docs/b.txt", "kind": FILE, "mode": 0o640, "size": 50,
         "record": first_segment, "chunks": [("/old/b.txt", 0, 50, 100, frame)]},
        {"path": "/d\u00e8", "kind": DIRECTORY, "size": 0, "chunks": []},
        # Shares "/d" and half of a character with the path before it.
        {"path": "/d\u00e9", "kind": FILE, "size": 0, "chunks": []},
        {"path": "/link", "kind": SYMLINK, "size": 9, "record": (0x4000, 1024, 3),
         "chunks": []},
        {"path": "/zz", "kind": FILE, "tombstone": True, "size": 0, "chunks": []},
    ]))
    write("toc_internal.bin", internal_node([("/a", 0x3000), ("/m", 0x21000)]))
    write("free_index_leaf.bin",
          free_index_node(0, [(0x1000, 0x400), (0x1400, 0x800), (0x20000, 0x20000)]))
    write("free_index_internal.bin",
          free_index_node(1, [(0x1000, 0x40000), (0x100000, 0x60000)]))


if __name__ == "__main__":
    main()
