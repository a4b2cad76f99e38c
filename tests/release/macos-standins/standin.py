"""What the stand-ins of Apple's tools in this directory share: the simulated Mac they answer
for, and a reader of Mach-O files.

A test describes the Mac in the environment, which every stand-in (and launchd's jobs) sees:

  STANDIN_MACHINE      arm64 (Apple silicon, macOS 13) or x86_64 (Intel, macOS 11)
  STANDIN_STATE        a private directory for what the Mac keeps: receipts, launchd's jobs
  STANDIN_PROGRAM      the Linux build of the release's commit, which runs for the x86_64 slice
  STANDIN_PROGRAM_ARM64  the same build reporting itself as arm64, which runs for the arm64 slice
  STANDIN_FAULTS       comma-separated faults to inject (each stand-in names the ones it knows)

The Mach-O files of a release cannot run on Linux: `arch` (and launchd's stand-in, through it)
runs the Linux build in their place, under the Mach-O file's own path as argv[0]."""

import os
import struct
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[2]
OUTPUTS = HERE.parent / "macos-outputs"

MACHINE = os.environ.get("STANDIN_MACHINE", "arm64")
APPLE_SILICON = MACHINE == "arm64"
PAGE_SIZE = 16384 if APPLE_SILICON else 4096


def fault(name):
    return name in os.environ.get("STANDIN_FAULTS", "").split(",")


def state(*parts):
    root = Path(os.environ["STANDIN_STATE"])
    path = root.joinpath(*parts)
    path.parent.mkdir(parents=True, exist_ok=True)
    return path


def fail(tool, message, status=1):
    print("%s: %s" % (tool, message), file=sys.stderr)
    sys.exit(status)


def load_script(name, folder="scripts"):
    """FOLDER/NAME of the checkout (a Python program without a .py name) as a module."""
    import importlib.machinery
    import importlib.util
    loader = importlib.machinery.SourceFileLoader(name.replace("-", "_"), str(REPO / folder / name))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


# --- Mach-O

CPU_NAMES = {0x01000007: "x86_64", 0x0100000C: "arm64"}
LC_CODE_SIGNATURE = 0x1D
LC_BUILD_VERSION = 0x32
LC_VERSION_MIN_MACOSX = 0x24
DYLIB_COMMANDS = {0xC: "LC_LOAD_DYLIB", 0x80000018: "LC_LOAD_WEAK_DYLIB",
                  0x8000001F: "LC_REEXPORT_DYLIB", 0x80000023: "LC_LOAD_UPWARD_DYLIB"}


def slices(data):
    """[(arch, offset, size)] of a fat or thin 64-bit Mach-O file; None for anything else."""
    if data[:4] in (b"\xca\xfe\xba\xbe", b"\xca\xfe\xba\xbf"):
        wide = data[3] == 0xBF
        (count,) = struct.unpack_from(">I", data, 4)
        out, at = [], 8
        for _ in range(count):
            if wide:
                cpu, _, offset, size, _, _ = struct.unpack_from(">iiQQII", data, at)
                at += 32
            else:
                cpu, _, offset, size, _ = struct.unpack_from(">iiIII", data, at)
                at += 20
            out.append((CPU_NAMES.get(cpu & 0xFFFFFFFF, "cputype %d" % cpu), offset, size))
        return out
    if data[:4] == b"\xcf\xfa\xed\xfe":
        (cpu,) = struct.unpack_from("<i", data, 4)
        return [(CPU_NAMES.get(cpu & 0xFFFFFFFF, "cputype %d" % cpu), 0, len(data))]
    return None


def is_fat(data):
    return data[:4] in (b"\xca\xfe\xba\xbe", b"\xca\xfe\xba\xbf")


def read_macho(path):
    try:
        return Path(path).read_bytes()
    except OSError:
        return b""


def slice_of(data, arch):
    for name, offset, size in slices(data) or []:
        if name == arch:
            return data[offset:offset + size]
    return None


def load_commands(macho):
    """[(cmd, bytes of the command)] of a thin 64-bit Mach-O."""
    _, _, _, _, ncmds, _, _, _ = struct.unpack_from("<IiiIIIII", macho, 0)
    out, at = [], 32
    for _ in range(ncmds):
        cmd, size = struct.unpack_from("<II", macho, at)
        out.append((cmd, macho[at:at + size]))
        at += size
    return out


def version_text(v, short=True):
    text = "%d.%d.%d" % (v >> 16, (v >> 8) & 0xFF, v & 0xFF)
    return text[:-2] if short and text.endswith(".0") else text


def run_program(path, arch, args):
    """Runs PATH's ARCH slice as the Linux build standing for it (execs; does not return)."""
    variable = "STANDIN_PROGRAM_ARM64" if arch == "arm64" else "STANDIN_PROGRAM"
    program = os.environ[variable]
    os.execv(program, [path] + list(args))


# --- Installer packages (xar archives): read with scripts/pkg-check's readers, which share
# nothing with the writer of the package.

def read_package(path):
    """{path: bytes or None (a directory)} of the package at PATH; None when it is not one."""
    check = load_script("pkg-check")
    try:
        return check.read_xar(Path(path).read_bytes(), [])
    except (OSError, check.Fault):
        return None


def component_of(files):
    """The component package's folder in a product archive ("" for a flat component)."""
    for name in sorted(files):
        if name.endswith("PackageInfo"):
            return name[:-len("PackageInfo")]
    return None


def payload_of(files, component):
    """[(name, mode, (uid, gid), data)] of the component's payload."""
    import gzip
    check = load_script("pkg-check")
    return check.read_cpio_odc(gzip.decompress(files[component + "Payload"]))


def receipt(identifier):
    return state("receipts", identifier + ".json")
