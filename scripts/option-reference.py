#!/usr/bin/env python3
"""Makes the reference of every configuration option (OPTIONS.md) from the
option list, config/optionList.h, so the two cannot differ.

    python3 scripts/option-reference.py               writes OPTIONS.md
    python3 scripts/option-reference.py --check       fails (exit 1) when
                                                      OPTIONS.md is not what
                                                      the list gives
"""
import os
import re
import sys

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIST = os.path.join(TOP, "config", "optionList.h")
REFERENCE = os.path.join(TOP, "OPTIONS.md")

HEAD = """# Options

Every key of orvid's configuration file, made by `scripts/option-reference.py`
from the option list (`config/optionList.h`); a test fails when the two differ.
How to write a configuration is in [Configure your own station](docs/configuration.md).

- **takes**: the values the key takes. A value outside them stops the start
  (exit status 254) with the file, line, key and value; through the admin API's
  `setoptions` it is answered with an `<error>` and nothing changes. Numbers are
  written in decimal (`-6.5`, `+3`, `1e-05`; a hexadecimal `0x10`, `inf` or
  `nan` is refused), flags as 0 or 1. The file reader drops white space at
  either end of every value, so `setoptions` refuses a number, path or text
  with white space at either end, and a value with a control character.
  The same holds for the file system and the ports: a path the program could
  not use as its key says (a file it reads, a folder it writes into, the log
  file) and a listener port that another listener has (`adminport`, `djport`
  and `djport`+1, `djport2`, `flashpolicyserverport`; 0 is never taken) are
  refused alike; `setoptions` also refuses a listener port that another
  program holds.
- **per**: `one` value, or one per endpoint, playlist or DJ account: `key_N`
  sets instance N (`key` alone is instance 1).
- **change**: `live`: `setoptions` stores it at once (what is read only at
  start-up, such as `calendarfile`, then counts from the next start);
  `restart`: only after a restart (the admin API holds it pending and
  `/writeconfig` writes it). A restart runs on the file: with the default
  `configrewrite=0` it drops every change not written there (`live` ones
  too) and logs one line naming them; ask `/writeconfig` before the restart
  to keep them. A restart disconnects the servers' listeners
  unless a fallback mount keeps them (see
  [Restarts](docs/outputs.md#restarts)). Endpoint, playlist and DJ keys are
  changed through their own API operations, or in the file.
- Keys are not case-sensitive in the file; in the admin API they are written
  as here.

| key | takes | default | per | change | meaning |
|---|---|---|---|---|---|
"""

PER = {
    "playlistfilename": "playlist",
    "playlistfilepath": "playlist",
    "playlistfromapi": "playlist",
    "djlogin": "DJ",
    "djpassword": "DJ",
    "djpriority": "DJ",
}


def macro_body(text, name):
    """The text of a #define, its continuation lines joined."""
    start = text.index("#define " + name)
    lines = []
    for line in text[start:].splitlines():
        lines.append(line.rstrip("\\").rstrip())
        if not line.endswith("\\"):
            break
    return " ".join(lines[1:])


def split_args(inner):
    """Top-level comma-separated arguments, strings and parentheses kept whole."""
    args, depth, current, i = [], 0, "", 0
    while i < len(inner):
        c = inner[i]
        if c == '"':
            j = i + 1
            while inner[j] != '"':
                j += 2 if inner[j] == "\\" else 1
            current += inner[i:j + 1]
            i = j + 1
            continue
        if c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
        elif c == "," and depth == 0:
            args.append(current.strip())
            current = ""
            i += 1
            continue
        current += c
        i += 1
    args.append(current.strip())
    return args


def entries(body):
    """Each X(...) of a list macro as its argument list."""
    body = re.sub(r"/\*.*?\*/", "", body)
    out, i = [], 0
    while True:
        i = body.find("X(", i)
        if i < 0:
            return out
        depth, j = 0, i + 1
        while True:
            c = body[j]
            if c == '"':
                j += 1
                while body[j] != '"':
                    j += 2 if body[j] == "\\" else 1
            elif c == "(":
                depth += 1
            elif c == ")":
                depth -= 1
                if depth == 0:
                    break
            j += 1
        out.append(split_args(body[i + 2:j]))
        i = j + 1


def c_strings(text):
    """The value of adjacent C string literals."""
    return "".join(bytes(s, "utf-8").decode("unicode_escape") for s in re.findall(r'"((?:[^"\\]|\\.)*)"', text))


def defaults(text):
    """ORVID_DEFAULT_* of the POSIX and of the Windows build."""
    posix, windows = {}, {}
    win = text[text.index("#ifdef _WIN32"):text.index("#else")]
    nix = text[text.index("#else"):text.index("#endif")]
    for block, into in ((win, windows), (nix, posix)):
        for name, value in re.findall(r"#define (ORVID_DEFAULT_\w+) (.*)", block):
            into[name] = c_strings(value)
    return posix, windows


def number(text):
    value = float(text)
    return str(int(value)) if value == int(value) else "%g" % value


def default_text(kind, value, posix, windows):
    if value.startswith("ORVID_DEFAULT_"):
        shown = "`%s`" % posix[value] if posix[value] else "(empty)"
        other = "`%s`" % windows[value] if windows[value] else "(empty)"
        return "%s (Windows: %s)" % (shown, other)
    if kind == "optText":
        text = c_strings(value)
        return "`%s`" % text if text else "(empty)"
    if kind == "optFlag":
        return "1" if value == "true" else "0"
    if kind == "optProto":
        return {"outProtocol::ranzel1": "1", "outProtocol::zarnoph20": "2", "outProtocol::zarnoph21": "3"}[value]
    return number(value.rstrip("u"))


def takes_text(rule, kind):
    m = re.match(r"(\w+)\((.*)\)$", rule)
    name, args = m.group(1), [a.strip() for a in m.group(2).split(",") if a.strip()]
    if name == "flagValue":
        return "0 or 1"
    if name == "intIn":
        low, high = args
        if (low, high) == ("0", "1"):
            return "0 or 1"
        if (low, high) == ("-2147483648", "2147483647"):
            return "whole number"
        return "whole number, %s to %s" % (low, high)
    if name == "offOrIn":
        return "0, or %s to %s" % tuple(args)
    if name == "realIn":
        return "number, %s to %s" % tuple(args)
    if name == "pathText":
        return "path"
    if name == "readFilePath":
        return "path of a file read: a regular file, or a new one in an existing folder"
    if name == "writeFolderPath":
        return "path of a folder written into: it exists (or is made in an existing one) and takes new files"
    if name == "logFilePath":
        return "path of a file appended to: a regular, writable file, or a new one in a writable folder"
    if name == "encoderName":
        return "`mp3`, `mpeg`, `aac` or `aacp`"
    if name == "anyText":
        return "text"
    if name == "fileNamePart":
        return "text without `/`, `\\` or `..` (a part of a file name)"
    raise SystemExit("option-reference: unknown values column %s" % rule)


def reference():
    text = open(LIST, encoding="utf-8").read()
    posix, windows = defaults(text)
    rows = {}
    for args in entries(macro_body(text, "ORVID_MAIN_OPTIONS(X)")):
        _, key, kind, inst, default, section, restart, _, rule, meaning = args
        key = c_strings(key)
        per = "one"
        if inst == "multi":
            per = "%s (`%s_N`)" % (PER.get(key, "endpoint"), key)
        rows[key] = "| `%s` | %s | %s | %s | %s | %s |" % (
            key, takes_text(rule, kind), default_text(kind, default, posix, windows), per,
            "restart" if restart == "1" else "live", c_strings(meaning).replace("|", "\\|"))
    for key, name in re.findall(r'X\("(\w+)", (\w+)\)', macro_body(text, "ORVID_MAIN_ALIASES(X)")):
        rows[key] = "| `%s` | | | | | the same as `%s` (another name for it) |" % (key, name)
    return HEAD + "\n".join(rows[k] for k in sorted(rows)) + "\n"


def main():
    made = reference()
    if sys.argv[1:] == ["--check"]:
        try:
            current = open(REFERENCE, encoding="utf-8").read()
        except OSError:
            current = ""
        if current != made:
            print("OPTIONS.md differs from config/optionList.h: run python3 scripts/option-reference.py")
            return 1
        return 0
    if sys.argv[1:]:
        print(__doc__)
        return 2
    with open(REFERENCE, "w", encoding="utf-8") as out:
        out.write(made)
    return 0


if __name__ == "__main__":
    sys.exit(main())
