#!/usr/bin/env python3
"""Compares two outputs of "nvs-tool lookup --json" over the same URLs.

    compare_verdicts.py BEFORE.jsonl AFTER.jsonl DIFFERENCES.txt

Prints the number of URLs whose categories, legal URL or matched records
(category, file, record offset, whitelist) differ, and writes each such URL
with both lines to DIFFERENCES.txt (empty when they all agree). A URL present
on one side only counts as a difference.
"""
import json
import sys


def verdict(line):
    item = json.loads(line)
    matches = sorted(
        (m.get("category"), m.get("file"), m.get("record_offset"), m.get("whitelist")) for m in item.get("matches", [])
    )
    return item.get("categories"), item.get("legal_url", ""), matches


def by_url(path):
    """Lines by (URL, occurrence), in file order: a URL may repeat in a stream."""
    lines = {}
    seen = {}
    with open(path) as f:
        for line in f.read().splitlines():
            url = json.loads(line).get("url")
            seen[url] = seen.get(url, 0) + 1
            lines[(url, seen[url])] = line
    return lines


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: compare_verdicts.py BEFORE.jsonl AFTER.jsonl DIFFERENCES.txt")
    before = by_url(sys.argv[1])
    after = by_url(sys.argv[2])
    differing = 0
    with open(sys.argv[3], "w") as out:
        for key in list(before) + [k for k in after if k not in before]:
            b = before.get(key)
            a = after.get(key)
            if b and a and verdict(b) == verdict(a):
                continue
            differing += 1
            out.write(f"{key[0]}\n  before: {b or '(no line)'}\n  after:  {a or '(no line)'}\n")
    print(differing)


if __name__ == "__main__":
    main()
