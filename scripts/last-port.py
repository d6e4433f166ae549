#!/usr/bin/env python3
"""The loopback port scripts/run.sh served a workspace on last, kept under the state home.

  last-port.py get FILE WORKSPACE          prints the port WORKSPACE was served on last, else 0
                                           (serve tries it first, and takes another when it is
                                           taken)
  last-port.py put FILE WORKSPACE ORIGIN   records ORIGIN's port for WORKSPACE

FILE is a JSON object of workspace paths (links resolved) to ports, private to the user (0600), replaced
whole on each write. A file that is missing, unreadable or not such an object reads as empty (and
is replaced by the next write); a port out of range reads as none.
"""
import json
import os
import sys
import tempfile
import urllib.parse


def read(path):
    try:
        with open(path) as f:
            data = json.load(f)
    except (OSError, ValueError):
        return {}
    if not isinstance(data, dict):
        return {}
    return {k: v for k, v in data.items()
            if isinstance(k, str) and isinstance(v, int) and not isinstance(v, bool) and
            0 < v < 65536}


def main(argv):
    if len(argv) == 4 and argv[1] == "get":
        port = read(argv[2]).get(os.path.realpath(argv[3]), 0)
        print(port)
        return 0
    if len(argv) == 5 and argv[1] == "put":
        port = urllib.parse.urlsplit(argv[4]).port
        if not port:
            return 1
        ports = read(argv[2])
        ports[os.path.realpath(argv[3])] = port
        folder = os.path.dirname(os.path.abspath(argv[2]))
        fd, tmp = tempfile.mkstemp(prefix=".run-ports-", dir=folder)
        try:
            with os.fdopen(fd, "w") as f:
                json.dump(ports, f, sort_keys=True)
                f.write("\n")
            os.chmod(tmp, 0o600)
            os.replace(tmp, argv[2])
        except OSError:
            os.unlink(tmp)
            raise
        return 0
    print(__doc__.strip(), file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
