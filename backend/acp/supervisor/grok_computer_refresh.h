// The in-place refresh of a retained Grok Build session's Computer descriptor: when a turn's
// servers differ from the ones the session was given only in the rotated capability values of
// its one Computer-capable descriptor, the runtime is told the new servers and asked for their
// state every 50 ms until its computer server reports the new bridge marker.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acp/route/mcp.h"
#include "platform/errors/errors.h"

namespace darovidiz::acp {

inline const Err kErrGrokComputerAcceptanceUnavailable =
    Err("acp: exact retained Grok Computer descriptor acceptance unavailable");

// The readiness marker of a Computer-capable descriptor's bridge: the digest of the computer
// label, the value after its one "--computer-bridge" and its VANTOREL_COMPUTER_CAPABILITY
// (spelled exactly so); none when any of that is missing, repeated or refused.
std::optional<std::string> GrokComputerMarker(const MCPServerStdio& server);
// The same for the question bridge; empty (and valid) when the descriptor has neither its
// address nor its capability.
std::optional<std::string> GrokQuestionMarker(const MCPServerStdio& server);

// The name and new computer marker of the one Computer-capable descriptor when requested differs
// from retained in nothing but its computer and question capability values (same length,
// order, names, commands, arguments, other variables and authorities); none otherwise.
std::optional<std::pair<std::string, std::string>> GrokComputerRotation(
    const std::vector<MCPServerStdio>& retained, const std::vector<MCPServerStdio>& requested);

// Whether a listing result shows the refreshed server ready on the new bridge: exactly one server
// of that name, enabled, "ready", needing no auth or setup, with exactly one enabled
// "vantorel_computer_observe" tool whose readiness marker is the computer marker and the
// question marker.
bool GrokComputerReady(std::string_view raw, std::string_view name, std::string_view marker,
                       std::string_view question_marker);

}  // namespace darovidiz::acp
