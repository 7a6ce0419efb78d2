#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_server_session: what a client sends on one connection.

    fuzz/server_session_seeds.py      (rewrites fuzz/corpus/fuzz_server_session/)
"""
import hashlib
import os
import struct

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "fuzz_server_session")
UPLOAD, DOWNLOAD = b"\x02", b"\x03"
DIGEST = hashlib.md5(b"secret").hexdigest()


def packet(header: bytes, payload: bytes = b"") -> bytes:
    return struct.pack("<II", 4 + len(header) + len(payload), len(header)) + header + payload


def request(command: str, *lines) -> bytes:
    header = b"[Request]\r\nCommand=" + command.encode() + b"\r\n"
    for name, value in lines:
        header += name.encode() + b"=" + (value if isinstance(value, bytes) else value.encode()) + b"\r\n"
    return packet(header)


def data(payload: bytes) -> bytes:
    return packet(b"[Request]\r\nCommand=Data\r\n\r\n", payload)


def login(password_digest: str = DIGEST) -> bytes:
    return request("Login", ("UserName", "alice"), ("Password", password_digest))


SEEDS = {
    "upload": UPLOAD + request("Active") + login()
    + request("Upload", ("DirName", ""), ("FileName", "new.bin"))
    + data(b"hello") + data(b" world") + request("Eof", ("FileSize", "11"))
    + request("FileList", ("DirName", "")) + request("Dir", ("ParentDir", "")),
    "replace": UPLOAD + login()
    + request("Upload", ("DirName", "sub"), ("FileName", "b.bin")) + data(b"short")
    + request("Eof", ("FileSize", "5")) + request("FileList", ("DirName", "sub/")),
    "resume": UPLOAD + login()
    + request("Upload", ("DirName", ""), ("FileName", "resume.bin")) + data(b"abc")
    + request("Eof", ("FileSize", "20")) + request("Upload", ("DirName", ""), ("FileName", "resume.bin"))
    + data(b"defghij") + request("Eof", ("FileSize", "20")) + request("Eof", ("FileSize", "20")),
    "download": DOWNLOAD + request("Active") + login()
    + request("Download", ("DirName", "sub"), ("FileName", "b.bin"), ("FileSize", "100"), ("PacketSize", "1000"))
    + request("Download", ("DirName", ""), ("FileName", "a.txt"), ("FileSize", "0"), ("PacketSize", "0"))
    + request("Download", ("DirName", "link"), ("FileName", "etc"), ("FileSize", "0"), ("PacketSize", "1"))
    + request("FileList", ("DirName", "sub")) + request("Dir", ("ParentDir", "sub")),
    "manage": UPLOAD + login()
    + request("CreateDir", ("ParentDir", ""), ("DirName", "made/x"))
    + request("CreateDir", ("ParentDir", "sub"), ("DirName", "new"))
    + request("DeleteFile", ("DirName", ""), ("Item", "a.txt"), ("Item", "resume.bin"), ("Item", "missing"))
    + request("DeleteFile", ("DirName", "sub"), ("Item", "../a.txt"))
    + request("DeleteDir", ("ParentDir", "sub"), ("DirName", "deeper"))
    + request("DeleteDir", ("ParentDir", ""), ("DirName", "sub")),
    "refused": UPLOAD + data(b"before login") + request("Dir", ("ParentDir", ""))
    + login("0" * 32) + login("1" * 32) + request("Bogus") + login("2" * 32),
    "names": UPLOAD + login()
    + request("Upload", ("DirName", "link"), ("FileName", "x"))
    + request("Upload", ("DirName", ""), ("FileName", ".ostrell-partial-0"))
    + request("Upload", ("DirName", "a//b"), ("FileName", "x"))
    + request("Upload", ("DirName", ""), ("FileName", b"a\x00b"))
    + request("Upload", ("DirName", ""), ("FileName", "link")) + data(b"dropped")
    + request("Eof", ("FileSize", "-1")),
}

os.makedirs(OUT, exist_ok=True)
for name, content in SEEDS.items():
    with open(os.path.join(OUT, name), "wb") as seed:
        seed.write(content)
