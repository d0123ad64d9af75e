#!/usr/bin/env python3
"""Full disk: the agent's data folder is a small tmpfs that a filler file shares; numbered lines are written
at a steady rate into one watched file. The syslog receiver of the tests (syslog_sink) stays down until the
event database has filled the disk, then comes up until everything stored is delivered; then the filler is
removed, which gives back part of the room, and writing goes on. Every line carries its number; the
receiver's lines give the exact counts of lost (written but not delivered by the end of the run),
duplicated and reordered lines.

  --restart     kill -9 the agent and start it again while the disk is still full, after the delivery
  --hold S      keep the receiver down for S seconds once the disk is full (the agent's status report,
                written every minute, counts the tries of the commit meanwhile)

Needs root: it mounts the tmpfs (and unmounts it at the end). Takes about two minutes.

Usage: scripts/full-disk.py [--size-kb 3072] [--filler-kb 1024] [--rate 2000] [--after 80] [--restart]
                            [--hold 0] [--agent PATH --sink PATH] [--keep]
Without --agent and --sink it takes tqwinsvc and syslog_sink from build/rel (g++, Release):
  cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build/rel --target tqwinsvc syslog_sink
"""

import argparse
import importlib.util
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_spec = importlib.util.spec_from_file_location("rotation_storm", os.path.join(ROOT, "scripts", "rotation-storm.py"))
STORM = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(STORM)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Sink(STORM.Sink):
    """The rotation storm's receiver, which also waits for the lines to stop coming."""

    def wait_quiet(self, quiet, limit, until=None):
        """Until nothing new came for `quiet` seconds (or `until` holds), at most `limit` seconds."""
        deadline = time.monotonic() + limit
        count, change = -1, time.monotonic()
        while time.monotonic() < deadline:
            seqs = self.snapshot()
            if len(seqs) != count:
                count, change = len(seqs), time.monotonic()
            still = time.monotonic() - change
            if (until and until(seqs) and still > 3) or (count > 0 and still > quiet):
                return
            time.sleep(0.2)


class Writer(threading.Thread):
    """Writes numbered lines, in the rotation storm's form, at the rate in writes of `chunk` lines, until stopped."""

    def __init__(self, path, rate, chunk=20):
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


class Agent:
    def __init__(self, path, data, log_dir):
        self.path, self.data, self.log_dir = path, data, log_dir
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen([self.path, "--console", "--datadir", self.data, "--logdir", self.log_dir],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def log(self):
        text = b""
        for name in sorted(os.listdir(self.log_dir)) if os.path.isdir(self.log_dir) else []:
            with open(os.path.join(self.log_dir, name), "rb") as f:
                text += f.read()
        return text

    def wait_for(self, text, timeout, count=1):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                sys.exit("full-disk: the agent ended; see " + self.log_dir)
            if self.log().count(text.encode()) >= count:
                return time.monotonic()
            time.sleep(0.05)
        sys.exit("full-disk: no '%s' in %s" % (text, self.log_dir))


def disk_use(path):
    st = os.statvfs(path)
    return (st.f_blocks - st.f_bfree) * st.f_frsize // 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size-kb", type=int, default=3072, help="size of the data folder's tmpfs")
    parser.add_argument("--filler-kb", type=int, default=1024, help="filler removed once the disk is full")
    parser.add_argument("--rate", type=int, default=2000, help="lines per second")
    parser.add_argument("--after", type=int, default=80, help="seconds of writing after the filler is removed")
    parser.add_argument("--restart", action="store_true", help="kill -9 and restart the agent while full")
    parser.add_argument("--hold", type=int, default=0, help="seconds the receiver stays down once the disk is full")
    parser.add_argument("--agent", default=os.path.join(ROOT, "build", "rel", "bin", "tqwinsvc"))
    parser.add_argument("--sink", default=os.path.join(ROOT, "build", "rel", "bin", "syslog_sink"))
    parser.add_argument("--keep", action="store_true", help="keep the folders of the run (the tmpfs is unmounted)")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("full-disk: needs root to mount a tmpfs")

    root = tempfile.mkdtemp(prefix="tq-fulldisk-")
    data, logs, log_dir = (os.path.join(root, d) for d in ("data", "logs", "agent-log"))
    for d in (data, logs, log_dir):
        os.makedirs(d)
    # A new tmpfs is shared by every account (1777), which the agent refuses for its data folder.
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dk,mode=0700" % args.size_kb, "tmpfs", data], check=True)
    sink = None
    agent = Agent(args.agent, data, log_dir)
    try:
        with open(os.path.join(data, "filler"), "wb") as f:
            f.write(b"\0" * args.filler_kb * 1024)
        port = free_port()
        with open(os.path.join(data, "tqagent.ini"), "w") as ini:
            ini.write("[logging]\nstats_period = 1\n\n")
            ini.write("[server]\nproto = syslog\nhostname = 127.0.0.1\nport = %d\nssl = no\n\n" % port)
            ini.write("[filelog|fill]\ndirectory = %s\ninclude = app.log\n" % logs)
        live = os.path.join(logs, "app.log")
        open(live, "w").close()
        agent.start()
        agent.wait_for("Subscribed to channel <fill>", 60)

        writer = Writer(live, args.rate)
        start = time.monotonic()
        writer.start()
        full_at = agent.wait_for("Event storage cannot be written", 300)
        print("disk full after %.1f s, %d lines written; data folder %d KB used" %
              (full_at - start, writer.seq, disk_use(data)))

        time.sleep(args.hold)
        sink = Sink(args.sink, port)
        sink.wait_quiet(quiet=5, limit=300)
        stored = len(sink.snapshot())
        print("receiver up: %d lines delivered, then nothing more for 5 s" % stored)
        if args.restart:
            agent.proc.kill()
            agent.proc.wait()
            starts = agent.log().count(b"Subscribed to channel <fill>")
            agent.start()
            agent.wait_for("Subscribed to channel <fill>", 60, count=starts + 1)
            sink.wait_quiet(quiet=5, limit=300)
            print("restarted while full (kill -9): %d lines delivered in all" % len(sink.snapshot()))

        os.remove(os.path.join(data, "filler"))
        freed_at = time.monotonic()
        room_logs = agent.log().count(b"Event storage has room again")
        samples = []
        while time.monotonic() - freed_at < args.after:
            time.sleep(1)
            samples.append((time.monotonic() - freed_at, len(sink.snapshot()), disk_use(data)))
        written = writer.stop()
        sink.wait_quiet(quiet=60, limit=600, until=lambda seqs: len(set(seqs)) >= written)
        room_again = agent.log().count(b"Event storage has room again") > room_logs
        for seconds, delivered, used in samples[:3] + samples[9::10]:
            print("  %5.1f s after the filler went: %7d lines delivered, data folder %d KB used" %
                  (seconds, delivered, used))
        agent.proc.send_signal(signal.SIGTERM)
        agent.proc.wait(timeout=60)
        time.sleep(0.5)
        sink.stop()
        seqs = sink.snapshot()
        sink = None
    finally:
        if agent.proc and agent.proc.poll() is None:
            agent.proc.kill()
            agent.proc.wait()
        if sink:
            sink.stop()
        subprocess.run(["umount", data], check=False)

    seen, lost, duplicated, reordered = STORM.tally(seqs, written)
    print("lines written %d  delivered %d (%d once)  lost %d  duplicated %d  reordered %d  room again logged: %s" %
          (written, len(seqs), len(seen), lost, duplicated, reordered, "yes" if room_again else "no"))
    if args.keep:
        print("  kept " + root)
    else:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
