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
                  [--seconds 6] [--restarts 3] [--out DIR] [-- extra helper options]

To replace the reader it closes the old one, waits for `fifo.write_epipe`
(the helper notices at its next write), and opens the new one: the helper
waits 3 s for it. A new reader opened before the helper noticed would get
the stream from the middle (and, in MPEG-TS form, without a fresh header).

What it tells apart while the helper runs:
  - a still screen: `capture.stats` keeps `state` "streaming" while
    `frames_received` stands still (the helper repeats the last picture);
    nothing is wrong;
  - a source that has sent no frame yet: `capture.no_frames` (some portal
    backends send frames only on damage, so a still screen at start-up
    sends none), later `capture.first_frame`; the run goes on;
  - an ended screen cast: `capture.source_ended`, then exit status 7;
  - a reader that fell behind: `fifo.reader_stalled` (warn), then
    `fifo.reader_resumed`; data was lost in between;
  - a screen cast that sends nothing: `capture.no_frames` (warn) 5 s after
    the stream reached "streaming" without a frame; the reader gets nothing
    until `capture.first_frame`. Still screen or a compositor that never
    sends cannot be told apart from here; a restart would not help;
  - a rate the helper cannot hold: `pacer.behind` (warn) with the rate asked
    and achieved, `pacer.caught_up` when it holds again; the stream's frames
    come slower than asked;
  - an audio device that went away (`audio.source_lost`, silence is filled
    while video goes on), came back (`audio.source_restored`) or was moved
    by the session manager (`audio.source_moved`).
At an orderly end `capture.totals` gives the run's final account; the
summary carries it, and the supervisor checks that every encoded frame was
written whole or counted as dropped (frames_encoded = frames_written + every
frames_unwritten_*), and that every piece it read decodes without a word
from `ffmpeg -v error`. A reader that closes by itself (the replaced one)
may end with the 6-byte delimiter of a frame it never read (raw form): it
drops it when it closes.

When a run ends on its own, it decides by exit status and event whether to
start the helper again (see retry_verdict), at most --restarts times, with
a growing pause, and each time with a freshly opened reader: once a helper
has exited, the old reader only ever sees end of file. A source dialog that
the user cancelled (`capture.start_failed` with `reason` "cancelled") is
not shown again unasked.

Fields it does not know are ignored, and a field it knows that an event
lacks (an older or newer helper) is taken as unknown, never as an error.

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
    "restore_token.",              # the token was not kept; the next run may show the dialog
    "fifo.write_failed",           # counted in fifo_writes_failed
    "fifo.reopen_failed",          # no new reader within 3 s; the helper keeps looking and
                                   # serves a reader that opens the FIFO later
    "fifo.open.reader_timeout",    # only fatal before streaming; then capture.fifo_open_failed follows
    "pipewire.stream.state_changed",
    "encoder.configure_input.",    # one frame is dropped
    "audio.stream_error",          # audio.source_lost follows; the track goes on with silence
    "audio.encoder.send_failed",   # single audio frames are lost; set-up failures
    "audio.encoder.receive_failed",  # of the audio encoder end with status 3
    "mux.new_packet_failed",
    "mux.write_trailer_failed",    # a stop with a reader that does not read
)

EXIT_MEANING = {
    0: "stopped by a signal",
    1: "command-line error",
    2: "audio without MPEG-TS / probe failed",
    3: "audio or muxer set-up failed",
    4: "encoder, FIFO, screen-cast handshake or PipeWire connection failed",
    7: "the screen cast was ended by the desktop",
}

# Start-up failures after which the same command can succeed later: the
# desktop's service was not ready, or gave up (a dead portal backend makes
# CreateSession fail until the backend runs again).
RETRYABLE_START_FAILURES = {
    "capture.audio_capture_failed",        # the audio node may appear
    "capture.bus_connect_failed",
    "capture.create_session_failed",
    "capture.select_sources_failed",
    "capture.start_failed",                # also: the user cancelled the dialog
    "capture.no_streams_returned",
    "capture.open_pipewire_remote_failed",
    "capture.pipewire_connect_failed",
    "capture.mutter.bus_connect_failed",
    "capture.mutter.create_session_failed",
    "capture.mutter.no_connectors",        # no monitor at the moment
    "capture.mutter.record_monitor_failed",
    "capture.mutter.start_failed",
}


def retry_verdict(run):
    """(start again?, why) for a run that ended on its own."""
    status, failure, ended = run["exit_status"], run.get("failure_event"), run.get("source_ended")
    if status == 4 and failure == "capture.start_failed" and run.get("start_failed_reason") == "cancelled":
        # The user said no in the source dialog; a restart would only ask again.
        return False, "the user cancelled the source dialog; not asking again unasked"
    if status == 7:
        if ended == "node_removed":
            return True, "the stream's producer went away (a portal backend or compositor that died)"
        # The user pressed "stop sharing" (or the monitor went away). With a
        # restore token a new run would share again without asking: don't.
        return False, f"the desktop closed the session ({ended}); not restarting unasked"
    if status == 4 and failure == "capture.fifo_open_failed":
        if "fifo.open.reader_timeout" in run["events"]:
            return True, "no reader within 10 s"
        return False, "the FIFO path is refused (a link or not a FIFO)"
    if status in (3, 4) and failure in RETRYABLE_START_FAILURES:
        return True, f"{failure} can pass once the desktop is ready"
    return False, f"status {status} ({EXIT_MEANING.get(status, '?')}) after {failure}: the same command fails again"


def log(message):
    print(f"supervisor: {message}", file=sys.stderr, flush=True)


# The access unit delimiter the raw form ends each write with, for the frame
# that follows.
DELIMITER = b"\x00\x00\x00\x01\x09\xf0"


class FifoReader:
    """Reads the FIFO into a file on a thread of its own. The descriptor is
    opened non-blocking, so opening it does not wait for the helper.

    Until the helper opens its end, read() on that descriptor returns b""
    (end of file) at once, blocking or not: clearing O_NONBLOCK does not
    make it wait. poll() (select here) does: it reports nothing until the
    helper has opened the FIFO and written, so the reader waits in it and
    reads only when it says so. Once the helper has written, b"" means
    that it closed the FIFO (it exited, or it is between readers)."""

    def __init__(self, fifo, out_path, container="raw"):
        self.container = container
        self.fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        self.out = open(out_path, "wb")
        self.path = out_path
        self.bytes = 0
        self.writer_seen = False   # the helper has opened the FIFO and written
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
            if not chunk:
                # select() reports an end of file only after a writer was
                # there: the helper has closed its end. Poll slowly meanwhile.
                time.sleep(0.05)
                continue
            self.writer_seen = True
            self.out.write(chunk)
            self.bytes += len(chunk)

    def close(self):
        self.stopping.set()
        self.thread.join()
        os.close(self.fd)
        # Closing by ourselves, we may hold the delimiter of a frame we never
        # read: without it the piece ends on a whole frame.
        if self.container == "raw" and self.bytes >= len(DELIMITER):
            self.out.flush()
            with open(self.path, "rb") as piece:
                piece.seek(-len(DELIMITER), os.SEEK_END)
                if piece.read() == DELIMITER:
                    self.out.truncate(self.bytes - len(DELIMITER))
        self.out.close()


class Helper:
    """The helper process and the events it writes to standard error."""

    def __init__(self, argv):
        self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)
        self.events = queue.Queue()
        self.seen = []
        self.failure_event = None    # first fatal capture.* error event
        self.start_failed_reason = None  # "cancelled" or "failed", when the helper says
        self.source_ended = None     # reason of capture.source_ended
        self.last_frames_received = None
        self.totals = None           # capture.totals: the run's final account
        self.warnings = []           # the warn-level events that say something was lost or slow
        self.thread = threading.Thread(target=self._read_stderr, daemon=True)
        self.thread.start()

    def _read_stderr(self):
        for raw in self.process.stderr:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            try:
                event = json.loads(line)
            except ValueError:
                event = None
            if not isinstance(event, dict) or not isinstance(event.get("event"), str):
                log(f"library line: {line}")   # e.g. "x264 [info]: ..."
                continue
            self.events.put(event)
        self.events.put(None)  # standard error closed: the helper is gone

    def exited(self):
        return self.process.poll() is not None and self.events.empty()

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
            if fatal and self.failure_event is None and name.startswith("capture."):
                self.failure_event = name   # the run's own word for the failed step
            if name == "capture.start_failed":
                self.note_start_failed(event)
        elif name == "capture.stats":
            self.note_stats(event)
        elif name == "capture.source_ended":
            self.source_ended = event.get("reason")
            log(f"the screen cast ended ({event.get('backend')}: {self.source_ended}); the helper stops, status 7")
        elif name == "fifo.reader_stalled":
            log(f"WARNING: the reader has not read for {event.get('waited_ms')} ms ({event.get('path')}); "
                "the helper is dropping what it cannot write")
        elif name == "fifo.reader_resumed":
            log(f"the reader reads again: {json.dumps(event, ensure_ascii=False)}")
        elif name == "capture.no_frames":
            self.warnings.append(name)
            log(f"WARNING: no frame from the screen cast: streaming, but no frame from {event.get('backend')} "
                f"node {event.get('node_id')} in {event.get('waited_ms')} ms; the reader gets nothing until one "
                "comes (a still screen on a compositor that sends only changes, or one that never sends). "
                "Not restarting")
        elif name == "capture.first_frame":
            log(f"first frame after {event.get('waited_ms')} ms ({event.get('backend')}): the stream flows")
        elif name == "pacer.behind":
            self.warnings.append(name)
            log(f"WARNING: the helper cannot hold {event.get('fps_asked')} frames/s "
                f"(achieved {event.get('fps_achieved')}); {event.get('periods_missed')} periods missed in the last "
                "second, counted in frames_dropped_pacer_behind")
        elif name == "pacer.caught_up":
            log(f"the helper holds its rate again after {event.get('behind_ms')} ms "
                f"({event.get('periods_missed')} periods missed)")
        elif name == "audio.source_lost":
            self.warnings.append(name)
            log(f"WARNING: audio node {event.get('node_name')} lost: the audio device {event.get('node_name')!r} "
                f"(node {event.get('node_id')}) went away ({event.get('reason')}); video goes on, the audio track "
                "is filled with silence")
        elif name == "audio.source_restored":
            log(f"audio node {event.get('node_name')} is back: the audio device {event.get('node_name')!r} came "
                f"back after {event.get('gone_ms')} ms ({event.get('samples_filled')} samples of silence filled)")
        elif name == "audio.source_moved":
            self.warnings.append(name)
            log(f"WARNING: the audio stream was linked to {event.get('node_name')!r} (node {event.get('node_id')}) "
                f"instead of {event.get('asked_node_name')!r}; that device is not recorded, silence instead")
        elif name == "capture.totals":
            self.totals = {key: value for key, value in event.items() if key not in ("ts", "level", "event")}
            log(f"totals: {event.get('frames_encoded')} frames encoded in {event.get('run_ms')} ms, "
                f"{event.get('frames_dropped_output_blocked', 0)} lost to a blocked reader, "
                f"{event.get('frames_dropped_pacer_behind', 0)} to a pacer behind its rate")
        elif name in ("capture.streaming", "fifo.write_epipe", "fifo.reopened", "mux.reopened", "capture.stopped"):
            log(f"event {name}")

    def note_start_failed(self, event):
        """A source dialog the user cancelled, or a portal that refused Start
        (its response code, when it answered). An older helper says neither."""
        self.start_failed_reason = event.get("reason")
        if self.start_failed_reason == "cancelled":
            log("the user cancelled the source dialog")
        elif self.start_failed_reason is not None:
            log(f"the portal refused to start the screen cast (response code {event.get('response_code', '?')})")

    def note_stats(self, event):
        """A still screen sends no frames: frames_received stands still but
        the stream stays "streaming". Only capture.source_ended (or another
        state) says that the source is gone."""
        state, received = event.get("state"), event.get("frames_received")
        if state != "streaming":
            log(f"stats: the video stream is {state}")
        elif received == self.last_frames_received:
            log(f"stats: still screen (no new frames; {event.get('frames_encoded')} encoded), the screen cast is alive")
        else:
            log(f"stats: streaming, received={received} encoded={event.get('frames_encoded')} "
                f"fifo_reopens={event.get('fifo_reopens')} mux_reopens={event.get('mux_reopens')}")
        if event.get("frames_dropped_pacer_behind"):
            log(f"stats: {event['frames_dropped_pacer_behind']} frame periods missed so far (pacer behind)")
        self.last_frames_received = received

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


def decoder_complaints(path, container):
    """What ffmpeg says at level error while decoding the whole file: nothing
    for a piece that ends on a whole frame."""
    command = ["ffmpeg", "-v", "error", "-f", "h264" if container == "raw" else "mpegts", "-i", path, "-f", "null", "-"]
    return subprocess.run(command, capture_output=True, text=True, timeout=120).stderr.strip()


def run_once(args, out, index, swap_reader):
    """One helper run, with a reader opened for it first. Returns its record."""
    prefix = os.path.join(out, f"run{index}-")
    reader = FifoReader(args.fifo, prefix + "part1", args.container)
    helper = Helper([args.helper, "--fifo", args.fifo, "--container", args.container, *args.extra])
    problems, pieces, second = [], [prefix + "part1"], None
    try:
        if helper.wait_for(("capture.streaming",), timeout=120) is None:
            problems.append("the helper never reached capture.streaming")
        else:
            helper.wait_for(("capture.source_ended",), args.seconds)
            if swap_reader and helper.source_ended is None:
                # Replace the reader: close the old one, wait until the helper
                # saw it go (EPIPE), then open the new one. The helper waits
                # 3 s for a new reader and starts it on a keyframe (MPEG-TS: a
                # fresh header).
                reader.close()
                if helper.wait_for(("fifo.write_epipe",), timeout=10) is None:
                    problems.append("the helper did not notice the reader leaving")
                second = FifoReader(args.fifo, prefix + "part2", args.container)
                pieces.append(prefix + "part2")
                if helper.wait_for(("fifo.reopened",), timeout=10) is None:
                    problems.append("the helper did not reconnect to the new reader")
            if helper.source_ended is None:
                helper.wait_for(("capture.source_ended",), args.seconds)
    finally:
        # After capture.source_ended the helper is stopping by itself; the
        # signal then changes nothing.
        if helper.source_ended is not None:
            try:
                helper.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                pass
        status = helper.stop(timeout=20)
        for r in (reader, second):
            if r is not None and not r.stopping.is_set():
                r.close()
    names = [e["event"] for e in helper.seen]
    if "capture.streaming" in names and "capture.stopped" not in names:
        problems.append("no capture.stopped")
    if "capture.stopped" in names:
        totals = helper.totals or {}
        if "frames_written" in totals:
            fates = totals["frames_written"] + sum(v for k, v in totals.items() if k.startswith("frames_unwritten_"))
            if fates != totals.get("frames_encoded"):
                problems.append(f"the account does not add up: {fates} frames written or dropped, "
                                f"{totals.get('frames_encoded')} encoded")
    fatal = [e["event"] for e in helper.seen if e.get("level") == "error" and not e["event"].startswith(NOT_FATAL)]
    if fatal:
        problems.append(f"fatal error events: {fatal}")
    decoded = {}
    if "capture.streaming" in names:
        for path in pieces:
            frames, starts_on_key = probe_stream(path, args.container) if os.path.exists(path) else (0, False)
            decoded[os.path.basename(path)] = {"bytes": os.path.getsize(path) if os.path.exists(path) else 0,
                                               "frames": frames, "starts_on_keyframe": starts_on_key}
            if frames == 0:
                problems.append(f"{os.path.basename(path)} does not decode")
            elif not starts_on_key:
                problems.append(f"{os.path.basename(path)} does not start on a keyframe")
            elif decoder_complaints(path, args.container):
                problems.append(f"{os.path.basename(path)} does not end on a whole frame: "
                                f"{decoder_complaints(path, args.container)}")
    if status in (0, 7) and "capture.stopped" in names and "capture.totals" not in names:
        log("no capture.totals before capture.stopped (a helper without the final account)")
    return {"exit_status": status, "failure_event": helper.failure_event, "source_ended": helper.source_ended,
            "start_failed_reason": helper.start_failed_reason, "events": names, "pieces": decoded,
            "problems": problems, "totals": helper.totals, "warnings": helper.warnings}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--helper", required=True, help="path of quorvan_wayland_capture")
    parser.add_argument("--container", choices=("raw", "mpegts"), default="raw")
    parser.add_argument("--seconds", type=float, default=6.0, help="seconds to read before and after the reader change")
    parser.add_argument("--restarts", type=int, default=3, help="at most this many restarts after runs that ended "
                                                                "on their own (default 3)")
    parser.add_argument("--out", help="directory for the FIFO and the captured pieces, kept afterwards "
                                      "(default: a temporary one, removed at the end)")
    parser.add_argument("extra", nargs="*", help="further helper options (after --)")
    args = parser.parse_args()

    out = args.out or tempfile.mkdtemp(prefix="supervisor-")
    args.fifo = os.path.join(out, "screen.fifo")
    if not os.path.exists(args.fifo):
        os.mkfifo(args.fifo, 0o600)

    runs = []
    pause = 1.0
    while True:
        run = run_once(args, out, len(runs) + 1, swap_reader=not runs)
        runs.append(run)
        status = run["exit_status"]
        log(f"run {len(runs)}: exit status {status} ({EXIT_MEANING.get(status, 'killed by a signal' if status < 0 else '?')})")
        if status == 0 and run["source_ended"] is None:
            break                      # we stopped it
        retry, why = retry_verdict(run)
        if not retry:
            log(f"not restarting: {why}")
            break
        if len(runs) > args.restarts:
            log(f"giving up after {args.restarts} restarts: {why}")
            break
        log(f"restarting in {pause:.0f} s: {why}")
        time.sleep(pause)
        pause = min(pause * 2, 30.0)

    last = runs[-1]
    problems = list(last["problems"])
    if last["exit_status"] != 0:
        status = last["exit_status"]
        problems.append(f"exit status {status} ({EXIT_MEANING.get(status, 'killed by a signal' if status < 0 else '?')})")
    summary = {"ok": not problems, "exit_status": last["exit_status"], "container": args.container,
               "pieces": last["pieces"], "problems": problems, "out": args.out,
               "totals": last["totals"], "warnings": last["warnings"],
               "runs": [{key: run[key] for key in ("exit_status", "failure_event", "source_ended",
                                                   "start_failed_reason", "problems")}
                        for run in runs]}
    print(json.dumps(summary))
    if not args.out:
        shutil.rmtree(out, ignore_errors=True)
    return 0 if not problems else 1


if __name__ == "__main__":
    sys.exit(main())
