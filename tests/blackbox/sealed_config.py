"""Writes ~/.velmaron/config.json byte for byte as the agent writes it, seal included."""

import base64
import hashlib
import hmac
import json
import os
import secrets
from pathlib import Path

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import (
    Encoding, NoEncryption, PrivateFormat, PublicFormat)

# File order of the record.
FIELDS = (
    "server_url", "device_id", "token", "private_key", "server_public_key", "registry_url",
    "wg_ip", "wg_private_key", "wg_public_key", "wg_hub_public_key", "wg_hub_endpoint",
    "integrity",
)
# Left out of the file when empty.
OPTIONAL = ("wg_ip", "wg_private_key", "wg_public_key", "wg_hub_public_key", "wg_hub_endpoint")


def _complete(fields):
    unknown = set(fields) - set(FIELDS)
    if unknown:
        raise TypeError("unknown configuration fields: %s" % sorted(unknown))
    return {name: fields.get(name, "") for name in FIELDS}


def seal(**fields):
    """The integrity value: HMAC-SHA256 keyed by the private_key text, lowercase hex."""
    f = _complete(fields)
    parts = [f["server_url"], f["device_id"], f["token"], f["server_public_key"]]
    tunnel = [f["wg_ip"], f["wg_private_key"], f["wg_hub_public_key"]]
    if any(tunnel):
        parts += tunnel
    message = "|".join(parts).encode("utf-8")
    return hmac.new(f["private_key"].encode("utf-8"), message, hashlib.sha256).hexdigest()


def encode_config(**fields):
    """The file's text. integrity=None (or absent) computes the seal; a string is kept as is."""
    f = _complete(fields)
    if fields.get("integrity") is None:
        f["integrity"] = seal(**{k: v for k, v in f.items() if k != "integrity"})
    record = {k: v for k, v in f.items() if not (k in OPTIONAL and v == "")}
    text = json.dumps(record, indent=2, ensure_ascii=False)
    # These can only occur inside strings, so plain replacement is safe. U+2028 and U+2029 end
    # lines in JavaScript, so the agent escapes them as well.
    for ch in "<>&\u2028\u2029":
        text = text.replace(ch, "\\u%04x" % ord(ch))
    return text


def config_path(home):
    return Path(home) / ".velmaron" / "config.json"


def write_config(home, **fields):
    """Writes ~/.velmaron/config.json (directory 0700, file 0600); returns its path."""
    path = config_path(home)
    path.parent.mkdir(mode=0o700, parents=True, exist_ok=True)
    os.chmod(path.parent, 0o700)
    data = encode_config(**fields).encode("utf-8")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    os.chmod(path, 0o600)
    return path


def read_config(home):
    """The configuration file as a dict (for checking what the agent wrote)."""
    return json.loads(config_path(home).read_text(encoding="utf-8"))


def new_identity():
    """A fresh device: device_id, token and private_key (Base64 of seed + public key)."""
    key = Ed25519PrivateKey.generate()
    seed = key.private_bytes(Encoding.Raw, PrivateFormat.Raw, NoEncryption())
    public = key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    return {
        "device_id": "dev-" + secrets.token_hex(6),
        "token": "tok-" + secrets.token_hex(16),
        "private_key": base64.b64encode(seed + public).decode("ascii"),
    }


def public_key_of(private_key):
    """Base64 of the 32-byte public key inside a stored private_key."""
    return base64.b64encode(base64.b64decode(private_key)[32:]).decode("ascii")
