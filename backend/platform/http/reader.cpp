// The request reader on the Boost.Beast parser. The parser reads the header block once it is
// whole (a folded line is refused first, as the parser would join it to the line before), and
// the body as it comes. The parser bounds neither a chunk line nor the trailer section, and it
// throws on a field of 65,534 bytes or more: the reader hands it at most one byte past the
// header bound of what is pending, so that neither can grow past the bound, and turns anything
// it throws into a refusal.
#include "platform/http/reader.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "platform/text/ascii.h"
#include "platform/text/text.h"

namespace darovidiz::platform::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

Options Narrowed(Options o) {
  const Options d;
  auto narrow = [](Duration& v, Duration bound) {
    if (v <= Duration::zero() || v > bound) v = bound;
  };
  narrow(o.read_header_timeout, d.read_header_timeout);
  narrow(o.idle_timeout, d.idle_timeout);
  narrow(o.body_read_timeout, d.body_read_timeout);
  narrow(o.body_rate_grace, d.body_rate_grace);
  narrow(o.write_timeout, d.write_timeout);
  if (o.eviction_min_idle <= Duration::zero()) o.eviction_min_idle = d.eviction_min_idle;
  o.body_min_bytes_per_second = std::max(o.body_min_bytes_per_second, d.body_min_bytes_per_second);
  o.max_connections = std::max<size_t>(o.max_connections, 1);
  const size_t half = std::max<size_t>(o.max_connections / 2, 1);
  if (o.max_header_phase == 0) o.max_header_phase = half;
  if (o.max_body_phase == 0) o.max_body_phase = half;
  if (o.max_parked == 0) o.max_parked = 4160;
  if (o.max_lingering == 0) o.max_lingering = 8192;
  if (o.max_unsent_bytes == 0) o.max_unsent_bytes = 65536;
  // A client told busy is told when to ask again.
  if (!o.busy.Header("Retry-After")) o.busy.SetHeader("Retry-After", "1");
  return o;
}

namespace {

// The transfer coding of a request: none, or chunked alone, passes (0). Chunked not last, or
// given twice, leaves the body's length unknown (400); any other coding before it is not
// implemented here (501).
template <class Header>
int CheckTransferCoding(const Header& header) {
  size_t codings = 0;
  size_t chunked = 0;
  bool last_chunked = false;
  for (const auto& field : header) {
    if (field.name() != bhttp::field::transfer_encoding) continue;
    beast::string_view list = field.value();
    while (!list.empty()) {
      const size_t comma = list.find(',');
      beast::string_view coding = list.substr(0, comma);
      list = comma == beast::string_view::npos ? beast::string_view() : list.substr(comma + 1);
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t'))
        coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t'))
        coding.remove_suffix(1);
      if (coding.empty()) continue;
      ++codings;
      last_chunked = beast::iequals(coding, "chunked");
      if (last_chunked) ++chunked;
    }
  }
  if (codings == 0) return 0;
  if (!last_chunked || chunked > 1) return 400;
  return codings > 1 ? 501 : 0;
}

bool TokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A request line: a method token, one space, a target in origin form ("/..."), absolute form
// ("http://..."), or "*" for OPTIONS, one space and "HTTP/" with a digit, a dot and a digit.
bool RequestLineValid(std::string_view line) {
  const size_t sp1 = line.find(' ');
  if (sp1 == 0 || sp1 == std::string_view::npos) return false;
  const std::string_view method = line.substr(0, sp1);
  for (unsigned char c : method)
    if (!TokenChar(c)) return false;
  const size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return false;
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  for (unsigned char c : target)
    if (c <= 0x20 || c == 0x7f) return false;
  const bool form = target.front() == '/' || (method == "OPTIONS" && target == "*") ||
                    target.starts_with("http://") || target.starts_with("https://");
  if (!form) return false;
  const std::string_view version = line.substr(sp2 + 1);
  return version.size() == 8 && version.starts_with("HTTP/") && version[5] >= '0' &&
         version[5] <= '9' && version[6] == '.' && version[7] >= '0' && version[7] <= '9';
}

// A header line: a field name token and a colon right after it.
bool FieldLineValid(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (unsigned char c : line.substr(0, colon))
    if (!TokenChar(c)) return false;
  return true;
}

// Where a chunked body is, as far as a chunk-size line ending is concerned: the parser reads a
// line ended by a bare line feed as part of a longer line and waits for a carriage return that
// never comes. Followed over the bytes the parser took, and run ahead over what is pending, it
// finds such a line as soon as its line feed is in.
struct ChunkFraming {
  enum class At { kSizeLine, kData, kDataEnd, kDone };
  At at = At::kSizeLine;
  uint64_t size = 0;         // of the chunk whose size line is being read
  bool digits_over = false;  // past the size's digits (an extension, or white space)
  bool overflow = false;
  bool cr = false;         // the last byte of the size line was a carriage return
  uint64_t remaining = 0;  // data bytes of the chunk, then the two of its line ending

  // Follows bytes; false when a chunk-size line ends with a bare line feed.
  bool Follow(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size() && at != At::kDone; ++i) {
      const unsigned char c = static_cast<unsigned char>(bytes[i]);
      switch (at) {
        case At::kSizeLine:
          if (c == '\n') {
            if (!cr) return false;
            // The last chunk: its trailer section is the parser's alone.
            if (overflow || size == 0) {
              at = At::kDone;
            } else {
              at = At::kData;
              remaining = size;
            }
            size = 0;
            digits_over = overflow = cr = false;
            break;
          }
          cr = c == '\r';
          if (!digits_over && std::isxdigit(c)) {
            if (size > (std::numeric_limits<uint64_t>::max() >> 4)) overflow = true;
            size = (size << 4) |
                   static_cast<uint64_t>(std::isdigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
          } else if (!cr) {
            digits_over = true;
          }
          break;
        case At::kData: {
          const uint64_t take = std::min<uint64_t>(remaining, bytes.size() - i);
          remaining -= take;
          i += take - 1;
          if (remaining == 0) {
            at = At::kDataEnd;
            remaining = 2;
          }
          break;
        }
        case At::kDataEnd:
          if (--remaining == 0) at = At::kSizeLine;
          break;
        case At::kDone:
          break;
      }
    }
    return true;
  }
};

}  // namespace

struct RequestReader::Impl {
  explicit Impl(const Options& o) : options(o) {}

  Result Refuse(int status, size_t used = 0) {
    refusal = status;
    keep_alive = false;
    return {Step::kRefused, used};
  }

  Result PutHeader(std::string_view data);
  // Checks each line of the header block as soon as it is whole, so that a request no parser
  // could read is refused at once rather than left to its header deadline: false when a line
  // ends without its carriage return, holds a control byte, or is no request or field line.
  bool LinesValid(std::string_view data);
  Result Header(size_t used);
  Result PutBody(std::string_view data);

  const Options options;
  ChunkFraming framing;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser;
  Request request;
  bool in_body = false;
  bool expects_continue = false;
  bool keep_alive = true;
  int refusal = 0;
  size_t header_scanned = 0;
  size_t lines_checked = 0;  // bytes of whole lines checked by LinesValid
  bool request_line_seen = false;
};

bool RequestReader::Impl::LinesValid(std::string_view data) {
  while (lines_checked < data.size()) {
    const size_t lf = data.find('\n', lines_checked);
    const std::string_view rest = data.substr(
        lines_checked, lf == std::string_view::npos ? std::string_view::npos : lf - lines_checked);
    // Control bytes (a tab aside) have no place in a header block, whole line or not.
    for (size_t i = 0; i < rest.size(); ++i) {
      const auto c = static_cast<unsigned char>(rest[i]);
      if (c == '\r' && i + 1 == rest.size() && lf != std::string_view::npos) continue;
      if (c == '\r' && i + 1 == rest.size()) break;  // its line feed may come next
      if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    if (lf == std::string_view::npos) return true;
    if (rest.empty() || rest.back() != '\r') return false;
    const std::string_view line = rest.substr(0, rest.size() - 1);
    lines_checked = lf + 1;
    if (line.empty()) {
      if (request_line_seen) return true;  // the end of the block: the parser takes over
      continue;  // an empty line before the request line, left to the parser
    }
    if (!request_line_seen) {
      request_line_seen = true;
      if (!RequestLineValid(line)) return false;
    } else if (line.front() != ' ' && line.front() != '\t' && !FieldLineValid(line)) {
      return false;
    }
  }
  return true;
}

// The header block without its Cookie field lines (block ends with its empty line).
std::string WithoutCookies(std::string_view block) {
  std::string out;
  out.reserve(block.size());
  size_t at = 0;
  bool first = true;
  while (at < block.size()) {
    size_t lf = block.find('\n', at);
    if (lf == std::string_view::npos) lf = block.size() - 1;
    const std::string_view line = block.substr(at, lf + 1 - at);
    const bool cookie =
        !first && line.size() > 7 && platform::text::AsciiLower(line.substr(0, 7)) == "cookie:";
    if (!cookie) out.append(line);
    first = false;
    at = lf + 1;
  }
  return out;
}

RequestReader::Result RequestReader::Impl::PutHeader(std::string_view data) {
  const size_t bound = options.max_header_bytes + options.max_cookie_bytes;
  if (!LinesValid(data.substr(0, std::min(data.size(), bound + 1)))) return Refuse(400);
  const size_t end = data.find("\r\n\r\n", header_scanned >= 3 ? header_scanned - 3 : 0);
  if (end == std::string_view::npos) {
    if (data.size() > bound) return Refuse(431);
    header_scanned = data.size();
    return {Step::kMore, 0};
  }
  // Past the bound whether it came at once or bit by bit.
  if (end + 4 > bound) return Refuse(431);
  for (size_t i = 0; i <= end; ++i) {
    if (data[i] == '\n' && (data[i + 1] == ' ' || data[i + 1] == '\t')) return Refuse(400);
  }
  std::string kept;
  std::string_view block = data.substr(0, end + 4);
  if (options.max_cookie_bytes > 0) {
    kept = WithoutCookies(block);
    if (kept.size() > options.max_header_bytes ||
        block.size() - kept.size() > options.max_cookie_bytes)
      return Refuse(431);
    block = kept;
  }
  beast::error_code ec;
  size_t used = 0;
  try {
    used = parser->put(boost::asio::buffer(block.data(), block.size()), ec);
  } catch (const std::exception&) {
    return Refuse(400);
  }
  if (ec == bhttp::error::header_limit) return Refuse(431);
  if (ec || !parser->is_header_done()) return Refuse(400);
  // The dropped lines were read too.
  return Header(used + (end + 4 - block.size()));
}

// The header block is parsed: checks what the parser leaves to its user and fills the request.
RequestReader::Result RequestReader::Impl::Header(size_t used) {
  const auto& header = parser->get();
  if (header.target().size() > options.max_target_bytes) return Refuse(414, used);
  if (const int refused = CheckTransferCoding(header); refused != 0) return Refuse(refused, used);
  // More than one Host leaves the request's authority unknown.
  if (header.count(bhttp::field::host) > 1) return Refuse(400, used);
  request.method = std::string(header.method_string());
  request.target = std::string(header.target());
  request.version_major = static_cast<int>(header.version() / 10);
  request.version_minor = static_cast<int>(header.version() % 10);
  for (const auto& field : header) {
    request.headers.push_back(
        HeaderField{std::string(field.name_string()), std::string(field.value())});
  }
  std::string_view target = request.target;
  const size_t q = target.find('?');
  if (q != std::string_view::npos) request.raw_query = std::string(target.substr(q + 1));
  std::optional<std::string> path = platform::text::PercentDecode(target.substr(0, q), false);
  if (!path) return Refuse(400, used);
  request.path = std::move(*path);
  keep_alive = header.keep_alive();

  const auto length = parser->content_length();
  request.has_body = parser->chunked() || length.has_value();
  if (length && *length > options.max_body_bytes) {
    request.body_too_large = true;
    keep_alive = false;  // the unread body makes the stream unusable
    return {Step::kRequest, used};
  }
  if (parser->is_done()) return {Step::kRequest, used};
  in_body = true;
  expects_continue = beast::iequals(header[bhttp::field::expect], "100-continue");
  // The parser counts the limit down as the body comes. Eager: each put reads as far as the
  // bytes given go.
  parser->body_limit(static_cast<uint64_t>(options.max_body_bytes));
  parser->eager(true);
  return {Step::kHeader, used};
}

RequestReader::Result RequestReader::Impl::PutBody(std::string_view data) {
  // A chunk line or the trailer section is taken whole or not at all: at most one byte past the
  // bound of it is given, and when the parser takes none of that, the rest is over the bound.
  const size_t bound = options.max_header_bytes;
  size_t used = 0;
  while (!parser->is_done()) {
    const std::string_view rest = data.substr(used);
    const size_t give = std::min(rest.size(), bound + 1);
    if (give == 0) return {Step::kMore, used};
    // A chunk-size line ended by a bare line feed is refused now, not at the read deadline.
    if (parser->chunked() && !ChunkFraming(framing).Follow(rest.substr(0, give)))
      return Refuse(400, used);
    beast::error_code ec;
    size_t n = 0;
    try {
      n = parser->put(boost::asio::buffer(rest.data(), give), ec);
    } catch (const std::exception&) {
      return Refuse(400, used);
    }
    used += n;
    if (parser->chunked()) (void)framing.Follow(rest.substr(0, n));
    if (ec == bhttp::error::body_limit) {
      request.body_too_large = true;
      keep_alive = false;
      return {Step::kRequest, used};
    }
    if (ec && ec != bhttp::error::need_more) return Refuse(400, used);
    if (n == 0) {
      if (give > bound) return Refuse(431, used);
      return {Step::kMore, used};
    }
  }
  request.body = std::move(parser->get().body());
  in_body = false;
  return {Step::kRequest, used};
}

RequestReader::RequestReader(const Options& options) : impl_(std::make_unique<Impl>(options)) {}
RequestReader::~RequestReader() = default;

void RequestReader::Begin() {
  Impl& m = *impl_;
  m.parser.emplace();
  m.parser->header_limit(static_cast<uint32_t>(
      std::min<size_t>(m.options.max_header_bytes, std::numeric_limits<uint32_t>::max())));
  // The declared length is checked once the header is in; the limit is set for the body then.
  m.parser->body_limit(std::numeric_limits<uint64_t>::max());
  m.request = Request{};
  m.in_body = false;
  m.expects_continue = false;
  m.keep_alive = true;
  m.refusal = 0;
  m.header_scanned = 0;
  m.lines_checked = 0;
  m.request_line_seen = false;
  m.framing = ChunkFraming{};
}

RequestReader::Result RequestReader::Put(std::string_view data) {
  return impl_->in_body ? impl_->PutBody(data) : impl_->PutHeader(data);
}

Request& RequestReader::request() { return impl_->request; }
bool RequestReader::ExpectsContinue() const { return impl_->expects_continue; }
bool RequestReader::KeepAlive() const { return impl_->keep_alive; }
int RequestReader::refusal() const { return impl_->refusal; }

}  // namespace darovidiz::platform::http
