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
import importlib.util
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_spec = importlib.util.spec_from_file_location("rotation_storm", os.path.join(ROOT, "scripts", "rotation-storm.py"))
STORM = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(STORM)

HEAD = re.compile(r"^\[\d+\] (\S+) (\S+) \((\d+) bytes\) -> (\d+)$")
INGEST = "/api/v1/messages/ingest/"


class Server:
    """fake_central_server on an ephemeral port; the numbers of the lines of the batches it accepted, in
    arrival order, and the times of its 413 answers."""

    def __init__(self, path):
        self.proc = subprocess.Popen([path, "--port", "0"], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        first = self.proc.stdout.readline().decode()
        match = re.search(r":(\d+)\s*$", first)
        if not match:
            sys.exit("server-refusal: fake_central_server said: " + first)
        self.port = int(match.group(1))
        self.seqs = []
        self.refusals = []
        self.batches = []  # (arrival time, numbers) of each accepted batch
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        accepted = False
        for raw in self.proc.stdout:
            line = raw.decode(errors="replace").rstrip("\n")
            head = HEAD.match(line)
            if head:
                ingest = head.group(1) == "POST" and head.group(2).startswith(INGEST)
                accepted = ingest and head.group(4) == "200"
                if ingest and head.group(4) == "413":
                    with self.lock:
                        self.refusals.append(time.monotonic())
                continue
            if accepted:
                accepted = False
                try:
                    texts = [m.get("text", "") for m in json.loads(line)["messages"]]
                except (ValueError, KeyError, TypeError, AttributeError):
                    texts = ["<unreadable batch>"]
                seqs = [int(m.group(1)) for t in texts for m in STORM.SEQ.finditer(t.encode())]
                with self.lock:
                    self.seqs.extend(seqs)
                    self.batches.append((time.monotonic(), seqs))

    def refuse(self, on):
        self.proc.send_signal(signal.SIGUSR1 if on else signal.SIGUSR2)

    def snapshot(self):
        with self.lock:
            return list(self.seqs), list(self.refusals)

    def caught_up(self, below, since):
        """Seconds from `since` until every line numbered below `below` had arrived; None when some never did."""
        with self.lock:
            batches = list(self.batches)
        missing = set(range(below))
        for arrived, seqs in batches:
            missing.difference_update(seqs)
            if not missing:
                return max(0.0, arrived - since)
        return None

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=30)
        self.reader.join(timeout=30)


class Writer(threading.Thread):
    """Numbered lines in the rotation storm's form, at the rate, in writes of 10 lines, until stopped."""

    def __init__(self, path, rate, chunk=10):
        super().__init__(daemon=True)
        self.path, self.period, self.chunk = path, chunk / rate, chunk
        self.seq = 0
        self.done = threading.Event()

    def run(self):
        due = time.monotonic()
        pad = "x" * 40
        while not self.done.is_set():
            with open(self.path, "a") as f:
                f.write("".join("storm seq=%d %s\n" % (self.seq + i, pad) for i in range(self.chunk)))
            self.seq += self.chunk
            due += self.period
            time.sleep(max(0.0, due - time.monotonic()))

    def stop(self):
        self.done.set()
        self.join()
        return self.seq


def agent_log(log_dir):
    text = b""
    for name in sorted(os.listdir(log_dir)) if os.path.isdir(log_dir) else []:
        with open(os.path.join(log_dir, name), "rb") as f:
            text += f.read()
    return text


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
    server = Server(args.server)
    with open(os.path.join(data, "tqagent.ini"), "w") as ini:
        ini.write("[server]\nhostname = 127.0.0.1\nport = %d\nssl = no\n\n" % server.port)
        ini.write("[filelog|refusal]\ndirectory = %s\ninclude = app.log\n" % logs)
    live = os.path.join(logs, "app.log")
    open(live, "w").close()
    agent = subprocess.Popen([args.agent, "--console", "--datadir", data, "--logdir", log_dir],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        STORM.wait_for_log(log_dir, "Subscribed to channel <refusal>", agent, 60)
        writer = Writer(live, args.rate)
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
        count, change = -1, time.monotonic()
        while True:
            seqs, _ = server.snapshot()
            if len(seqs) != count:
                count, change = len(seqs), time.monotonic()
            quiet = time.monotonic() - change
            if (len(set(seqs)) >= written and quiet > 3) or quiet > 60:
                break
            time.sleep(0.2)
        agent.send_signal(signal.SIGTERM)
        agent.wait(timeout=60)
    finally:
        if agent.poll() is None:
            agent.kill()
            agent.wait()
        time.sleep(0.5)
        server.stop()

    seqs, refusals = server.snapshot()
    seen, lost, duplicated, reordered = STORM.tally(seqs, written)
    text = agent_log(log_dir)
    during = [t for t in refusals if refused_at <= t <= accepted_at + 1]
    gaps = [b - a for a, b in zip(during, during[1:])]
    print("refused for %.0f s after %.0f s of accepted batches, %d lines/s" % (args.refuse, args.before, args.rate))
    print("lines written %d  delivered %d (%d once)  lost %d  duplicated %d  reordered %d" %
          (written, len(seqs), len(seen), lost, duplicated, reordered))
    caught_up = server.caught_up(written_when_accepted, accepted_at)
    print("413 answers %d (%.1f a second; longest gap %.1f s)  'Dropping the event' %d  'Delivery waits behind' %d" %
          (len(refusals), len(during) / args.refuse, max(gaps) if gaps else 0.0, text.count(b"Dropping the event"),
           text.count(b"Delivery waits behind")))
    print("the lines written until batches were accepted again: %s" %
          ("all delivered %.1f s later" % caught_up if caught_up is not None else "not all delivered"))
    if args.keep:
        print("  kept " + root)
    else:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
