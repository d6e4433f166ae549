// The Codex native reader over the Codex read client of the verified Codex bundle: every call a
// fresh app-server read (acp/readers), its results handed to the provider in the provider's
// own records; and the reader factory the composed provider is given.
#pragma once

#include <memory>

#include "acp/readers/claude_history.h"
#include "acp/readers/codex_app_server.h"
#include "sessionhost/provider/native_readers.h"

namespace darovidiz::sessionhost::provider {

class AppServerCodexReader final : public CodexNativeReader {
 public:
  explicit AppServerCodexReader(std::unique_ptr<acp::CodexAppServerClient> client)
      : client_(std::move(client)) {}
  Result<CodexThreadPage> ListThreads(const sync::Context& ctx, int limit,
                                      std::string_view cursor) override;
  Result<CodexLegacyThread> ReadThread(const sync::Context& ctx, std::string_view id,
                                       int turn_limit) override;
  Result<std::vector<CodexSkill>> ListSkills(const sync::Context& ctx) override;
  Result<CodexRateLimits> ReadRateLimits(const sync::Context& ctx) override;
  Result<CodexAccountIdentity> ReadAccountIdentity(const sync::Context& ctx) override;
  std::string ImportSourceDigest() override { return client_->CodexImportSourceDigest(); }
  std::string ImportCatalogDigest() override { return client_->CodexImportCatalogDigest(); }
  Result<CodexThreadPage> ListImportThreads(const sync::Context& ctx, int limit,
                                            std::string_view cursor) override;
  Result<CodexImportThread> ReadImportThread(const sync::Context& ctx, std::string_view id,
                                             int turn_limit) override;
  acp::CodexReadClient* ReadClient() override { return client_.get(); }

 private:
  std::unique_ptr<acp::CodexAppServerClient> client_;
};

// Builds the Codex reader of a bundle with the given client options (the build's reviewed
// native version unless set; without one every Codex read is unsupported), the Claude reader of
// a bundle with the Claude reader options (the build's reviewed adapter and SDK versions unless
// set), and hands out the Grok and OpenCode import readers it is given.
class AppServerReaderFactory final : public NativeReaderFactory {
 public:
  explicit AppServerReaderFactory(acp::CodexClientOptions options = {},
                                  acp::ClaudeReaderOptions claude = {})
      : options_(std::move(options)), claude_(std::move(claude)) {}
  Result<std::unique_ptr<CodexNativeReader>> NewCodexReader(
      const acp::LoadedBundle& bundle) override;
  Result<std::unique_ptr<ClaudeNativeReader>> NewClaudeReader(
      const acp::LoadedBundle& bundle) override;
  GrokImportReader* Grok() override { return grok_; }
  OpenCodeImportReader* OpenCode() override { return opencode_; }
  // The Grok and OpenCode import readers the factory hands out (not owned; none by default).
  void SetImportReaders(GrokImportReader* grok, OpenCodeImportReader* opencode) {
    grok_ = grok;
    opencode_ = opencode;
  }

 private:
  acp::CodexClientOptions options_;
  acp::ClaudeReaderOptions claude_;
  GrokImportReader* grok_ = nullptr;
  OpenCodeImportReader* opencode_ = nullptr;
};

}  // namespace darovidiz::sessionhost::provider
