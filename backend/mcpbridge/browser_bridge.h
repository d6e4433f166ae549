// The browser bridge: the mcp process of an agent session asks the desktop application to open
// a page. The bridge only queues the request; the desktop lists the queue (Pending) and reports
// what it did (Ack). Grants are kept under the SHA-256 of their capability.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "mcpbridge/frame.h"
#include "mcpserver/memory_activity.h"
#include "mcpserver/server.h"
#include "platform/time/time.h"
#include "publicactivity/publicactivity.h"

namespace darovidiz::mcpbridge {

using mcpserver::CallContext;
using mcpserver::Scope;

class BrowserVerifier {
 public:
  virtual ~BrowserVerifier() = default;
  // Whether the session identity, generation and lease are still current.
  virtual errors::Status VerifyBrowserGrant(const CallContext& ctx, const Scope& scope,
                                            int64_t generation, std::string_view lease) = 0;
  // Whether a queued request may still be delivered to the desktop.
  virtual errors::Status VerifyBrowserDelivery(const CallContext& ctx, const Scope& scope,
                                               int64_t generation) = 0;
};

// Offered by a browser verifier that records the memory activity of the session's live turn.
class MemoryActivityReceiver {
 public:
  virtual ~MemoryActivityReceiver() = default;
  // Starts an activity; the token (48 characters) names it afterwards.
  virtual errors::Result<std::string> BeginMemoryActivity(
      const CallContext& ctx, const Scope& scope, int64_t generation, std::string_view lease,
      std::string_view operation, const mcpserver::MemoryOrigin& origin) = 0;
  virtual errors::Status CompleteMemoryActivity(const CallContext& ctx, const Scope& scope,
                                                int64_t generation, std::string_view lease,
                                                std::string_view token,
                                                const publicactivity::Memory& memory) = 0;
};

struct BrowserRequestRecord {
  std::string request_id;
  std::string session_id;
  std::string workspace_id;
  std::string url;
  std::string status;  // "queued", "opened" or "failed"

  // {"request_id","session_id","workspace_id","url","status"} in that order.
  std::string JSON() const;
};

inline constexpr size_t kBrowserGrantCap = 256;
inline constexpr size_t kBrowserEntryCap = 128;
inline constexpr size_t kBrowserOpenBound = 8192;
// Memory tokens and begin calls waiting for the session host, together, stay below this.
inline constexpr size_t kMemoryTokenCap = 128;
inline constexpr size_t kMemoryBodyBound = 1024;
inline constexpr size_t kSearchBodyBound = 2048;
inline constexpr size_t kSearchReplyBound = 8192;
inline constexpr size_t kThreadReplyBound = 65536;
inline constexpr size_t kMemoryTokenLength = 48;

class BrowserBridge {
 public:
  // clock: the system clock when null.
  static errors::Result<std::unique_ptr<BrowserBridge>> New(
      std::shared_ptr<BrowserVerifier> verifier, const platform::time::Clock* clock = nullptr);
  ~BrowserBridge();
  std::string URL() const;
  void Close();

  errors::Result<std::string> GrantStable(const CallContext& ctx, std::string_view authority,
                                          int64_t generation, std::string_view lease,
                                          const Scope& scope);
  std::vector<BrowserRequestRecord> Pending(const CallContext& ctx);
  errors::Status Ack(const CallContext& ctx, std::string_view request_id, std::string_view status);

  class Handler;

 private:
  BrowserBridge() = default;
  void Serve(const http::Request& request, http::Response& response);
  struct Grant {
    Scope scope;
    int64_t generation = 0;
    std::string lease;
    std::string authority;
    platform::time::Instant expires;
  };
  struct Entry {
    BrowserRequestRecord request;
    Grant grant;
    std::string key;
    platform::time::Instant expires;
    uint64_t serial = 0;  // tells a replaced entry apart
  };
  struct MemoryToken {
    std::string capability_digest;  // of the capability that began the activity
    Grant grant;
    platform::time::Instant expires;
  };
  // The request admission every route shares; false when the answer is written.
  bool Admit(const http::Request& request, http::Response& response, std::string* digest,
             Grant* grant);
  void Open(const http::Request& request, http::Response& response, const Grant& grant);
  void Memory(const http::Request& request, http::Response& response, const std::string& digest,
              const Grant& grant);
  void Search(const http::Request& request, http::Response& response, const Grant& grant);
  void Thread(const http::Request& request, http::Response& response, const std::string& digest,
              const Grant& grant);
  bool CurrentThreadGrant(const CallContext& ctx, const std::string& digest, const Grant& grant);
  static bool SameMemoryGrant(const Grant& a, const Grant& b);
  void PruneLocked();
  void PruneRevoked(const CallContext& ctx);

  const platform::time::Clock* clock_ = nullptr;
  std::unique_ptr<platform::time::SystemClock> own_clock_;
  std::shared_ptr<BrowserVerifier> verifier_;
  std::unique_ptr<Listener> listener_;
  std::mutex mu_;
  std::map<std::string, Grant> grants_;      // by capability digest
  std::map<std::string, std::string> keys_;  // stable key -> capability
  std::map<std::string, Entry> entries_;     // by request id
  std::map<std::string, MemoryToken> memory_tokens_;
  size_t memory_reservations_ = 0;
  uint64_t next_serial_ = 1;
};

}  // namespace darovidiz::mcpbridge
