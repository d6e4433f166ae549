// Byte-level helpers shared by the tokenizer and the encoder: skipping the bytes that need no
// attention inside a JSON string, and checking one multi-byte UTF-8 sequence.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace darovidiz::canonical::detail {

// Bytes a string holds as they are, on reading and on writing: printable ASCII other than '"'
// and '\\'. Everything else is a control character, a quote, a backslash or the start of a
// multi-byte sequence.
inline constexpr std::array<bool, 256> kPlainStringByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// The mask of the bytes of v (one bit per byte, at its top bit) that are not plain.
inline uint64_t NonPlainMask(uint64_t v) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  // Exact for the lowest flagged byte, which is all SkipPlain looks at: borrows only run
  // upwards from a byte that is itself flagged.
  const uint64_t below_space = (v - kOnes * 0x20) & ~v;
  const uint64_t q = v ^ (kOnes * '"');
  const uint64_t quote = (q - kOnes) & ~q;
  const uint64_t b = v ^ (kOnes * '\\');
  const uint64_t backslash = (b - kOnes) & ~b;
  return (below_space | quote | backslash | v) & kHigh;
}

// The first byte at or after p that a string cannot hold as it is, or end. Without
// kValidUTF8 that is any byte that is not plain; with it (the string is known to be valid
// UTF-8, as when writing what the reader made) bytes from 0x80 up need nothing, leaving
// control characters, quotes and backslashes.
template <bool kValidUTF8>
inline const char* SkipBytes(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i last_control = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed, bytes from 0x80 up compare below 0x20 as well; unsigned, x <= 0x1F exactly when
    // min(x, 0x1F) is x.
    const __m128i control =
        kValidUTF8 ? _mm_cmpeq_epi8(_mm_min_epu8(x, last_control), x) : _mm_cmplt_epi8(x, space);
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)), control);
    const int mask = _mm_movemask_epi8(special);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (end - p >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    const uint64_t mask = kValidUTF8 ? NonPlainMask(v) & ~v : NonPlainMask(v);
    if (mask != 0) return p + __builtin_ctzll(mask) / 8;
    p += 8;
  }
  for (; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (!kPlainStringByte[c] && !(kValidUTF8 && c >= 0x80)) break;
  }
  return p;
}

inline const char* SkipPlain(const char* p, const char* end) { return SkipBytes<false>(p, end); }
inline const char* SkipUnescaped(const char* p, const char* end) { return SkipBytes<true>(p, end); }

// The length of the well-formed UTF-8 sequence of two to four bytes that starts the n bytes at
// p, or 0 (overlong forms, surrogates and values above U+10FFFF are not well-formed).
inline size_t MultiByteLength(const unsigned char* p, size_t n) {
  const unsigned char b0 = p[0];
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (b0 < 0xC2) return 0;
  if (b0 < 0xE0) return n >= 2 && cont(p[1]) ? 2 : 0;
  if (b0 < 0xF0) {
    if (n < 3 || !cont(p[1]) || !cont(p[2])) return 0;
    if (b0 == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (b0 == 0xED && p[1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (b0 < 0xF5) {
    if (n < 4 || !cont(p[1]) || !cont(p[2]) || !cont(p[3])) return 0;
    if (b0 == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (b0 == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

inline size_t MultiByteLength(const char* p, const char* end) {
  return MultiByteLength(reinterpret_cast<const unsigned char*>(p), static_cast<size_t>(end - p));
}

}  // namespace darovidiz::canonical::detail
