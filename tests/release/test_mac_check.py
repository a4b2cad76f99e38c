"""scripts/mac-check's readers of Apple tools' output, on outputs collected from real Macs
(tests/release/macos-outputs, each with its source), and the part of the script a Linux machine
can run: the arguments, the release directory, and the refusal to report on anything but a Mac."""

import json
import os
import subprocess
from pathlib import Path

import pytest

from scriptmodule import SCRIPTS

SCRIPT = SCRIPTS / "mac-check"
OUTPUTS = Path(__file__).resolve().parent / "macos-outputs"


def run(*args, stdin=None, cwd=None, env=None):
    return subprocess.run([str(SCRIPT), *args], input=stdin, capture_output=True, text=True,
                          cwd=cwd, env=env, timeout=120)  # a hang guard


@pytest.fixture
def darwin(tmp_path):
    """An environment whose `uname` says Darwin, for the checks of the arguments and the release
    directory that come after the platform's: nothing past them runs (no release to read)."""
    bin_dir = tmp_path / "uname-bin"
    bin_dir.mkdir()
    (bin_dir / "uname").write_text("#!/bin/sh\necho Darwin\n")
    (bin_dir / "uname").chmod(0o755)
    return {**os.environ, "PATH": "%s:%s" % (bin_dir, os.environ["PATH"])}


def read(reader, text, *args):
    done = run("--reader", reader, *args, stdin=text)
    assert done.returncode == 0, done.stderr
    return done.stdout


# (reader, its argument, fixture or inline text, what it prints)
READS = [
    ("read_sw_vers_version", None, "sw_vers.macos-11.txt", "11.7.8"),
    ("read_sw_vers_version", None, "sw_vers.macos-13.txt", "13.5"),
    ("read_csrutil_status", None, "csrutil.enabled.txt", "enabled"),
    ("read_csrutil_status", None, "csrutil.disabled.txt", "disabled"),
    ("read_csrutil_status", None, "csrutil.custom.txt", "enabled (Custom Configuration)"),
    ("read_managername", None, "inline:Aqua\n", "Aqua"),
    ("read_managername", None, "inline:Background\n", "Background"),
    ("read_sysctl_value", None, "inline:hw.memsize: 17179869184\n", "17179869184"),
    ("read_sysctl_value", None, "inline:16384\n", "16384"),
    ("read_boottime_sec", None, "sysctl-kern.boottime.txt", "1426005997"),
    ("read_lipo_archs", None, "lipo-archs.audio-devices.txt", "x86_64 arm64"),
    ("read_lipo_archs", None, "lipo-info.securely.txt", "armv7 i386 x86_64 arm64"),
    ("read_minos", None, "otool-loadcmds.lute.txt", "MACOS 15.0"),
    # vtool names the platform; a file from before LC_BUILD_VERSION has a version-min command.
    ("read_minos", None, "inline:velmaron (architecture arm64):\nLoad command 10\n      cmd LC_BUILD_VERSION\n"
     "  cmdsize 32\n platform MACOS\n    minos 11.0\n      sdk 11.0\n   ntools 0\n", "MACOS 11.0"),
    ("read_minos", None, "inline:Load command 8\n      cmd LC_VERSION_MIN_MACOSX\n  cmdsize 16\n"
     "  version 10.13\n      sdk 11.1\n", "MACOS 10.13"),
    ("read_otool_libraries", None, "otool-libs.libusb.txt",
     "@rpath/libusb-1.0.0.dylib\n/usr/lib/libobjc.A.dylib\n"
     "/System/Library/Frameworks/IOKit.framework/Versions/A/IOKit\n"
     "/System/Library/Frameworks/CoreFoundation.framework/Versions/A/CoreFoundation\n"
     "/usr/lib/libSystem.B.dylib"),
    ("read_codesign_signature", None, "codesign-dv.arm64-linker-signed.txt",
     "adhoc flags=0x20002(adhoc,linker-signed)"),
    ("read_codesign_signature", None, "codesign-dv.x86_64-adhoc.txt", "adhoc flags=0x2(adhoc)"),
    ("read_codesign_signature", None, "codesign-verify.unsigned.txt", "not signed at all"),
    ("read_codesign_verify", None, "codesign-verify.valid.txt", "valid on disk"),
    ("read_codesign_verify", None, "codesign-verify.epson.txt", "valid on disk"),
    ("read_codesign_verify", None, "codesign-verify.unsigned.txt", "code object is not signed at all"),
    ("read_pkg_signature_status", None, "pkgutil-check-signature.unsigned.txt", "no signature"),
    ("read_pkg_signature_status", None, "pkgutil-check-signature.signed.txt",
     "signed by a certificate trusted by Mac OS X"),
    ("read_payload_files", None, "pkgutil-payload-files.synthetic.txt",
     "./usr\n./usr/local\n./usr/local/bin\n./usr/local/bin/velmaron"),
    ("read_lsbom", None, "lsbom.synthetic.txt",
     ". 40755 0/0\n./usr 40755 0/0\n./usr/local 40755 0/0\n./usr/local/bin 40755 0/0\n"
     "./usr/local/bin/velmaron 100755 0/0 7496280 3165320813"),
    ("read_pkg_info_version", None, "pkgutil-pkg-info.chefdk.txt", "0.2.0"),
    ("read_pkg_info_version", None, "pkgutil-pkg-info.swift-prefs.txt", "0.1-"),
    ("read_installer_result", None, "installer.success.txt", "successful"),
    ("read_installer_result", None, "installer.failed.txt",
     "installer: The install failed. (The Installer encountered an error that caused the "
     "installation to fail. Contact the software manufacturer for assistance. The package is "
     "attempting to install content to the system volume.)"),
    ("read_launchctl_state", None, "launchctl-print.boxen-mysql.txt", "running"),
    ("read_launchctl_pid", None, "launchctl-print.boxen-mysql.txt", "24784"),
    ("read_launchctl_runs", None, "launchctl-print.boxen-mysql.txt", "2"),
    ("read_launchctl_field", "last exit code", "launchctl-print.boxen-mysql.txt", "1"),
    ("read_launchctl_field", "path", "launchctl-print.boxen-mysql.txt",
     "/Library/LaunchDaemons/dev.mysql.plist"),
    ("read_launchctl_state", None, "launchctl-print.missing.txt", ""),
    # The service's own state, not a nested block's that comes first (synthetic).
    ("read_launchctl_state", None, "inline:gui/501/com.velmaron.daemon = {\n\tendpoints = {\n"
     "\t\tstate = active\n\t}\n\tstate = not running\n}\n", "not running"),
    ("read_vm_stat_page_size", None, "vm_stat.m-series.txt", "16384"),
    ("read_vm_stat_page_size", None, "vm_stat.intel.txt", "4096"),
    ("read_vm_stat_pages", "Pages wired down", "vm_stat.m-series.txt", "198107"),
    ("read_vm_stat_pages", "Pages speculative", "vm_stat.intel.txt", "430715"),
    ("read_memory_pressure_total", None, "memory_pressure.synthetic.txt", "17179869184 16384"),
    ("read_memory_pressure_free", None, "memory_pressure.last-line.txt", "66"),
    ("read_df_k", None, "df-k.bigsur-intel.txt", "488245288 15057096 228509680"),
    # A file system name with a space (autofs's "map auto_home") (synthetic).
    ("read_df_k", None, "inline:Filesystem    1024-blocks Used Available Capacity iused ifree %iused  Mounted on\n"
     "map auto_home           0    0         0   100%       0     0  100%   /System/Volumes/Data/home\n",
     "0 0 0"),
    ("read_top_cpu_samples", None, "top-l1.m2.txt", "18.80"),
    # Two samples, one figure each (synthetic: no public `top -l 2` was found).
    ("read_top_cpu_samples", None, "inline:CPU usage: 12.5% user, 37.5% sys, 50.0% idle\n"
     "CPU usage: 3.10% user, 2.5% sys, 94.40% idle\n", "50.00\n5.60"),
    ("read_sfltool_item", "com.velmaron.daemon", "sfltool-dumpbtm.synthetic.txt",
     "legacy agent (0x10008); [enabled, allowed, visible, notified] (0xb)"),
    ("read_sfltool_item", "com.docker.vmnetd", "sfltool-dumpbtm.synthetic.txt",
     "legacy daemon (0x10010); [enabled, allowed, visible, notified] (0xb)"),
    ("read_sfltool_item", "com.example.absent", "sfltool-dumpbtm.synthetic.txt", ""),
    ("read_plist_keepalive", None, "velmaron-agent.plist", "true"),
    ("read_plist_keepalive", None, "inline:<plist><dict><key>Label</key><string>x</string></dict></plist>",
     "absent"),
    ("read_poll_intervals", None, "devserver.log", "5\n5\n5\n5"),
    # Across midnight (synthetic).
    ("read_poll_intervals", None, 'inline:23:59:58 127.0.0.1 "GET /api/daemon/commands HTTP/1.1" 200 -\n'
     '00:00:03 127.0.0.1 "GET /api/daemon/commands HTTP/1.1" 200 -\n', "5"),
    ("read_json_number", "memory_total", 'inline:{"cpu_percent":7.75,"memory_total":17179869184,'
     '"memory_used":7048695808}\n', "17179869184"),
    ("read_json_string", "arch", 'inline:{"os": "darwin",\n  "arch": "arm64"}\n', "arm64"),
]


@pytest.mark.parametrize("reader, arg, source, expected", READS,
                         ids=["%s-%s" % (r[0], r[2] if not r[2].startswith("inline:") else i)
                              for i, r in enumerate(READS)])
def test_reader(reader, arg, source, expected):
    text = source[len("inline:"):] if source.startswith("inline:") else (OUTPUTS / source).read_text()
    assert read(reader, text, *([arg] if arg else [])).rstrip("\n") == expected


def test_libraries_outside_the_system_are_found():
    libs = read("read_otool_libraries", (OUTPUTS / "otool-libs.libusbJava.txt").read_text())
    assert read("read_foreign_libraries", libs).splitlines() == [
        "libusbJava.dylib", "@loader_path/libusb-0.1.4.dylib"]
    libs = read("read_otool_libraries", (OUTPUTS / "otool-libs.libusb.txt").read_text())
    assert read("read_foreign_libraries", libs).splitlines() == ["@rpath/libusb-1.0.0.dylib"]


def test_every_fixture_has_its_source():
    listed = (OUTPUTS / "README.md").read_text()
    files = sorted(p.name for p in OUTPUTS.iterdir() if p.name != "README.md")
    assert [f for f in files if "`%s`" % f not in listed] == []
    used = {r[2] for r in READS} | {"otool-libs.libusbJava.txt"}
    assert sorted(set(files) - used) == []


@pytest.mark.parametrize("text", ['plain', 'say "hi"\\ there', "tab\there\nnew line\r",
                                  "\x01\x1f control", "é ü 日本"])
def test_the_report_writes_json_strings_that_parse_back(text):
    assert json.loads(read("json_string", "", text)) == text


@pytest.fixture
def release(tmp_path):
    dist = tmp_path / "dist"
    dist.mkdir()
    (dist / "velmaron-darwin-universal").write_bytes(b"")
    return dist


def test_on_linux_it_says_not_a_mac_and_reports_nothing(release):
    for args in ([], ["--json"], ["--install", "--enrol", "--json"]):
        if "--install" in args:
            (release / "velmaron-1.4.0.pkg").write_bytes(b"")
        done = run("--release", str(release), *args)
        assert (done.returncode, done.stdout) == (2, "")
        assert "not a Mac" in done.stderr


@pytest.mark.parametrize("args, message", [
    (["--bogus"], "unknown argument: --bogus"),
    (["--release"], "scripts/mac-check [--release DIR] [--install [--replace]] [--enrol] [--json]"),
    (["--replace"], "--replace goes with --install"),
    (["--reader", "read_nothing"], "no reader read_nothing"),
    (["--release", "/nonexistent/dist"], "no release directory /nonexistent/dist"),
])
def test_what_it_cannot_run_exits_2_with_the_reason(args, message, darwin):
    done = run(*args, env=darwin)
    assert (done.returncode, done.stdout) == (2, "")
    assert message in done.stderr


def test_a_release_without_the_program_or_a_package_to_install_exits_2(release, darwin):
    (release / "velmaron-darwin-universal").unlink()
    done = run("--release", str(release), env=darwin)
    assert done.returncode == 2 and "holds no velmaron-darwin-universal" in done.stderr
    (release / "velmaron-darwin-universal").write_bytes(b"")
    done = run("--release", str(release), "--install", env=darwin)
    assert done.returncode == 2 and "holds no package" in done.stderr
    assert done.stdout == ""


def test_help_prints_the_usage():
    done = run("--help")
    assert done.returncode == 0
    assert "scripts/mac-check [--release DIR] [--install [--replace]] [--enrol] [--json]" in done.stdout
