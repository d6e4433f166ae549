// The chat title request of a turn: a one-turn token the agent echoes around the title it
// proposes for the conversation.
#pragma once

#include <optional>
#include <string>

#include "platform/errors/errors.h"

namespace darovidiz::acp {

namespace errors = platform::errors;

struct SessionTitleRequest {
  std::string token;  // 32 lower-case hex characters
};

// An absent request passes; a present one needs a token of 32 lower-case hex characters ("acp:
// invalid session title request").
errors::Status ValidateSessionTitleRequest(const std::optional<SessionTitleRequest>& request);

// The text of the title request block; none for an absent or invalid request.
std::optional<std::string> SessionTitleRequestBlockText(
    const std::optional<SessionTitleRequest>& request);

}  // namespace darovidiz::acp
