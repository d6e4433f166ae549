#include "publicedit/publicedit.h"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>

#include "internal/domain/stored.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/path.h"
#include "platform/text/ascii.h"
#include "publicactivity/publicactivity.h"

namespace darovidiz::publicedit {

using platform::errors::Result;

namespace {

// ^[A-Za-z0-9_.:@-]{1,256}$
bool ValidID(std::string_view id) {
  if (id.empty() || id.size() > 256) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.' || c == ':' || c == '@' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// ^[a-f0-9]{64}$
bool ValidDigest(std::string_view d) { return platform::text::IsLowerHexDigest(d); }

bool ValidPath(std::string_view path) {
  if (path.empty() || path.size() > kMaxPathBytes || path.front() == '/') return false;
  if (platform::fs::Clean(path) != path) return false;
  if (path.find_first_of(std::string_view("\\:\0\r\n", 5)) != std::string_view::npos) {
    return false;
  }
  if (path == ".." || path.starts_with("../")) return false;
  return publicactivity::Sanitize(path, static_cast<int64_t>(kMaxPathBytes)) == path;
}

size_t TaggedSize(const Receipt& r) {
  std::string out;
  if (!domain::AppendTagged(out, r)) return kMaxProjectionBytes + 1;
  return out.size();
}

}  // namespace

const domain::Fields<Receipt>& Receipt::Table() {
  using namespace domain;
  static const Fields<Receipt> table{
      StoredInteger<&Receipt::version>("version", false),
      StoredText<&Receipt::id>("id", false),
      StoredInteger<&Receipt::sequence>("sequence", false),
      StoredText<&Receipt::workspace_id>("workspace_id", false),
      StoredText<&Receipt::session_id>("session_id", false),
      StoredText<&Receipt::turn_id>("turn_id", false),
      StoredText<&Receipt::host_id>("host_id", false),
      StoredInteger<&Receipt::generation>("generation", false),
      StoredText<&Receipt::root_goal_id>("root_goal_id"),
      StoredText<&Receipt::goal_id>("goal_id"),
      StoredText<&Receipt::path>("path", false),
      StoredText<&Receipt::previous_path>("previous_path"),
      StoredText<&Receipt::kind>("kind", false),
      StoredBool<&Receipt::old_exists>("old_exists", false),
      StoredBool<&Receipt::new_exists>("new_exists", false),
      StoredText<&Receipt::old_text>("old_text", false),
      StoredText<&Receipt::new_text>("new_text", false),
      StoredText<&Receipt::before_sha256>("before_sha256", false),
      StoredText<&Receipt::after_sha256>("after_sha256", false),
      StoredText<&Receipt::verification>("verification", false),
      StoredText<&Receipt::provenance>("provenance", false),
      StoredText<&Receipt::evidence_state>("evidence_state", false),
  };
  return table;
}

const domain::Fields<Projection>& Projection::Table() {
  using namespace domain;
  static const Fields<Projection> table{
      StoredInteger<&Projection::version>("version", false),
      StoredText<&Projection::coverage>("coverage", false),
      StoredBool<&Projection::partial>("partial", false),
      StoredList<&Projection::receipts>("receipts", false),
  };
  return table;
}

bool SafeText(std::string_view text) {
  if (text.find('\r') == std::string_view::npos)
    return publicactivity::SanitizeKeeps(text, static_cast<int64_t>(text.size()) + 32);
  std::string normal;
  normal.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    normal += text[i];
  }
  return publicactivity::SanitizeKeeps(normal, static_cast<int64_t>(normal.size()) + 32);
}

bool ValidReceipt(const Receipt& r) {
  if (r.version != 1 || !ValidID(r.id)) return false;
  if (r.sequence < 1 || r.sequence > static_cast<int64_t>(kMaxReceipts)) return false;
  if (!ValidID(r.workspace_id) || !ValidID(r.session_id) || !ValidID(r.turn_id) ||
      !ValidID(r.host_id)) {
    return false;
  }
  if (r.generation < 1 || r.generation > kMaxGeneration) return false;
  if ((!r.root_goal_id.empty() && !ValidID(r.root_goal_id)) ||
      (!r.goal_id.empty() && !ValidID(r.goal_id))) {
    return false;
  }
  if (!ValidPath(r.path)) return false;
  if (r.kind != "add" && r.kind != "modify" && r.kind != "delete" && r.kind != "rename") {
    return false;
  }
  if (r.kind == "rename") {
    if (r.previous_path.empty() || r.previous_path == r.path || !ValidPath(r.previous_path) ||
        !r.old_exists || !r.new_exists) {
      return false;
    }
  } else if (!r.previous_path.empty()) {
    return false;
  }
  if (r.kind == "add" && (r.old_exists || !r.new_exists)) return false;
  if (r.kind == "delete" && (!r.old_exists || r.new_exists)) return false;
  if (r.kind == "modify" && (!r.old_exists || !r.new_exists)) return false;
  if ((!r.old_exists && !r.old_text.empty()) || (!r.new_exists && !r.new_text.empty())) {
    return false;
  }
  if (r.old_text.size() > kMaxTextBytes || r.new_text.size() > kMaxTextBytes ||
      !SafeText(r.old_text) || !SafeText(r.new_text)) {
    return false;
  }
  if (!ValidDigest(r.before_sha256) || !ValidDigest(r.after_sha256) ||
      r.before_sha256 != platform::crypto::SHA256Hex(r.old_text) ||
      r.after_sha256 != platform::crypto::SHA256Hex(r.new_text)) {
    return false;
  }
  return r.verification == kVerification && r.provenance == kProvenance &&
         r.evidence_state == kEvidenceComplete;
}

std::optional<size_t> ValidSize(const Projection& p) {
  if (p.version != 1 || p.coverage != kCoverage || p.receipts.size() > kMaxReceipts) return {};
  std::set<std::string_view> ids;
  for (const Receipt& r : p.receipts) {
    if (!ValidReceipt(r) || !ids.insert(r.id).second) return {};
  }
  Result<std::string> json = domain::TaggedJSON(p);
  if (!json || json->size() > kMaxProjectionBytes) return {};
  return json->size();
}

bool Valid(const Projection& p) { return ValidSize(p).has_value(); }

std::pair<std::optional<Projection>, bool> Merge(const std::optional<Projection>& held,
                                                 const std::optional<Projection>& incoming) {
  if (!incoming || !Valid(*incoming)) return {held, false};
  Projection out;
  out.version = 1;
  out.coverage = incoming->coverage;
  out.partial = incoming->partial;
  if (held) {
    if (!Valid(*held)) return {held, false};
    out.partial = out.partial || held->partial;
    out.receipts = held->receipts;
  }
  // The compact size of out, kept as receipts are appended: every receipt is valid and its id
  // new, so only the count and the size can make the result invalid.
  auto size_of = [](const Projection& p) {
    Projection empty = p;
    empty.receipts.clear();
    Result<std::string> json = domain::TaggedJSON(empty);
    size_t size = json ? json->size() : kMaxProjectionBytes + 1;
    for (size_t i = 0; i < p.receipts.size(); ++i) size += TaggedSize(p.receipts[i]) + (i ? 1 : 0);
    return size;
  };
  size_t size = size_of(out);
  std::set<std::string> ids;
  for (const Receipt& r : out.receipts) ids.insert(r.id);
  for (const Receipt& r : incoming->receipts) {
    if (ids.contains(r.id)) {
      const auto same = std::find_if(out.receipts.begin(), out.receipts.end(),
                                     [&](const Receipt& h) { return h.id == r.id; });
      if (!(*same == r)) return {held, false};
      continue;
    }
    const size_t grown = size + TaggedSize(r) + (out.receipts.empty() ? 0 : 1);
    if (out.receipts.size() + 1 > kMaxReceipts || grown > kMaxProjectionBytes) {
      if (!out.partial) {
        out.partial = true;
        size = size_of(out);
      }
      break;
    }
    out.receipts.push_back(r);
    ids.insert(r.id);
    size = grown;
  }
  return {std::move(out), true};
}

Merger::Merger(bool partial) {
  out_.partial = partial;
  size_ = HeaderSize();
}

size_t Merger::HeaderSize() const {
  Projection empty;
  empty.version = out_.version;
  empty.coverage = out_.coverage;
  empty.partial = out_.partial;
  Result<std::string> json = domain::TaggedJSON(empty);
  return json ? json->size() : kMaxProjectionBytes + 1;
}

bool Merger::Add(const std::optional<Projection>& incoming) {
  if (!incoming || !Valid(*incoming)) return false;
  return AddValidated(*incoming);
}

bool Merger::AddValidated(const Projection& valid, std::optional<size_t> valid_size) {
  const Projection* incoming = &valid;
  bool held = false;
  for (const Receipt& r : incoming->receipts) {
    if (auto it = ids_.find(r.id); it != ids_.end()) {
      if (!(out_.receipts[it->second] == r)) return false;
      held = true;
    }
  }
  const size_t header = HeaderSize();
  out_.coverage = incoming->coverage;
  if (incoming->partial && !out_.partial) out_.partial = true;
  size_ += HeaderSize() - header;
  // All receipts new and their size known: they are taken at once when they all fit.
  if (valid_size && !held && !incoming->receipts.empty()) {
    Projection empty;
    empty.version = incoming->version;
    empty.coverage = incoming->coverage;
    empty.partial = incoming->partial;
    Result<std::string> json = domain::TaggedJSON(empty);
    if (json && *valid_size > json->size()) {
      // The receipts and the commas between them.
      const size_t bytes = *valid_size - json->size();
      const size_t grown = size_ + bytes + (out_.receipts.empty() ? 0 : 1);
      if (out_.receipts.size() + incoming->receipts.size() <= kMaxReceipts &&
          grown <= kMaxProjectionBytes) {
        for (const Receipt& r : incoming->receipts) {
          ids_.emplace(r.id, out_.receipts.size());
          out_.receipts.push_back(r);
        }
        size_ = grown;
        return true;
      }
    }
  }
  for (const Receipt& r : incoming->receipts) {
    if (ids_.contains(r.id)) continue;
    const size_t grown = size_ + TaggedSize(r) + (out_.receipts.empty() ? 0 : 1);
    if (out_.receipts.size() + 1 > kMaxReceipts || grown > kMaxProjectionBytes) {
      if (!out_.partial) {
        const size_t before = HeaderSize();
        out_.partial = true;
        size_ += HeaderSize() - before;
      }
      break;
    }
    ids_.emplace(r.id, out_.receipts.size());
    out_.receipts.push_back(r);
    size_ = grown;
  }
  return true;
}

void Merger::Restore(const Mark& mark) {
  while (out_.receipts.size() > mark.count) {
    ids_.erase(out_.receipts.back().id);
    out_.receipts.pop_back();
  }
  out_.partial = mark.partial;
  size_ = mark.size;
}

}  // namespace darovidiz::publicedit
