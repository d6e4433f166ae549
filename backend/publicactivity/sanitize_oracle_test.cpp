// Sanitize against Python's re engine over a generated corpus: the same credential shapes
// written for Python, its own control-character pass and cut. Inputs avoid the few places
// where the two engines are known to read a pattern differently (a vertical tab in \s, Unicode
// case folding of letters such as U+017F).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/oracle/oracle.h"
#include "publicactivity/publicactivity.h"

namespace darovidiz::publicactivity {
namespace {

constexpr std::string_view kOracle = R"PY(
import re, sys
cred = re.compile(
    r'''["']?\b[\w-]{0,64}(?:api[_-]?key|access[_-]?token|token|secret|password|passwd|'''
    r'''authorization|credential)[\w-]{0,64}\b["']?\s*(?:=|:)\s*'''
    r'''(?:"[^"\r\n]*"|'[^'\r\n]*'|(?:Bearer|Basic)\s+[^\s,;}]+|[^\s,;}&]+)'''
    r'''|--(?:api-key|token|secret|password)\s+(?:"[^"\r\n]*"|'[^'\r\n]*'|\S+)'''
    r'''|\bsk-[A-Za-z0-9_-]{8,}\b'''
    r'''|\b(?:Bearer|Basic)\s+[A-Za-z0-9._~+/=-]{8,}\b'''
    r'''|\b(?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9]{16,}\b'''
    r'''|\bAKIA[A-Z0-9]{16}\b''', re.I | re.A)
url = re.compile(r'(https?://)[^\s/@:]+:[^\s/@]+@', re.I | re.A)
for line in sys.stdin:
    limit_text, hex_text = line.split()
    limit = int(limit_text)
    raw = bytes.fromhex(hex_text)
    if b'-----BEGIN ' in raw and b'PRIVATE KEY-----' in raw:
        out = '[private key redacted]'.encode()
    else:
        text = raw.decode('utf-8', 'replace')
        text = cred.sub('[credential redacted]', text)
        text = url.sub(lambda m: m.group(1) + '[credential redacted]@', text)
        text = ''.join(c for c in text
                       if c in '\t\n' or not (ord(c) < 0x20 or 0x7f <= ord(c) <= 0x9f))
        out = text.encode()
        if len(out) > limit:
            if limit < 12:
                out = b''
            else:
                cut = limit - 12
                while cut > 0 and (out[cut] & 0xC0) == 0x80:
                    cut -= 1
                out = out[:cut] + b'\n[truncated]'
    print(out.hex())
)PY";

std::vector<std::string> Corpus() {
  const std::vector<std::string> names = {
      "API_KEY",         "x-api-key", "apikey", "Access_Token",  "token",
      "my_secret_value", "PASSWORD",  "passwd", "Authorization", "credentials",
      "tokenizer",       "secretary", "note",   "\"token\"",     "'api-key'"};
  const std::vector<std::string> seps = {"=", ": ", " = ", ":", "\t=\t", " "};
  const std::vector<std::string> values = {"abc123",
                                           "\"quoted value\"",
                                           "'single, quoted'",
                                           "Bearer abc.def-123",
                                           "Basic dXNlcjpw",
                                           "a,b",
                                           "x&y=z",
                                           "}",
                                           "\xc3\xa9t\xc3\xa9",
                                           ""};
  const std::vector<std::string> others = {
      "--token s3cret next",
      "--api-key \"k v\" tail",
      "--password",
      "sk-ABCdef_12345678 sk-short",
      "Bearer abcdefgh1234, Basic short",
      "ghp_0123456789abcdefABCD ghr_0123456789ABCDEF0 gho_short",
      "AKIAABCDEFGHIJKLMNOP AKIAabcdefghijklmnop AKIAABCDEFGHIJKLMNOPQ",
      "https://user:pa%20ss@example.com/x http://a:b@c HTTPS://u:p@h ftp://u:p@h",
      "https://only-user@example.com https://u:@h",
      "-----BEGIN RSA PRIVATE KEY-----\nMIIB\n-----END RSA PRIVATE KEY-----",
      "-----BEGIN CERTIFICATE-----",
      "line\r\nnext\rcr\x01\x1f\x7f\xc2\x85\xc2\xa0 end",
      "bad \xff byte \xfe and \xc3",
      "emoji \xf0\x9f\x98\x80 and \xe2\x82\xac",
  };
  std::vector<std::string> out;
  for (size_t i = 0; i < names.size(); ++i) {
    for (size_t j = 0; j < seps.size(); ++j) {
      const std::string& v = values[(i * 7 + j * 3) % values.size()];
      out.push_back("pre " + names[i] + seps[j] + v + " post");
    }
  }
  for (const std::string& o : others) out.push_back(o);
  for (size_t i = 0; i + 1 < others.size(); ++i) out.push_back(others[i] + " " + others[i + 1]);
  return out;
}

TEST(SanitizeOracle, MatchesPython) {
  const std::vector<std::string> corpus = Corpus();
  const std::vector<int64_t> limits = {1000, 40, 25, 13, 12, 5};
  std::string input;
  std::vector<std::pair<std::string, int64_t>> cases;
  for (size_t i = 0; i < corpus.size(); ++i) {
    const int64_t limit = limits[i % limits.size()];
    cases.emplace_back(corpus[i], limit);
    input += std::to_string(limit) + " " + platform::crypto::HexEncode(corpus[i]) + "\n";
  }
  const std::string script = "import sys, io\nsys.stdin = io.StringIO(" +
                             std::string("bytes.fromhex('") + platform::crypto::HexEncode(input) +
                             "').decode())\n" + std::string(kOracle);
  std::optional<std::string> printed = platform::oracle::RunPython(script);
  ASSERT_TRUE(printed.has_value()) << "python3 did not run";
  const std::vector<std::string> lines = platform::oracle::Lines(*printed);
  ASSERT_EQ(lines.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string ours = Sanitize(cases[i].first, cases[i].second);
    EXPECT_EQ(platform::crypto::HexEncode(ours), lines[i])
        << "input " << cases[i].first << " limit " << cases[i].second << " ours " << ours;
  }
}

}  // namespace
}  // namespace darovidiz::publicactivity
