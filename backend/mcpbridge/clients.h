// The clients of the browser, computer, question and MCP configuration bridges in the mcp
// process, each on the shared client frame. The browser client opens pages, reports memory
// activity, searches the main context and reads the session's thread; the question client asks
// the user and polls until answered; the configuration client relays proposals and renames; the
// computer client posts a request and re-posts it until the desktop has settled it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string_view>

#include "mcpbridge/frame.h"
#include "mcpserver/memory_activity.h"
#include "mcpserver/readiness.h"
#include "mcpserver/server.h"

namespace darovidiz::mcpbridge {

using mcpserver::CallContext;
using mcpserver::Scope;

inline const errors::Error kErrBrowserUnavailable = errors::Error("browser bridge unavailable");
inline const errors::Error kErrInvalidBrowserResponse = errors::Error("invalid browser response");
inline constexpr size_t kBrowserOpenReplyBound = 8192;
inline const errors::Error kErrInvalidMemoryObservation =
    errors::Error("invalid memory observation");
inline const errors::Error kErrMemoryObservationUnavailable =
    errors::Error("memory observation unavailable");
inline const errors::Error kErrInvalidMemoryObservationResponse =
    errors::Error("invalid memory observation response");
inline const errors::Error kErrInvalidMemoryOperation = errors::Error("invalid memory operation");
inline const errors::Error kErrMainContextUnavailable =
    errors::Error("Main context bridge unavailable");
inline const errors::Error kErrInvalidMainContextResponse =
    errors::Error("invalid Main context response");
inline const errors::Error kErrInvalidThreadLimit =
    errors::Error("invalid Vantorel Thread turn limit");
inline const errors::Error kErrThreadUnavailable =
    errors::Error("Vantorel Thread bridge unavailable");
inline const errors::Error kErrInvalidThreadResponse =
    errors::Error("invalid Vantorel Thread response");
inline const errors::Error kErrComputerUnavailable = errors::Error("computer bridge unavailable");
inline const errors::Error kErrQuestionUnavailable = errors::Error("question bridge unavailable");
inline const errors::Error kErrMCPConfigUnavailable =
    errors::Error("MCP configuration unavailable");

class BrowserClient final : public mcpserver::BrowserHost,
                            public mcpserver::MemoryObserver,
                            public mcpserver::MainContextHost,
                            public mcpserver::ThreadHost {
 public:
  static errors::Result<std::shared_ptr<BrowserClient>> New(std::string_view base_url,
                                                            std::string_view capability);
  errors::Result<canonical::Value> OpenBrowser(const CallContext& ctx, const Scope& scope,
                                               const canonical::Object& args) override;
  errors::Result<std::string> BeginMemory(const CallContext& ctx, std::string_view tool,
                                          const mcpserver::MemoryOrigin& origin) override;
  errors::Status CompleteMemory(const CallContext& ctx, std::string_view token,
                                const publicactivity::Memory& memory) override;
  // The scope is not sent: the capability stands for it.
  errors::Result<canonical::Value> SearchMainContext(
      const CallContext& ctx, const Scope& scope,
      const mcpserver::MainContextQuery& query) override;
  errors::Result<canonical::Value> ReadThread(const CallContext& ctx, const Scope& scope,
                                              const mcpserver::ThreadQuery& query) override;

 private:
  explicit BrowserClient(ClientFrame frame) : frame_(std::move(frame)) {}
  errors::Result<canonical::Object> MemoryCall(const CallContext& ctx, std::string_view route,
                                               const canonical::Value& payload);
  ClientFrame frame_;
};

// Both offer their bridge's base URL and capability, from which the tool list's readiness
// record is made.
class ComputerClient final : public mcpserver::ComputerHost, public mcpserver::BridgeEndpoint {
 public:
  static errors::Result<std::shared_ptr<ComputerClient>> New(std::string_view base_url,
                                                             std::string_view capability);
  errors::Result<canonical::Value> ExecuteComputer(const CallContext& ctx, const Scope& scope,
                                                   const canonical::Object& args) override;
  std::string BridgeBaseURL() const override { return frame_.base_url; }
  std::string BridgeCapability() const override { return frame_.capability; }

 private:
  explicit ComputerClient(ClientFrame frame) : frame_(std::move(frame)) {}
  ClientFrame frame_;
};

// How long a question its turn cancelled waits for the agent to cancel the call before it is
// answered "cancelled".
inline constexpr std::chrono::seconds kCancelledQuestionGrace{2};

class QuestionClient final : public mcpserver::QuestionHost,
                             public mcpserver::BridgeEndpoint,
                             public std::enable_shared_from_this<QuestionClient> {
 public:
  static errors::Result<std::shared_ptr<QuestionClient>> New(std::string_view base_url,
                                                             std::string_view capability);
  errors::Result<canonical::Value> AskUser(const CallContext& ctx, const Scope& scope,
                                           const canonical::Object& args) override;
  std::string BridgeBaseURL() const override { return frame_.base_url; }
  std::string BridgeCapability() const override { return frame_.capability; }

 private:
  explicit QuestionClient(ClientFrame frame) : frame_(std::move(frame)) {}
  // Tells the bridge whether the agent was given the answer (or skip) its question read: the
  // answer's receipt, or its withdrawal (the call was given up before its answer was written).
  void Settle(std::string_view body, std::string_view request_id, bool answered) const;
  ClientFrame frame_;
};

inline const errors::Error kErrSessionRenameUnavailable =
    errors::Error("session rename unavailable");
inline const errors::Error kErrInvalidMCPResponse = errors::Error("invalid MCP response");
inline constexpr std::string_view kSessionRenameCapability = "vantorel-session-rename-v1";

class MCPConfigClient final : public mcpserver::MCPConfigHost, public mcpserver::SessionRenameHost {
 public:
  static errors::Result<std::shared_ptr<MCPConfigClient>> New(std::string_view base_url,
                                                              std::string_view capability);
  errors::Result<canonical::Value> ConfigureMCP(const CallContext& ctx, const Scope& scope,
                                                const canonical::Object& args) override;
  errors::Result<canonical::Value> ListMCPServers(const CallContext& ctx, const Scope& scope,
                                                  const canonical::Object& args) override;

  // Asks the bridge's capabilities (at most 2 s): rename is on only when they are exactly
  // {"session_rename": "vantorel-session-rename-v1"}; any failure leaves it off. The mcp
  // subcommand calls it once, right after building the client.
  void NegotiateSessionRename(const CallContext& ctx);
  bool SessionRenameEnabled() override { return session_rename_.load(); }
  // Sends "rename" when rename was negotiated and the title passes its check; otherwise
  // kErrSessionRenameUnavailable without sending anything.
  errors::Result<canonical::Value> RenameSession(const CallContext& ctx, const Scope& scope,
                                                 const canonical::Object& args) override;

 private:
  explicit MCPConfigClient(ClientFrame frame) : frame_(std::move(frame)) {}
  // One exchange: GET "/capabilities" without a body, else POST the canonical arguments to
  // "/" + operation; a 200 reply of at most 262,144 bytes decoded canonically.
  errors::Result<canonical::Value> Call(const CallContext& ctx, std::string_view operation,
                                        const canonical::Object& args);
  ClientFrame frame_;
  std::atomic<bool> session_rename_{false};
};

}  // namespace darovidiz::mcpbridge
