#!/usr/bin/env python3
"""Builds a signed modpack manifest for the tests, independently of the launcher's code.

Usage: make_modpack_manifest.py KEY.pem < description.json > manifest.json

The description is a modpack manifest without manifestSha256, fileCount and signature; files may leave out
"updatedAt", "size" and "sha256" when they give "_content" (the file's text), which is dropped. A manifestSha256,
fileCount or signature given in the description is kept as given. A file without a visible syncMode is signed with
the word its path gets by default. The signature is made by `openssl pkeyutl -sign -rawin` with the Ed25519 key.
"""
import base64
import hashlib
import json
import os
import subprocess
import sys
import tempfile


def field(text):
    return base64.urlsafe_b64encode(text.encode()).decode().rstrip("=")


def payload(tag, fields):
    return tag + "".join("|" + field(f) for f in fields)


def sign(key, text):
    with tempfile.NamedTemporaryFile(delete=False) as f:
        f.write(text.encode())
        name = f.name
    try:
        out = subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", key, "-rawin", "-in", name],
                             check=True, capture_output=True).stdout
    finally:
        os.unlink(name)
    return base64.b64encode(out).decode()


def default_mode(path):
    path = path.replace("\\", "/")
    if path.startswith("mods/"):
        return "SYNC"
    for prefix in ("config/", "defaultconfigs/", "resourcepacks/", "shaderpacks/"):
        if path.startswith(prefix):
            return "SEED_ONCE"
    return "IGNORE"


def build(key, m):
    m.setdefault("generatedAt", "2026-12-01T10:00:00Z")
    lines = []
    for p in m.get("policies", []):
        lines.append(payload("policy", [p["relativePath"], p["mode"], p["label"], p.get("description") or ""]))
    for f in m.get("files", []):
        content = f.pop("_content", None)
        if content is not None:
            data = content.encode()
            f.setdefault("size", len(data))
            f.setdefault("sha256", hashlib.sha256(data).hexdigest())
        f.setdefault("updatedAt", "2026-12-01T10:00:00Z")
        mode = f.get("syncMode")
        if mode is None or not mode.strip():
            mode = default_mode(f["relativePath"])
        lines.append(payload("file", [f["relativePath"], f["sha256"], str(f["size"]), f["bucket"], mode,
                                      f.get("optionalKey") or "", "true" if f.get("disabledByDefault") else "false",
                                      f["downloadUrl"]]))
    m.setdefault("manifestSha256", hashlib.sha256("\n".join(lines).encode()).hexdigest())
    m.setdefault("fileCount", len(m.get("files", [])))
    m.setdefault("signature", sign(key, payload("modpack", [m["manifestSha256"], m["generatedAt"],
                                                           str(int(str(m["fileCount"]).strip()))])))
    return m


def main():
    json.dump(build(sys.argv[1], json.load(sys.stdin)), sys.stdout, indent=2)


if __name__ == "__main__":
    main()
