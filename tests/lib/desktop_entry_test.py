#!/usr/bin/env python3
"""The installed launcher entry starts the installed program, wherever the prefix is.

Installs the build into prefixes that are relative or hold characters the Desktop
Entry format quotes or escapes, then reads the entry's Exec key back as a launcher
would and checks that it names the installed program by its absolute path."""
import os
import subprocess
import sys
import tempfile

STRING_ESCAPES = {"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}


def exec_argv(value):
    """The argument vector of an Exec value: string escapes, then quoting, then %%."""
    text, i = "", 0
    while i < len(value):
        if value[i] == "\\" and i + 1 < len(value):
            text += STRING_ESCAPES.get(value[i + 1], "\\" + value[i + 1])
            i += 2
        else:
            text += value[i]
            i += 1
    args, cur, i = [], None, 0
    while i < len(text):
        ch = text[i]
        if ch == '"':
            cur, i = cur or "", i + 1
            while text[i] != '"':
                if text[i] == "\\" and text[i + 1] in '"`$\\':
                    cur, i = cur + text[i + 1], i + 2
                else:
                    cur, i = cur + text[i], i + 1
            i += 1
        elif ch == " ":
            if cur is not None:
                args.append(cur)
            cur, i = None, i + 1
        else:
            if ch in "\\\"`$" or (ch == "%" and text[i:i + 2] != "%%"):
                raise ValueError(f"unquoted reserved character {ch!r} in {text!r}")
            cur, i = (cur or "") + ch, i + 1
    if cur is not None:
        args.append(cur)
    return [a.replace("%%", "%") for a in args]


def main():
    build = os.path.abspath(sys.argv[1])
    failures = 0
    for prefix in ["relative prefix/with space", "odd \"q\" $HOME `x` 100%"]:
        with tempfile.TemporaryDirectory(prefix="velmora-entry-") as cwd:
            subprocess.run(["cmake", "--install", build, "--prefix", prefix], cwd=cwd, check=True,
                           stdout=subprocess.DEVNULL)
            entry = os.path.join(cwd, prefix, "share", "applications", "app.velmora.planner.desktop")
            lines = [l for l in open(entry, encoding="utf-8").read().splitlines() if l.startswith("Exec=")]
            want = os.path.join(cwd, prefix, "bin", "velmora")
            try:
                argv = exec_argv(lines[0][len("Exec="):]) if len(lines) == 1 else lines
            except ValueError as e:
                argv = str(e)
            ok = argv == [want] and os.access(argv[0], os.X_OK)
            print(("ok  " if ok else "FAIL"), repr(prefix), "->", argv)
            failures += 0 if ok else 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
