// Helpers of the checkpoint and resume tests: JSON texts in and out, refusals with their
// current versions and metadata, and sample records.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fault.h"
#include "internal/canonical/canonical.h"
#include "internal/domain/checkpoint.h"
#include "internal/domain/goal.h"
#include "platform/oracle/oracle.h"
#include "service/sqlcodec.h"

namespace darovidiz::service::checkpoint_testing {

inline canonical::Value ParseJSON(std::string_view text) {
  errors::Result<canonical::Value> v = canonical::Decode(text);
  EXPECT_TRUE(v) << text;
  return v.value_or(canonical::Value(canonical::Null{}));
}

// The stored (request-normalised) canonical text of a value.
inline std::string EncodeText(const canonical::Value& v) {
  errors::Result<std::string> text = EncodeCanonical(v);
  EXPECT_TRUE(text);
  return text.value_or("");
}

// The stored canonical text of a record.
template <class R>
std::string RecordText(const R& rec) {
  errors::Result<canonical::Value> v = domain::Canonical(rec);
  EXPECT_TRUE(v);
  return v ? EncodeText(*v) : "";
}

// The canonical text of a record as is, without normalisation.
template <class R>
std::string RawText(const R& rec) {
  errors::Result<canonical::Value> v = domain::Canonical(rec);
  EXPECT_TRUE(v);
  if (!v) return "";
  errors::Result<std::string> text = canonical::Encode(*v);
  EXPECT_TRUE(text);
  return text.value_or("");
}

// Code, status, detail, current versions and metadata of a refusal; "ok" for success and
// "plain: <message>" for an error without a fault.
template <class R>
std::string FullFault(const R& r) {
  if (r) return "ok";
  const core::Fault* f = core::FindFault(r.error());
  if (f == nullptr) return "plain: " + r.error().Message();
  std::string out = f->code + " " + std::to_string(f->status) + ": " + f->detail;
  for (const auto& [k, v] : f->current_versions) out += " " + k + "=" + std::to_string(v);
  if (!f->metadata.empty()) {
    errors::Result<std::string> meta = canonical::Encode(canonical::Value(f->metadata));
    out += " " + meta.value_or("?");
  }
  return out;
}

// A criterion evidence draft with a source and no content hash.
inline domain::CriterionEvidenceDraft Draft(std::string criterion, std::string summary) {
  domain::CriterionEvidenceDraft d;
  d.criterion_id = std::move(criterion);
  d.kind = "observation";
  d.summary = std::move(summary);
  d.source_uri = "file:///ci.log";
  return d;
}

// The criterion of a draft, satisfied with the draft's evidence captured at `at`.
inline domain::CompletionCriterion SatisfiedBy(const domain::CriterionEvidenceDraft& d,
                                               platform::time::Instant at) {
  domain::CompletionCriterion c;
  c.criterion_id = d.criterion_id;
  c.description = "criterion " + d.criterion_id;
  c.status = "satisfied";
  c.updated_at = at;
  domain::Evidence e;
  e.evidence_id = "ev-" + d.criterion_id;
  e.kind = d.kind;
  e.summary = d.summary;
  e.captured_at = at;
  e.source_uri = d.source_uri;
  e.content_hash = d.content_hash;
  c.evidence.push_back(e);
  return c;
}

// The request normalisation in Python: norm(v) drops a zero fraction from the timestamps under
// the normalised keys. The oracle scripts below start with it.
inline constexpr std::string_view kPythonNorm = R"py(
import hashlib, json, re, sys
KEYS = {"captured_at", "created_at", "detected_at", "generated_at", "occurred_at",
        "recorded_at", "resolved_at", "started_at", "status_changed_at", "terminal_at",
        "transaction_from", "transaction_to", "updated_at", "valid_from", "valid_to"}
WHOLE = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)\.000000Z$")
def norm(v, key=None):
    if isinstance(v, dict):
        return {k: norm(x, k) for k, x in v.items()}
    if isinstance(v, list):
        return [norm(x) for x in v]
    if key in KEYS and isinstance(v, str):
        m = WHOLE.match(v)
        if m:
            return m.group(1) + "Z"
    return v
)py";

// The state hash and the digests of the item snapshots, from Python: argv holds the goal
// snapshot, the arrays of memory and subgoal snapshots, the progress and the working state.
inline constexpr std::string_view kStateHashScript = R"py(
def text(v):
    return json.dumps(v, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
def digest(v):
    return hashlib.sha256(text(v).encode("utf-8")).hexdigest()
goal, memories, subgoals, progress, working = (json.loads(a) for a in sys.argv[1:6])
state = {"goal": goal, "memories": memories, "completed_subgoals": subgoals,
         "progress": progress, "working_state": working}
print(digest(norm(state)))
for item in memories + subgoals:
    print(digest(item))
)py";

struct OracleHashes {
  std::string state;
  std::vector<std::string> items;  // memories, then subgoals
};

inline OracleHashes PythonStateHash(const std::string& goal,
                                    const std::vector<std::string>& memories,
                                    const std::vector<std::string>& subgoals,
                                    const std::string& progress, const std::string& working) {
  auto array = [](const std::vector<std::string>& texts) {
    std::string out = "[";
    for (size_t i = 0; i < texts.size(); ++i) out += (i ? "," : "") + texts[i];
    return out + "]";
  };
  std::optional<std::string> out =
      platform::oracle::RunPython(std::string(kPythonNorm) + std::string(kStateHashScript),
                                  {goal, array(memories), array(subgoals), progress, working});
  EXPECT_TRUE(out) << "python3 failed";
  OracleHashes hashes;
  if (!out) return hashes;
  std::vector<std::string> lines = platform::oracle::Lines(*out);
  if (lines.empty()) return hashes;
  hashes.state = lines[0];
  hashes.items.assign(lines.begin() + 1, lines.end());
  return hashes;
}

}  // namespace darovidiz::service::checkpoint_testing
