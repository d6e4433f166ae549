// The front-goal scope route: the strict query, the lease, and the projection's answer.
#include <charconv>
#include <map>

#include "sessionhost/host/history/edit_review.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/patterns.h"
#include "sessionhost/routes/routes_internal.h"

namespace darovidiz::sessionhost::routes {

namespace {

// A base-10 signed 64-bit integer, a leading plus sign allowed; nothing else around it.
std::optional<int64_t> ParseGeneration(std::string_view text) {
  // from_chars takes no plus sign, so one is removed: "+1" is read as 1. In "+-5" the plus stays
  // and makes the parse fail, and a lone "+" fails as well.
  if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

Result<FrontGoalScopeQuery> ParseFrontGoalScopeQuery(std::string_view raw_query) {
  const auto pairs = DZ_TRY(host::ParseQueryPairs(raw_query));
  // Values are grouped by name so that a repeated name shows up as a list longer than one and can
  // be refused.
  std::map<std::string, std::vector<std::string>, std::less<>> members;
  for (const auto& [name, value] : pairs) members[name].push_back(value);
  FrontGoalScopeQuery q;
  const auto intent = members.find("intent");
  // Another intent, or a repeated one, only leaves this false here; the name still counts as a
  // member, and the size check below refuses the query.
  q.explicit_start = intent != members.end() && intent->second.size() == 1 &&
                     intent->second.front() == "explicit_start";
  const auto goal = members.find("goal_id");
  const auto generation = members.find("generation");
  // With "goal_id=g-1&generation=1&intent=other" there are three names where two are expected, so
  // it fails. The exact count also shuts out unknown names.
  if (members.size() != (q.explicit_start ? 3U : 2U) || goal == members.end() ||
      goal->second.size() != 1 || generation == members.end() || generation->second.size() != 1)
    return errors::Fail(kErrInvalidRequest);
  q.goal_id = goal->second.front();
  if (!Matches(Patterns().identifier, q.goal_id)) return errors::Fail(kErrInvalidRequest);
  const std::optional<int64_t> parsed = ParseGeneration(generation->second.front());
  // Generation 0 is accepted only with the explicit start; negative values fail in both forms.
  if (!parsed || *parsed < 0 || (!q.explicit_start && *parsed == 0))
    return errors::Fail(kErrInvalidRequest);
  q.generation = *parsed;
  return q;
}

void ServeFrontGoalScope(host::Host* host, Call& call, const std::vector<std::string>& rest) {
  if (call.request.method != "GET" || !rest.empty()) return MethodNotAllowed(call.response);
  // The query is parsed before the lease is checked, so a malformed query gets its own error
  // whatever lease is sent.
  auto query = ParseFrontGoalScopeQuery(call.request.raw_query);
  if (!query) return WriteError(call.response, query.error());
  auto lease = Authority(host, call.request, call.host_id);
  if (!lease) return WriteError(call.response, lease.error());
  host::FrontGoalScope* scope = host->options().front_goal_scope;
  if (scope == nullptr) return WriteError(call.response, kErrUnsupported);
  auto answer = scope->Project(call.ctx, call.session_id, query->goal_id, query->generation, *lease,
                               query->explicit_start);
  if (!answer) return WriteError(call.response, answer.error());
  WriteRecord(call.response, 200, *answer);
}

}  // namespace darovidiz::sessionhost::routes
