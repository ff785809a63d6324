"""Reads a request body the client wrote, with nothing of the client's own code: splits the
envelope, rebuilds the signed bytes from the request value, verifies the secp256k1 signature and
checks the signer's key, the timestamp and the version text.

usage: envelope_check.py FORMAT BODY_FILE REQUEST_TYPE PUBLIC_KEY_HEX TIMESTAMP VERSION
FORMAT is "bincode" or "json". Prints one line describing the request and exits 0 when every
check holds; otherwise prints the failed check and exits 1.
"""

import base64
import hashlib
import json
import struct
import sys
import uuid

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature

SECP256K1_ORDER = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141


class Cut:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError("body ends early at %d (wanted %d more)" % (self.pos, n))
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def u64(self):
        return struct.unpack("<Q", self.take(8))[0]

    def i64(self):
        return struct.unpack("<q", self.take(8))[0]

    def blob(self):
        return self.take(self.u64())


# Each request: (read it from the binary body, its value from a JSON object, its binary form).
def read_request(kind, cut):
    if kind == "EmptyRequest":
        return {}
    if kind == "GetUpdatesRequestV2":
        return {"since_metadata_version": cut.u64()}
    if kind == "GetPublicKeyRequest":
        return {"username": cut.blob().decode("utf-8")}
    if kind == "GetDocumentRequest":
        n = cut.u64()
        if n != 16:
            raise ValueError("id length %d" % n)
        return {"id": str(uuid.UUID(bytes=cut.take(16))), "hmac": list(cut.take(32))}
    raise ValueError("unknown request type " + kind)


def request_bytes(kind, value):
    if kind == "EmptyRequest":
        if value != {}:
            raise ValueError("EmptyRequest is not {}")
        return b""
    if kind == "GetUpdatesRequestV2":
        return struct.pack("<Q", value["since_metadata_version"])
    if kind == "GetPublicKeyRequest":
        name = value["username"].encode("utf-8")
        return struct.pack("<Q", len(name)) + name
    if kind == "GetDocumentRequest":
        hmac = bytes(value["hmac"])
        if len(hmac) != 32:
            raise ValueError("hmac of %d bytes" % len(hmac))
        return struct.pack("<Q", 16) + uuid.UUID(value["id"]).bytes + hmac
    raise ValueError("unknown request type " + kind)


def describe(kind, value):
    parts = [kind]
    for key in sorted(value):
        v = value[key]
        parts.append("%s=%s" % (key, bytes(v).hex() if isinstance(v, list) else v))
    return " ".join(parts)


def main():
    fmt, path, kind, key_hex, timestamp, version = sys.argv[1:7]
    body = open(path, "rb").read()
    if fmt == "bincode":
        cut = Cut(body)
        value = read_request(kind, cut)
        stamp = cut.i64()
        signed = body[:cut.pos]
        signature = cut.blob()
        public_key = cut.blob()
        client_version = cut.blob().decode("utf-8")
        if cut.pos != len(body):
            raise ValueError("%d bytes after the envelope" % (len(body) - cut.pos))
        if signed != request_bytes(kind, value) + struct.pack("<q", stamp):
            raise ValueError("request bytes are not the request's own form")
    elif fmt == "json":
        text = body.decode("utf-8")
        if any(c in text for c in " \t\r\n"):
            raise ValueError("whitespace in the body")
        doc = json.loads(text)
        if list(doc) != ["signed_request", "client_version"]:
            raise ValueError("outer keys %r" % list(doc))
        sr = doc["signed_request"]
        if list(sr) != ["timestamped_value", "signature", "public_key"]:
            raise ValueError("signed_request keys %r" % list(sr))
        tv = sr["timestamped_value"]
        if list(tv) != ["value", "timestamp"]:
            raise ValueError("timestamped_value keys %r" % list(tv))
        value = tv["value"]
        stamp = tv["timestamp"]
        signed = request_bytes(kind, value) + struct.pack("<q", stamp)
        signature = bytes(sr["signature"])
        public_key = base64.b64decode(sr["public_key"], validate=True)
        client_version = doc["client_version"]
    else:
        raise ValueError("unknown format " + fmt)

    if public_key.hex() != key_hex:
        raise ValueError("public key %s, expected %s" % (public_key.hex(), key_hex))
    if len(public_key) != 65 or public_key[0] != 4:
        raise ValueError("public key is not an uncompressed point")
    if stamp != int(timestamp):
        raise ValueError("timestamp %d, expected %s" % (stamp, timestamp))
    if client_version != version:
        raise ValueError("version %r, expected %r" % (client_version, version))
    if len(signature) != 64:
        raise ValueError("signature of %d bytes" % len(signature))
    r = int.from_bytes(signature[:32], "big")
    s = int.from_bytes(signature[32:], "big")
    if s > SECP256K1_ORDER // 2:
        raise ValueError("signature has a high s")
    point = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256K1(), public_key)
    try:
        point.verify(encode_dss_signature(r, s), signed, ec.ECDSA(hashes.SHA256()))
    except InvalidSignature:
        raise ValueError("signature does not verify over %s" % hashlib.sha256(signed).hexdigest())
    print(describe(kind, value))


if __name__ == "__main__":
    try:
        main()
    except Exception as e:  # every failure is one line for the test to show
        print("FAILED: %s" % e)
        sys.exit(1)
