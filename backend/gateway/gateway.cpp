#include "gateway/gateway.h"

#include <cstdlib>
#include <istream>
#include <string>
#include <thread>

namespace darovidiz::gateway {

namespace {

bool TokenByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

errors::Result<std::string> TokenFromEnvironment(const Lookup& lookup) {
  std::string value;
  if (lookup) {
    value = lookup(kDesktopTokenVariable);
  } else if (const char* v = std::getenv(std::string(kDesktopTokenVariable).c_str())) {
    value = v;
  }
  bool ok = value.size() == kDesktopTokenLength;
  for (char c : value) ok = ok && TokenByte(c);
  if (!ok) return errors::Fail("gateway: desktop capability is unavailable");
  return value;
}

StopSignal ParentEOF(std::istream* in) {
  StopSignal signal(0);
  if (in == nullptr) {
    signal.Close();
    return signal;
  }
  std::thread([in, signal] {
    char buffer[4096];
    while (in->read(buffer, sizeof buffer) || in->gcount() > 0) {
      if (in->eof() || in->fail()) break;
    }
    signal.Close();
  }).detach();
  return signal;
}

}  // namespace darovidiz::gateway
