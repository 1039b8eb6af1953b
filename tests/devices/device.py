#!/usr/bin/env python3
"""A device on a test network: answers each UDP request the way devices do.

  device.py --name N --port P [--answer source|bind] [--bind-port B]
            [--delay-ms MAX] [--join GROUP] [--announce GROUP:PORT]
            [--ipv6] [--life S]

--answer source   answers to the request's own address and port (default)
--answer bind     answers from a new socket to the requester's bind port
--delay-ms MAX    waits a random 0..MAX ms before answering
--join GROUP      also takes requests sent to that IPv4 multicast group
--announce G:P    announces itself to group G at port P, every 50 ms, until
                  stopped or its life ends (takes no requests then)
--ipv6            listens on IPv6 instead of IPv4
--life S          ends after S seconds whatever happens (default 60)

The answer is "<name> ttl=<ttl of the request>" (ttl=? where the system does
not tell). Prints "ready" once it listens.
"""
import argparse
import random
import select
import socket
import struct
import sys
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--name", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--answer", choices=["source", "bind"], default="source")
    ap.add_argument("--bind-port", type=int, default=55012)
    ap.add_argument("--delay-ms", type=int, default=0)
    ap.add_argument("--join")
    ap.add_argument("--announce")
    ap.add_argument("--ipv6", action="store_true")
    ap.add_argument("--life", type=float, default=60.0)
    a = ap.parse_args()
    end = time.monotonic() + a.life

    if a.announce:
        group, port = a.announce.rsplit(":", 1)
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
        print("ready", flush=True)
        for _ in range(int(a.life * 20)):
            if time.monotonic() >= end:
                break
            s.sendto(("%s here" % a.name).encode(), (group, int(port)))
            time.sleep(0.05)
        return

    family = socket.AF_INET6 if a.ipv6 else socket.AF_INET
    s = socket.socket(family, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if a.ipv6:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_RECVHOPLIMIT, 1)
        s.bind(("::", a.port))
    else:
        s.setsockopt(socket.IPPROTO_IP, getattr(socket, "IP_RECVTTL", 12), 1)  # Linux's number
        s.bind(("0.0.0.0", a.port))
    if a.join:
        mreq = struct.pack("4s4s", socket.inet_aton(a.join), socket.inet_aton("0.0.0.0"))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    print("ready", flush=True)
    rng = random.Random(a.name)
    for _ in range(10000):
        left = end - time.monotonic()
        if left <= 0:
            break
        r, _, _ = select.select([s], [], [], left)
        if not r:
            break
        data, anc, _, peer = s.recvmsg(65536, 256)
        ttl = "?"
        for level, kind, value in anc:
            if (level, kind) in ((socket.IPPROTO_IP, socket.IP_TTL),
                                 (socket.IPPROTO_IPV6, socket.IPV6_HOPLIMIT)):
                ttl = str(struct.unpack("i", value[:4])[0] if len(value) >= 4 else value[0])
        if a.delay_ms > 0:
            time.sleep(rng.uniform(0, a.delay_ms) / 1000.0)
        answer = ("%s ttl=%s" % (a.name, ttl)).encode()
        if a.answer == "source":
            s.sendto(answer, peer)
        else:
            with socket.socket(family, socket.SOCK_DGRAM) as o:
                o.sendto(answer, (peer[0], a.bind_port) + tuple(peer[2:]))


if __name__ == "__main__":
    sys.exit(main())
