#include "acp/route/computer_binding_alias.h"

#include <algorithm>
#include <array>
#include <set>

#include "platform/text/ascii.h"

namespace darovidiz::acp {
namespace {

constexpr std::array<std::string_view, 6> kPairedFlags = {
    "--computer-bridge", "--computer-host",     "--question-bridge",
    "--question-host",   "--mcp-config-bridge", "--mcp-config-host"};
constexpr std::array<std::string_view, 5> kInteractionPrefixes = {
    "--question-bridge=", "--question-host=", "--mcp-config-bridge=", "--mcp-config-host=",
    "--interaction-only="};
constexpr std::array<std::string_view, 4> kComputerPrefixes = {
    "--computer-bridge=", "--computer-host=", "--computer-only=", "--binding-only="};

using platform::text::EqualFoldAscii;

// A flag of another bridge or its host (the private, browser or any later bridge): its value
// leaves with it.
bool OtherBridgeFlag(std::string_view a) {
  if (a == "--host") return true;
  if (!a.starts_with("--") || a.size() <= 2) return false;
  return a.ends_with("-bridge") || a.ends_with("-host");
}

// The same flag written with "=".
bool OtherBridgeAssignment(std::string_view a) {
  const size_t eq = a.find('=');
  return eq != std::string_view::npos && OtherBridgeFlag(a.substr(0, eq));
}

// A variable no binding server needs: a capability of the daemon's MCP surfaces or bridges, or
// a runtime context, names compared in upper case.
bool BroaderVariable(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) c = platform::text::AsciiUpper(c);
  for (std::string_view prefix :
       {"VANTOREL_MCP_CAPABILITY", "VANTOREL_BROWSER_", "VANTOREL_COMPUTER_", "VANTOREL_QUESTION_",
        "VANTOREL_MCP_CONFIG_"}) {
    if (upper.starts_with(prefix)) return true;
  }
  return upper.find("RUNTIME_CONTEXT") != std::string::npos;
}

template <size_t N>
bool OneOf(const std::array<std::string_view, N>& set, std::string_view s) {
  for (std::string_view x : set) {
    if (x == s) return true;
  }
  return false;
}

template <size_t N>
bool StartsWithOneOf(const std::array<std::string_view, N>& set, std::string_view s) {
  for (std::string_view x : set) {
    if (s.starts_with(x)) return true;
  }
  return false;
}

}  // namespace

errors::Result<MCPServerStdio> ComputerBindingAliasDescriptor(const MCPServerStdio& session) {
  if (session.name != kSessionServerName || session.authority_digest.empty()) {
    return errors::Fail("acp: binding alias requires an owned Vantorel descriptor");
  }
  DZ_TRY(session.Validate());
  MCPServerStdio alias;
  alias.name = std::string(kBindingServerName);
  alias.command = session.command;
  alias.authority_digest = session.authority_digest;
  std::set<std::string_view> met;
  const std::vector<std::string>& args = session.args;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--binding-only")
      return errors::Fail("acp: ordinary descriptor is already binding-only");
    if (a == "--interaction-only") {
      return errors::Fail("acp: interaction-only descriptor cannot supply a binding alias");
    }
    if (a == "--computer-only") {
      if (!met.insert("--computer-only").second) {
        return errors::Fail("acp: duplicate computer-only argument");
      }
      continue;
    }
    if (OneOf(kPairedFlags, a)) {
      const bool last = i + 1 == args.size();
      if (met.contains(a) || last || (args[i + 1].size() >= 2 && args[i + 1].starts_with("--"))) {
        return errors::Fail("acp: malformed computer binding alias arguments");
      }
      met.insert(*std::find(kPairedFlags.begin(), kPairedFlags.end(), a));
      ++i;
      continue;
    }
    if (StartsWithOneOf(kInteractionPrefixes, a)) {
      return errors::Fail("acp: ambiguous interaction binding alias argument");
    }
    if (StartsWithOneOf(kComputerPrefixes, a)) {
      return errors::Fail("acp: ambiguous computer binding alias argument");
    }
    // Every other bridge and host pair stays with the session descriptor too.
    if (OtherBridgeFlag(a)) {
      const bool last = i + 1 == args.size();
      if (last || (args[i + 1].size() >= 2 && args[i + 1].starts_with("--"))) {
        return errors::Fail("acp: malformed computer binding alias arguments");
      }
      ++i;
      continue;
    }
    if (OtherBridgeAssignment(a)) {
      return errors::Fail("acp: ambiguous interaction binding alias argument");
    }
    alias.args.push_back(a);
  }
  auto pair_met = [&](std::string_view a, std::string_view b) {
    return met.contains(a) == met.contains(b);
  };
  if (!pair_met("--computer-bridge", "--computer-host")) {
    return errors::Fail("acp: incomplete computer binding alias arguments");
  }
  if (!pair_met("--question-bridge", "--question-host") ||
      !pair_met("--mcp-config-bridge", "--mcp-config-host")) {
    return errors::Fail("acp: incomplete interaction binding alias arguments");
  }
  bool computer_capability = false;
  for (const MCPEnvironmentVariable& e : session.env) {
    if (EqualFoldAscii(e.name, "VANTOREL_QUESTION_CAPABILITY") ||
        EqualFoldAscii(e.name, "VANTOREL_MCP_CONFIG_CAPABILITY")) {
      continue;
    }
    if (EqualFoldAscii(e.name, "VANTOREL_COMPUTER_CAPABILITY")) {
      if (e.value.empty()) return errors::Fail("acp: empty computer capability");
      computer_capability = true;
      continue;
    }
    if (BroaderVariable(e.name)) continue;
    alias.env.push_back(e);
  }
  if (computer_capability != met.contains("--computer-bridge") ||
      (met.contains("--computer-only") && !computer_capability)) {
    return errors::Fail("acp: incomplete computer binding alias capability");
  }
  alias.args.push_back("--binding-only");
  return alias;
}

}  // namespace darovidiz::acp
