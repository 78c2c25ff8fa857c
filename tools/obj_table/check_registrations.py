#!/usr/bin/env python3
"""Checks objects.tsv against its sources and shows a reviewer how its OIDs agree with the dumpasn1 OID list.

    check_registrations.py [--dumpasn1 /etc/dumpasn1/dumpasn1.cfg] [--all] [--check-only]

The report needs Debian's dumpasn1 package (its OID list); the hard checks need nothing but this folder.

Hard checks (any failure makes the exit status 1):
  - every number and short name of names.txt appears once, in the same spelling, and nothing else;
  - every row of referenced.tsv appears exactly as given;
  - long names are unique, ASCII, without '"' or '\\'; short names likewise;
  - every OID is a valid, DER-encodable dotted OID;
  - two objects share an OID only when listed in SHARED_OIDS below.

Report (never fails): for each object with an OID, whether dumpasn1.cfg knows that OID and under which
description. Rows where the description differs from both names (ignoring case, '-', '_' and the arc prefix
of names such as "id-smime-aa-...") are listed, as are OIDs that dumpasn1 does not know. With --all every row is printed.
"""
import argparse
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

# Pairs of objects that name one registration under two names.
SHARED_OIDS = {frozenset({379, 676})}


def read_rows(path):
    rows = []
    for line_number, line in enumerate(open(path, encoding="ascii"), 1):
        if not line.strip() or line.startswith("#"):
            continue
        fields = line.rstrip("\n").split("\t")
        if len(fields) != 4:
            raise SystemExit(f"{path}:{line_number}: expected 4 tab-separated fields")
        rows.append((int(fields[0]), fields[1], fields[2], fields[3]))
    return rows


def read_dumpasn1(path):
    """Maps dotted OID to (description, comment) from a dumpasn1.cfg file."""
    entries = {}
    current = None
    for line in open(path, encoding="latin-1"):
        line = line.rstrip("\n")
        match = re.match(r"^OID\s*=\s*(.*)$", line)
        if match:
            current = ".".join(match.group(1).split())
            entries.setdefault(current, ["", ""])
            continue
        match = re.match(r"^(Description|Comment)\s*=\s*(.*)$", line)
        if match and current is not None:
            entries[current][0 if match.group(1) == "Description" else 1] = match.group(2).strip()
    return entries


def valid_oid(dotted):
    if not re.fullmatch(r"(0|[1-9][0-9]*)(\.(0|[1-9][0-9]*))+", dotted):
        return False
    arcs = [int(a) for a in dotted.split(".")]
    return arcs[0] <= 2 and (arcs[0] == 2 or arcs[1] < 40)


def normalised(name):
    name = re.sub(r"\s*\(.*\)", "", name).lower()
    return re.sub(r"[-_ ]", "", name)


def names_agree(description, names):
    """True when the registered description and one of our names end alike, so "id-smime-aa-contentHint"
    agrees with "contentHint" and "id-kp-serverAuth" with "serverAuth"."""
    wanted = normalised(description)
    return bool(wanted) and any(n.endswith(wanted) or wanted.endswith(n) for n in map(normalised, names) if n)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dumpasn1", default="/etc/dumpasn1/dumpasn1.cfg")
    parser.add_argument("--objects", default=os.path.join(HERE, "objects.tsv"))
    parser.add_argument("--all", action="store_true", help="print every row, not only the differences")
    parser.add_argument("--check-only", action="store_true", help="run the hard checks, skip the report")
    args = parser.parse_args()

    errors = []
    rows = read_rows(args.objects)
    names = [line.split() for line in open(os.path.join(HERE, "names.txt"), encoding="ascii") if line.strip()]
    referenced = [tuple(line.rstrip("\n").split("\t")) for line in open(os.path.join(HERE, "referenced.tsv"),
                                                                         encoding="ascii") if line.strip()]

    by_number = {}
    for row in rows:
        if row[0] in by_number:
            errors.append(f"number {row[0]} appears twice")
        by_number[row[0]] = row
    expected = {int(number): short for number, short in names}
    for number, short in expected.items():
        if number not in by_number:
            errors.append(f"{number} {short}: missing")
        elif by_number[number][1] != short:
            errors.append(f"{number}: short name {by_number[number][1]!r}, names.txt has {short!r}")
    for number in by_number:
        if number not in expected:
            errors.append(f"{number}: not a named object")
    for ref in referenced:
        row = by_number.get(int(ref[0]))
        if row is None or (str(row[0]),) + row[1:] != ref:
            errors.append(f"{ref[0]}: differs from referenced.tsv {ref}")

    for index, label in ((1, "short"), (2, "long")):
        seen = {}
        for row in rows:
            name = row[index]
            if not name or not name.isascii() or '"' in name or "\\" in name or "\t" in name:
                errors.append(f"{row[0]}: bad {label} name {name!r}")
            if name in seen:
                errors.append(f"{label} name {name!r} used by {seen[name]} and {row[0]}")
            seen[name] = row[0]

    by_oid = {}
    for row in rows:
        if row[3] == "none":
            continue
        if not valid_oid(row[3]):
            errors.append(f"{row[0]}: not an encodable OID {row[3]!r}")
        by_oid.setdefault(row[3], []).append(row[0])
    for oid, numbers in sorted(by_oid.items()):
        if len(numbers) > 1 and frozenset(numbers) not in SHARED_OIDS:
            errors.append(f"OID {oid} shared by {numbers}")

    for error in errors:
        print(f"error: {error}", file=sys.stderr)
    if args.check_only:
        return 1 if errors else 0

    registry = read_dumpasn1(args.dumpasn1) if os.path.exists(args.dumpasn1) else None
    with_oid = [row for row in rows if row[3] != "none"]
    print(f"{len(rows)} objects, {len(with_oid)} with an OID, {len(rows) - len(with_oid)} without")
    for oid, numbers in sorted(by_oid.items()):
        if len(numbers) > 1:
            print(f"shared OID {oid}: {numbers}")
    if registry is None:
        print(f"{args.dumpasn1} not found: registration report skipped")
    else:
        known = same = 0
        for number, short, long_name, oid in with_oid:
            entry = registry.get(oid)
            if entry is None:
                status = "not listed"
            else:
                known += 1
                if names_agree(entry[0], (long_name, short)):
                    same += 1
                    status = "agrees"
                else:
                    status = "differs"
            if args.all or status != "agrees":
                description = f"{entry[0]!r} ({entry[1]})" if entry else ""
                print(f"{status:10} {number:4} {short:40} {long_name:40} {oid:32} {description}")
        print(f"dumpasn1 knows {known} of {len(with_oid)} OIDs; the names agree for {same}")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
