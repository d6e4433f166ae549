// The bridge-backed tools: the browser, the main-context search and the session's thread.
#include <cctype>
#include <string>
#include <vector>

#include "internal/canonical/canonical.h"
#include "mcpserver/bridge_input.h"
#include "mcpserver/question_input.h"
#include "mcpserver/read_tools.h"
#include "mcpserver/results.h"
#include "platform/http/client.h"
#include "platform/text/text.h"

namespace darovidiz::mcpserver {

namespace {

using canonical::Object;

// Validates the requests of the bridge-backed tools and passes them to the host objects the server
// was given. The checks come first as plain functions over a decoded request, so that other
// callers can use them without a server. Each handler then turns a failed check into a 422, a
// missing or failing host into a 503 with a fixed message, and a reply into a tool value. A host's
// own error text isn't passed on. The helpers here decode UTF-8 by hand because control characters
// have to be judged by code point, not by byte.
bool ControlCodePoint(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

// Whether the text is valid UTF-8 with no control character.
bool CleanText(std::string_view s) {
  // Decodes one sequence per round. The lead byte gives the length and the first bits, and each
  // later byte adds six more. For e2 80 a8 the value goes 0x2, 0x80, 0x2028.
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    size_t n;
    if (c < 0x80) {
      cp = c;
      n = 1;
    } else if ((c >> 5) == 0x6) {
      cp = c & 0x1f;
      n = 2;
    } else if ((c >> 4) == 0xe) {
      cp = c & 0x0f;
      n = 3;
    } else if ((c >> 3) == 0x1e) {
      cp = c & 0x07;
      n = 4;
    } else {
      // A continuation byte in lead position (0x80 to 0xbf) or a lead above 0xf7 matches no
      // pattern.
      return false;
    }
    // Must come before the inner loop, which would otherwise read past the end of a text cut off
    // in mid-sequence.
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      const unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d >> 6) != 0x2) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    // Refuses overlong forms, surrogates and values above the Unicode range. The bytes c0 80
    // decode to 0, which is below 0x80 and so has no business in two bytes; without this a NUL
    // could be spelled in a second way.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
        cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    // Tested on the code point, so c2 85 (U+0085) is caught although neither byte is an ASCII
    // control character.
    if (ControlCodePoint(cp)) return false;
    i += n;
  }
  return true;
}

// Empty after Unicode white space is trimmed.
bool Blank(std::string_view s) { return platform::text::IsBlank(s); }

// Whether s begins or ends with Unicode white space.
bool EdgeSpace(std::string_view s) { return platform::text::TrimSpace(s).size() != s.size(); }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast matters: std::tolower is undefined for negative values other than EOF, and a plain
    // char may be negative for bytes from 0x80 up.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

errors::Status ValidateBrowserURL(std::string_view url) {
  const errors::Error bad("invalid browser URL");
  // Size, edges and characters are settled on the raw text before the parser sees it. The limit
  // counts bytes, so 4096 passes and 4097 fails.
  if (url.empty() || url.size() > 4096 || EdgeSpace(url) ||
      url.find('\\') != std::string_view::npos || !CleanText(url)) {
    return errors::Fail(bad);
  }
  auto u = platform::http::ParseURL(url);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty() || u->has_user ||
      !u->opaque.empty()) {
    return errors::Fail(bad);
  }
  return {};
}

errors::Result<std::pair<std::string, std::string>> BrowserRequest(const Object& request) {
  // The count is checked first and has its own message. Two members with a wrong name get past it
  // and fail below with the general one.
  if (request.size() != 2) {
    return errors::Fail("browser request requires URL and idempotency key");
  }
  const errors::Error bad("invalid browser request");
  const canonical::Value* url = request.Find("url");
  const canonical::Value* key = request.Find("idempotency_key");
  if (url == nullptr || key == nullptr || !url->IsString() || !key->IsString()) {
    return errors::Fail(bad);
  }
  // The URL's own message is replaced, so a caller sees one text for any bad member.
  if (!ValidateBrowserURL(url->AsString())) return errors::Fail(bad);
  const std::string_view k = key->AsString();
  if (k.size() < 8 || k.size() > 128 || !CleanText(k)) return errors::Fail(bad);
  // Both strings are copied, so the result doesn't depend on the request staying alive.
  return std::pair{std::string(url->AsString()), std::string(k)};
}

errors::Status ValidateMainContextQuery(const MainContextQuery& q) {
  // The 512 is in bytes: 256 two-byte letters fit, 257 don't. A limit of 0 is accepted at this
  // level.
  if (Blank(q.query) || q.query.size() > 512 || !CleanText(q.query) || q.limit < 0 || q.limit > 5) {
    return errors::Fail("invalid Main context query");
  }
  return {};
}

errors::Result<MainContextQuery> DecodeMainContextQuery(const Object& request) {
  const errors::Error bad("invalid Main context query");
  MainContextQuery q;
  // Keys are matched without regard to case, so "query" and "Query" are two members of the object
  // but one argument here. The flags refuse the second instead of letting it overwrite the first.
  bool seen_query = false, seen_limit = false;
  for (const auto& [key, value] : request) {
    if (EqualFold(key, "query")) {
      if (seen_query || !value.IsString()) return errors::Fail(bad);
      seen_query = true;
      q.query.assign(value.AsString());
    } else if (EqualFold(key, "limit")) {
      if (seen_limit || !value.IsInt()) return errors::Fail(bad);
      seen_limit = true;
      // An integer too large for 64 bits is refused here, before its value could be used.
      auto [n, fits] = value.AsInt().Int64();
      if (!fits) return errors::Fail(bad);
      q.limit = n;
    } else {
      return errors::Fail(bad);
    }
  }
  if (request.Contains("limit") && q.limit == 0) return errors::Fail("invalid result limit");
  // The range and the text rules live in one place: a limit of 6 or -1 gets through the loop and
  // fails here.
  DZ_TRY(ValidateMainContextQuery(q));
  return q;
}

errors::Result<int64_t> DecodeThreadQuery(const Object& request) {
  // An empty request is valid and means the default of three turns.
  if (request.empty()) return int64_t{3};
  if (request.size() != 1) return errors::Fail("invalid Vantorel Thread request");
  const canonical::Value* limit = request.Find("limit");
  if (limit == nullptr || !limit->IsInt()) {
    return errors::Fail("invalid Vantorel Thread turn limit");
  }
  // Both ends are included: 1 and 50 pass, 0 and 51 fail. The fit is tested first, as the number
  // means nothing without it.
  auto [n, fits] = limit->AsInt().Int64();
  if (!fits || n < 1 || n > 50) return errors::Fail("invalid Vantorel Thread turn limit");
  return n;
}

errors::Status MCPChangeInput(const Object& request) {
  const errors::Error bad("invalid MCP change");
  const canonical::Value* op = request.Find("operation");
  if (op == nullptr || !op->IsString()) return errors::Fail(bad);
  // Collects the exact member names for the operation. An upsert has four, or five with
  // existing_id, while a remove has four and can't carry existing_id.
  std::vector<std::string_view> allowed = {"request_key", "revision", "operation"};
  if (op->AsString() == "remove") {
    allowed.push_back("id");
  } else if (op->AsString() == "upsert") {
    allowed.push_back("server");
    if (request.Contains("existing_id")) allowed.push_back("existing_id");
  } else {
    return errors::Fail(bad);
  }
  // An equal count, together with every name being present, means there is no other member, as the
  // names in the list are distinct. A misspelled "existing_Id" in an upsert makes five members
  // against four names and fails.
  if (request.size() != allowed.size()) return errors::Fail(bad);
  for (std::string_view k : allowed) {
    if (!request.Contains(k)) return errors::Fail(bad);
  }
  // The loop above has shown that these members exist, so the pointers can be used without a null
  // check. For id, server and existing_id only their presence is checked here.
  const canonical::Value* key = request.Find("request_key");
  if (!key->IsString() || key->AsString().size() < 8 || key->AsString().size() > 128) {
    return errors::Fail(bad);
  }
  const canonical::Value* rev = request.Find("revision");
  if (!rev->IsInt()) return errors::Fail(bad);
  auto [n, fits] = rev->AsInt().Int64();
  // The bound is the largest integer below which a double still holds every whole number exactly,
  // so 9007199254740991 passes and the next one fails.
  if (!fits || n < 0 || n > 9007199254740991) return errors::Fail(bad);
  return {};
}

errors::Status SessionTitleInput(const Object& request) {
  const errors::Error bad("invalid session title");
  const canonical::Value* id = request.Find("request_id");
  const canonical::Value* title = request.Find("title");
  // The null tests stand before the type tests because a request of two other members passes the
  // count and leaves both pointers null.
  if (request.size() != 2 || id == nullptr || title == nullptr || !id->IsString() ||
      !title->IsString()) {
    return errors::Fail(bad);
  }
  const std::string_view i = id->AsString();
  // Looser than the title check: apart from NUL and ESC, control characters such as a tab inside
  // the id are accepted.
  if (i.size() < 8 || i.size() > 128 || Blank(i) || !platform::text::ValidUTF8(i) ||
      i.find('\0') != std::string_view::npos || i.find('\x1b') != std::string_view::npos) {
    return errors::Fail(bad);
  }
  const std::string_view t = title->AsString();
  // U+2028 and U+2029 need searches of their own: they are line breaks but lie above the control
  // ranges, so CleanText lets them through.
  if (!CleanText(t) || Blank(t) || EdgeSpace(t) ||
      t.find("\xe2\x80\xa8") != std::string_view::npos ||
      t.find("\xe2\x80\xa9") != std::string_view::npos) {
    return errors::Fail(bad);
  }
  size_t points = 0;
  // Counts the bytes that aren't continuation bytes, which is one per code point. That is correct
  // only because CleanText has already proved the text valid. A title of 120 two-byte letters is
  // 240 bytes long and passes.
  for (unsigned char c : t) points += (c & 0xc0) != 0x80 ? 1 : 0;
  if (points > 120) return errors::Fail(bad);
  return {};
}

// Serves the listing and the change in one handler. The missing host is tested before the request,
// so without a host even a malformed request gets the 503.
ToolResult Handlers::CallMCPConfig(const CallContext& ctx, const Server& s, std::string_view name,
                                   const Object& request) {
  const char* unavailable = "MCP configuration is unavailable.";
  if (s.mcp_config_ == nullptr) return ToolError("not_available", 503, unavailable);
  // A result needs some value before the branches; both of them replace it or return.
  errors::Result<canonical::Value> reply = errors::Fail("no such configuration operation");
  if (name == "vantorel_list_mcp_servers") {
    if (!request.empty()) {
      return ToolError("domain_validation_failed", 422, "An empty request is required.");
    }
    reply = s.mcp_config_->ListMCPServers(ctx, s.scope_, request);
  } else {
    // Any name other than the listing lands here and is treated as a change, so a further tool
    // routed to this handler needs a branch of its own.
    if (!MCPChangeInput(request)) {
      return ToolError("domain_validation_failed", 422, "A valid MCP change is required.");
    }
    reply = s.mcp_config_->ConfigureMCP(ctx, s.scope_, request);
  }
  if (!reply) return ToolError("not_available", 503, unavailable);
  return ToolValue(*reply);
}

ToolResult Handlers::RenameSession(const CallContext& ctx, const Server& s, const Object& request) {
  if (!SessionTitleInput(request)) {
    return ToolError("domain_validation_failed", 422,
                     "A concise chat title and request_id are required.");
  }
  const char* unavailable = "Chat title request is unavailable or its scope changed.";
  // Renaming is an extra interface that the configuration host may implement. A dynamic_cast of a
  // null pointer gives null, so one test covers both no host and a host without renaming.
  auto* host = dynamic_cast<SessionRenameHost*>(s.mcp_config_.get());
  // The second half asks the host whether renaming is switched on, and is reached only when there
  // is one.
  if (host == nullptr || !host->SessionRenameEnabled()) {
    return ToolError("not_available", 503, unavailable);
  }
  auto reply = host->RenameSession(ctx, s.scope_, request);
  if (!reply) return ToolError("not_available", 503, unavailable);
  return ToolValue(*reply);
}

ToolResult Handlers::AskUser(const CallContext& ctx, const Server& s, const Object& request) {
  // The request is judged before the host, so a malformed question gets a 422 even where questions
  // are unavailable.
  if (!QuestionInput(request)) {
    return ToolError("domain_validation_failed", 422, "Request validation failed.");
  }
  const char* unavailable = "Question request is unavailable or its scope changed.";
  if (s.questions_ == nullptr) return ToolError("not_available", 503, unavailable);
  auto reply = s.questions_->AskUser(ctx, s.scope_, request);
  if (!reply) return ToolError("not_available", 503, unavailable);
  return ToolValue(*reply);
}

ToolResult Handlers::OpenBrowser(const CallContext& ctx, const Server& s, const Object& request) {
  // The decoded pair is used as a yes or no; the host receives the request object itself.
  if (!BrowserRequest(request)) {
    return ToolError("domain_validation_failed", 422,
                     "A valid HTTP(S) URL and idempotency key are required.");
  }
  if (s.browser_ == nullptr) {
    return ToolError("not_available", 503, "Desktop browser request is unavailable.");
  }
  auto reply = s.browser_->OpenBrowser(ctx, s.scope_, request);
  if (!reply) return ToolError("not_available", 503, "Desktop browser request is unavailable.");
  return ToolValue(*reply);
}

ToolResult Handlers::SearchMainContext(const CallContext& ctx, const Server& s,
                                       const Object& request) {
  // The decoded query is kept, because the host gets it in place of the raw request and so never
  // deals with key spelling or case.
  auto query = DecodeMainContextQuery(request);
  if (!query) {
    return ToolError("domain_validation_failed", 422,
                     "Provide a nonempty query of at most 512 bytes and an optional limit from 1 "
                     "to 5.");
  }
  // Searching is an extra interface of the browser host, found by the same cast as renaming; a
  // browser that lacks it, or no browser, ends in the 503.
  auto* host = dynamic_cast<MainContextHost*>(s.browser_.get());
  if (host == nullptr) {
    return ToolError("not_available", 503, "Main context retrieval is unavailable.");
  }
  auto reply = host->SearchMainContext(ctx, s.scope_, *query);
  if (!reply) {
    return ToolError("not_available", 503,
                     "Main context retrieval is unavailable for this session.");
  }
  return ToolValue(*reply);
}

ToolResult Handlers::ReadThread(const CallContext& ctx, const Server& s, const Object& request) {
  auto limit = DecodeThreadQuery(request);
  if (!limit) {
    return ToolError("domain_validation_failed", 422,
                     "Provide an optional recent turn limit from 1 to 50.");
  }
  // A thread host alone isn't enough: any one of the server's catalog, binding-only,
  // computer-only, interaction-only or child flags makes the tool unavailable. The null test also
  // guards the call below.
  const bool absent = s.thread_ == nullptr || s.catalog_ || s.binding_only_ || s.computer_only_ ||
                      s.interaction_only_ || s.child_;
  const char* unavailable = "Vantorel Thread is unavailable for this session.";
  if (absent) return ToolError("not_available", 503, unavailable);
  auto reply = s.thread_->ReadThread(ctx, s.scope_, ThreadQuery{*limit});
  if (!reply) return ToolError("not_available", 503, unavailable);
  auto text = canonical::Encode(*reply);
  // The size is that of the canonical encoding in bytes: 65536 passes, 65537 doesn't. A reply that
  // can't be encoded gets the same answer, and nothing is cut short to fit.
  if (!text || text->size() > 65536) {
    return ToolError("not_available", 503, "Vantorel Thread exceeded its public result bounds.");
  }
  return ToolValue(*reply);
}

}  // namespace darovidiz::mcpserver
