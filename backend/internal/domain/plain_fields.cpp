/*
 * Each reader takes its key, which makes it known to Reader::Close, and assigns to the output only
 * after the last check. An absent, null or refused entry therefore leaves the caller's value as it
 * was.
 */
#include "internal/domain/plain_fields.h"

namespace darovidiz::domain {

void ReadPlainString(Reader& r, std::string_view key, std::string& out) {
  const canonical::Value* v = r.Take(key);
  if (v == nullptr || v->IsNull()) return;
  if (!v->IsString()) return r.Fail(key, "expected a string");
  out = v->AsString();
}

void ReadPlainInt(Reader& r, std::string_view key, int64_t& out) {
  const canonical::Value* v = r.Take(key);
  if (v == nullptr || v->IsNull()) return;
  if (v->kind() != canonical::Kind::Int) return r.Fail(key, "expected an integer");
  // Tested before the assignment, so an integer beyond 64 bits is refused, not cut.
  const auto [value, fits] = v->AsInt().Int64();
  if (!fits) return r.Fail(key, "integer out of range");
  out = value;
}

void ReadPlainBool(Reader& r, std::string_view key, bool& out) {
  const canonical::Value* v = r.Take(key);
  if (v == nullptr || v->IsNull()) return;
  if (!v->IsBool()) return r.Fail(key, "expected a boolean");
  out = v->AsBool();
}

}  // namespace darovidiz::domain
