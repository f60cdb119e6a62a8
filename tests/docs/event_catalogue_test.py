#!/usr/bin/python3
"""The catalogue check itself, on small source trees: each case breaks the
agreement between sources and catalogue in one way and expects the check to
fail and name the fault."""

import json
import pathlib
import subprocess
import sys
import tempfile
import unittest

TOOL = pathlib.Path(__file__).resolve().parents[2] / "docs" / "event_catalogue.py"

SOURCE = '''
void run() {
  log_event(LogLevel::info, "capture.start", {{"fifo", path}, {"fps", fps}});
  log_event(LogLevel::error, "capture.bus_connect_failed");
}
'''

# The shape of the portal's waits: the name is built from a prefix that the
# callers pass in.
WAIT_SOURCE = '''
bool wait_for_signal(sd_bus* bus, PendingSignal& pending, int timeout_ms, std::string_view event_prefix) {
  const std::string prefix(event_prefix);
  log_event(LogLevel::warn, prefix + ".timeout", {{"timeout_ms", timeout_ms}});
}
bool PortalClient::wait() { return zel::wait_for_signal(bus_.get(), pending, 10, "portal.response"); }
'''


# Fields built in a variable, some of them only in one form of the run.
STATS_SOURCE = '''
void emit_stats(const Pipeline& pipeline) {
  LogFields fields = {{"state", pipeline.state()}, {"frames_received", video.frames_received}};
  if (pipeline.muxer != nullptr) {
    fields["mux_reopens"] = mux.reopens;
  }
  log_event(LogLevel::info, "capture.stats", fields);
}
'''


def catalogue(events):
    return {
        "intro": ["Events."],
        "types": {"string": "a JSON string", "integer": "a JSON integer"},
        "area_order": ["capture", "portal"],
        "areas": {"capture": "Capture.", "portal": "Portal."},
        "events": events,
    }


def event(name, level, fields=None):
    return {"name": name, "level": level, "fields": fields or {}, "when": "sometimes", "run_goes_on": "yes"}


GOOD = [
    event("capture.start", "info", {"fifo": "string", "fps": "integer"}),
    event("capture.bus_connect_failed", "error"),
]

STATS = event("capture.stats", "info", {"state": "string", "frames_received": "unsigned",
                                        "mux_reopens": {"type": "unsigned", "text": "only with MPEG-TS"}})


class CatalogueCheck(unittest.TestCase):
    def tree(self, events, files, render=True):
        root = pathlib.Path(self.enterContext(tempfile.TemporaryDirectory()))
        (root / "docs").mkdir()
        (root / "docs" / "events.json").write_text(json.dumps(catalogue(events)), encoding="utf-8")
        for path, text in files.items():
            (root / path).parent.mkdir(parents=True, exist_ok=True)
            (root / path).write_text(text, encoding="utf-8")
        if render:
            subprocess.run([sys.executable, TOOL, "render", "--root", root], check=True)
        return root

    def check(self, root):
        return subprocess.run([sys.executable, TOOL, "check", "--root", root], capture_output=True, text=True)

    def test_agreement_passes(self):
        result = self.check(self.tree(GOOD, {"app/run.cpp": SOURCE}))
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertIn("0 problems", result.stdout)

    def test_disagreements_fail_and_are_named(self):
        cases = [
            ("an event the catalogue lacks", GOOD[:1], SOURCE, "missing event: capture.bus_connect_failed (error)"),
            ("a level the catalogue lacks", [GOOD[0], event("capture.bus_connect_failed", "warn")], SOURCE,
             "missing level: capture.bus_connect_failed is emitted at error"),
            ("a field the catalogue lacks", [event("capture.start", "info", {"fifo": "string"}), GOOD[1]], SOURCE,
             "missing field: capture.start has field fps"),
            ("an entry nothing emits", GOOD + [event("capture.gone", "info")], SOURCE, "stale event: capture.gone"),
            ("a name built from a caller's prefix", GOOD, {"session/bus_plumbing.cpp": WAIT_SOURCE},
             "missing event: portal.response.timeout (warn)"),
            ("a name no rule explains", GOOD, SOURCE + 'void f(const char* n) { log_event(LogLevel::info, n); }',
             "unresolved event name or level"),
            ("a field built in a variable that the catalogue lacks",
             [event("capture.stats", "info", {"state": "string", "frames_received": "unsigned"})],
             STATS_SOURCE, "missing field: capture.stats has field mux_reopens"),
            ("a catalogued field nothing emits any more",
             [STATS | {"fields": STATS["fields"] | {"keepalive_emitted": "unsigned"}}], STATS_SOURCE,
             "stale field: capture.stats lists field keepalive_emitted"),
            ("a field built in a variable under a computed key", [STATS],
             STATS_SOURCE.replace('fields["mux_reopens"]', "fields[key]"), "the fields of log_event(LogLevel::info"),
            ("fields handed in from elsewhere", [STATS],
             STATS_SOURCE.replace("LogFields fields =", "auto fields ="), "the fields of log_event(LogLevel::info"),
            ("an unknown field type", [event("capture.start", "info", {"fifo": "text", "fps": "integer"}), GOOD[1]],
             SOURCE, "field fifo has unknown type text"),
        ]
        for what, events, source, expected in cases:
            files = {"app/run.cpp": SOURCE, **source} if isinstance(source, dict) else {"app/run.cpp": source}
            with self.subTest(what):
                result = self.check(self.tree(events, files))
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(expected, result.stdout)

    def test_fields_built_in_a_variable_pass_when_catalogued(self):
        for form, source in (("assigned", STATS_SOURCE),
                             ("brace-initialised", STATS_SOURCE.replace("LogFields fields = {", "LogFields fields{"))):
            with self.subTest(form):
                result = self.check(self.tree([STATS], {"app/stats.cpp": source}))
                self.assertEqual(result.returncode, 0, result.stdout)

    def test_missing_events_come_with_skeleton_entries(self):
        result = self.check(self.tree(GOOD[:1], {"app/run.cpp": SOURCE}))
        skeleton = result.stdout.split("(event_catalogue.py skeleton):\n", 1)[1]
        entries = json.loads(skeleton[:skeleton.rindex("]") + 1])
        self.assertEqual([e["name"] for e in entries], ["capture.bus_connect_failed"])
        self.assertEqual(entries[0]["level"], "error")

    def test_skeleton_entries_pasted_unfinished_fail(self):
        result = self.check(self.tree(GOOD[:1], {"app/run.cpp": SOURCE.replace(
            '"capture.bus_connect_failed");', '"capture.bus_connect_failed", {{"why", 1}});')}))
        skeleton = result.stdout.split("(event_catalogue.py skeleton):\n", 1)[1]
        entries = json.loads(skeleton[:skeleton.rindex("]") + 1])
        result = self.check(self.tree(GOOD[:1] + entries, {"app/run.cpp": SOURCE}))
        self.assertEqual(result.returncode, 1)
        self.assertIn("'when' is still to be written", result.stdout)
        self.assertIn("field why has unknown type TODO", result.stdout)

    def test_stale_rendering_fails(self):
        root = self.tree(GOOD, {"app/run.cpp": SOURCE})
        events_json = root / "docs" / "events.json"
        changed = json.loads(events_json.read_text(encoding="utf-8"))
        changed["events"][0]["when"] = "at another time"
        events_json.write_text(json.dumps(changed), encoding="utf-8")
        result = self.check(root)
        self.assertEqual(result.returncode, 1)
        self.assertIn("docs/events.md is stale", result.stdout)

    def test_comments_do_not_count(self):
        result = self.check(self.tree(GOOD, {"app/run.cpp": SOURCE + '// log_event(LogLevel::info, "capture.old");\n'
                                             '/* log_event(LogLevel::info, "capture.older"); */\n'}))
        self.assertEqual(result.returncode, 0, result.stdout)



class RunLinesCheck(unittest.TestCase):
    """`lines`: the event lines real runs wrote, held against the catalogue."""

    EVENTS = [GOOD[0], STATS]
    STATS_LINE = {"ts": 1.5, "level": "info", "event": "capture.stats", "state": "streaming", "frames_received": 3}

    def lines(self, *runs):
        root = pathlib.Path(self.enterContext(tempfile.TemporaryDirectory()))
        (root / "docs").mkdir()
        (root / "docs" / "events.json").write_text(json.dumps(catalogue(self.EVENTS)), encoding="utf-8")
        (root / "runs").mkdir()
        for i, run in enumerate(runs):
            text = "\n".join(line if isinstance(line, str) else json.dumps(line) for line in run) + "\n"
            (root / "runs" / f"{i}.log").write_text(text, encoding="utf-8")
        return subprocess.run([sys.executable, TOOL, "lines", root / "runs", "--root", root],
                              capture_output=True, text=True)

    def test_lines_that_agree_pass_and_other_lines_are_skipped(self):
        result = self.lines(["[libx264 @ 0x1] using cpu capabilities", self.STATS_LINE,
                             self.STATS_LINE | {"mux_reopens": 0}],
                            [{"ts": 2.0, "level": "info", "event": "capture.start", "fifo": "/f", "fps": 10}])
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertIn("3 event lines of 2 events", result.stdout)

    def test_disagreements_fail_and_are_named(self):
        line = self.STATS_LINE
        cases = [
            ("an unknown event", line | {"event": "capture.statistics"}, "unknown event 'capture.statistics'"),
            ("a level the catalogue lacks", line | {"level": "warn"}, "capture.stats: level 'warn'"),
            ("a field the catalogue lacks", line | {"keepalives": 1}, "field keepalives is not in the catalogue"),
            ("a field of another type", line | {"frames_received": "3"}, 'field frames_received is "3", not of type'),
            ("a negative unsigned field", line | {"frames_received": -1}, "field frames_received is -1"),
            ("a field that is always there, missing", {k: v for k, v in line.items() if k != "state"},
             "field state is missing"),
            ("a time stamp that is not a number", line | {"ts": "now"}, "ts 'now' is not"),
        ]
        for what, bad, expected in cases:
            with self.subTest(what):
                result = self.lines([self.STATS_LINE, bad])
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(expected, result.stdout)

    def test_no_lines_collected_fails(self):
        for runs in ([], [["not an event"]]):
            with self.subTest(files=len(runs)):
                result = self.lines(*runs)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn("no event lines were collected", result.stdout)


if __name__ == "__main__":
    unittest.main()
