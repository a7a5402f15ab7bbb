#!/usr/bin/env python3
"""clavimo-check.exe under Wine, as a teacher on Windows runs it: the example tasks against
their C learners' programs built for Windows, one check at a time on port 9999 (a program that
hard-codes 9999 passes); with 9999 taken, the one-line note and a CLAVIMO_PORT program that
still passes; a program that hangs with a child of its own, ended at the check's limit with
no process left behind; Ctrl+C; --out's evidence; a picture compared with one taken before;
awkward arguments, and output past the 1 MiB cap; a class side by side on free ports; a bad task file and a missing program.
Windows has no private network, so this test takes port 9999 for itself (ctest's port9999
lock) and runs in the wineserver scripts/test-windows.sh started.

Usage: wine_check_test.py WINE64 CHECK_EXE SOURCE_DIR EXE_DIR LEARNER_EXE
EXE_DIR holds example_task_NAME.exe for each C program of examples/tasks/ and
example_lift_first_floor.exe; LEARNER_EXE is tests/wine_check_test_learner.c built.
"""
import csv
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

failures = []

# Wine starts its own processes with a program's first start: a check's first second is slow.
CHECK_TIMEOUT_S = 120


def expect(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what, flush=True)


def check(args, task, program, extra=(), env=None):
    began = time.monotonic()
    run = subprocess.run([args.wine, args.check, *extra, task, "--", *program],
                         stdin=subprocess.DEVNULL, capture_output=True, text=True,
                         timeout=CHECK_TIMEOUT_S, env=env)
    return run, time.monotonic() - began


def processes_with(token):
    """The learner's processes: Linux ones whose command line holds the token (Wine's are Linux
    processes), other than the check's own, which has it among its arguments."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                line = f.read()
        except OSError:
            continue
        if token.encode() in line and b"clavimo-check" not in line:
            found.append(int(pid))
    return found


def gone_soon(token, seconds=3):
    """No learner's process left: Wine ends a Windows process's Linux process a little after
    Windows counts it ended, so a moment is allowed."""
    deadline = time.monotonic() + seconds
    while processes_with(token) and time.monotonic() < deadline:
        time.sleep(0.1)
    return processes_with(token) == []


def exe(args, name):
    return os.path.join(args.exes, name + ".exe")


def example_tasks(args, tasks):
    """Each example task with its passing and its failing C program, on 9999 as it is free."""
    cases = [
        ("floor2", "Floor two", r"step 2 \(lift at floor 2\): expected floor=2, seen the "
         r"program ended \(status 0\) without it; state: .*position=277 "),
        ("blink", "Blink LED 0", r"step 3 \(four blinks at 500 ms\): expected LED 0 changes "
         r"\[1, 0, 1, 0, 1, 0, 1, 0\] every 500 ms \+- 100 ms, seen change 2 came \d+ ms "
         r"after change 1"),
        ("third_to_first", "Third floor down to the first", r"step 2 \(lift at floor 1\): "
         r"expected floor=1, seen the program ended \(status 0\) without it; state: "
         r".*position=556 floor=4 "),
    ]
    for task, name, failing in cases:
        path = os.path.join(tasks, task + ".yaml")
        run, _ = check(args, path, [exe(args, f"example_task_{task}_pass")])
        expect(run.returncode == 0 and run.stdout == f"PASS {name}\n" and run.stderr == "",
               f"{task} pass: {run.returncode} {run.stdout!r} {run.stderr!r}")
        run, _ = check(args, path, [exe(args, f"example_task_{task}_fail")])
        expect(run.returncode == 1 and re.fullmatch(f"FAIL {name}: {failing}.*\n", run.stdout),
               f"{task} fail: {run.returncode} {run.stdout!r} {run.stderr!r}")
    # The README's example hard-codes 9999 (it takes a port only as an argument).
    run, _ = check(args, os.path.join(tasks, "third_to_first.yaml"),
                   [exe(args, "example_lift_first_floor")])
    expect(run.returncode == 0 and run.stdout == "PASS Third floor down to the first\n",
           f"hard-codes 9999: {run.returncode} {run.stdout!r} {run.stderr!r}")


def port_taken(args, tasks):
    """9999 held by another program: a free port, the note, and CLAVIMO_PORT still works."""
    holder = socket.socket()
    # The checks before have left their connections to 9999 in TIME_WAIT.
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind(("0.0.0.0", 9999))
    holder.listen(1)
    try:
        run, _ = check(args, os.path.join(tasks, "floor2.yaml"),
                       [exe(args, "example_task_floor2_pass")])
    finally:
        holder.close()
    note = ("note: Windows has no private network for a check, and port 9999 is taken: a "
            "program that hard-codes 9999 cannot be checked now (CLAVIMO_PORT and {port} still "
            "tell the port)\n")
    expect(run.returncode == 0 and run.stdout == "PASS Floor two\n" and run.stderr == note,
           f"9999 taken: {run.returncode} {run.stdout!r} {run.stderr!r}")


def write(path, text):
    with open(path, "w") as f:
        f.write(text)
    return path


def hanging(args, scratch):
    """A program that starts a child and hangs: both end at the limit, and nothing is left."""
    task = write(os.path.join(scratch, "hang.yaml"),
                 "name: Hang\nversion: 1\nlimits: {timeout: 4s}\nsteps:\n  - wait-client: 10s\n")
    token = f"token-hang-{os.getpid()}"
    run, seconds = check(args, task, [args.learner, "hang", token])
    expect(run.returncode == 1 and re.fullmatch(
        r"FAIL Hang: step 1 \(wait-client\): expected a client connected, seen the check's time "
        r"limit \(4 s\) ran out; state: .*clients=0 .*\n", run.stdout),
        f"hang: {run.returncode} {run.stdout!r} {run.stderr!r}")
    expect(seconds < 4 + 10, f"hang: the check took {seconds:.1f} s with a limit of 4 s")
    expect(gone_soon(token), "hang: the program or its child outlived the check")

    # Ctrl+C (Wine gives SIGINT to the program as the console's Ctrl+C) ends the tree too.
    token = f"token-interrupted-{os.getpid()}"
    task = write(os.path.join(scratch, "hang-long.yaml"),
                 "name: Hang\nversion: 1\nlimits: {timeout: 60s}\nsteps:\n  - wait-client: 60s\n")
    # Under load Wine now and then reports such an end as SIGKILL after the checker has printed
    # its line (seen once in a Wine phase beside other work, never alone): one such run is tried
    # again, and the second must give the status.
    for attempt in range(2):
        running = subprocess.Popen([args.wine, args.check, task, "--",
                                    args.learner, "hang", token],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 30
        while len(processes_with(token)) < 2 and time.monotonic() < deadline:
            time.sleep(0.2)
        expect(len(processes_with(token)) == 2,
               "interrupt: the program and its child did not start")
        running.send_signal(signal.SIGINT)
        out, _ = running.communicate(timeout=30)
        expect(gone_soon(token), "interrupt: the program outlived the check")
        if running.returncode != -signal.SIGKILL or attempt == 1:
            break
        print(f"Wine reported SIGKILL for the interrupted check ({out!r}); trying again")
    expect(running.returncode == 2 and out.endswith("ERROR Hang: interrupted\n"),
           f"interrupt: {running.returncode} {out!r}")


def evidence(args, tasks, scratch):
    """--out keeps the program's output, the trace, the state and a GIF, as on Linux."""
    out = os.path.join(scratch, "evidence")
    run, _ = check(args, os.path.join(tasks, "floor2.yaml"),
                   [exe(args, "example_task_floor2_pass")], extra=("--out", out))
    expect(run.returncode == 0, f"--out: {run.returncode} {run.stdout!r} {run.stderr!r}")
    for name in ("trace.txt", "run.vcd", "state.json", "screenshot.png", "run.gif",
                 "result.json", "check.json", "stdout.txt", "stderr.txt"):
        expect(os.path.exists(os.path.join(out, name)), f"--out: no {name}")
    state = os.path.join(out, "state.json")
    if os.path.exists(state):
        with open(state) as f:
            position = json.load(f).get("position")
        expect(position == 278, f"--out: state.json gives position {position}, not the end's 278")
    if os.path.exists(os.path.join(out, "run.gif")):
        with open(os.path.join(out, "run.gif"), "rb") as f:
            expect(f.read(6) == b"GIF89a", "--out: run.gif is no GIF")


def same_picture(args, tasks, scratch):
    """take-screenshot against a reference that an earlier check's --out kept: the same end
    passes, another end fails with where the pictures differ."""
    reference = os.path.join(scratch, "evidence", "screenshot.png")
    if not os.path.exists(reference):
        return  # evidence() has said why
    task = os.path.join(scratch, "same_picture.yaml")
    shutil.copy(os.path.join(args.source, "tests", "fixtures", "same_picture.yaml"), task)
    shutil.copy(reference, os.path.join(scratch, "reference.png"))
    for program, status, line in (
            ("pass", 0, r"PASS Same picture\n"),
            ("fail", 1, r"FAIL Same picture: step 2 \(take-screenshot\): expected the image of "
                        r"reference.png, seen \d+ differing pixels, the first at \d+,\d+\n")):
        out = os.path.join(scratch, f"picture-{program}")
        # Once, in a Wine phase on a busy machine, Wine ended such a check by SIGSEGV after it
        # had printed its whole line (not seen in 16 runs alone): such a run is tried again, and
        # the second must give the status.
        for attempt in range(2):
            run, _ = check(args, task, [exe(args, f"example_task_floor2_{program}")],
                           extra=("--out", out))
            if run.returncode not in (-signal.SIGSEGV, -signal.SIGKILL) or attempt == 1:
                break
            print(f"Wine ended the check by signal {-run.returncode} ({run.stdout!r}); "
                  "trying again")
        expect(run.returncode == status and re.fullmatch(line, run.stdout) is not None,
               f"same picture, {program}: {run.returncode} {run.stdout!r} {run.stderr!r}")


def arguments_and_output(args, scratch):
    """The program's arguments reach it whole through its command line ({port} replaced), and
    its output is kept up to 1 MiB a stream without blocking it."""
    task = write(os.path.join(scratch, "exit.yaml"),
                 "name: Exit\nversion: 1\nsteps:\n  - expect-exit: {status: 0, timeout: 30s}\n")
    awkward = ["", "two words", 'say "hi"', "C:\\Program Files\\", 'a\\"b', "port {port}"]
    out = os.path.join(scratch, "arguments")
    run, _ = check(args, task, [args.learner, "arguments", *awkward], extra=("--out", out))
    expect(run.returncode == 0, f"arguments: {run.returncode} {run.stdout!r} {run.stderr!r}")
    with open(os.path.join(out, "stdout.txt"), "rb") as f:
        given = f.read().decode()
    expected = "".join(f"[{a.replace('{port}', '9999')}]\n" for a in awkward)
    expect(given == expected, f"arguments: the program got {given!r}, not {expected!r}")

    out = os.path.join(scratch, "flood")
    run, seconds = check(args, task, [args.learner, "flood"], extra=("--out", out))
    expect(run.returncode == 0 and seconds < 30, f"flood: {run.returncode} {run.stdout!r} "
           f"{run.stderr!r} in {seconds:.1f} s")
    for name in ("stdout.txt", "stderr.txt"):
        path = os.path.join(out, name)
        size = os.path.getsize(path) if os.path.exists(path) else -1
        expect(size == 1 << 20, f"flood: {name} holds {size} bytes, not 1 MiB")


def a_class(args, tasks, scratch):
    """A class side by side, each check on a free port: the note once, the table, the CSV."""
    folder = os.path.join(scratch, "class")
    for learner, program in (("ann", "pass"), ("bob", "fail"), ("cid", "pass")):
        os.makedirs(os.path.join(folder, learner))
        shutil.copy(exe(args, f"example_task_floor2_{program}"),
                    os.path.join(folder, learner, "learner.exe"))
    report = os.path.join(scratch, "report")
    run, _ = check(args, os.path.join(tasks, "floor2.yaml"), ["{dir}/learner.exe"],
                   extra=("--class", folder, "-j", "3", "--report", report))
    note = ("note: Windows has no private network for a check, and the checks of a class run "
            "side by side, each simulator on a free port: a program that hard-codes 9999 cannot "
            "be checked (CLAVIMO_PORT and {port} still tell the port)\n")
    rows = [line.split()[:2] for line in run.stdout.splitlines()[1:]]
    expect(run.returncode == 1 and run.stderr == note and
           rows == [["ann", "PASS"], ["bob", "FAIL"], ["cid", "PASS"]],
           f"class: {run.returncode} {run.stdout!r} {run.stderr!r}")
    with open(os.path.join(report, "results.csv"), newline="") as f:
        results = [(r["learner"], r["result"], r["failed_step"]) for r in csv.DictReader(f)]
    expect(results == [("ann", "PASS", ""), ("bob", "FAIL", "2 (lift at floor 2)"),
                       ("cid", "PASS", "")], f"class: results.csv {results}")


def cannot_check(args, scratch):
    bad = write(os.path.join(scratch, "bad.yaml"),
                "name: t\nversion: 1\ncolour: red\nsteps: [delay: 1s]\n")
    run, _ = check(args, bad, [exe(args, "example_task_floor2_pass")])
    expect(run.returncode == 2 and run.stdout == bad + ":3:1: unknown key 'colour' in the task "
           "(known: limits, name, start, steps, version)\n",
           f"bad task file: {run.returncode} {run.stdout!r}")
    good = write(os.path.join(scratch, "good.yaml"),
                 "name: T\nversion: 1\nsteps: [delay: 1s]\n")
    run, _ = check(args, good, ["no-such-program-here"])
    expect(run.returncode == 2 and run.stdout == "ERROR T: no-such-program-here: program not "
           "found or not executable\n", f"missing program: {run.returncode} {run.stdout!r}")


def main():
    if len(sys.argv) != 6:
        print(__doc__)
        return 2
    args = type("Args", (), {})()
    args.wine, args.check, args.source, args.exes, args.learner = sys.argv[1:]
    if not args.wine:
        print("no wine64 found: run through the Windows build's ctest (scripts/test-windows.sh)")
        return 77
    tasks = os.path.join(args.source, "examples", "tasks")
    with tempfile.TemporaryDirectory() as scratch:
        cannot_check(args, scratch)
        example_tasks(args, tasks)
        port_taken(args, tasks)
        hanging(args, scratch)
        evidence(args, tasks, scratch)
        same_picture(args, tasks, scratch)
        arguments_and_output(args, scratch)
        a_class(args, tasks, scratch)
    print(f"{len(failures)} failures" if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
