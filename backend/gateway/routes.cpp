/*
 * Answers the dashboard's HTTP requests: a filter checks the Host, then on protected paths the
 * method, token and origin, and a route table picks the handler, with files from a confined folder
 * as its last resort. New validates the options in a fixed order, resolves the dashboard folder,
 * checks its index against the approved script digest and only then opens the root that the file
 * handler keeps. The same digest goes into the content security policy, so the check at start and
 * the browser's own check agree on the inline script. Handlers may replace the whole response, so
 * the filter writes the security headers both before and after routing.
 */
#include "gateway/routes.h"

#include <array>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "gateway/gateway.h"
#include "gateway/notices.h"
#include "gateway/run.h"
#include "internal/jsonwriter/jsonwriter.h"
#include "platform/crypto/crypto.h"
#include "platform/errors/descriptors.h"
#include "platform/fs/file.h"
#include "platform/fs/root.h"
#include "platform/text/text.h"

namespace darovidiz::gateway {

namespace http = platform::http;
namespace fs = platform::fs;

namespace {

// The index is read whole for its script check. Exactly 2097152 bytes pass; one more makes the
// read fail and the index count as invalid.
constexpr size_t kMaxIndexBytes = 2 * 1024 * 1024;
// Bounds one file held in memory as a response body; when ReadAll fails, for length or otherwise,
// the answer is 500.
constexpr size_t kMaxStaticBytes = 64 * 1024 * 1024;

// One JSON answer: compact, one line feed. members are written in the order given, which every
// caller keeps in ascending byte order of the names.
struct Member {
  std::string_view name;
  std::string text;  // the JSON text of the value
};

std::string Quoted(std::string_view s) {
  std::string out;
  jsonwriter::AppendString(out, s);
  return out;
}

// The text of a member goes in verbatim, so strings must come through Quoted while numbers and
// booleans are passed bare: "503" gives "status":503, Quoted("ok") gives "status":"ok".
void WriteJSON(http::Response& response, int status, const std::vector<Member>& members) {
  std::string body = "{";
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) body += ',';
    jsonwriter::AppendString(body, members[i].name);
    body += ':';
    body += members[i].text;
  }
  body += "}\n";
  response.status = status;
  response.SetHeader("Content-Type", "application/json");
  response.body = std::move(body);
}

// Touches only status, body and content type, so headers set earlier stay and a caller can add its
// own afterwards, as Route does with Allow.
void Refuse(http::Response& response, int status, std::string_view code) {
  WriteJSON(response, status, {{"code", Quoted(code)}});
}

void SecurityHeaders(http::Response& response) {
  response.SetHeader("Cache-Control", "no-store");
  response.SetHeader("X-Content-Type-Options", "nosniff");
  // SameOrigin reads the Referer of GET requests that carry no Origin. A policy of no-referrer
  // would make the dashboard's own reads fail with 403.
  response.SetHeader("Referrer-Policy", "same-origin");
  response.SetHeader("Cross-Origin-Opener-Policy", "same-origin");
  response.SetHeader("Cross-Origin-Resource-Policy", "same-origin");
  response.SetHeader("Permissions-Policy", "geolocation=(), microphone=(), camera=()");
  // Built on the first call and kept: the text depends on constants alone, and the language makes
  // this initialisation happen once even with several threads.
  static const std::string csp = ContentSecurityPolicy();
  response.SetHeader("Content-Security-Policy", csp);
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes from 0x80 up have where char is signed.
char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// These five bytes are HTML's white space. Vertical tab is left out, unlike in std::isspace.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool IsWordByte(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// The position of needle in hay at or after from, ASCII case ignored; npos when none.
size_t FindFold(std::string_view hay, std::string_view needle, size_t from) {
  if (needle.size() > hay.size()) return std::string_view::npos;
  for (size_t i = from; i + needle.size() <= hay.size(); ++i) {
    bool ok = true;
    // Only hay is folded, so needle must be given in lower case: "<script" finds "<SCRIPT", but a
    // needle in capitals would match nothing.
    for (size_t j = 0; j < needle.size() && ok; ++j) ok = Lower(hay[i + j]) == needle[j];
    if (ok) return i;
  }
  return std::string_view::npos;
}

// Both views point into the html handed to ScriptElements and are valid only as long as that text
// is.
struct ScriptElement {
  std::string_view attributes;
  std::string_view body;
};

// Every script element, in document order: "<script" ending a word, attributes up to the
// first ">", and the body up to the first "</script", optional white space and ">".
std::vector<ScriptElement> ScriptElements(std::string_view html) {
  std::vector<ScriptElement> out;
  size_t at = 0;
  while (true) {
    size_t open = FindFold(html, "<script", at);
    if (open == std::string_view::npos) break;
    size_t after = open + 7;
    // "<scripts" or "<script_x" names another element, so the search moves on by one byte. "-" is
    // no word byte, so "<script-x" is still taken as a script and its body checked.
    if (after < html.size() && IsWordByte(html[after])) {
      at = open + 1;
      continue;
    }
    size_t gt = html.find('>', after);
    if (gt == std::string_view::npos) break;
    size_t body_start = gt + 1;
    size_t search = body_start;
    size_t close = std::string_view::npos, end = 0;
    // Looks for a complete end tag and passes over near misses. In "a</scriptx></script >" the
    // match at 1 is followed by "x" and is skipped; the one at 11 has its blank at 19 and ">" at
    // 20, so close is 11 and end is 21.
    while (true) {
      size_t c = FindFold(html, "</script", search);
      if (c == std::string_view::npos) break;
      size_t k = c + 8;
      while (k < html.size() && IsSpace(html[k])) ++k;
      if (k < html.size() && html[k] == '>') {
        close = c;
        end = k + 1;
        break;
      }
      search = c + 1;
    }
    if (close == std::string_view::npos) break;
    out.push_back({html.substr(after, gt - after), html.substr(body_start, close - body_start)});
    // Resuming behind the end tag keeps a "<script" written inside a body from counting as an
    // element of its own.
    at = end;
  }
  return out;
}

// Whether attributes hold "src" (after the start or white space), optional white space, "=".
bool HasSource(std::string_view attributes) {
  // Written as i + 3 <= size because size() - 3 would wrap round to a huge number for attributes
  // shorter than three bytes.
  for (size_t i = 0; i + 3 <= attributes.size(); ++i) {
    // "data-src" fails here, as a hyphen comes before its "src"; such a script counts as inline.
    if (i > 0 && !IsSpace(attributes[i - 1])) continue;
    if (Lower(attributes[i]) != 's' || Lower(attributes[i + 1]) != 'r' ||
        Lower(attributes[i + 2]) != 'c')
      continue;
    size_t k = i + 3;
    while (k < attributes.size() && IsSpace(attributes[k])) ++k;
    // Without the "=" it is another name, as in "srcset", or a bare "src"; neither stops the body
    // from being checked.
    if (k < attributes.size() && attributes[k] == '=') return true;
  }
  return false;
}

// Gives back the resolved path, so a link to a folder is accepted and later steps work on its
// target. required names a file that must exist inside; empty skips that test, as for the
// workspace.
errors::Result<std::string> TrustedDirectory(const std::string& path, std::string_view required) {
  if (path.empty() || path[0] != '/') return errors::Fail("must be an absolute directory");
  auto resolved = fs::RealPath(path);
  if (!resolved) return errors::Fail("is unavailable");
  auto info = fs::Stat(*resolved);
  if (!info || !info->IsDir()) return errors::Fail("is unavailable");
  if (!required.empty()) {
    auto file = fs::Stat(*resolved + "/" + std::string(required));
    if (!file || file->IsDir()) return errors::Fail("is unavailable");
  }
  return *resolved;
}

std::string_view ContentType(std::string_view name) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr std::array<Type, 11> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
  }};
  // Suffixes are compared with their dot and in exact case. No entry is the ending of another, so
  // their order has no effect: "x.mjs" does not end in ".js".
  for (const Type& t : kTypes) {
    if (name.size() >= t.ext.size() && name.substr(name.size() - t.ext.size()) == t.ext)
      return t.type;
  }
  // Browsers take the type as given because of the nosniff header, so a new kind of script or
  // style file needs an entry above before a page can load it.
  return "application/octet-stream";
}

// Whether err is the want of a free descriptor (too many connections and files open at once);
// then response is the busy answer the server gives a client it has no room for.
bool AnsweredBusy(const errors::Error& err, http::Response& response) {
  if (!errors::Is(err, errors::kErrOutOfDescriptors)) return false;
  // Assigns a whole new response, losing the headers set so far; Gateway::Serve puts the security
  // headers back.
  response = BusyAnswer();
  return true;
}

// The static dashboard: regular files below the confined root, never through a link, a
// directory answered by its index.html, no listings. A file that could not be looked at or opened
// for want of a descriptor is answered busy, not as missing.
class StaticFiles : public http::Handler {
 public:
  StaticFiles(fs::Root root, std::function<void(std::string_view)> before_open)
      : root_(std::move(root)), before_open_(std::move(before_open)) {}

  void Serve(const http::Request& request, http::Response& response) override {
    // Names are relative to root_, so the leading slashes go. "/" leaves an empty name, which
    // becomes index.html below.
    std::string name = request.path;
    while (!name.empty() && name.front() == '/') name.erase(0, 1);
    bool ok = true;
    size_t start = 0;
    // The bound is <= so that the empty piece after a final slash is visited too. "sub/" gives
    // "sub" and a last empty piece, which is allowed as a folder; "sub//index.html" gives an empty
    // piece with a slash still to come and is refused.
    while (ok && start <= name.size()) {
      size_t slash = name.find('/', start);
      std::string_view element = std::string_view(name).substr(
          start, slash == std::string::npos ? std::string::npos : slash - start);
      if (element == "." || element == "..") ok = false;
      if (element.empty() && slash != std::string::npos) ok = false;  // "//"
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    // C file calls end a name at NUL, so "app.js\0.html" could open one file and be typed as
    // another.
    if (!ok || name.find('\0') != std::string::npos) {
      response = http::NotFound();
      return;
    }
    if (name.empty() || name.back() == '/') name += "index.html";
    // Lstat reports a link as itself, so a linked file fails the IsRegular test below. info is
    // kept to compare with the file that is opened.
    auto info = root_.Lstat(name);
    if (info && info->IsDir()) {
      // Covers a folder asked for without its slash: "sub" becomes "sub/index.html". This happens
      // once only, so a folder that is itself named index.html ends as not found.
      name += "/index.html";
      info = root_.Lstat(name);
    }
    if (!info && AnsweredBusy(info.error(), response)) return;
    if (!info || !info->IsRegular()) {
      // Asked only after a miss, so a file that is served costs no extra lookup.
      if (FolderGone()) return AnswerFolderGone(response);
      response = http::NotFound();
      return;
    }
    if (before_open_) before_open_(name);
    auto file = root_.OpenReadOnly(name);
    if (!file) {
      if (!AnsweredBusy(file.error(), response)) response = http::NotFound();
      return;
    }
    auto opened = file->Stat();
    // The name may have come to mean another file since Lstat. The check is therefore repeated on
    // the open file, and SameFile ties it to the one looked at; a replaced file is answered 404
    // for this request.
    if (!opened || !opened->IsRegular() || !fs::SameFile(*opened, *info)) {
      response = http::NotFound();
      return;
    }
    auto body = file->ReadAll(kMaxStaticBytes);
    if (!body) {
      response.status = 500;
      response.SetHeader("Content-Type", "text/plain; charset=utf-8");
      response.body = "500 internal server error\n";
      return;
    }
    response.status = 200;
    // Uses the final name, so "/sub" is typed as sub/index.html and goes out as HTML.
    response.SetHeader("Content-Type", std::string(ContentType(name)));
    response.body = std::move(*body);
  }

 private:
  // Whether the folder served lost its page (the folder removed while served, or emptied): its
  // files are then gone for good, not just the one asked for.
  bool FolderGone() const {
    // A lookup that failed for want of a descriptor proves nothing about the folder, so it does
    // not count as gone.
    auto index = root_.Lstat("index.html");
    return !index && !errors::Is(index.error(), errors::kErrOutOfDescriptors);
  }
  static void AnswerFolderGone(http::Response& response) {
    response.status = 503;
    response.SetHeader("Content-Type", "text/plain; charset=utf-8");
    response.SetHeader("Cache-Control", "no-store");
    response.body =
        "The dashboard's folder was removed while the daemon serves it. Put it back (the "
        "repository's dashboard folder), or stop the daemon and start it again with "
        "-dashboard-dist naming where the folder is now (scripts/run.sh names the repository's "
        "own).\n";
  }
  fs::Root root_;
  std::function<void(std::string_view)> before_open_;
};

// Takes the place of an optional handler that was not supplied, which lets Route use those
// pointers without testing for null.
class Unavailable : public http::Handler {
 public:
  explicit Unavailable(std::string code) : code_(std::move(code)) {}
  void Serve(const http::Request&, http::Response& response) override {
    WriteJSON(response, 503, {{"code", Quoted(code_)}, {"status", "503"}});
  }

 private:
  std::string code_;
};

// A mounted handler that sees the path with prefix removed (escaped target too).
void ServeStripped(http::Handler& handler, std::string_view prefix, const http::Request& request,
                   http::Response& response) {
  // Works on a copy, leaving the caller's request as it was. The prefix is given without its final
  // slash, so the rest keeps a leading one: "/continuity-api/v1/goals" less 15 bytes is
  // "/v1/goals".
  http::Request inner = request;
  inner.path = request.path.substr(prefix.size());
  // The target is the raw form with its query, so it is tested by itself and left whole when it
  // does not begin with the literal prefix.
  if (inner.target.starts_with(prefix)) inner.target = inner.target.substr(prefix.size());
  handler.Serve(inner, response);
}

// Must name each path that Route answers from anything but the static files: a route added there
// and not here would be answered without token or origin check. The prefixes end in "/", so a bare
// "/mcp-api" is looked up as a file.
bool Protected(std::string_view path) {
  if (path == "/health" || path == "/ready" || path == "/page-key") return true;
  for (std::string_view p : {"/continuity-api/", "/companion-api/", "/session-host-api/",
                             "/mcp-api/", "/notices-api/"}) {
    if (path.starts_with(p)) return true;
  }
  return false;
}

// The host part of a Host value: before the port when one splits off, else the whole value;
// lower-cased, brackets stripped from both ends.
bool AllowedHost(std::string_view value) {
  std::string host(value);
  if (!value.empty() && value.front() == '[') {
    size_t close = value.find(']');
    if (close != std::string_view::npos && close + 1 < value.size() && value[close + 1] == ':' &&
        value.substr(close + 2).find(':') == std::string_view::npos)
      host = std::string(value.substr(1, close - 1));
  } else {
    size_t colon = value.find(':');
    if (colon != std::string_view::npos && value.find(':', colon + 1) == std::string_view::npos)
      host = std::string(value.substr(0, colon));
  }
  for (char& c : host) c = Lower(c);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.erase(0, 1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.pop_back();
  // Only the two loopback literals pass. "localhost" and an absent Host, read as empty, are
  // refused.
  return host == "127.0.0.1" || host == "::1";
}

bool SameOrigin(const http::Request& request) {
  // Built from the Host that the filter has already accepted, so scheme, host and port must all
  // match, byte for byte.
  const std::string expected = "http://" + std::string(request.Header("Host").value_or(""));
  const std::string_view site = request.Header("Sec-Fetch-Site").value_or("");
  const std::string_view origin = request.Header("Origin").value_or("");
  if (!origin.empty()) return origin == expected && site == "same-origin";
  // Browsers may leave Origin out of same-origin GET and HEAD requests, so only these fall back on
  // the Referer.
  if (request.method != "GET" && request.method != "HEAD") return false;
  if (site != "same-origin") return false;
  return request.Header("Referer").value_or("").starts_with(expected + "/");
}

class Gateway : public http::Handler {
 public:
  Gateway(Options options, fs::Root dashboard)
      : options_(std::move(options)),
        static_(std::move(dashboard), options_.before_static_open),
        notices_(PackagedNoticesHandler(options_.notices_dir)) {}

  void Serve(const http::Request& request, http::Response& response) override {
    // Set before the checks because a refusal returns early and must carry them too.
    SecurityHeaders(response);
    if (!AllowedHost(request.Header("Host").value_or(""))) {
      Refuse(response, 400, "host_forbidden");
      return;
    }
    if (Protected(request.path)) {
      // Comes before the token check because a browser's preflight cannot carry the custom token
      // header and would otherwise get 401.
      if (request.method == "OPTIONS") {
        Refuse(response, 405, "cors_forbidden");
        return;
      }
      const std::string_view token = request.Header("X-Vantorel-Desktop-Token").value_or("");
      // The time of the comparison does not tell how much of the token was right. A missing header
      // reads as empty, which New does not accept as a token.
      if (!platform::crypto::ConstantTimeEqual(token, options_.token)) {
        Refuse(response, 401, "desktop_token_required");
        return;
      }
      if (!SameOrigin(request)) {
        Refuse(response, 403, "origin_forbidden");
        return;
      }
    }
    Route(request, response);
    // Set again since a handler may have assigned a fresh response, as StaticFiles does with
    // NotFound.
    SecurityHeaders(response);
  }

 private:
  // Runs after the filter. The handler pointers are not null here: New refuses a null core and
  // fills in the other three.
  void Route(const http::Request& request, http::Response& response) {
    const std::string& path = request.path;
    if (path.starts_with("/continuity-api/")) {
      return ServeStripped(*options_.core, "/continuity-api", request, response);
    }
    if (path.starts_with("/companion-api/")) {
      return ServeStripped(*options_.companion, "/companion-api", request, response);
    }
    if (path.starts_with("/session-host-api/")) {
      return ServeStripped(*options_.session_host, "/session-host-api", request, response);
    }
    // The registry and the notices get the request unchanged, prefix included, unlike the three
    // handlers above.
    if (path.starts_with("/mcp-api/")) return options_.mcp_registry->Serve(request, response);
    if (path.starts_with("/notices-api/")) {
      return notices_->Serve(request, response);
    }
    // Health, readiness and the dashboard's files answer whatever the method (a file is served
    // as it is; nothing of them changes); the page's key is only read.
    if (path == "/page-key" && request.method != "GET" && request.method != "HEAD") {
      Refuse(response, 405, "method_not_allowed");
      response.SetHeader("Allow", "GET, HEAD");
      return;
    }
    if (path == "/health") return WriteJSON(response, 200, {{"status", Quoted("ok")}});
    // With no key the request falls through to static_, which looks for a file of that name and
    // finds none in a usual dashboard.
    if (path == "/page-key" && !options_.page_key.empty()) {
      return WriteJSON(response, 200, {{"key", Quoted(options_.page_key)}});
    }
    if (path == "/ready") {
      // No probe counts as ready.
      if (options_.ready && !options_.ready(request.context)) {
        WriteJSON(response, 503,
                  {{"code", Quoted("database_unavailable")}, {"status", Quoted("not_ready")}});
        response.SetHeader("Retry-After", "5");  // as every database_unavailable answer
        return;
      }
      WriteJSON(response, 200,
                {{"agent_id", Quoted(options_.agent_id)},
                 {"dashboard", Quoted("ready")},
                 {"status", Quoted("ready")},
                 {"telemetry", "false"},
                 {"workspace_id", Quoted(options_.workspace_id)}});
      return;
    }
    static_.Serve(request, response);
  }

  // Must stay ahead of static_ and notices_: members are built in the order declared, and both are
  // built from options_.
  Options options_;
  StaticFiles static_;
  std::shared_ptr<http::Handler> notices_;
};

// Empty after Unicode white space is trimmed.
bool Blank(std::string_view s) { return platform::text::IsBlank(s); }

}  // namespace

std::string ContentSecurityPolicy() {
  // directives holds only a view of this string, so it needs a name and must outlive the loop
  // below.
  std::string script = "script-src 'self' '" + std::string(kApprovedInlineScriptDigest) + "'";
  // The count must equal the entries: a spare place would be an empty view and add a stray "; " to
  // the policy.
  const std::array<std::string_view, 11> directives = {
      "default-src 'self'",
      "base-uri 'none'",
      "frame-ancestors 'none'",
      "object-src 'none'",
      script,
      "script-src-attr 'none'",
      "style-src 'self'",
      "style-src-elem 'self' 'unsafe-inline'",
      "style-src-attr 'unsafe-inline'",
      "font-src 'self' data:",
      "connect-src 'self'",
  };
  std::string out;
  for (size_t i = 0; i < directives.size(); ++i) {
    if (i > 0) out += "; ";
    out += directives[i];
  }
  return out;
}

// Browsers hash a script after HTML parsing has turned its line ends into line feeds, so the same
// is done here: "a\r\nb\rc" is hashed as "a\nb\nc".
std::string InlineScriptDigest(std::string_view body) {
  std::string text;
  text.reserve(body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\r') {
      text += '\n';
      // Skips the line feed of a CR LF pair, which would otherwise give two line ends.
      if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
    } else {
      text += body[i];
    }
  }
  auto sum = platform::crypto::SHA256(text);
  return "sha256-" + platform::crypto::Base64Encode(
                         std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
}

errors::Status VerifyDashboardInlineScripts(const std::string& dir) {
  auto file = fs::OpenReadOnly(dir + "/index.html");
  if (!file) return errors::Fail("index is unavailable");
  auto content = file->ReadAll(kMaxIndexBytes);
  (void)file->Close();
  // An index that is too long and one that is not UTF-8 give the same message.
  if (!content || !platform::text::ValidUTF8(*content)) return errors::Fail("index is invalid");
  int inline_scripts = 0;
  for (const ScriptElement& element : ScriptElements(*content)) {
    // Browsers do not run the body of a script that has a source, so it needs no digest; the file
    // it names falls under 'self' in the policy.
    if (HasSource(element.attributes)) continue;
    if (InlineScriptDigest(element.body) != kApprovedInlineScriptDigest) {
      return errors::Fail("index contains an unapproved inline script");
    }
    if (++inline_scripts > 1) return errors::Fail("index repeats the inline bootstrap");
  }
  return {};
}

// Takes the options by value, so filling in absent handlers leaves the caller's object alone. The
// first failed check decides the message.
errors::Result<std::shared_ptr<http::Handler>> New(Options options) {
  // 256 bits are 32 bytes, or 43 base64url characters without fill; "=" is refused by the loop
  // below.
  bool token_ok = options.token.size() == kDesktopTokenLength;
  for (char c : options.token) {
    token_ok =
        token_ok && (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_');
  }
  if (!token_ok)
    return errors::Fail("gateway: desktop token must be a 256-bit base64url capability");
  // Lengths are counted in bytes, so characters beyond ASCII use up more of the 255 and 160.
  if (Blank(options.workspace_id) || Blank(options.agent_id) || options.workspace_id.size() > 255 ||
      options.agent_id.size() > 160) {
    return errors::Fail("gateway: fixed workspace and agent identity are required");
  }
  auto dashboard = TrustedDirectory(options.dashboard_dir, "index.html");
  if (!dashboard) return errors::Fail(errors::Wrap(dashboard.error(), "gateway: dashboard"));
  if (auto s = VerifyDashboardInlineScripts(*dashboard); !s) {
    return errors::Fail(errors::Wrap(s.error(), "gateway: dashboard"));
  }
  auto workspace = TrustedDirectory(options.workspace_root, "");
  if (!workspace) return errors::Fail(errors::Wrap(workspace.error(), "gateway: workspace"));
  if (!options.core) return errors::Fail("gateway: Core handler is required");
  if (!options.companion) {
    options.companion = std::make_shared<Unavailable>("companion_registration_unavailable");
  }
  if (!options.session_host) {
    options.session_host = std::make_shared<Unavailable>("session_host_unavailable");
  }
  if (!options.mcp_registry) {
    options.mcp_registry = std::make_shared<Unavailable>("mcp_registry_unavailable");
  }
  // Opened after all the other checks, so a refused New leaves no folder open, and by the resolved
  // path whose index was checked.
  auto root = fs::Root::Open(*dashboard);
  if (!root)
    return errors::Fail(errors::Wrap(errors::Error("is unavailable"), "gateway: dashboard"));
  return std::shared_ptr<http::Handler>(
      std::make_shared<Gateway>(std::move(options), std::move(*root)));
}

}  // namespace darovidiz::gateway
