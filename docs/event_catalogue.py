#!/usr/bin/python3
"""The event catalogue: docs/events.json is the one list of every event the
helper can emit; docs/events.md is rendered from it.

  event_catalogue.py render     rewrite docs/events.md from docs/events.json
  event_catalogue.py check      fail (status 1) when the sources emit an event,
                                level or field the catalogue lacks (fields
                                built in a LogFields variable included), when
                                the catalogue lists an event or a field
                                nothing emits, or when docs/events.md is stale
  event_catalogue.py skeleton   print catalogue entries for the events the
                                sources emit and the catalogue lacks, ready to
                                paste into docs/events.json and complete
  event_catalogue.py lines DIR  fail when an event line of the runs whose
                                standard error is kept in DIR/*.log has an
                                unknown name, a level, field or field type
                                the catalogue lacks, or lacks a field not
                                marked "only ..."; or when DIR holds no lines

Only the Python 3 standard library is used.
"""

import argparse
import json
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SOURCE_DIRS = ("app", "audio", "base", "encode", "log", "output", "session", "token", "video")
LEVELS = ("debug", "info", "warn", "error")
FIELD_TYPES = ("string", "integer", "unsigned", "number", "boolean", "object", "array")

# Calls whose event name (or level) is not a literal at the log_event call:
# the value arrives as an argument of the enclosing function. Each rule names
# the function, its argument count at the calls that matter, and the
# argument that carries the name (and the level, if that is passed too).
# The name pattern's "suffix" group, if any, is appended to the argument.
DYNAMIC_RULES = (
    {"file": "session/bus_plumbing.cpp", "name": r'prefix \+ "(?P<suffix>[.a-z_]+)"',
     "callee": "wait_for_signal", "argc": 4, "name_arg": 3},
    {"file": "session/portal_client.cpp", "name": r"call_failed_event",
     "callee": "send_request", "argc": 6, "name_arg": 3},
    {"file": "session/portal_client.cpp", "name": r"refused_event", "level": r"level",
     "callee": "await_response", "argc": 6, "name_arg": 4, "level_arg": 3},
)


class Site:
    """One log_event call, or one expansion of a dynamic one."""

    def __init__(self, path, line, name, levels, keys):
        self.path, self.line, self.name, self.levels, self.keys = path, line, name, levels, keys

    def where(self):
        return f"{self.path}:{self.line}"


def strip_comments(text):
    """Blanks out comments, keeping string literals and line numbers."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if c == '"' or c == "'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        elif text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def call_arguments(text, open_paren):
    """The top-level arguments of the call whose '(' is at open_paren, and the
    index just past its ')'."""
    args, depth, start, i = [], 0, open_paren + 1, open_paren
    while i < len(text):
        c = text[i]
        if c == '"' or c == "'":
            j = i + 1
            while j < len(text) and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            i = j
        elif c in "({[":
            depth += 1
        elif c in ")}]":
            depth -= 1
            if depth == 0:
                args.append(text[start:i].strip())
                return [a for a in args if a], i + 1
        elif c == "," and depth == 1:
            args.append(text[start:i].strip())
            start = i + 1
        i += 1
    return args, i


def string_literal(expr):
    m = re.fullmatch(r'"((?:[^"\\]|\\.)*)"', expr.strip())
    return m.group(1) if m else None


def literal_levels(expr):
    return sorted(set(re.findall(r"LogLevel::(\w+)", expr)), key=LEVELS.index)


# Helpers that build the fields of several events: their keys by arguments.
FIELD_HELPERS = {
    "call_failure_fields": lambda args: ["errno", "dbus_error"] + ([] if args[2:] == ["false"] else ["dbus_message"]),
    "errno_fields": lambda args: ["path", "errno", "strerror"],
}


def field_keys(expr):
    """Keys of an inline field list {{"key", value}, ...} or of a field
    helper's result; None when the fields are built in a variable."""
    expr = expr.strip()
    if expr in ("nullptr", "{}", "LogFields::object()"):
        return []
    helper = re.match(r"(\w+)\s*\(", expr)
    if helper and helper.group(1) in FIELD_HELPERS:
        args, _ = call_arguments(expr, helper.end() - 1)
        return FIELD_HELPERS[helper.group(1)](args)
    if not expr.startswith("{"):
        return None
    inner, _ = call_arguments(expr.replace("{", "(", 1)[:-1] + ")", 0)
    keys = []
    for pair in inner:
        parts, _ = call_arguments("(" + pair.strip()[1:-1] + ")", 0) if pair.startswith("{") else ([], 0)
        key = string_literal(parts[0]) if parts else None
        if key is None:
            return None
        keys.append(key)
    return keys


def statement_end(text, start):
    """The index of the ';' that ends the statement going on at start."""
    depth, i = 0, start
    while i < len(text) and not (text[i] == ";" and depth == 0):
        if text[i] == '"':
            j = i + 1
            while j < len(text) and text[j] != '"':
                j += 2 if text[j] == "\\" else 1
            i = j
        elif text[i] in "({[":
            depth += 1
        elif text[i] in ")}]":
            depth -= 1
        i += 1
    return i


def variable_keys(before, expr):
    """Keys of fields built in a LogFields variable before the call (`before`
    is the source up to it): its initializer's and every fields["key"] = ...
    after it. None when the variable or one of its keys is not found."""
    var = expr.strip()
    if not re.fullmatch(r"\w+", var):
        return None
    declarations = list(re.finditer(r"\bLogFields\s+" + var + r"\s*(=|;|\{)", before))
    if not declarations:
        return None
    declaration = declarations[-1]
    keys = []
    if declaration.group(1) == "=":
        end = statement_end(before, declaration.end())
        initializer = field_keys(before[declaration.end():end])
        if initializer is None:
            return None
        keys += initializer
    elif declaration.group(1) == "{":
        end = statement_end(before, declaration.end() - 1)
        initializer = field_keys(before[declaration.end() - 1:end])
        if initializer is None:
            return None
        keys += initializer
    rest = before[declaration.end():]
    for m in re.finditer(r"\b" + var + r"\s*(\[|\.(?:emplace|update|merge_patch|push_back)\b)", rest):
        key = re.match(r'\s*"((?:[^"\\]|\\.)*)"\s*\]\s*=(?!=)', rest[m.end():]) if m.group(1) == "[" else None
        if key is None:
            return None
        keys.append(key.group(1))
    return keys


class Sources:
    def __init__(self, root):
        self.root = root
        self.files = {}
        for d in SOURCE_DIRS:
            for p in sorted((root / d).glob("**/*")):
                if p.suffix in (".cpp", ".h"):
                    self.files[p.relative_to(root).as_posix()] = strip_comments(p.read_text(encoding="utf-8"))
        # Named string constants, for names handed on through a constant.
        self.constants = {}
        for text in self.files.values():
            for m in re.finditer(r'constexpr\s+(?:const\s+char\s*\*|std::string_view|char\s+\w+\[\])\s*(\w+)?\s*=\s*("(?:[^"\\]|\\.)*")', text):
                if m.group(1):
                    self.constants[m.group(1)] = string_literal(m.group(2))

    def resolve_string(self, expr):
        value = string_literal(expr)
        if value is None:
            value = self.constants.get(expr.strip())
        return value

    def calls(self, function):
        for path, text in self.files.items():
            for m in re.finditer(r"(?<![\w.>])" + re.escape(function) + r"\s*\(", text):
                before = re.search(r"(\w+)\s*(?:zel::)?$", text[:m.start()])
                if before and before.group(1) != "return":
                    continue  # a declaration or definition: a type comes before the name
                args, _ = call_arguments(text, m.end() - 1)
                yield path, text.count("\n", 0, m.start()) + 1, args, m.start()

    def scan(self):
        """All emitting sites, and the calls that could not be resolved."""
        sites, unresolved = [], []
        for path, line, args, offset in self.calls("log_event"):
            if len(args) < 2 or args[0].startswith("LogLevel level"):
                continue  # the declaration and the definition
            keys = field_keys(args[2]) if len(args) > 2 else []
            if keys is None:
                keys = variable_keys(self.files[path][:offset], args[2])
            if keys is None:
                unresolved.append(f"{path}:{line}: the fields of log_event({', '.join(args[:2])}, ...) "
                                  "(build them in a LogFields variable of the same function)")
            name = string_literal(args[1])
            levels = literal_levels(args[0])
            if name is not None and levels:
                sites.append(Site(path, line, name, levels, keys))
                continue
            expanded = self.expand_dynamic(path, line, args, keys)
            if expanded is None:
                unresolved.append(f"{path}:{line}: log_event({', '.join(args[:2])}, ...)")
            else:
                sites.extend(expanded)
        return sites, unresolved

    def expand_dynamic(self, path, line, args, keys):
        for rule in DYNAMIC_RULES:
            if rule["file"] != path:
                continue
            m = re.fullmatch(rule["name"], args[1])
            fixed_levels = literal_levels(args[0])
            if m is None or (not fixed_levels and not re.fullmatch(rule.get("level", "$^"), args[0])):
                continue
            suffix = m.groupdict().get("suffix") or ""
            out = []
            for call_path, call_line, call_args, _ in self.calls(rule["callee"]):
                if len(call_args) != rule["argc"]:
                    continue
                value = self.resolve_string(call_args[rule["name_arg"]])
                levels = fixed_levels or literal_levels(call_args[rule["level_arg"]])
                if value is None or not levels:
                    return None
                out.append(Site(f"{call_path}", call_line, value + suffix, levels, keys))
            return out or None
        return None


def load_catalogue(root):
    with open(root / "docs" / "events.json", encoding="utf-8") as f:
        return json.load(f)


def entry_levels(entry):
    level = entry["level"]
    return [level] if isinstance(level, str) else list(level)


def validate(catalogue):
    problems = []
    seen = set()
    for entry in catalogue["events"]:
        name = entry.get("name", "?")
        if name in seen:
            problems.append(f"{name}: listed twice")
        seen.add(name)
        for key in ("name", "level", "fields", "when", "run_goes_on"):
            if key not in entry:
                problems.append(f"{name}: no '{key}'")
        for key in ("when", "run_goes_on"):
            if str(entry.get(key, "")).startswith("TODO"):
                problems.append(f"{name}: '{key}' is still to be written")
        for level in entry_levels(entry) if "level" in entry else []:
            if level not in LEVELS:
                problems.append(f"{name}: unknown level {level}")
        for field, description in entry.get("fields", {}).items():
            types = description["type"] if isinstance(description, dict) else description
            for t in types.split("|"):
                if t not in FIELD_TYPES:
                    problems.append(f"{name}: field {field} has unknown type {t}")
    return problems


def guess_type(key):
    if key in ("errno", "response_code", "timeout_ms", "version", "pid", "exit_code", "signo"):
        return "integer"
    if key in ("hint", "reason", "path", "strerror", "dbus_error", "dbus_message", "av_error", "averror"):
        return "string"
    return "TODO: string | integer | unsigned | number | boolean"


def skeleton(site_list):
    entry = {
        "name": site_list[0].name,
        "level": site_list[0].levels[0] if len(site_list[0].levels) == 1 else site_list[0].levels,
        "fields": {k: guess_type(k) for s in site_list for k in (s.keys or [])},
        "when": "TODO: " + ", ".join(s.where() for s in site_list),
        "run_goes_on": "TODO: yes | no | depends",
    }
    return entry


def render(catalogue):
    lines = []
    add = lines.append
    add("# Events")
    add("")
    add("<!-- Generated by docs/event_catalogue.py render from docs/events.json; edit the catalogue, not this file. -->")
    add("")
    for paragraph in catalogue["intro"]:
        add(paragraph)
        add("")
    add("Field types: " + "; ".join(f"`{t}` {text}" for t, text in catalogue["types"].items()) + ".")
    add("")
    areas = {}
    for entry in catalogue["events"]:
        areas.setdefault(entry["name"].split(".")[0], []).append(entry)
    add("| Area | Events |")
    add("|---|---|")
    for area in catalogue["area_order"]:
        if area in areas:
            add(f"| [`{area}.`](#{area}) | {len(areas[area])} |")
    add("")
    for area in catalogue["area_order"]:
        if area not in areas:
            continue
        add(f"## {area}")
        add("")
        add(catalogue["areas"][area])
        add("")
        add("| Event | Level | Fields | When | Run goes on |")
        add("|---|---|---|---|---|")
        for entry in sorted(areas[area], key=lambda e: e["name"]):
            fields = []
            for key, description in entry["fields"].items():
                if isinstance(description, dict):
                    text = f"`{key}` ({description['type']}): {description['text']}"
                else:
                    text = f"`{key}` ({description})"
                fields.append(text)
            level = " or ".join(entry_levels(entry))
            add(f"| `{entry['name']}` | {level} | {'; '.join(fields) or 'none'} | "
                f"{entry['when']} | {entry['run_goes_on']} |")
        add("")
    return "\n".join(lines).replace("|  |", "| |")


def check(root):
    catalogue = load_catalogue(root)
    problems = validate(catalogue)
    known = {e["name"]: e for e in catalogue["events"]}
    sites, unresolved = Sources(root).scan()
    for u in unresolved:
        problems.append(f"unresolved event name or level (add a rule to DYNAMIC_RULES): {u}")
    emitted = {}
    for s in sites:
        emitted.setdefault(s.name, []).append(s)
    missing = sorted(n for n in emitted if n not in known)
    for n in missing:
        levels = sorted({lv for s in emitted[n] for lv in s.levels}, key=LEVELS.index)
        problems.append(f"missing event: {n} ({'/'.join(levels)}) at {', '.join(s.where() for s in emitted[n])}")
    for n, site_list in sorted(emitted.items()):
        if n not in known:
            continue
        listed = entry_levels(known[n])
        for s in site_list:
            for level in s.levels:
                if level not in listed:
                    problems.append(f"missing level: {n} is emitted at {level} ({s.where()}), catalogue says {'/'.join(listed)}")
            for key in s.keys or []:
                if key not in known[n]["fields"]:
                    problems.append(f"missing field: {n} has field {key} ({s.where()})")
    for n in sorted(set(known) - set(emitted)):
        problems.append(f"stale event: {n} is in the catalogue but nothing emits it")
    for n, site_list in sorted(emitted.items()):
        if n not in known or any(s.keys is None for s in site_list):
            continue
        used = {key for s in site_list for key in s.keys}
        for key in known[n]["fields"]:
            if key not in used:
                problems.append(f"stale field: {n} lists field {key}, which no source emits")
    rendered = render(catalogue)
    md = root / "docs" / "events.md"
    if not md.exists() or md.read_text(encoding="utf-8") != rendered:
        problems.append("docs/events.md is stale: run docs/event_catalogue.py render")
    for p in problems:
        print(p)
    if missing:
        print("\nskeleton entries for the missing events (event_catalogue.py skeleton):")
        print(json.dumps([skeleton(emitted[n]) for n in missing], indent=2, ensure_ascii=False))
    print(f"{len(emitted)} events emitted, {len(known)} in the catalogue, {len(problems)} problems")
    return 1 if problems else 0


JSON_TYPES = {
    "string": lambda v: isinstance(v, str),
    "integer": lambda v: isinstance(v, int) and not isinstance(v, bool),
    "unsigned": lambda v: isinstance(v, int) and not isinstance(v, bool) and v >= 0,
    "number": lambda v: isinstance(v, float),
    "boolean": lambda v: isinstance(v, bool),
    "object": lambda v: isinstance(v, dict),
    "array": lambda v: isinstance(v, list),
}
LINE_MEMBERS = ("ts", "level", "event")


def field_type(description):
    return description["type"] if isinstance(description, dict) else description


def always_present(description):
    """Fields whose text says "only ..." are left out in other runs."""
    return not (isinstance(description, dict) and description.get("text", "").startswith("only"))


def line_problems(event, known):
    """What is wrong with one event line, held against the catalogue."""
    name = event.get("event")
    if name not in known:
        return [f"unknown event {name!r}"]
    entry = known[name]
    problems = []
    if event.get("level") not in entry_levels(entry):
        problems.append(f"{name}: level {event.get('level')!r}, catalogue says {'/'.join(entry_levels(entry))}")
    if not isinstance(event.get("ts"), float):
        problems.append(f"{name}: ts {event.get('ts')!r} is not a floating-point number")
    for key, value in event.items():
        if key in LINE_MEMBERS:
            continue
        if key not in entry["fields"]:
            problems.append(f"{name}: field {key} is not in the catalogue")
            continue
        types = field_type(entry["fields"][key]).split("|")
        if not any(JSON_TYPES[t](value) for t in types if t in JSON_TYPES):
            problems.append(f"{name}: field {key} is {json.dumps(value, ensure_ascii=False)}, "
                            f"not of type {field_type(entry['fields'][key])}")
    for key, description in entry["fields"].items():
        if key not in event and always_present(description):
            problems.append(f"{name}: field {key} is missing (mark it \"only ...\" if it is left out at times)")
    return problems


def check_lines(root, folder):
    """Every event line of the runs' standard error kept under `folder`."""
    known = {e["name"]: e for e in load_catalogue(root)["events"]}
    counted, lines, seen = {}, 0, set()
    for path in sorted(folder.glob("*.log")):
        for number, text in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            try:
                event = json.loads(text)
            except ValueError:
                continue  # libraries' own diagnostics
            if not isinstance(event, dict):
                continue
            lines += 1
            seen.add(event.get("event"))
            for problem in line_problems(event, known):
                if problem not in counted:
                    print(f"{path.name}:{number}: {problem}")
                counted[problem] = counted.get(problem, 0) + 1
    print(f"{lines} event lines of {len(seen)} events in {folder}, {len(counted)} problems")
    if lines == 0:
        print("no event lines were collected: did the runs write them?")
        return 1
    return 1 if counted else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("command", choices=("render", "check", "skeleton", "lines"))
    parser.add_argument("folder", nargs="?", type=pathlib.Path, help="lines: the folder of the runs' *.log files")
    parser.add_argument("--root", type=pathlib.Path, default=ROOT, help="the source tree (default: this one)")
    args = parser.parse_args()
    root = args.root.resolve()
    if args.command == "lines":
        if args.folder is None:
            parser.error("lines needs the folder of the runs' *.log files")
        return check_lines(root, args.folder)
    if args.command == "render":
        (root / "docs" / "events.md").write_text(render(load_catalogue(root)), encoding="utf-8")
        return 0
    if args.command == "skeleton":
        try:
            known = {e["name"] for e in load_catalogue(root)["events"]}
        except FileNotFoundError:
            known = set()
        sites, unresolved = Sources(root).scan()
        emitted = {}
        for s in sites:
            emitted.setdefault(s.name, []).append(s)
        for u in unresolved:
            print(f"unresolved: {u}", file=sys.stderr)
        print(json.dumps([skeleton(emitted[n]) for n in sorted(emitted) if n not in known], indent=2,
                         ensure_ascii=False))
        return 0
    return check(root)


if __name__ == "__main__":
    sys.exit(main())
