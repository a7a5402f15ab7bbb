#!/usr/bin/env python3
"""Runs the README's command blocks against the real simulator, so that the README cannot drift
from the program.

Usage: readme_test.py --readme README.md --build BUILD-DIR

In the sections named in SECTIONS, every ```sh block is run with bash, in document order, from a
directory where build/ is the build directory under test and the build directory is first on
PATH; a ```text block is the exact standard output of the block before it. Each block must end
with status 0 and leave nothing running. Every section but those that start their own gets a
freshly started simulator in the display of $DISPLAY (without one the test is skipped with status
77); a section that starts it with ./scripts/run.sh gets it at that block.
"""
import argparse
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

from send_server_test import SKIPPED, Simulator, wait_for_free_port

SECTIONS = ["Quick start", "Wire protocol", "Running headless"]
STARTS_ITS_OWN = {"Running headless"}
# Blocks the test does not run as written: what each stands for here.
START_SIMULATOR = "./scripts/run.sh"
THIS_SUITE = "./scripts/test.sh"
BLOCK_SECONDS = 30

FENCE = re.compile(r"^```(\w*)\n(.*?)^```\n", re.M | re.S)


def sections(readme):
    """Level-2 sections as (title, text); subsections stay in their section."""
    parts = re.split(r"^## (.*)\n", readme, flags=re.M)
    return list(zip(parts[1::2], parts[2::2]))


LIST_ITEM = re.compile(r"^\s*([-*]|\d+\.) \S")


def indented_code(text):
    """The first line of an indented code block outside the fences, or None: such a block would
    escape this test, so the sections checked here fence theirs."""
    in_list = False
    after_blank = True
    for line in FENCE.sub("", text).splitlines():
        if not line.strip():
            after_blank = True
            continue
        if LIST_ITEM.match(line):
            in_list = True
        elif not line.startswith(" "):
            in_list = False
        elif line.startswith("    ") and after_blank and not in_list:
            return line
        after_blank = False
    return None


def blocks(text):
    """[(command, expected stdout or None)] of one section."""
    unfenced = indented_code(text)
    if unfenced is not None:
        sys.exit(f"FAIL: an indented code block; fence it as ```sh:\n{unfenced}")
    found = []
    for kind, body in FENCE.findall(text):
        if kind == "sh":
            found.append([body, None])
        elif kind == "text":
            if not found or found[-1][1] is not None:
                sys.exit(f"FAIL: an output block with no command block before it:\n{body}")
            found[-1][1] = body
        else:
            sys.exit(f"FAIL: a block of kind {kind!r}; use sh for commands, text for output")
    return found


def report(title, command, why, simulator, result=None):
    print(f"FAIL in section {title!r}: {why}\n--- block:\n{command}", file=sys.stderr)
    if result is not None:
        print(f"--- stdout:\n{result[0]}--- stderr:\n{result[1]}", file=sys.stderr)
    if simulator is not None:
        print("--- simulator output:\n" + simulator.output(), file=sys.stderr)
    return False


def group_alive(group):
    """Whether a process of the group still runs; zombies (ended, left for init to reap) do not."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == group and fields[0] != "Z":
            return True
    return False


def leaves_running(group, grace_seconds=3.0):
    """Whether processes of the block outlive it, after a grace for ones already ending (an
    Xvfb that xvfb-run has just told to end)."""
    deadline = time.monotonic() + grace_seconds
    while group_alive(group):
        if time.monotonic() > deadline:
            os.killpg(group, signal.SIGKILL)
            return True
        time.sleep(0.05)
    return False


def run_block(command, workdir, env):
    """Runs one block in a session of its own: (status or None on timeout, stdout, stderr,
    whether it left processes running)."""
    shell = subprocess.Popen(["bash", "-c", command], cwd=workdir, env=env,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, start_new_session=True)
    try:
        out, err = shell.communicate(timeout=BLOCK_SECONDS)
    except subprocess.TimeoutExpired:
        os.killpg(shell.pid, signal.SIGKILL)
        out, err = shell.communicate()
        return None, out.decode(), err.decode(), False
    return shell.returncode, out.decode(), err.decode(), leaves_running(shell.pid)


def run_section(title, text, args, workdir, env):
    found = blocks(text)
    if not found:
        print(f"FAIL: section {title!r} has no command block", file=sys.stderr)
        return False
    simulator = None
    starts_itself = any(command.strip() == START_SIMULATOR for command, _ in found)
    try:
        for command, expected in found:
            if command.strip() == THIS_SUITE:
                continue
            if simulator is None and not wait_for_free_port(60):
                return report(title, command, "port 9999 stays taken", simulator)
            if simulator is None and title not in STARTS_ITS_OWN and (
                    not starts_itself or command.strip() == START_SIMULATOR):
                simulator = Simulator(os.path.join(args.build, "clavimo"), env["DISPLAY"])
            if command.strip() == START_SIMULATOR:
                continue
            status, out, err, stray = run_block(command, workdir, env)
            if status is None:
                return report(title, command, f"still running after {BLOCK_SECONDS} s",
                              simulator, (out, err))
            if status != 0:
                return report(title, command, f"status {status}", simulator, (out, err))
            if stray:
                return report(title, command, "it left processes running", simulator,
                              (out, err))
            if expected is not None and out != expected:
                return report(title, command, f"printed something else than\n{expected}",
                              simulator, (out, err))
            if simulator is not None and not simulator.still_running():
                return report(title, command, "the simulator ended", simulator, (out, err))
        print(f"{title}: {len(found)} blocks as documented")
        return True
    finally:
        if simulator:
            simulator.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--readme", required=True)
    parser.add_argument("--build", required=True)
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    if not os.environ.get("DISPLAY"):
        print("SKIPPED: no X display (run the suite through scripts/test.sh)", file=sys.stderr)
        sys.exit(SKIPPED)
    with open(args.readme) as f:
        by_title = {title.split(" (")[0]: text for title, text in sections(f.read())}
    env = dict(os.environ, PATH=args.build + os.pathsep + os.environ["PATH"])
    ok = True
    with tempfile.TemporaryDirectory() as workdir:
        os.symlink(args.build, os.path.join(workdir, "build"))
        for title in SECTIONS:
            if title not in by_title:
                print(f"FAIL: the README has no section {title!r}", file=sys.stderr)
                ok = False
            elif not run_section(title, by_title[title], args, workdir, env):
                ok = False
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
