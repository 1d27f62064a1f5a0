"""Runs one Windows build of QuiloPENet.exe under wine in dry-run mode and compares what it
prints with the commands expected for a share fixture: wine's Z: drive of a private prefix is
pointed at a temporary directory that stands for the mapped share, C:\\Unattend.ini holds the
credentials. Also checks that the program imports nothing Windows PE lacks.

Usage: run_under_wine.py 32|64 EXE
The 32-bit build gets the import check only: Debian's 32-bit wine needs a kernel that runs 32-bit
x86 code, which the CI machines' kernel does not (ENOEXEC), and wine does not run under user-mode
QEMU. Its decisions are tested in the 32-bit data model by penet_logic_i386 instead.
Fails when wine64 is missing (scripts/install-deps.sh installs it).
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

BITS = sys.argv[1]
EXE = sys.argv[2]
ALLOWED_DLLS = {"kernel32.dll", "advapi32.dll", "mpr.dll", "user32.dll", "msvcrt.dll"}
PASSWORD = "Sup3rS3cret"
CALL_TIMEOUT = 90
TOTAL_TIMEOUT = 240
started = time.time()


def missing(reason):
    print("FAIL: " + reason + " (scripts/install-deps.sh installs it)")
    sys.exit(1)


def wine_loader():
    for p in ("/usr/lib/wine/wine64", shutil.which("wine64") or ""):
        if p and os.path.exists(p):
            return p
    missing("wine64 is not installed")


def check_imports():
    objdump = ("x86_64" if BITS == "64" else "i686") + "-w64-mingw32-objdump"
    out = subprocess.run([objdump, "-p", EXE], capture_output=True, text=True, timeout=60, check=True).stdout
    dlls = {line.split(":", 1)[1].strip().lower() for line in out.splitlines() if "DLL Name:" in line}
    assert dlls, out
    assert dlls <= ALLOWED_DLLS, "imports beyond Windows PE's: %s" % sorted(dlls - ALLOWED_DLLS)
    fmt = "pei-x86-64" if BITS == "64" else "pei-i386"
    assert ("file format " + fmt) in out, out[:300]


def main():
    if not os.path.exists(EXE):
        print("missing %s: build the target quilo_penet_exe" % EXE)
        return 1
    check_imports()
    if BITS == "32":
        print("ok: the 32-bit image imports only what Windows PE has")
        return 0
    wine = wine_loader()
    work = tempfile.mkdtemp(prefix="quilo-penet-wine-")
    prefix = os.path.join(work, "prefix")
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    env.pop("DISPLAY", None)
    wineserver = "/usr/lib/wine/wineserver" if os.path.exists("/usr/lib/wine/wineserver") else "wineserver"
    try:
        def run(args):
            left = TOTAL_TIMEOUT - (time.time() - started)
            if left <= 0:
                raise AssertionError("out of time")
            # Output to a file, not a pipe: wine's helper processes outlive the call and would
            # hold a pipe open.
            with tempfile.TemporaryFile(dir=work) as out:
                r = subprocess.run([wine] + args, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                   stderr=subprocess.DEVNULL, timeout=min(CALL_TIMEOUT, left))
                out.seek(0)
                text = out.read().decode("utf-8", "replace").replace("\r\n", "\n")
            return r.returncode, text

        # The first call makes the prefix; then Z: becomes the share fixture.
        code, first = run([EXE, "--help"])
        if code != 0 or "Usage: QuiloPENet.exe" not in first:
            raise AssertionError("--help: exit %d, output %r" % (code, first))
        # One wineserver (with wine's services) for the calls that follow, ended in finally.
        subprocess.run([wineserver, "-p"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=30)
        share = os.path.join(work, "share")
        for d in ("Win 10/sources", "W10", "Empty"):
            os.makedirs(os.path.join(share, d))
        for f in ("Win 10/sources/setup.exe", "Win 10/Autounattend.xml", "W10/setup.exe"):
            open(os.path.join(share, f), "wb").close()
        z = os.path.join(prefix, "dosdevices", "z:")
        if os.path.lexists(z):
            os.remove(z)
        os.symlink(share, z)
        with open(os.path.join(prefix, "drive_c", "Unattend.ini"), "wb") as f:
            f.write(("; credentials for the share\r\n[windowsPE-Setup-Login-Credentials]\r\n"
                     "Domain=CORP\r\nUsername=inst\r\nPassword=%s\r\n" % PASSWORD).encode("utf-16"))

        head = "QuiloPENet: Windows PE network client of Quilo v3.2.0\n"
        cases = [
            ("load options with a quoted head holding blanks, credentials, answer file",
             ["--dry-run", "--load-options", ' /MININT /QUILO_WIA_PATH="\\\\SRV\\WIA_WDS_SHARE\\Win 10"'], 0,
             head +
             "Installation share: \\\\SRV\\WIA_WDS_SHARE\\Win 10 (from the command line's load options)\n"
             "Credentials: CORP\\inst, password ******** (from C:\\Unattend.ini)\n"
             "Mapping Z: to \\\\SRV\\WIA_WDS_SHARE\n"
             "Would run: net use Z: \\\\SRV\\WIA_WDS_SHARE ******** /user:CORP\\inst\n"
             "Setup: Z:\\Win 10\\sources\\setup.exe, answer file Z:\\Win 10\\Autounattend.xml\n"
             "Would run: \"Z:\\Win 10\\sources\\setup.exe\" /unattend:\"Z:\\Win 10\\Autounattend.xml\"\n"),
            ("share from the command line, no Unattend.ini",
             ["/dry-run", "--share", "\\\\SRV\\WIA_WDS_SHARE\\W10", "--unattend", "C:\\none.ini"], 0,
             head +
             "Installation share: \\\\SRV\\WIA_WDS_SHARE\\W10 (from the command line)\n"
             "Credentials: none in C:\\none.ini, connecting without a user name\n"
             "Mapping Z: to \\\\SRV\\WIA_WDS_SHARE\n"
             "Would run: net use Z: \\\\SRV\\WIA_WDS_SHARE\n"
             "Setup: Z:\\W10\\setup.exe, no answer file\n"
             "Would run: Z:\\W10\\setup.exe\n"),
            ("head with a blank, unquoted, before another option",
             ["--dry-run", "--unattend", "C:\\none.ini", "--load-options",
              " /MININT /QUILO_WIA_PATH=\\\\SRV\\WIA_WDS_SHARE\\Win 10 NOEXECUTE=OPTIN"], 0,
             head +
             "Installation share: \\\\SRV\\WIA_WDS_SHARE\\Win 10 (from the command line's load options)\n"
             "Credentials: none in C:\\none.ini, connecting without a user name\n"
             "Mapping Z: to \\\\SRV\\WIA_WDS_SHARE\n"
             "Would run: net use Z: \\\\SRV\\WIA_WDS_SHARE\n"
             "Head directory: Z:\\Win 10\n"
             "Setup: Z:\\Win 10\\sources\\setup.exe, answer file Z:\\Win 10\\Autounattend.xml\n"
             "Would run: \"Z:\\Win 10\\sources\\setup.exe\" /unattend:\"Z:\\Win 10\\Autounattend.xml\"\n"),
            ("no setup in the head",
             ["--dry-run", "--load-options", "QUILO_WIA_PATH=\\\\SRV\\WIA_WDS_SHARE\\Empty"], 1,
             head +
             "Installation share: \\\\SRV\\WIA_WDS_SHARE\\Empty (from the command line's load options)\n"
             "Credentials: CORP\\inst, password ******** (from C:\\Unattend.ini)\n"
             "Mapping Z: to \\\\SRV\\WIA_WDS_SHARE\n"
             "Would run: net use Z: \\\\SRV\\WIA_WDS_SHARE ******** /user:CORP\\inst\n"
             "Error: setup not found; looked for Z:\\Empty\\setup.exe, Z:\\Empty\\sources\\setup.exe\n"),
            ("load options without the share path",
             ["--dry-run", "--load-options", " /MININT /QUILO_WIA_PATH=\\\\SRV\\..\\x"], 1,
             head + "Error: no valid QUILO_WIA_PATH=\\\\SERVER\\WIA_WDS_SHARE\\<head> in the command line's "
             "load options\n"),
        ]
        failures = 0
        for name, args, want_code, want in cases:
            code, text = run([EXE] + args)
            ok = code == want_code and text == want and PASSWORD not in text
            print("%s: %s (exit %d)" % ("ok" if ok else "FAIL", name, code))
            if not ok:
                failures += 1
                print("--- got\n%s--- wanted (exit %d)\n%s" % (text, want_code, want))

        # The load options as Windows PE keeps them, in the registry.
        code, _ = run(["reg", "add", "HKLM\\SYSTEM\\CurrentControlSet\\Control", "/v", "SystemStartOptions",
                       "/t", "REG_SZ", "/d", " NOEXECUTE=OPTIN  QUILO_WIA_PATH=\\\\SRV\\WIA_WDS_SHARE\\W10", "/f"])
        assert code == 0, "reg add failed"
        code, text = run([EXE, "--dry-run"])
        want = ("Installation share: \\\\SRV\\WIA_WDS_SHARE\\W10 "
                "(from HKLM\\SYSTEM\\CurrentControlSet\\Control\\SystemStartOptions)\n")
        ok = code == 0 and want in text and "Would run: Z:\\W10\\setup.exe\n" in text
        print("%s: load options from the registry (exit %d)" % ("ok" if ok else "FAIL", code))
        if not ok:
            failures += 1
            print(text)
        return 1 if failures else 0
    finally:
        subprocess.run([wineserver, "-k"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=30)
        # wineserver may still be leaving its socket directory; removal is best effort.
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
