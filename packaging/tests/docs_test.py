"""The manual pages and the example settings files say what the README says:
every key of the README's settings tables has an entry in m2.ini(5) and a
commented line in its example file, and neither has a key the README lacks;
every option a program's --help lists is in its manual page and in the
README, and the other way round.
    docs_test.py README MAN_DIR EXAMPLES_DIR NAME=PROGRAM..."""
import os
import re
import subprocess
import sys

README, MAN_DIR, EXAMPLES = sys.argv[1:4]
PROGRAMS = dict(arg.split("=", 1) for arg in sys.argv[4:])

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def readme_section(heading):
    """The README's text from the heading that starts with HEADING to the next one of its level."""
    text = open(README).read()
    level = heading.split(" ")[0]
    m = re.search(r"^%s.*?$(.*?)(?=^%s |\Z)" % (re.escape(heading), level), text, re.M | re.S)
    if not m:
        raise SystemExit("README has no section %r" % heading)
    return m.group(1)


def table_rows(section_text):
    """The body rows of the first table in the text, as lists of cells."""
    rows = [line for line in section_text.splitlines() if line.startswith("|")]
    return [[c.strip() for c in row.strip("|").split("|")] for row in rows[2:]]


def names(cell):
    return re.findall(r"`([^`]+)`", cell)


def man_page(name):
    """Its lines with roff's escaped minus made plain."""
    with open(os.path.join(MAN_DIR, name)) as f:
        return [line.rstrip("\n").replace("\\-", "-") for line in f]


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


def words(lines):
    return {w.lower() for line in lines for w in re.findall(r"\w+", line)}


# PLATFORM.INI: README rows are `[section]` | `key` (or `item1` .. `item6`).
platform = set()
for cells in table_rows(readme_section("## Settings: PLATFORM.INI")):
    section = names(cells[0])[0].strip("[]").lower()
    for key in names(cells[1]):
        platform.add((section, key.lower()))
m2_ini = man_page("m2.ini.5")
platform_tags = man_tags(m2_ini, r"^\.SH PLATFORM\.INI", r"^\.SH ")
for section, key in sorted(platform):
    check(key in words(platform_tags.get("[%s]" % section, [])),
          "m2.ini(5) has no entry for PLATFORM.INI [%s] %s" % (section, key))
# item1 .. item6 stand for the six; the example file lists each.
expanded = {(s, k) for s, k in platform if not k.startswith("item")} | {("bench", "item%d" % n) for n in range(1, 7)}
listed = example_keys("PLATFORM.INI")
for section, key in sorted(expanded - listed):
    check(False, "examples/PLATFORM.INI has no line for [%s] %s" % (section, key))
for section, key in sorted(listed - expanded):
    check(False, "examples/PLATFORM.INI has [%s] %s, which the README does not document" % (section, key))
for heading, tags in platform_tags.items():
    section = (heading or "").strip("[]").lower()
    for tag in tags:
        key = re.match(r"^\.B[IR]? (\w+)", tag)
        check(key and (section, key.group(1).lower()) in platform,
              "m2.ini(5) has %r under %s, which the README does not document" % (tag, heading))

# IEEE488.INI: README rows are `KEY` | values | meaning, for every section.
gpib = {names(cells[0])[0].upper() for cells in table_rows(readme_section("## Settings: IEEE488.INI"))}
gpib_tags = [t for tags in man_tags(m2_ini, r"^\.SH IEEE488\.INI").values() for t in tags]
man_gpib = {re.match(r"^\.B[IR]? (\w+)", t).group(1) for t in gpib_tags}
check(man_gpib == gpib, "m2.ini(5) IEEE488.INI keys %s, the README's %s" % (sorted(man_gpib), sorted(gpib)))
example_gpib = {k.upper() for _, k in example_keys("IEEE488.INI")}
check(example_gpib == gpib, "examples/IEEE488.INI keys %s, the README's %s" % (sorted(example_gpib), sorted(gpib)))


# Options: --help, the manual page's OPTIONS and the README agree.
def help_options(program):
    out = subprocess.run([program, "--help"], capture_output=True, text=True, timeout=20).stdout
    # Every option the text names, also one described inside another's line.
    return set(re.findall(r"(?<![\w-])(--[a-z][a-z0-9-]*)", out))


def man_options(name):
    tags = [t for ts in man_tags(man_page(name), r"^\.SH OPTIONS").values() for t in ts]
    return {re.match(r"^\.B[IR]? (--[a-z0-9-]+)", t).group(1) for t in tags}


README_OPTIONS = {"m2-bench": "## m2-bench", "m2-report": "## m2-report"}
for name, program in PROGRAMS.items():
    listed = help_options(program)
    check({"--help", "--version"} <= listed, "%s --help lists %s" % (name, sorted(listed)))
    in_man = man_options(name + ".1")
    check(in_man == listed, "%s(1) OPTIONS %s, --help %s" % (name, sorted(in_man), sorted(listed)))
    if name in README_OPTIONS:
        rows = table_rows(readme_section(README_OPTIONS[name]))
        in_readme = {names(cells[0])[0].split(" ")[0] for cells in rows}
        check(in_readme == listed, "README's %s options %s, --help %s" % (name, sorted(in_readme), sorted(listed)))
    else:
        text = readme_section("## The station program")
        for option in listed:
            check("`%s`" % option in text, "README's station program section does not name %s" % option)

if failures:
    print("\n".join("FAIL: " + f for f in failures), file=sys.stderr)
    sys.exit(1)
print("manual pages, example files and README agree on %d PLATFORM.INI keys, %d IEEE488.INI keys and %d programs' options"
      % (len(platform), len(gpib), len(PROGRAMS)))
