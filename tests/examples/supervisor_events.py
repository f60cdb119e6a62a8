#!/usr/bin/python3
"""examples/supervisor.py fed the event lines of cases a desktop seldom
produces on demand, through replay_helper.py in place of the helper: a
cancelled source dialog, a portal that refused Start, an older helper's
start failure without a reason, and a streaming run with every warning a
supervisor must tell apart (no frames yet, a pacer behind its rate, an
audio device lost, restored and moved) and the final account, once with
every field and once with none but the names. The replayed helper opens the
FIFO a second after it starts, as the real one does after its encoder set-up:
the supervisor's non-blocking reader must wait for it and read the whole
stream.

  supervisor_events.py --supervisor examples/supervisor.py

Exit status 0 when the supervisor concluded what it should in every case.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
FRAMES = 20


def ev(name, level="info", **fields):
    return {"emit": dict(fields, event=name, level=level)}


def start_failure(**fields):
    return [ev("helper.started", version="0.0.1"), ev("capture.start", encoder="auto"),
            ev("capture.start_failed", "error", **fields), ev("helper.exiting", exit_code=4), {"exit": 4}]


STATS = {"state": "streaming", "frames_received": 3, "frames_encoded": 30, "keepalive_emitted": 27,
         "frames_dropped_pacer_behind": 4, "frames_dropped_output_blocked": 0}


def streaming_run(with_fields):
    def f(**fields):
        return fields if with_fields else {}
    return [
        {"say": "x264 [info]: using cpu capabilities: MMX2 SSE2Fast"},
        {"say": "[1, 2]"},
        {"emit": {"event": 5, "level": "info"}},
        ev("helper.started", **f(version="0.0.1")),
        ev("capture.start", **f(encoder="auto", fps=30)),
        {"sleep": 1.0},
        {"open_fifo": True},
        ev("fifo.opened", **f(path="x")),
        ev("capture.streaming", **f(backend="portal")),
        ev("capture.no_frames", "warn", **f(backend="portal", node_id=42, waited_ms=5000)),
        ev("capture.first_frame", **f(backend="portal", node_id=42, waited_ms=7300)),
        {"write_stream": True},
        ev("pacer.behind", "warn", **f(fps_asked=1000, fps_achieved=790)),
        ev("audio.source_lost", "warn", **f(target="sink.monitor", node_id=51, node_name="sink", reason="node_removed")),
        ev("audio.source_restored", **f(target="sink.monitor", node_id=52, node_name="sink", gone_ms=1200,
                                        samples_filled=57600)),
        ev("audio.source_moved", "warn", **f(target="sink.monitor", asked_node_id=52, node_id=60, node_name="other",
                                             extra_field_unknown_to_supervisors=True)),
        ev("capture.stats", **(STATS if with_fields else {})),
        ev("capture.source_ended", "warn", **f(backend="portal", reason="portal_session_closed")),
        ev("capture.stopping", **f(reason="source_ended")),
        ev("capture.totals", **(dict(STATS, run_ms=4321) if with_fields else {})),
        ev("capture.stopped"),
        ev("helper.exiting", **f(exit_code=7)),
        {"exit": 7},
    ]


CASES = {
    # name: (steps, supervisor options, check)
    "cancelled": (start_failure(reason="cancelled", response_code=1), ["--restarts", "2"],
                  lambda s, err: (len(s["runs"]) == 1 and s["runs"][0].get("start_failed_reason") == "cancelled"
                                  and s["exit_status"] == 4 and "cancelled the source dialog" in err)),
    "refused": (start_failure(reason="failed", response_code=2), ["--restarts", "1"],
                lambda s, err: (len(s["runs"]) == 2 and all(r.get("start_failed_reason") == "failed" for r in s["runs"])
                                and "response code 2" in err and "giving up after 1 restarts" in err)),
    "start_failed_without_reason": (start_failure(), ["--restarts", "1"],
                                    lambda s, err: len(s["runs"]) == 2 and s["runs"][0].get("start_failed_reason") is None),
    "streaming": (streaming_run(True), ["--seconds", "5"],
                  lambda s, err: (len(s["runs"]) == 1 and s["exit_status"] == 7
                                  and s["runs"][0]["source_ended"] == "portal_session_closed"
                                  and s.get("totals") is not None and (s.get("totals") or {}).get("run_ms") == 4321
                                  and s.get("warnings") == ["capture.no_frames", "pacer.behind", "audio.source_lost",
                                                        "audio.source_moved"]
                                  and all(text in err for text in (
                                      "no frame from portal node 42 in 5000 ms", "after 7300 ms",
                                      "cannot hold 1000 frames/s (achieved 790)", "'sink' (node 51) went away",
                                      "back after 1200 ms (57600 samples", "to 'other' (node 60)",
                                      "4 frame periods missed", "30 frames encoded in 4321 ms",
                                      "library line: x264 [info]")))),
    "streaming_without_fields": (streaming_run(False), ["--seconds", "5"],
                                 lambda s, err: (len(s["runs"]) == 1 and s["exit_status"] == 7
                                                 and s.get("totals") == {} and len(s.get("warnings") or []) == 4)),
}


def stream_checks(summary, stream_bytes):
    """Every run that streamed read the whole stream, which decodes."""
    pieces = summary["pieces"]
    if not pieces:
        return True
    piece = pieces.get("run1-part1", {})
    return piece.get("bytes") == stream_bytes and piece.get("frames") == FRAMES and piece.get("starts_on_keyframe")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--supervisor", required=True)
    args = parser.parse_args()
    failures = []
    with tempfile.TemporaryDirectory() as work:
        stream = os.path.join(work, "stream.h264")
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x96:rate=10",
                        "-frames:v", str(FRAMES), "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast",
                        "-f", "h264", stream], check=True, timeout=30)
        for name, (steps, options, check) in CASES.items():
            script = os.path.join(work, name + ".json")
            with open(script, "w") as out:
                json.dump(steps, out)
            env = dict(os.environ, REPLAY_SCRIPT=script, REPLAY_STREAM=stream)
            result = subprocess.run([sys.executable, args.supervisor, "--helper", os.path.join(HERE, "replay_helper.py"),
                                     *options], capture_output=True, text=True, env=env, timeout=25)
            sys.stderr.write(result.stderr)
            try:
                summary = json.loads(result.stdout.strip().splitlines()[-1])
            except (ValueError, IndexError):
                failures.append(f"{name}: no summary (supervisor status {result.returncode})")
                continue
            if "Traceback" in result.stderr:
                failures.append(f"{name}: the supervisor raised an exception")
            elif not check(summary, result.stderr):
                failures.append(f"{name}: unexpected conclusion {json.dumps(summary)}")
            elif not stream_checks(summary, os.path.getsize(stream)):
                failures.append(f"{name}: the stream was not read whole: {json.dumps(summary['pieces'])}")
            else:
                print(f"{name}: ok")
    for failure in failures:
        print("FAIL " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
