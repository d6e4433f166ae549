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
import re, string, sys
cred = re.compile(
    r'''["']?\b[\w-]{0,64}(?:api[_-]?key|access[_-]?token|token|secret|password|passwd|'''
    r'''authorization|credential)[\w-]{0,64}\b["']?\s*(?:=|:)(\s*)'''
    r'''("[^"\r\n]*"|'[^'\r\n]*'|(?:Bearer|Basic)\s+[^\s,;}]+|[^\s,;}&]+)'''
    r'''|--(?:api-key|token|secret|password)\s+(?:"[^"\r\n]*"|'[^'\r\n]*'|\S+)'''
    r'''|\bsk-([A-Za-z0-9_-]{8,})\b'''
    r'''|\b(?:sk|rk)_(?:live|test)_[A-Za-z0-9]{8,}\b'''
    r'''|\bxox[abpr]-[A-Za-z0-9-]{8,}\b'''
    r'''|\b(?:Bearer|Basic)\s+([A-Za-z0-9._~+/=-]{8,})\b'''
    r'''|\b(?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9]{16,}\b'''
    r'''|\bAKIA[A-Z0-9]{16}\b''', re.I | re.A)
url = re.compile(r'\b([a-z][a-z0-9+.-]*://)[^\s/@:]+:[^\s/@]+@', re.I | re.A)
def random_looking(v, symbols):
    return (any(c in string.digits for c in v) or any(c in string.ascii_uppercase for c in v[1:]) or
            (symbols and any(c not in string.ascii_letters for c in v)))
def secret_value(ws, v):
    if len(v) >= 2 and v[0] in '"\'':
        return len(v) > 2
    m = re.match(r'(?i)(bearer|basic)[ \t\n\r\f\v]+(.*)', v, re.S)
    if m:
        v, ws = m.group(2), ''
    v = v.rstrip(').,:!?\'"]>')
    if not v or v.lower() in ('none', 'null', 'nil', 'undefined', 'true', 'false'):
        return False
    return ws == '' or random_looking(v, True)
def redact(text):
    out, copied, at = [], 0, 0
    while True:
        m = cred.search(text, at)
        if not m:
            break
        if m.group(2) is not None:
            secret = secret_value(m.group(1), m.group(2))
        elif m.group(3) is not None:
            secret = random_looking(m.group(3), False)
        elif m.group(4) is not None:
            secret = random_looking(m.group(4), True)
        else:
            secret = True
        if not secret:
            at = m.start() + 1
            continue
        out.append(text[copied:m.start()])
        out.append('[credential redacted]')
        copied = at = m.end()
    out.append(text[copied:])
    return ''.join(out)
for line in sys.stdin:
    limit_text, hex_text = line.split()
    limit = int(limit_text)
    raw = bytes.fromhex(hex_text)
    if b'-----BEGIN ' in raw and b'PRIVATE KEY-----' in raw:
        out = '[private key redacted]'.encode()
    else:
        text = raw.decode('utf-8', 'replace')
        text = redact(text)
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
                                           "prose",
                                           "None):",
                                           "hunter2.",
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
      "postgres://admin:hunter2@db:5432/app redis://:pw@h git+ssh://u:p@h x1://u:p@h",
      "sk_live_abcdEFGH1234 rk_test_abcdefgh12 sk_live_short xoxb-1234-abcdefgh xoxz-12345678901",
      "sk-learn-toolkit sk-SK sk-abcdefgh1 Bearer authentication Basic Authentication",
      "password=None) api_key= from token: the 'secret': '' password=hunter password= x1",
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
