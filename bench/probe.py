#!/usr/bin/env python3
"""Measurements of bench/run.sh that wrk cannot make.

  probe.py startup PORT RUNS -- SERVER_BINARY
      Starts the server RUNS times (environment inherited) and prints the
      milliseconds from process start to the port accepting a connection,
      one figure per run, then kills that server.

  probe.py idle PORT SERVER_PID CONNECTIONS INIT_DATA_FILE
      Reads the server's resident memory, opens CONNECTIONS keep-alive
      connections, sends one GET /api/auth/me on each and reads its answer,
      then, with all of them idle and open, reads the resident memory again.
      Prints "rss_start=<bytes> rss_idle=<bytes> connections=<n> ok=<n>".

  probe.py stacks SERVER_PID
      Finds the server's coroutine stacks in /proc/PID/smaps (a read-write
      anonymous mapping right above a one-page guard mapping without
      access) and prints "stacks=<n> size=<bytes each> resident=<bytes in
      all>": what the stacks kept for reuse cost once the load is over.
"""
import os
import select
import socket
import subprocess
import sys
import time


def rss_bytes(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS")


def startup(port, runs, argv):
    for _ in range(runs):
        t0 = time.monotonic()
        proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ms = None
        while time.monotonic() - t0 < 10:
            if proc.poll() is not None:
                break
            s = socket.socket()
            try:
                s.connect(("127.0.0.1", port))
                ms = (time.monotonic() - t0) * 1000.0
                break
            except OSError:
                time.sleep(0.0002)
            finally:
                s.close()
        proc.kill()
        proc.wait()
        if ms is None:
            print("startup: server did not listen", file=sys.stderr)
            sys.exit(1)
        print(f"{ms:.1f}")


def idle(port, pid, count, init_file):
    with open(init_file) as f:
        init = f.readline().strip()
    req = (f"GET /api/auth/me HTTP/1.1\r\nHost: 127.0.0.1\r\n"
           f"X-Telegram-WebApp-Init-Data: {init}\r\n\r\n").encode()
    # Let the freshly started server settle before the first reading.
    time.sleep(0.5)
    start = rss_bytes(pid)
    socks = []
    for i in range(count):
        s = socket.socket()
        s.connect(("127.0.0.1", port))
        s.sendall(req)
        socks.append(s)
    # Read each answer (headers and body arrive in one segment on loopback).
    pending = {s.fileno(): s for s in socks}
    ok = 0
    deadline = time.monotonic() + 60
    poller = select.epoll()
    for fd in pending:
        poller.register(fd, select.EPOLLIN)
    while pending and time.monotonic() < deadline:
        for fd, _ in poller.poll(1.0):
            s = pending.pop(fd)
            poller.unregister(fd)
            data = s.recv(65536)
            if data.startswith(b"HTTP/1.1 200"):
                ok += 1
    time.sleep(1.0)
    idle_rss = rss_bytes(pid)
    print(f"rss_start={start} rss_idle={idle_rss} connections={count} ok={ok}")
    for s in socks:
        s.close()


def stacks(pid):
    maps = []  # (start, end, perms, path, rss bytes)
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            parts = line.split()
            if parts and "-" in parts[0] and len(parts) >= 5 and ":" in parts[3]:
                lo, hi = (int(x, 16) for x in parts[0].split("-"))
                maps.append([lo, hi, parts[1], parts[5] if len(parts) > 5 else "", 0])
            elif parts and parts[0] == "Rss:" and maps:
                maps[-1][4] = int(parts[1]) * 1024
    page = os.sysconf("SC_PAGE_SIZE")
    sizes = {}
    for below, m in zip(maps, maps[1:]):
        if (below[1] == m[0] and below[1] - below[0] == page and below[2].startswith("---p")
                and m[2].startswith("rw-p") and not below[3] and not m[3]):
            sizes.setdefault(m[1] - m[0], []).append(m[4])
    # The most common size below 1 MiB among such pairs is the stacks' (the
    # threads' own stacks have guards too, but are megabytes large).
    sizes = {k: v for k, v in sizes.items() if k < 1 << 20}
    if not sizes:
        print("stacks=0 size=0 resident=0")
        return
    size, rss = max(sizes.items(), key=lambda kv: len(kv[1]))
    print(f"stacks={len(rss)} size={size} resident={sum(rss)}")


def main():
    if len(sys.argv) >= 5 and sys.argv[1] == "startup" and sys.argv[4] == "--":
        startup(int(sys.argv[2]), int(sys.argv[3]), sys.argv[5:])
    elif len(sys.argv) == 6 and sys.argv[1] == "idle":
        idle(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
    elif len(sys.argv) == 3 and sys.argv[1] == "stacks":
        stacks(int(sys.argv[2]))
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)


if __name__ == "__main__":
    main()
