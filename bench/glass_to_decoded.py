#!/usr/bin/python3
"""Glass-to-decoded latency, run inside a harness desktop (see
glass-to-decoded.sh): a fullscreen client (flip-client.py) flips between black
and white and notes the time just after each new colour is painted; the
helper (or the GStreamer yardstick) writes the screen cast into a FIFO; a
reader decodes the FIFO with ffmpeg in low-delay mode and notes the time each
decoded frame comes out. The latency of a flip is the time from its paint to
the first decoded frame of the new colour.

Per producer, container and rate it prints the median, p95 and max over the
flips, and for the helper the MPEG-TS and raw forms beside the yardstick,
taken in turns (helper, yardstick, helper, ...) so that a drift of the shared
machine's speed hits both alike. Figures only; nothing is asserted.

  glass_to_decoded.py --bin HELPER [--fps 30[,10,60]] [--containers raw,mpegts]
                      [--flips 12] [--rounds 2] [--no-gstreamer] [--baseline OLD_HELPER]
                      [--flip tick|immediate] [--direct]
"""
import argparse
import os
import random
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
WIDTH, HEIGHT = 1280, 720
SIDE = 8  # the reader scales each decoded frame down to SIDE x SIDE grey

READER = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-fflags", "nobuffer", "-flags", "low_delay",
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


class Reader:
    """ffmpeg decoding the FIFO; a thread notes (time, mean grey) per frame."""

    def __init__(self, fifo, container):
        demuxer = "mpegts" if container == "mpegts" else "h264"
        command = READER + ["-f", demuxer, "-i", fifo, "-an", "-vf", "scale=%d:%d" % (SIDE, SIDE), "-pix_fmt", "gray",
                            "-vsync", "passthrough", "-flush_packets", "1", "-f", "rawvideo", "pipe:1"]
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.frames = []
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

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
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.thread.join(timeout=5)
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


def one_run(kind, container, fps, flips, client, helper, work):
    fifo = os.path.join(work, "fifo")
    if os.path.exists(fifo):
        os.unlink(fifo)
    os.mkfifo(fifo)
    reader = Reader(fifo, container)
    producer = Producer(kind, fifo, container, fps, helper, work)
    latencies = []
    missed = 0
    try:
        deadline = time.monotonic() + 15
        while len(reader.frames) < fps and time.monotonic() < deadline:
            time.sleep(0.05)
        if len(reader.frames) < fps:
            raise RuntimeError("%s %s: only %d frames decoded in 15 s" % (kind, container, len(reader.frames)))
        painted = []
        for _ in range(flips):
            # A random phase against the producer's clock.
            time.sleep(random.uniform(0.4, 0.7))
            painted.append(client.flip())
        time.sleep(0.5)
        frames = list(reader.frames)
        for index, (colour, at) in enumerate(painted):
            until = painted[index + 1][1] if index + 1 < len(painted) else float("inf")
            hit = next((t for t, mean in frames if at < t < until and colour_of(mean) == colour), None)
            if hit is None:
                missed += 1
            else:
                latencies.append(1000 * (hit - at))
    finally:
        producer.close()
        errors = reader.close()
    if errors.strip():
        print("    reader: %s" % errors.strip().splitlines()[-1])
    return latencies, missed


def summary(latencies, missed):
    if not latencies:
        return "no flip seen (missed %d)" % missed
    return "median %6.1f ms  p95 %6.1f ms  max %6.1f ms  (%d flips%s)" % (
        statistics.median(latencies), percentile(latencies, 0.95), max(latencies), len(latencies),
        ", %d missed" % missed if missed else "")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--fps", default="30")
    parser.add_argument("--containers", default="raw,mpegts")
    parser.add_argument("--flips", type=int, default=12)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--no-gstreamer", action="store_true")
    parser.add_argument("--baseline", help="an earlier build of the helper, measured in the same turns")
    parser.add_argument("--direct", action="store_true",
                        help="also the helper in direct delivery (no pacer), for the pacer's share")
    parser.add_argument("--flip", choices=["tick", "immediate"], default="tick",
                        help="the client changes colour at its next 30 Hz repaint, or at once with a paint of its own")
    args = parser.parse_args()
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

    with tempfile.TemporaryDirectory() as work:
        client = FlipClient(args.flip == "tick")
        try:
            for fps in [int(f) for f in args.fps.split(",")]:
                for container in args.containers.split(","):
                    print("== %s stack, %s at %d fps out, %dx%d, %d flips x %d rounds, flip %s"
                          % (os.environ.get("ZEL_HARNESS_STACK", "?"), container, fps, WIDTH, HEIGHT, args.flips,
                             args.rounds, args.flip), flush=True)
                    results = {kind: ([], 0) for kind in kinds}
                    for round_number in range(args.rounds):
                        for kind in kinds:
                            latencies, missed = one_run(kind, container, fps, args.flips, client, binaries.get(kind), work)
                            print("  round %d %-13s %s" % (round_number + 1, kind, summary(latencies, missed)),
                                  flush=True)
                            total, total_missed = results[kind]
                            results[kind] = (total + latencies, total_missed + missed)
                    for kind in kinds:
                        print("  all     %-13s %s" % (kind, summary(*results[kind])))
                    for other in ("helper-before", "helper-direct", "gstreamer"):
                        if other in results and results[other][0] and results["helper"][0]:
                            print("  helper median / %s median: %.2f" % (other, statistics.median(
                                results["helper"][0]) / statistics.median(results[other][0])))
                    sys.stdout.flush()
        finally:
            client.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
