"""Numbered lines through the agent: the writer of the lines, the receivers of the tests that count them
(syslog_sink and fake_central_server), the agent's log and the tally of what arrived. Shared by
rotation-storm.py, full-disk.py and server-refusal.py; every line carries "storm seq=<n>"."""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

SEQ = re.compile(rb"storm seq=(\d+)")
# fake_central_server prints each request as "[connection] METHOD target (N bytes) -> status", then its body.
HEAD = re.compile(r"^\[\d+\] (\S+) (\S+) \((\d+) bytes\) -> (\d+)$")
INGEST = "/api/v1/messages/ingest/"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def tally(seqs, written):
    """The numbers received, each once, and the counts of lost, duplicated and reordered lines."""
    seen = set()
    duplicated = reordered = highest = 0
    for s in seqs:
        if s in seen:
            duplicated += 1
            continue
        seen.add(s)
        if s < highest:
            reordered += 1
        highest = max(highest, s)
    lost = sum(1 for s in range(written) if s not in seen)
    return seen, lost, duplicated, reordered


def counts(seqs, written):
    """The line that gives what became of the lines written."""
    seen, lost, duplicated, reordered = tally(seqs, written)
    return "lines written %d  delivered %d (%d once)  lost %d  duplicated %d  reordered %d" % (
        written, len(seqs), len(seen), lost, duplicated, reordered)


def keep_or_remove(root, keep):
    """The folders of a run are kept when asked for, else removed."""
    if keep:
        print("  kept " + root)
    else:
        shutil.rmtree(root, ignore_errors=True)


def agent_log(log_dir):
    """The bytes of the agent's log files, oldest first."""
    text = b""
    for name in sorted(os.listdir(log_dir)) if os.path.isdir(log_dir) else []:
        with open(os.path.join(log_dir, name), "rb") as f:
            text += f.read()
    return text


def wait_for_log(log_dir, texts, agent, timeout, count=1):
    """Until the agent's log holds one of the texts `count` times; the time it did. Ends the script when the
    agent ends or the time runs out."""
    texts = [texts] if isinstance(texts, str) else texts
    script = os.path.basename(sys.argv[0])
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if agent.poll() is not None:
            sys.exit("%s: the agent ended; see %s" % (script, log_dir))
        log = agent_log(log_dir)
        if any(log.count(text.encode()) >= count for text in texts):
            return time.monotonic()
        time.sleep(0.05)
    sys.exit("%s: no '%s' in %s" % (script, "' or '".join(texts), log_dir))


class Writer(threading.Thread):
    """Writes numbered lines at the rate, in writes of `chunk` lines, until stopped; `seq` is the next number.
    A line is padded to `line_bytes` bytes (newline included) when given; `odd` maps numbers to the text that
    their lines carry in place of the padding."""

    def __init__(self, path, rate, chunk=20, line_bytes=None, odd=None):
        super().__init__(daemon=True)
        self.path, self.period, self.chunk = path, chunk / rate, chunk
        self.line_bytes, self.odd = line_bytes, odd or {}
        self.seq = 0
        self.done = threading.Event()

    def line(self, seq):
        head = "storm seq=%d " % seq
        if seq in self.odd:
            return head + self.odd[seq] + "\n"
        return head + "x" * (40 if self.line_bytes is None else max(0, self.line_bytes - len(head) - 1)) + "\n"

    def run(self):
        due = time.monotonic()
        while not self.done.is_set():
            with open(self.path, "a") as f:
                f.write("".join(self.line(self.seq + i) for i in range(self.chunk)))
            self.seq += self.chunk
            due += self.period
            time.sleep(max(0.0, due - time.monotonic()))

    def stop(self):
        self.done.set()
        self.join()
        return self.seq


class Receiver:
    """A receiver program of the tests on the port (an ephemeral one for 0), read by a thread of its own;
    `seqs` are the numbers of the lines it took, in arrival order."""

    name = ""

    def __init__(self, path, port=0, options=()):
        self.proc = subprocess.Popen([path, "--port", str(port)] + list(options), stdout=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL)
        first = self.proc.stdout.readline().decode()
        match = re.search(r":(\d+)\s*$", first)
        if not match:
            sys.exit("%s: %s said: %s" % (os.path.basename(sys.argv[0]), self.name, first))
        self.port = int(match.group(1))
        self.seqs = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        raise NotImplementedError

    def snapshot(self):
        with self.lock:
            return list(self.seqs)

    def wait_quiet(self, quiet, limit, until=None, upto=None):
        """Until nothing new came for `quiet` seconds (or for 3 s once `until` holds), or `upto` lines arrived,
        at most `limit` seconds."""
        deadline = time.monotonic() + limit
        count, change = -1, time.monotonic()
        while time.monotonic() < deadline:
            seqs = self.snapshot()
            if len(seqs) != count:
                count, change = len(seqs), time.monotonic()
            still = time.monotonic() - change
            if (until and until(seqs) and still > 3) or (count > 0 and still > quiet):
                return
            if upto is not None and len(set(seqs)) >= upto:
                return
            time.sleep(0.2)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=30)
        self.reader.join(timeout=30)


class Sink(Receiver):
    """syslog_sink: one printed line for each line received."""

    name = "syslog_sink"

    def _read(self):
        for line in self.proc.stdout:
            match = SEQ.search(line)
            if match:
                with self.lock:
                    self.seqs.append(int(match.group(1)))


class CentralServer(Receiver):
    """fake_central_server: the lines of the batches it accepted; it also keeps the times of its 413 answers and
    the arrival time of each accepted batch, and refuses every batch with 413 between refuse(True) and
    refuse(False)."""

    name = "fake_central_server"

    def __init__(self, path, port=0, options=()):
        self.refusals = []
        self.batches = []  # (arrival time, numbers) of each accepted batch
        super().__init__(path, port, options)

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
            if not accepted:
                continue
            accepted = False
            try:
                texts = [m.get("text", "") for m in json.loads(line)["messages"]]
            except (ValueError, KeyError, TypeError, AttributeError):
                texts = ["<unreadable batch>"]
            seqs = [int(m.group(1)) for t in texts for m in SEQ.finditer(t.encode())]
            with self.lock:
                self.seqs.extend(seqs)
                self.batches.append((time.monotonic(), seqs))

    def refuse(self, on):
        self.proc.send_signal(signal.SIGUSR1 if on else signal.SIGUSR2)

    def refusal_times(self):
        with self.lock:
            return list(self.refusals)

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
