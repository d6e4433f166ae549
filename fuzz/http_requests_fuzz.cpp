// The HTTP server's request reading on raw request bytes, fed the way a connection feeds it:
// what came so far, again and again as more comes. The first byte picks how the rest is cut
// into arrivals. Nothing may crash, hang or throw; every request read holds to the bounds; a
// refusal is one of the server's statuses; and the requests read, and where reading stops, do
// not depend on how the bytes were cut.
// Seeds: fuzz/seeds/http_requests
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "platform/http/reader.h"

using namespace darovidiz;
namespace http = platform::http;

namespace {

// Small bounds, so that inputs of a fuzzer's length reach every one of them.
http::Options Bounds() {
  http::Options o;
  o.max_target_bytes = 512;
  o.max_header_bytes = 2048;
  o.max_body_bytes = 4096;
  return http::Narrowed(o);
}

// What the reader made of input: a line per request read, then how it stopped.
std::string Read(std::string_view input, size_t piece) {
  static const http::Options options = Bounds();
  http::RequestReader reader(options);
  std::string out;
  std::string pending;
  size_t given = 0;
  reader.Begin();
  for (;;) {
    const http::RequestReader::Result r = reader.Put(pending);
    if (r.used > pending.size()) fuzz::Broken("reader took more than it was given");
    pending.erase(0, r.used);
    if (r.step == http::RequestReader::Step::kRefused) {
      const int status = reader.refusal();
      if (status != 400 && status != 414 && status != 431 && status != 501) {
        fuzz::Broken("refused with", std::to_string(status));
      }
      return out + "refused " + std::to_string(status) + "\n";
    }
    if (r.step == http::RequestReader::Step::kRequest) {
      const http::Request& req = reader.request();
      if (req.body.size() > options.max_body_bytes) fuzz::Broken("body over the bound");
      if (req.target.size() > options.max_target_bytes) fuzz::Broken("target over the bound");
      if (req.body_too_large && !req.body.empty()) fuzz::Broken("a body too large was kept");
      out += req.method + " " + req.target + " " + std::to_string(req.headers.size()) + " " +
             std::to_string(req.body.size()) + (req.body_too_large ? " large" : "") + "\n";
      // A body too large is never read: the connection ends with it.
      if (req.body_too_large || !reader.KeepAlive()) return out + "closed\n";
      reader.Begin();
      continue;
    }
    if (r.step == http::RequestReader::Step::kHeader) continue;
    // What it waits to complete (a header block, a chunk line, a trailer section) stays within
    // the header bound.
    if (pending.size() > options.max_header_bytes) fuzz::Broken("pending past the header bound");
    if (given == input.size()) return out + "more\n";
    const size_t n = std::min(piece, input.size() - given);
    pending.append(input.substr(given, n));
    given += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input = fuzz::AsText(data + 1, size - 1);
  const size_t piece = 1 + data[0] % 64;
  const std::string whole = Read(input, input.size() == 0 ? 1 : input.size());
  const std::string cut = Read(input, piece);
  if (whole != cut) fuzz::Broken("reading depends on the cut", whole + "\n---\n" + cut);
  return 0;
}
