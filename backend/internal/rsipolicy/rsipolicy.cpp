/*
 * Decodes the built-in policy documents into shared objects and hashes policies through
 * canonical::Sum. The base objects come from FrozenObject on first use, and both hash functions
 * wrap their input in a new object that carries a kind.
 */
#include "internal/rsipolicy/rsipolicy.h"

#include <cstdlib>

#include "internal/canonical/canonical.h"

namespace darovidiz::rsipolicy {

canonical::Object FrozenObject(std::string_view text) {
  auto v = canonical::Decode(text);
  // Ends the process if a constant does not decode to an object, so a bad edit of one shows at its
  // first use.
  if (!v || !v->IsObject()) std::abort();  // frozen program constants: cannot happen
  return canonical::Object(v->AsObject());
}

// Decoded once, on the first call; the reference stays good for the rest of the program.
const canonical::Object& BaseBehavior() {
  static const canonical::Object object = FrozenObject(kBaseBehaviorJSON);
  return object;
}

const canonical::Object& BaseBudget() {
  static const canonical::Object object = FrozenObject(kBaseBudgetJSON);
  return object;
}

const canonical::Object& BaseExecution() {
  static const canonical::Object object = FrozenObject(kBaseExecutionJSON);
  return object;
}

// The kind is part of the hashed object, so equal policies under different kinds hash different
// content.
platform::errors::Result<std::string> PolicyFingerprint(std::string_view kind,
                                                        const canonical::Object& policy) {
  canonical::Object o;
  o.Set("kind", canonical::Value(kind));
  o.Set("policy", canonical::Value(policy));
  return canonical::Sum(canonical::Value(std::move(o)));
}

platform::errors::Result<std::string> PolicyContentHash(const canonical::Object& behavior,
                                                        const canonical::Object& budget,
                                                        const canonical::Object& execution) {
  // All three parts enter one object under their own names, so swapping budget and execution
  // changes the hashed content.
  canonical::Object o;
  o.Set("kind", canonical::Value(kPolicyContentKind));
  o.Set("behavior", canonical::Value(behavior));
  o.Set("budget", canonical::Value(budget));
  o.Set("execution", canonical::Value(execution));
  return canonical::Sum(canonical::Value(std::move(o)));
}

}  // namespace darovidiz::rsipolicy
