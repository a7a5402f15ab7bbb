#!/usr/bin/env python3
"""Runs the command blocks of the README and of every page in docs/ against the real simulator,
so that the documentation cannot drift from the program.

Usage: readme_test.py --source SOURCE-DIR --build BUILD-DIR [--page PATH]...

Pages run in the order a reader meets them (PAGES, then every other docs/*.md by name; --page
runs only the pages given), each level-2 section of a page on a freshly started simulator in the
display of $DISPLAY (without one the test is skipped with status 77). In a page:

| block                                     | what the test does with it                        |
|-------------------------------------------|---------------------------------------------------|
| ```sh                                     | runs it with bash, in document order, from a      |
|                                           | directory where build/ is the build directory     |
|                                           | under test (also first on PATH) and examples/ the |
|                                           | source's; it must end with status 0 and leave     |
|                                           | nothing running                                   |
| ```text right after a ```sh block         | the exact standard output of that block           |
| <!-- not run: WHY --> right before a ```sh | nothing: the block needs what a test cannot give |
|                                           | (root, a long build, Windows); WHY says what      |
| any other fenced block (```text elsewhere, | nothing: shown only                              |
| ```json, ```c, ```bat ...)                |                                                   |
| a fence with no kind, an indented block   | refused: every block says what it is              |

A section holding <!-- no simulator: WHY --> gets none (its blocks start their own). In a
section with a ./scripts/run.sh block the simulator starts at that block; ./scripts/test.sh is
this suite and is not run.
"""
import argparse
import glob
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

from send_server_test import SKIPPED, Simulator, wait_for_free_port

# The reading order: the README's first steps, then the pages for each audience.
PAGES = ["README.md", "docs/clients.md", "docs/clavimo-send.md", "docs/devices.md",
         "docs/command-line.md", "docs/recording-and-grading.md", "docs/troubleshooting.md",
         "docs/windows.md", "docs/building.md", "docs/layout.md", "docs/performance.md"]
# Blocks the test does not run as written: what each stands for here.
START_SIMULATOR = "./scripts/run.sh"
THIS_SUITE = "./scripts/test.sh"
BLOCK_SECONDS = 30

FENCE = re.compile(r"^```(\w*)\n(.*?)^```\n", re.M | re.S)
NOT_RUN = re.compile(r"<!-- not run: \S.*?-->\s*\Z", re.S)
NO_SIMULATOR = re.compile(r"<!-- no simulator: \S.*?-->")


def sections(page):
    """Level-2 sections as (title, text); subsections stay in their section, and what stands
    before the first heading is a section of its own, titled by the page's first line."""
    parts = re.split(r"^## (.*)\n", page, flags=re.M)
    head = parts[0].splitlines()[0] if parts[0] else ""
    return [(head, parts[0])] + list(zip(parts[1::2], parts[2::2]))


LIST_ITEM = re.compile(r"^\s*([-*]|\d+\.) \S")


def indented_code(text):
    """The first line of an indented code block outside the fences, or None: such a block would
    escape this test, so pages fence theirs."""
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
    """[(command, expected stdout or None)] to run in one section, or a reason to fail."""
    unfenced = indented_code(text)
    if unfenced is not None:
        return f"an indented code block; fence it (```sh, ```text ...):\n{unfenced}"
    found = []
    previous_end = 0
    last_command = None  # the block just before, when it was a command to run
    for fence in FENCE.finditer(text):
        kind, body = fence.group(1), fence.group(2)
        between = text[previous_end:fence.start()]
        previous_end = fence.end()
        if kind == "":
            return f"a fence with no kind; say what it is (sh, text, json ...):\n{body}"
        if kind == "sh" and NOT_RUN.search(between):
            last_command = None
        elif kind == "sh":
            last_command = [body, None]
            found.append(last_command)
            continue
        elif kind == "text" and last_command is not None and not between.strip():
            last_command[1] = body
        last_command = None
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


def run_section(title, found, needs_simulator, args, workdir, env):
    simulator = None
    starts_later = any(command.strip() == START_SIMULATOR for command, _ in found)
    try:
        for command, expected in found:
            if command.strip() == THIS_SUITE:
                continue
            if simulator is None and not wait_for_free_port(60):
                return report(title, command, "port 9999 stays taken", simulator)
            if simulator is None and needs_simulator and (
                    not starts_later or command.strip() == START_SIMULATOR):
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


def run_page(path, args, workdir, env):
    with open(os.path.join(args.source, path)) as f:
        page = f.read()
    ok = True
    for title, text in sections(page):
        title = f"{path}: {title}"
        found = blocks(text)
        if isinstance(found, str):
            print(f"FAIL in section {title!r}: {found}", file=sys.stderr)
            ok = False
        elif found and not run_section(title, found, not NO_SIMULATOR.search(text), args,
                                       workdir, env):
            ok = False
    return ok


def pages_in_order(source):
    """PAGES, then the other pages by name; None when a page of PAGES has gone (renamed, it
    belongs in PAGES under its new name)."""
    if not all(os.path.exists(os.path.join(source, p)) for p in PAGES):
        return None
    others = sorted(os.path.relpath(p, source) for p in glob.glob(os.path.join(source, "docs",
                                                                              "*.md")))
    return PAGES + [p for p in others if p not in PAGES]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--page", action="append")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    args.source = os.path.abspath(args.source)
    if not os.environ.get("DISPLAY"):
        print("SKIPPED: no X display (run the suite through scripts/test.sh)", file=sys.stderr)
        sys.exit(SKIPPED)
    env = dict(os.environ, PATH=args.build + os.pathsep + os.environ["PATH"])
    pages = args.page or pages_in_order(args.source)
    if pages is None:
        missing = [p for p in PAGES if not os.path.exists(os.path.join(args.source, p))]
        sys.exit(f"FAIL: no page {', '.join(missing)}; mend PAGES in {__file__}")
    ok = True
    with tempfile.TemporaryDirectory() as workdir:
        os.symlink(args.build, os.path.join(workdir, "build"))
        os.symlink(os.path.join(args.source, "examples"), os.path.join(workdir, "examples"))
        for path in pages:
            if not run_page(path, args, workdir, env):
                ok = False
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
