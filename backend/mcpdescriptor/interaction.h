// Owner interactions in the daemon's composition: the question authority, which binds question
// and rename grants to the live turn of an owned session, and the interaction factory, which
// either extends the next factory's descriptor with the question and configuration bridges or,
// in its interaction-only form, builds the small "vantorel_interaction" descriptor for runtimes
// whose routes accept only such a broker.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "mcpbridge/mcp_config_bridge.h"
#include "mcpbridge/question_bridge.h"
#include "mcpdescriptor/browser.h"
#include "mcpdescriptor/private_mcp.h"

namespace darovidiz::mcpdescriptor {

// The fixed texts the interaction authority digests are made of.
inline constexpr std::string_view kInteractionAuthorityScope = "darovidiz.interaction-descriptor.1";
inline constexpr std::string_view kInteractionOnlyAuthorityScope =
    "darovidiz.interaction-only-descriptor.1";
inline constexpr std::string_view kQuestionContract = "vantorel-ask-user-v1";
inline constexpr std::string_view kMCPConfigContract = "vantorel-mcp-config-v1";

inline constexpr std::string_view kInteractionServerName = "vantorel_interaction";

// What the question authority asks of the session host: the live turn of a session under a
// lease and generation.
class QuestionSessionHost {
 public:
  virtual ~QuestionSessionHost() = default;
  virtual errors::Result<std::string> QuestionTurnBinding(const CallContext& ctx,
                                                          std::string_view host_id,
                                                          std::string_view session_id,
                                                          int64_t generation,
                                                          std::string_view lease) = 0;
  virtual errors::Result<std::string> QuestionTurnKey(const CallContext& ctx,
                                                      std::string_view host_id,
                                                      std::string_view session_id,
                                                      int64_t generation,
                                                      std::string_view lease) = 0;
};

// Over the browser authority's ownership and grant checks; keeps no state of its own and never
// calls back into a bridge (the question bridge calls it under its mutex).
class QuestionAuthority final : public mcpbridge::QuestionVerifier {
 public:
  explicit QuestionAuthority(std::shared_ptr<BrowserAuthority> parent)
      : parent_(std::move(parent)) {}
  // Until the host is attached every turn check fails with kErrBrowserHostUnavailable.
  void SetHost(std::shared_ptr<QuestionSessionHost> host);

  errors::Status VerifyQuestionBinding(const CallContext& ctx, const mcpserver::Scope& scope,
                                       int64_t generation, std::string_view lease) override;
  errors::Result<std::string> QuestionTurnBinding(const CallContext& ctx,
                                                  const mcpserver::Scope& scope, int64_t generation,
                                                  std::string_view lease) override;
  errors::Result<std::string> QuestionTurnKey(const CallContext& ctx, const mcpserver::Scope& scope,
                                              int64_t generation, std::string_view lease) override;

 private:
  errors::Result<std::shared_ptr<QuestionSessionHost>> OwnedHost(const CallContext& ctx,
                                                                 const mcpserver::Scope& scope);
  std::shared_ptr<BrowserAuthority> parent_;
  std::mutex mu_;
  std::shared_ptr<QuestionSessionHost> host_;
};

// The digest that stands for the question and configuration contracts over base (the digest of
// the descriptor being extended); rename mixes the rename capability in.
errors::Result<std::string> InteractionMCPAuthorityDigest(std::string_view base, bool rename);

class InteractionMCPFactory final : public MCPDescriptorFactory {
 public:
  // The decorator: extends next's descriptor of a parent session.
  static std::unique_ptr<InteractionMCPFactory> Decorator(
      std::shared_ptr<MCPDescriptorFactory> next, mcpbridge::QuestionBridge* questions,
      mcpbridge::MCPConfigBridge* config);
  // The interaction-only form over the private factory.
  static std::unique_ptr<InteractionMCPFactory> InteractionOnly(
      std::shared_ptr<PrivateMCPDescriptorFactory> base, mcpbridge::QuestionBridge* questions,
      mcpbridge::MCPConfigBridge* config);

  errors::Result<acp::MCPServerStdio> Descriptor(const CallContext& ctx,
                                                 const MCPDescriptorRequest& request) override;

 private:
  InteractionMCPFactory() = default;
  errors::Result<acp::MCPServerStdio> InteractionOnlyBase(const MCPDescriptorRequest& request);

  std::shared_ptr<MCPDescriptorFactory> next_;
  std::shared_ptr<PrivateMCPDescriptorFactory> base_;
  mcpbridge::QuestionBridge* questions_ = nullptr;
  mcpbridge::MCPConfigBridge* config_ = nullptr;
  bool only_ = false;
};

}  // namespace darovidiz::mcpdescriptor
