#!/usr/bin/env python3
"""Known answers of the room key scheme, built on their own from python3-cryptography.

Prints one JSON object: the sealed boxes of the fixed vector for each payload kind and for two
payloads no sender may write (hex), and the verification indexes of two key sets. With --seeds FOLDER it also writes the three boxes there as
the fuzz target's seeds. With --frames KEY_TEXT it opens the encrypted audio frames given one per line
(hex) on standard input under the frame key of that key text and prints each one's plain bytes (hex),
or "fail". The layout, the derivation's info and the additional data are written out
here from the format, not taken from the client.
"""
import hashlib
import json
import os
import struct
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

BOX_LABEL = b"doz-room-box-v1"
VERIFY_LABEL = b"doz-room-v1"

# RFC 7748, section 6.1.
ALICE = bytes.fromhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a")
BOB = bytes.fromhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb")
EPHEMERAL = bytes(range(1, 33))
NONCE = bytes(range(12))
SESSION = "gc_0123456789abcdef0123456789abcdef"
RECIPIENT = "p_0123456789abcdef"
EPOCH = 1
ROOM_KEY = b"\x2a" * 32
LINK_CODE = bytes(range(0x40, 0x50))
LINK_SECRET = b"\x33" * 32
ADMIT_MAC = b"\x44" * 32


def public(private):
    return X25519PrivateKey.from_private_bytes(private).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def agree(private, peer):
    return X25519PrivateKey.from_private_bytes(private).exchange(X25519PublicKey.from_public_bytes(peer))


def seal(payload):
    sender_pub, eph_pub, recipient_pub = public(ALICE), public(EPHEMERAL), public(BOB)
    ikm = agree(EPHEMERAL, recipient_pub) + agree(ALICE, recipient_pub)
    info = BOX_LABEL + b"\0" + SESSION.encode() + b"\0" + sender_pub + eph_pub + recipient_pub
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=bytes(32), info=info).derive(ikm)
    aad = BOX_LABEL + struct.pack(">I", EPOCH) + SESSION.encode() + b"\0" + RECIPIENT.encode()
    return bytes([1]) + sender_pub + eph_pub + NONCE + AESGCM(key).encrypt(NONCE, payload, aad)


def indexes(epoch, keys, session):
    digest = hashlib.sha256(VERIFY_LABEL + session.encode() + struct.pack(">I", epoch) + b"".join(sorted(keys)))
    return list(digest.digest()[:4])


FRAME_SALT = b"LKFrameEncryptionKey"


def open_frames(key_text):
    key = hashlib.pbkdf2_hmac("sha256", key_text.encode("ascii"), FRAME_SALT, 100000, 16)
    for line in sys.stdin:
        frame = bytes.fromhex(line.strip())
        # TOC byte (clear, authenticated) | ciphertext and tag | IV | IV length | key index
        iv_length = frame[-2]
        iv = frame[-2 - iv_length:-2]
        try:
            plain = AESGCM(key).decrypt(iv, frame[1:-2 - iv_length], frame[:1])
            print((frame[:1] + plain).hex())
        except Exception:
            print("fail")


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--frames":
        open_frames(sys.argv[2])
        return
    boxes = {
        "room_key": seal(bytes([1]) + ROOM_KEY),
        "keeper": seal(bytes([2]) + ROOM_KEY + LINK_CODE + LINK_SECRET),
        "guest_proof": seal(bytes([3]) + ROOM_KEY + ADMIT_MAC),
    }
    if len(sys.argv) == 3 and sys.argv[1] == "--seeds":
        for name, box in boxes.items():
            with open(os.path.join(sys.argv[2], "box_" + name + ".bin"), "wb") as f:
                f.write(box)
    out = {name: box.hex() for name, box in boxes.items()}
    # Well sealed, but holding a payload no sender may write: an unknown kind, a room key too long.
    out["kind_4"] = seal(bytes([4]) + ROOM_KEY).hex()
    out["kind_1_34_bytes"] = seal(bytes([1]) + ROOM_KEY + b"\0").hex()
    out["verify_alice_bob"] = indexes(EPOCH, [public(ALICE), public(BOB)], SESSION)
    out["verify_none"] = indexes(EPOCH, [], SESSION)
    print(json.dumps(out))


if __name__ == "__main__":
    main()
