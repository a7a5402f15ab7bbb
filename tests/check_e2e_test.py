#!/usr/bin/env python3
"""clavimo-check end to end: the real checker runs the real simulator and fake learners'
programs (tests/fixtures/learners/learner.py) as a teacher would.

  single  the table of learners' behaviours with their result lines and statuses, the example
          tasks against a passing and a failing program, errors that stop a check, the evidence
          of --out and --junit, Ctrl+C, and checks side by side on port 9999
  class   --class over a folder of learners with -j 4: the table, the exit statuses,
          results.csv, junit.xml, and index.html opened in headless Chromium
  bare    where no namespace can be made (as in a container that forbids them): 9999 when it
          is free, else a free port with the note, and the program's tree still ended
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import zlib

FAILURES = []


def expect(condition, what):
    if not condition:
        FAILURES.append(what)
        print("FAILED:", what, file=sys.stderr)


def check(args, task, program, extra=(), timeout=60):
    command = [args.check, "--simulator", args.simulator, *extra, task, "--", *program]
    done = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
    return done.returncode, done.stdout, done.stderr


def learner(args, behaviour, *more):
    return [sys.executable, os.path.join(args.source, "tests/fixtures/learners/learner.py"),
            behaviour, *more]


STATE = r"last_byte=\S+ leds=[01]{8} lit_pins=\S+ phase=-?\d+ position=-?\d+ floor=\S+ " \
        r"error_shown=[01] refused=\d+ bytes=\d+ clients=\d+ connected=[01] stopped=[01]"

# Behaviour, expected status, the result line as a pattern (floor2_quick.yaml).
LEARNERS = [
    ("correct", 0, r"PASS Floor two"),
    ("hard-codes-9999", 0, r"PASS Floor two"),
    ("leaves-a-child-behind", 0, r"PASS Floor two"),
    ("off-by-one", 1, r"FAIL Floor two: step 2 \(lift at floor 2\): expected floor=2, seen the "
     r"program ended \(status 0\) without it; state: " + STATE.replace(r"position=-?\d+",
                                                                       "position=277")),
    ("never-sends-255", 1, r"FAIL Floor two: step 3 \(ends with 255\): expected a leave by 255, "
     r"seen a leave by closed"),
    ("hangs-before-connecting", 1, r"FAIL Floor two: step 1 \(wait-client\): expected a client "
     r"connected, seen nothing within 2 s; state: " + STATE),
    ("hangs-after-connecting", 1, r"FAIL Floor two: step 3 \(ends with 255\): expected a leave "
     r"by 255, seen nothing within 2 s; state: .*position=278 floor=2 .*connected=1 .*"),
    ("sends-0", 1, r"FAIL Floor two: step 3 \(ends with 255\): expected a leave by 255, seen "
     r"serving stopped by byte 0"),
    ("runaway", 1, r"FAIL Floor two: step 3 \(ends with 255\): expected a leave by 255, seen "
     r"\d+ data bytes, more than max-bytes \(10000\)"),
    ("crashes", 1, r"FAIL Floor two: step 2 \(lift at floor 2\): expected floor=2, seen the "
     r"program ended \(ended by signal SIGABRT\) without it; state: .*position=101 .*"),
    ("wrong-port", 1, r"FAIL Floor two: step 1 \(wait-client\): expected a client connected, "
     r"seen the program ended \(status 1\) without it; state: " + STATE),
]


def processes_with(token):
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if token.encode() in f.read():
                    found.append(int(pid))
        except OSError:
            pass
    return found


def single(args):
    quick = os.path.join(args.source, "tests/fixtures/floor2_quick.yaml")
    for behaviour, status, pattern in LEARNERS:
        token = f"token-{behaviour}-{os.getpid()}"
        began = time.monotonic()
        code, out, err = check(args, quick, learner(args, behaviour, token))
        took = time.monotonic() - began
        expect(code == status, f"{behaviour}: status {code}, not {status}: {out}{err}")
        expect(re.fullmatch(pattern + "\n", out) is not None,
               f"{behaviour}: the line {out!r} is not {pattern!r}")
        expect(took < 8 + 5, f"{behaviour}: took {took:.1f} s, past the task's limit")
        expect(processes_with(token) == [], f"{behaviour}: its processes outlived the check")

    tasks = os.path.join(args.source, "examples/tasks")
    examples = [
        ("floor2.yaml", [sys.executable, f"{tasks}/floor2_pass.py"],
         [sys.executable, f"{tasks}/floor2_fail.py"], "Floor two", "2 (lift at floor 2)"),
        ("blink.yaml", [args.blink], [sys.executable, f"{tasks}/blink_fail.py"],
         "Blink LED 0", "3 (four blinks at 500 ms)"),
        ("third_to_first.yaml", [sys.executable, f"{tasks}/third_to_first_pass.py"],
         [sys.executable, f"{tasks}/third_to_first_fail.py"], "Third floor down to the first",
         "2 (lift at floor 1)"),
    ]
    for task, passing, failing, name, step in examples:
        code, out, err = check(args, f"{tasks}/{task}", passing)
        expect((code, out) == (0, f"PASS {name}\n"), f"{task} passing: {code} {out}{err}")
        code, out, err = check(args, f"{tasks}/{task}", failing)
        expect(code == 1 and out.startswith(f"FAIL {name}: step {step}: expected "),
               f"{task} failing: {code} {out}{err}")

    # Every step kind; a screenshot saved, then compared with in another run.
    scratch = tempfile.mkdtemp(prefix="clavimo-check-test-")
    fixtures = os.path.join(args.source, "tests/fixtures")
    shots = os.path.join(scratch, "shots")
    code, out, err = check(args, f"{fixtures}/every_step.yaml", learner(args, "correct"),
                           ["--out", shots])
    expect((code, out) == (0, "PASS Every step\n"), f"every step: {code} {out}{err}")
    code, out, _ = check(args, f"{fixtures}/every_step.yaml", learner(args, "never-sends-255"))
    expect(code == 1 and re.fullmatch(
        r"FAIL Every step: step 4 \(expect-bytes\): expected bytes ending with \[8, 1, 2, 255\], "
        r"seen 278 bytes \[1, 2, 4, 8, .* 4, 8, 1, 2\]\n", out) is not None,
        f"expect-bytes failing: {out}")
    task_copy = os.path.join(scratch, "same_picture.yaml")
    shutil.copy(f"{fixtures}/same_picture.yaml", task_copy)
    shutil.copy(os.path.join(shots, "end.png"), os.path.join(scratch, "reference.png"))
    code, out, err = check(args, task_copy, learner(args, "correct"),
                           ["--out", os.path.join(scratch, "same")])
    expect((code, out) == (0, "PASS Same picture\n"), f"same picture: {code} {out}{err}")
    code, out, _ = check(args, task_copy, learner(args, "off-by-one"),
                         ["--out", os.path.join(scratch, "other")])
    expect(code == 1 and re.fullmatch(
        r"FAIL Same picture: step 2 \(take-screenshot\): expected the image of reference.png, "
        r"seen \d+ differing pixels, the first at \d+,\d+\n", out) is not None,
        f"another picture: {out}")

    # Could not check: status 2 and one line.
    bad = os.path.join(scratch, "bad.yaml")
    with open(bad, "w") as f:
        f.write("name: t\nversion: 1\nsteps:\n  - delay: 10\n")
    code, out, _ = check(args, bad, learner(args, "correct"))
    expect((code, out) == (2, f"{bad}:4:12: delay: '10' is not a duration with its unit "
                              "(500ms, 10s, 2min)\n"), f"bad task: {code} {out}")
    code, out, _ = check(args, quick, [os.path.join(scratch, "missing-program")])
    expect((code, out) == (2, f"ERROR Floor two: {scratch}/missing-program: program not found "
                              "or not executable\n"), f"missing program: {code} {out}")
    code, out, _ = check(args, quick, learner(args, "correct"), ["--simulator", "/bin/false"])
    expect(code == 2 and out.startswith("ERROR Floor two: the simulator did not start"),
           f"no simulator: {code} {out}")

    # The evidence of a failed check.
    out_dir = os.path.join(scratch, "out")
    junit = os.path.join(scratch, "junit.xml")
    code, out, _ = check(args, quick, learner(args, "off-by-one"), ["--out", out_dir,
                                                                    "--junit", junit])
    expect(code == 1, f"evidence run: {code} {out}")
    for name in ["trace.txt", "run.vcd", "state.json", "screenshot.png", "run.gif",
                 "stdout.txt", "stderr.txt", "result.json"]:
        expect(os.path.exists(os.path.join(out_dir, name)), f"--out has no {name}")
    with open(os.path.join(out_dir, "result.json")) as f:
        result = json.load(f)
    expect((result["score"], result["max_score"]) == (1, 5), f"result.json score: {result}")
    expect([t["status"] for t in result["tests"]] ==
           ["passed", "failed", "failed", "failed", "failed"], f"result.json tests: {result}")
    expect(result["tests"][1]["name"] == "step 2 (lift at floor 2)" and
           "seen the program ended" in result["tests"][1]["output"], "result.json step 2")
    with open(os.path.join(out_dir, "state.json")) as f:
        state = json.load(f)
    expect(state["position"] == 277 and state["last_byte"] == 1,
           f"state.json is not the state the program left: {state}")
    with open(os.path.join(out_dir, "run.gif"), "rb") as f:
        expect(f.read(6) == b"GIF89a", "run.gif is no GIF")
    with open(os.path.join(out_dir, "trace.txt")) as f:
        trace = f.read()
    expect(trace.count("event=byte") == 277 and "event=leave reason=255" in trace,
           "the trace is not the program's run")
    with open(junit) as f:
        xml = f.read()
    expect('<testsuite name="Floor two" tests="1" failures="1" errors="0"' in xml and
           "<failure message=\"FAIL Floor two: step 2" in xml, f"junit: {xml}")

    # Ctrl+C ends the program's tree and the check, with status 2.
    token = f"token-interrupted-{os.getpid()}"
    floor2 = os.path.join(tasks, "floor2.yaml")
    running = subprocess.Popen([args.check, "--simulator", args.simulator, floor2, "--",
                                *learner(args, "hangs-after-connecting", token)],
                               stdout=subprocess.PIPE, text=True)
    time.sleep(1.5)
    expect(processes_with(token) != [], "the hanging program did not start")
    running.send_signal(signal.SIGINT)
    out, _ = running.communicate(timeout=10)
    expect(running.returncode == 2 and out.endswith("ERROR Floor two: interrupted\n"),
           f"interrupted: {running.returncode} {out!r}")
    time.sleep(0.2)
    expect(processes_with(token) == [], "the program outlived an interrupted check")

    # Side by side, each with its own port 9999, where private networks can be made.
    if subprocess.run(["unshare", "-Urn", "true"]).returncode != 0:
        print("no private network here: side by side on 9999 not tried", file=sys.stderr)
        shutil.rmtree(scratch)
        return
    runs = [subprocess.Popen([args.check, "--simulator", args.simulator, quick, "--",
                              *learner(args, "hard-codes-9999")], stdout=subprocess.PIPE,
                             text=True) for _ in range(4)]
    for run in runs:
        out, _ = run.communicate(timeout=30)
        expect((run.returncode, out) == (0, "PASS Floor two\n"),
               f"side by side: {run.returncode} {out}")
    shutil.rmtree(scratch)


def png_pixels(path):
    """(width, height, rows of RGB tuples) of an 8-bit RGB or RGBA PNG."""
    with open(path, "rb") as f:
        data = f.read()
    at, idat, width, height, channels = 8, b"", 0, 0, 3
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            channels = {2: 3, 6: 4}[colour]
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc
                                      else corner)) & 255
        rows.append([tuple(line[x * channels:x * channels + 3]) for x in range(width)])
        previous = line
    return width, height, rows


def chromium(args, url, *what):
    profile = tempfile.mkdtemp(prefix="clavimo-check-chromium-")
    command = [args.chromium, "--headless", "--disable-gpu", "--no-first-run",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               f"--user-data-dir={profile}", *what, url]
    if os.geteuid() == 0:
        command.insert(1, "--no-sandbox")
    done = subprocess.run(command, capture_output=True, text=True, timeout=120)
    shutil.rmtree(profile, ignore_errors=True)
    return done


def klass(args):
    scratch = tempfile.mkdtemp(prefix="clavimo-check-class-")
    folder = os.path.join(scratch, "class")
    behaviours = {"ada": "correct", "bea": "off-by-one", "cy": "hangs-after-connecting",
                  "dan": "sends-0", "eve": "hard-codes-9999", "fay": "crashes",
                  "gus": "never-sends-255", "hal": None}
    for name, behaviour in behaviours.items():
        os.makedirs(os.path.join(folder, name))
        if behaviour is None:
            continue  # no program at all: could not be checked
        program = os.path.join(folder, name, "run.sh")
        with open(program, "w") as f:
            f.write(f"#!/bin/sh\nexec {sys.executable} "
                    f"{args.source}/tests/fixtures/learners/learner.py {behaviour}\n")
        os.chmod(program, 0o755)
    report = os.path.join(scratch, "report")
    quick = os.path.join(args.source, "tests/fixtures/floor2_quick.yaml")
    code, out, err = check(args, quick, ["{dir}/run.sh"],
                           ["--class", folder, "-j", "4", "--report", report], timeout=120)
    expect(code == 2, f"a learner could not be checked: status {code}: {out}{err}")
    table = out.splitlines()
    expect(table[0].split() == ["learner", "result", "seconds", "failing", "step"],
           f"table header: {table[0]}")
    expect([line.split()[:2] for line in table[1:]] ==
           [["ada", "PASS"], ["bea", "FAIL"], ["cy", "FAIL"], ["dan", "FAIL"], ["eve", "PASS"],
            ["fay", "FAIL"], ["gus", "FAIL"], ["hal", "ERROR"]], f"table: {out}")

    import csv
    with open(os.path.join(report, "results.csv"), newline="") as f:
        rows = list(csv.reader(f))
    expect(rows[0] == ["learner", "result", "failed_step", "expected", "seen", "seconds"],
           f"CSV header: {rows[0]}")
    by_name = {row[0]: row for row in rows[1:]}
    expect(list(by_name) == sorted(behaviours), f"CSV learners: {list(by_name)}")
    expect(by_name["ada"][1:5] == ["PASS", "", "", ""], f"CSV pass row: {by_name['ada']}")
    expect(by_name["bea"][1:4] == ["FAIL", "2 (lift at floor 2)", "floor=2"],
           f"CSV fail row: {by_name['bea']}")
    expect(by_name["dan"][1:5] == ["FAIL", "3 (ends with 255)", "a leave by 255",
                                   "serving stopped by byte 0"], f"CSV: {by_name['dan']}")
    expect(by_name["hal"][1] == "ERROR" and "program not found" in by_name["hal"][4],
           f"CSV error row: {by_name['hal']}")
    for row in rows[1:]:
        expect(re.fullmatch(r"\d+\.\d", row[5]) is not None, f"CSV seconds: {row}")
    with open(os.path.join(report, "junit.xml")) as f:
        xml = f.read()
    expect('tests="8" failures="5" errors="1"' in xml, f"junit.xml counts: {xml[:300]}")

    index = os.path.join(report, "index.html")
    with open(index) as f:
        html = f.read()
    expect(re.search(r"(src|href)=\"(https?:)?//", html) is None, "the page reaches the network")
    expect(re.search(r"src=\"(?!data:image/png;base64,)", html) is None,
           "a picture the page does not hold itself")
    dom = chromium(args, "file://" + index, "--dump-dom")
    expect(dom.returncode == 0, f"chromium --dump-dom: {dom.stderr[-500:]}")
    rows_shown = re.findall(r"<tr class=\"(PASS|FAIL|ERROR)\"><td>([a-z]+)</td>", dom.stdout)
    expect([r[1] for r in rows_shown] == sorted(behaviours), f"page rows: {rows_shown}")
    expect(dom.stdout.count('alt="final screenshot"') == 7, "a thumbnail per learner checked")
    shot = os.path.join(scratch, "report.png")
    done = chromium(args, "file://" + index, f"--screenshot={shot}", "--window-size=1400,2400")
    expect(done.returncode == 0 and os.path.exists(shot), f"chromium --screenshot: {done.stderr}")
    if os.path.exists(shot):
        width, height, rows_of_pixels = png_pixels(shot)
        colours = {p for row in rows_of_pixels[::4] for p in row[::4]}
        expect((width, height) == (1400, 2400), f"screenshot size {width} x {height}")
        # The result cells' colours, and the simulator's light grey of a thumbnail.
        for colour, what in [((0xbb, 0xff, 0xbb), "a PASS cell"), ((0xff, 0xbb, 0xbb),
                             "a FAIL cell"), ((0xff, 0xdd, 0xbb), "an ERROR cell")]:
            expect(colour in colours, f"the rendered page shows no {what}")

    # Every learner passing: status 0.
    for name in ["bea", "cy", "dan", "fay", "gus", "hal"]:
        shutil.rmtree(os.path.join(folder, name))
    code, out, err = check(args, quick, ["{dir}/run.sh"], ["--class", folder, "-j", "2"])
    expect(code == 0 and out.count(" PASS ") == 2, f"all passing: {code} {out}{err}")
    shutil.rmtree(scratch)


# Run as root of a user namespace of its own with a network of its own, where no further user
# namespace may be made (its limit set to 0) and no capability is left to make a network: what
# a locked-down container gives a checker.
NO_NAMESPACES = ["unshare", "--user", "--map-root-user", "--net", "sh", "-c",
                 'ip link set lo up && echo 0 >/proc/sys/user/max_user_namespaces && '
                 'exec setpriv --bounding-set=-all --inh-caps=-all "$@"', "no-namespaces"]


def bare(args):
    if not args.inside:
        if subprocess.run(["unshare", "-Urn", "true"]).returncode != 0:
            print("no namespaces here: the checker meets the locked-down case anyway",
                  file=sys.stderr)
        else:
            return subprocess.run([*NO_NAMESPACES, sys.executable, *sys.argv, "--inside"]).returncode
    quick = os.path.join(args.source, "tests/fixtures/floor2_quick.yaml")
    for behaviour in ["hard-codes-9999", "leaves-a-child-behind"]:
        token = f"token-bare-{behaviour}-{os.getpid()}"
        code, out, err = check(args, quick, learner(args, behaviour, token))
        expect((code, out, err) == (0, "PASS Floor two\n", ""),
               f"9999 free, {behaviour}: {code} {out}{err}")
        expect(processes_with(token) == [], f"9999 free, {behaviour}: its processes outlived it")

    taken = socket.socket()
    taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    taken.bind(("127.0.0.1", 9999))
    taken.listen(16)
    note = (r"note: no private network namespace can be made here \(.+\), and port 9999 is "
            r"taken: a program that hard-codes 9999 cannot be checked now \(CLAVIMO_PORT and "
            r"\{port\} still tell the port\)\n")
    code, out, err = check(args, quick, learner(args, "correct"))
    expect(code == 0 and out == "PASS Floor two\n" and re.fullmatch(note, err) is not None,
           f"9999 taken, CLAVIMO_PORT: {code} {out}{err}")
    code, out, err = check(args, quick, learner(args, "hard-codes-9999"))
    expect(code == 1 and out.startswith("FAIL Floor two: step 1 (wait-client): ") and
           re.fullmatch(note, err) is not None, f"9999 taken, hard-coded: {code} {out}{err}")
    taken.close()
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--check", required=True)
    parser.add_argument("--simulator", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--blink", help="the built blink_pass.c")
    parser.add_argument("--chromium", default="chromium")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("part", choices=["single", "class", "bare"])
    args = parser.parse_args()
    if args.part == "bare" and not args.inside:
        return bare(args)
    {"single": single, "class": klass, "bare": bare}[args.part](args)
    if FAILURES:
        print(f"{len(FAILURES)} failed", file=sys.stderr)
        return 1
    print("all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
