// The Claude model and effort controls of a session: when a change goes through the Claude SDK's
// proved model controls, what a snapshot must show for such a change, and which selections may
// go with an explicit Claude model.
#pragma once

#include <string_view>
#include <vector>

#include "acp/config/config_options.h"
#include "acp/supervisor/supervisor.h"

namespace darovidiz::acp {

// The id is "model" on a Claude session whose connection's launch carries the proved SDK model
// controls and whose route takes instructions by the reviewed Claude addendum.
bool ClaudeSDK306ModelMutation(const SessionState& state, std::string_view id);
// The model row has this id, is a select of 1 to 256 values, and the string value is one of them.
bool ClaudeSDK306ModelOptionAllows(const std::vector<ConfigOption>& rows, std::string_view id,
                                   const ConfigScalar& value);
// The row of this id is "effort", a select of 1 to 16 values holding the string value, and the
// "model" row is a select with a non-empty current value.
bool ClaudeSDK306EffortOptionAllows(const std::vector<ConfigOption>& rows, std::string_view id,
                                    const ConfigScalar& value);
// With an explicit Claude model among the selections: it is the only one and a valid explicit id,
// and every other selection is a mode other than "auto" or Ultracode off.
errors::Status ValidateClaudeExplicitModelSelections(const std::vector<ConfigValue>& selections);
// The acknowledgement's _meta echoes the explicit model: {"schema_version": 1, "model_id": id}
// exactly, the number written 1, in a result without a repeated member name.
bool ClaudeExplicitModelAcknowledged(std::string_view raw, std::string_view id);

}  // namespace darovidiz::acp
