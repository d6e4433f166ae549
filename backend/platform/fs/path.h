// Lexical path manipulation for slash-separated POSIX paths, with the rules of Go's
// path/filepath: nothing here touches the file system or resolves a link.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace darovidiz::platform::fs {

using errors::Result;

// The shortest path equivalent to p by purely lexical processing: repeated slashes become one,
// "." elements go, each ".." removes the element before it (a ".." at the start of a rooted path
// is dropped), a trailing slash goes. The empty path is ".".
std::string Clean(std::string_view p);

// The elements joined with single slashes and cleaned; empty elements are ignored and no
// elements at all give "".
std::string Join(std::string_view a, std::string_view b);
std::string Join(std::string_view a, std::string_view b, std::string_view c);

// The last element of p (trailing slashes removed first); "." for an empty path and "/" for a
// path of only slashes.
std::string Base(std::string_view p);

// All but the last element of p, cleaned; "." when p has no slash.
std::string Dir(std::string_view p);

// Whether p begins with a slash.
bool IsAbs(std::string_view p);

// A relative path that lexically joined to base gives target, after cleaning both. Fails when
// one is absolute and the other is not, or when the answer would need to know the current
// directory ("Rel: can't make <target> relative to <base>").
Result<std::string> Rel(std::string_view base, std::string_view target);

}  // namespace darovidiz::platform::fs
