// The routes of importing a harness's own sessions: the catalogue page, the import and its
// outcome. Each checks the current runtime lease before it reads a query or a body.
#include "sessionhost/host/native/native_imports.h"
#include "sessionhost/host/history/edit_review.h"
#include "sessionhost/host/native/native_import.h"
#include "sessionhost/routes/routes_internal.h"

namespace darovidiz::sessionhost::routes {

namespace {

// The pairs of the query, each name at most once and one of names; kErrInvalidRequest else.
Result<std::map<std::string, std::string, std::less<>>> QueryOnce(
    const http::Request& request, std::initializer_list<std::string_view> names) {
  auto pairs = host::ParseQueryPairs(request.raw_query);
  if (!pairs) return errors::Fail(kErrInvalidRequest);
  std::map<std::string, std::string, std::less<>> out;
  for (auto& [key, value] : *pairs) {
    if (std::find(names.begin(), names.end(), key) == names.end() ||
        !out.emplace(key, value).second)
      return errors::Fail(kErrInvalidRequest);
  }
  return out;
}

// GET: "limit" (25 when absent or empty) and "cursor".
void ServeList(host::Host* host, Call& call) {
  if (call.request.method != "GET") return MethodNotAllowed(call.response);
  auto lease = Authority(host, call.request, call.host_id);
  if (!lease) return WriteError(call.response, lease.error());
  auto query = QueryOnce(call.request, {"limit", "cursor"});
  if (!query) return WriteError(call.response, query.error());
  int limit = 25;
  if (auto it = query->find("limit"); it != query->end() && !it->second.empty()) {
    const std::string& text = it->second;
    if (text.size() > 9 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return WriteError(call.response, kErrInvalidRequest);
    limit = std::stoi(text);
  }
  const auto cursor = query->find("cursor");
  auto page = host->NativeImport().ListNativeSessions(call.ctx, call.host_id, limit,
                                                      cursor == query->end() ? "" : cursor->second);
  if (!page) return WriteError(call.response, page.error());
  WriteRecord(call.response, 200, *page);
}

// POST without a query, the body read only after the lease check.
void ServeImport(host::Host* host, Call& call) {
  if (call.request.method != "POST") return MethodNotAllowed(call.response);
  if (!call.request.raw_query.empty() || call.request.target.find('?') != std::string::npos)
    return WriteError(call.response, kErrInvalidRequest);
  auto lease = Authority(host, call.request, call.host_id);
  if (!lease) return WriteError(call.response, lease.error());
  host::NativeSessionImportRequest body;
  if (Status s = DecodeStrictBounded(call.request, body, call.body_limit); !s)
    return WriteError(call.response, s.error());
  auto imported = host->NativeImport().ImportNativeSession(call.ctx, call.host_id, body);
  if (!imported) return WriteError(call.response, imported.error());
  WriteRecord(call.response, 200, *imported);
}

// GET with exactly "selection_token" and "continuation_mode".
void ServeOutcome(host::Host* host, Call& call) {
  if (call.request.method != "GET") return MethodNotAllowed(call.response);
  auto lease = Authority(host, call.request, call.host_id);
  if (!lease) return WriteError(call.response, lease.error());
  auto query = QueryOnce(call.request, {"selection_token", "continuation_mode"});
  if (!query || query->size() != 2) return WriteError(call.response, kErrInvalidRequest);
  auto outcome = host->NativeImport().ReadNativeImportOutcome(
      call.ctx, call.host_id, query->at("selection_token"), query->at("continuation_mode"));
  if (!outcome) return WriteError(call.response, outcome.error());
  WriteRecord(call.response, 200, *outcome);
}

}  // namespace

void ServeNativeImports(host::Host* host, Call& call, std::string_view kind) {
  if (kind == "list") return ServeList(host, call);
  if (kind == "import") return ServeImport(host, call);
  ServeOutcome(host, call);
}

}  // namespace darovidiz::sessionhost::routes
