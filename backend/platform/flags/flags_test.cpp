/*
 * Runs FlagSet over argument lists and checks what comes out: the variables bound to the flags,
 * the arguments left over and the exact error texts. The main test is a table whose rows share the
 * flags that Register binds to a Parsed object. The smaller tests cover registration, ownership of
 * values, refused names, the argument limit and the accepted boolean spellings. Flags are
 * registered before Parse runs, and registering a text flag writes its default into the variable,
 * so a value stored there earlier is lost.
 */
#include "platform/flags/flags.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace darovidiz::platform::flags {
namespace {

// A repeatable value that refuses the text "bad".
class ListValue final : public Value {
 public:
  // Appending instead of assigning is what makes the flag repeatable. The refusal comes before the
  // append, so a refused text leaves items as they were.
  Status Set(std::string_view text) override {
    if (text == "bad") return errors::Fail(kErrBad);
    items.emplace_back(text);
    return {};
  }
  std::string String() const override {
    std::string out;
    // out is tested before the item is added, so the first item gets no leading comma: a and b
    // give "a,b".
    for (const auto& item : items) out += (out.empty() ? "" : ",") + item;
    return out;
  }
  std::vector<std::string> items;
  // One static object, so a test can look for it with errors::Is inside the error that Parse
  // returns.
  static inline const Error kErrBad = Error("refused value");
};

// Parse writes through the addresses given at registration, so a Parsed must stay alive and in
// place while its set is parsing.
struct Parsed {
  std::string s;
  bool b = false;
  bool c = true;
  ListValue list;
};

// Binds a text, a switch that is off, a switch that is on and a custom Value. The switch that
// starts on lets a row show that "-c=false" changes something. The list is passed by reference, so
// the caller keeps owning it.
void Register(FlagSet& set, Parsed& p) {
  set.StringVar(&p.s, "s", "dflt", "a text");
  set.BoolVar(&p.b, "b", false, "a switch");
  set.BoolVar(&p.c, "c", true, "a switch on by default");
  set.Var(p.list, "l", "a list");
}

// One row of the table. The fields after error default to what Parsed holds once Register has run,
// so a row is written out just as far as its last differing field: {"-b"} with "dflt", true leaves
// c, list and rest at their defaults.
struct Case {
  const char* label;
  std::vector<std::string> args;
  const char* error;  // nullptr: the parse succeeds; else the exact error text
  std::string s = "dflt";
  bool b = false;
  bool c = true;
  std::vector<std::string> list = {};
  std::vector<std::string> rest = {};
};

TEST(FlagSetTest, ParsesLikeGo) {
  // The name ends at the first "=", so "-s=a=b" stores "a=b". A text flag takes the next argument
  // whatever it looks like, even "--", while a switch takes none: after "-c false" c is still true
  // and "false" is left in rest.
  const Case cases[] = {
      {"nothing", {}, nullptr},
      {"space value", {"-s", "x"}, nullptr, "x"},
      {"equals value", {"-s=x"}, nullptr, "x"},
      {"two minuses", {"--s", "x"}, nullptr, "x"},
      {"two minuses equals", {"--s=x"}, nullptr, "x"},
      {"empty value by equals", {"-s="}, nullptr, ""},
      {"value keeps later equals", {"-s=a=b"}, nullptr, "a=b"},
      {"value may look like a flag", {"-s", "-b"}, nullptr, "-b"},
      {"value may be the terminator", {"-s", "--"}, nullptr, "--"},
      {"last occurrence wins", {"-s", "a", "-s=b"}, nullptr, "b"},
      {"bool alone", {"-b"}, nullptr, "dflt", true},
      {"bool two minuses", {"--b"}, nullptr, "dflt", true},
      {"bool equals false", {"-c=false"}, nullptr, "dflt", false, false},
      {"bool equals 0", {"-c=0"}, nullptr, "dflt", false, false},
      {"bool equals T", {"-b=T"}, nullptr, "dflt", true},
      {"bool never takes the next argument",
       {"-c", "false"},
       nullptr,
       "dflt",
       false,
       true,
       {},
       {"false"}},
      {"bool bad value", {"-b=yes"}, "invalid boolean value \"yes\" for -b: parse error"},
      {"repeatable in order",
       {"-l", "x", "--l= y", "-l=x"},
       nullptr,
       "dflt",
       false,
       true,
       {"x", " y", "x"}},
      {"refused value", {"-l", "bad"}, "invalid value \"bad\" for flag -l: refused value"},
      {"terminator consumed",
       {"-b", "--", "-s", "x"},
       nullptr,
       "dflt",
       true,
       true,
       {},
       {"-s", "x"}},
      {"first non-flag ends flags", {"pos", "-b"}, nullptr, "dflt", false, true, {}, {"pos", "-b"}},
      {"single minus is not a flag", {"-", "-b"}, nullptr, "dflt", false, true, {}, {"-", "-b"}},
      {"empty argument is not a flag", {"", "-b"}, nullptr, "dflt", false, true, {}, {"", "-b"}},
      {"rest after flags", {"-s", "x", "a", "b"}, nullptr, "x", false, true, {}, {"a", "b"}},
      {"undefined", {"-nope"}, "flag provided but not defined: -nope"},
      {"undefined with value", {"--nope=1"}, "flag provided but not defined: -nope"},
      {"names are case-sensitive", {"-S", "x"}, "flag provided but not defined: -S"},
      {"help", {"-help"}, "flag: help requested"},
      {"h", {"--h"}, "flag: help requested"},
      {"missing value", {"-s"}, "flag needs an argument: -s"},
      {"three minuses", {"---s"}, "bad flag syntax: ---s"},
      {"equals first", {"-=x"}, "bad flag syntax: -=x"},
      {"equals first after two", {"--=x"}, "bad flag syntax: --=x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new set and new targets for every row, so no row sees values or list items from an earlier
    // one.
    FlagSet set("demo");
    Parsed p;
    Register(set, p);
    Status st = set.Parse(c.args);
    // Checked before the outcomes part ways, because a failed parse has to count as parsed too.
    EXPECT_TRUE(set.Parsed());
    if (c.error != nullptr) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
      // What the variables hold after an error is left open, so failing rows skip the value
      // checks.
      continue;
    }
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(p.s, c.s);
    EXPECT_EQ(p.b, c.b);
    EXPECT_EQ(p.c, c.c);
    EXPECT_EQ(p.list.items, c.list);
    EXPECT_EQ(set.Args(), c.rest);
  }
}

// Both causes are looked up by identity, not by text, so Parse has to wrap them and not merely
// quote their messages. The second call also shows that a failed parse does not block the next one
// on the same set.
TEST(FlagSetTest, HelpAndValueErrorsStayReachable) {
  FlagSet set("demo");
  Parsed p;
  Register(set, p);
  Status help = set.Parse({"-h"});
  ASSERT_FALSE(help);
  EXPECT_TRUE(errors::Is(help.error(), kErrHelp));
  Status bad = set.Parse({"-l", "bad"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(errors::Is(bad.error(), ListValue::kErrBad));
}

// A registered "help" flag replaces the built-in help request for that name. "h" is not registered
// here, so "-h" still fails.
TEST(FlagSetTest, DefinedHelpFlagIsAnOrdinaryFlag) {
  FlagSet set("demo");
  bool help = false;
  set.BoolVar(&help, "help", false, "show help");
  ASSERT_TRUE(set.Parse({"-help"}));
  EXPECT_TRUE(help);
  EXPECT_FALSE(set.Parse({"-h"}));
}

TEST(FlagSetTest, RegistrationRecordsDefaultsUsageAndOrder) {
  FlagSet set("demo");
  Parsed p;
  p.s = "ignored";
  Register(set, p);
  EXPECT_EQ(p.s, "dflt");  // registration sets the default
  EXPECT_EQ(set.Name(), "demo");
  std::vector<std::string> names;
  for (const Flag* f : set.Flags()) names.push_back(f->name);
  // Registration order, which sorting by name would break: that would give b, c, l, s.
  EXPECT_EQ(names, (std::vector<std::string>{"s", "b", "c", "l"}));
  ASSERT_NE(set.Lookup("c"), nullptr);
  EXPECT_EQ(set.Lookup("c")->default_value, "true");
  EXPECT_EQ(set.Lookup("s")->usage, "a text");
  EXPECT_EQ(set.Lookup("x"), nullptr);
  ASSERT_TRUE(set.Parse({"-s", "v"}));
  // IsSet tells a flag given in the arguments from one that merely holds its default.
  EXPECT_TRUE(set.IsSet("s"));
  EXPECT_FALSE(set.IsSet("b"));
}

TEST(FlagSetTest, KeepsAnOwnedValue) {
  FlagSet set("demo");
  auto owned = std::make_unique<ListValue>();
  // Taken before the move. The set owns the object from then on, so this pointer is good while the
  // set lives.
  ListValue* list = owned.get();
  set.Var(std::move(owned), "l", "a list");
  ASSERT_TRUE(set.Parse({"-l", "a", "-l", "b"}));
  EXPECT_EQ(list->items, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(set.Lookup("l")->value->String(), "a,b");
}

// The second registration is refused each time: "s" is taken already, "-x" begins with a minus and
// "a=b" holds an equals sign. The refusal surfaces in Parse, even with no arguments at all.
TEST(FlagSetTest, RefusedRegistrationFailsEveryParse) {
  const char* names[] = {"s", "-x", "a=b"};
  for (const char* bad : names) {
    SCOPED_TRACE(bad);
    FlagSet set("demo");
    std::string first, second;
    set.StringVar(&first, "s", "", "");
    set.StringVar(&second, bad, "", "");
    EXPECT_FALSE(set.Parse({}));
  }
}

// "x" is not a flag, so every argument lands in Args. The limit is inclusive: kMaxArguments passes
// and one more fails.
TEST(FlagSetTest, BoundsTheArgumentCount) {
  FlagSet set("demo");
  std::vector<std::string> many(kMaxArguments + 1, "x");
  EXPECT_FALSE(set.Parse(many));
  many.pop_back();
  EXPECT_TRUE(set.Parse(many));
  EXPECT_EQ(set.Args().size(), kMaxArguments);
}

TEST(ParseBoolTest, AcceptsExactlyGosSpellings) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(t), true) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(ParseBool(f), false) << f;
  }
  // Neither case folding nor trimming takes place: "tRUE" and " true" are refused.
  for (const char* bad : {"", "yes", "tRUE", " true", "2", "on"}) {
    EXPECT_FALSE(ParseBool(bad)) << bad;
  }
}

}  // namespace
}  // namespace darovidiz::platform::flags
