// Provider sessions of the supervisor: what a start, resume or load gives its caller, the
// supervisor's record of a live session, the configuration a caller applies, and the inputs a
// session is opened with (framework instruction offers and receipts, stdio MCP servers).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "acp/config_options.h"
#include "acp/route.h"
#include "internal/canonical/value.h"

namespace darovidiz::acp {

class Connection;

// Instructions the daemon offers a runtime for a session; an empty text means none.
struct FrameworkInstructionOffer {
  int64_t schema_version = 0;
  std::string version;
  std::string sha256;  // of text
  std::string text;
};

// What a runtime accepted of an offer; all zero when no instructions were given.
struct FrameworkInstructionReceipt {
  int64_t schema_version = 0;
  std::string version;
  std::string sha256;
  std::string transport;
  bool applied = false;
  friend bool operator==(const FrameworkInstructionReceipt&,
                         const FrameworkInstructionReceipt&) = default;
};

// Schema 1, an identifier-shaped version, and the lower-case hex SHA-256 of a text of 1 to 8192
// bytes.
errors::Status ValidateOffer(const FrameworkInstructionOffer& offer);
// The receipt is applied, of schema 1, for the offer's version and digest, on the transport, and
// the offer itself is valid.
bool ReceiptMatches(const FrameworkInstructionReceipt& receipt,
                    const FrameworkInstructionOffer& offer, std::string_view transport);

// One stdio MCP server handed to a session.
struct MCPServerStdio {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // name, value
  std::string authority_digest;                          // not sent
};

inline constexpr size_t kMaxSessionMCPServers = 32;

// The "mcpServers" list of a session request and the digest of its JSON text; none (and an
// empty digest) for no servers; "acp: too many MCP servers" above the bound.
struct MCPPayload {
  std::optional<canonical::Array> servers;
  std::string digest;
};
errors::Result<MCPPayload> MCPServerPayload(const std::vector<MCPServerStdio>& servers);

// A configuration selection value: a string or a boolean.
using ConfigScalar = std::variant<std::string, bool>;
// Configuration selections by option id, applied in bytewise order of the ids.
using Config = std::map<std::string, ConfigScalar>;

// The public result of a start, resume or load.
struct Session {
  uint64_t model_contexts_revision = 0;
  std::string id;
  std::string provider;
  std::string profile_id;
  bool resumed = false;
  std::vector<ConfigOption> config_options;
  std::vector<Model> models;
  FrameworkInstructionReceipt framework;
  std::string mcp_digest;
};

// The supervisor's record of one live provider session. Filled completely before it is
// registered; afterwards only the configuration steps of its own caller change it.
struct SessionState {
  std::string runtime_scope;
  uint64_t runtime_generation = 0;
  Session session;
  std::shared_ptr<Connection> conn;
  Route route;  // resolved
  std::vector<ConfigOption> config_options;
  uint64_t model_catalog_revision = 0;
  uint64_t model_controls_revision = 0;
};

// Provider, NUL, profile id, NUL, provider session id.
std::string SessionKey(std::string_view provider, std::string_view profile_id,
                       std::string_view session_id);

// Every key of config names exactly one row whose current value equals the wanted one (strings
// and booleans compared exactly), and no row id repeats.
errors::Status AssertConfigAck(const std::vector<ConfigOption>& rows, const Config& config);

// The model row: the first row with id "model", "model_id" or "modelId", else the only row of
// category "model" whose id is not "provider"; nullptr when there is none (or two such rows).
const ConfigOption* ModelRow(const std::vector<ConfigOption>& rows);

}  // namespace darovidiz::acp
