// The model catalog the patched Claude adapter reports on its model row: each choice carries the
// efforts and default effort of its model, so the catalog is read from the row as a whole rather
// than proved by selecting each model; and the context window of a Claude model choice, from the
// window it reports or the bracketed million-token suffix of its id.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "acp/config/config_options.h"

namespace darovidiz::acp {

// The catalog the model row reports through its choices' Claude controls. Nothing when there is
// no model row or none of its choices carries controls (valid or not): the models are then
// proved otherwise. Once one choice carries them the catalog is claimed and is built whole, one
// model per row value in order with its efforts, default effort, label, description, context
// window and resolved model, or fails whole with an "acp: Claude ..." error: a row that is no
// select of 1 to 256 values matching its choices in number, a current model or a choice id that
// is no catalog model id, two choices of one id, a value without valid controls or listed twice,
// or a current model whose controls contradict the rows' effort selector.
Result<std::optional<std::vector<Model>>> ClaudeReportedCatalog(
    const std::vector<ConfigOption>& rows);

// The context window of a Claude model choice and whether its context metadata is invalid: the
// reported window (0 for none), checked against a bracketed million-token suffix of the choice id
// and of its resolved model id, which supplies the window when none is reported. A choice already
// marked, a window beyond 2,000,000,000, an id that is no catalog model id, a suffix naming no
// window, or two windows that differ give (0, true).
std::pair<int64_t, bool> ClaudeContextMetadata(const ModeOption& choice);

// The tokens a bracketed million-token suffix of a catalog model id names ("[2m]", "[1M]",
// "[0001m]": n million for n from 1 to 2000); 0 without a valid suffix.
int64_t ClaudeContextSuffixTokens(std::string_view id);

// A catalog model id: at most 160 bytes, a letter or digit, then letters, digits and "._:@-",
// with an optional "[<digits>m]" or "[<digits>M]" suffix.
bool ClaudeCatalogModelID(std::string_view id);

}  // namespace darovidiz::acp
