// The sealed secrets file beside the registry: AES-256-GCM under the key the daemon derives at
// every start, a fresh nonce per write, the plaintext a sorted JSON object of names to values.
#include <openssl/crypto.h>

#include "acp/artifacts/record_json.h"
#include "mcpregistry/json_form.h"
#include "mcpregistry/registry.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/file.h"
#include "platform/fs/path.h"

namespace darovidiz::mcpregistry {
namespace {

namespace fs = platform::fs;
namespace crypto = platform::crypto;

// The associated data of every sealed secrets file (23 bytes).
constexpr std::string_view kSecretsLabel = "vantorel-mcp-secrets-v1";
static_assert(kSecretsLabel.size() == 23);
constexpr size_t kNonceBytes = 12;

// Overwrites a buffer that held secret values before it is released.
struct Wiped {
  std::string bytes;
  ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

std::string EncodeSecrets(const std::map<std::string, std::string>& secrets) {
  JSONForm w(false);
  w.BeginObject();
  for (const auto& [name, value] : secrets) w.Key(name).String(value);
  w.EndObject();
  return w.Take();
}

}  // namespace

Status Registry::ConfigureSecretKey(std::string_view key) {
  std::lock_guard lock(mu_);
  if (key_) OPENSSL_cleanse(key_->data(), key_->size());
  key_.reset();
  secrets_.clear();
  if (key.size() != 32) return errors::Fail(kErrSecretStorage);
  const std::string path = SecretsPath();
  Result<fs::FileInfo> info = fs::Lstat(path);
  if (!info) {
    if (!fs::IsNotExist(info.error())) return errors::Fail(kErrSecretStorage);
    key_ = std::string(key);
    return {};
  }
  if (!info->IsRegular() || info->size > static_cast<int64_t>(kMaxSecretsFileBytes)) {
    return errors::Fail(kErrSecretStorage);
  }
  Result<fs::File> file = fs::OpenReadOnly(path, /*follow_links=*/false);
  if (!file) return errors::Fail(kErrSecretStorage);
  Result<std::string> sealed = file->ReadAll(kMaxSecretsFileBytes);
  if (!sealed || sealed->size() < kNonceBytes) return errors::Fail(kErrSecretStorage);
  Result<std::string> opened =
      crypto::AESGCMOpen(key, std::string_view(*sealed).substr(0, kNonceBytes),
                         std::string_view(*sealed).substr(kNonceBytes), kSecretsLabel);
  if (!opened) {
    // Sealed under another key: the store starts over, and the next save replaces the file.
    key_ = std::string(key);
    return errors::Fail(kErrSecretsSealedElsewhere);
  }
  Wiped plain{std::move(*opened)};
  Result<canonical::Value> v = acp::DecodeOneJSON(plain.bytes);
  if (!v || !v->IsObject() || v->AsObject().size() > kMaxSecrets) {
    return errors::Fail(kErrSecretStorage);
  }
  std::map<std::string, std::string> secrets;
  for (const auto& [name, value] : v->AsObject()) {
    if (!value.IsString() || !ValidSecret(name, value.AsString())) {
      return errors::Fail(kErrSecretStorage);
    }
    secrets[std::string(name)] = value.AsString();
  }
  key_ = std::string(key);
  secrets_ = std::move(secrets);
  return {};
}

Status Registry::PutSecret(std::string_view name, std::string_view value) {
  if (!ValidSecret(name, value)) return errors::Fail(kErrSecretStorage);
  return ChangeSecret(name, value);
}

Status Registry::DeleteSecret(std::string_view name) {
  if (!ValidIdentifier(name)) return errors::Fail(kErrSecretStorage);
  return ChangeSecret(name, std::nullopt);
}

Status Registry::ChangeSecret(std::string_view name, const std::optional<std::string_view>& value) {
  std::lock_guard lock(mu_);
  if (!key_ || path_.empty()) return errors::Fail(kErrSecretStorage);
  std::map<std::string, std::string> next = secrets_;
  if (value) {
    next[std::string(name)] = std::string(*value);
  } else {
    next.erase(std::string(name));
  }
  if (next.size() > kMaxSecrets) return errors::Fail(kErrSecretStorage);
  Wiped plain{EncodeSecrets(next)};
  Result<std::string> nonce = crypto::RandomBytes(kNonceBytes);
  if (!nonce) return errors::Fail(kErrSecretStorage);
  Result<std::string> sealed = crypto::AESGCMSeal(*key_, *nonce, plain.bytes, kSecretsLabel);
  if (!sealed) return errors::Fail(kErrSecretStorage);
  if (!fs::MkdirAll(fs::Dir(path_), 0700) ||
      !ReplaceFileAtomically(SecretsPath(), *nonce + *sealed, "mcp-secret-*.tmp")) {
    return errors::Fail(kErrSecretStorage);
  }
  secrets_ = std::move(next);
  return {};
}

}  // namespace darovidiz::mcpregistry
