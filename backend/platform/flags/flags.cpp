/*
 * Registers flags by name and parses argument lists into the values behind them. Registration
 * stores each flag in order, with an index from name to position, and collects refused names
 * instead of reporting them. Parse then fails on any collected error, or calls ParseOne until the
 * flags end, each step writing straight through Value::Set. Registration therefore has to come
 * before parsing, and values already written stay written when a later argument fails.
 */
#include "platform/flags/flags.h"

#include <fmt/format.h>

#include <memory>
#include <utility>

namespace darovidiz::platform::flags {

namespace {

// Writes through to the caller's variable and accepts every text, the empty one included.
class StringValue final : public Value {
 public:
  explicit StringValue(std::string* target) : target_(target) {}
  Status Set(std::string_view text) override {
    *target_ = std::string(text);
    return {};
  }
  std::string String() const override { return *target_; }
  std::string Form() const override { return "string"; }

 private:
  std::string* target_;
};

class BoolValue final : public Value {
 public:
  explicit BoolValue(bool* target) : target_(target) {}
  Status Set(std::string_view text) override {
    auto parsed = ParseBool(text);
    // ParseBool's longer message is dropped because ParseOne adds the flag and the quoted text:
    // -v=maybe ends as invalid boolean value "maybe" for -v: parse error.
    if (!parsed) return errors::Fail("parse error");
    *target_ = *parsed;
    return {};
  }
  std::string String() const override { return *target_ ? "true" : "false"; }
  bool IsBoolFlag() const override { return true; }

 private:
  bool* target_;
};

}  // namespace

std::string Usage(const FlagSet& set) {
  std::string out = "Usage of " + set.Name() + ":\n";
  for (const Flag* f : set.Flags()) {
    out += "  -" + f->name;
    const bool boolean = f->value != nullptr && f->value->IsBoolFlag();
    if (!boolean && f->value != nullptr) out += " " + f->value->Form();
    out += "\n    \t" + f->usage;
    // A false default goes unmentioned for a boolean, but a text flag whose default is the word
    // false still shows it, in quotes.
    if (!f->default_value.empty() && !(boolean && f->default_value == "false")) {
      out += boolean || f->value->Form() != "string"
                 ? " (default " + f->default_value + ")"
                 : " (default " + errors::Quote(f->default_value) + ")";
    }
    out += "\n";
  }
  return out;
}

// Success and errors other than help pass through unchanged. For help, kErrHelp becomes the cause
// of the new error, so Is still finds it beside the usage text.
Status ParseWithUsage(FlagSet& set, const std::vector<std::string>& arguments) {
  Status parsed = set.Parse(arguments);
  if (parsed || !errors::Is(parsed.error(), kErrHelp)) return parsed;
  return errors::Fail(errors::Error::WithDetail(
      kErrHelp.Message(), std::make_shared<UsageRequested>(Usage(set)), kErrHelp));
}

// The pointer leads into the detail held by err, so it is good only while err or a copy of it
// lives.
const std::string* UsageOf(const Error& err) {
  const UsageRequested* usage = errors::As<UsageRequested>(err);
  return usage == nullptr ? nullptr : &usage->text;
}

// Matching is exact, so "yes", "tRUE" and the empty text are errors rather than false.
Result<bool> ParseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return errors::Fail(fmt::format("parsing {}: invalid syntax", errors::Quote(text)));
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

void FlagSet::StringVar(std::string* target, std::string_view name, std::string_view value,
                        std::string_view usage) {
  *target = std::string(value);
  // The target is assigned before define runs, because define records String() as the default.
  // Each value has its own allocation, so the pointer kept in Flag stays good when owned_ grows.
  owned_.push_back(std::make_unique<StringValue>(target));
  define(*owned_.back(), name, usage);
}

void FlagSet::BoolVar(bool* target, std::string_view name, bool value, std::string_view usage) {
  *target = value;
  owned_.push_back(std::make_unique<BoolValue>(target));
  define(*owned_.back(), name, usage);
}

void FlagSet::Var(Value& value, std::string_view name, std::string_view usage) {
  define(value, name, usage);
}

void FlagSet::Var(std::unique_ptr<Value> value, std::string_view name, std::string_view usage) {
  owned_.push_back(std::move(value));
  define(*owned_.back(), name, usage);
}

// Registration returns nothing, so a refused name is recorded here and surfaces in Parse. Only the
// first rule broken is recorded, and the flag is not added.
void FlagSet::define(Value& value, std::string_view name, std::string_view usage) {
  if (name.starts_with('-')) {
    definition_errors_.emplace_back(
        fmt::format("{}: flag {} begins with -", name_, errors::Quote(name)));
    return;
  }
  // ParseOne cuts the name at the first =, so such a name could never be matched.
  if (name.find('=') != std::string_view::npos) {
    definition_errors_.emplace_back(
        fmt::format("{}: flag {} contains =", name_, errors::Quote(name)));
    return;
  }
  if (index_.contains(name)) {
    definition_errors_.emplace_back(fmt::format("{} flag redefined: {}", name_, name));
    return;
  }
  // The position is read before the push, so it is that of the new flag. Positions stay right when
  // flags_ reallocates, which pointers would not.
  index_.emplace(std::string(name), flags_.size());
  flags_.push_back(Flag{std::string(name), std::string(usage), value.String(), &value});
}

// The pointer leads into flags_, so a later registration may invalidate it. The same holds for
// those from Flags().
const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &flags_[it->second];
}

bool FlagSet::IsSet(std::string_view name) const { return actual_.contains(name); }

std::vector<const Flag*> FlagSet::Flags() const {
  std::vector<const Flag*> out;
  out.reserve(flags_.size());
  for (const Flag& f : flags_) out.push_back(&f);
  return out;
}

Status FlagSet::Parse(const std::vector<std::string>& arguments) {
  parsed_ = true;
  args_.clear();
  actual_.clear();
  // Join gets a copy, so the recorded errors remain and the next parse fails too. The results of
  // an earlier parse are already cleared by this point.
  if (auto joined = errors::Join(definition_errors_)) return errors::Fail(*joined);
  if (arguments.size() > kMaxArguments) {
    return errors::Fail(
        fmt::format("too many arguments: {} (at most {})", arguments.size(), kMaxArguments));
  }
  size_t next = 0;
  while (true) {
    auto more = ParseOne(arguments, &next);
    if (!more) {
      // What remains depends on how far ParseOne got: with -x undefined, "-x a" leaves "a", but
      // the malformed "---x a" leaves both.
      args_.assign(arguments.begin() + static_cast<std::ptrdiff_t>(next), arguments.end());
      return errors::Fail(more.error());
    }
    if (!*more) break;
  }
  args_.assign(arguments.begin() + static_cast<std::ptrdiff_t>(next), arguments.end());
  return {};
}

Result<bool> FlagSet::ParseOne(const std::vector<std::string>& arguments, size_t* next) {
  if (*next >= arguments.size()) return false;
  const std::string& s = arguments[*next];
  // A lone minus and the empty text are ordinary arguments. Testing the size first also keeps s[0]
  // and s[1] within the text.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags and is consumed
      ++*next;
      return false;
    }
  }
  std::string_view name = std::string_view(s).substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return errors::Fail(fmt::format("bad flag syntax: {}", s));
  }
  ++*next;

  bool has_value = false;
  std::string_view value;
  // Only the first = splits, so -o=a=b gives o the value a=b. With -o= the value is empty but
  // present, which has_value records.
  if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    has_value = true;
  }

  const Flag* flag = Lookup(name);
  if (flag == nullptr) {
    // Checked only after the lookup fails, so a set can define its own help or h flag.
    if (name == "help" || name == "h") return errors::Fail(kErrHelp);
    return errors::Fail(fmt::format("flag provided but not defined: -{}", name));
  }

  // A boolean never looks ahead: "-v false" sets v to true and leaves "false" as the argument that
  // ends the flags.
  if (flag->value->IsBoolFlag()) {
    if (has_value) {
      if (Status set = flag->value->Set(value); !set) {
        return errors::Fail(
            errors::WrapText(fmt::format("invalid boolean value {} for -{}: {}",
                                         errors::Quote(value), name, set.error().Message()),
                             set.error()));
      }
    } else if (Status set = flag->value->Set("true"); !set) {
      return errors::Fail(errors::WrapText(
          fmt::format("invalid boolean flag {}: {}", name, set.error().Message()), set.error()));
    }
  } else {
    // The next argument is taken unexamined, so "-o -v" gives o the value -v and v is not set.
    if (!has_value && *next < arguments.size()) {
      value = arguments[*next];
      ++*next;
      has_value = true;
    }
    if (!has_value) return errors::Fail(fmt::format("flag needs an argument: -{}", name));
    if (Status set = flag->value->Set(value); !set) {
      return errors::Fail(
          errors::WrapText(fmt::format("invalid value {} for flag -{}: {}", errors::Quote(value),
                                       name, set.error().Message()),
                           set.error()));
    }
  }
  // Reached only after Set succeeded, so a refused value does not count as set. Repeating a flag
  // calls Set again, but this entry stays single.
  actual_.emplace(std::string(name), true);
  return true;
}

}  // namespace darovidiz::platform::flags
