// Helpers of the checkpoint and resume tests: JSON texts in and out, refusals with their
// current versions and metadata, and sample records.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/fault.h"
#include "internal/canonical/canonical.h"
#include "internal/domain/checkpoint.h"
#include "internal/domain/goal.h"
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

}  // namespace darovidiz::service::checkpoint_testing
