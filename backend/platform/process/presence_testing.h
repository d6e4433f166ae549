#pragma once

// A load for tests of a presence socket, run as `python3 -c kBusyPresenceConnections PATH`: 1,100
// connections to the socket at PATH (reached from its folder, so that a path too long for an
// address still works), each writing a byte every 300 ms and never a line, each reconnected when
// the listener closes it. It prints "up" once its connections are made.

namespace darovidiz::platform::process {

inline constexpr const char* kBusyPresenceConnections =
    "import os,resource,socket,sys,time\n"
    "resource.setrlimit(resource.RLIMIT_NOFILE, (4096, 4096))\n"
    "os.chdir(os.path.dirname(sys.argv[1]))\n"
    "def one():\n"
    "  s=socket.socket(socket.AF_UNIX)\n"
    "  s.connect(os.path.basename(sys.argv[1])); s.setblocking(False)\n"
    "  return s\n"
    "socks=[one() for i in range(1100)]\n"
    "print('up', flush=True)\n"
    "while True:\n"
    "  for i,s in enumerate(socks):\n"
    "    try:\n"
    "      s.send(b'x')\n"
    "    except OSError:\n"
    "      s.close()\n"
    "      try:\n"
    "        socks[i]=one()\n"
    "      except OSError:\n"
    "        pass\n"
    "  time.sleep(0.3)\n";

}  // namespace darovidiz::platform::process
