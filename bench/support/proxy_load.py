#!/usr/bin/env python3
"""Load for bench/compare-squid: every URL of a file once through an HTTP proxy,
over a number of keep-alive connections, as browsers behind a proxy send them
(GET of the absolute URL). Prints one line per URL, in file order:
"STATUS LOCATION" ("-" for no Location), and on standard error the seconds the
whole run took.

    proxy_load.py PROXY_PORT CONNECTIONS URL_FILE > results
"""
import asyncio
import sys
import time
from urllib.parse import urlsplit


async def one_connection(port, urls, next_index, results):
    reader = writer = None
    while True:
        i = next_index[0]
        if i >= len(urls):
            break
        next_index[0] += 1
        url = urls[i]
        host = urlsplit(url).netloc or "-"
        request = ("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (url, host)).encode("latin-1", "replace")
        for attempt in range(2):
            try:
                if writer is None:
                    reader, writer = await asyncio.open_connection("127.0.0.1", port)
                writer.write(request)
                head = await reader.readuntil(b"\r\n\r\n")
                lines = head.decode("latin-1").split("\r\n")
                status = lines[0].split(" ")[1]
                headers = {}
                for line in lines[1:]:
                    if ":" in line:
                        name, value = line.split(":", 1)
                        headers[name.strip().lower()] = value.strip()
                length = int(headers.get("content-length", "0"))
                if length:
                    await reader.readexactly(length)
                results[i] = "%s %s" % (status, headers.get("location", "-"))
                if headers.get("connection", "").lower() == "close":
                    writer.close()
                    reader = writer = None
                break
            except (asyncio.IncompleteReadError, ConnectionError, IndexError, ValueError):
                if writer is not None:
                    writer.close()
                reader = writer = None
                results[i] = "000 -"
    if writer is not None:
        writer.close()


async def main():
    port = int(sys.argv[1])
    connections = int(sys.argv[2])
    with open(sys.argv[3], encoding="latin-1") as f:
        urls = [line.rstrip("\n") for line in f]
    results = ["000 -"] * len(urls)
    next_index = [0]
    start = time.monotonic()
    await asyncio.gather(*(one_connection(port, urls, next_index, results) for _ in range(connections)))
    elapsed = time.monotonic() - start
    sys.stdout.write("".join(r + "\n" for r in results))
    sys.stderr.write("%.3f\n" % elapsed)


asyncio.run(main())
