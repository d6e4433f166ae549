#include "acp/projection/edit_receipt.h"

#include <re2/re2.h>

#include <array>
#include <set>

#include "acp/projection/json_members.h"
#include "acp/projection/public_text.h"
#include "acp/projection/tool_activity.h"
#include "platform/crypto/crypto.h"
#include "platform/text/ascii.h"
#include "platform/text/text.h"
#include "publicactivity/publicactivity.h"

namespace darovidiz::acp {
namespace {

namespace crypto = platform::crypto;
namespace text = platform::text;
using canonical::Value;
using json::Member;
using json::StringMember;

constexpr int64_t kReceiptOverhead = 512;

std::vector<std::string_view> Split(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '/') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::string Slashed(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

bool HasByte(std::string_view s, std::initializer_list<char> bytes) {
  for (char b : bytes) {
    if (s.find(b) != std::string_view::npos) return true;
  }
  return false;
}

bool Space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool DeviceName(std::string_view component) {
  const std::string stem = text::AsciiUpper(component.substr(0, component.find('.')));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

bool CleanComponent(std::string_view c) {
  if (c.empty() || c == "." || c == ".." || Space(c.front()) || Space(c.back()) ||
      c.back() == '.' || DeviceName(c)) {
    return false;
  }
  for (size_t i = 0; i < c.size();) {
    const text::Rune r = text::DecodeRune(c.substr(i));
    if (r.cp <= 0x1F || (r.cp >= 0x7F && r.cp <= 0x9F) || text::IsFormatChar(r.cp)) return false;
    i += r.len;
  }
  return true;
}

bool NumberOne(const Value* v) {
  return v != nullptr && ((v->IsInt() && v->AsInt().Int64() == std::pair<int64_t, bool>{1, true}) ||
                          (v->IsFloat() && v->AsFloat() == 1.0));
}

std::string Decimal(size_t n) { return std::to_string(n); }

void AppendPart(std::string& fp, std::string_view s) {
  fp += Decimal(s.size());
  const auto digest = crypto::SHA256(s.substr(0, kMaxEditText));
  fp.append(reinterpret_cast<const char*>(digest.data()), digest.size());
}

int64_t Cost(const StructuredEditReceipt& r) {
  int64_t cost = static_cast<int64_t>(r.path.size() + r.previous_path.size()) + kReceiptOverhead;
  if (r.old_text) cost += static_cast<int64_t>(r.old_text->size());
  if (r.new_text) cost += static_cast<int64_t>(r.new_text->size());
  return cost;
}

// The item's vantorelEdit metadata applied to the receipt; false when it is refused.
bool ApplyEditMetadata(const EditRoot& root, const Value& item, StructuredEditReceipt& r,
                       std::string_view new_text) {
  const Value* meta = Member(item, "_meta");
  if (meta == nullptr || !meta->IsObject()) return true;
  const Value* edit = meta->AsObject().Find("vantorelEdit");
  if (edit == nullptr) return true;
  if (!edit->IsObject() || edit->AsObject().size() != 4 ||
      !NumberOne(Member(*edit, "schemaVersion"))) {
    return false;
  }
  const Value* kind_v = Member(*edit, "kind");
  const Value* old_v = Member(*edit, "oldPath");
  const Value* new_v = Member(*edit, "newPath");
  if (kind_v == nullptr || old_v == nullptr || new_v == nullptr || !kind_v->IsString() ||
      !old_v->IsString() || !new_v->IsString()) {
    return false;
  }
  auto relative = [&](std::string_view p) -> std::optional<std::string> {
    if (p.empty()) return std::string();
    std::optional<std::string> rel = EditRelativePath(root, p);
    if (!rel || EditExcludedPath(*rel)) return std::nullopt;
    return rel;
  };
  const std::optional<std::string> old_path = relative(old_v->AsString());
  const std::optional<std::string> new_path = relative(new_v->AsString());
  if (!old_path || !new_path) return false;
  const std::string_view kind = kind_v->AsString();
  if (const Value* k = meta->AsObject().Find("kind"); k != nullptr && !k->IsNull()) {
    if (!k->IsString()) return false;
    if (k->AsString() != kind && !(k->AsString() == "update" && kind == "rename")) return false;
  }
  if (kind == "add") {
    if (r.old_exists || !old_path->empty() || new_path->empty() || *new_path != r.path) {
      return false;
    }
    r.kind = "add";
  } else if (kind == "delete") {
    if (!r.old_exists || old_path->empty() || *old_path != r.path || !new_path->empty() ||
        !new_text.empty()) {
      return false;
    }
    r.kind = "delete";
  } else if (kind == "rename") {
    if (!r.old_exists || old_path->empty() || new_path->empty() || *old_path == *new_path ||
        *new_path != r.path) {
      return false;
    }
    r.kind = "rename";
    r.previous_path = *old_path;
  } else if (kind == "update") {
    if (!r.old_exists || old_path->empty() || *old_path != *new_path || *new_path != r.path) {
      return false;
    }
    r.kind = "modify";
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::optional<EditRoot> EditAbsoluteRoot(std::string_view raw) {
  if (raw.empty() || raw.size() > 4096 || HasByte(raw, {'\0', '\r', '\n'})) return std::nullopt;
  std::string root = Slashed(raw);
  EditRoot out;
  out.drive = root.size() >= 3 && text::IsAsciiLetter(root[0]) && root[1] == ':' && root[2] == '/';
  if (!out.drive && (!root.starts_with('/') || root.starts_with("//"))) return std::nullopt;
  if (root.size() >= 3 && root.find(':', 2) != std::string::npos) return std::nullopt;
  for (std::string_view c : Split(root)) {
    if (c == "." || c == "..") return std::nullopt;
  }
  while (!root.empty() && root.back() == '/') root.pop_back();
  if (root.empty()) root = "/";
  if (root.size() == 2 && root[1] == ':') root += "/";
  out.root = std::move(root);
  return out;
}

std::optional<std::string> EditRelativePath(const EditRoot& root, std::string_view raw) {
  if (raw.empty() || raw.size() > 1024 || !text::ValidUTF8(raw) ||
      HasByte(raw, {'\0', '\r', '\n'})) {
    return std::nullopt;
  }
  std::string path = Slashed(raw);
  if (publicactivity::Sanitize(path, 1056) != path || path.starts_with("//")) return std::nullopt;
  std::string_view rest = path;
  if (path.starts_with('/') || (path.size() >= 2 && path[1] == ':')) {
    std::string_view base = root.root;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    const std::string prefix = std::string(base) + "/";
    const bool inside =
        root.drive ? text::AsciiLower(path.substr(0, prefix.size())) == text::AsciiLower(prefix)
                   : path.starts_with(prefix);
    if (path.size() < prefix.size() || !inside) return std::nullopt;
    rest.remove_prefix(prefix.size());
  }
  if (rest.empty() || rest.find(':') != std::string_view::npos) return std::nullopt;
  for (std::string_view c : Split(rest)) {
    if (!CleanComponent(c)) return std::nullopt;
  }
  return std::string(rest);
}

bool EditExcludedPath(std::string_view relative) {
  static const RE2 kPrivate(
      R"((?i)(?:secret|credential|private|^\.env(?:\.|$)|\.(?:pem|key|p12|pfx)$|^id_(?:rsa|dsa|ecdsa|ed25519)$))");
  for (std::string_view c : Split(relative)) {
    if (RE2::PartialMatch(c, kPrivate)) return true;
    const std::string lower = text::AsciiLower(c);
    if (lower == ".git" || lower == ".venv" || lower == ".vantorel" || lower == "__pycache__" ||
        lower == "node_modules") {
      return true;
    }
  }
  return false;
}

errors::Result<std::shared_ptr<EditReceiptTurn>> EditReceiptCollector::BeginTurn(
    std::string_view session_key, std::string_view turn_key, std::string_view epoch,
    std::string_view root, std::string_view capability) {
  auto bounded = [](std::string_view s) { return !s.empty() && s.size() <= 512; };
  if (capability != kStructuredEditTransport || !bounded(session_key) || !bounded(turn_key) ||
      !bounded(epoch)) {
    return errors::Fail(kErrEditScopeUnqualified);
  }
  std::optional<EditRoot> clean = EditAbsoluteRoot(root);
  if (!clean) return errors::Fail(kErrEditRootInvalid);
  errors::Result<std::string> random = crypto::RandomBytes(16);
  if (!random) return std::unexpected(random.error());
  std::lock_guard lock(mu_);
  const std::string key(session_key);
  auto it = active_.find(key);
  if (it != active_.end()) {
    if (it->second->epoch_ == epoch || it->second->turn_key_ == turn_key) {
      return errors::Fail(kErrEditTurnActive);
    }
  } else if (active_.size() >= kMaxEditTurns) {
    return errors::Fail(kErrEditTurnCapacity);
  }
  if (it != active_.end()) {
    it->second->closed_ = true;
    it->second->calls_.clear();
  }
  auto t = std::make_shared<EditReceiptTurn>();
  t->owner_ = this;
  t->session_key_ = key;
  t->turn_key_ = std::string(turn_key);
  t->epoch_ = std::string(epoch);
  t->root_ = std::move(*clean);
  t->prefix_ = crypto::HexEncode(*random);
  active_[key] = t;
  return t;
}

void EditReceiptCollector::Disable(EditReceiptTurn& t, EditReceiptTurn::Call& call, bool drop) {
  call.disabled = true;
  t.partial_ = true;
  if (drop) call.changes.clear();
}

std::vector<StructuredEditReceipt> EditReceiptCollector::Collect(EditReceiptTurn& t,
                                                                 const Value& content,
                                                                 std::string* fingerprint) {
  std::vector<StructuredEditReceipt> out;
  std::string fp;
  std::set<std::string> taken;
  size_t read = 0;
  for (const Value& item : content.AsArray()) {
    if (read == kMaxEditContentItems) {
      t.partial_ = true;
      break;
    }
    ++read;
    if (!item.IsObject() || StringMember(item, "type") != "diff") continue;
    std::optional<std::string> rel = EditRelativePath(t.root_, StringMember(item, "path"));
    if (!rel || EditExcludedPath(*rel) || taken.contains(*rel)) {
      t.partial_ = true;
      continue;
    }
    taken.insert(*rel);
    const Value* new_v = Member(item, "newText");
    const Value* old_v = Member(item, "oldText");
    if (new_v == nullptr || !new_v->IsString() ||
        (old_v != nullptr && !old_v->IsNull() && !old_v->IsString())) {
      t.partial_ = true;
      continue;
    }
    const bool old_exists = old_v != nullptr && old_v->IsString();
    const std::string_view old_text = old_exists ? old_v->AsString() : std::string_view();
    const std::string_view new_text = new_v->AsString();
    AppendPart(fp, *rel);
    AppendPart(fp, old_text);
    AppendPart(fp, new_text);
    fp.push_back(old_exists ? '\1' : '\0');
    StructuredEditReceipt r;
    r.version = 1;
    r.kind = "modify";
    r.evidence_state = "complete";
    r.verification = "unverified";
    r.provenance = "provider_reported_edit";
    r.path = *rel;
    r.old_exists = old_exists;
    if (!old_exists) r.kind = "add";
    if (const Value* meta = Member(item, "_meta"); meta != nullptr &&
                                                   StringMember(*meta, "kind") == "delete" &&
                                                   old_exists && new_text.empty()) {
      r.kind = "delete";
    }
    if (!ApplyEditMetadata(t.root_, item, r, new_text)) {
      t.partial_ = true;
      continue;
    }
    fp += r.kind;
    fp += r.previous_path;
    if (old_exists && old_text == new_text && r.kind == "modify") continue;
    auto bad = [](std::string_view s) {
      return !text::ValidUTF8(s) || s.find('\0') != std::string_view::npos;
    };
    if (bad(old_text) || bad(new_text)) {
      r.evidence_state = "content_unavailable";
    } else if (old_text.size() > kMaxEditText || new_text.size() > kMaxEditText) {
      r.evidence_state = "truncated";
    } else if (!publicedit::SafeText(old_text) || !publicedit::SafeText(new_text)) {
      r.evidence_state = "redacted";
    }
    if (r.evidence_state != "complete") {
      t.partial_ = true;
    } else {
      r.old_text = std::string(old_text);
      r.new_text = std::string(new_text);
      r.before_sha256 = crypto::SHA256Hex(old_text);
      r.after_sha256 = crypto::SHA256Hex(new_text);
    }
    out.push_back(std::move(r));
  }
  *fingerprint = crypto::SHA256Hex(fp);
  return out;
}

std::vector<StructuredEditReceipt> EditReceiptCollector::Observe(
    const std::shared_ptr<EditReceiptTurn>& turn, const Value& update) {
  std::lock_guard lock(mu_);
  if (turn == nullptr || turn->owner_ != this || turn->closed_) return {};
  auto active = active_.find(turn->session_key_);
  if (active == active_.end() || active->second != turn) return {};
  EditReceiptTurn& t = *turn;
  std::string_view kind_of_update = StringMember(update, "sessionUpdate");
  if (kind_of_update.empty()) kind_of_update = StringMember(update, "session_update");
  if (kind_of_update != "tool_call" && kind_of_update != "tool_call_update") return {};
  const Value* call_v = Member(update, "toolCallId");
  const Correlation id = call_v != nullptr ? BoundedCorrelation(*call_v) : Correlation{};
  if (!id.ok) {
    t.partial_ = true;
    return {};
  }
  auto it = t.calls_.find(id.text);
  if (it == t.calls_.end()) {
    if (kind_of_update != "tool_call") return {};
    if (t.calls_.size() >= kMaxEditTurnCalls) {
      t.partial_ = true;
      return {};
    }
    EditReceiptTurn::Call call;
    call.kind = std::string(StringMember(update, "kind"));
    call.disabled = call.kind != "edit" && call.kind != "delete" && call.kind != "move";
    it = t.calls_.emplace(id.text, std::move(call)).first;
    if (it->second.disabled) return {};
  } else if (it->second.terminal || it->second.disabled) {
    return {};
  }
  EditReceiptTurn::Call& call = it->second;
  if (ToolMetadata(update, false, "") != ToolMetadataClass::kPlain || MCPToolFlag(update)) {
    Disable(t, call, true);
    return {};
  }
  for (std::string_view key : {"channel", "phase"}) {
    const Value* v = Member(update, key);
    if (v != nullptr && !v->IsNull() && !(v->IsString() && v->AsString() == "public")) {
      Disable(t, call, true);
      return {};
    }
  }
  const Value* status_v = Member(update, "status");
  if (status_v != nullptr && !status_v->IsNull() && !status_v->IsString()) {
    Disable(t, call, true);
    return {};
  }
  const std::string_view status =
      status_v != nullptr && status_v->IsString() ? status_v->AsString() : std::string_view();
  if (!status.empty() && status != "pending" && status != "in_progress" && status != "completed" &&
      status != "failed" && status != "declined" && status != "interrupted") {
    Disable(t, call, false);
    return {};
  }
  if (const Value* k = Member(update, "kind");
      k != nullptr && !(k->IsString() && k->AsString() == call.kind)) {
    Disable(t, call, false);
    return {};
  }
  if (status == "failed" || status == "declined" || status == "interrupted") {
    call.terminal = true;
    // The files may have changed though the call reports no success: the account is partial.
    if (!call.changes.empty()) t.partial_ = true;
    call.changes.clear();
    return {};
  }
  if (const Value* content = Member(update, "content"); content != nullptr) {
    if (!content->IsArray()) {
      Disable(t, call, false);
      return {};
    }
    std::string fingerprint;
    std::vector<StructuredEditReceipt> fresh = Collect(t, *content, &fingerprint);
    bool go_on = false;
    if (!call.fingerprint.empty() && fresh.empty()) {
      for (const Value& item : content->AsArray()) {
        if (item.IsObject() && StringMember(item, "type") == "diff") {
          Disable(t, call, true);
          return {};
        }
      }
      go_on = true;
    } else if (call.fingerprint.empty() && fresh.empty()) {
      go_on = true;
    }
    if (!go_on) {
      if (!call.fingerprint.empty() && call.fingerprint != fingerprint) {
        Disable(t, call, true);
        return {};
      }
      if (call.fingerprint.empty()) {
        call.changes = std::move(fresh);
        call.fingerprint = fingerprint;
      }
      if (!call.accounted) {
        size_t count = call.changes.size();
        for (const StructuredEditReceipt& r : call.changes) {
          if (!r.previous_path.empty()) ++count;
        }
        if (t.paths_ + count > kMaxEditTurnPaths) {
          Disable(t, call, true);
          return {};
        }
        for (size_t i = 0; i < call.changes.size(); ++i) {
          StructuredEditReceipt& r = call.changes[i];
          r.id = "edit_" + t.prefix_ + "_" + std::to_string(t.paths_ + i + 1);
          int64_t cost = Cost(r);
          if (t.bytes_ + cost > kMaxEditTurnBytes) {
            r.old_text.reset();
            r.new_text.reset();
            r.before_sha256.clear();
            r.after_sha256.clear();
            r.evidence_state = "truncated";
            t.partial_ = true;
            cost = Cost(r);
            if (t.bytes_ + cost > kMaxEditTurnBytes) {
              Disable(t, call, true);
              return {};
            }
          }
          t.bytes_ += cost;
        }
        t.paths_ += count;
        call.accounted = true;
      }
    }
  }
  if (kind_of_update != "tool_call_update" || status != "completed") return {};
  call.terminal = true;
  std::vector<StructuredEditReceipt> out = std::move(call.changes);
  call.changes.clear();
  for (StructuredEditReceipt& r : out) r.sequence = ++t.sequence_;
  return out;
}

EditCoverage EditReceiptCollector::EndTurn(const std::shared_ptr<EditReceiptTurn>& turn) {
  std::lock_guard lock(mu_);
  if (turn == nullptr || turn->owner_ != this) return EditCoverage{.partial = true};
  EditReceiptTurn& t = *turn;
  // A call still open with collected changes may have changed files nobody reported.
  for (const auto& [id, call] : t.calls_) {
    if (!call.terminal && !call.disabled && !call.changes.empty()) t.partial_ = true;
  }
  t.closed_ = true;
  t.calls_.clear();
  if (auto it = active_.find(t.session_key_); it != active_.end() && it->second == turn) {
    active_.erase(it);
  }
  return EditCoverage{.partial = t.partial_};
}

}  // namespace darovidiz::acp
