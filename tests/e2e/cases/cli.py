"""The command line: accepted forms, messages, the usage text, exit codes."""

from harness import Case
from cases.common import USAGE, marked_ansi, marked_bom, no_file, skipped, summary

# One ANSI file and one UTF-8 file without mark; a dry run shows which
# options took effect without changing anything.
FILES = {"a.txt": b"\xe9", "b.txt": b"abc"}
DRY_BOTH = marked_ansi("a.txt") + marked_bom("b.txt") + summary(2, converted=2)
DRY_NO_BOM = marked_ansi("a.txt") + skipped("b.txt", "UTF-8") + summary(2, converted=1, skipped=1)


def usage_case(name, args, message="", code=0):
    return Case(name, args, files=FILES, stderr=message + USAGE, code=code)


def dry_case(name, args, stdout=DRY_BOTH):
    return Case(name, args, files=FILES, stdout=stdout)


CASES = [
    # No mask: the usage text, exit code 0, nothing searched.
    usage_case("cli/no arguments", []),
    usage_case("cli/options only", ["-no-bom", "-dry-run"]),
    # Help requests, in every spelling, wherever they stand.
    *[usage_case(f"cli/help {a}", [a, "*.txt"]) for a in ["-h", "-help", "--h", "--help", "-h=1", "--help=x"]],
    usage_case("cli/help after the mask", ["*.txt", "-h"]),
    usage_case("cli/help stops parsing before an undefined flag", ["-h", "-x", "*.txt"]),
    # Option errors: the message, then the usage text, exit code 2.
    usage_case("cli/undefined flag", ["-x", "*.txt"], "flag provided but not defined: -x\n", 2),
    usage_case("cli/undefined flag before help", ["-x", "-h"], "flag provided but not defined: -x\n", 2),
    usage_case("cli/undefined flag with value", ["-x=1", "*.txt"], "flag provided but not defined: -x\n", 2),
    usage_case("cli/names are case-sensitive", ["-R", "*.txt"], "flag provided but not defined: -R\n", 2),
    usage_case("cli/double dash undefined", ["--nobom", "*.txt"], "flag provided but not defined: -nobom\n", 2),
    usage_case("cli/three dashes", ["---r", "*.txt"], "bad flag syntax: ---r\n", 2),
    usage_case("cli/dash equals", ["-=x", "*.txt"], "bad flag syntax: -=x\n", 2),
    usage_case("cli/double dash equals", ["--=x", "*.txt"], "bad flag syntax: --=x\n", 2),
    usage_case("cli/bad boolean", ["-no-bom=yes", "*.txt"],
               'invalid boolean value "yes" for -no-bom: parse error\n', 2),
    usage_case("cli/empty boolean", ["-no-bom=", "*.txt"],
               'invalid boolean value "" for -no-bom: parse error\n', 2),
    usage_case("cli/boolean quoting", ["-r=a\"b\\c\tő\n\x7f", "*.txt"],
               'invalid boolean value "a\\"b\\\\c\\tő\\n\\x7f" for -r: parse error\n', 2),
    usage_case("cli/boolean quoting of a no-break space", ["-r=a\u00a0b", "*.txt"],
               'invalid boolean value "a\\u00a0b" for -r: parse error\n', 2),
    Case("cli/boolean quoting of bytes that are not UTF-8", [b"-r=\xff\xc3", "*.txt"], files=FILES,
         stderr='invalid boolean value "\\xff\\xc3" for -r: parse error\n' + USAGE, code=2, only="native"),
    usage_case("cli/first error wins", ["-no-bom=2", "-x", "*.txt"],
               'invalid boolean value "2" for -no-bom: parse error\n', 2),
    # Accepted forms.
    dry_case("cli/dry run", ["-dry-run", "*.txt"]),
    dry_case("cli/options after the mask", ["*.txt", "-dry-run"]),
    dry_case("cli/two dashes", ["--dry-run", "*.txt"]),
    *[dry_case(f"cli/true as {v}", [f"-dry-run={v}", "*.txt"]) for v in ["1", "t", "T", "TRUE", "true", "True"]],
    dry_case("cli/no-bom with dry run", ["*.txt", "--no-bom", "-dry-run"], DRY_NO_BOM),
    dry_case("cli/last occurrence decides", ["-no-bom", "-dry-run", "-no-bom=false", "*.txt"]),
    *[dry_case(f"cli/false as {v}", [f"-no-bom={v}", "-dry-run", "*.txt"]) for v in ["0", "f", "F", "FALSE", "false", "False"]],
    Case("cli/false really turns an option off", ["-dry-run", "-dry-run=F", "-no-backup", "-no-bom", "a.txt"],
         files=FILES, stdout="a.txt: ANSI → UTF-8 konvertálva\n" + summary(1, converted=1),
         changes={"a.txt": b"\xc3\xa9"}),
    dry_case("cli/further positional arguments are ignored", ["a.txt", "b.txt", "-dry-run"],
             marked_ansi("a.txt") + summary(1, converted=1)),
    Case("cli/a boolean never takes the next argument", ["-no-bom", "false", "*.txt"], files=FILES,
         stdout=no_file("false")),
    Case("cli/double dash makes later dashes positional", ["-dry-run", "--", "-x.txt"],
         files={"-x.txt": b"\xe9"}, stdout=marked_ansi("-x.txt") + summary(1, converted=1)),
    Case("cli/double dash moves to the front", ["*.txt", "--", "-r"], files=FILES, stdout=no_file("-r")),
    Case("cli/lone dash is the mask", ["-r", "-", "*.txt"], files=FILES, stdout=no_file("-")),
    Case("cli/lone dash ends parsing", ["-", "-x", "*.txt"], files=FILES, stdout=no_file("-")),
    Case("cli/empty mask", ["", "-dry-run"], files=FILES, stdout=no_file("")),
    Case("cli/mask with spaces and quotes", ["-dry-run", 'a "b".txt'], files={'a "b".txt': b"x"},
         stdout=marked_bom('a "b".txt') + summary(1, converted=1), only="native"),
    Case("cli/mask with spaces", ["-dry-run", "a b.txt"], files={"a b.txt": b"x"},
         stdout=marked_bom("a b.txt") + summary(1, converted=1)),
    Case("cli/mask with non-ASCII letters", ["-dry-run", "árvíztűrő*.txt"], files={"árvíztűrő tükörfúrógép.txt": b"\xe9"},
         stdout=marked_ansi("árvíztűrő tükörfúrógép.txt") + summary(1, converted=1)),
]
