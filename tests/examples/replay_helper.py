#!/usr/bin/python3
"""Stands in for the helper when examples/supervisor.py is fed event lines
that a desktop seldom produces on demand (a cancelled dialog, a portal's
refusal, a pacer behind its rate, an audio device that goes away) or that a
newer helper adds. It takes the helper's command line (only --fifo is used)
and plays the steps of the JSON list in $REPLAY_SCRIPT:

  {"emit": {"event": ..., "level": ..., fields...}}  one event line on stderr
  {"say": "text"}                    a line that is not JSON, as libraries print
  {"open_fifo": true}                open the FIFO for writing, as the helper does
  {"write_stream": true}             write $REPLAY_STREAM (an H.264 file) into it
  {"sleep": SECONDS}
  {"exit": STATUS}                   close the FIFO and exit
"""
import errno
import json
import os
import sys
import time


def emit(event):
    line = {"ts": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()), "level": "info"}
    line.update(event)
    sys.stderr.write(json.dumps(line, ensure_ascii=False, sort_keys=True) + "\n")
    sys.stderr.flush()


def open_fifo(path):
    deadline = time.monotonic() + 10
    while True:
        try:
            return os.open(path, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as error:
            if error.errno != errno.ENXIO or time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def main():
    args = sys.argv[1:]
    fifo_path = args[args.index("--fifo") + 1]
    with open(os.environ["REPLAY_SCRIPT"]) as script:
        steps = json.load(script)
    fd = None
    for step in steps:
        if "emit" in step:
            emit(step["emit"])
        elif "say" in step:
            sys.stderr.write(step["say"] + "\n")
            sys.stderr.flush()
        elif "open_fifo" in step:
            fd = open_fifo(fifo_path)
            os.set_blocking(fd, True)
        elif "write_stream" in step:
            with open(os.environ["REPLAY_STREAM"], "rb") as stream:
                data = stream.read()
            while data:
                data = data[os.write(fd, data):]
        elif "sleep" in step:
            time.sleep(step["sleep"])
        elif "exit" in step:
            if fd is not None:
                os.close(fd)
            return step["exit"]
    return 0


if __name__ == "__main__":
    sys.exit(main())
