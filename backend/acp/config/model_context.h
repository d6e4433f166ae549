// What runtimes report of a model's context: the window a choice or catalog entry reports in its
// "_meta" and the concrete model it resolves to, merged only while the reports agree (a model
// with malformed or conflicting reports is marked and offers no window); the patched Claude
// adapter's per-model effort controls; and the windows Devin model ids carry in their suffix.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "acp/config/config_options.h"
#include "internal/canonical/value.h"

namespace darovidiz::acp {

// The largest context capacity a runtime may report.
inline constexpr int64_t kMaxContextCapacity = 2000000000;

// A context capacity, 1 to 2,000,000,000: a native integer, an integral finite float, or a number
// kept as its text (at most 64 characters, an exponent from -64 to 64, an integral value).
std::optional<int64_t> ReportedContextInteger(const canonical::Value& v);
// The context window the "_meta" of these objects reports ("totalContextTokens", "contextLimit"
// and "vantorel_model_context_v1"."context_window_tokens"), 0 when none does; every report must
// be a capacity equal to the others. Null entries and objects without "_meta" are skipped.
Result<int64_t> ReportedModelContext(const std::vector<const canonical::Value*>& objects);
// The Claude controls of a choice ("_meta"."vantorel_claude_model_controls_v1": up to 16 unique
// selector-value efforts and a default among them, or an empty default with none); nothing when
// the member is absent, an invalid record when it is malformed.
std::optional<ClaudeModelControls> ParseClaudeModelControls(const canonical::Value& choice);
// The context metadata and Claude controls of one choice or catalog entry (id, label and
// description empty): its window, its safe resolved model id, and the invalid mark for a
// malformed or conflicting report.
ModeOption ModelChoiceMetadata(const canonical::Value& object);
// Merges a report into a model or choice: conflicting or invalid reports leave it marked invalid
// with no window; agreeing ones fill in what it lacks. The resolved id is never cleared.
void MergeModelContext(Model& model, const ModeOption& reported);
void MergeModelContext(ModeOption& choice, const ModeOption& reported);
// The model with its context metadata taken afresh from the model row's choice of its id.
Model ModelContextFromChoices(const std::vector<ConfigOption>& rows, Model model);
// The models with their context metadata recomputed from the rows and from the result's
// "models"."availableModels" entries (an entry listed twice marks its model); unchanged when the
// result does not decode.
std::vector<Model> SessionModelContexts(std::string_view raw_result,
                                        const std::vector<ConfigOption>& rows,
                                        std::vector<Model> models);
// For "devin": a model id ending in "-<N>m" (N from 1 to 2000) reports N million tokens, merged
// as above; an N out of range marks it invalid; "fusion-" models and other ids are left alone.
// Other providers' models are unchanged.
std::vector<Model> RouteModelContexts(std::string_view provider, std::vector<Model> models);

}  // namespace darovidiz::acp
