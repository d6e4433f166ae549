/*
 * Turns an agent's tool call reports into public activity records, one per call id. ToolMetadata
 * first classifies an update's _meta, and ProjectToolActivity then uses that class and the turn's
 * state to open, update, hide or ignore the call. Hidden ids sit in private_tools and shown calls
 * in public_tools, so the outcome of an update depends on those before it, and updates must be
 * given in order of arrival. Text from the agent passes through Sanitize before it enters a title,
 * input or output.
 */
#include "acp/projection/tool_activity.h"

#include <re2/re2.h>

#include <array>
#include <vector>

#include "acp/projection/json_members.h"
#include "acp/projection/public_text.h"

namespace darovidiz::acp {
namespace {

using canonical::Value;
using json::Member;
using json::StringMember;

constexpr int64_t kTitleLimit = 512;
constexpr int64_t kPayloadLimit = 4096;
constexpr std::string_view kDeniedLaunch = "CreateProcessWithLogonW failed: 5";
constexpr std::string_view kDeniedLaunchText =
    "Windows command launch denied. (tool_execution_denied)";

bool ToolKind(std::string_view kind) {
  static constexpr std::array<std::string_view, 8> kKinds = {
      "edit", "move", "read", "fetch", "other", "delete", "search", "execute"};
  for (std::string_view k : kKinds) {
    if (k == kind) return true;
  }
  return false;
}

bool RuntimeStatus(std::string_view s) {
  return s == "pending" || s == "in_progress" || s == "completed" || s == "failed";
}

bool Finished(std::string_view s) { return s == "completed" || s == "failed"; }

// Puts a sign before the second and later lines: "x\ny" with "\n-" becomes "x\n-y". The caller
// writes the sign of the first line.
std::string ReplaceNewlines(std::string_view text, std::string_view with) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') {
      out.append(with);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string Joined(const std::vector<std::string_view>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append(parts[i]);
  }
  return out;
}

// How one member of Qwen Code's tool metadata reads (the members its 0.23.4 ACP emitter puts on
// tool_call and tool_call_update: the tool's name, where the tool comes from, the MCP server, a
// preparing phase, a transcript timestamp and record ids, and for the calls of a subagent the
// parent call and the subagent's type).
enum class QwenMember { kNone, kShaped, kSubagent, kWrongShape };

// For the two parent members any value but null marks a subagent, whatever its type. kNone means
// the name is not known here, which ToolMetadata treats more mildly than a known name with a wrong
// shape.
QwenMember QwenToolMember(std::string_view name, const Value& v) {
  auto shaped = [](bool ok) { return ok ? QwenMember::kShaped : QwenMember::kWrongShape; };
  if (name == "toolName" || name == "serverId" || name == "phase" || name == "approvalOutcome") {
    return shaped(v.IsString());
  }
  if (name == "provenance") {
    if (!v.IsString()) return QwenMember::kWrongShape;
    const std::string_view p = v.AsString();
    if (p == "subagent") return QwenMember::kSubagent;
    return shaped(p == "builtin" || p == "mcp");
  }
  if (name == "parentToolCallId" || name == "subagentType") {
    return v.IsNull() ? QwenMember::kShaped : QwenMember::kSubagent;
  }
  if (name == "timestamp") return shaped(v.IsInt() || v.IsFloat());
  if (name == "qwenTranscript") return shaped(v.IsObject());
  if (name == "artifacts") return shaped(v.IsArray());
  if (name == "subagentSessionReady" || name == "workflowApproval" ||
      name == "preparationDiscarded") {
    return shaped(v.IsBool());
  }
  return QwenMember::kNone;
}

}  // namespace

// "_x.ai/" gives "x.ai/tool". A lone "_" is empty after the strip and gives "", and ToolMetadata
// then skips its Grok branch.
std::string GrokToolMetaKey(std::string_view prefix) {
  if (prefix.starts_with('_')) prefix.remove_prefix(1);
  if (prefix.empty()) return "";
  return std::string(prefix) + "tool";
}

// Six members are required and input is optional, hence the sizes 6 and 7. The size alone does not
// prove the required ones are there, since input may stand in for one of them, so each is also
// looked up below.
bool ValidCanonicalToolMetadata(const Value& v) {
  if (!v.IsObject()) return false;
  const canonical::ObjectView o = v.AsObject();
  if (o.size() != 6 && o.size() != 7) return false;
  for (const auto& [name, member] : o) {
    if (name != "version" && name != "name" && name != "kind" && name != "namespace" &&
        name != "label" && name != "read_only" && name != "input") {
      return false;
    }
  }
  const Value* version = o.Find("version");
  // Both 1 and 1.0 are accepted, because the number may have been decoded as an integer or a
  // float.
  const bool one =
      version != nullptr &&
      ((version->IsInt() && version->AsInt().Int64() == std::pair<int64_t, bool>{1, true}) ||
       (version->IsFloat() && version->AsFloat() == 1.0));
  if (!one) return false;
  static const RE2 kName("[A-Za-z0-9][A-Za-z0-9._:@+/-]{0,159}");
  for (std::string_view key : {"name", "kind"}) {
    const Value* m = o.Find(key);
    if (m == nullptr || !m->IsString() || !RE2::FullMatch(m->AsString(), kName)) return false;
  }
  const Value* ns = o.Find("namespace");
  if (ns == nullptr || !ns->IsString()) return false;
  const std::string_view n = ns->AsString();
  if (n != "grok_build" && n != "grok_build_concise" && n != "grok_build_hashline" &&
      n != "codex" && n != "opencode" && n != "mcp") {
    return false;
  }
  const Value* label = o.Find("label");
  // The label must come out of Sanitize unchanged, so one that would be cut or altered is refused
  // rather than repaired.
  if (label == nullptr || !label->IsString() || label->AsString().empty() ||
      label->AsString().size() > 256 ||
      publicactivity::Sanitize(label->AsString(), 256) != label->AsString()) {
    return false;
  }
  const Value* read_only = o.Find("read_only");
  if (read_only == nullptr || !read_only->IsBool()) return false;
  const Value* input = o.Find("input");
  return input == nullptr || input->IsObject();
}

// Members that settle the class return at once, while a canonical or an unknown one is only noted,
// so that a subagent marker further on still counts. At the end valid canonical metadata wins over
// unknown members beside it.
ToolMetadataClass ToolMetadata(const Value& update, bool grok_native,
                               std::string_view grok_tool_key) {
  const Value* meta = Member(update, "_meta");
  if (meta == nullptr || meta->IsNull()) return ToolMetadataClass::kPlain;
  if (!meta->IsObject()) return ToolMetadataClass::kUnrecognised;
  bool canonical = false;
  bool unknown = false;
  for (const auto& [name, v] : meta->AsObject()) {
    if (name == "codex") {
      if (!v.IsObject()) return ToolMetadataClass::kUnrecognised;
      const Value* sub = v.AsObject().Find("subagent");
      if (sub != nullptr && !sub->IsNull()) return ToolMetadataClass::kSubagent;
    } else if (name == "claudeCode") {
      if (!v.IsObject()) return ToolMetadataClass::kUnrecognised;
      const Value* parent = v.AsObject().Find("parentToolUseId");
      const std::string_view tool = StringMember(v, "toolName");
      if (json::True(v.AsObject().Find("subagent")) || (parent != nullptr && !parent->IsNull()) ||
          tool == "Agent" || tool == "Task") {
        return ToolMetadataClass::kSubagent;
      }
    } else if (!grok_tool_key.empty() && name == grok_tool_key) {
      if (!grok_native || !ValidCanonicalToolMetadata(v)) return ToolMetadataClass::kUnrecognised;
      canonical = true;
    } else if (name == "terminal_exit" || name == "terminal_info" || name == "terminal_output" ||
               name == "terminal_output_delta" || name == "contextCompaction") {
      if (!v.IsObject()) return ToolMetadataClass::kUnrecognised;
    } else if (name == "is_mcp_tool_call" || name == "is_mcp_tool_approval") {
      // A flag that is no boolean is noted as unknown instead of returning, so it does not defeat
      // canonical metadata in the same object.
      if (!v.IsBool()) unknown = true;
    } else if (const QwenMember q = QwenToolMember(name, v); q == QwenMember::kSubagent) {
      return ToolMetadataClass::kSubagent;
    } else if (q == QwenMember::kWrongShape) {
      return ToolMetadataClass::kUnrecognised;
    } else if (q == QwenMember::kNone) {
      unknown = true;
    }
  }
  if (canonical) return ToolMetadataClass::kCanonical;
  return unknown ? ToolMetadataClass::kUnrecognised : ToolMetadataClass::kPlain;
}

bool MCPToolFlag(const Value& update) {
  const Value* meta = Member(update, "_meta");
  return json::True(Member(meta, "is_mcp_tool_call")) ||
         json::True(Member(meta, "is_mcp_tool_approval")) ||
         (meta != nullptr && StringMember(*meta, "provenance") == "mcp");
}

// For a.txt, oldText "x\ny" and newText "z" give "a.txt\n-x\n-y\n+z". With oldText null or absent
// there are no "-" lines.
std::optional<std::string> DiffText(const Value& item) {
  const Value* old_text = Member(item, "oldText");
  if (old_text != nullptr && !old_text->IsString() && !old_text->IsNull()) return std::nullopt;
  std::string out(StringMember(item, "path"));
  out.push_back('\n');
  if (old_text != nullptr && old_text->IsString()) {
    out += "-" + ReplaceNewlines(old_text->AsString(), "\n-") + "\n";
  }
  out += "+" + ReplaceNewlines(StringMember(item, "newText"), "\n+");
  return out;
}

// The checks above the lambda run before any state is touched, so an update with a bad id or
// status changes nothing. After them the call is found or opened, the update is merged in, and a
// copy of the record is returned if there is something to show.
std::optional<publicactivity::Activity> ProjectToolActivity(ToolActivityState& s,
                                                            std::string_view kind,
                                                            const Value& update,
                                                            ToolMetadataClass cls, int64_t now_ms) {
  if (kind != "tool_call" && kind != "tool_call_update") return std::nullopt;
  const Value* call = Member(update, "toolCallId");
  if (call == nullptr) return std::nullopt;
  const Correlation id = BoundedCorrelation(*call);
  if (!id.ok) return std::nullopt;
  const Value* status = Member(update, "status");
  if (status != nullptr && (!status->IsString() || !RuntimeStatus(status->AsString()))) {
    return std::nullopt;
  }
  auto make_private = [&] {
    if (s.private_tools.size() < kMaxPrivateToolCalls) s.private_tools.insert(id.text);
  };
  // Comes before the lookup of private ids and also removes a record already opened, because the
  // marker may arrive only in a later update.
  if (cls == ToolMetadataClass::kSubagent) {
    make_private();
    s.public_tools.erase(id.text);
    return std::nullopt;
  }
  // Privacy rests on the id and not on the current class, so a later plain update cannot bring the
  // call back.
  if (s.private_tools.contains(id.text)) return std::nullopt;
  const bool mcp = MCPToolFlag(update);
  const bool plain = cls == ToolMetadataClass::kPlain;
  const bool shaped = plain || cls == ToolMetadataClass::kCanonical;
  auto it = s.public_tools.find(id.text);
  if (it == s.public_tools.end()) {
    // Unrecognised metadata makes only a call not yet opened private. One already shown goes on,
    // but its title and payload are not taken from this update.
    if (cls == ToolMetadataClass::kUnrecognised) {
      make_private();
      return std::nullopt;
    }
    // A call without a kind is opened as "other", provided its title still has text after
    // Sanitize.
    std::string new_kind = "other";
    if (const Value* k = Member(update, "kind"); k != nullptr) {
      if (!k->IsString()) return std::nullopt;
      new_kind = std::string(k->AsString());
    } else {
      const Value* title = Member(update, "title");
      if (title == nullptr || !title->IsString() || title->AsString().empty() ||
          publicactivity::Sanitize(title->AsString(), kTitleLimit).empty()) {
        return std::nullopt;
      }
    }
    // Set before the kind is checked, so an MCP call with a kind outside the list, such as
    // "think", is still opened.
    if (mcp) new_kind = "other";
    // A refusal here does not make the id private, so a later tool_call with a usable kind may
    // still open it.
    if (kind != "tool_call" || !ToolKind(new_kind) || s.next_tool >= kMaxTurnToolActivities) {
      return std::nullopt;
    }
    // The counter is not lowered when a subagent's record is erased, so activity ids are not used
    // twice in a turn and erased calls still count towards the limit.
    ++s.next_tool;
    ObservedTool t;
    t.activity.id = "activity-" + std::to_string(s.next_tool);
    t.activity.kind = new_kind;
    t.activity.title = new_kind;
    t.activity.status = "pending";
    t.started_ms = now_ms;
    t.payload_allowed = plain && !mcp;
    it = s.public_tools.emplace(id.text, std::move(t)).first;
  }
  ObservedTool& t = it->second;
  publicactivity::Activity& a = t.activity;
  // Taken after a new record has its defaults and before this update is merged, so the checks at
  // the end see just what the update changed.
  const publicactivity::Activity before = a;
  // This flag only goes from true to false after the record is made: once a call was seen as
  // canonical or MCP, later plain updates cannot show its payload.
  if (cls == ToolMetadataClass::kCanonical || mcp) t.payload_allowed = false;
  if (mcp) {
    a.kind = "other";
  } else if (const Value* k = Member(update, "kind");
             shaped && k != nullptr && k->IsString() && ToolKind(k->AsString())) {
    a.kind = std::string(k->AsString());
  }
  if (const std::string_view title = StringMember(update, "title"); shaped && !title.empty()) {
    a.title = publicactivity::Sanitize(title, kTitleLimit);
  }
  if (status != nullptr) a.status = std::string(status->AsString());
  // Both tests are needed: payload_allowed remembers the call's past, and plain keeps out the
  // payload of an update with unrecognised metadata on a call already shown.
  if (t.payload_allowed && plain) {
    if (const Value* raw = Member(update, "rawInput"); raw != nullptr && raw->IsObject()) {
      // Values are joined in the order of the keys below, not that of the update, and replace the
      // earlier input. An update with none of these keys leaves it as it was.
      std::vector<std::string_view> parts;
      for (std::string_view key :
           {"command", "cmd", "path", "file_path", "filePath", "query", "url"}) {
        const std::string_view v = StringMember(*raw, key);
        if (!v.empty()) parts.push_back(v);
      }
      if (!parts.empty()) a.input = publicactivity::Sanitize(Joined(parts), kPayloadLimit);
    }
    if (const Value* content = Member(update, "content");
        content != nullptr && content->IsArray()) {
      std::vector<std::string> pieces;
      for (const Value& item : content->AsArray()) {
        if (!item.IsObject()) continue;
        const std::string_view type = StringMember(item, "type");
        if (type == "diff") {
          const Value* new_text = Member(item, "newText");
          if (new_text == nullptr || !new_text->IsString()) continue;
          if (std::optional<std::string> diff = DiffText(item)) pieces.push_back(std::move(*diff));
        } else if (type == "content") {
          const Value* inner = Member(item, "content");
          const Value* text = Member(inner, "text");
          if (inner != nullptr && StringMember(*inner, "type") == "text" && text != nullptr &&
              text->IsString()) {
            pieces.emplace_back(text->AsString());
          }
        }
      }
      if (!pieces.empty()) {
        // The views point into pieces, so they are made only after the last piece is added; a
        // growing vector could move the strings.
        std::vector<std::string_view> views(pieces.begin(), pieces.end());
        a.output = publicactivity::Sanitize(Joined(views), kPayloadLimit);
      }
    }
  }
  // Looks at the merged record, so the error text and the failed status may come in different
  // updates. The whole output is replaced, not just the matching part.
  if (a.kind == "execute" && a.status == "failed" &&
      a.output.find(kDeniedLaunch) != std::string::npos) {
    a.output = std::string(kDeniedLaunchText);
  }
  // A note fills only an empty input, so what the agent sent takes precedence.
  if (auto note = s.notes.find(id.text); note != s.notes.end() && a.input.empty()) {
    a.input = note->second;
  }
  // Set at the first end only: a call that completes after 250 ms and later turns failed keeps
  // 250. A clock that went back gives 0.
  if (Finished(a.status) && !Finished(before.status))
    a.elapsed_ms = std::max<int64_t>(0, now_ms - t.started_ms);
  // A repeated tool_call is returned even when nothing changed, a repeated tool_call_update is
  // not. A record that Valid refuses is held back but stays in the state.
  if ((a != before || kind == "tool_call") && publicactivity::Valid({a})) return a;
  return std::nullopt;
}

}  // namespace darovidiz::acp
