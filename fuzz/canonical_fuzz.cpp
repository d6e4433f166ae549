// The canonical JSON reader and the lenient reader on arbitrary bytes: neither may crash or
// hang, and whatever the canonical reader accepts writes canonical text that reads back to the
// same text, also when it is placed in a value built around it or copied into a built object.
// Seeds: backend/internal/canonical/testdata/JSONTestSuite/test_parsing fuzz/seeds/records
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"

using namespace darovidiz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  if (auto v = canonical::Decode(text)) {
    auto once = canonical::Encode(*v);
    if (!once) fuzz::Broken("decoded value does not encode", once.error().Message());
    auto reread = canonical::Decode(*once);
    if (!reread) fuzz::Broken("canonical text does not decode", *once);
    auto twice = canonical::Encode(*reread);
    if (!twice || *twice != *once) fuzz::Broken("canonical text is not stable", *once);
    // Built around the decoded value, or copied from it, it writes the same text.
    auto wrapped = canonical::Encode(canonical::Value(canonical::Array{*v, *reread}));
    if (!wrapped || *wrapped != "[" + *once + "," + *once + "]") {
      fuzz::Broken("a decoded value inside a built array writes other text", *once);
    }
    if (v->IsObject()) {
      auto copied = canonical::Encode(canonical::Value(canonical::Object(v->AsObject())));
      if (!copied || *copied != *once) fuzz::Broken("a copied object writes other text", *once);
    }
  }
  (void)canonical::DecodeLenient(text);
  canonical::LenientOptions exact;
  exact.numbers_as_float = false;
  exact.last_duplicate_wins = false;
  (void)canonical::DecodeLenient(text, exact);
  return 0;
}
