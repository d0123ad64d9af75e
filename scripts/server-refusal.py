#!/usr/bin/env python3
"""Server refusal: the agent in the console reads one log file written at a steady rate and sends every line
to the tests' fake central server (fake_central_server) on 127.0.0.1, which accepts batches for a while, then
answers 413 (too large) to every batch for a period, then accepts them again. Every line carries its number;
the lines of the batches that the server accepted give the exact counts of lost, duplicated and reordered
lines.

--first-line writes one short line first and has the server refuse everything from the moment it took that
line (a fresh start whose only accepted body is short). --body-limit has the server refuse, as a proxy would,
every request whose body as received (gzipped) is larger; --odd-line N gives line N --odd-chars random
base64 characters, which pack badly. With --refuse 0 the server never refuses everything.

Prints the counts, the server's 413 answers (how often the agent tried while refused) and the agent's
"Dropping the event" and "Delivery waits behind" warnings.

Usage: scripts/server-refusal.py [--rate 500] [--before 10] [--refuse 60] [--after 20] [--first-line]
                                 [--line-bytes N] [--chunk 10] [--body-limit BYTES] [--odd-line N [--odd-chars 16000]]
                                 [--agent PATH --server PATH] [--keep]
The cases of the README:
  scripts/server-refusal.py --first-line --rate 100 --before 0 --refuse 30 --after 0 --line-bytes 80
  scripts/server-refusal.py --rate 100 --before 80 --refuse 0 --after 0 --line-bytes 100 --chunk 100 \
                            --body-limit 8000 --odd-line 2000
Without --agent and --server it takes tqwinsvc and fake_central_server from build/rel (g++, Release):
  cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DTQ_BUILD_TESTS=ON
  cmake --build build/rel --target tqwinsvc fake_central_server
"""

import argparse
import base64
import os
import signal
import subprocess
import sys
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
    parser.add_argument("--first-line", action="store_true",
                        help="one short line first; everything is refused from the moment the server took it")
    parser.add_argument("--line-bytes", type=int, help="bytes of each line, its newline included")
    parser.add_argument("--chunk", type=int, default=10, help="lines in each write")
    parser.add_argument("--body-limit", type=int, help="413 to every request whose body as received is larger")
    parser.add_argument("--odd-line", type=int, help="the number of the line that packs badly")
    parser.add_argument("--odd-chars", type=int, default=16000, help="random base64 characters of that line")
    parser.add_argument("--agent", default=os.path.join(ROOT, "build", "rel", "bin", "tqwinsvc"))
    parser.add_argument("--server", default=os.path.join(ROOT, "build", "rel", "bin", "fake_central_server"))
    parser.add_argument("--keep", action="store_true", help="keep the folders of the run")
    args = parser.parse_args()

    root = tempfile.mkdtemp(prefix="tq-refusal-")
    data, logs = os.path.join(root, "data"), os.path.join(root, "logs")
    log_dir = os.path.join(data, "log")
    os.makedirs(data, mode=0o700)
    os.makedirs(logs)
    server = CentralServer(args.server, options=["--body-limit", str(args.body_limit)] if args.body_limit else [])
    with open(os.path.join(data, "tqagent.ini"), "w") as ini:
        ini.write("[server]\nhostname = 127.0.0.1\nport = %d\nssl = no\n\n" % server.port)
        ini.write("[filelog|refusal]\ndirectory = %s\ninclude = app.log\n" % logs)
    live = os.path.join(logs, "app.log")
    open(live, "w").close()
    agent = subprocess.Popen([args.agent, "--console", "--datadir", data, "--logdir", log_dir],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for_log(log_dir, "Subscribed to channel <refusal>", agent, 60)
        odd = {}
        if args.odd_line is not None:
            odd[args.odd_line] = base64.b64encode(os.urandom(args.odd_chars * 3 // 4 + 3)).decode()[:args.odd_chars]
        writer = Writer(live, args.rate, chunk=args.chunk, line_bytes=args.line_bytes, odd=odd)
        if args.first_line:
            with open(live, "a") as f:
                f.write("storm seq=0\n")
            writer.seq = 1
            server.wait_quiet(quiet=60, limit=60, upto=1)
            if not server.snapshot():
                sys.exit("server-refusal.py: the first line never arrived; see %s" % log_dir)
        writer.start()
        time.sleep(args.before)
        if args.refuse > 0:
            server.refuse(True)
        refused_at = time.monotonic()
        time.sleep(args.refuse)
        if args.refuse > 0:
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
    during = [t for t in refusals if refused_at <= t <= accepted_at + 1] if args.refuse > 0 else refusals
    gaps = [b - a for a, b in zip(during, during[1:])]
    print("refused for %.0f s after %s, %d lines/s%s%s" % (
        args.refuse, "one line" if args.first_line else "%.0f s of accepted batches" % args.before, args.rate,
        ", bodies over %d bytes as received refused" % args.body_limit if args.body_limit else "",
        ", line %d of %d random base64 characters" % (args.odd_line, args.odd_chars) if odd else ""))
    print(counts(seqs, written))
    lost = sorted(set(range(written)) - set(seqs))
    if 0 < len(lost) <= 10:
        print("lost lines: %s" % ", ".join(map(str, lost)))
    print("413 answers %d (%s; %d of them under 5 s after the one before)  'Dropping the event' %d  "
          "'Delivery waits behind' %d" %
          (len(refusals), "%.1f a second while refused, longest gap %.1f s" % (
              len(during) / args.refuse, max(gaps) if gaps else 0.0) if args.refuse > 0 else "no refusal of everything",
           sum(1 for g in gaps if g < 5), text.count(b"Dropping the event"), text.count(b"Delivery waits behind")))
    if args.refuse > 0:
        caught_up = server.caught_up(written_when_accepted, accepted_at)
        print("the lines written until batches were accepted again: %s" %
              ("all delivered %.1f s later" % caught_up if caught_up is not None else "not all delivered"))
    keep_or_remove(root, args.keep)


if __name__ == "__main__":
    main()
