#!/usr/bin/python3
"""Start-up of the helper on a FIFO whose reader comes a little after it:
exec to `capture.streaming`, to the first FIFO byte the reader gets, and to
`fifo.opened` / `fifo.opened_after_wait`, in seconds, 5 runs each with a
reader that opens the FIFO non-blocking (as the README asks) and one that
blocks in its open. A first run stores the restore token, so the runs
measured skip the source dialog.

Run it inside a private desktop, once per helper to compare:
    tests/harness/desktop-harness run --stack portal -- \\
        env XDG_CURRENT_DESKTOP=sway bench/startup-reader.py HELPER
    tests/harness/desktop-harness run --stack mutter -- \\
        bench/startup-reader.py HELPER --backend mutter
READER_DELAY (seconds, default 0.08) is when the reader opens, after the
exec: later than the helper's first look for it, as a supervisor that starts
the helper first and then its reader may be.
"""
import json
import os
import select
import subprocess
import sys
import tempfile
import threading
import time

helper = sys.argv[1]
extra = sys.argv[2:]
work = tempfile.mkdtemp(prefix="startup-reader-")
fifo = os.path.join(work, "screen.fifo")
token = os.path.join(work, "token.json")
reader_delay = float(os.environ.get("READER_DELAY", "0.08"))


def one_run(blocking):
    if os.path.exists(fifo):
        os.unlink(fifo)
    os.mkfifo(fifo, 0o600)
    first_byte = {}
    stop = threading.Event()

    def read():
        fd = os.open(fifo, os.O_RDONLY if blocking else os.O_RDONLY | os.O_NONBLOCK)
        while not stop.is_set():
            ready, _, _ = select.select([fd], [], [], 0.05)
            if not ready:
                continue
            try:
                chunk = os.read(fd, 1 << 20)
            except BlockingIOError:
                continue
            if chunk and "at" not in first_byte:
                first_byte["at"] = time.time()
            if not chunk:
                if blocking:
                    break
                time.sleep(0.01)
        os.close(fd)

    reader = threading.Thread(target=read, daemon=True)
    start = time.time()
    process = subprocess.Popen([helper, "--fifo", fifo, "--restore-token-file", token, *extra],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    time.sleep(reader_delay)
    reader.start()
    seen = {}
    for line in process.stderr:
        try:
            event = json.loads(line)
        except ValueError:
            continue
        seen.setdefault(event["event"], event.get("ts"))
        if event["event"] == "capture.streaming":
            break
    give_up = time.time() + 5
    while "at" not in first_byte and time.time() < give_up:
        time.sleep(0.005)
    process.terminate()
    process.communicate(timeout=10)
    stop.set()
    reader.join(2)
    opened = seen.get("fifo.opened") or seen.get("fifo.opened_after_wait")

    def since_start(at):
        return at - start if at else float("nan")

    return since_start(seen.get("capture.streaming")), since_start(first_byte.get("at")), since_start(opened)


one_run(False)
for blocking in (False, True):
    runs = [one_run(blocking) for _ in range(5)]
    print(f"{'blocking' if blocking else 'non-blocking'} reader at +{reader_delay:.2f} s: "
          "streaming / first byte / FIFO opened:", " ".join(f"{a:.3f}/{b:.3f}/{c:.3f}" for a, b, c in runs))
