#!/usr/bin/env python3
"""The Windows ZIP as a user gets it: one folder with the three programs, the README with what
it links to (and as README.txt with CRLF line ends), and the examples with the example tasks; the
programs unpacked from it start under Wine (stripped and static, they need nothing beside them).

Usage: windows_zip_test.py ZIP WINE64
Exit status 77 (skipped) when the ZIP has not been made (cpack -G ZIP; scripts/build-windows.sh
makes it).
"""
import os
import subprocess
import sys
import tempfile
import zipfile

EXPECTED = ["clavimo.exe", "clavimo-send.exe", "clavimo-check.exe", "README.md", "README.txt",
            "docs/screenshot.png", "docs/windows.md", "docs/clients.md", "docs/performance.md",
            "examples/lift_first_floor.c", "examples/lift_first_floor.py",
            "examples/tasks/floor2.yaml", "examples/tasks/floor2_pass.c",
            "examples/tasks/learner.h"]


def main():
    path, wine = sys.argv[1], sys.argv[2]
    if not os.path.exists(path):
        print(f"{path} not made: run cpack -G ZIP in the build directory")
        return 77
    folder = os.path.basename(path)[:-len(".zip")]
    failures = []
    with zipfile.ZipFile(path) as archive:
        names = {n for n in archive.namelist() if not n.endswith("/")}
        missing = [f for f in EXPECTED if f"{folder}/{f}" not in names]
        if missing:
            failures.append(f"missing from {folder}/: {missing}; the ZIP holds {sorted(names)}")
        # README.txt is README.md with CRLF line ends, and only those.
        if f"{folder}/README.txt" in names and f"{folder}/README.md" in names:
            text = archive.read(f"{folder}/README.txt")
            if text != archive.read(f"{folder}/README.md").replace(b"\n", b"\r\n"):
                failures.append("README.txt is not README.md with CRLF line ends")
            ends, crlf = text.count(b"\n"), text.count(b"\r\n")
            if ends < 10 or ends != crlf:
                failures.append(f"README.txt: {ends} line ends, {crlf} of them CRLF")
        with tempfile.TemporaryDirectory() as unpacked:
            archive.extractall(unpacked)
            for program in ("clavimo", "clavimo-send", "clavimo-check"):
                exe = os.path.join(unpacked, folder, program + ".exe")
                if not os.path.exists(exe):
                    continue
                run = subprocess.run([wine, exe, "--version"], stdin=subprocess.DEVNULL,
                                     capture_output=True, timeout=60)
                if run.returncode != 0 or not run.stdout.startswith(program.encode() + b" "):
                    failures.append(f"{program}.exe --version: status {run.returncode}, "
                                    f"output {run.stdout!r}, errors {run.stderr!r}")
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
