#!/usr/bin/env python3
"""Writes the golden files of this folder.

Every structure is built here field by field from the container format's byte layouts,
without the C++ encoders, so that the tests that compare our encoders and decoders with
these files catch a field that moved, changed width or swapped places with another.
The files are committed; run this script again only when the format itself changes on
purpose, and review the difference.

Payloads are chosen so that the fastest Zstandard level cannot shrink their page's object
stream: a page body whose compression does not pay is stored, which this script can write
without a compressor.
"""

import hashlib
import os
import struct

from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

HERE = os.path.dirname(os.path.abspath(__file__))

CHECKSUM_LABEL = b"tarnel-v1-public-checksum/sha256"
PAGE_KEY_LABEL = b"tarnel-v1-page-key/sha256/content-key/0"
COMMIT_AUTH_LABEL = b"tarnel-v1-commit-auth/"
assert len(PAGE_KEY_LABEL) == 39 and len(COMMIT_AUTH_LABEL) == 22

TARNEL_ID = bytes(0x11 + i for i in range(16))
CONTENT_KEY = bytes(0x40 + i for i in range(32))
NONCE = bytes(range(1, 13))


def u8(v):
    return struct.pack("<B", v)


def u16(v):
    return struct.pack("<H", v)


def u32(v):
    return struct.pack("<I", v)


def u64(v):
    return struct.pack("<Q", v)


def filler(n, seed):
    return bytes((seed + 7 * i) & 0xFF for i in range(n))


def strong_checksum(data):
    return hashlib.sha256(CHECKSUM_LABEL + u64(len(data)) + data).digest()


def page_key(content_key):
    return hashlib.sha256(PAGE_KEY_LABEL + u64(len(content_key)) + content_key).digest()


# File header: 96 bytes, checksummed over its first 64.
def file_header(commit_root_offset, page_write_sequence, key_directory_offset, tarnel_id,
                commit_auth_offset):
    head = (b"TNX1HDR\0" + u16(1) + u16(0) + u32(96) + u64(commit_root_offset)
            + u64(page_write_sequence) + u64(key_directory_offset) + tarnel_id
            + u64(commit_auth_offset))
    assert len(head) == 64
    return head + strong_checksum(head)


# Object stream: u32 count, then per object kind, version 1, flags 0, id, length, payload.
def object_stream(objects):
    out = u32(len(objects))
    for kind, object_id, payload in objects:
        out += u8(kind) + u8(1) + u16(0) + u64(object_id) + u64(len(payload)) + payload
    return out


# Page plaintext in compressed form with a stored body (what a page whose compression does
# not pay carries).
def stored_envelope(stream):
    n = len(stream)
    return (u8(1) + u8(1) + u16(0) + u64(n) + u32(0)
            + u64(n) + u8(0) + u64(n) + stream)


def page_header(mode, page_offset, write_sequence, nonce, body_length):
    head = (b"TNX1PAG\0" + u16(1) + u16(mode) + u32(96) + u64(page_offset)
            + u64(write_sequence) + nonce + u32(body_length) + bytes(16))
    assert len(head) == 64
    return head + strong_checksum(head)


def page_aad(tarnel_id, page_offset, write_sequence, mode, body_length):
    aad = (b"TNX1PAGE" + u16(1) + tarnel_id + u64(page_offset) + u64(write_sequence)
           + u16(mode) + u32(body_length))
    assert len(aad) == 48
    return aad


def pad(page, size):
    assert len(page) <= size
    return page + bytes(size - len(page))


def public_page(size, page_offset, write_sequence, objects):
    plaintext = stored_envelope(object_stream(objects))
    body = strong_checksum(plaintext) + plaintext
    return pad(page_header(1, page_offset, write_sequence, bytes(12), len(body)) + body, size)


def sealed_page(size, tarnel_id, page_offset, write_sequence, content_key, nonce, objects):
    plaintext = stored_envelope(object_stream(objects))
    body_length = len(plaintext) + 16
    aad = page_aad(tarnel_id, page_offset, write_sequence, 0, body_length)
    body = ChaCha20Poly1305(page_key(content_key)).encrypt(nonce, plaintext, aad)
    page = pad(page_header(0, page_offset, write_sequence, nonce, body_length) + body, size)
    return page, aad, plaintext


# Commit root: version 1, seven zero bytes, ten u64 fields.
def commit_root(fields):
    out = u8(1) + bytes(7)
    for name in ("page_sequence", "toc_root", "variable_root", "form_root", "free_index_root",
                 "key_directory_mirror_0", "key_directory_mirror_1", "key_directory_generation",
                 "previous_commit_root", "reserved"):
        out += u64(fields[name])
    assert len(out) == 88
    return out


def commit_auth(tarnel_id, page_sequence, commit_root_offset, commit_root_checksum,
                previous_offset, previous_digest, reserved, signatures):
    signed = (tarnel_id + u64(page_sequence) + u64(commit_root_offset) + commit_root_checksum
              + u64(previous_offset) + previous_digest + u64(reserved))
    assert len(signed) == 112
    signed += u32(len(signatures))
    for algorithm, public_key, _ in signatures:
        signed += u16(algorithm) + u32(len(public_key)) + public_key
    entries = u32(len(signatures))
    for algorithm, public_key, signature in signatures:
        entries += (u16(algorithm) + u32(len(public_key)) + public_key + u32(len(signature))
                    + signature)
    payload = b"TNX1AUTH" + u8(1) + bytes(7) + signed + entries
    return payload, COMMIT_AUTH_LABEL + signed


def key_directory(tarnel_id, generation, mirror, slots):
    table = u32(len(slots))
    for slot in slots:
        if slot[0] == "password":
            _, slot_id, salt, wrapped = slot
            table += u8(1) + u64(slot_id) + u32(len(salt)) + salt + u32(len(wrapped)) + wrapped
        else:
            _, slot_id, ephemeral, ciphertext, wrapped = slot
            assert len(ephemeral) == 32 and len(ciphertext) == 1088
            table += (u8(2) + u64(slot_id) + u32(32) + ephemeral + u32(1088) + ciphertext
                      + u32(len(wrapped)) + wrapped)
    header = (b"TNX1KEY\0" + u16(1) + u16(0) + u32(64) + u64(64 + len(table)) + u64(generation)
              + tarnel_id + u32(mirror) + bytes(12))
    assert len(header) == 64
    return header + table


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


def frame_manifest(frame_id, codec, plain_length, stored_length, checksum, slices):
    out = (b"TNFM" + u8(1) + varint(frame_id) + varint(codec) + varint(plain_length)
           + varint(stored_length) + checksum + varint(len(slices)))
    for path, permissions, file_size, file_offset, frame_offset, length in slices:
        text = path.encode("utf-8")
        out += (varint(len(text)) + text + varint(permissions) + varint(file_size)
                + varint(file_offset) + varint(frame_offset) + varint(length))
    return out


def write(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


def main():
    write("header.bin", file_header(commit_root_offset=0x5000, page_write_sequence=0x2A,
                                    key_directory_offset=0x1400, tarnel_id=TARNEL_ID,
                                    commit_auth_offset=0x6400))

    # The key-directory page the page tests have long compared against.
    write("public_page.bin", public_page(1024, 96, 3, [(9, 42, b"golden key directory")]))

    page, aad, plaintext = sealed_page(1024, TARNEL_ID, 0x2000, 9, CONTENT_KEY, NONCE,
                                       [(2, 5, filler(40, 0x33))])
    write("sealed_page.bin", page)
    write("sealed_page_aad.bin", aad)
    write("sealed_page_plaintext.bin", plaintext)
    write("page_key.bin", page_key(CONTENT_KEY))

    root = commit_root({
        "page_sequence": 0x2A,
        "toc_root": 0x3000,
        "variable_root": 0x20000,
        "form_root": 0x40000,
        "free_index_root": 0x4000,
        "key_directory_mirror_0": 0x1400,
        "key_directory_mirror_1": 0x101800,
        "key_directory_generation": 3,
        "previous_commit_root": 0x800,
        "reserved": 0,
    })
    write("commit_root.bin", root)

    payload, message = commit_auth(
        TARNEL_ID, page_sequence=0x2A, commit_root_offset=0x5000,
        commit_root_checksum=strong_checksum(root), previous_offset=0xC00,
        previous_digest=filler(32, 0x77), reserved=0,
        signatures=[(1, filler(32, 0x01), filler(64, 0x02)),
                    (2, filler(40, 0x03), filler(48, 0x04))])
    write("commit_auth.bin", payload)
    write("commit_auth_message.bin", message)

    write("key_directory.bin", key_directory(TARNEL_ID, generation=4, mirror=1, slots=[
        ("password", 1, filler(16, 0x21), filler(48, 0x22)),
        ("contact", 2, filler(32, 0x23), filler(1088, 0x24), filler(48, 0x25)),
    ]))

    write("frame_manifest.bin", frame_manifest(
        frame_id=300, codec=1, plain_length=150, stored_length=120, checksum=filler(32, 0x55),
        slices=[("/docs/a.txt", 0o600, 100, 0, 0, 100),
                ("/docs/b.txt", 0o640, 50, 0, 100, 50)]))


if __name__ == "__main__":
    main()
