/*
 * Tests the crypto functions against three kinds of reference: Python and b2sum run through the
 * oracle helpers, fixed vectors, and properties such as round trips and the refusal of altered
 * input. Small helpers convert between hex literals and bytes, and one list of sample inputs
 * serves both the Python comparison and the streaming test. The tests share no mutable state and
 * can run in any order, but the comparisons need the external programs to be available. A program
 * that gives no output makes its test fail rather than pass unnoticed.
 */
#include "platform/crypto/crypto.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "platform/oracle/oracle.h"

namespace darovidiz::platform::crypto {
namespace {

// Writes content to a fresh file and returns its path; the caller has to unlink it. The checks are
// EXPECT because ASSERT cannot be used in a function that returns a value.
std::string TempFile(const std::string& content) {
  // A writable array, since mkstemp replaces the X characters in place.
  char path[] = "/tmp/darovidiz_crypto_test_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fd);
  return path;
}

// The digest length N is deduced, so the 8-byte and the 32-byte digests share this helper.
template <size_t N>
std::string Hex(const std::array<uint8_t, N>& a) {
  return HexEncode(std::string_view(reinterpret_cast<const char*>(a.data()), N));
}

// For literals expected to be valid: a malformed one fails the test and yields an empty string
// instead of dereferencing an error.
std::string Unhex(std::string_view h) {
  auto r = HexDecode(h);
  EXPECT_TRUE(r) << h;
  return r ? *r : std::string();
}

// The order matters: the streaming test takes element 6, the 5000-character text, and the Python
// comparison uses the sample three places further on as the HMAC key.
std::vector<std::string> SampleInputs() {
  std::string all_bytes;
  for (int i = 0; i < 256; ++i) all_bytes.push_back(static_cast<char>(i));
  std::string long_text;
  // Steps through the alphabet by 7, so i = 4 gives 28 % 26 = 2, a 'c'. As 7 and 26 share no
  // factor, all letters occur before the pattern repeats.
  for (int i = 0; i < 5000; ++i) long_text.push_back(static_cast<char>('a' + i * 7 % 26));
  // The lengths 63, 64 and 65 lie around the 64-byte SHA-256 block, where padding and HMAC key
  // handling change. The string of zero bytes needs its explicit length, or it would be empty.
  return {"",
          "a",
          "abc",
          std::string("\0\0\0", 3),
          "\xFF\xFE",
          all_bytes,
          long_text,
          std::string(63, 'k'),
          std::string(64, 'k'),
          std::string(65, 'k'),
          std::string(200, 'k')};
}

// Every sample through hashlib, hmac (keyed by the other samples) and base64.
TEST(Crypto, DigestsMacsAndBase64MatchPython) {
  const auto inputs = SampleInputs();
  std::string script =
      "import hashlib, hmac, base64\n"
      "xs = [bytes.fromhex(h) for h in [";
  // Hex lets zero bytes, quotes and line breaks pass through the script text unchanged.
  for (const auto& s : inputs) script.append("'").append(HexEncode(s)).append("',");
  script +=
      "]]\n"
      "for i, x in enumerate(xs):\n"
      "  k = xs[(i + 3) % len(xs)]\n"
      "  print(hashlib.sha256(x).hexdigest(), hmac.new(k, x, 'sha256').hexdigest(),\n"
      "        hashlib.blake2b(x, digest_size=8).hexdigest(),\n"
      "        'x' + base64.b64encode(x).decode(), 'x' + "
      "base64.urlsafe_b64encode(x).decode().rstrip('='))\n";
  // A failed run becomes empty text, which the line count below then rejects.
  auto lines = oracle::Lines(oracle::RunPython(script).value_or(""));
  // Has to be fatal, because the loop indexes lines by sample number.
  ASSERT_EQ(lines.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    const auto& x = inputs[i];
    // Must pair samples just as the script does. With 11 samples, number 8 gets key (8 + 3) % 11 =
    // 0, the empty one, and number 5 gets the key of exactly 64 bytes.
    const auto& k = inputs[(i + 3) % inputs.size()];
    const std::string b64 = Base64Encode(x);
    const std::string b64url = Base64URLEncode(x);
    // The x before each base64 field keeps it visible for the empty sample, whose encoding is
    // empty.
    EXPECT_EQ(SHA256Hex(x) + " " + Hex(HMACSHA256(k, x)) + " " + Hex(BLAKE2b8(x)) + " x" + b64 +
                  " x" + b64url,
              lines[i])
        << "sample " << i;
    EXPECT_EQ(Hex(SHA256(x)), SHA256Hex(x));
    // The same MAC over the sample in two parts, cut anywhere.
    for (size_t cut : {size_t{0}, x.size() / 3, x.size()}) {
      // Cuts at 0 and at the full size leave one part empty; the 200-byte sample is also cut at
      // 66.
      EXPECT_EQ(
          Hex(HMACSHA256(k, std::string_view(x).substr(0, cut), std::string_view(x).substr(cut))),
          Hex(HMACSHA256(k, x)))
          << "sample " << i << " cut at " << cut;
    }
    auto d = Base64Decode(b64);
    // Fatal, since the next line dereferences the result.
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, x);
    auto du = Base64URLDecode(b64url);
    ASSERT_TRUE(du);
    EXPECT_EQ(*du, x);
    auto dh = HexDecode(HexEncode(x));
    ASSERT_TRUE(dh);
    EXPECT_EQ(*dh, x);
  }
}

TEST(Crypto, KnownVectors) {
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(SHA256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // RFC 4231 test cases 2 and 6 (a key longer than the block).
  EXPECT_EQ(Hex(HMACSHA256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // At 131 bytes the key is over the 64-byte block and takes the path that hashes it first.
  EXPECT_EQ(Hex(HMACSHA256(std::string(131, '\xAA'),
                           "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // The same message split in two has to give the same MAC, here with a short key and next with a
  // hashed one.
  EXPECT_EQ(Hex(HMACSHA256("Jefe", "what do ya ", "want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(Hex(HMACSHA256(std::string(131, '\xAA'), "Test Using Larger Than Block-Size Key",
                           " - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // A key of exactly one block is used as it is.
  EXPECT_EQ(Hex(HMACSHA256(std::string(64, 'k'), "", "data")),
            Hex(HMACSHA256(std::string(64, 'k'), "data")));
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  // The bits of FB FF split into 62, 63 and 60, which reaches both characters that differ from the
  // standard alphabet and leaves off the padding.
  EXPECT_EQ(Base64URLEncode("\xFB\xFF"), "-_8");
  EXPECT_EQ(HexEncode("\x01\xAB\xFF"), "01abff");
}

TEST(Crypto, BLAKE2b8MatchesB2sum) {
  for (const std::string& x : {std::string(), std::string("abc"), std::string(1000, '\x07')}) {
    const std::string path = TempFile(x);
    // The -l option counts bits, so 64 asks for the 8-byte digest.
    const std::string out = oracle::RunCommand({"b2sum", "-l", "64", path}).value_or("");
    unlink(path.c_str());
    // b2sum prints the digest before the file name; 8 bytes are 16 hex digits. Empty output also
    // fails here.
    EXPECT_EQ(out.substr(0, 16), Hex(BLAKE2b8(x)));
  }
}

TEST(Crypto, StreamEqualsOneShotAtEveryChunking) {
  const std::string data = SampleInputs()[6];
  const auto want = SHA256(data);
  // Sizes around the block length test the buffering between calls, and 10000 exceeds the 5000
  // bytes, so everything arrives in one Update. For sizes that do not divide 5000, substr shortens
  // the last piece: with 3, it holds 2 bytes.
  for (size_t chunk : {1, 3, 63, 64, 65, 1000, 10000}) {
    SHA256Stream s;
    // An empty update must leave the digest unchanged.
    s.Update("");
    for (size_t i = 0; i < data.size(); i += chunk)
      s.Update(std::string_view(data).substr(i, chunk));
    EXPECT_EQ(s.Finish(), want) << chunk;
  }
  // A stream that never received data must give the digest of the empty string.
  SHA256Stream empty;
  EXPECT_EQ(Hex(empty.Finish()), SHA256Hex(""));
}

// Besides the outcome, the exact offset in the error is checked. An unfinished group is blamed on
// its first character, so "Zm9" reports 0, whereas "Zm9v YmFy" reports the space itself at 4.
TEST(Crypto, Base64DecodeErrors) {
  struct Case {
    std::string in;
    std::string want;  // the decoded bytes, or the error text
    bool ok;
  } std_cases[] = {
      {"", "", true},
      {"Zm9vYmFy", "foobar", true},
      {"Zm8=", "fo", true},
      {"Zg==", "f", true},
      {"Zm\r\n9v\nYmFy\n", "foobar", true},  // line breaks are skipped
      {"Zh==", "f", true},                   // non-zero trailing bits are accepted
      {"Z", "illegal base64 data at input byte 0", false},
      {"Zm", "illegal base64 data at input byte 0", false},
      {"Zm9", "illegal base64 data at input byte 0", false},
      {"Zm9vZ", "illegal base64 data at input byte 4", false},
      {"Zm=", "illegal base64 data at input byte 3", false},
      {"Z===", "illegal base64 data at input byte 1", false},
      {"Zm=v", "illegal base64 data at input byte 2", false},
      {"Zm8=Zm8=", "illegal base64 data at input byte 4", false},
      {"Zm8=\nx", "illegal base64 data at input byte 5", false},
      {"Zm9v====", "illegal base64 data at input byte 4", false},
      {"Zm!v", "illegal base64 data at input byte 2", false},
      {"Zm9v YmFy", "illegal base64 data at input byte 4", false},
      {"-_8=", "illegal base64 data at input byte 0", false},
  };
  for (const auto& c : std_cases) {
    auto r = Base64Decode(c.in);
    // Fatal, because the next line picks the value or the error by c.ok, and taking the one that
    // is not there would be invalid.
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    EXPECT_EQ(c.ok ? *r : r.error().Message(), c.want) << c.in;
  }
  // Without padding, short final groups are accepted and "=" is an illegal byte, so "Zg==" fails
  // at 2. A lone character still fails, as it cannot make a whole byte.
  Case url_cases[] = {
      {"", "", true},
      {"-_8", "\xFB\xFF", true},
      {"Zm8", "fo", true},
      {"Zg", "f", true},
      {"Zm9vYmFy", "foobar", true},
      {"Z", "illegal base64 data at input byte 0", false},
      {"Zm9vY", "illegal base64 data at input byte 4", false},
      {"Zg==", "illegal base64 data at input byte 2", false},
      {"+/8", "illegal base64 data at input byte 0", false},
  };
  for (const auto& c : url_cases) {
    auto r = Base64URLDecode(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    EXPECT_EQ(c.ok ? *r : r.error().Message(), c.want) << c.in;
  }
}

// Also fixes the precedence of errors: "abz" has an odd length but must report the 'z'. Bytes 0x7F
// and 0xA0 are not printable and appear without a quoted character. Some inputs are split into two
// literals because a following 0 would otherwise be read as part of the escape.
TEST(Crypto, HexDecodeErrors) {
  struct Case {
    std::string in, want;
    bool ok;
  } cases[] = {
      {"", "", true},
      {"00ff7F", std::string("\0\xFF\x7F", 3), true},
      {"ABCDEF", "\xAB\xCD\xEF", true},
      {"abc", "encoding/hex: odd length hex string", false},
      {"0g", "encoding/hex: invalid byte: U+0067 'g'", false},
      {"g0", "encoding/hex: invalid byte: U+0067 'g'", false},
      {"abz", "encoding/hex: invalid byte: U+007A 'z'", false},
      {"ab c", "encoding/hex: invalid byte: U+0020 ' '", false},
      {std::string("\0"
                   "0",
                   2),
       "encoding/hex: invalid byte: U+0000", false},
      {"\x7F"
       "0",
       "encoding/hex: invalid byte: U+007F", false},
      {"\xFF"
       "0",
       "encoding/hex: invalid byte: U+00FF '\xC3\xBF'", false},
      {"\xA0"
       "0",
       "encoding/hex: invalid byte: U+00A0", false},
  };
  for (const auto& c : cases) {
    auto r = HexDecode(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    EXPECT_EQ(c.ok ? *r : r.error().Message(), c.want) << c.in;
  }
}

TEST(Crypto, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual(std::string("a\0b", 3), std::string("a\0b", 3)));
  // The strings differ only after a zero byte, so a comparison that stopped there would wrongly
  // call them equal.
  EXPECT_FALSE(ConstantTimeEqual(std::string("a\0b", 3), std::string("a\0c", 3)));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
  EXPECT_FALSE(ConstantTimeEqual("", "a"));
}

TEST(Crypto, RandomBytes) {
  auto a = RandomBytes(32);
  auto b = RandomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  // Two equal draws of 32 bytes have a chance of 1 in 2^256, so a match points to a broken
  // generator.
  EXPECT_NE(*a, *b);
  auto none = RandomBytes(0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Far above the limit of 2^20 bytes, so the request is refused before any memory is allocated.
  EXPECT_FALSE(RandomBytes(size_t{1} << 30));
}

// Test cases 13, 14 and 16 of the GCM submission (McGrew and Viega).
TEST(Crypto, RandomUUIDsAreVersionFourAndDistinct) {
  std::set<std::string> seen;
  std::set<char> variants;
  for (int i = 0; i < 500; ++i) {
    Result<std::string> id = RandomUUID();
    ASSERT_TRUE(id);
    ASSERT_EQ(id->size(), 36u) << *id;
    for (size_t k = 0; k < id->size(); ++k) {
      const char c = (*id)[k];
      // The hyphens follow 8, 4, 4 and 4 digits, which puts them at 8, 13, 18 and 23.
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        ASSERT_EQ(c, '-') << *id;
      } else {
        ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *id;
      }
    }
    // Byte 6 starts at hex digit 12, and two hyphens come before it, hence index 14.
    EXPECT_EQ((*id)[14], '4') << *id;
    // The first digit of byte 8: hex digit 16 plus three hyphens.
    variants.insert((*id)[19]);
    EXPECT_TRUE(seen.insert(*id).second) << "repeated " << *id;
  }
  for (char v : variants) EXPECT_NE(std::string("89ab").find(v), std::string::npos) << v;
  // Two bits of this digit are random, so 500 identical ones would mean that they had been
  // overwritten.
  EXPECT_GT(variants.size(), 1u);
}

// The vectors cover an empty message, where the output is the tag alone, one full block of 16
// bytes, and a 60-byte message with 20 bytes of additional data, whose last block is partial. Each
// result is also opened again.
TEST(Crypto, AESGCMKnownVectors) {
  struct Case {
    std::string key, iv, plaintext, aad, sealed;
  } cases[] = {
      {std::string(64, '0'), std::string(24, '0'), "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {std::string(64, '0'), std::string(24, '0'), std::string(32, '0'), "",
       "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e"
       "2449a6b525b16aedf5aa0de657ba637b39",
       "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
       "56828838c5f61e6393ba7a0abcc9f66276fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const auto& c : cases) {
    const std::string key = Unhex(c.key), iv = Unhex(c.iv), pt = Unhex(c.plaintext),
                      aad = Unhex(c.aad);
    auto sealed = AESGCMSeal(key, iv, pt, aad);
    ASSERT_TRUE(sealed) << sealed.error().Message();
    EXPECT_EQ(HexEncode(*sealed), c.sealed);
    auto opened = AESGCMOpen(key, iv, *sealed, aad);
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_EQ(*opened, pt);
  }
}

TEST(Crypto, AESGCMOpenRefusesTampering) {
  const std::string key(32, 'K'), nonce(12, 'N'), aad = "header";
  auto sealed = AESGCMSeal(key, nonce, "attack at dawn", aad);
  ASSERT_TRUE(sealed);
  ASSERT_EQ(sealed->size(), 14u + 16u);
  std::vector<std::string> bad_inputs;
  // The sealed text has 14 bytes of ciphertext and then 16 of tag, so these are the first and last
  // byte of each part.
  for (size_t i : {size_t{0}, size_t{13}, size_t{14}, size_t{29}}) {
    std::string t = *sealed;
    t[i] ^= 1;
    bad_inputs.push_back(t);
  }
  // With the last byte gone, the final 16 bytes start inside the ciphertext and are taken for the
  // tag.
  bad_inputs.push_back(sealed->substr(0, 29));
  bad_inputs.push_back(sealed->substr(14));  // the tag alone
  // One byte short of a tag, so this is refused by length before any decryption.
  bad_inputs.push_back(sealed->substr(0, 15));
  for (const auto& t : bad_inputs) {
    auto r = AESGCMOpen(key, nonce, t, aad);
    ASSERT_FALSE(r) << HexEncode(t);
    // The text is the same for every altered input, whether it was too short or failed the tag
    // comparison.
    EXPECT_EQ(r.error().Message(), "crypto: message authentication failed");
  }
  // Each of these four calls changes one argument and keeps the rest.
  EXPECT_FALSE(AESGCMOpen(key, nonce, *sealed, "headeR"));
  EXPECT_FALSE(AESGCMOpen(key, nonce, *sealed, ""));
  EXPECT_FALSE(AESGCMOpen(std::string(32, 'k'), nonce, *sealed, aad));
  EXPECT_FALSE(AESGCMOpen(key, std::string(12, 'n'), *sealed, aad));
  // The control: with nothing changed the message opens, so the refusals above come from the
  // changes.
  EXPECT_TRUE(AESGCMOpen(key, nonce, *sealed, aad));

  // Keys and nonces of the wrong length are refused, even a 16-byte key, which would be valid for
  // AES-128.
  EXPECT_FALSE(AESGCMSeal(std::string(16, 'K'), nonce, "x", ""));
  EXPECT_FALSE(AESGCMSeal(key, std::string(16, 'N'), "x", ""));
  EXPECT_FALSE(AESGCMOpen(std::string(31, 'K'), nonce, *sealed, aad));
  EXPECT_FALSE(AESGCMOpen(key, std::string(11, 'N'), *sealed, aad));
}

}  // namespace
}  // namespace darovidiz::platform::crypto
