"""scripts/pkg-build writes the installer package and scripts/pkg-check reads it back with
readers of its own: a package as written passes, each hand-made fault fails the check that
names it, readers that are neither (bsdtar for xar and cpio, cksum for the Bom's checksum)
read what was meant, and the same input gives the same bytes."""

import os
import shutil
import struct
import subprocess
import sys

import pytest

from scriptmodule import SCRIPTS, load

pb = load("pkg-build")
pc = load("pkg-check")

ID, VERSION, TIME = "com.velmaron.agent", "1.4.0", 1700000000
PROGRAM = bytes(range(256)) * 40 + b"end"  # just over 10 KiB, so that rounding up shows
OTHER = PROGRAM[:-3] + b"END"


def package(entries=None, bom_entries=None, version=VERSION):
    return pb.assemble(ID, version, entries or pb.tree(PROGRAM), TIME, bom_entries)


def heap(data):
    """Where the xar heap starts: the table of contents' checksum is its first bytes."""
    _, size, _, packed, _, _ = struct.unpack_from(">4sHHQQI", data)
    return size + packed


def flipped(data, at):
    return data[:at] + bytes([data[at] ^ 1]) + data[at + 1:]


def in_bom_padding(data):
    """The package with one byte changed where the Bom only pads its tree's leaf."""
    bom = pb.bom(pb.tree(PROGRAM), TIME)
    at = 2000
    assert bom[at] == 0 and bom[at - 100:at + 100] == bytes(200)
    return flipped(data, data.index(bom) + at)


def with_mode(entries, path, mode):
    return [(p, mode if p == path else m, d) for p, m, d in entries]


def package_edited(part, old, new):
    """The package with OLD replaced by NEW in what pkg-build's function PART writes."""
    write = getattr(pb, part)
    setattr(pb, part, lambda *args: write(*args).replace(old, new))
    try:
        assert write(ID, VERSION, pb.tree(PROGRAM)).count(old) == 1
        return package()
    finally:
        setattr(pb, part, write)


TREE = pb.tree(PROGRAM)
PROGRAM_PATH = "usr/local/bin/velmaron"


@pytest.mark.parametrize("data, failed", [
    pytest.param(package(), [], id="as written"),
    pytest.param(flipped(package(), heap(package())), ["toc checksum"], id="wrong toc checksum"),
    pytest.param(in_bom_padding(package()), ["file checksum"], id="a file changed in the archive"),
    pytest.param(package()[:20], ["xar header"], id="cut off in the header"),
    pytest.param(package()[:heap(package()) - 10], ["xar header"], id="cut off in the toc"),
    pytest.param(b"PK\x03\x04" + bytes(40), ["xar header"], id="a zip"),
    pytest.param(package(TREE[:3] + [("usr/local/bin/velmaron2", 0o100755, PROGRAM)]),
                 ["payload"], id="the program at another path"),
    pytest.param(package(with_mode(TREE, PROGRAM_PATH, 0o100775)), ["payload"],
                 id="the program group-writable"),
    pytest.param(package(with_mode(TREE, "usr/local", 0o040775)), ["payload"],
                 id="a directory group-writable"),
    pytest.param(package(TREE + [("usr/local/bin/velmaron-helper", 0o100755, b"#!/bin/sh\n")]),
                 ["payload"], id="one file more"),
    pytest.param(package(pb.tree(OTHER)), ["payload"], id="another program"),
    pytest.param(package(bom_entries=with_mode(TREE, PROGRAM_PATH, 0o100644)), ["Bom"],
                 id="Bom: another mode"),
    pytest.param(package(bom_entries=pb.tree(OTHER)), ["Bom"], id="Bom: another checksum"),
    pytest.param(package(bom_entries=pb.tree(PROGRAM + b"\0")), ["Bom"], id="Bom: another size"),
    pytest.param(package(bom_entries=TREE[:3]), ["Bom"], id="Bom: the program missing"),
    pytest.param(package(version="1.4.1"), ["Distribution", "PackageInfo"], id="another version"),
    pytest.param(package_edited("distribution", b"x86_64,arm64", b"arm64"), ["Distribution"],
                 id="for arm64 only"),
    # What Apple's pkgbuild writes: the Installer would give /usr/local/bin the payload's owner.
    pytest.param(package_edited("package_info", b'overwrite-permissions="false"',
                                b'overwrite-permissions="true"'), ["PackageInfo"],
                 id="overwrite-permissions true"),
    pytest.param(package_edited("package_info", b' overwrite-permissions="false"', b""),
                 ["PackageInfo"], id="overwrite-permissions left to a default"),
])
def test_each_fault_fails_the_check_that_names_it(data, failed):
    assert sorted({name for name, _ in pc.check(data, PROGRAM, ID, VERSION)}) == failed


def test_a_bom_disagreement_names_both_sides():
    failures = pc.check(package(bom_entries=with_mode(TREE, PROGRAM_PATH, 0o100644)), PROGRAM, ID,
                        VERSION)
    assert failures == [("Bom", "./usr/local/bin/velmaron: mode 100644 owner 0:0 size 10243 "
                         "checksum %d; the payload's: mode 100755 owner 0:0 size 10243 "
                         "checksum %d" % ((pb.posix_cksum(PROGRAM),) * 2))]


@pytest.mark.parametrize("size", [0, 1, 255, 256, 65535, 65536 + 7])
def test_the_bom_checksum_is_the_one_cksum_prints(size):
    data = bytes((i * 7 + 3) & 0xFF for i in range(size))
    crc = subprocess.run(["cksum"], input=data, capture_output=True, check=True).stdout.split()[0]
    assert pb.posix_cksum(data) == int(crc)


def test_the_same_input_gives_the_same_bytes_and_the_checker_passes_it(tmp_path):
    program = tmp_path / "velmaron-darwin-universal"
    program.write_bytes(PROGRAM)
    built = []
    for name in ("a.pkg", "b.pkg"):
        # Separate processes, each with its own hash seed: no order may depend on one.
        subprocess.run([sys.executable, SCRIPTS / "pkg-build", "--identifier", ID, "--version",
                        VERSION, "--time", str(TIME), program, tmp_path / name], check=True)
        built.append((tmp_path / name).read_bytes())
    assert built[0] == built[1]
    check = [sys.executable, SCRIPTS / "pkg-check", "--identifier", ID, "--version", VERSION,
             "--program", program, tmp_path / "a.pkg"]
    r = subprocess.run(check, capture_output=True, text=True)
    assert r.returncode == 0, r.stdout
    (tmp_path / "a.pkg").write_bytes(flipped(built[0], heap(built[0])))
    r = subprocess.run(check, capture_output=True, text=True)
    assert r.returncode == 1
    assert r.stdout.startswith("pkg-check: %s: toc checksum: " % (tmp_path / "a.pkg"))
    assert r.stdout.count("\n") == 1


@pytest.mark.skipif(not shutil.which("bsdtar"), reason="no bsdtar (libarchive-tools)")
def test_bsdtar_reads_the_package_and_its_payload_as_meant(tmp_path):
    pkg = tmp_path / "velmaron.pkg"
    pkg.write_bytes(package())
    out = tmp_path / "x"
    out.mkdir()
    # bsdtar checks every file's checksums as it extracts.
    subprocess.run(["bsdtar", "-xf", pkg, "-C", out], check=True)
    assert sorted(str(p.relative_to(out)) for p in out.rglob("*")) == [
        "Distribution", "velmaron.pkg", "velmaron.pkg/Bom", "velmaron.pkg/PackageInfo",
        "velmaron.pkg/Payload"]
    payload = out / "velmaron.pkg" / "Payload"
    assert payload.read_bytes()[4:8] == struct.pack("<I", TIME)  # gzip's own time
    listing = subprocess.run(["bsdtar", "-tvf", payload, "--numeric-owner"], capture_output=True,
                             text=True, check=True).stdout.splitlines()
    assert [(f[0], f[2], f[3], f[4], f[-1]) for f in map(str.split, listing)] == [
        ("drwxr-xr-x", "0", "0", "0", "./usr"),
        ("drwxr-xr-x", "0", "0", "0", "./usr/local"),
        ("drwxr-xr-x", "0", "0", "0", "./usr/local/bin"),
        ("-rwxr-xr-x", "0", "0", str(len(PROGRAM)), "./usr/local/bin/velmaron"),
    ]
    installed = tmp_path / "root"
    installed.mkdir()
    subprocess.run(["bsdtar", "-xf", payload, "-C", installed], check=True)
    assert (installed / PROGRAM_PATH).read_bytes() == PROGRAM
    for path in [out / "Distribution", payload, installed / "usr/local", installed / PROGRAM_PATH]:
        assert os.stat(path).st_mtime == TIME, path
