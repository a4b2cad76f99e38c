"""How a control plane signs the commands it queues for a device.

The device verifies an Ed25519 signature (plain mode, no pre-hashing) over the
SHA-256 digest of ID, DeviceID, Type, Nonce and Payload, each field written as
its 4-byte big-endian byte length followed by its UTF-8 bytes. IssuedAt is not
signed: the device only checks that it is recent. Shared by the development
control plane and the black-box tests' scripted control plane.
"""

import base64
import hashlib
import json
import struct
from datetime import datetime, timezone


def command_digest_input(id, device_id, type, nonce, payload):
    """The bytes the digest is taken over: each field as 4-byte big-endian length + UTF-8."""
    out = bytearray()
    for value in (id, device_id, type, nonce, payload):
        data = value.encode("utf-8")
        out += struct.pack(">I", len(data)) + data
    return bytes(out)


def command_digest(id, device_id, type, nonce, payload):
    return hashlib.sha256(command_digest_input(id, device_id, type, nonce, payload)).digest()


def rfc3339(moment=None):
    """UTC time as 2025-03-06T09:05:01Z (whole seconds)."""
    moment = moment or datetime.now(timezone.utc)
    return moment.astimezone(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def sign_command(private_key, id, device_id, type, payload, nonce="n1", issued_at=None):
    """A signed command as the control plane sends it. A non-string payload is JSON-encoded
    compactly first; IssuedAt may be a datetime or a ready string."""
    if not isinstance(payload, str):
        payload = json.dumps(payload, separators=(",", ":"))
    if issued_at is None or isinstance(issued_at, datetime):
        issued_at = rfc3339(issued_at)
    digest = command_digest(id, device_id, type, nonce, payload)
    return {
        "ID": id,
        "DeviceID": device_id,
        "Type": type,
        "Payload": payload,
        "Signature": base64.b64encode(private_key.sign(digest)).decode("ascii"),
        "Nonce": nonce,
        "IssuedAt": issued_at,
    }


def public_key_b64(private_key):
    """The public half in standard Base64 (44 characters), as devices keep it."""
    from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
    raw = private_key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    return base64.b64encode(raw).decode("ascii")
