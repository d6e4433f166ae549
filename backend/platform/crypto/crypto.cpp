/*
 * Hashes, authenticates, encrypts and encodes byte strings on top of OpenSSL and the BLAKE2
 * library, and draws random bytes and UUIDs. One incremental SHA-256 stream carries the one-shot
 * digest, the shortening of long HMAC keys and the two-part HMAC. Both base64 flavours go through
 * a single encoder and decoder that take the alphabet and a padding flag. Sealing and opening
 * share a length check and a chunked feeder, and both feed the additional data before the message,
 * as GCM requires. Operations that can refuse their input return a Result with an error text,
 * while digests and MACs return plain arrays.
 */
#include "platform/crypto/crypto.h"

#include <blake2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

namespace darovidiz::platform::crypto {
namespace {

using errors::Status;

// Largest random request served at once.
constexpr size_t kMaxRandomBytes = size_t{1} << 20;
// OpenSSL's cipher calls take int lengths; feed them in chunks no larger than this.
constexpr size_t kCipherChunk = size_t{1} << 30;

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Views the data as unsigned bytes, so that 0xFF enters shifts and table lookups as 255 and not as
// a negative char. The pointer lives only as long as the viewed data.
const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Deleter that lets unique_ptr release a digest context.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
// Deleter for cipher contexts, so that every early error return in seal and open still frees them.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Whether Go's strconv.IsPrint holds for a code point of at most U+00FF.
bool PrintableLatin1(unsigned c) { return (c >= 0x20 && c < 0x7F) || (c >= 0xA1 && c != 0xAD); }

// Go's encoding/hex InvalidByteError text ("%#U" of the byte).
std::string InvalidHexByte(unsigned char b) {
  // Upper case here, unlike kHexDigits, because the U+00XX notation uses capital digits.
  static constexpr char kUpper[] = "0123456789ABCDEF";
  std::string msg = "encoding/hex: invalid byte: U+00";
  msg.push_back(kUpper[b >> 4]);
  msg.push_back(kUpper[b & 0xF]);
  if (PrintableLatin1(b)) {
    msg += " '";
    if (b < 0x80) {
      msg.push_back(static_cast<char>(b));
    } else {
      // Bytes from 0xA1 up need two bytes in UTF-8: 0xFF becomes 0xC0 | 3 = 0xC3 followed by 0x80
      // | 0x3F = 0xBF.
      msg.push_back(static_cast<char>(0xC0 | (b >> 6)));
      msg.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
    msg += "'";
  }
  return msg;
}

// Returns 0 to 15, or -1 for a byte that is no hex digit; callers must test the sign before
// combining digits.
int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns each 3 bytes into 4 characters of 6 bits. For "fo" the two bytes give v = 0x666F00, whose
// top three groups are 25, 38 and 60, so the result is "Zm8", plus "=" when pad is set.
std::string Encode64(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  // The exact padded length, and an upper bound without padding.
  out.reserve((in.size() + 2) / 3 * 4);
  const unsigned char* p = Bytes(in);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = uint32_t{p[i]} << 16 | uint32_t{p[i + 1]} << 8 | p[i + 2];
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  size_t rest = in.size() - i;
  if (rest > 0) {
    // One or two bytes are left; the missing low bytes count as zero, so the unused bits of the
    // last character are zero.
    uint32_t v = uint32_t{p[i]} << 16 | (rest == 2 ? uint32_t{p[i + 1]} << 8 : 0);
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (rest == 2) {
      out.push_back(alphabet[(v >> 6) & 63]);
    } else if (pad) {
      out.push_back('=');
    }
    if (pad) out.push_back('=');
  }
  return out;
}

// The offset counts from zero in the raw input, with skipped line breaks included.
errors::Error CorruptBase64(size_t at) {
  return errors::Error("illegal base64 data at input byte " + std::to_string(at));
}

bool IsNewline(char c) { return c == '\n' || c == '\r'; }

// Go's base64 decoding (Encoding.DecodeString, not strict): line feeds and carriage returns are
// skipped, "=" padding is required when pad is set and refused otherwise, and the error names
// the offending input byte exactly as Go's CorruptInputError does.
Result<std::string> Decode64(std::string_view src, const char* alphabet, bool pad) {
  // Reverse table from character to 6-bit value. Characters outside the alphabet, including "="
  // and line breaks, stay -1, so those cases are sorted out only after the lookup fails.
  int8_t map[256];
  for (auto& m : map) m = -1;
  for (int i = 0; i < 64; ++i)
    map[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);

  std::string out;
  out.reserve(src.size() / 4 * 3 + 3);
  size_t si = 0;
  while (si < src.size()) {
    // Each pass decodes one group of four characters; dlen is the number of characters that
    // carried data, and unset slots stay zero.
    uint32_t dbuf[4] = {0, 0, 0, 0};
    size_t dlen = 4;
    bool trailing_garbage = false;
    size_t garbage_at = 0;
    for (size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        // Input that ends between groups is complete, also when only line breaks followed the last
        // group.
        if (j == 0) return out;
        // A single character holds 6 bits and cannot make a byte, and padded input may not stop
        // inside a group. For "Zm9vZ", si is 5 and j is 1, so the error names byte 4.
        if (j == 1 || pad) return errors::Fail(CorruptBase64(si - j));
        dlen = j;
        break;
      }
      const char in = src[si++];
      const int8_t v = map[static_cast<unsigned char>(in)];
      if (v >= 0) {
        dbuf[j] = static_cast<uint32_t>(v);
        continue;
      }
      if (IsNewline(in)) {
        // Cancels the loop's increment so that the line break takes no slot. At j == 0 the
        // unsigned value wraps and the increment brings it back to 0.
        --j;
        continue;
      }
      if (!pad || in != '=') return errors::Fail(CorruptBase64(si - 1));
      // Padding: the quantum ends here.
      if (j < 2) return errors::Fail(CorruptBase64(si - 1));
      // Two data characters need a second "=", possibly after line breaks. "Zm=" fails at 3, the
      // end of the input, while "Zm=v" fails at 2, the first "=".
      if (j == 2) {
        while (si < src.size() && IsNewline(src[si])) ++si;
        if (si == src.size()) return errors::Fail(CorruptBase64(src.size()));
        if (src[si] != '=') return errors::Fail(CorruptBase64(si - 1));
        ++si;
      }
      while (si < src.size() && IsNewline(src[si])) ++si;
      // Nothing but line breaks may follow the padding; the failure is reported after this group
      // has been unpacked.
      if (si < src.size()) {
        trailing_garbage = true;
        garbage_at = si;
      }
      dlen = j;
      break;
    }
    const uint32_t val = dbuf[0] << 18 | dbuf[1] << 12 | dbuf[2] << 6 | dbuf[3];
    out.push_back(static_cast<char>(val >> 16));
    // Two characters yield one byte, three yield two and four yield three; leftover low bits are
    // dropped unchecked.
    if (dlen >= 3) out.push_back(static_cast<char>((val >> 8) & 0xFF));
    if (dlen == 4) out.push_back(static_cast<char>(val & 0xFF));
    if (trailing_garbage) return errors::Fail(CorruptBase64(garbage_at));
    if (dlen < 4) break;
  }
  return out;
}

// The cipher initialisation takes bare pointers without lengths, so a short key or nonce would be
// read past its end. Must run before the context is set up.
Status CheckAEAD(std::string_view key32, std::string_view nonce12) {
  if (key32.size() != 32) return errors::Fail("crypto: AES-256-GCM key must be 32 bytes");
  if (nonce12.size() != 12) return errors::Fail("crypto: AES-GCM nonce must be 12 bytes");
  return {};
}

// Feeds data through EVP_CipherUpdate in int-sized chunks, appending to out (nullptr out means
// additional data).
bool CipherUpdate(EVP_CIPHER_CTX* ctx, std::string_view data, std::string* out) {
  while (!data.empty()) {
    const size_t n = data.size() < kCipherChunk ? data.size() : kCipherChunk;
    int written = 0;
    if (out == nullptr) {
      if (EVP_CipherUpdate(ctx, nullptr, &written, Bytes(data), static_cast<int>(n)) != 1) {
        return false;
      }
    } else {
      const size_t at = out->size();
      // Makes room for n bytes first and then trims to what was written. On failure out keeps
      // partial data, which the callers discard.
      out->resize(at + n);
      if (EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out->data() + at), &written,
                           Bytes(data), static_cast<int>(n)) != 1) {
        return false;
      }
      out->resize(at + static_cast<size_t>(written));
    }
    data.remove_prefix(n);
  }
  return true;
}

}  // namespace

std::array<uint8_t, 32> SHA256(std::string_view data) {
  SHA256Stream s;
  s.Update(data);
  return s.Finish();
}

std::string SHA256Hex(std::string_view data) {
  const auto d = SHA256(data);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// Keeps the OpenSSL types out of the header.
struct SHA256Stream::State {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx;
  // True while the context can take data; a failed step or Finish clears it, and later calls then
  // leave the context alone.
  bool ok = false;
};

namespace {

// The default provider's SHA-256, fetched once: a digest named by EVP_sha256() is looked up again
// on every initialisation, which costs more than hashing a short text.
const EVP_MD* FetchedSHA256() {
  // A static local is initialised once even with concurrent callers. A failed fetch is remembered
  // as null, and each call then falls back to EVP_sha256().
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md != nullptr ? md : EVP_sha256();
}

}  // namespace

SHA256Stream::SHA256Stream() : state_(new State) {
  state_->ctx.reset(EVP_MD_CTX_new());
  state_->ok =
      state_->ctx != nullptr && EVP_DigestInit_ex(state_->ctx.get(), FetchedSHA256(), nullptr) == 1;
}

SHA256Stream::~SHA256Stream() { delete state_; }

void SHA256Stream::Update(std::string_view data) {
  if (state_->ok && !data.empty()) {
    state_->ok = EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size()) == 1;
  }
}

std::array<uint8_t, 32> SHA256Stream::Finish() {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  // SHA-256 in the default provider does not fail short of memory exhaustion; a failed context
  // leaves the all-zero digest.
  if (state_->ok) EVP_DigestFinal_ex(state_->ctx.get(), out.data(), &len);
  state_->ok = false;
  return out;
}

std::array<uint8_t, 32> HMACSHA256(std::string_view key, std::string_view data) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  // Declared outside the branch because key may view it until the MAC has been computed.
  std::array<uint8_t, 32> hashed_key;
  // HMAC hashes keys longer than the block anyway; doing it here keeps the length within int.
  if (key.size() > 64) {
    hashed_key = SHA256(key);
    key = std::string_view(reinterpret_cast<const char*>(hashed_key.data()), hashed_key.size());
  }
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), Bytes(data), data.size(), out.data(),
       &len);
  return out;
}

std::array<uint8_t, 32> HMACSHA256(std::string_view key, std::string_view first,
                                   std::string_view second) {
  // RFC 2104 over the stream: H((K ^ opad) || H((K ^ ipad) || first || second)), with a key
  // longer than the block hashed first and a shorter one padded with zeros.
  constexpr size_t kBlock = 64;
  std::array<uint8_t, 32> hashed_key;
  if (key.size() > kBlock) {
    hashed_key = SHA256(key);
    key = std::string_view(reinterpret_cast<const char*>(hashed_key.data()), hashed_key.size());
  }
  std::array<char, kBlock> inner_pad{}, outer_pad{};
  for (size_t i = 0; i < kBlock; ++i) {
    // Positions past the end of the key count as zero. With the key "Jefe", byte 0 is 0x4A and
    // gives 0x7C and 0x16, while bytes 4 to 63 are plain 0x36 and 0x5c.
    const char k = i < key.size() ? key[i] : '\0';
    inner_pad[i] = static_cast<char>(k ^ 0x36);
    outer_pad[i] = static_cast<char>(k ^ 0x5c);
  }
  SHA256Stream inner;
  inner.Update(std::string_view(inner_pad.data(), kBlock));
  inner.Update(first);
  inner.Update(second);
  const std::array<uint8_t, 32> inner_sum = inner.Finish();
  SHA256Stream outer;
  outer.Update(std::string_view(outer_pad.data(), kBlock));
  outer.Update(std::string_view(reinterpret_cast<const char*>(inner_sum.data()), inner_sum.size()));
  return outer.Finish();
}

std::array<uint8_t, 8> BLAKE2b8(std::string_view data) {
  std::array<uint8_t, 8> out{};
  // The digest length is an input to BLAKE2b's initial state, so it must be passed as 8. The null
  // key with length 0 selects the unkeyed hash.
  blake2b(out.data(), data.data(), nullptr, out.size(), data.size(), 0);
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes one length for both sides, so sizes must match first. This early return
  // means that only the contents, not the length, are kept out of the timing.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<std::string> RandomBytes(size_t n) {
  // The cap also keeps n within the int that RAND_bytes takes.
  if (n > kMaxRandomBytes) return errors::Fail("crypto: too many random bytes requested");
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return errors::Fail("crypto: random generator failed");
  }
  return out;
}

Result<std::string> RandomUUID() {
  std::string raw = DZ_TRY(RandomBytes(16));
  std::string b = std::move(raw);
  // Puts the version, 4, in the high half of byte 6: 0xFF becomes 0x4F.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);
  // Sets the top two bits of byte 8 to 10, so its first hex digit is 8, 9, a or b.
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);
  const std::string hex = HexEncode(b);
  std::string out;
  out.reserve(36);
  out.append(hex, 0, 8).append(1, '-');
  out.append(hex, 8, 4).append(1, '-');
  out.append(hex, 12, 4).append(1, '-');
  out.append(hex, 16, 4).append(1, '-');
  out.append(hex, 20, 12);
  return out;
}

std::string HexEncode(std::string_view bytes) {
  std::string out(bytes.size() * 2, '\0');
  char* at = out.data();
  for (unsigned char b : bytes) {
    *at++ = kHexDigits[b >> 4];
    *at++ = kHexDigits[b & 0xF];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  // j points at the second digit of each pair, so the loop ends before an unpaired last digit,
  // which then sits at j - 1.
  size_t j = 1;
  for (; j < hex.size(); j += 2) {
    const auto p = static_cast<unsigned char>(hex[j - 1]);
    const auto q = static_cast<unsigned char>(hex[j]);
    const int a = HexValue(p);
    const int b = HexValue(q);
    if (a < 0) return errors::Fail(InvalidHexByte(p));
    if (b < 0) return errors::Fail(InvalidHexByte(q));
    out.push_back(static_cast<char>(a << 4 | b));
  }
  if (hex.size() % 2 == 1) {
    const auto p = static_cast<unsigned char>(hex[j - 1]);
    // A bad last digit is reported in preference to the odd length, so "abz" names the 'z'.
    if (HexValue(p) < 0) return errors::Fail(InvalidHexByte(p));
    return errors::Fail("encoding/hex: odd length hex string");
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) { return Encode64(bytes, kStdAlphabet, true); }

Result<std::string> Base64Decode(std::string_view text) {
  return Decode64(text, kStdAlphabet, true);
}

std::string Base64URLEncode(std::string_view bytes) { return Encode64(bytes, kURLAlphabet, false); }

Result<std::string> Base64URLDecode(std::string_view text) {
  return Decode64(text, kURLAlphabet, false);
}

// The caller supplies the nonce and must never use one twice with the same key, since GCM loses
// its secrecy and integrity if that happens.
Result<std::string> AESGCMSeal(std::string_view key32, std::string_view nonce12,
                               std::string_view plaintext, std::string_view aad) {
  DZ_TRY(CheckAEAD(key32, nonce12));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string out;
  out.reserve(plaintext.size() + 16);
  // GCM writes nothing at the end; the block only satisfies the call.
  unsigned char final_block[16];
  int n = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(key32), Bytes(nonce12)) !=
          1 ||
      !CipherUpdate(ctx.get(), aad, nullptr) || !CipherUpdate(ctx.get(), plaintext, &out) ||
      EVP_EncryptFinal_ex(ctx.get(), final_block, &n) != 1) {
    return errors::Fail("crypto: AES-GCM encryption failed");
  }
  unsigned char tag[16];
  // The tag exists only once the final call has succeeded.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, sizeof tag, tag) != 1) {
    return errors::Fail("crypto: AES-GCM encryption failed");
  }
  out.append(reinterpret_cast<const char*>(tag), sizeof tag);
  return out;
}

Result<std::string> AESGCMOpen(std::string_view key32, std::string_view nonce12,
                               std::string_view sealed, std::string_view aad) {
  DZ_TRY(CheckAEAD(key32, nonce12));
  // Too short to hold a tag; gives the same error as a tag that does not match.
  if (sealed.size() < 16) return errors::Fail("crypto: message authentication failed");
  // A copy, because the control call takes a non-const pointer.
  std::string tag(sealed.substr(sealed.size() - 16));
  std::string_view ciphertext = sealed.substr(0, sealed.size() - 16);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string out;
  out.reserve(ciphertext.size());
  // GCM writes nothing at the end; the block only satisfies the call.
  unsigned char final_block[16];
  int n = 0;
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(key32), Bytes(nonce12)) !=
          1 ||
      !CipherUpdate(ctx.get(), aad, nullptr) || !CipherUpdate(ctx.get(), ciphertext, &out) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1) {
    return errors::Fail("crypto: AES-GCM decryption failed");
  }
  // The tag is compared here, after out has already been filled. The plaintext is unverified until
  // this succeeds and must not be returned before.
  if (EVP_DecryptFinal_ex(ctx.get(), final_block, &n) != 1) {
    return errors::Fail("crypto: message authentication failed");
  }
  return out;
}

}  // namespace darovidiz::platform::crypto
