#!/usr/bin/python3
"""Writes one ZIP archive of the extraction tests: make_archive.py KIND PATH.

The hostile ones are made by python's zipfile and then patched where
zipfile refuses to write them as they are (a NUL in a name, an encrypted
flag, sizes that lie).
"""
import struct
import sys
import zipfile

CENTRAL = b"PK\x01\x02"
LOCAL = b"PK\x03\x04"


def entry(zf, name, data=b"x", mode=None, method=zipfile.ZIP_DEFLATED):
    info = zipfile.ZipInfo(name)
    info.compress_type = method
    if mode is not None:
        info.create_system = 3
        info.external_attr = mode << 16
    zf.writestr(info, data)


def patch_central(path, name, offset, fmt, value):
    """Sets a field of the central record of `name` (and of its local header
    when `offset` is the flags')."""
    blob = bytearray(open(path, "rb").read())
    at = 0
    while True:
        at = blob.find(CENTRAL, at)
        if at < 0:
            raise SystemExit("no central record for %r" % name)
        n = struct.unpack_from("<H", blob, at + 28)[0]
        if blob[at + 46:at + 46 + n] == name:
            struct.pack_into(fmt, blob, at + offset, value)
            if offset == 8:
                local = struct.unpack_from("<I", blob, at + 42)[0]
                struct.pack_into(fmt, blob, local + 6, value)
            break
        at += 4
    open(path, "wb").write(blob)


def rename_bytes(path, old, new):
    blob = open(path, "rb").read()
    open(path, "wb").write(blob.replace(old, new))


def main(kind, path):
    zf = zipfile.ZipFile(path, "w")
    if kind in ("../x", "/x", "..\\..\\x", "\\x", "a:b"):
        entry(zf, "fine.txt")
        entry(zf, kind)
    elif kind == "nul":
        entry(zf, "aQQb")
    elif kind == "symlink":
        entry(zf, "link", b"/etc/passwd", mode=0o120777)
    elif kind == "fifo":
        entry(zf, "pipe", b"", mode=0o010644)
    elif kind == "clean":
        entry(zf, "./", b"", mode=0o040755)
        entry(zf, "a/../b", b"bee")
        entry(zf, "dir/sub/", b"", mode=0o040700)
        entry(zf, "dir\\win.txt", b"win", mode=0o100600)
        entry(zf, "stored.txt", b"stored", method=zipfile.ZIP_STORED)
    elif kind == "declared":
        entry(zf, "small.txt", b"s" * 1024)
        entry(zf, "huge.bin", b"h")
    elif kind == "bomb":
        entry(zf, "bomb.bin", b"\0" * (8 << 20))
    elif kind == "twice":
        entry(zf, "same.txt")
        entry(zf, "same.txt")
    elif kind == "many":
        for i in range(10001):
            entry(zf, "e%d" % i, b"", method=zipfile.ZIP_STORED)
    elif kind == "bzip2":
        entry(zf, "b.txt", b"bzip2", method=zipfile.ZIP_BZIP2)
    elif kind == "encrypted":
        entry(zf, "secret.txt", b"secret")
    else:
        raise SystemExit("unknown kind " + kind)
    zf.close()
    if kind == "nul":
        rename_bytes(path, b"aQQb", b"a\0Qb")
    elif kind == "declared":
        patch_central(path, b"huge.bin", 24, "<I", 600 << 20)
    elif kind == "bomb":
        patch_central(path, b"bomb.bin", 24, "<I", 1024)
    elif kind == "encrypted":
        patch_central(path, b"secret.txt", 8, "<H", 1)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
