"""Reads document bodies the core stored, with nothing of the core: the file name, the framing,
AES-256-GCM, zlib and the HMAC of the plain content, each checked against what the test expects.

Input: a JSON file holding a list of {path, id, key_hex, hmac_hex, content_hex, doc_size}.
Prints "ok N" when every body reads back, else the first difference, and exits 1.
"""
import base64
import hashlib
import hmac
import json
import os
import struct
import sys
import zlib

from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def take_vec(data, at):
    (n,) = struct.unpack_from("<Q", data, at)
    at += 8
    if at + n > len(data):
        raise ValueError("length %d beyond the end at %d" % (n, at))
    return data[at:at + n], at + n


def check(case):
    key = bytes.fromhex(case["key_hex"])
    want_hmac = bytes.fromhex(case["hmac_hex"])
    want = bytes.fromhex(case["content_hex"])
    name = os.path.basename(case["path"])
    want_name = case["id"] + "-" + base64.urlsafe_b64encode(want_hmac).decode()
    if name != want_name:
        return "file name %r, expected %r" % (name, want_name)
    with open(case["path"], "rb") as f:
        data = f.read()
    value, at = take_vec(data, 0)
    nonce, at = take_vec(data, at)
    if at != len(data):
        return "%d bytes after the record" % (len(data) - at)
    if len(nonce) != 12:
        return "nonce of %d bytes" % len(nonce)
    if len(value) != case["doc_size"]:
        return "doc_size %d, encrypted value %d" % (case["doc_size"], len(value))
    plain = AESGCM(key).decrypt(nonce, value, None)
    stream, at = take_vec(plain, 0)
    if at != len(plain):
        return "%d bytes after the framed stream" % (len(plain) - at)
    d = zlib.decompressobj()
    content = d.decompress(stream) + d.flush()
    if not d.eof or d.unused_data:
        return "not exactly one zlib stream"
    if content != want:
        return "content differs (%d bytes, expected %d)" % (len(content), len(want))
    mac = hmac.new(key, content, hashlib.sha256).digest()
    if not hmac.compare_digest(mac, want_hmac):
        return "HMAC differs"
    level = "stored" if stream[1] >> 6 == 0 else "compressed"
    if level != case["level"]:
        return "zlib stream %s, expected %s" % (level, case["level"])
    return None


def main():
    with open(sys.argv[1]) as f:
        cases = json.load(f)
    for i, case in enumerate(cases):
        why = check(case)
        if why:
            print("case %d: %s" % (i, why))
            return 1
    print("ok %d" % len(cases))
    return 0


if __name__ == "__main__":
    sys.exit(main())
