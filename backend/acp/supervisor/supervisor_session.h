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

#include "acp/connection/config_options.h"
#include "acp/route/framework_prompt.h"
#include "acp/route/mcp.h"
#include "acp/route/route.h"
#include "internal/canonical/value.h"

namespace darovidiz::acp {

class Connection;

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
