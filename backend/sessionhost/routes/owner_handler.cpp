// The owner header: proof that a request comes from the desktop owner.
#include <any>

#include "platform/crypto/crypto.h"
#include "sessionhost/routes/routes.h"

namespace darovidiz::sessionhost::routes {

namespace {

namespace sync = platform::sync;

// The label mixed into the owner proof; the desktop client uses the same 39 bytes.
constexpr std::string_view kOwnerLabel = "vantorel-claude-explicit-model-owner-v1";
static_assert(kOwnerLabel.size() == 39);

// The key of the owner flag in a request's context.
const char kOwnerKey = 0;

bool UsableToken(std::string_view token) {
  if (token.size() != 43) return false;
  for (char c : token) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Equal length compared over every byte, whatever differs first.
bool SameBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  }
  return diff == 0;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

class OwnerHandler final : public http::Handler {
 public:
  OwnerHandler(std::shared_ptr<http::Handler> next, std::string expected)
      : next_(std::move(next)), expected_(std::move(expected)) {}

  void Serve(const http::Request& request, http::Response& response) override {
    int count = 0;
    std::string_view value;
    for (const http::HeaderField& f : request.headers) {
      if (EqualFold(f.name, kOwnerHeader)) {
        ++count;
        value = f.value;
      }
    }
    const bool owner = !expected_.empty() && count == 1 && SameBytes(value, expected_);
    http::Request clone = request;
    std::erase_if(clone.headers,
                  [](const http::HeaderField& f) { return EqualFold(f.name, kOwnerHeader); });
    clone.context = sync::WithValue(request.context, &kOwnerKey, owner);
    next_->Serve(clone, response);
  }

 private:
  std::shared_ptr<http::Handler> next_;
  std::string expected_;  // never logged
};

}  // namespace

std::string ClaudeExplicitModelOwnerValue(std::string_view desktop_token) {
  if (!UsableToken(desktop_token)) return "";
  const auto mac = platform::crypto::HMACSHA256(desktop_token, kOwnerLabel);
  return platform::crypto::HexEncode(
      std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

std::shared_ptr<http::Handler> ClaudeExplicitModelOwnerHandler(
    std::shared_ptr<http::Handler> handler, std::string_view desktop_token) {
  return std::make_shared<OwnerHandler>(std::move(handler),
                                        ClaudeExplicitModelOwnerValue(desktop_token));
}

bool ClaudeExplicitModelOwner(const sync::Context& ctx) {
  const std::any* v = ctx.Value(&kOwnerKey);
  if (v == nullptr) return false;
  const bool* flag = std::any_cast<bool>(v);
  return flag != nullptr && *flag;
}

}  // namespace darovidiz::sessionhost::routes
