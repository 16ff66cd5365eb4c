#!/usr/bin/env python3
"""Writes the large generated set of bench/compare-database-library.

    make_large_set.py DIR [--domains N] [--host-paths M] [--urls K] [--seed S]

From a fixed seed, so that every run and every machine gets the same set:
  DIR/domains.txt     database source "porno": N domain entries (url HOST)
  DIR/host-paths.txt  database source "malware": M host/path entries (url HOST/PATH)
  DIR/urls.txt        K URLs, one a line: a quarter under a listed domain, a
                      quarter under a listed host/path, half on hosts listed
                      nowhere (misses that still walk every level).
Every listed host holds its entry number after one "-" (random letters and
digits before it), so entries never repeat; unlisted hosts hold "--" instead,
so they never match a listed one.
"""
import argparse
import os
import random
import sys

DIGITS = "0123456789abcdefghijklmnopqrstuvwxyz"
TLDS = ["com", "net", "org", "de", "fr", "ru", "info", "io", "co.uk", "com.br", "nl", "pl"]


def base36(n):
    out = []
    while True:
        n, r = divmod(n, 36)
        out.append(DIGITS[r])
        if n == 0:
            return "".join(reversed(out))


def word(rng, bits=40):
    return base36(rng.getrandbits(bits))


def path(rng):
    return "/" + "/".join(word(rng, 30) for _ in range(rng.randint(1, 3)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("dir")
    parser.add_argument("--domains", type=int, default=5_000_000)
    parser.add_argument("--host-paths", type=int, default=500_000)
    parser.add_argument("--urls", type=int, default=100_000)
    parser.add_argument("--seed", type=int, default=19)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    os.makedirs(args.dir, exist_ok=True)

    # The listed entries the URL stream hits, chosen before they are written.
    domain_hits = set(rng.sample(range(args.domains), min(args.urls // 4, args.domains)))
    path_hits = set(rng.sample(range(args.host_paths), min(args.urls // 4, args.host_paths)))
    hits = []

    with open(os.path.join(args.dir, "domains.txt"), "w") as out:
        out.write("name porno\ndate 2026-01-01 00:00:00\n")
        for i in range(args.domains):
            host = f"{word(rng)}-{base36(i)}.{rng.choice(TLDS)}"
            out.write(f"url {host}\n")
            if i in domain_hits:
                hits.append(f"http://www.{host}{path(rng)}")
    with open(os.path.join(args.dir, "host-paths.txt"), "w") as out:
        out.write("name malware\ndate 2026-01-01 00:00:00\n")
        for i in range(args.host_paths):
            host_path = f"{word(rng)}-{base36(i)}.{rng.choice(TLDS)}{path(rng)}"
            out.write(f"url {host_path}\n")
            if i in path_hits:
                hits.append(f"https://{host_path}/page.html?id={rng.getrandbits(20)}")

    urls = hits + [
        f"https://www.{word(rng)}--{base36(i)}.{rng.choice(TLDS)}{path(rng)}" for i in range(args.urls - len(hits))
    ]
    rng.shuffle(urls)
    with open(os.path.join(args.dir, "urls.txt"), "w") as out:
        out.write("\n".join(urls) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
