#!/usr/bin/env python3
"""Server refusal: the agent in the console reads one log file written at a steady rate and sends every line
to the tests' fake central server (fake_central_server) on 127.0.0.1, which accepts batches for a while, then
answers 413 (too large) to every batch for a period, then accepts them again. Every line carries its number;
the lines of the batches that the server accepted give the exact counts of lost, duplicated and reordered
lines.

Prints the counts, the server's 413 answers (how often the agent tried while refused) and the agent's
"Dropping the event" and "Delivery waits behind" warnings.

Usage: scripts/server-refusal.py [--rate 500] [--before 10] [--refuse 60] [--after 20]
                                 [--agent PATH --server PATH] [--keep]
Without --agent and --server it takes tqwinsvc and fake_central_server from build/rel (g++, Release):
  cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DTQ_BUILD_TESTS=ON
  cmake --build build/rel --target tqwinsvc fake_central_server
"""

import argparse
import os
import signal
import subprocess
import tempfile
import time

from numbered import CentralServer, Writer, agent_log, counts, keep_or_remove, wait_for_log

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rate", type=int, default=500, help="lines per second")
    parser.add_argument("--before", type=float, default=10, help="seconds of accepted batches first")
    parser.add_argument("--refuse", type=float, default=60, help="seconds of 413 to every batch")
    parser.add_argument("--after", type=float, default=20, help="seconds of writing once batches are accepted again")
    parser.add_argument("--agent", default=os.path.join(ROOT, "build", "rel", "bin", "tqwinsvc"))
    parser.add_argument("--server", default=os.path.join(ROOT, "build", "rel", "bin", "fake_central_server"))
    parser.add_argument("--keep", action="store_true", help="keep the folders of the run")
    args = parser.parse_args()

    root = tempfile.mkdtemp(prefix="tq-refusal-")
    data, logs = os.path.join(root, "data"), os.path.join(root, "logs")
    log_dir = os.path.join(data, "log")
    os.makedirs(data, mode=0o700)
    os.makedirs(logs)
    server = CentralServer(args.server)
    with open(os.path.join(data, "tqagent.ini"), "w") as ini:
        ini.write("[server]\nhostname = 127.0.0.1\nport = %d\nssl = no\n\n" % server.port)
        ini.write("[filelog|refusal]\ndirectory = %s\ninclude = app.log\n" % logs)
    live = os.path.join(logs, "app.log")
    open(live, "w").close()
    agent = subprocess.Popen([args.agent, "--console", "--datadir", data, "--logdir", log_dir],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for_log(log_dir, "Subscribed to channel <refusal>", agent, 60)
        writer = Writer(live, args.rate, chunk=10)
        writer.start()
        time.sleep(args.before)
        server.refuse(True)
        refused_at = time.monotonic()
        time.sleep(args.refuse)
        server.refuse(False)
        accepted_at = time.monotonic()
        written_when_accepted = writer.seq
        time.sleep(args.after)
        written = writer.stop()
        # Until every line is there and nothing more comes for a while, or nothing comes for long.
        server.wait_quiet(quiet=60, limit=900, until=lambda seqs: len(set(seqs)) >= written)
        agent.send_signal(signal.SIGTERM)
        agent.wait(timeout=60)
    finally:
        if agent.poll() is None:
            agent.kill()
            agent.wait()
        time.sleep(0.5)
        server.stop()

    seqs, refusals = server.snapshot(), server.refusal_times()
    text = agent_log(log_dir)
    during = [t for t in refusals if refused_at <= t <= accepted_at + 1]
    gaps = [b - a for a, b in zip(during, during[1:])]
    print("refused for %.0f s after %.0f s of accepted batches, %d lines/s" % (args.refuse, args.before, args.rate))
    print(counts(seqs, written))
    caught_up = server.caught_up(written_when_accepted, accepted_at)
    print("413 answers %d (%.1f a second; longest gap %.1f s)  'Dropping the event' %d  'Delivery waits behind' %d" %
          (len(refusals), len(during) / args.refuse, max(gaps) if gaps else 0.0, text.count(b"Dropping the event"),
           text.count(b"Delivery waits behind")))
    print("the lines written until batches were accepted again: %s" %
          ("all delivered %.1f s later" % caught_up if caught_up is not None else "not all delivered"))
    keep_or_remove(root, args.keep)


if __name__ == "__main__":
    main()
