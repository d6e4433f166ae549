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
#include "mcpserver/server.h"
#include "platform/time/time.h"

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
  uint64_t next_serial_ = 1;
};

}  // namespace darovidiz::mcpbridge
