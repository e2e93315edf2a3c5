"""The manual pages made from docs/ read cleanly and say what the programs and
the example settings files do: each page renders with man without a
warning and with no Markdown left over or eaten (no ** shown, every $ of
its source shown, no ~...~ it does not hold: none taken for TeX math or a
subscript); every option a program's --help prints has its entry in the
OPTIONS of its page, and the page has no other; every key m2.ini(5) gives
has a commented line in its example file, and the example files have no key
the page lacks. The check for Markdown is itself tried on a page made with
pandoc's plain Markdown, whose faults it must find.
    docs_test.py MAN_DIR EXAMPLES_DIR DOCS_DIR PANDOC FORMAT NAME=PROGRAM..."""
import os
import re
import subprocess
import sys
import tempfile

MAN_DIR, EXAMPLES, DOCS, PANDOC, FORMAT = sys.argv[1:6]
PROGRAMS = dict(arg.split("=", 1) for arg in sys.argv[6:])

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def plain(line):
    """A roff line as it reads: font changes dropped, escaped minus and
    backslash made plain."""
    line = re.sub(r"\\f(\[[^]]*\]|.)", "", line)
    return line.replace("\\-", "-").replace("\\&", "").replace("\\(rs", "\\")


def man_page(name):
    with open(os.path.join(MAN_DIR, name)) as f:
        return [plain(line.rstrip("\n")) for line in f]


def man_tags(lines, start, stop=r"^\.SH "):
    """The tags of the .TP entries from the line matching START to STOP, keyed by
    the last .SS heading above them (None before the first)."""
    tags, heading, inside = {}, None, False
    for i, line in enumerate(lines):
        if re.match(start, line):
            inside = True
            continue
        if inside and re.match(stop, line):
            break
        if inside and line.startswith(".SS "):
            heading = line[4:].strip()
        if inside and line == ".TP" and i + 1 < len(lines):
            tags.setdefault(heading, []).append(lines[i + 1])
    return tags


def tag_keys(tag):
    """The keys a settings entry's tag names: 'scale = 1 | 0 | number' gives
    scale, 'item1 .. item6 = list' the six."""
    m = re.match(r"^(\w+?)(\d+) \.\. \1(\d+) = ", tag)
    if m:
        return ["%s%d" % (m.group(1), n) for n in range(int(m.group(2)), int(m.group(3)) + 1)]
    m = re.match(r"^(\w+) = ", tag)
    return [m.group(1)] if m else []


def example_keys(path):
    """(section, key) of each commented-out setting line of an example file."""
    keys, section = set(), None
    for line in open(os.path.join(EXAMPLES, path)):
        m = re.match(r"^\[(\w+)\]", line)
        if m:
            section = m.group(1).lower()
        m = re.match(r"^;(\w+) = ", line)
        if m:
            keys.add((section, m.group(1).lower()))
    return keys


def man_shown(path):
    """The page as man shows it, with groff's warnings on: (status, warnings, text)."""
    r = subprocess.run(["man", "--warnings", "-l", path], capture_output=True,
                       text=True, timeout=60, env=dict(os.environ, MANWIDTH="80"))
    return r.returncode, r.stderr, re.sub(r".\x08", "", r.stdout)  # overstruck bold and underline


def markdown_faults(source, shown):
    """What of the Markdown source did not come through as it should: a **
    left on the page, a $ of the source missing from it (taken for TeX
    math), or a ~...~ on the page that the source does not hold (a
    subscript, as pandoc writes one for man)."""
    faults = ["** left in: %r" % line.strip() for line in shown.splitlines() if "**" in line]
    if source.count("$") != shown.count("$"):
        faults.append("%d $ in the source, %d on the page" % (source.count("$"), shown.count("$")))
    faults += ["~ left in: %r" % t for t in sorted(set(re.findall(r"~[^\s~]+~", shown))) if t not in source]
    return faults


# Every page renders as man shows it, with groff's warnings on, and with
# its Markdown made into the page's fonts, no character of it lost.
pages = sorted(p for p in os.listdir(MAN_DIR) if not p.endswith(".gz"))
check(pages, "no manual pages in %s" % MAN_DIR)
for page in pages:
    status, warnings, shown = man_shown(os.path.join(MAN_DIR, page))
    check(status == 0 and warnings == "", "man -l %s: status %d, %r" % (page, status, warnings))
    check(re.search(r"^NAME$", shown, re.M) and re.search(r"^SEE ALSO$", shown, re.M),
          "%s renders without NAME or SEE ALSO" % page)
    with open(os.path.join(DOCS, page + ".md")) as f:
        source = f.read()
    for fault in markdown_faults(source, shown):
        check(False, "%s: %s" % (page, fault))
    planted = markdown_faults(source, shown + "\n**x**\n")
    check(any("**x**" in f for f in planted), "%s: a planted **x** is not found" % page)

# The check finds the faults of plain Markdown: a page with an environment
# variable or two and an address sign in bold.
fixture = """---
title: FIXTURE
section: 1
---

# NAME

fixture - the faults of plain Markdown

# DESCRIPTION

The socket (**$PULSE_SERVER**, *$XDG_RUNTIME_DIR***/pulse/native**) or **~/.asoundrc**.

A cell led by **@**.

# SEE ALSO

**m2**(1)
"""
with tempfile.TemporaryDirectory() as scratch:
    found = {}
    for form in ("markdown", FORMAT):
        page = os.path.join(scratch, form)
        subprocess.run([PANDOC, "--standalone", "--from", form, "--to", "man", "--output", page],
                       input=fixture, text=True, check=True, timeout=60)
        found[form] = markdown_faults(fixture, man_shown(page)[2])
    for fault in ("** left", " $ in the source", "~ left"):
        check(any(fault in f for f in found["markdown"]),
              "plain Markdown's fault (%s) is not found: %s" % (fault.strip(), found["markdown"]))
    check(not found[FORMAT], "the pages' Markdown (%s) renders the fixture with faults: %s" % (FORMAT, found[FORMAT]))

# PLATFORM.INI: an entry per key under its section's heading.
m2_ini = man_page("m2.ini.5")
platform = set()
for heading, tags in man_tags(m2_ini, r"^\.SH PLATFORM\.INI").items():
    section = (heading or "").strip("[]").lower()
    check(heading and heading.startswith("["), "m2.ini(5) PLATFORM.INI has entries outside a [section]: %s" % tags)
    for tag in tags:
        keys = tag_keys(tag)
        check(keys, "m2.ini(5) PLATFORM.INI [%s]: %r names no key" % (section, tag))
        platform.update((section, k.lower()) for k in keys)
listed = example_keys("PLATFORM.INI")
for section, key in sorted(platform - listed):
    check(False, "examples/PLATFORM.INI has no line for [%s] %s" % (section, key))
for section, key in sorted(listed - platform):
    check(False, "examples/PLATFORM.INI has [%s] %s, which m2.ini(5) does not document" % (section, key))
for section in ("clock", "speaker", "ports", "bench", "trace"):
    check(any(s == section for s, _ in platform), "m2.ini(5) documents no key of [%s]" % section)

# IEEE488.INI: the same keys in every section; a key whose name ends in n
# (RESOURCEn) is one per bus address, shown in the example by one of them.
gpib_tags = [t for tags in man_tags(m2_ini, r"^\.SH IEEE488\.INI").values() for t in tags]
gpib = {k for t in gpib_tags for k in tag_keys(t)}
check(len(gpib) == len(gpib_tags), "m2.ini(5) IEEE488.INI entries %s" % gpib_tags)
example_gpib = {re.sub(r"^([A-Z]+)\d+$", r"\1n", k.upper()) for _, k in example_keys("IEEE488.INI")}
check(example_gpib == gpib, "examples/IEEE488.INI keys %s, m2.ini(5)'s %s" % (sorted(example_gpib), sorted(gpib)))


# Options: --help and the manual page's OPTIONS agree.
def help_options(program):
    out = subprocess.run([program, "--help"], capture_output=True, text=True, timeout=20).stdout
    # Every option the text names, also one described inside another's line.
    return set(re.findall(r"(?<![\w-])(--[a-z][a-z0-9-]*)", out))


def man_options(name):
    tags = [t for ts in man_tags(man_page(name), r"^\.SH OPTIONS").values() for t in ts]
    options = set()
    for tag in tags:
        m = re.match(r"^(--[a-z0-9-]+)", tag)
        check(m, "%s OPTIONS: %r is no option" % (name, tag))
        if m:
            options.add(m.group(1))
    return options


for name, program in PROGRAMS.items():
    listed = help_options(program)
    check({"--help", "--version"} <= listed, "%s --help lists %s" % (name, sorted(listed)))
    in_man = man_options(name + ".1")
    check(in_man == listed, "%s(1) OPTIONS %s, --help %s" % (name, sorted(in_man), sorted(listed)))

if failures:
    print("\n".join("FAIL: " + f for f in failures), file=sys.stderr)
    sys.exit(1)
print("%d manual pages render cleanly; they and the example files agree on %d PLATFORM.INI keys, "
      "%d IEEE488.INI keys and %d programs' options" % (len(pages), len(platform), len(gpib), len(PROGRAMS)))
