#!/usr/bin/python3
"""Glass-to-decoded latency, run inside a harness desktop (see
glass-to-decoded.sh): a fullscreen client (flip-client.py) flips between black
and white and notes the time just after each new colour is painted; the
helper (or the GStreamer yardstick) writes the screen cast into a FIFO; a
reader decodes the stream with ffmpeg in low-delay mode and notes the time
each decoded frame comes out. The latency of a flip is the time from its paint
to the first decoded frame of the new colour.

In the "staged" variant the same run also breaks each flip's latency into
stages, all stamps on CLOCK_MONOTONIC (time.monotonic()):

  painted     the flip client's note after the paint of the new colour (its
              frame is committed to the compositor by then)
  dequeued    the first pw_stream_dequeue_buffer() in the producer that
              returns a buffer after the paint: the new colour is in the
              producer's hands (a buffer the compositor made just before the
              commit and delivered just after it would count one compositor
              frame early; those are rare and the stage is short)
  x264 called the entry of the x264_encoder_encode() call that made the
              access unit below: dequeued -> x264 called is the hold (pacer,
              videorate) and the conversion
  encoded     that call's return with the access unit
  written     the relay (below) has read the access unit's last byte
  delimited   the relay has read the bytes that tell a parser the access unit
              is complete: the same moment for the helper, which ends each
              write with the next access unit's delimiter (raw) or writes
              PES packets with their length (MPEG-TS); for GStreamer the next
              access unit's delimiter or the next PES start on the video PID,
              that is the next frame's first bytes
  decoded     the reader has the decoded frame of the new colour

A decoded frame is tied to its access unit (raw: delimiter to delimiter;
MPEG-TS: video PES) by count: ffmpeg (-vsync passthrough, no B frames) puts
out one frame per access unit once it has started, and the frames it drops
while starting are counted by matching the colours of its frames against a
leisurely decode of the relayed stream. The encode of an access unit is the
latest x264 return with output before its last byte was read. dequeued, x264 called and encoded are uprobes on the
producer's libpipewire and libx264 (uprobe_stamps.py, perf_event_open, no
change to the producer); written and delimited come from a relay in this
script between the producer's FIFO and the reader's stdin, which stamps each
chunk as it reads it and forwards it at once. The relay's own cost (read to
forward done, per chunk) is reported. A flip whose stamps are out of this
order is counted as unordered and left out of the stages.

Variants, taken in turns with the producers (helper, yardstick, helper, ...)
so that a drift of the shared machine's speed hits all alike: "staged"
(relay and probes), "relay" (relay, no probes), "plain" (the reader on the
FIFO itself, no probes), so that the end-to-end figures show what the relay
and the probes cost. Per producer, container, rate and variant it prints the
median, p95 and max over the flips, and for "staged" those of each stage.
Figures only; nothing is asserted.

Readers, also taken in turns (--readers, default ffmpeg): "ffmpeg" (the
low-delay ffmpeg above), "ffmpeg-noparse" (the same with -fflags
nobuffer+noparse+nofillin on MPEG-TS, so that libavformat hands each PES packet on
as soon as its length is complete; on raw it is "ffmpeg") and "c-reader"
(examples/low_delay_reader, --c-reader PATH); "ffplay" and
"ffplay-noparse" (ffplay with the same flags and -framedrop -sync ext, on
SDL's dummy video driver: decoded, not displayed); "mpv" and "mpv-noparse"
(mpv --profile=low-latency --untimed, no video output). A reader other than ffmpeg
shows in the tables as PRODUCER/READER, with the helper only.

  glass_to_decoded.py --bin HELPER [--fps 30[,10,60]] [--containers raw,mpegts]
                      [--flips 12] [--rounds 2] [--variants staged,plain]
                      [--no-gstreamer] [--baseline OLD_HELPER]
                      [--flip tick|immediate] [--direct]
                      [--readers ffmpeg,ffmpeg-noparse,c-reader,ffplay,ffplay-noparse,mpv,mpv-noparse] [--c-reader PATH]
"""
import argparse
import bisect
import os
import random
import re
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from uprobe_stamps import UprobeStamps

HERE = os.path.dirname(os.path.abspath(__file__))
WIDTH, HEIGHT = 1280, 720
SIDE = 8  # the reader scales each decoded frame down to SIDE x SIDE grey
LIBPIPEWIRE = "/usr/lib/x86_64-linux-gnu/libpipewire-0.3.so.0"
LIBX264 = "/usr/lib/x86_64-linux-gnu/libx264.so.164"
PROBES = [("dequeued", LIBPIPEWIRE, "pw_stream_dequeue_buffer", True),
          ("x264 called", LIBX264, "x264_encoder_encode", False),
          ("encoded", LIBX264, "x264_encoder_encode", True)]
STAGES = ["painted", "dequeued", "x264 called", "encoded", "written", "delimited", "decoded"]
VARIANTS = ("staged", "relay", "plain")
READERS = ("ffmpeg", "ffmpeg-noparse", "c-reader", "ffplay", "ffplay-noparse", "mpv", "mpv-noparse")
# ffplay without a screen (SDL's dummy video driver): its showinfo filter,
# run on the decoder's thread before the display queue, logs each frame's
# mean luma; a 64x64 crop in the middle of the fullscreen flip keeps that
# cheap.
FFPLAY = ["ffplay", "-hide_banner", "-loglevel", "info", "-nostats", "-an", "-autoexit",
          "-flags", "low_delay", "-framedrop", "-sync", "ext", "-probesize", "32", "-analyzeduration", "0",
          "-vf", "crop=64:64,showinfo"]
# mpv (Debian's mpv, a bench-only package) the same way, with no video output
# and its low-latency profile; the filter's log lines come on its stdout.
MPV = ["mpv", "--no-config", "--profile=low-latency", "--untimed", "--vo=null", "--ao=null", "--no-audio",
       "--demuxer-lavf-probesize=32", "--demuxer-lavf-analyzeduration=0", "--vf=lavfi=[crop=64:64,showinfo]",
       "--msg-level=all=error,ffmpeg=v"]
MEAN = re.compile(rb"(?:\]|:) n: *\d+ .* mean:\[(\d+)")

# -fflags nobuffer is added by Reader, in one -fflags with noparse where
# asked: a second -fflags would replace the first.
READER = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-flags", "low_delay",
          "-probesize", "32", "-analyzeduration", "0", "-threads", "1"]


def percentile(values, fraction):
    ordered = sorted(values)
    index = min(len(ordered) - 1, max(0, int(round(fraction * (len(ordered) - 1)))))
    return ordered[index]


class FlipClient:
    def __init__(self, on_tick):
        env = dict(os.environ, GDK_BACKEND="wayland")
        command = ["/usr/bin/python3", os.path.join(HERE, "flip-client.py")] + (["--on-tick"] if on_tick else [])
        self.process = subprocess.Popen(command,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True,
                                        bufsize=1)
        self.colour = "b"
        # The first paint of the window.
        self.wait_painted(10.0)

    def wait_painted(self, timeout):
        ready, _, _ = select.select([self.process.stdout], [], [], timeout)
        if not ready:
            raise RuntimeError("flip client painted nothing")
        words = self.process.stdout.readline().split()
        if len(words) != 3 or words[0] != "painted":
            raise RuntimeError("flip client said %r" % words)
        return words[1], float(words[2])

    def flip(self):
        self.colour = "w" if self.colour == "b" else "b"
        self.process.stdin.write(self.colour + "\n")
        self.process.stdin.flush()
        return self.wait_painted(5.0)

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=5)


class Relay:
    """Copies the producer's FIFO to the reader's stdin, noting per chunk the
    time it was read and the time it was forwarded."""

    def __init__(self, fifo, sink):
        self.fifo = fifo
        self.sink = sink  # an unbuffered file, closed at the end of the stream
        self.data = bytearray()
        self.chunks = []  # (read at, forwarded at, stream offset after the chunk)
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        source = os.open(self.fifo, os.O_RDONLY)
        try:
            while True:
                chunk = os.read(source, 1 << 16)
                read_at = time.monotonic()
                if not chunk:
                    return
                try:
                    os.write(self.sink.fileno(), chunk)
                except (BrokenPipeError, OSError):
                    return
                self.chunks.append((read_at, time.monotonic(), len(self.data) + len(chunk)))
                self.data += chunk
        finally:
            os.close(source)
            self.sink.close()

    def read_at(self, offset):
        """When the relay read the byte at `offset` of the stream."""
        index = bisect.bisect_right([end for _, _, end in self.chunks], offset)
        return self.chunks[index][0] if index < len(self.chunks) else None

    def costs(self):
        return [1000 * (forwarded - read) for read, forwarded, _ in self.chunks]

    def close(self):
        if self.thread.is_alive():
            try:
                # A producer that never opened the FIFO leaves the relay
                # waiting in open(): be its writer for a moment.
                os.close(os.open(self.fifo, os.O_WRONLY | os.O_NONBLOCK))
            except OSError:
                pass
        self.thread.join(timeout=5)


class Reader:
    """ffmpeg (or the example C reader) decoding the FIFO (or, behind a
    relay, its stdin); a thread notes (time, mean grey) per frame."""

    c_reader = None  # examples/low_delay_reader, from --c-reader

    def __init__(self, source, container, kind="ffmpeg"):
        demuxer = "mpegts" if container == "mpegts" else "h264"
        self.kind = kind
        noparse = kind.endswith("-noparse") and container == "mpegts"
        fflags = ["-fflags", "nobuffer+noparse+nofillin" if noparse else "nobuffer"]
        env = None
        if kind == "c-reader":
            command = [self.c_reader, "--format", demuxer, source or "-"]
        elif kind.startswith("ffplay"):
            command = FFPLAY + fflags + ["-f", demuxer, "-i", source or "pipe:0"]
            env = dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy")
        elif kind.startswith("mpv"):
            flags = "+nobuffer" + ("+noparse+nofillin" if noparse else "")
            command = MPV + ["--demuxer-lavf-format=" + demuxer, "--demuxer-lavf-o=fflags=" + flags, source or "-"]
        else:
            command = READER + fflags + ["-f", demuxer, "-i", source or "pipe:0", "-an", "-vf",
                                        "scale=%d:%d" % (SIDE, SIDE), "-pix_fmt", "gray", "-vsync", "passthrough",
                                        "-flush_packets", "1", "-f", "rawvideo", "pipe:1"]
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE if source is None else subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0, env=env)
        self.frames = []
        target = self.run
        if kind == "c-reader":
            target = self.run_lines
        elif kind.startswith("ffplay") or kind.startswith("mpv"):
            target = self.run_showinfo
        self.thread = threading.Thread(target=target, daemon=True)
        self.thread.start()

    def run_lines(self):
        """The C reader's "frame=N pts=P luma=L" lines; luma is limited-range
        Y, which colour_of tells apart as well as full-range grey."""
        out = self.process.stdout.fileno()
        pending = b""
        while True:
            chunk = os.read(out, 4096)
            if not chunk:
                return
            at = time.monotonic()
            pending += chunk
            *lines, pending = pending.split(b"\n")
            for line in lines:
                luma = line.rsplit(b"luma=", 1)
                if line.startswith(b"frame=") and len(luma) == 2:
                    self.frames.append((at, float(luma[1])))

    def run_showinfo(self):
        """The showinfo lines: ffplay's on its standard error, mpv's on its output."""
        for line in self.process.stdout if self.kind.startswith("mpv") else self.process.stderr:
            at = time.monotonic()
            match = MEAN.search(line)
            if match:
                self.frames.append((at, float(match.group(1))))

    def run(self):
        size = SIDE * SIDE
        out = self.process.stdout.fileno()
        pending = b""
        while True:
            chunk = os.read(out, size - len(pending))
            if not chunk:
                return
            pending += chunk
            if len(pending) == size:
                self.frames.append((time.monotonic(), sum(pending) / size))
                pending = b""

    def close(self):
        """Lets the reader decode what is left once its input has ended."""
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.thread.join(timeout=5)
        if self.kind.startswith("ffplay"):
            return ""  # its standard error was the frame log
        if self.kind.startswith("mpv"):
            return self.process.stderr.read().decode(errors="replace")
        return self.process.stderr.read().decode(errors="replace")


def colour_of(mean):
    if mean >= 160:
        return "w"
    if mean <= 96:
        return "b"
    return None


class Producer:
    def __init__(self, kind, fifo, container, fps, helper, work):
        self.kind = kind
        self.node_holder = None
        self.log = open(os.path.join(work, "%s.log" % kind), "w")
        if kind.startswith("helper"):
            command = [helper, "--fifo", fifo, "--fps", str(fps), "--width", str(WIDTH), "--height", str(HEIGHT)]
            if container == "mpegts":
                command += ["--container", "mpegts"]
            env = dict(os.environ)
            if kind == "helper-direct":
                # No pacer: each frame is encoded on the PipeWire thread as it
                # is dequeued, which shows what the pacer's hold costs.
                env["QUORVAN_KEEPALIVE_DISABLE"] = "1"
            self.process = subprocess.Popen(command, stderr=self.log, env=env)
            return
        self.node_holder = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "mutter-node.py")],
                                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        node = self.node_holder.stdout.readline().strip()
        mux = "mpegtsmux ! " if container == "mpegts" else ""
        pipeline = ("pipewiresrc path=%s keepalive-time=%d ! video/x-raw,format=BGRx ! videorate ! "
                    "video/x-raw,framerate=%d/1 ! videoconvert ! x264enc tune=zerolatency speed-preset=ultrafast "
                    "key-int-max=%d ! video/x-h264,stream-format=byte-stream,profile=baseline ! %s"
                    "filesink location=%s buffer-mode=unbuffered sync=false"
                    % (node, 1000 // fps, fps, 2 * fps, mux, fifo))
        self.process = subprocess.Popen(["gst-launch-1.0", "-q"] + pipeline.split(), stdout=self.log,
                                        stderr=self.log)

    def close(self):
        self.process.send_signal(signal.SIGINT if self.kind == "gstreamer" else signal.SIGTERM)
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        if self.node_holder is not None:
            self.node_holder.stdin.close()
            self.node_holder.wait(timeout=10)
        self.log.close()


def annexb_unit_ends(data):
    """(offset of the last byte, offset of the byte that delimits it) per
    access unit of a raw H.264 stream, in stream order. An access unit runs
    from one delimiter NAL unit to the next; a parser knows it is complete
    once it has the next delimiter's NAL type byte, or the end of the
    stream."""
    types = [match.start() + 3 for match in re.finditer(b"\x00\x00\x01\x09", data)]
    starts = [at - 4 if at >= 4 and data[at - 4] == 0 else at - 3 for at in types]
    ends = [(following - 1, type_byte) for following, type_byte in zip(starts[1:], types[1:])]
    return ends + [(len(data) - 1, len(data) - 1)] if starts else []


def ts_video_unit_ends(data):
    """The same per video PES of an MPEG-TS stream: a PES with a length is
    complete with its last TS packet; one without (length 0, as video may
    be) only with the next TS packet that starts a PES on the video PID, or
    the end of the stream."""
    ends = []
    video_pid, open_pes = None, None  # open_pes: [length, payload bytes so far, offset of its last byte]
    for at in range(0, len(data) - 187, 188):
        packet = data[at:at + 188]
        pid = ((packet[1] & 0x1f) << 8) | packet[2]
        starts_pes = bool(packet[1] & 0x40)
        control = (packet[3] >> 4) & 3
        payload = packet[4 + (1 + packet[4] if control & 2 else 0):] if control & 1 else b""
        if video_pid is None and starts_pes and payload[:3] == b"\x00\x00\x01" and payload[3] & 0xf0 == 0xe0:
            video_pid = pid
        if pid != video_pid or not payload:
            continue
        last = at + 187
        if starts_pes:
            if open_pes is not None:
                ends.append((open_pes[2], last))
            open_pes = [(payload[4] << 8) | payload[5], 0, last]
        open_pes[1] += len(payload)
        open_pes[2] = last
        if open_pes[0] and open_pes[1] >= open_pes[0] + 6:
            ends.append((last, last))
            open_pes = None
    if open_pes is not None:
        ends.append((open_pes[2], len(data) - 1))  # the end of the stream completes it
    return ends


def unit_times(relay, container):
    """(written, delimited) per access unit, in stream order."""
    parse = ts_video_unit_ends if container == "mpegts" else annexb_unit_ends
    return [(relay.read_at(last), relay.read_at(delimiter)) for last, delimiter in parse(bytes(relay.data))]


class ProducerStamps:
    """The producer's probe hits, sorted by kind."""

    def __init__(self, hits):
        self.dequeued = [at for name, at, _, value in hits if name == "dequeued" and value]
        self.calls = [(at, tid) for name, at, tid, _ in hits if name == "x264 called"]
        self.encoded = [(at, tid) for name, at, tid, value in hits if name == "encoded" and value > 0]

    def first_dequeue_after(self, painted):
        index = bisect.bisect_right(self.dequeued, painted)
        return self.dequeued[index] if index < len(self.dequeued) else None

    def encode_before(self, written):
        """(x264 called, encoded) of the latest encode with output before `written`."""
        index = bisect.bisect_right([at for at, _ in self.encoded], written) - 1
        if index < 0:
            return None, None
        encoded, tid = self.encoded[index]
        called = max((at for at, caller in self.calls if caller == tid and at <= encoded), default=None)
        return called, encoded


def flip_stamps(painted, unit_index, decoded, units, stamps):
    """The stamps of STAGES for one flip, or None when one is missing."""
    if unit_index >= len(units):
        return None
    written, delimited = units[unit_index]
    if written is None or delimited is None:
        return None
    called, encoded = stamps.encode_before(written)
    return [painted, stamps.first_dequeue_after(painted), called, encoded, written, delimited, decoded]


class RunResult:
    def __init__(self):
        self.latencies = []  # ms, painted -> decoded, per flip seen
        self.missed = 0
        self.stamps = []  # per flip, the stamps of STAGES (staged variant)
        self.unordered = 0
        self.relay_costs = []  # ms per chunk

    def add(self, other):
        self.latencies += other.latencies
        self.missed += other.missed
        self.stamps += other.stamps
        self.unordered += other.unordered
        self.relay_costs += other.relay_costs


def wait_streaming(reader, kind, container, fps):
    deadline = time.monotonic() + 15
    while len(reader.frames) < fps and time.monotonic() < deadline:
        time.sleep(0.05)
    if len(reader.frames) < fps:
        raise RuntimeError("%s %s: only %d frames decoded in 15 s" % (kind, container, len(reader.frames)))


def flip_hits(client, reader, flips):
    """Flips the client; per flip (painted at, index of its first decoded
    frame of the new colour or None)."""
    painted = []
    for _ in range(flips):
        # A random phase against the producer's clock.
        time.sleep(random.uniform(0.4, 0.7))
        painted.append(client.flip())
    time.sleep(0.5)
    frames = list(reader.frames)
    hits = []
    for index, (colour, at) in enumerate(painted):
        until = painted[index + 1][1] if index + 1 < len(painted) else float("inf")
        hit = next((k for k, (t, mean) in enumerate(frames) if at < t < until and colour_of(mean) == colour), None)
        hits.append((at, hit))
    return hits


def stop_probes(probes):
    if probes is None:
        return []
    hits = probes.collect()
    if probes.lost:
        print("    the probes lost %d hits" % probes.lost)
    probes.close()
    return hits


def one_run(kind, variant, container, fps, flips, client, helper, work):
    fifo = os.path.join(work, "fifo")
    if os.path.exists(fifo):
        os.unlink(fifo)
    os.mkfifo(fifo)
    relayed = variant != "plain"
    producer_kind, _, reader_kind = kind.partition("/")
    reader = Reader(None if relayed else fifo, container, reader_kind or "ffmpeg")
    relay = Relay(fifo, reader.process.stdin) if relayed else None
    producer = Producer(producer_kind, fifo, container, fps, helper, work)
    probes = None
    try:
        wait_streaming(reader, kind, container, fps)
        if variant == "staged":
            # Once streaming, so that the threads that dequeue and encode exist.
            probes = UprobeStamps(producer.process.pid, PROBES)
        hits = flip_hits(client, reader, flips)
    finally:
        producer.close()
        if relay is not None:
            relay.close()
        errors = reader.close()
        probe_hits = stop_probes(probes)
    if errors.strip():
        print("    reader: %s" % errors.strip().splitlines()[-1])
    result = RunResult()
    frames = reader.frames
    for painted, index in hits:
        if index is None:
            result.missed += 1
        else:
            result.latencies.append(1000 * (frames[index][0] - painted))
    if variant == "staged":
        stage_stamps(result, hits, frames, relay, container, ProducerStamps(probe_hits))
    if relay is not None:
        result.relay_costs = relay.costs()
    return result


def decode_whole(data, container):
    """The colour of every frame of the stream, decoded at leisure."""
    demuxer = "mpegts" if container == "mpegts" else "h264"
    command = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", demuxer, "-i", "pipe:0", "-an", "-vf",
               "scale=%d:%d" % (SIDE, SIDE), "-pix_fmt", "gray", "-vsync", "passthrough", "-f", "rawvideo", "pipe:1"]
    out = subprocess.run(command, input=data, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    size = SIDE * SIDE
    return [colour_of(sum(out[at:at + size]) / size) for at in range(0, len(out) - size + 1, size)]


def first_unit_decoded(frames, whole):
    """The index of the access unit of the reader's first frame, or None.
    The reader drops what it decodes while it starts up (-fflags nobuffer
    throws away the packets read to find the stream's parameters) and then
    puts out one frame per access unit, so its frame k is access unit
    k + offset; the flips make the colours of the frames a pattern that
    only the right offset matches."""
    live = [colour_of(mean) for _, mean in frames]

    def mismatches(offset):
        return sum(1 for k, colour in enumerate(live)
                   if colour and whole[k + offset] and colour != whole[k + offset])

    offsets = range(0, len(whole) - len(live) + 1)
    scores = sorted((mismatches(offset), offset) for offset in offsets)
    if not scores or scores[0][0] or (len(scores) > 1 and scores[1][0] == 0):
        return None
    return scores[0][1]


def stage_stamps(result, hits, frames, relay, container, stamps):
    units = unit_times(relay, container)
    whole = decode_whole(bytes(relay.data), container)
    offset = first_unit_decoded(frames, whole) if len(whole) == len(units) else None
    if offset is None:
        print("    %d frames decoded live, %d at leisure, %d access units: stages not mapped"
              % (len(frames), len(whole), len(units)))
        return
    for painted, index in hits:
        if index is None:
            continue
        flip = flip_stamps(painted, index + offset, frames[index][0], units, stamps)
        if flip is None or None in flip or flip != sorted(flip):
            result.unordered += 1
        else:
            result.stamps.append(flip)


def summary(latencies, missed):
    if not latencies:
        return "no flip seen (missed %d)" % missed
    return "median %6.1f ms  p95 %6.1f ms  max %6.1f ms  (%d flips%s)" % (
        statistics.median(latencies), percentile(latencies, 0.95), max(latencies), len(latencies),
        ", %d missed" % missed if missed else "")


def figures(values):
    return "median %6.1f  p95 %6.1f  max %6.1f ms" % (statistics.median(values), percentile(values, 0.95),
                                                       max(values))


def print_stages(result):
    if not result.stamps:
        print("      no flip with all its stamps (%d unordered)" % result.unordered)
        return
    for stage in range(1, len(STAGES)):
        span = [1000 * (flip[stage] - flip[stage - 1]) for flip in result.stamps]
        print("      %-11s -> %-11s %s" % (STAGES[stage - 1], STAGES[stage], figures(span)))
    total = [1000 * (flip[-1] - flip[0]) for flip in result.stamps]
    print("      %-11s -> %-11s %s  (%d flips%s)" % (STAGES[0], STAGES[-1], figures(total), len(total),
                                                  ", %d unordered" % result.unordered if result.unordered else ""))
    if result.relay_costs:
        print("      relay read -> forwarded  %s  (per chunk, %d chunks)" % (figures(result.relay_costs),
                                                                          len(result.relay_costs)))


def print_block(kinds, variants, results):
    for kind in kinds:
        for variant in variants:
            result = results[(kind, variant)]
            print("  all     %-21s %-6s %s" % (kind, variant, summary(result.latencies, result.missed)))
            if variant == "staged":
                print_stages(result)
            elif variant == "relay" and result.relay_costs:
                print("      relay read -> forwarded  %s" % figures(result.relay_costs))
    main_variant = variants[0]
    for other in ("helper-before", "helper-direct", "gstreamer") + tuple("helper/" + r for r in READERS[1:]):
        if (other, main_variant) in results and results[(other, main_variant)].latencies \
                and ("helper", main_variant) in results and results[("helper", main_variant)].latencies:
            print("  helper median / %s median (%s): %.2f" % (other, main_variant, statistics.median(
                results[("helper", main_variant)].latencies) / statistics.median(
                results[(other, main_variant)].latencies)))
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--fps", default="30")
    parser.add_argument("--containers", default="raw,mpegts")
    parser.add_argument("--flips", type=int, default=12)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--variants", default="staged,plain",
                        help="comma-separated, from staged (relay and probes), relay (relay only), plain (neither)")
    parser.add_argument("--no-gstreamer", action="store_true")
    parser.add_argument("--baseline", help="an earlier build of the helper, measured in the same turns")
    parser.add_argument("--direct", action="store_true",
                        help="also the helper in direct delivery (no pacer), for the pacer's share")
    parser.add_argument("--flip", choices=["tick", "immediate"], default="tick",
                        help="the client changes colour at its next 30 Hz repaint, or at once with a paint of its own")
    parser.add_argument("--readers", default="ffmpeg",
                        help="comma-separated, from %s (the helper only)" % ", ".join(READERS))
    parser.add_argument("--c-reader", help="examples/low_delay_reader, for the c-reader reader")
    args = parser.parse_args()
    readers = args.readers.split(",")
    if not readers or any(reader not in READERS for reader in readers):
        parser.error("--readers takes a list of %s" % ", ".join(READERS))
    if "c-reader" in readers and not args.c_reader:
        parser.error("the c-reader reader needs --c-reader PATH")
    Reader.c_reader = args.c_reader
    variants = args.variants.split(",")
    if not variants or any(variant not in VARIANTS for variant in variants):
        parser.error("--variants takes a list of %s" % ", ".join(VARIANTS))
    kinds = ["helper"]
    binaries = {"helper": args.bin}
    if args.baseline:
        kinds.append("helper-before")
        binaries["helper-before"] = args.baseline
    if args.direct:
        kinds.append("helper-direct")
        binaries["helper-direct"] = args.bin
    if not args.no_gstreamer and os.environ.get("ZEL_HARNESS_STACK") == "mutter":
        kinds.append("gstreamer")
    for reader in readers:
        if reader != "ffmpeg":
            kinds.append("helper/" + reader)
            binaries["helper/" + reader] = args.bin
    if "ffmpeg" not in readers:
        kinds.remove("helper")
    # The relay and the reader's thread share the interpreter: let the relay
    # in soon after its read returns.
    sys.setswitchinterval(0.0005)

    with tempfile.TemporaryDirectory() as work:
        client = FlipClient(args.flip == "tick")
        try:
            for fps in [int(f) for f in args.fps.split(",")]:
                for container in args.containers.split(","):
                    print("== %s stack, %s at %d fps out, %dx%d, %d flips x %d rounds, flip %s"
                          % (os.environ.get("ZEL_HARNESS_STACK", "?"), container, fps, WIDTH, HEIGHT, args.flips,
                             args.rounds, args.flip), flush=True)
                    results = {(kind, variant): RunResult() for kind in kinds for variant in variants}
                    for round_number in range(args.rounds):
                        for variant in variants:
                            for kind in kinds:
                                result = one_run(kind, variant, container, fps, args.flips, client,
                                                 binaries.get(kind), work)
                                print("  round %d %-21s %-6s %s" % (round_number + 1, kind, variant,
                                                                     summary(result.latencies, result.missed)),
                                      flush=True)
                                results[(kind, variant)].add(result)
                    print_block(kinds, variants, results)
        finally:
            client.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
