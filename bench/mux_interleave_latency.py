#!/usr/bin/python3
"""How long MPEG-TS packets take from the H.264 encoder to the FIFO reader.

Runs two real captures of 20 s each (MPEG-TS without audio, then with the
speaker's monitor as audio) and, for every keyframe after the first, takes
the time from its encoder.keyframe event to the moment its first transport
packet reached a reader of the FIFO. The difference between the two runs is
what interleaving with audio costs. Run it inside a desktop of the harness:

  tests/harness/desktop-harness run --stack portal --audio -- \
      /usr/bin/python3 bench/mux_interleave_latency.py build/app/quorvan_wayland_capture
"""
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

SECONDS = 20
FPS = 30


def capture(program, extra_args):
    work = tempfile.mkdtemp(prefix="zel-mux-latency-")
    fifo = os.path.join(work, "video.fifo")
    os.mkfifo(fifo, 0o600)
    arrivals = []  # (time, bytes received so far)
    data = bytearray()

    def read():
        fd = os.open(fifo, os.O_RDONLY)
        while True:
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            data.extend(chunk)
            arrivals.append((time.time(), len(data)))
        os.close(fd)

    reader = threading.Thread(target=read)
    reader.start()
    env = dict(os.environ, XDG_CURRENT_DESKTOP="sway")
    helper = subprocess.Popen([program, "--container", "mpegts", "--fifo", fifo, "--fps", str(FPS)] + extra_args,
                              stderr=subprocess.PIPE, env=env, text=True)
    time.sleep(SECONDS)
    helper.terminate()
    events = helper.communicate()[1]
    reader.join()

    stream = os.path.join(work, "out.ts")
    with open(stream, "wb") as out:
        out.write(data)
    probed = subprocess.run(["/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                             "packet=pts,pos,flags", "-of", "json", stream], capture_output=True, text=True, check=True)
    keyframe_pos = {int(p["pts"]): int(p["pos"]) for p in json.loads(probed.stdout)["packets"] if "K" in p["flags"]}
    delays = []
    for line in events.splitlines():
        try:
            event = json.loads(line)
        except ValueError:
            continue
        if event.get("event") != "encoder.keyframe":
            continue
        pos = keyframe_pos.get(event["pts"] * 90000 // FPS)
        if pos is None:
            continue
        arrived = next((t for t, total in arrivals if total >= pos + 188), None)
        if arrived is not None:
            delays.append(arrived - event["ts"])
    os.remove(stream)
    os.remove(fifo)
    os.rmdir(work)
    return delays[1:]  # the first keyframe waits for the reader's start-up


def main():
    program = sys.argv[1] if len(sys.argv) > 1 else "build/app/quorvan_wayland_capture"
    speaker = os.environ.get("ZEL_HARNESS_SPEAKER", "zel_speaker") + ".monitor"
    for name, args in (("video only", []), ("video + audio", ["--audio-source", speaker])):
        delays = capture(program, args)
        if not delays:
            print(f"{name}: no keyframe measured")
            continue
        print(f"{name}: {len(delays)} keyframes, encoder to reader "
              f"mean {1000 * sum(delays) / len(delays):.1f} ms, max {1000 * max(delays):.1f} ms")


if __name__ == "__main__":
    main()
