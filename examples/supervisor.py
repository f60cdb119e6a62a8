#!/usr/bin/python3
"""A small supervisor for quorvan_wayland_capture, written the way an
integrator would: Python 3 standard library only.

It creates the FIFO and opens its reader before it starts the helper (the
helper gives up when no reader comes within 10 s, and the portal's source
dialog may hold the handshake for minutes, so the reader must already be
there), reads the JSON events from the helper's standard error (skipping
the lines that libraries print in between), saves what it reads from the
FIFO, replaces its reader mid-run, stops the helper with SIGTERM, and checks
the exit status and that every piece it read decodes (ffprobe).

    supervisor.py --helper build/app/quorvan_wayland_capture [--container mpegts]
                  [--seconds 6] [--out DIR] [-- extra helper options]

To replace the reader it closes the old one, waits for `fifo.write_epipe`
(the helper notices at its next write), and opens the new one: the helper
waits 3 s for it. A new reader opened before the helper noticed would get
the stream from the middle (and, in MPEG-TS form, without a fresh header).

Exit status 0 when everything checked out, 1 otherwise; a one-line JSON
summary goes to standard output.
"""

import argparse
import errno
import json
import os
import queue
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

# Error-level events that do not end the run: the helper recovers from them
# or only counts them. Anything else at error level ends start-up, and the
# exit status says which stage failed.
NOT_FATAL = (
    "mux.write_frame_failed",      # comes with every reader change
    "restore_token.save.",         # the token was not kept; the next run may show the dialog
    "fifo.write_failed",           # counted in fifo_writes_failed
    "fifo.reopen_failed",          # no new reader within 3 s: writes fail until a restart
    "pipewire.stream.state_changed",
    "encoder.configure_input.",    # one frame is dropped
    "audio.stream_error",
    "audio.encoder.",
    "mux.new_packet_failed",
)

EXIT_MEANING = {
    0: "stopped normally",
    1: "command-line error",
    2: "audio without MPEG-TS / probe failed",
    3: "audio or muxer set-up failed",
    4: "encoder, FIFO, screen-cast handshake or PipeWire connection failed",
}


def log(message):
    print(f"supervisor: {message}", file=sys.stderr, flush=True)


class FifoReader:
    """Reads the FIFO into a file on a thread of its own. The descriptor is
    opened non-blocking, so opening it does not wait for the helper."""

    def __init__(self, fifo, out_path):
        self.fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        self.out = open(out_path, "wb")
        self.path = out_path
        self.bytes = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping.is_set():
            ready, _, _ = select.select([self.fd], [], [], 0.2)
            if not ready:
                continue
            try:
                chunk = os.read(self.fd, 65536)
            except OSError as error:
                if error.errno == errno.EAGAIN:
                    continue
                raise
            if not chunk:          # no writer at the moment
                time.sleep(0.05)
                continue
            self.out.write(chunk)
            self.bytes += len(chunk)

    def close(self):
        self.stopping.set()
        self.thread.join()
        os.close(self.fd)
        self.out.close()


class Helper:
    """The helper process and the events it writes to standard error."""

    def __init__(self, argv):
        self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)
        self.events = queue.Queue()
        self.seen = []
        self.thread = threading.Thread(target=self._read_stderr, daemon=True)
        self.thread.start()

    def _read_stderr(self):
        for raw in self.process.stderr:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            try:
                event = json.loads(line)
            except ValueError:
                event = None
            if not isinstance(event, dict) or "event" not in event:
                log(f"library line: {line}")   # e.g. "[libx264 @ 0x...] ..."
                continue
            self.events.put(event)
        self.events.put(None)  # standard error closed: the helper is gone

    def wait_for(self, names, timeout):
        """The first event named in `names`, or None on timeout or exit.
        Every event passes through react() on the way."""
        deadline = time.monotonic() + timeout
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return None
            try:
                event = self.events.get(timeout=remaining)
            except queue.Empty:
                return None
            if event is None:
                self.events.put(None)
                return None
            self.react(event)
            if event["event"] in names:
                return event

    def react(self, event):
        self.seen.append(event)
        name, level = event["event"], event.get("level")
        if level == "error":
            fatal = not name.startswith(NOT_FATAL)
            log(f"{'FATAL' if fatal else 'recoverable'} error event {name}: {json.dumps(event, ensure_ascii=False)}")
        elif name == "capture.stats":
            log(f"stats: state={event.get('state')} encoded={event.get('frames_encoded')} "
                f"fifo_reopens={event.get('fifo_reopens')} mux_reopens={event.get('mux_reopens')}")
        elif name in ("capture.streaming", "fifo.write_epipe", "fifo.reopened", "mux.reopened", "capture.stopped"):
            log(f"event {name}")

    def drain(self):
        while self.wait_for((), 0.2) is not None or not self.events.empty():
            pass

    def stop(self, timeout):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            status = self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            log("helper did not stop after SIGTERM; killing it")
            self.process.kill()
            status = self.process.wait()
        self.thread.join(timeout=5)
        while True:
            try:
                event = self.events.get_nowait()
            except queue.Empty:
                break
            if event is not None:
                self.react(event)
        return status


def probe_stream(path, container):
    """Decodes the file with ffprobe: (video frames, first frame is a keyframe)."""
    command = ["ffprobe", "-v", "error", "-f", "h264" if container == "raw" else "mpegts", "-select_streams", "v:0",
               "-show_entries", "frame=key_frame", "-of", "json", path]
    result = subprocess.run(command, capture_output=True, text=True, timeout=120)
    if result.returncode != 0:
        return 0, False
    frames = json.loads(result.stdout or "{}").get("frames", [])
    return len(frames), bool(frames) and frames[0].get("key_frame") == 1


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--helper", required=True, help="path of quorvan_wayland_capture")
    parser.add_argument("--container", choices=("raw", "mpegts"), default="raw")
    parser.add_argument("--seconds", type=float, default=6.0, help="seconds to read before and after the reader change")
    parser.add_argument("--out", help="directory for the FIFO and the captured pieces, kept afterwards "
                                      "(default: a temporary one, removed at the end)")
    parser.add_argument("extra", nargs="*", help="further helper options (after --)")
    args = parser.parse_args()

    out = args.out or tempfile.mkdtemp(prefix="supervisor-")
    fifo = os.path.join(out, "screen.fifo")
    if not os.path.exists(fifo):
        os.mkfifo(fifo, 0o600)

    # The reader first: the helper waits only 10 s for it, and a portal
    # dialog can hold the handshake far longer than that.
    reader = FifoReader(fifo, os.path.join(out, "part1"))
    helper = Helper([args.helper, "--fifo", fifo, "--container", args.container, *args.extra])
    problems = []
    second = None
    try:
        if helper.wait_for(("capture.streaming",), timeout=120) is None:
            problems.append("the helper never reached capture.streaming")
        else:
            helper.wait_for((), args.seconds)
            # Replace the reader: close the old one, wait until the helper saw
            # it go (EPIPE), then open the new one. The helper waits 3 s for a
            # new reader and starts it on a keyframe (MPEG-TS: a fresh header).
            reader.close()
            if helper.wait_for(("fifo.write_epipe",), timeout=10) is None:
                problems.append("the helper did not notice the reader leaving")
            second = FifoReader(fifo, os.path.join(out, "part2"))
            if helper.wait_for(("fifo.reopened",), timeout=10) is None:
                problems.append("the helper did not reconnect to the new reader")
            helper.wait_for((), args.seconds)
    finally:
        status = helper.stop(timeout=20)
        for r in (reader, second):
            if r is not None and not r.stopping.is_set():
                r.close()

    names = [e["event"] for e in helper.seen]
    if status != 0:
        problems.append(f"exit status {status} ({EXIT_MEANING.get(status, 'killed by a signal' if status < 0 else '?')})")
    if "capture.stopped" not in names:
        problems.append("no capture.stopped")
    fatal = [e["event"] for e in helper.seen if e.get("level") == "error" and not e["event"].startswith(NOT_FATAL)]
    if fatal:
        problems.append(f"fatal error events: {fatal}")
    pieces = {}
    for piece in ("part1", "part2"):
        path = os.path.join(out, piece)
        frames, starts_on_key = probe_stream(path, args.container) if os.path.exists(path) else (0, False)
        pieces[piece] = {"bytes": os.path.getsize(path) if os.path.exists(path) else 0, "frames": frames,
                         "starts_on_keyframe": starts_on_key}
        if frames == 0:
            problems.append(f"{piece} does not decode")
        elif not starts_on_key:
            problems.append(f"{piece} does not start on a keyframe")
    print(json.dumps({"ok": not problems, "exit_status": status, "container": args.container, "pieces": pieces,
                      "problems": problems, "out": args.out}))
    if not args.out:
        shutil.rmtree(out, ignore_errors=True)
    return 0 if not problems else 1


if __name__ == "__main__":
    sys.exit(main())
