#!/usr/bin/python3
"""Runs examples/supervisor.py inside a harness stack and does to it what a
desktop does to a real one, then checks what the supervisor concluded.

  supervisor_faults.py --case backend-death --helper PATH --supervisor PATH
      kills the portal backend mid-stream: the run ends with status 7
      ("node_removed"), the supervisor restarts within its bound (2), each
      restart fails at CreateSession while the backend is dead, and it gives
      up saying so;
  supervisor_faults.py --case paused-reader --helper PATH --supervisor PATH
      stops the supervisor (and so its reader) for 10 s: it warns of the
      stalled reader, hears that it resumed, and its run ends in order;
  supervisor_faults.py --case still-screen --helper PATH --supervisor PATH
      a screen that does not change: the supervisor calls it a still screen,
      restarts nothing, and its run ends in order;
  supervisor_faults.py --case cancelled-dialog --helper PATH --supervisor PATH
      (gnome-portal stack) the user cancels the source dialog: the run ends
      with status 4 and capture.start_failed "cancelled", and the supervisor
      does not ask again;
  supervisor_faults.py --case audio-device-leaves --helper PATH --supervisor PATH
      (stack with --audio) the recorded speaker is removed and created again:
      the supervisor warns of the lost audio node, hears it come back,
      restarts nothing, and its run ends in order.
  supervisor_faults.py --case no-frames --helper PATH --supervisor PATH
      a screen cast that starts on a still sway screen and gets no frame: the
      supervisor warns, restarts nothing, hears of the first frame once the
      screen changes, and its run ends in order.

Exit status 0 when the supervisor did what it should, 1 otherwise.
"""

import argparse
import json
import os
import select
import signal
import subprocess
import sys
import tempfile
import threading
import time


def kill_peer(name):
    procs = os.path.join(os.environ["ZEL_HARNESS_DIR"], "procs")
    for entry in sorted(os.listdir(procs)):
        if entry.endswith("-" + name + ".json"):
            with open(os.path.join(procs, entry)) as record:
                os.kill(json.load(record)["pid"], signal.SIGKILL)
            return True
    return False


class Supervisor:
    def __init__(self, argv):
        self.process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = []
        self.lock = threading.Condition()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for line in self.process.stderr:
            sys.stderr.write(line)
            with self.lock:
                self.lines.append(line.rstrip("\n"))
                self.lock.notify_all()

    def wait_for_line(self, text, timeout):
        deadline = time.monotonic() + timeout
        with self.lock:
            while not any(text in line for line in self.lines):
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return False
                self.lock.wait(remaining)
            return True

    def said(self, text):
        with self.lock:
            return any(text in line for line in self.lines)

    def finish(self, timeout):
        # Not communicate(): it would read standard error too, racing _read
        # for the lines the checks look at. Standard output holds only the
        # one-line summary, so waiting first cannot fill its pipe.
        self.process.wait(timeout=timeout)
        out = self.process.stdout.read()
        self.thread.join(timeout=5)
        return json.loads(out.strip().splitlines()[-1])


def prime_cast(helper):
    """One short capture with a reader that throws away what it reads."""
    with tempfile.TemporaryDirectory() as folder:
        fifo = os.path.join(folder, "prime.fifo")
        os.mkfifo(fifo, 0o600)
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        done = threading.Event()

        def drain():
            while not done.is_set():
                select.select([reader], [], [], 0.2)
                try:
                    if not os.read(reader, 65536):
                        time.sleep(0.05)  # no writer yet (or any more): end of file
                except BlockingIOError:
                    pass

        thread = threading.Thread(target=drain, daemon=True)
        thread.start()
        process = subprocess.Popen([helper, "--fifo", fifo], stderr=subprocess.DEVNULL)
        time.sleep(3)
        process.send_signal(signal.SIGTERM)
        process.wait(timeout=20)
        done.set()
        thread.join(timeout=5)
        os.close(reader)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--case", choices=("backend-death", "paused-reader", "still-screen",
                                           "cancelled-dialog", "audio-device-leaves", "no-frames"), required=True)
    parser.add_argument("--helper", required=True)
    parser.add_argument("--supervisor", required=True)
    args = parser.parse_args()
    failures = []

    def check(condition, what):
        if not condition:
            failures.append(what)

    base = [sys.executable, args.supervisor, "--helper", args.helper]
    if args.case == "backend-death":
        supervisor = Supervisor(base + ["--seconds", "60", "--restarts", "2", "--", "--width", "640", "--height", "360"])
        check(supervisor.wait_for_line("event capture.streaming", 60), "never streaming")
        time.sleep(2)
        check(kill_peer("xdg-desktop-portal-wlr"), "no backend to kill")
        summary = supervisor.finish(120)
        runs = summary["runs"]
        check(len(runs) == 3, f"expected one run and two restarts: {runs}")
        check(runs[0]["exit_status"] == 7 and runs[0]["source_ended"] == "node_removed", f"first run: {runs[0]}")
        for run in runs[1:]:
            check(run["exit_status"] == 4 and run["failure_event"] == "capture.create_session_failed", f"restart: {run}")
        check(supervisor.said("the screen cast ended (portal: node_removed)"), "did not tell the end")
        check(supervisor.said("giving up after 2 restarts"), "did not give up within its bound")
        check(not summary["ok"], "a dead backend was reported as ok")
    elif args.case == "cancelled-dialog":
        supervisor = Supervisor(base + ["--seconds", "8", "--restarts", "2", "--", "--backend", "portal"])
        dialog = subprocess.run([os.environ["ZEL_HARNESS"], "dialog", "--dir", os.environ["ZEL_HARNESS_DIR"],
                                 "cancel"])
        check(dialog.returncode == 0, "the dialog was not cancelled")
        summary = supervisor.finish(60)
        runs = summary["runs"]
        check(len(runs) == 1, f"asked again after a cancelled dialog: {runs}")
        check(runs[0]["exit_status"] == 4 and runs[0]["failure_event"] == "capture.start_failed"
              and runs[0]["start_failed_reason"] == "cancelled", f"run: {runs[0]}")
        check(supervisor.said("not restarting: the user cancelled the source dialog"), "did not say why")
        check(not summary["ok"], "a cancelled dialog was reported as ok")
    elif args.case == "still-screen":
        harness = [os.environ["ZEL_HARNESS"], "motion", "--dir", os.environ["ZEL_HARNESS_DIR"]]
        check(subprocess.run(harness + ["stop"]).returncode == 0, "the motion client did not stop")
        supervisor = Supervisor(base + ["--seconds", "8"])
        summary = supervisor.finish(120)
        subprocess.run(harness + ["start"])
        check(supervisor.said("stats: still screen"), "did not see a still screen")
        check(not supervisor.said("the screen cast ended"), "took a still screen for an ended one")
        check(summary["ok"] and len(summary["runs"]) == 1, f"the run did not end in order: {summary}")
    elif args.case == "audio-device-leaves":
        speaker = os.environ["ZEL_HARNESS_SPEAKER"]
        supervisor = Supervisor(base + ["--seconds", "12", "--container", "mpegts", "--",
                                        "--audio-source", speaker + ".monitor"])
        check(supervisor.wait_for_line("event capture.streaming", 60), "never streaming")
        time.sleep(2)
        dump = json.loads(subprocess.run(["pw-dump"], capture_output=True, text=True).stdout)
        ids = [o["id"] for o in dump if o.get("type") == "PipeWire:Interface:Node"
               and o.get("info", {}).get("props", {}).get("node.name") == speaker]
        check(len(ids) == 1, f"no single {speaker} node: {ids}")
        subprocess.run(["pw-cli", "destroy", str(ids[0])], check=False)
        check(supervisor.wait_for_line(f"WARNING: audio node {speaker}", 10), "no word of the lost audio node")
        time.sleep(3)
        subprocess.run(["pw-cli", "create-node", "adapter",
                        "{ factory.name=support.null-audio-sink node.name=%s media.class=Audio/Sink "
                        "object.linger=true audio.position=[FL FR] audio.rate=48000 priority.session=2000 "
                        "priority.driver=2000 }" % speaker], check=False)
        check(supervisor.wait_for_line(f"audio node {speaker}", 10) and supervisor.wait_for_line("back after", 10),
              "no word of the audio node coming back")
        summary = supervisor.finish(120)
        check(summary["ok"] and len(summary["runs"]) == 1, f"the run did not end in order: {summary}")
    elif args.case == "no-frames":
        harness = [os.environ["ZEL_HARNESS"], "motion", "--dir", os.environ["ZEL_HARNESS_DIR"]]
        check(subprocess.run(harness + ["stop"]).returncode == 0, "the motion client did not stop")
        # The first screen cast after the motion client went still gets the
        # damage it left; the next one gets nothing until the screen changes.
        prime_cast(args.helper)
        supervisor = Supervisor(base + ["--seconds", "12"])
        check(supervisor.wait_for_line("WARNING: no frame from the screen cast", 60), "no warning of a silent cast")
        check(subprocess.run(["swaymsg", "output", "HEADLESS-1", "background", "#0000ff", "solid_color"],
                             stdout=subprocess.DEVNULL).returncode == 0, "swaymsg failed")
        check(supervisor.wait_for_line("first frame after", 10), "did not hear of the first frame")
        summary = supervisor.finish(120)
        subprocess.run(harness + ["start"])
        check(not supervisor.said("the screen cast ended"), "took a silent cast for an ended one")
        check(summary["ok"] and len(summary["runs"]) == 1, f"the run did not end in order: {summary}")
    else:
        supervisor = Supervisor(base + ["--seconds", "16", "--container", "mpegts"])
        check(supervisor.wait_for_line("event capture.streaming", 60), "never streaming")
        time.sleep(2)
        supervisor.process.send_signal(signal.SIGSTOP)
        # Long enough for a quiet screen's stream (a few KB/s) to fill the
        # pipe's 64 KiB and then stall for more than the second the helper
        # waits before it warns.
        time.sleep(10)
        supervisor.process.send_signal(signal.SIGCONT)
        summary = supervisor.finish(120)
        check(supervisor.said("WARNING: the reader has not read"), "no stalled-reader warning")
        check(supervisor.said("the reader reads again"), "no word of the reader resuming")
        check(summary["ok"], f"the run did not end in order: {summary}")
        check(len(summary["runs"]) == 1, "restarted a healthy helper")

    for failure in failures:
        print(f"FAILED: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
