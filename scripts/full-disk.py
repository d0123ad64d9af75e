#!/usr/bin/env python3
"""Full disk: the agent's data folder lies on a small tmpfs (or ext4 volume) that a filler file shares; numbered
lines are written at a steady rate into one watched file. The receiver stays down until the agent stops
collection for lack of room, then comes up; the filler is removed (or only part of it), which gives back part
of the room, and writing goes on. Every line carries its number; the receiver's lines give the exact counts of
lost (written but not delivered by the end of the run), duplicated and reordered lines.

The receiver is the syslog receiver of the tests (syslog_sink), or with --transport cfapi the fake central
server of the tests (fake_central_server) behind the server API transport.

  --restart [N]   kill -9 the agent and start it again while the disk is still full, after the delivery; N
                  times, after lives of 0.5 to 3 s, for a crash loop
  --hold S        keep the receiver down for S seconds once the disk is full (the agent's status report,
                  written every minute, counts the tries of the commit meanwhile)
  --free-after S  give the room back S seconds after the receiver came up, while the stored events still wait
                  or are being delivered, instead of once the delivery went quiet
  --free-kb N     give back only N KB of the filler instead of all of it
  --take-rest     once the agent stops collection, let the filler take what is left on the volume, as other
                  programs would: the disk stays full while the stored events are delivered
  --fs ext4       an ext4 file system on a loop device (an image file of --size-kb; ext4 keeps about 1.2 MB
                  of a 4 MB image for itself) instead of a tmpfs
  --sync-mode M   the agent's [storage] sync_mode (the agent's default: off)

The case of a disk that the agent fills again itself while its backlog drains:
  scripts/full-disk.py --transport cfapi --rate 1000 --hold 10 --free-after 15
(the agent's connect back-off decides whether its first delivery comes before the room does)

A small disk, on which delivery alone never gives back the whole 256 KB reserve once the journal has grown
(a 512 KB volume, and a 3 MB one of which others hold 2.5 MB; no room is given back):
  scripts/full-disk.py --size-kb 512 --filler-kb 0 --free-kb 0 --hold 20
  scripts/full-disk.py --filler-kb 2560 --free-kb 0 --hold 20

Synchronous commits on ext4 while collection goes on at a high rate after the room came back:
  scripts/full-disk.py --transport cfapi --fs ext4 --size-kb 4096 --sync-mode full --rate 6000
With --transport cfapi the tally also gives the longest gap between accepted batches after the room came back;
every run gives the agent's peak resident memory.

Needs root: it mounts the tmpfs or the loop device (and unmounts and detaches it at the end, also when the run
fails). The data folder is a 0700 folder inside the volume, which is mounted (mode 0755) on a folder of a
private mkdtemp folder, so that every level of its path belongs to root and no other account can write it.
Takes about two minutes.

Usage: scripts/full-disk.py [--transport syslog|cfapi] [--fs tmpfs|ext4] [--size-kb 3072] [--filler-kb 1024]
                            [--free-kb N] [--take-rest] [--sync-mode off|full] [--rate 2000] [--after 80]
                            [--hold 0] [--free-after S] [--restart [N]] [--agent PATH] [--sink PATH]
                            [--server PATH] [--keep]
Without --agent, --sink and --server it takes tqwinsvc, syslog_sink and fake_central_server from build/rel
(g++, Release):
  cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release
  cmake --build build/rel --target tqwinsvc syslog_sink fake_central_server
"""

import argparse
import os
import random
import re
import signal
import subprocess
import sys
import tempfile
import time

from numbered import CentralServer, Sink, Writer, agent_log, counts, free_port, keep_or_remove, wait_for_log

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# A commit that finds room again, or room for new events beyond what the storage keeps for its commits.
ROOM_AGAIN = re.compile(rb"Event storage has room (again|for new events again)")


class Agent:
    def __init__(self, path, data, log_dir):
        self.path, self.data, self.log_dir = path, data, log_dir
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen([self.path, "--console", "--datadir", self.data, "--logdir", self.log_dir],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def log(self):
        return agent_log(self.log_dir)

    def wait_for(self, texts, timeout, count=1):
        """Until the log holds one of the texts `count` times."""
        return wait_for_log(self.log_dir, texts, self.proc, timeout, count)


def disk_use(path):
    st = os.statvfs(path)
    return (st.f_blocks - st.f_bfree) * st.f_frsize // 1024


def peak_rss_kb(pid):
    """The process's peak resident memory so far, in KB; None once it is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def longest_gap(batches, since):
    """The longest time between two accepted batches (or from `since` to the first) after `since`."""
    times = [since] + sorted(t for t, _ in batches if t >= since)
    return max(b - a for a, b in zip(times, times[1:])) if len(times) > 1 else None


def mount_volume(fs, size_kb, image, disk):
    """Mounts a tmpfs, or an ext4 file system on a loop device over the image file, on `disk`; the loop
    device, or None."""
    if fs == "tmpfs":
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dk,mode=0755" % size_kb, "tmpfs", disk], check=True)
        return None
    with open(image, "wb") as f:
        f.truncate(size_kb * 1024)
    loop = subprocess.run(["losetup", "-f", "--show", image], check=True, capture_output=True,
                          text=True).stdout.strip()
    try:
        subprocess.run(["mkfs.ext4", "-q", "-m", "0", loop], check=True)
        subprocess.run(["mount", loop, disk], check=True)
    except BaseException:
        subprocess.run(["losetup", "-d", loop], check=False)
        raise
    os.chmod(disk, 0o755)
    return loop


def give_back(filler, free_kb):
    """Removes the filler, or shortens it by free_kb."""
    if free_kb is None or free_kb * 1024 >= os.path.getsize(filler):
        os.remove(filler)
    else:
        os.truncate(filler, os.path.getsize(filler) - free_kb * 1024)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--transport", choices=["syslog", "cfapi"], default="syslog")
    parser.add_argument("--size-kb", type=int, default=3072, help="size of the data folder's volume")
    parser.add_argument("--filler-kb", type=int, default=1024, help="filler on the volume beside the data folder")
    parser.add_argument("--free-kb", type=int, help="KB of the filler given back (default: all of it)")
    parser.add_argument("--take-rest", action="store_true", help="the filler takes what is left once collection stops")
    parser.add_argument("--fs", choices=["tmpfs", "ext4"], default="tmpfs", help="the data folder's file system")
    parser.add_argument("--sync-mode", help="the agent's [storage] sync_mode")
    parser.add_argument("--rate", type=int, default=2000, help="lines per second")
    parser.add_argument("--after", type=int, default=80, help="seconds of writing after the room is given back")
    parser.add_argument("--restart", type=int, nargs="?", const=1, default=0,
                        help="kill -9 and restart the agent while full, N times")
    parser.add_argument("--hold", type=int, default=0, help="seconds the receiver stays down once the disk is full")
    parser.add_argument("--free-after", type=float, help="seconds after the receiver came up that room is given back")
    parser.add_argument("--agent", default=os.path.join(ROOT, "build", "rel", "bin", "tqwinsvc"))
    parser.add_argument("--sink", default=os.path.join(ROOT, "build", "rel", "bin", "syslog_sink"))
    parser.add_argument("--server", default=os.path.join(ROOT, "build", "rel", "bin", "fake_central_server"))
    parser.add_argument("--keep", action="store_true", help="keep the folders of the run (the volume is unmounted)")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("full-disk: needs root to mount a volume")

    # Root's private folder in /tmp, the volume mounted on a folder in it, and the data folder inside the volume:
    # the agent accepts a data folder whose every level belongs to root and is writable by no other account.
    root = tempfile.mkdtemp(prefix="tq-fulldisk-")
    disk, logs, log_dir = (os.path.join(root, d) for d in ("disk", "logs", "agent-log"))
    for d in (disk, logs, log_dir):
        os.makedirs(d)
    os.chmod(disk, 0o755)
    loop = mount_volume(args.fs, args.size_kb, os.path.join(root, "volume.img"), disk)
    data = os.path.join(disk, "data")
    filler = os.path.join(disk, "filler")
    receiver = None
    agent = Agent(args.agent, data, log_dir)
    peak_rss = gap = None
    try:
        os.mkdir(data, 0o700)
        with open(filler, "wb") as f:
            f.write(b"\0" * args.filler_kb * 1024)
        port = free_port()
        with open(os.path.join(data, "tqagent.ini"), "w") as ini:
            ini.write("[logging]\nstats_period = 1\n\n")
            if args.sync_mode:
                ini.write("[storage]\nsync_mode = %s\n\n" % args.sync_mode)
            ini.write("[server]\nproto = %s\nhostname = 127.0.0.1\nport = %d\nssl = no\n\n" % (args.transport, port))
            ini.write("[filelog|fill]\ndirectory = %s\ninclude = app.log\n" % logs)
        live = os.path.join(logs, "app.log")
        open(live, "w").close()
        agent.start()
        agent.wait_for("Subscribed to channel <fill>", 60)

        writer = Writer(live, args.rate)
        start = time.monotonic()
        writer.start()
        # The agent stops collection before the disk is full, or finds no room for a commit.
        full_at = agent.wait_for(["Event storage leaves the last", "Event storage cannot be written"], 300)
        stored = writer.seq
        print("disk full after %.1f s, %d lines written; the volume %d KB used" %
              (full_at - start, stored, disk_use(disk)))
        if args.take_rest:
            with open(filler, "ab", buffering=0) as f:
                try:
                    while True:
                        f.write(b"\0" * 4096)
                except OSError:
                    pass
            print("the filler took the rest: the volume %d KB used" % disk_use(disk))

        time.sleep(args.hold)
        receiver = CentralServer(args.server, port) if args.transport == "cfapi" else Sink(args.sink, port)
        up_at = time.monotonic()
        if args.free_after is None:
            # An agent that goes on collecting does not fall quiet.
            receiver.wait_quiet(quiet=5, limit=300, upto=stored)
            print("receiver up: %d lines delivered" % len(receiver.snapshot()))
        lives = random.Random(1)
        for life in range(args.restart):
            if life:
                time.sleep(lives.uniform(0.5, 3.0))
            killed = writer.seq
            agent.proc.kill()
            agent.proc.wait()
            starts = agent.log().count(b"Subscribed to channel <fill>")
            agent.start()
            agent.wait_for("Subscribed to channel <fill>", 60, count=starts + 1)
        if args.restart:
            if args.free_after is None:
                receiver.wait_quiet(quiet=5, limit=300, upto=killed)
            print("restarted while full (kill -9, %d times): %d lines delivered in all" %
                  (args.restart, len(receiver.snapshot())))
        if args.free_after is not None:
            time.sleep(max(0.0, up_at + args.free_after - time.monotonic()))
            print("room given back %.1f s after the receiver came up: %d lines delivered, %d written" %
                  (time.monotonic() - up_at, len(receiver.snapshot()), writer.seq))

        give_back(filler, args.free_kb)
        freed_at = time.monotonic()
        room_logs = len(ROOM_AGAIN.findall(agent.log()))
        samples = []
        while time.monotonic() - freed_at < args.after:
            time.sleep(1)
            samples.append((time.monotonic() - freed_at, len(receiver.snapshot()), disk_use(disk)))
        written = writer.stop()
        receiver.wait_quiet(quiet=60, limit=600, until=lambda seqs: len(set(seqs)) >= written)
        room_again = len(ROOM_AGAIN.findall(agent.log())) > room_logs
        for seconds, delivered, used in samples[:3] + samples[9::10]:
            print("  %5.1f s after the room came back: %7d lines delivered, the volume %d KB used" %
                  (seconds, delivered, used))
        gap = longest_gap(receiver.batches, freed_at) if isinstance(receiver, CentralServer) else None
        peak_rss = peak_rss_kb(agent.proc.pid)
        agent.proc.send_signal(signal.SIGTERM)
        agent.proc.wait(timeout=60)
        time.sleep(0.5)
        receiver.stop()
        seqs = receiver.snapshot()
        receiver = None
    finally:
        if agent.proc and agent.proc.poll() is None:
            agent.proc.kill()
            agent.proc.wait()
        if receiver:
            receiver.stop()
        subprocess.run(["umount", disk], check=False)
        if loop:
            subprocess.run(["losetup", "-d", loop], check=False)

    print("%s  room again logged: %s" % (counts(seqs, written), "yes" if room_again else "no"))
    print("peak RSS %s MiB%s" % ("?" if peak_rss is None else "%.1f" % (peak_rss / 1024.0),
                                 "" if gap is None else "  longest gap between accepted batches after the room "
                                 "came back %.1f s" % gap))
    keep_or_remove(root, args.keep)


if __name__ == "__main__":
    main()
