#!/usr/bin/python3
"""What a supervisor and its FIFO reader see in one real run, for the
statements of the README and the man page (run inside a harness desktop):

  desktop-harness run --stack portal|mutter -- bench/reader-checks.py --bin HELPER [--container raw|mpegts]

  - a reader opened with O_NONBLOCK before the helper: what read() and poll()
    give until the helper opens its end (and with O_NONBLOCK cleared);
  - how often the helper looks for a reader: at start-up (a reader that
    opens 1.5 s late), after one left (a new one within the 3 s wait), and
    after fifo.reopen_failed (a reader that comes 5 s late): the time from
    the reader's open to the helper's event;
  - `capture.start`'s encoder and the encoder named in `encoder.initialized`;
  - every `capture.stats` field, and keepalive_emitted beside frames_encoded;
  - a reader that stops reading (--stall seconds, long enough to fill the
    pipe): the frames and timestamps of the stream it read (raw: none in
    the stream; MPEG-TS: a gap);
  - the `mode` of `fifo.path_not_fifo` for a regular file at the path.

Prints what it saw; figures only, nothing is asserted.
"""
import argparse
import fcntl
import json
import os
import select
import signal
import subprocess
import tempfile
import threading
import time


class Events:
    """The helper's event lines, each with the monotonic time it was read."""

    def __init__(self, stream):
        self.lines = []
        self.lock = threading.Condition()
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for raw in stream:
            try:
                event = json.loads(raw)
            except ValueError:
                continue
            if isinstance(event, dict):
                with self.lock:
                    self.lines.append((time.monotonic(), event))
                    self.lock.notify_all()

    def wait(self, name, timeout, after=0.0):
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                for at, event in self.lines:
                    if event.get("event") == name and at >= after:
                        return at, event
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return None, None
                self.lock.wait(remaining)

    def all(self, name):
        with self.lock:
            return [event for _, event in self.lines if event.get("event") == name]


class Reader:
    """Reads the FIFO into memory on a thread, polling first; can pause."""

    def __init__(self, fifo):
        self.opened_at = time.monotonic()
        self.fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        self.data = bytearray()
        self.paused = threading.Event()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping.is_set():
            if self.paused.is_set():
                time.sleep(0.05)
                continue
            ready, _, _ = select.select([self.fd], [], [], 0.1)
            if not ready:
                continue
            try:
                chunk = os.read(self.fd, 65536)
            except BlockingIOError:
                continue
            if not chunk:
                time.sleep(0.05)
                continue
            self.data += chunk

    def close(self):
        self.stopping.set()
        self.thread.join()
        os.close(self.fd)


def nonblocking_open_before_writer(work):
    fifo = os.path.join(work, "probe.fifo")
    os.mkfifo(fifo, 0o600)
    fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    first = os.read(fd, 16)
    flags = fcntl.fcntl(fd, fcntl.F_GETFL)
    fcntl.fcntl(fd, fcntl.F_SETFL, flags & ~os.O_NONBLOCK)
    started = time.monotonic()
    cleared = os.read(fd, 16)
    cleared_ms = 1000 * (time.monotonic() - started)
    poller = select.poll()
    poller.register(fd, select.POLLIN)
    started = time.monotonic()
    polled = poller.poll(500)
    polled_ms = 1000 * (time.monotonic() - started)
    os.close(fd)
    print("O_NONBLOCK reader before any writer: read() -> %r; with O_NONBLOCK cleared read() -> %r after %.1f ms; "
          "poll(POLLIN, 500 ms) -> %r after %.0f ms" % (first, cleared, cleared_ms, polled, polled_ms))


def frame_times(path, container):
    demuxer = "h264" if container == "raw" else "mpegts"
    out = subprocess.run(["ffprobe", "-v", "error", "-f", demuxer, "-select_streams", "v:0", "-show_entries",
                          "frame=pts_time,key_frame", "-of", "json", path], capture_output=True, text=True).stdout
    frames = json.loads(out or "{}").get("frames", [])
    return [float(f["pts_time"]) if f.get("pts_time") not in (None, "N/A") else None for f in frames]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--container", choices=("raw", "mpegts"), default="raw")
    parser.add_argument("--fps", type=int, default=10)
    parser.add_argument("--stall", type=float, default=8.0)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as work:
        nonblocking_open_before_writer(work)
        fifo = os.path.join(work, "screen.fifo")
        os.mkfifo(fifo, 0o600)
        started = time.monotonic()
        helper = subprocess.Popen([args.bin, "--fifo", fifo, "--container", args.container, "--fps", str(args.fps)],
                                  stderr=subprocess.PIPE, text=True)
        events = Events(helper.stderr)
        try:
            waiting_at, waiting = events.wait("fifo.waiting_for_reader", 10)
            time.sleep(max(0.0, started + 1.5 - time.monotonic()))
            reader = Reader(fifo)
            at, opened = events.wait("fifo.opened_after_wait", 12)
            print("start-up: fifo.waiting_for_reader at +%.0f ms; reader opened at +%.0f ms; %s %.0f ms later: %s"
                  % (1000 * (waiting_at - started) if waiting else -1, 1000 * (reader.opened_at - started),
                     "fifo.opened_after_wait", 1000 * (at - reader.opened_at) if at else -1, opened))
            start = events.all("capture.start")
            initialized = events.all("encoder.initialized")
            print("capture.start encoder=%r; encoder.initialized encoder=%r"
                  % (start[0].get("encoder") if start else None, initialized[0].get("encoder") if initialized else None))
            events.wait("capture.streaming", 60)
            at, stats = events.wait("capture.stats", 12)
            print("capture.stats: %s" % json.dumps(stats, sort_keys=True))

            # A stall: the reader stops reading.
            time.sleep(2)
            reader.paused.set()
            time.sleep(args.stall)
            reader.paused.clear()
            events.wait("fifo.reader_resumed", 10)
            time.sleep(2)
            first_piece = os.path.join(work, "piece1")
            left = time.monotonic()
            reader.close()
            with open(first_piece, "wb") as out:
                out.write(reader.data)
            times = frame_times(first_piece, args.container)
            steps = [b - a for a, b in zip(times, times[1:]) if a is not None and b is not None]
            print("after a %.0f s stall (%s): %d frames read, %d with a timestamp, largest step %.3f s, "
                  "timestamps span %.2f s" % (args.stall, args.container, len(times), len(steps) + 1 if steps else 0,
                                              max(steps) if steps else 0, times[-1] - times[0] if steps else 0))
            print("resumed: %s" % json.dumps(events.all("fifo.reader_resumed")))

            # A new reader within the 3 s wait.
            events.wait("fifo.write_epipe", 10, after=left)
            time.sleep(0.8)
            reader = Reader(fifo)
            at, _ = events.wait("fifo.reopened", 5, after=left)
            print("reopen within the wait: fifo.reopened %.0f ms after the reader opened"
                  % (1000 * (at - reader.opened_at) if at else -1))
            left = time.monotonic()
            reader.close()

            # A reader that comes after fifo.reopen_failed.
            events.wait("fifo.write_epipe", 10, after=left)
            at, _ = events.wait("fifo.reopen_failed", 6, after=left)
            samples = []
            for delay in (1.0, 1.37, 2.11):
                time.sleep(delay)
                reader = Reader(fifo)
                seen, _ = events.wait("fifo.reopened", 5, after=reader.opened_at)
                samples.append(1000 * (seen - reader.opened_at) if seen else -1)
                reader.close()
                events.wait("fifo.reopen_failed", 6, after=reader.opened_at)
            print("after fifo.reopen_failed: fifo.reopened %s ms after the reader opened"
                  % ", ".join("%.0f" % s for s in samples))
        finally:
            helper.send_signal(signal.SIGTERM)
            status = helper.wait(timeout=20)
        print("exit status after SIGTERM: %d" % status)
        last = events.all("capture.stats")
        if last:
            print("last capture.stats: %s" % json.dumps(last[-1], sort_keys=True))

        # Something that is not a FIFO at the path.
        regular = os.path.join(work, "regular")
        with open(regular, "w") as out:
            out.write("x")
        os.chmod(regular, 0o640)
        result = subprocess.run([args.bin, "--fifo", regular], capture_output=True, text=True, timeout=30)
        for line in result.stderr.splitlines():
            if '"fifo.path_not_fifo"' in line:
                mode = json.loads(line)["mode"]
                print("fifo.path_not_fifo for a regular file of mode 0640: mode=%d (octal %o); status %d"
                      % (mode, mode, result.returncode))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
