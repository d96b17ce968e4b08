#!/usr/bin/env python3
"""help_docs_test.py DIR PROGRAM...: the man pages and bash completions that the build wrote into
DIR (man1/NAME.1, completions/NAME) for each PROGRAM.

Each man page must render without a warning (groff -man -ww, and man -l when installed; a
structural check of its requests when neither is) and name each of the program's commands in a
section of its own. Each completion script is sourced in bash and asked for words as a user's TAB
would ask: command prefixes, the commands after the program, options of a command and of the
program, and a command after a global option that takes a value.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

# What the programs have at least. A program that gains a command needs no change here; one that
# loses or renames a command fails, as its documentation would be wrong.
COMMANDS = {
    "binder-host": ["list", "ping", "wait", "dump", "clean"],
    "aiservice-client": ["info", "run", "bench", "watch", "dump", "describe", "call"],
    "aiservice-trace": ["merge", "summary", "calls"],
    "aiservice-conformance": [],
    "aiservice-reference-service": [],
}

# (program, words typed, the word being completed; words that must be offered; words that must not)
COMPLETIONS = [
    ("aiservice-client", [], "r", ["run"], ["info", "bench"]),
    ("aiservice-client", [], "", COMMANDS["aiservice-client"], ["--inputs"]),
    ("aiservice-client", ["run"], "--in", ["--inputs", "--instance"], ["--outputs", "run"]),
    ("aiservice-client", ["run", "--inputs", "4"], "--ou", ["--outputs"], []),
    ("aiservice-client", [], "--ver", ["--version"], []),
    ("binder-host", [], "", COMMANDS["binder-host"], []),
    ("binder-host", ["--registry", "/tmp/r"], "pi", ["ping"], ["list"]),
    ("binder-host", ["list"], "--", ["--json", "--timeout", "--help"], ["--registry"]),
    ("aiservice-trace", [], "s", ["summary"], ["merge"]),
    ("aiservice-trace", ["summary"], "--j", ["--json"], []),
    ("aiservice-conformance", [], "--pro", ["--profile", "--processes"], ["--list"]),
    ("aiservice-reference-service", [], "--th", ["--threads"], []),
]

failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message)


def check_man(path, program):
    if not os.path.isfile(path):
        fail(f"{program}: no man page {path}")
        return
    with open(path, encoding="utf-8") as source:
        text = source.read()
    if not re.search(r"^\.TH " + re.escape(program.upper()) + r" 1 ", text, re.M):
        fail(f"{program}: the man page has no .TH line for section 1")
    for section in ("NAME", "SYNOPSIS", "DESCRIPTION"):
        if not re.search(r"^\.SH " + section + r"\b", text, re.M):
            fail(f"{program}: the man page has no {section} section")
    if not re.search(r"^\.SH NAME\n" + re.escape(program).replace("-", r"\\-") + r" \\- \S", text,
                     re.M):
        fail(f"{program}: the NAME section is not 'NAME \\- what it does'")
    for command in COMMANDS.get(program, []):
        if f'.SS "{program.replace("-", chr(92) + "-")} {command}"' not in text:
            fail(f"{program}: the man page has no section for the command {command}")
    # Every request is one the man macros know (a typo renders as nothing).
    known = {"TH", "SH", "SS", "TP", "PP", "RS", "RE", "nf", "fi", "br"}
    for line in text.splitlines():
        if line.startswith(".") and not line.startswith('.\\"'):
            request = line[1:].split()[0] if line[1:].split() else ""
            if request not in known:
                fail(f"{program}: unknown request {line!r}")

    check_man_renders(path, program, COMMANDS.get(program, []))


def check_man_renders(path, program, commands):
    rendered = None
    if shutil.which("groff"):
        done = subprocess.run(["groff", "-man", "-Tutf8", "-ww", path], capture_output=True,
                              check=False)
        if done.returncode != 0 or done.stderr.strip():
            fail(f"{program}: groff -man warns: {done.stderr.decode(errors='replace')}")
        rendered = done.stdout.decode("utf-8", "replace")
    if shutil.which("man"):
        env = dict(os.environ, MANPAGER="cat", PAGER="cat", MANWIDTH="80", LC_ALL="C.UTF-8")
        done = subprocess.run(["man", "-l", path], capture_output=True, env=env, check=False)
        if done.returncode != 0:
            fail(f"{program}: man -l fails: {done.stderr.decode(errors='replace')}")
        rendered = done.stdout.decode("utf-8", "replace")
    if rendered is None:
        print(f"note: neither groff nor man installed; {program}'s page checked by its structure only")
        return
    plain = re.sub(r".\x08", "", rendered)  # overstrike bold and underline
    plain = plain.replace("\u2010", "-").replace("\u2212", "-")
    for word in ["NAME", "SYNOPSIS", program] + commands:
        if not re.search(r"(?<![\w-])" + re.escape(word) + r"(?![\w-])", plain):
            fail(f"{program}: the rendered page does not show {word!r}")
    if "--help" not in plain:
        fail(f"{program}: the rendered page shows no --help option (dashes lost?)")


def complete(script, program, words, current):
    """COMPREPLY for `program words... current<TAB>`, from the script sourced in bash."""
    line = [program] + words + [current]
    shell = (
        'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(( $# - 1 )); '
        'COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}; '
        "func=$(complete -p \"$1\" | sed -n 's/.*-F \\([^ ]*\\) .*/\\1/p'); "
        '[ -n "$func" ] || { echo "no completion function for $1" >&2; exit 3; }; '
        '"$func" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"; '
        'printf "%s\\n" "${COMPREPLY[@]}"'
    )
    done = subprocess.run(["bash", "--norc", "--noprofile", "-c", shell, "complete", script] + line,
                          capture_output=True, check=False, cwd="/")
    if done.returncode != 0:
        fail(f"{program}: completing {line}: bash says {done.stderr.decode(errors='replace')}")
        return []
    return [word for word in done.stdout.decode().splitlines() if word]


def check_other_shape():
    """The generator on a help of another shape (testdata/shape-tool.py) finds the same parts."""
    here = os.path.dirname(os.path.abspath(__file__))
    generator = os.path.join(here, "aiservice-help-docs")
    program = os.path.join(here, "testdata", "shape-tool.py")
    with tempfile.TemporaryDirectory() as work:
        man = os.path.join(work, "shape-tool.1")
        script = os.path.join(work, "shape-tool")
        done = subprocess.run([sys.executable, generator, "--name", "shape-tool", "--man", man,
                               "--completion", script, "--", sys.executable, program],
                              capture_output=True, check=False)
        if done.returncode != 0:
            fail(f"the generator fails on another help shape: {done.stderr.decode(errors='replace')}")
            return
        with open(man, encoding="utf-8") as source:
            text = source.read()
        wanted = [
            r'^\.TH SHAPE-TOOL 1 "" "shape\\-tool 2\.1" ',
            r"^shape\\-tool \\- does things to a registry",
            r'^\.SS "shape\\-tool scan"$', r'^\.SS "shape\\-tool fix"$',
            r'^\.SS "shape\\-tool help"$', r"^shape\\-tool help \[COMMAND\]$",
            r"^\.SH EXAMPLES\n\.PP\n\.nf\n\.RS 4\nshape\\-tool scan \\-\\-depth 2$",
            r"^\.SH ENVIRONMENT\nSHAPE_DIR", r"^\.SH EXIT STATUS\n0 done",
            r"^\\fB\\-\\-depth N\\fR\nhow deep to look",
            r"^look at every entry and say what each one is$",
        ]
        for pattern in wanted:
            if not re.search(pattern, text, re.M):
                fail(f"another help shape: the man page lacks /{pattern}/")
        check_man_renders(man, "shape-tool", ["scan", "fix", "help"])
        for words, current, offered_words, unwanted in [
            ([], "", ["scan", "fix", "help"], []),
            (["help"], "f", ["fix"], ["scan"]),
            (["--dir", "/srv"], "sc", ["scan"], []),
            (["scan"], "--", ["--depth", "--json", "--help"], ["--dir", "--dry-run"]),
            (["fix"], "-", ["--dry-run", "-o", "--output"], ["--depth"]),
        ]:
            offered = complete(script, "shape-tool", words, current)
            for word in offered_words:
                if word not in offered:
                    fail(f"another help shape: shape-tool {' '.join(words + [current])}<TAB>: "
                         f"{word} not offered ({offered})")
            for word in unwanted:
                if word in offered:
                    fail(f"another help shape: shape-tool {' '.join(words + [current])}<TAB>: "
                         f"{word} offered ({offered})")


def main():
    directory = os.path.abspath(sys.argv[1])
    programs = sys.argv[2:]
    check_other_shape()
    for program in programs:
        check_man(os.path.join(directory, "man1", program + ".1"), program)
        script = os.path.join(directory, "completions", program)
        if not os.path.isfile(script):
            fail(f"{program}: no completion script {script}")
    for program, words, current, wanted, unwanted in COMPLETIONS:
        if program not in programs:
            continue
        offered = complete(os.path.join(directory, "completions", program), program, words,
                           current)
        for word in wanted:
            if word not in offered:
                fail(f"{program} {' '.join(words + [current])}<TAB>: {word} not offered ({offered})")
        for word in unwanted:
            if word in offered:
                fail(f"{program} {' '.join(words + [current])}<TAB>: {word} offered ({offered})")
    if failures:
        print(f"{len(failures)} failures")
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
