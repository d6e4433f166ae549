/*
 * Checks Narrow on objects that do and do not combine two unrelated interfaces, by pointer and by
 * reference, const and not, and on null.
 */
#include "core/narrow.h"

#include <gtest/gtest.h>

#include <memory>

namespace darovidiz::core {
namespace {

class Host {
 public:
  // The virtual destructor makes the class polymorphic, which Narrow requires of the type it
  // starts from.
  virtual ~Host() = default;
};
class Renamer {
 public:
  virtual ~Renamer() = default;
  virtual int Rename() const = 0;
};
class PlainHost : public Host {};
class RenamingHost : public Host, public Renamer {
 public:
  int Rename() const override { return 7; }
};

TEST(Narrow, FindsTheOtherInterfaceOfTheSameObjectOrNone) {
  std::unique_ptr<Host> renaming = std::make_unique<RenamingHost>();
  std::unique_ptr<Host> plain = std::make_unique<PlainHost>();
  // A side cast: Renamer is no base of Host.
  Renamer* r = Narrow<Renamer>(renaming.get());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Rename(), 7);
  // Goes back from the second interface to the whole object. The addresses agree because Host is
  // the first base and, in the usual ABIs, sits at the object's start; swapping the bases could
  // break this.
  EXPECT_EQ(static_cast<void*>(Narrow<RenamingHost>(r)), static_cast<void*>(renaming.get()));
  EXPECT_EQ(Narrow<Renamer>(plain.get()), nullptr);
  EXPECT_EQ(Narrow<Renamer>(*plain), nullptr);
  EXPECT_NE(Narrow<Renamer>(*renaming), nullptr);
  // Constness is kept, and a null pointer has no interface.
  const Host* held = renaming.get();
  const Renamer* kept = Narrow<Renamer>(held);
  EXPECT_NE(kept, nullptr);
  EXPECT_NE(Narrow<Renamer>(*held), nullptr);
  Host* none = nullptr;
  EXPECT_EQ(Narrow<Renamer>(none), nullptr);
}

}  // namespace
}  // namespace darovidiz::core
