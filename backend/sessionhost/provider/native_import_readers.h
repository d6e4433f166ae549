// The Claude, Grok and OpenCode import readers of the provider: the Claude one over the history
// client of the verified Claude bundle, the Grok one over the supervisor's live connection of the
// route (acp/readers), the OpenCode one refusing every route.
#pragma once

#include <memory>

#include "acp/readers/claude_history.h"
#include "acp/readers/grok_import.h"
#include "sessionhost/provider/native_readers.h"

namespace darovidiz::sessionhost::provider {

// Every call one history process of the client (acp/readers), its results in the provider's
// records.
class SDKClaudeReader final : public ClaudeNativeReader {
 public:
  explicit SDKClaudeReader(std::unique_ptr<acp::ClaudeReadClient> client)
      : client_(std::move(client)) {}
  std::string SourceDigest() override { return client_->ClaudeImportSourceDigest(); }
  std::string CatalogDigest() override { return client_->ClaudeImportCatalogDigest(); }
  Result<ClaudeSessionPage> ListSessions(const sync::Context& ctx, int limit,
                                         std::string_view cursor) override;
  Result<ClaudeImportSession> ReadSession(const sync::Context& ctx, std::string_view id) override;

 private:
  std::unique_ptr<acp::ClaudeReadClient> client_;
};

class SupervisorGrokReader final : public GrokImportReader {
 public:
  SupervisorGrokReader(acp::Supervisor* supervisor, acp::GrokImportRelease release)
      : reader_(supervisor, std::move(release)) {}
  std::string SourceDigest(const acp::Route& route) override;
  std::string CatalogDigest(const acp::Route& route) override;
  Result<GrokSessionPage> ListSessions(const sync::Context& ctx, int limit, std::string_view cursor,
                                       const acp::Route& route) override;
  Result<GrokImportSession> ReadSession(const sync::Context& ctx, std::string_view id,
                                        const acp::Route& route) override;

 private:
  acp::GrokImportReader reader_;
};

class RefusingOpenCodeReader final : public OpenCodeImportReader {
 public:
  std::string ImportDigest(const acp::Route& route) override;
  Result<OpenCodeSessionPage> ListSessions(const sync::Context& ctx, int limit,
                                           std::string_view cursor,
                                           const acp::Route& route) override;
  Result<OpenCodeImportSession> ReadSession(const sync::Context& ctx, std::string_view id,
                                            const acp::Route& route) override;
};

}  // namespace darovidiz::sessionhost::provider
