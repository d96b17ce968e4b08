#!/usr/bin/env python3
"""A program whose help has another shape than the built programs': a "NAME: what" description
line, plain type words, "Commands:" with a `help` command, an "Examples:" footer, and headed
paragraphs. help_docs_test.py runs aiservice-help-docs on it."""
import sys

TOP = """shape-tool: does things to a registry, for the tests of aiservice-help-docs.

Usage: shape-tool [OPTIONS] COMMAND [ARGS]

Options:
  -h, --help              print this help and exit
  --version               print the version and exit
  --dir DIR               the directory to use (default: the current one)

Commands:
  scan                    look at every entry and say what
                          each one is
  fix                     repair what scan found
  help [COMMAND]          this help, or a command's

Examples:
  shape-tool scan --depth 2
  shape-tool --dir /srv fix --dry-run

Environment: SHAPE_DIR, the default directory.
Exit status: 0 done, 1 failed, 2 bad command line.
"""
SCAN = """Usage: shape-tool scan [OPTIONS]

Looks at every entry.

Options:
  -h, --help              print this help and exit
  --depth N               how deep to look, a number from 1 to 9 (default 1)
  --json                  one JSON document
"""
FIX = """Usage: shape-tool fix [OPTIONS] [ENTRY...]

Options:
  --dry-run               say what would change
  -o, --output FILE       write the report to FILE
"""
ANSWERS = {("--version",): "shape-tool 2.1 (test)", ("--help",): TOP, ("scan", "--help"): SCAN,
           ("fix", "--help"): FIX}
if tuple(sys.argv[1:]) not in ANSWERS:
    sys.exit(2)
print(ANSWERS[tuple(sys.argv[1:])])
