// Digests, MACs, authenticated encryption, random bytes and binary-to-text encodings.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace darovidiz::platform::crypto {

using errors::Result;

std::array<uint8_t, 32> SHA256(std::string_view data);
// The SHA-256 of data as 64 lower-case hex digits.
std::string SHA256Hex(std::string_view data);

// An incremental SHA-256. Finish may be called once; the stream is spent afterwards.
class SHA256Stream {
 public:
  SHA256Stream();
  ~SHA256Stream();
  SHA256Stream(const SHA256Stream&) = delete;
  SHA256Stream& operator=(const SHA256Stream&) = delete;

  void Update(std::string_view data);
  std::array<uint8_t, 32> Finish();

 private:
  struct State;
  State* state_;
};

std::array<uint8_t, 32> HMACSHA256(std::string_view key, std::string_view data);
// The HMAC-SHA-256 of first followed by second, without joining them.
std::array<uint8_t, 32> HMACSHA256(std::string_view key, std::string_view first,
                                   std::string_view second);

// BLAKE2b with an 8-byte digest (not a truncated BLAKE2b-512).
std::array<uint8_t, 8> BLAKE2b8(std::string_view data);

// Compares in time independent of the contents; different lengths are unequal.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// n bytes from the system's secure random generator.
Result<std::string> RandomBytes(size_t n);

// A random (version 4, RFC 4122 variant) UUID in its 36-character lower-case text form.
Result<std::string> RandomUUID();

// Lower-case hex.
std::string HexEncode(std::string_view bytes);
// Accepts upper and lower case. Errors read as Go's encoding/hex ones: "encoding/hex: invalid
// byte: U+0067 'g'" for a non-hex digit (checked first), "encoding/hex: odd length hex string".
Result<std::string> HexDecode(std::string_view hex);

// Standard alphabet, padded.
std::string Base64Encode(std::string_view bytes);
// Decodes like Go's base64.StdEncoding: "=" padding required, line feeds and carriage returns
// skipped, non-zero trailing bits accepted (callers needing the canonical form re-encode and
// compare). Errors read "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text);
// URL-safe alphabet, no padding.
std::string Base64URLEncode(std::string_view bytes);
// As Base64Decode with the URL-safe alphabet and no padding ("=" is an illegal byte); Go's
// base64.RawURLEncoding.
Result<std::string> Base64URLDecode(std::string_view text);

// AES-256-GCM with a 32-byte key and a 12-byte nonce; the result is ciphertext || 16-byte tag.
Result<std::string> AESGCMSeal(std::string_view key32, std::string_view nonce12,
                               std::string_view plaintext, std::string_view aad);
// The inverse of AESGCMSeal; a wrong key, nonce, aad or a tampered input is an error.
Result<std::string> AESGCMOpen(std::string_view key32, std::string_view nonce12,
                               std::string_view sealed, std::string_view aad);

}  // namespace darovidiz::platform::crypto
