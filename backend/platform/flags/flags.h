// Command-line flag sets with the rules of Go's flag package, the way every subcommand of the
// daemon parses its own arguments:
//
//   -name=value  --name=value        any flag; one or two minus signs are the same
//   -name value  --name value        flags that take a value; the next argument is the value,
//                                    whatever it looks like
//   -name        --name              boolean flags (true); a boolean takes its value only
//                                    as -name=false, never from the next argument
//
// Parsing stops at the first argument that is not a flag ("-" and anything not beginning with a
// minus) or just after the terminator "--"; what is left is Args(). An undefined flag, a
// missing value, a value the flag refuses and a request for help (-h or -help when no such
// flag is defined) end the parse with an error; a flag set never prints usage and never ends
// the process.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace darovidiz::platform::flags {

using errors::Error;
using errors::Result;
using errors::Status;

// The error of a parse that met -h or -help without such a flag being defined.
inline const Error kErrHelp = Error("flag: help requested");

// More arguments than this are refused before any is looked at.
inline constexpr size_t kMaxArguments = 65536;

// The value behind one flag: parsing hands it each occurrence's text.
class Value {
 public:
  virtual ~Value() = default;
  // Takes one occurrence's text; a failure ends the parse and is reachable from its error.
  virtual Status Set(std::string_view text) = 0;
  // The current value as text.
  virtual std::string String() const = 0;
  // Whether the flag is a boolean one (-name alone means -name=true).
  virtual bool IsBoolFlag() const { return false; }
  // The word a usage text shows for the flag's value ("string", "int"); a boolean shows none.
  virtual std::string Form() const { return "value"; }
};

// One registered flag.
struct Flag {
  std::string name;
  std::string usage;
  // The value's text at registration.
  std::string default_value;
  Value* value = nullptr;
};

class FlagSet {
 public:
  // name is the command the set belongs to ("db upgrade"); it names the set only.
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  const std::string& Name() const { return name_; }

  // Registers a text flag writing to *target, which is set to value now. target must outlive
  // the set.
  void StringVar(std::string* target, std::string_view name, std::string_view value,
                 std::string_view usage);
  // Registers a boolean flag writing to *target, which is set to value now.
  void BoolVar(bool* target, std::string_view name, bool value, std::string_view usage);
  // Registers a flag over a value of the caller's, which must outlive the set.
  void Var(Value& value, std::string_view name, std::string_view usage);
  // Registers a flag over a value the set keeps.
  void Var(std::unique_ptr<Value> value, std::string_view name, std::string_view usage);

  // Parses arguments (without the command's own name). A registration that was refused (a name
  // defined twice, beginning with "-" or holding "=") makes every parse fail.
  Status Parse(const std::vector<std::string>& arguments);

  bool Parsed() const { return parsed_; }
  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  // The flag registered under name, or nullptr.
  const Flag* Lookup(std::string_view name) const;
  // Whether the last parse set the flag at least once.
  bool IsSet(std::string_view name) const;
  // Every flag in the order of registration.
  std::vector<const Flag*> Flags() const;

 private:
  void define(Value& value, std::string_view name, std::string_view usage);
  // Parses the flag at arguments[*next]; false when flags end there.
  Result<bool> ParseOne(const std::vector<std::string>& arguments, size_t* next);

  std::string name_;
  std::vector<std::unique_ptr<Value>> owned_;
  std::vector<Flag> flags_;
  std::map<std::string, size_t, std::less<>> index_;
  std::map<std::string, bool, std::less<>> actual_;
  std::vector<Error> definition_errors_;
  std::vector<std::string> args_;
  bool parsed_ = false;
};

// The usage text of a set, as Go's flag package prints it: "Usage of NAME:", then each flag in
// the order of registration, "  -name form" (a boolean without form) and its usage on the next
// line after a tab, with "(default ...)" where the value at registration is not empty or false.
std::string Usage(const FlagSet& set);

// What a parse that met -h or -help carries beside kErrHelp: the set's usage text.
class UsageRequested : public errors::Detail {
 public:
  explicit UsageRequested(std::string text) : text(std::move(text)) {}
  std::string text;
};

// Parse, where a request for help fails with kErrHelp carrying the set's usage (UsageRequested),
// so that the caller's caller can print it.
Status ParseWithUsage(FlagSet& set, const std::vector<std::string>& arguments);

// The usage text a failed parse carried, or nullptr.
const std::string* UsageOf(const Error& err);

// Go's strconv.ParseBool: 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False.
Result<bool> ParseBool(std::string_view text);

}  // namespace darovidiz::platform::flags
