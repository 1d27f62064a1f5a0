"""Runs a 32-bit x86 Linux program: natively where the kernel runs 32-bit code, otherwise under
qemu-i386-static (kernels built without IA32 emulation answer ENOEXEC).

Usage: run_i386.py PROGRAM [ARGS...]
"""
import errno
import os
import shutil
import subprocess
import sys


def main():
    argv = sys.argv[1:]
    try:
        return subprocess.run(argv, timeout=240).returncode
    except OSError as e:
        if e.errno != errno.ENOEXEC:
            raise
    qemu = shutil.which("qemu-i386-static")
    if not qemu:
        print("FAIL: this kernel runs no 32-bit x86 code and qemu-i386-static is missing "
              "(scripts/install-deps.sh installs qemu-user-static)")
        return 1
    print("run_i386: the kernel runs no 32-bit code; running under %s" % os.path.basename(qemu))
    sys.stdout.flush()
    return subprocess.run([qemu] + argv, timeout=240).returncode


if __name__ == "__main__":
    sys.exit(main())
