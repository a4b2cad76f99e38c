"""scripts/macho-check on small hand-made Mach-O headers: a good one of each processor
passes, and each fault fails the check that names it; likewise for universal files made of
them."""

import struct
import subprocess
import sys

import pytest

from scriptmodule import SCRIPTS, load

SCRIPT = SCRIPTS / "macho-check"
mc = load("macho-check")

SYSTEM, CURL = mc.LIBRARIES
VERSION, COMMIT = "1.4.0", "0123abc"


def lc_str(cmd, text, extra=b""):
    """A load command whose string (lc_str) follows `extra`, padded to 8 bytes."""
    name_at = 12 + len(extra)
    body = extra + text.encode() + b"\0"
    size = (8 + 4 + len(body) + 7) // 8 * 8
    return struct.pack("<III", cmd, size, name_at) + body.ljust(size - 12, b"\0")


def dylib(path, cmd=mc.LC_LOAD_DYLIB):
    return lc_str(cmd, path, struct.pack("<III", 2, 0x10000, 0x10000))


def macho(arch="arm64", *, filetype=mc.MH_EXECUTE, flags=mc.MH_TWOLEVEL, libraries=(SYSTEM, CURL),
          extra_commands=(), platform=mc.PLATFORM_MACOS, minos=mc.MIN_MACOS, signed=None,
          undefined=(("_write", 1), ("_curl_easy_init", 2)), stabs=0, texts=(VERSION, COMMIT),
          segment="__TEXT"):
    """A Mach-O file with a segment, the dynamic linker, the libraries, a build version, a
    symbol table of undefined symbols (name, library ordinal) after `stabs` debugging
    entries, the given strings, and for arm64 (unless `signed` says otherwise) a signature."""
    signed = arch == "arm64" if signed is None else signed
    commands = [struct.pack("<II16s4Q4I", mc.LC_SEGMENT_64, 72, segment.encode(), 0, 0, 0, 0,
                            7, 5, 0, 0),
                lc_str(mc.LC_LOAD_DYLINKER, "/usr/lib/dyld")]
    commands += [dylib(p) for p in libraries]
    commands += list(extra_commands)
    commands.append(struct.pack("<6I", mc.LC_BUILD_VERSION, 24, platform, minos, minos, 0))
    fixed = sum(len(c) for c in commands) + 24 + 80 + (16 if signed else 0)
    symoff = 32 + fixed
    nsyms = stabs + len(undefined)
    stroff = symoff + 16 * nsyms
    strtab = b"\0"
    symbols = b""
    for _ in range(stabs):
        symbols += struct.pack("<IBBHQ", 0, 0x64, 0, 0, 0)  # N_SO
    for name, ordinal in undefined:
        symbols += struct.pack("<IBBHQ", len(strtab), mc.N_EXT, 0, ordinal << 8, 0)
        strtab += name.encode() + b"\0"
    strtab += b"".join(t.encode() + b"\0" for t in texts)
    sigoff = stroff + len(strtab)
    commands.append(struct.pack("<6I", mc.LC_SYMTAB, 24, symoff, nsyms, stroff, len(strtab)))
    commands.append(struct.pack("<20I", mc.LC_DYSYMTAB, 80, 0, stabs, stabs, 0, stabs,
                                len(undefined), *[0] * 12))
    signature = b""
    if signed:
        signature = struct.pack(">III", mc.CSMAGIC_EMBEDDED_SIGNATURE, 12, 0)
        commands.append(struct.pack("<4I", mc.LC_CODE_SIGNATURE, 16, sigoff, len(signature)))
    cmds = b"".join(commands)
    header = struct.pack("<8I", mc.MH_MAGIC_64, mc.CPU[arch], 0, filetype, len(commands),
                         len(cmds), flags, 0)
    return header + cmds + symbols + strtab + signature


def checks(data, arch="arm64"):
    return sorted({name for name, _ in mc.check(data, arch, [VERSION, COMMIT])})


@pytest.mark.parametrize("arch", ["amd64", "arm64"])
def test_a_release_of_each_processor_passes(arch):
    assert mc.check(macho(arch), arch, [VERSION, COMMIT]) == []
    assert mc.check(macho(arch, libraries=(CURL, SYSTEM), undefined=[("_write", 2)]), arch,
                    [VERSION, COMMIT]) == []


@pytest.mark.parametrize("data, arch, failed", [
    pytest.param(macho("amd64"), "arm64", ["code signature", "processor"], id="other processor"),
    pytest.param(macho(filetype=6), "arm64", ["format"], id="a library"),
    pytest.param(b"\xcf\xfa\xed\xfe" + b"\0" * 8, "arm64", ["format"], id="header cut off"),
    pytest.param(b"#!/bin/sh\n" + b"\0" * 40, "arm64", ["format"], id="a script"),
    pytest.param(macho()[:100], "arm64", ["format", "version text"], id="commands cut off"),
    pytest.param(macho(minos=(10 << 16) | (15 << 8)), "arm64", ["build version"],
                 id="macOS 10.15"),
    pytest.param(macho(platform=2), "arm64", ["build version"], id="iOS"),
    pytest.param(macho(libraries=(SYSTEM,), undefined=[("_write", 1)]), "arm64", ["libraries"],
                 id="no libcurl"),
    pytest.param(macho(libraries=(SYSTEM, CURL, "/usr/local/lib/libcrypto.3.dylib")), "arm64",
                 ["libraries", "paths"], id="a Homebrew library"),
    pytest.param(macho(libraries=(SYSTEM, "@rpath/libcurl.4.dylib")), "arm64",
                 ["libraries", "paths", "undefined symbols"], id="libcurl by rpath"),
    pytest.param(macho(libraries=(SYSTEM, CURL, CURL)), "arm64", ["libraries"], id="libcurl twice"),
    pytest.param(macho(extra_commands=[lc_str(mc.LC_RPATH, "/usr/lib")]), "arm64", ["rpath"],
                 id="an rpath"),
    pytest.param(macho(extra_commands=[dylib("/usr/lib/libz.1.dylib", mc.LC_LOAD_WEAK_DYLIB)]),
                 "arm64", ["libraries"], id="a weak library"),
    pytest.param(macho(undefined=[("_write", 1), ("_ERR_get_error", 0xFE)]), "arm64",
                 ["undefined symbols"], id="symbol from the executable"),
    pytest.param(macho(undefined=[("_write", 1), ("_ERR_get_error", 0xFF)]), "arm64",
                 ["undefined symbols"], id="symbol by dynamic lookup"),
    pytest.param(macho(undefined=[("_write", 3)]), "arm64", ["undefined symbols"],
                 id="ordinal past the libraries"),
    pytest.param(macho(flags=0), "arm64", ["undefined symbols"], id="flat namespace"),
    pytest.param(macho(signed=False), "arm64", ["code signature"], id="unsigned"),
    pytest.param(macho().replace(b"\xfa\xde\x0c\xc0", b"\0" * 4), "arm64", ["code signature"],
                 id="no signature where the command points"),
    pytest.param(macho(stabs=2), "arm64", ["debug information"], id="stabs"),
    pytest.param(macho(segment="__DWARF"), "arm64", ["debug information"], id="DWARF"),
    pytest.param(macho(texts=(VERSION,)), "arm64", ["version text"], id="no version"),
])
def test_each_fault_fails_the_check_that_names_it(data, arch, failed):
    assert checks(data, arch) == failed


def fat(*slices, align=14):
    """A universal file of (arch, Mach-O) slices, each at a 2^align boundary as lipo puts them."""
    table, body, start = b"", b"", 1 << align
    for arch, data in slices:
        body = body.ljust(-(-len(body) >> align) << align, b"\0")
        table += struct.pack(">5I", mc.CPU[arch], 0, start + len(body), len(data), align)
        body += data
    return (struct.pack(">II", mc.FAT_MAGIC, len(slices)) + table).ljust(start, b"\0") + body


INTEL, ARM = ("amd64", macho("amd64")), ("arm64", macho("arm64"))


def misaligned(data):
    """The file with its first slice said to need 2^15, where it lies at 2^14."""
    data = bytearray(data)
    struct.pack_into(">I", data, 8 + 16, 15)
    return bytes(data)


@pytest.mark.parametrize("data, failed", [
    pytest.param(fat(INTEL, ARM), [], id="both"),
    pytest.param(fat(ARM, INTEL), [], id="both, arm64 first"),
    pytest.param(fat(INTEL), ["slices"], id="no arm64 slice"),
    pytest.param(fat(INTEL, INTEL), ["slices"], id="x86_64 twice"),
    pytest.param(fat(INTEL, ARM, ARM), ["slices"], id="arm64 twice"),
    pytest.param(fat(INTEL, ("arm64", macho(signed=False))), ["code signature"],
                 id="unsigned arm64 slice"),
    pytest.param(fat(INTEL, ("arm64", macho("amd64"))), ["code signature", "processor"],
                 id="an x86_64 program listed as arm64"),
    pytest.param(fat(INTEL, ARM)[:-200], ["universal"], id="cut off"),
    pytest.param(misaligned(fat(INTEL, ARM)), ["universal"], id="a slice off its alignment"),
    pytest.param(macho("arm64"), ["universal"], id="a thin file"),
])
def test_a_universal_file_holds_exactly_the_two_programs(data, failed):
    assert sorted({name for name, _ in mc.check_universal(data, [VERSION, COMMIT])}) == failed


def test_a_slice_s_failure_names_the_slice():
    failures = mc.check_universal(fat(INTEL, ("arm64", macho(signed=False))), [VERSION])
    assert failures == [("code signature", "arm64 slice: no LC_CODE_SIGNATURE")]


def test_the_command_names_each_failed_check_and_fails(tmp_path):
    f = tmp_path / "velmaron-darwin-arm64"
    f.write_bytes(macho(signed=False, texts=(COMMIT,)))
    r = subprocess.run([sys.executable, SCRIPT, "--arch", "arm64", "--text", VERSION, "--text",
                        COMMIT, f], capture_output=True, text=True)
    assert r.returncode == 1
    assert r.stdout.splitlines() == [
        f"macho-check: {f}: code signature: no LC_CODE_SIGNATURE",
        f"macho-check: {f}: version text: '{VERSION}' is not in the file",
    ]
    f.write_bytes(macho())
    r = subprocess.run([sys.executable, SCRIPT, "--arch", "arm64", f], capture_output=True,
                       text=True)
    assert r.returncode == 0, r.stdout
