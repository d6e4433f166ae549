/*
 * Checks the ranking functions on records built in memory, with no database. Each Sample holds a
 * payload as JSON, which Record decodes into a domain record; the tests then look at its tokens,
 * its BM25 score and the order and suppression that RankMemories builds on both. Small
 * hand-written cases pin single rules. The last test sends the same payloads and queries to an
 * independent Python program and compares the ids as well as the scores, bit for bit, so even a
 * reordered floating-point expression can make it fail.
 */
#include "service/memory_rank.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "internal/canonical/canonical.h"
#include "platform/oracle/oracle.h"
#include "service/service.h"

namespace darovidiz::service {
namespace {

namespace oracle = platform::oracle;

// A memory of the ranking tests: id, validity start in microseconds since 2026-01-01 and the
// payload as canonical JSON (timestamps in the canonical six-digit form).
struct Sample {
  std::string id;
  int64_t from_us;
  std::string payload;
};

constexpr int64_t kBaseMicros = 1767225600LL * 1000000;  // 2026-01-01T00:00:00Z

// A payload that does not decode marks the test as failed but still returns a record, without a
// payload, so callers need no error path of their own.
domain::MemoryRecord Record(const Sample& s) {
  domain::MemoryRecord r;
  r.memory_id = s.id;
  r.workspace_id = "ws-1";
  r.visibility = "shared";
  r.temporal.valid_from = Instant::FromUnixMicros(kBaseMicros + s.from_us);
  r.temporal.transaction_from = r.temporal.valid_from;
  auto value = canonical::Decode(s.payload);
  EXPECT_TRUE(value) << s.payload;
  // value must not be dereferenced after a failed decode, and EXPECT_TRUE does not stop the
  // function.
  if (!value) return r;
  auto payload = domain::DecodeMemoryPayload("payload", *value);
  // The streamed operands are evaluated only when the check fails, so error() is not called on a
  // good result.
  EXPECT_TRUE(payload) << s.id << ": " << payload.error().Message();
  if (payload) r.payload = std::move(*payload);
  return r;
}

// Keeps the order of the samples, so record k belongs to sample k. The comparison with Python
// pairs scores and samples by that index.
std::vector<domain::MemoryRecord> Records(const std::vector<Sample>& samples) {
  std::vector<domain::MemoryRecord> out;
  for (const Sample& s : samples) out.push_back(Record(s));
  return out;
}

std::vector<std::string> IDs(const std::vector<domain::MemoryRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.memory_id);
  return out;
}

// The words of a line separated by single spaces.
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> out;
  // For "m-1 m-3" the first pass takes positions 0 to 2 and moves i to 4; the second finds no
  // space, takes the rest and ends the loop. An empty line gives no words.
  for (size_t i = 0; i < line.size();) {
    size_t j = line.find(' ', i);
    if (j == std::string::npos) j = line.size();
    out.push_back(line.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// The arguments go into the JSON unescaped, so they must not contain quotes or backslashes. The
// kind word adds the token "semantic" to whatever the arguments hold; the confidence is a number
// and the qualifiers are empty, so neither adds one.
std::string Semantic(std::string subject, std::string predicate, std::string object) {
  return R"({"kind":"semantic","subject":")" + subject + R"(","predicate":")" + predicate +
         R"(","object":")" + object + R"(","confidence":0.8,"qualifiers":{}})";
}

// Letters, digits, hyphen and underscore build a token and other characters end it, so the
// apostrophe splits "Don't-stop_now" while its hyphen and underscore do not, and a lone "-" is a
// token. Lower-casing looks at one character at a time: the last letter of "ΟΔΟΣ" becomes σ, not
// the word-final form ς.
TEST(MemoryRankTokens, LowerCasedWordRuns) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"Don't-stop_now", {"don", "t-stop_now"}},
      {"Deploy the API-Gateway: v2.1/Staging",
       {"deploy", "the", "api-gateway", "v2", "1", "staging"}},
      {"ÄRGER Größe ΟΔΟΣ Ǆ", {"ärger", "größe", "οδοσ", "ǆ"}},
      {"a - b _ c", {"a", "-", "b", "_", "c"}},
      {"!!", {}},
      {"", {}},
      // A combining mark separates; an invalid byte reads as U+FFFD, which separates too.
      {"cafe\xcc\x81 X\xffY", {"cafe", "x", "y"}},
      {"2026-01-02T10:00:00Z", {"2026-01-02t10", "00", "00z"}},
  };
  for (const Case& c : cases) EXPECT_EQ(MemoryRankTokens(c.text), c.want) << c.text;
}

// In the first case occurred_at shortens to 2026-01-02T10:00:00Z, which splits at the colons into
// "2026-01-02t10", "00" and "00z". With a fraction kept, the dot splits too, so 00.250000Z gives
// "00" and "250000z".
TEST(MemoryPayloadTokens, EveryStringLeafOfTheNormalisedCanonicalForm) {
  struct Case {
    std::string payload;
    std::vector<std::string> want;  // sorted: only the multiset counts
  } cases[] = {
      // occurred_at loses its zero fraction; a nested created_at too; numbers add nothing.
      {R"({"kind":"episodic","episode_id":"ep-7","summary":"Shipped it","occurred_at":"2026-01-02T10:00:00.000000Z","participants":["Ana","Bo"],"details":{"created_at":"2025-03-04T05:06:07.000000Z","n":3,"ok":true}})",
       {"00", "00z", "06", "07z", "2025-03-04t05", "2026-01-02t10", "ana", "bo", "ep-7", "episodic",
        "it", "shipped"}},
      // A non-zero fraction stays.
      {R"({"kind":"episodic","episode_id":"e","summary":"s","occurred_at":"2026-01-02T10:00:00.250000Z","participants":[],"details":{}})",
       {"00", "00", "2026-01-02t10", "250000z", "e", "episodic", "s"}},
      // expires_at is not a normalised key: its six zero digits stay.
      {R"({"kind":"working","key":"Build.Cache","value":{"dir":"/tmp/x","hits":[1,"two"]},"purpose":null,"expires_at":"2026-01-02T10:00:00.000000Z"})",
       {"00", "00", "000000z", "2026-01-02t10", "build", "cache", "tmp", "two", "working", "x"}},
      {R"({"kind":"procedural","procedure":"Release","applicability":"main branch","steps":[{"ordinal":1,"instruction":"Tag it","guard":"CI green"},{"ordinal":2,"instruction":"Push","guard":null}]})",
       {"branch", "ci", "green", "it", "main", "procedural", "push", "release", "tag"}},
      {Semantic("Alpha Beta", "is", "gamma"), {"alpha", "beta", "gamma", "is", "semantic"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got = MemoryPayloadTokens(Record({"m", 0, c.payload}));
    // Sorting removes the order of the leaves but keeps repeats, so a token that occurs twice has
    // to be listed twice, and each expected list must be in ascending byte order.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want) << c.payload;
  }
  domain::MemoryRecord none = Record({"m", 0, Semantic("a", "b", "c")});
  // With the payload gone there is nothing to encode, and the result is an empty list, not an
  // error.
  none.payload.reset();
  EXPECT_TRUE(MemoryPayloadTokens(none).empty());
}

TEST(MemoryRank, PayloadThatCannotBeEncodedScoresZeroAndStays) {
  std::vector<domain::MemoryRecord> records =
      Records({{"m-1", 0, Semantic("alpha", "is", "x")}, {"m-2", 5, Semantic("alpha", "is", "y")}});
  auto& broken = std::get<domain::SemanticMemoryPayload>(records[1].payload->value);
  // JSON has no form for NaN, so this payload is a valid object in memory that cannot be encoded.
  broken.confidence = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(MemoryPayloadTokens(records[1]).empty());
  // The unreadable record still counts towards N and the average length: m-1 has 4 tokens, m-2
  // none, so the average is 2. With one of two records holding "alpha", idf is ln 2 and m-1 scores
  // 2.2 * 0.693 / (1.75 * 1.2 + 1), about 0.49.
  MemoryScores s = ScoreMemories(records, "alpha");
  EXPECT_GT(s.scores[0], 0);
  EXPECT_EQ(s.scores[1], 0);
  // Without a positive score it is listed; with one it drops out as a zero score.
  EXPECT_EQ(IDs(RankMemories(records, "")), (std::vector<std::string>{"m-2", "m-1"}));
  // m-2 would come first by its later start, but a positive score elsewhere removes it.
  EXPECT_EQ(IDs(RankMemories(records, "alpha")), (std::vector<std::string>{"m-1"}));
}

// Each case ranks a against one other record, b, for the query "alpha". If the two are
// near-duplicates, only the higher-ranked one is left, so the expected ids show both the
// similarity decision and which record won.
TEST(MemoryRank, NearDuplicateThreshold) {
  // a holds 9 distinct tokens (the kind word among them).
  const std::string a = Semantic("alpha beta gamma delta", "epsilon zeta", "eta theta");
  struct Case {
    std::string name;
    std::string other;
    bool same_kind;
    std::vector<std::string> want;
  } cases[] = {
      // 9 common of 10: similarity exactly 0.9, suppressed.
      {"nine of ten",
       Semantic("alpha beta gamma delta", "epsilon zeta", "eta theta iota"),
       true,
       {"a"}},
      // 8 common of 10 (one token swapped, the kind word kept): both stay.
      {"eight of ten",
       Semantic("alpha beta gamma delta", "epsilon zeta", "eta iota"),
       true,
       {"a", "b"}},
      // Repeats do not count: the sets are equal. The repeated term ranks b first.
      {"repeats",
       Semantic("alpha alpha beta gamma delta", "epsilon zeta", "eta theta theta"),
       true,
       {"b"}},
      // Same strings, another kind: never compared.
      {"other kind",
       R"({"kind":"episodic","episode_id":"alpha","summary":"beta gamma delta epsilon zeta eta theta","occurred_at":"2026-01-01T00:00:00.000000Z","participants":[],"details":{}})",
       false,
       {"a", "b"}},
  };
  for (const Case& c : cases) {
    // a has the later validity start, so it ranks first on equal scores.
    std::vector<domain::MemoryRecord> records = Records({{"b", 0, c.other}, {"a", 10, a}});
    // In "repeats", b holds "alpha" twice, which outweighs its greater length, so a is the one
    // suppressed. In "nine of ten" the term counts are equal and the shorter a scores higher.
    EXPECT_EQ(IDs(RankMemories(records, "alpha")), c.want) << c.name;
    if (c.same_kind) {
      // One id left of two means the pair was suppressed, so the token comparison alone must
      // agree. It knows nothing of kinds, which is why the pair of different kinds is left out.
      EXPECT_EQ(
          NearDuplicateTokens(MemoryPayloadTokens(records[0]), MemoryPayloadTokens(records[1])),
          c.want.size() == 1)
          << c.name;
    }
  }
}

TEST(MemoryRank, SuppressionComparesOnlyWithKeptRecords) {
  // b is a near-duplicate of a and c of b, but c is not one of a: with b skipped, c stays.
  std::vector<domain::MemoryRecord> records = Records({
      {"a", 30, Semantic("t1 t2 t3 t4 t5 t6 t7 t8", "q", "x")},       // 10 tokens
      {"b", 20, Semantic("t1 t2 t3 t4 t5 t6 t7 t8", "q", "x t9")},    // a + t9
      {"c", 10, Semantic("t1 t2 t3 t4 t5 t6 t7 t8", "q", "t9 t10")},  // b - x + t10
  });
  // "q" occurs once in each record, so the score depends only on length: a is the shortest and
  // leads, while b and c tie and follow by start. With the kind word counted, a and b share 11 of
  // 12 distinct tokens, about 0.92, so b goes; a and c share 10 of 13, about 0.77, so c stays.
  EXPECT_EQ(IDs(RankMemories(records, "q")), (std::vector<std::string>{"a", "c"}));
}

TEST(MemoryRank, OrderWithoutPositiveScores) {
  // m-b stands before m-a with the same start, so a sort that skipped the id would leave them in
  // this order and fail.
  std::vector<Sample> samples = {
      {"m-b", 100, Semantic("same", "is", "same")},
      {"m-a", 100, Semantic("same", "is", "same")},
      {"m-c", 300, Semantic("other", "is", "x")},
      {"m-d", 50, Semantic("same", "is", "same")},
  };
  // Start 300 first, then the two at 100 by id, then 50. Three payloads are identical and still
  // all listed, since suppression applies only when something matched.
  const std::vector<std::string> want = {"m-c", "m-a", "m-b", "m-d"};
  // No query, a query without tokens, terms that no memory holds: all listed, none suppressed.
  for (std::string query : {"", "!!", "absent words"}) {
    EXPECT_EQ(IDs(RankMemories(Records(samples), query)), want) << query;
  }
  // No records means no average length to divide by; the result is simply empty.
  EXPECT_TRUE(RankMemories({}, "same").empty());
}

TEST(MemoryRank, QueryMatchesOnlyRecordsHoldingATerm) {
  std::vector<domain::MemoryRecord> records = Records(
      {{"m-1", 0, Semantic("alpha beta", "is", "x")}, {"m-2", 5, Semantic("gamma", "is", "x")}});
  // The query is lower-cased like the payloads, so "Alpha" finds "alpha". m-2 scores zero and is
  // dropped.
  EXPECT_EQ(IDs(RankMemories(records, "Alpha")), (std::vector<std::string>{"m-1"}));
  // The kind word is part of every semantic memory's text.
  EXPECT_EQ(IDs(RankMemories(records, "SEMANTIC")), (std::vector<std::string>{"m-2", "m-1"}));
}

// The ranking against an oracle that computes tokens, BM25 in the written operation order,
// order and suppression in Python from the same payloads.
constexpr const char* kRankOracle = R"PY(
import json, math, re, sys, unicodedata

TS_KEYS = {"captured_at", "created_at", "detected_at", "generated_at", "occurred_at",
           "recorded_at", "resolved_at", "started_at", "status_changed_at", "terminal_at",
           "transaction_from", "transaction_to", "updated_at", "valid_from", "valid_to"}
TS = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.(\d{6})Z")

def normalise(v, key=None):
    if isinstance(v, dict):
        return {k: normalise(x, k) for k, x in v.items()}
    if isinstance(v, list):
        return [normalise(x) for x in v]
    if isinstance(v, str) and key in TS_KEYS:
        m = TS.fullmatch(v)
        if m and m.group(1) == "000000":
            return v[:-8] + "Z"
    return v

def leaves(v, out):
    if isinstance(v, dict):
        for k in sorted(v, key=lambda s: s.encode()):
            leaves(v[k], out)
    elif isinstance(v, list):
        for x in v:
            leaves(x, out)
    elif isinstance(v, str):
        out.append(v + " ")

def tokens(text):
    text = "".join(c.lower() for c in text)
    out, cur = [], ""
    for c in text:
        if unicodedata.category(c)[0] in "LN" or c in "_-":
            cur += c
        else:
            if cur:
                out.append(cur)
            cur = ""
    if cur:
        out.append(cur)
    return out

for table in json.loads(sys.argv[1]):
    mems = table["memories"]
    docs = []
    for m in mems:
        parts = []
        leaves(normalise(m["payload"]), parts)
        docs.append(tokens("".join(parts)))

    for q in table["queries"]:
        terms = []
        for t in tokens(q):
            if t not in terms:
                terms.append(t)
        n = len(docs)
        scores = [0.0] * n
        if terms and n:
            avg = float(sum(len(d) for d in docs)) / float(n)
            if avg == 0:
                avg = 1.0
            df = {t: sum(1 for d in docs if t in d) for t in terms}
            for k, d in enumerate(docs):
                s = 0.0
                for t in terms:
                    f = float(d.count(t))
                    if f == 0:
                        continue
                    idf = math.log(1 + ((float(n) - float(df[t])) + 0.5) / (0.5 + float(df[t])))
                    s += (2.2 * (idf * f)) / ((0.25 + (0.75 * float(len(d))) / avg) * 1.2 + f)
                scores[k] = s
        order = sorted(range(n), key=lambda k: (-scores[k], -mems[k]["from_us"], mems[k]["id"].encode()))
        out = []
        if any(s > 0 for s in scores):
            kept = []
            for k in order:
                if scores[k] == 0:
                    continue
                mine = set(docs[k])
                dup = False
                for j in kept:
                    if mems[j]["payload"]["kind"] != mems[k]["payload"]["kind"]:
                        continue
                    other = set(docs[j])
                    inter = len(mine & other)
                    if inter / (len(mine) + len(other) - inter) >= 0.9:
                        dup = True
                        break
                if not dup:
                    kept.append(k)
                    out.append(mems[k]["id"])
        else:
            out = [mems[k]["id"] for k in order]
        print(" ".join(out))
        print(" ".join(s.hex() for s in scores))
)PY";

// 300 records whose texts are 6 to 12 words drawn from 14.
std::vector<Sample> Crowd() {
  std::vector<Sample> out;
  // The fixed seed makes the data the same on each run. The records depend on the order of the
  // calls to next, so adding or moving a call changes all that follow and can shift the number of
  // suppressed records.
  uint64_t state = 7;
  const auto next = [&](uint64_t bound) {
    // Unsigned arithmetic wraps modulo 2^64, which is defined behaviour and part of how this
    // generator works.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // Takes the upper 31 bits, because the low bits of such a generator repeat after short cycles.
    // The result lies in 0 to bound - 1.
    return (state >> 33) % bound;
  };
  for (int i = 0; i < 300; ++i) {
    std::string words;
    // next(7) is 0 to 6, which gives 6 to 12 words.
    const uint64_t count = 6 + next(7);
    for (uint64_t w = 0; w < count; ++w) {
      char word[8];
      // The words run from w01 to w14. Three characters and the terminator fit in the buffer, and
      // two digits keep all words the same length.
      std::snprintf(word, sizeof word, "w%02d", static_cast<int>(1 + next(14)));
      words += (words.empty() ? "" : " ") + std::string(word);
    }
    char id[16];
    std::snprintf(id, sizeof id, "c-%03d", i);
    // Only 20 different starts for 300 records, so many share one, and equal scores often have to
    // be settled by the id.
    const int64_t from = static_cast<int64_t>(next(20));
    // Alternating kinds puts records with much the same words on both sides of the rule that only
    // equal kinds are compared.
    if (i % 2 == 0) {
      out.push_back({id, from, Semantic(words, "is", "x")});
    } else {
      // The key adds the token "k" and the kind the token "working"; the two nulls add nothing.
      out.push_back({id, from,
                     R"({"kind":"working","key":"k","value":")" + words +
                         R"(","purpose":null,"expires_at":null})"});
    }
  }
  return out;
}

// Both sides work from the same JSON. The script normalises, tokenises, scores and ranks by itself
// and prints two lines for each query, which the loops below read back in the same order of tables
// and queries.
TEST(MemoryRank, ScoresAndOrderAgainstPython) {
  struct Table {
    std::vector<Sample> samples;
    std::vector<std::string> queries;
  };
  const std::vector<Table> tables = {
      {{
           {"m-01", 500, Semantic("staging deploy", "uses", "the blue-green rollout")},
           {"m-02", 500, Semantic("staging deploy", "uses", "the blue-green rollout script")},
           {"m-03", 400, Semantic("production deploy", "requires", "two approvals")},
           {"m-04", 900,
            R"({"kind":"episodic","episode_id":"ep-42","summary":"Deploy to staging failed on the database migration","occurred_at":"2026-01-02T10:00:00.000000Z","participants":["Ana","deploy-bot"],"details":{"error":"lock timeout","attempt":2}})"},
           {"m-05", 900,
            R"({"kind":"procedural","procedure":"Database migration","applicability":"PostgreSQL and SQLite","steps":[{"ordinal":1,"instruction":"Back up the database","guard":"before any migration"},{"ordinal":2,"instruction":"Run the migration","guard":null}]})"},
           {"m-06", 100,
            R"({"kind":"working","key":"current-branch","value":"feature/deploy-staging","purpose":"remember the branch","expires_at":"2026-01-02T10:00:00.000000Z"})"},
           {"m-07", 700, Semantic("Ana", "prefers", "small commits")},
           {"m-08", 700, Semantic("the api", "returns", "JSON with snake_case keys")},
           {"m-09", 50,
            R"({"kind":"working","key":"todo","value":{"items":["fix the deploy script","write tests"],"count":2},"purpose":null,"expires_at":null})"},
           {"m-10", 300, Semantic("ΟΔΟΣ Größe", "means", "road size")},
           {"m-11", 800,
            R"({"kind":"episodic","episode_id":"ep-43","summary":"Retried the deploy","occurred_at":"2026-01-03T08:30:00.250000Z","participants":["Bo"],"details":{"created_at":"2026-01-03T08:00:00.000000Z"}})"},
           {"m-12", 600, Semantic("staging deploy", "uses", "the blue-green rollout")},
           // Repeated terms (f of 3 to 7).
           {"m-13", 650,
            Semantic("deploy deploy deploy staging", "notes", "deploy staging deploy")},
           {"m-14", 200,
            R"({"kind":"working","key":"log","value":["migration migration migration","migration database migration","migration migration"],"purpose":"the the the","expires_at":null})"},
       },
       {"deploy staging", "Deploy", "database migration", "the", "semantic", "ΟΔΟΣ",
        "2026-01-02T10", "00z", "000000z", "Don't-stop_now", "", "!!", "ana bo deploy-bot",
        "blue-green rollout script", "nothing-matches-this"}},
      // Few records, one term each with a high count: the products of the numerator are
      // rounded in the written order.
      {{
           {"z-1", 10, Semantic("zeta zeta zeta", "is", "x")},
           {"z-2", 20, Semantic("omega omega omega omega omega omega", "is", "y")},
           {"z-3", 30, Semantic("plain", "is", "x")},
           {"z-4", 40, Semantic("plain", "is", "y")},
       },
       {"zeta", "omega", "zeta omega", "omega zeta x"}},
      // Many similar records of two kinds over a small vocabulary: near-duplicates at and
      // around the threshold, chains of them, and equal scores.
      {Crowd(), {"w01", "w02 w03", "w04 w05 w06 semantic", "working w07"}},
  };

  canonical::Array input;
  for (const Table& table : tables) {
    canonical::Array mems;
    for (const Sample& s : table.samples) {
      // The payload goes over as written, before any normalisation, so that the script has to do
      // that step itself and a difference there shows up in the scores.
      auto payload = canonical::Decode(s.payload);
      ASSERT_TRUE(payload);
      // from_us is sent without the base date. A constant shift does not change the order by
      // start, so the script can sort on the offset.
      mems.push_back(
          canonical::Object{{"id", s.id}, {"from_us", s.from_us}, {"payload", *payload}});
    }
    // Builds one JSON string for each query, the empty one included, since it too has its two
    // lines of output.
    canonical::Array qs(table.queries.begin(), table.queries.end());
    input.push_back(canonical::Object{{"memories", std::move(mems)}, {"queries", std::move(qs)}});
  }
  auto text = canonical::Encode(std::move(input));
  ASSERT_TRUE(text);
  // The whole input travels as a single command-line argument, which the script reads as
  // sys.argv[1].
  std::optional<std::string> out = oracle::RunPython(kRankOracle, {*text});
  ASSERT_TRUE(out) << "python3 failed";
  std::vector<std::string> lines = oracle::Lines(*out);
  // One cursor over all tables: each query takes two lines, first the ranked ids, then the scores.
  // It must not be reset between tables.
  size_t line = 0;
  int positive_queries = 0, suppressing_queries = 0;
  for (const Table& table : tables) {
    const std::vector<domain::MemoryRecord> records = Records(table.samples);
    for (const std::string& query : table.queries) {
      // Both lines of this query must exist before either is read, hence the + 1.
      ASSERT_LT(line + 1, lines.size());
      std::vector<std::string> want_ids = Words(lines[line++]);
      EXPECT_EQ(IDs(RankMemories(records, query)), want_ids) << "query " << query;

      // Scores come in record order, unlike the ids above, which are in ranked order and lack the
      // dropped records.
      MemoryScores got = ScoreMemories(records, query);
      std::vector<std::string> hex = Words(lines[line++]);
      // Guards hex[k] below: a line with fewer scores would otherwise be read past its end.
      ASSERT_EQ(hex.size(), records.size());
      size_t positives = 0;
      for (size_t k = 0; k < records.size(); ++k) {
        // Python writes the scores as hexadecimal floats, which strtod reads back without
        // rounding, so no precision is lost on the way.
        const double want = std::strtod(hex[k].c_str(), nullptr);
        // Comparing the bits allows no tolerance. Floating-point sums depend on their order, so
        // ScoreMemories has to add the terms and group the products as the script does; a
        // mathematically equal rewrite may differ in the last bit.
        EXPECT_EQ(std::bit_cast<uint64_t>(got.scores[k]), std::bit_cast<uint64_t>(want))
            << "query " << query << " memory " << table.samples[k].id << ": " << got.scores[k]
            << " vs " << want;
        if (want > 0) ++positives;
      }
      EXPECT_EQ(got.any_positive, positives > 0) << query;
      if (positives > 0) ++positive_queries;
      // When something matched, zero scores are dropped, so fewer ids than positive scores can
      // only mean that near-duplicates were left out. When nothing matched, all ids are listed and
      // positives is 0, so the query is not counted.
      if (positives > want_ids.size()) ++suppressing_queries;
    }
  }
  // Lines left over would mean that the script and these loops disagree on the number of queries,
  // and that earlier pairs may have been misaligned.
  EXPECT_EQ(line, lines.size());
  // The tables exercise matching and suppression, not only the empty paths.
  EXPECT_GE(positive_queries, 14);
  // Guards the test data: if an edit to the tables or to Crowd removed the near-duplicates, the
  // comparisons could still pass without touching suppression.
  EXPECT_GE(suppressing_queries, 2);
}

}  // namespace
}  // namespace darovidiz::service
