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
    r'''("[^"\r\n]*"|'[^'\r\n]*'|(?:Bearer|Basic)\s+(?:[^\s,;}\u0080-\U0010ffff]+|[^\s,;}]+)'''
    r'''|[^\s,;}&\u0080-\U0010ffff]+|[^\s,;}&]+)'''
    r'''|--(?:api-key|token|secret|password)\s+(?:"[^"\r\n]*"|'[^'\r\n]*'|[^\s\u0080-\U0010ffff]+|\S+)'''
    r'''|\bsk-([A-Za-z0-9_-]{8,})\b'''
    r'''|\b(?:sk|rk)_(?:live|test)_[A-Za-z0-9]{8,}\b'''
    r'''|\bxox[abpr]-[A-Za-z0-9-]{8,}\b'''
    r'''|\b(?:Bearer|Basic)\s+([A-Za-z0-9._~+/=-]{8,})\b'''
    r'''|\b(?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9]{16,}\b'''
    r'''|\bAKIA[A-Z0-9]{16}\b'''
    r'''|\beyJ[A-Za-z0-9_-]{4,}\.eyJ[A-Za-z0-9_-]{2,}\.[A-Za-z0-9_-]*'''
    r'''|\bAIza[A-Za-z0-9_-]{30,}|\bgithub_pat_[A-Za-z0-9_]{20,}|\bglpat-[A-Za-z0-9_-]{20,}'''
    r'''|\bnpm_[A-Za-z0-9]{30,}|\bhf_[A-Za-z0-9]{30,}'''
    r'''|\b(?:Account|SharedAccess)Key=[A-Za-z0-9+/]{16,}={0,2}''', re.I | re.A)
url = re.compile(r'\b([a-z][a-z0-9+.-]*://)[^\s/@:\u0080-\U0010ffff]+:[^\s/@\u0080-\U0010ffff]+@',
                 re.I | re.A)
def random_looking(v, symbols):
    return (any(c in string.digits for c in v) or any(c in string.ascii_uppercase for c in v[1:]) or
            (symbols and any(c not in string.ascii_letters for c in v)))
def reference(v):
    if v[:1] == '$' and len(v) > 1 and (v[1] in '{(_' or v[1] in string.ascii_letters):
        return True
    if v.startswith('{{') or v.startswith('<%') or (len(v) > 2 and v[0] == '%' and v[-1] == '%'):
        return True
    return bool(re.fullmatch(r'[A-Za-z_]+(?:\.[A-Za-z_$][\w$]*)+(?:[(\[].*)?', v, re.A | re.S) or
                re.fullmatch(r'[A-Za-z_]+[(\[].*', v, re.A | re.S))
def placeholder(v):
    if len(v) >= 2 and v[0] == '<' and v[-1] == '>':
        return True
    if len(v) >= 3 and v[0] in 'xX*.' and v == v[0] * len(v):
        return True
    if len(v) > 4 and v[:4].lower() == 'your':
        return True
    return '_' in v and all(c == '_' or c in string.ascii_uppercase for c in v)
def mark(v):
    return v.startswith('[credential') or v.startswith('[private') or v.startswith('[redacted]')
def secret_value(name, sign, ws, v, before, after):
    if len(v) >= 2 and v[0] in '"\'':
        inner = v[1:-1]
        return inner != '' and not reference(inner) and not placeholder(inner) and not mark(inner)
    scheme = False
    m = re.match(r'(?i)(bearer|basic)[ \t\n\r\f\v]+(.*)', v, re.S)
    if m:
        v, ws, scheme = m.group(2), '', True
    whole, v = v, v.rstrip(').,:!?\'"]>')
    if not v or v.lower() in ('none', 'null', 'nil', 'undefined', 'true', 'false'):
        return False
    if reference(v) or placeholder(v) or placeholder(whole) or mark(v):
        return False
    if ws == '' or scheme:
        return True
    bare = name.lstrip('"\'').rstrip(' \t"\'')
    if bare and not any('a' <= c <= 'z' for c in bare) and sign == '=':
        return True
    lead = before.rstrip(' \t-')
    if lead.endswith('export'):
        lead = lead[:-6]
    rest = after.lstrip(' \t')
    if all(c in ' \t-' for c in lead) and (rest == '' or rest[0] in '\r\n'):
        return True
    return random_looking(v, True)
def redact(text):
    out, copied, at = [], 0, 0
    while True:
        m = cred.search(text, at)
        if not m:
            break
        if m.group(2) is not None:
            sign = m.start(1) - 1
            line = text.rfind('\n', 0, m.start()) + 1
            secret = secret_value(text[m.start():sign], text[sign], m.group(1), m.group(2),
                                  text[line:m.start()], text[m.end(2):])
        elif m.group(3) is not None:
            secret = random_looking(m.group(3), False)
        elif m.group(4) is not None:
            secret = random_looking(m.group(4), True) and not placeholder(m.group(4))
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
        seen = re.sub(r'(?<=[!-~])[\u200b-\u200d\u2060\ufeff\u00ad]+(?=[!-~])', '', text)
        if seen != text and (redact(seen) != seen or url.search(seen)):
            text = seen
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
                                           "config.api_key",
                                           "os.environ[\"TOKEN\"]",
                                           "${{ secrets.DB }}",
                                           "YOUR_TOKEN_HERE",
                                           "letmein\nnext: 1",
                                           "[credential redacted]",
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
      "jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0 eyJabc",
      "AIzaSyA1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7 github_pat_11ABCDEFG0123456789_abcdefghij",
      "glpat-abcdefghij0123456789 npm_abcdefghijklmnopqrstuvwxyz0123456789",
      "hf_abcdefghijklmnopqrstuvwxyzABCDEF AccountKey=abcd1234efgh5678ijkl== npm_short",
      "pass\xe2\x80\x8bword=hunter2x api\xc2\xad_key=k1y2 z\xe2\x80\x8dw \xef\xbb\xbf"
      "BOM",
      "password: letmein\n  PASSWORD = hunter\n- token: abc def\nexport SECRET: pass",
      "const secret = process.env.SECRET; token = os.getenv('T') key=$API_KEY",
      "Bearer YOUR_TOKEN_HERE Bearer <token> password='xxxx' API_KEY=[credential redacted] x",
      "api_key=<your-api-key> token=<x>) secret=(abc1)",
      "\xe5\xaf\x86password=abc1\xe7\x84\xb6\xe5\x90\x8e token=\xe5\xaf\x86\xe7\xa0\x81 x",
      "--token abc\xe5\xaf\x86 Authorization: Bearer k1\xe5\xaf\x86 https://u\xe5\xaf\x86:p@h",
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
