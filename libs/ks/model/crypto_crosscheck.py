"""Checks the client's key operations against independent implementations.

Run by crosscheck_test.cpp with Debian's /usr/bin/python3: python3-cryptography (OpenSSL) for
AES-GCM, ECDSA and ECDH, hashlib/hmac for the digests, python3-mnemonic for the word list, and a
few lines of plain curve arithmetic for what those do not expose (RFC 6979 nonces, the parity of
the shared point). Input: one JSON file of cases. Output: "ok <n>" or one line per mismatch, with
exit status 1.
"""
import hashlib
import hmac
import json
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from mnemonic import Mnemonic

P = 2**256 - 2**32 - 977
N = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141
G = (0x79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798,
     0x483ADA7726A3C4655DA4FBFC0E1108A8FD17B448A68554199C47D08FFB10D4B8)


def add(a, b):
    if a is None:
        return b
    if b is None:
        return a
    if a[0] == b[0] and (a[1] + b[1]) % P == 0:
        return None
    if a == b:
        m = 3 * a[0] * a[0] * pow(2 * a[1], -1, P)
    else:
        m = (b[1] - a[1]) * pow(b[0] - a[0], -1, P)
    x = (m * m - a[0] - b[0]) % P
    return (x, (m * (a[0] - x) - a[1]) % P)


def mul(k, pt):
    out = None
    while k:
        if k & 1:
            out = add(out, pt)
        pt = add(pt, pt)
        k >>= 1
    return out


def point(b65):
    assert b65[0] == 4 and len(b65) == 65
    return (int.from_bytes(b65[1:33], "big"), int.from_bytes(b65[33:], "big"))


def rfc6979_sign(secret, digest):
    x = secret.to_bytes(32, "big")
    h = int.from_bytes(digest, "big") % N
    v, k = b"\x01" * 32, b"\x00" * 32
    k = hmac.new(k, v + b"\x00" + x + h.to_bytes(32, "big"), hashlib.sha256).digest()
    v = hmac.new(k, v, hashlib.sha256).digest()
    k = hmac.new(k, v + b"\x01" + x + h.to_bytes(32, "big"), hashlib.sha256).digest()
    v = hmac.new(k, v, hashlib.sha256).digest()
    while True:
        v = hmac.new(k, v, hashlib.sha256).digest()
        nonce = int.from_bytes(v, "big")
        if 1 <= nonce < N:
            r = mul(nonce, G)[0] % N
            s = pow(nonce, -1, N) * (h + r * secret) % N
            if r and s:
                return r, min(s, N - s)
        k = hmac.new(k, v + b"\x00", hashlib.sha256).digest()
        v = hmac.new(k, v, hashlib.sha256).digest()


def our_phrase(key, words):
    bits = "".join(f"{b:08b}" for b in key) + f"{hashlib.sha256(key).digest()[0]:08b}"[:4]
    return [words[int(bits[i:i + 11], 2)] for i in range(0, 260, 11)]


def check(case):
    op = case["op"]
    h = {k: bytes.fromhex(v) for k, v in case.items() if k.endswith("_hex")}
    if op == "aes":
        plain = AESGCM(h["key_hex"]).decrypt(h["nonce_hex"], h["value_hex"], None)
        return plain == h["plaintext_hex"]
    if op == "ecdsa":
        pub = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256K1(), h["public_key_hex"])
        sig = h["signature_hex"]
        r, s = int.from_bytes(sig[:32], "big"), int.from_bytes(sig[32:], "big")
        pub.verify(encode_dss_signature(r, s), h["signed_hex"], ec.ECDSA(hashes.SHA256()))
        digest = hashlib.sha256(h["signed_hex"]).digest()
        secret = int.from_bytes(h["secret_hex"], "big")
        return len(sig) == 64 and s <= N // 2 and rfc6979_sign(secret, digest) == (r, s)
    if op == "ecdh":
        a = int.from_bytes(h["secret_hex"], "big")
        shared = mul(a, point(h["public_key_hex"]))
        compressed = bytes([2 + (shared[1] & 1)]) + shared[0].to_bytes(32, "big")
        mine = ec.derive_private_key(a, ec.SECP256K1())
        other = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256K1(), h["public_key_hex"])
        x = mine.exchange(ec.ECDH(), other)
        return x == shared[0].to_bytes(32, "big") and hashlib.sha256(compressed).digest() == h["key_hex"]
    if op == "public_key":
        sk = ec.derive_private_key(int.from_bytes(h["secret_hex"], "big"), ec.SECP256K1())
        from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
        pk = sk.public_key().public_bytes(Encoding.X962, PublicFormat.UncompressedPoint)
        return pk == h["public_key_hex"]
    if op == "name_hmac":
        name = case["name"].encode()
        encoded = len(name).to_bytes(8, "little") + name
        return hmac.new(h["key_hex"], encoded, hashlib.sha256).digest() == h["hmac_hex"]
    if op == "phrase":
        words = Mnemonic("english").wordlist
        return our_phrase(h["secret_hex"], words) == case["words"]
    if op == "sub_account":
        counter = 0
        while True:
            msg = b"dozi-derive-label-07" + case["index"].to_bytes(4, "big") + counter.to_bytes(4, "big")
            d = hmac.new(h["parent_hex"], msg, hashlib.sha256).digest()
            if 0 < int.from_bytes(d, "big") < N:
                return d == h["key_hex"]
            counter += 1
    if op == "sha256":
        return hashlib.sha256(h["data_hex"]).digest() == h["digest_hex"]
    raise ValueError(f"unknown op {op}")


def main():
    with open(sys.argv[1]) as f:
        cases = json.load(f)
    bad = 0
    for i, case in enumerate(cases):
        try:
            good = check(case)
        except Exception as e:  # a verification failure raises
            good = False
            print(f"case {i} ({case['op']}): {type(e).__name__}: {e}")
        else:
            if not good:
                print(f"case {i} ({case['op']}): mismatch")
        bad += not good
    if bad or not cases:
        sys.exit(1)
    print(f"ok {len(cases)}")


main()
