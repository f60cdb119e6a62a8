#!/usr/bin/python3
"""The part of bench/rate-control.sh that runs inside the harness's Mutter
desktop. For each screen (the moving client, the scrolling text, that text
frozen, the bare desktop once the clients are gone) it runs every helper
given, one after the other, each for a fresh process at 1280x720 10 fps
out, and prints per helper: bytes per second and CPU ms per delivered frame
(from the capture.stats reports and the threads' schedstat between them),
and the largest number of bytes in any 10 consecutive packets (one second).

  rate-control-inner.py SECONDS LABEL=HELPER [LABEL=HELPER ...]
"""
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HARNESS = os.environ["ZEL_HARNESS"]
RUN_DIR = os.environ["ZEL_HARNESS_DIR"]
FPS = 10
BITRATE_KBPS = 1200


def cpu_ns(pid):
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass  # a thread that just ended
    return total


def motion(action):
    subprocess.run([HARNESS, "motion", "--dir", RUN_DIR, action], check=True)


def start_client(path):
    client = subprocess.Popen(["/usr/bin/python3", path], stdout=subprocess.PIPE, text=True,
                              env=dict(os.environ, GDK_BACKEND="wayland"))
    client.stdout.readline()
    time.sleep(1)
    return client


def measure(helper, seconds, work):
    fifo = os.path.join(work, "v.fifo")
    stream = os.path.join(work, "out.h264")
    if os.path.exists(fifo):
        os.unlink(fifo)
    os.mkfifo(fifo)
    reader = subprocess.Popen(["sh", "-c", 'exec cat "$1" > "$2"', "cat", fifo, stream])
    proc = subprocess.Popen([helper, "--fifo", fifo, "--width", "1280", "--height", "720", "--fps", str(FPS),
                             "--bitrate-kbps", str(BITRATE_KBPS)],
                            stderr=subprocess.PIPE, text=True, env=dict(os.environ, XDG_CURRENT_DESKTOP="GNOME"))
    samples = []  # (stats event, cpu ns at its arrival)

    def read_events():
        for line in proc.stderr:
            try:
                event = json.loads(line)
            except ValueError:
                continue
            if event.get("event") == "capture.stats":
                samples.append((event, cpu_ns(proc.pid)))

    thread = threading.Thread(target=read_events)
    thread.start()
    # The first report comes 5 s in; measure from the second one on.
    deadline = time.monotonic() + 12 + seconds
    while time.monotonic() < deadline and proc.poll() is None:
        time.sleep(0.2)
    proc.send_signal(signal.SIGTERM)
    proc.wait(10)
    thread.join()
    reader.wait(10)
    window = samples[1:]
    if len(window) < 2:
        return "too few capture.stats reports (%d)" % len(samples)
    first, last = window[0], window[-1]
    dt = last[0]["ts"] - first[0]["ts"]
    frames = last[0]["frames_encoded"] - first[0]["frames_encoded"]
    byte_rate = (last[0]["bytes_emitted"] - first[0]["bytes_emitted"]) / dt
    cpu_ms = (last[1] - first[1]) / 1e6 / max(frames, 1)
    sizes = [int(line) for line in subprocess.run(
        ["ffprobe", "-v", "error", "-show_entries", "packet=size", "-of", "csv=p=0", stream],
        capture_output=True, text=True).stdout.split()]
    busiest = max(sum(sizes[i:i + FPS]) for i in range(max(1, len(sizes) - FPS + 1))) if sizes else 0
    return ("bytes_per_s=%8.0f cpu_ms_per_frame=%6.2f frames_per_s=%5.2f max_bytes_any_second=%7d "
            "(cap %d) over %.0f s" % (byte_rate, cpu_ms, frames / dt, busiest, BITRATE_KBPS * 125, dt))


def main():
    seconds = int(sys.argv[1])
    helpers = [arg.split("=", 1) for arg in sys.argv[2:]]
    work = tempfile.mkdtemp()
    scroll = None
    try:
        for screen in ("motion", "scroll", "scroll-frozen", "idle"):
            if screen == "scroll":
                motion("stop")
                scroll = start_client(os.path.join(ROOT, "bench", "scroll-client"))
            elif screen == "scroll-frozen":
                os.kill(scroll.pid, signal.SIGSTOP)
                time.sleep(1)
            elif screen == "idle":
                os.kill(scroll.pid, signal.SIGCONT)
                scroll.terminate()
                scroll.wait(10)
                scroll = None
                time.sleep(1)
            for label, helper in helpers:
                print("%-14s %-8s %s" % (screen, label, measure(helper, seconds, work)), flush=True)
    finally:
        if scroll is not None:
            os.kill(scroll.pid, signal.SIGCONT)
            scroll.terminate()
        motion("start")
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
