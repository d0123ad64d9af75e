#!/usr/bin/env python3
"""Rotation storm: the agent in the console reads a log file that is rotated hundreds of times while it is
written at a steady rate, and sends every line to the syslog receiver of the tests (syslog_sink) on
127.0.0.1. Every line carries its number; the receiver's lines give the exact counts of lost, duplicated
and reordered lines.

  rename        app.log is renamed to app.log.<n>, and the next write makes a new app.log
  copytruncate  app.log is copied to app.log.<n>, then emptied; writing goes on in it
  alternate     a copy-truncate and a rename by turns, one every 100 ms

Rotations come after 1 to 10 writes of --chunk lines (from a fixed random start, so a run can be repeated), so that many
files are renamed or copied within the agent's 200 ms hold of a new file; each comes right after a write
and is followed at once by the next. Nothing is written between a
copy and its truncation, so every line is in some file: a line that does not arrive was lost by the agent.
In the alternate mode a rotation comes every 100 ms instead (a copy-truncate first), so each rename follows a
copy-truncate within the hold of its copy.

Usage: scripts/rotation-storm.py [--mode rename|copytruncate|alternate|both] [--rotations 500] [--rate 2000]
                                 [--chunk 20] [--random-start 1] [--agent PATH --sink PATH] [--keep]
Without --agent and --sink it builds both (g++, Release) in build/storm. Takes about a minute per mode.
With STORM_DEBUG=1 the agent logs at debug level 2, and lost.txt and received.txt (the numbers missing,
and those received in arrival order) are written beside the run's folders, which --keep keeps.
"""

import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from numbered import Sink, keep_or_remove, tally, wait_for_log

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def build():
    build_dir = os.path.join(ROOT, "build", "storm")
    subprocess.run([os.path.join(ROOT, "scripts", "setup.sh")], check=True)
    subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DCMAKE_C_COMPILER=gcc", "-DCMAKE_CXX_COMPILER=g++", "-DTQ_BUILD_TESTS=ON"],
                   check=True, stdout=subprocess.DEVNULL)
    jobs = os.environ.get("TQ_JOBS", "4")
    subprocess.run(["cmake", "--build", build_dir, "-j", jobs, "--target", "tqwinsvc", "syslog_sink"], check=True)
    return os.path.join(build_dir, "bin", "tqwinsvc"), os.path.join(build_dir, "bin", "syslog_sink")


def storm(mode, logs, rotations, rate, chunk, random_start):
    """Writes numbered lines at the rate and rotates; returns the number of lines written."""
    rng = random.Random(random_start)
    live = os.path.join(logs, "app.log")
    pad = "x" * 40
    period = chunk / rate
    seq = 0
    done = 0
    writes_between = (lambda: max(1, round(0.1 / period))) if mode == "alternate" else (lambda: rng.randint(1, 10))
    next_rotation = writes_between()
    due = time.monotonic()
    while True:
        with open(live, "a") as f:
            f.write("".join("storm seq=%d %s\n" % (seq + i, pad) for i in range(chunk)))
        seq += chunk
        if done == rotations:
            return seq
        due += period
        next_rotation -= 1
        if next_rotation == 0:
            # Right after a write, and followed at once by the next one, as a logger that rotates does.
            done += 1
            rotated = "%s.%d" % (live, done)
            if mode == "rename" or (mode == "alternate" and done % 2 == 0):
                os.rename(live, rotated)
            else:
                shutil.copyfile(live, rotated)
                os.truncate(live, 0)
            next_rotation = writes_between()
            continue
        time.sleep(max(0.0, due - time.monotonic()))


def run(mode, args, agent_path, sink_path):
    root = tempfile.mkdtemp(prefix="tq-storm-")
    data, logs = os.path.join(root, "data"), os.path.join(root, "logs")
    os.makedirs(data)
    os.makedirs(logs)
    sink = Sink(sink_path)
    with open(os.path.join(data, "tqagent.ini"), "w") as ini:
        if os.environ.get("STORM_DEBUG"):
            ini.write("[logging]\ndebug_level = 2\n")
        ini.write("[server]\nproto = syslog\nhostname = 127.0.0.1\nport = %d\nssl = no\n\n" % sink.port)
        ini.write("[filelog|storm]\ndirectory = %s\ninclude = app.log*\n" % logs)
    open(os.path.join(logs, "app.log"), "w").close()  # there at the start: read from its end, which is 0
    log_dir = os.path.join(data, "log")
    agent = subprocess.Popen([agent_path, "--console", "--datadir", data, "--logdir", log_dir],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for_log(log_dir, "Subscribed to channel <storm>", agent, 60)

    started = time.monotonic()
    written = storm(mode, logs, args.rotations, args.rate, args.chunk, args.random_start)
    storm_seconds = time.monotonic() - started

    # Until every line is there and nothing more comes for a while, or nothing comes for long.
    sink.wait_quiet(quiet=30, limit=600, until=lambda seqs: len(set(seqs)) >= written)
    agent.send_signal(signal.SIGTERM)
    agent.wait(timeout=60)
    time.sleep(0.5)
    sink.stop()

    seqs = sink.snapshot()
    seen, lost, duplicated, reordered = tally(seqs, written)
    if os.environ.get("STORM_DEBUG"):
        with open(os.path.join(root, "lost.txt"), "w") as f:
            f.write(" ".join(str(s) for s in range(written) if s not in seen) + "\n")
        with open(os.path.join(root, "received.txt"), "w") as f:
            f.write(" ".join(str(s) for s in seqs) + "\n")
    print("%-13s rotations %d  lines %d in %.1f s (%.0f lines/s)  received %d  lost %d  duplicated %d  "
          "reordered %d" % (mode, args.rotations, written, storm_seconds, written / storm_seconds, len(seqs), lost,
                            duplicated, reordered))
    sys.stdout.flush()
    keep_or_remove(root, args.keep)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--mode", choices=["rename", "copytruncate", "alternate", "both"], default="both")
    parser.add_argument("--rotations", type=int, default=500)
    parser.add_argument("--rate", type=int, default=2000, help="lines per second")
    parser.add_argument("--chunk", type=int, default=20, help="lines per write")
    parser.add_argument("--random-start", type=int, default=1)
    parser.add_argument("--agent")
    parser.add_argument("--sink")
    parser.add_argument("--keep", action="store_true", help="keep the folders of the run")
    args = parser.parse_args()
    if bool(args.agent) != bool(args.sink):
        parser.error("--agent and --sink go together")
    agent, sink = (args.agent, args.sink) if args.agent else build()
    for mode in ["rename", "copytruncate"] if args.mode == "both" else [args.mode]:
        run(mode, args, agent, sink)


if __name__ == "__main__":
    main()
