// Narrow interfaces: an object held by one interface may offer others (a Service that also reads
// session context, a guard verifier that also admits explicit child sessions, a host that also
// renames sessions). A caller asks for the other interface with Narrow and does without the
// feature when the answer is none; no caller writes the cast itself.
#pragma once

#include <type_traits>

namespace darovidiz::core {

// The interface I of the object from refers to, or nullptr when it does not offer it.
template <class I, class From>
requires std::is_polymorphic_v<From> I* Narrow(From& from) { return dynamic_cast<I*>(&from); }
template <class I, class From>
requires std::is_polymorphic_v<From>
const I* Narrow(const From& from) { return dynamic_cast<const I*>(&from); }

// The same for a pointer; nullptr when from is null.
template <class I, class From>
requires std::is_polymorphic_v<From> I* Narrow(From* from) { return dynamic_cast<I*>(from); }
template <class I, class From>
requires std::is_polymorphic_v<From>
const I* Narrow(const From* from) { return dynamic_cast<const I*>(from); }

}  // namespace darovidiz::core
