/*
 * Recognises a permission request for the ask-user tool of a question server supplied to the
 * session, and picks the option that allows it once. OwnQuestionServers reduces the supplied
 * servers to the names that qualify and are unique; OwnQuestionPermissionOf takes that list, so it
 * has to be computed first from the same session's servers. The request then passes checks on
 * method, kind and options before its raw parameters are decoded and NamesTool compares the
 * provider's own fields with each name. Nothing here keeps state, and a check that does not hold
 * ends in an empty result.
 */
#include "acp/supervisor/own_question.h"

#include <algorithm>

#include "acp/projection/json_members.h"
#include "internal/canonical/canonical.h"

namespace darovidiz::acp {
namespace {

using json::Member;
using json::StringMember;

constexpr std::string_view kAskUserTool = "vantorel_ask_user";

// A flag followed by a non-empty value.
bool Flagged(const std::vector<std::string>& args, std::string_view flag) {
  // Comparing i + 1 with the size keeps an empty list from underflowing and leaves out a flag in
  // last place, which has no value.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag && !args[i + 1].empty()) return true;
  }
  return false;
}

bool QuestionServer(const MCPServerStdio& s) {
  if (s.name != "vantorel" && s.name != "vantorel_interaction") return false;
  if (s.args.empty() || s.args[0] != "mcp") return false;
  return Flagged(s.args, "--question-bridge") && Flagged(s.args, "--question-host") &&
         std::any_of(s.env.begin(), s.env.end(), [](const MCPEnvironmentVariable& v) {
           return v.name == "VANTOREL_QUESTION_CAPABILITY" && !v.value.empty();
         });
}

// The server and tool names the request's own fields carry, as the provider's runtime writes
// them; false when it carries none this reader trusts.
bool NamesTool(std::string_view provider, const canonical::Value& call, std::string_view server) {
  const canonical::Value* meta = Member(call, "_meta");
  if (provider == "qwen") {
    // For the server "vantorel" the whole string must equal "mcp__vantorel__vantorel_ask_user"; a
    // prefix or suffix match is not enough.
    return meta != nullptr && StringMember(*meta, "toolName") ==
                                  "mcp__" + std::string(server) + "__" + std::string(kAskUserTool);
  }
  if (provider == "gemini") {
    const canonical::Value* mcp = Member(Member(meta, "gemini-cli"), "mcp");
    return mcp != nullptr && StringMember(*mcp, "server_name") == server &&
           StringMember(*mcp, "tool_name") == kAskUserTool;
  }
  if (provider == "grok") {
    const canonical::Value* raw = Member(call, "rawInput");
    if (raw == nullptr) return false;
    const std::string_view variant = StringMember(*raw, "variant");
    return (variant == "UseTool" || variant == "MCPTool") &&
           StringMember(*raw, "tool_name") ==
               std::string(server) + "__" + std::string(kAskUserTool);
  }
  return false;
}

}  // namespace

std::vector<std::string> OwnQuestionServers(const std::vector<MCPServerStdio>& servers) {
  std::vector<std::string> out;
  for (const MCPServerStdio& s : servers) {
    if (!QuestionServer(s)) continue;
    // Counts every supplied server of this name, not just those that pass QuestionServer: the
    // request carries only the name, so a namesake would make it ambiguous. Two servers named
    // "vantorel" therefore yield no entry at all.
    const size_t named = std::count_if(servers.begin(), servers.end(),
                                       [&](const MCPServerStdio& o) { return o.name == s.name; });
    if (named == 1) out.push_back(s.name);
  }
  return out;
}

std::optional<OwnQuestionPermission> OwnQuestionPermissionOf(std::string_view provider,
                                                             const std::vector<std::string>& own,
                                                             std::string_view method,
                                                             std::string_view raw_params,
                                                             const ParsedInteraction& parsed) {
  if (method != "session/request_permission" && method != "session/requestPermission") {
    return std::nullopt;
  }
  if (parsed.interaction.kind != "permission") return std::nullopt;
  // The first "allow_once" option wins; "allow_always" does not stand in for it.
  auto allow = std::find_if(parsed.interaction.options.begin(), parsed.interaction.options.end(),
                            [](const InteractionOption& o) { return o.kind == "allow_once"; });
  if (allow == parsed.interaction.options.end()) return std::nullopt;
  if (own.empty()) return std::nullopt;
  // Read strictly: a repeated member cannot show one name here and another to the runtime.
  Result<canonical::Value> params = canonical::Decode(raw_params);
  if (!params) return std::nullopt;
  const canonical::Value* call = Member(*params, "toolCall");
  if (call == nullptr || !call->IsObject()) return std::nullopt;
  for (const std::string& server : own) {
    if (NamesTool(provider, *call, server)) {
      return OwnQuestionPermission{allow->id, std::string(StringMember(*call, "toolCallId"))};
    }
  }
  return std::nullopt;
}

}  // namespace darovidiz::acp
