/*
 * Checks a turn's speed request against its model, and the form of short tokens, without keeping
 * any state.
 */
#include "sessionhost/host/models/model_controls.h"

#include <algorithm>
#include <set>

#include "acp/config/patterns.h"
#include "sessionhost/host_errors.h"

namespace darovidiz::sessionhost::host {

errors::Status ValidateModelSpeed(std::string_view host_id, const ModelCapability& model,
                                  const TurnRequest& request) {
  const auto refuse = [] { return errors::Fail(kErrInvalidRequest); };
  if (!request.speed) {
    if (request.fast && !model.fast) return refuse();
    return {};
  }
  const std::string& speed = *request.speed;
  if (speed != "normal" && speed != "fast" && speed != "ultrafast") return refuse();
  if (request.fast && speed != "fast") return refuse();
  if (host_id != "codex") return refuse();
  if (std::find(model.speeds.begin(), model.speeds.end(), speed) != model.speeds.end()) return {};
  // A model that lists speeds is bound by its list: with only "fast" listed, "normal" is refused
  // here.
  if (!model.speeds.empty()) return refuse();
  if (speed == "normal" || (speed == "fast" && model.fast)) return {};
  return refuse();
}

bool PrintableToken(std::string_view s) {
  if (s.empty() || s.size() > 160) return false;
  for (char c : s) {
    // Bytes from 0x80 up fail whether char is signed (below '!') or unsigned (above '~').
    if (c < '!' || c > '~') return false;
  }
  return true;
}

}  // namespace darovidiz::sessionhost::host
