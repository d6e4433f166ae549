// The MCP start-up exchange of the connection test, apart for the tests of its read rules.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/process/process.h"
#include "platform/sync/context.h"

namespace darovidiz::mcpregistry {

// Sends initialize, the initialized notification and up to eight tools/list pages over in, reads
// the answers from out; the tool names in the order listed.
platform::errors::Result<std::vector<std::string>> ProbeProtocol(const platform::sync::Context& ctx,
                                                                 platform::process::Stream& in,
                                                                 platform::process::Stream& out);

// The only variables of the daemon's own environment that a started MCP server inherits.
inline constexpr std::array<std::string_view, 8> kFixedChildVariables = {
    "PATH", "SystemRoot", "WINDIR", "HOME", "USERPROFILE", "TEMP", "TMP", "TMPDIR"};

// "NAME=value" for each of PATH, SystemRoot, WINDIR, HOME, USERPROFILE, TEMP, TMP and TMPDIR that
// is set, in this order: the whole inherited part of a started server's environment.
std::vector<std::string> FixedChildEnvironment(
    const std::function<std::optional<std::string>(std::string_view)>& lookup);

}  // namespace darovidiz::mcpregistry
