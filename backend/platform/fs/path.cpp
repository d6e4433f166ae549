/*
 * Works on path text alone, with Clean as the step the rest leans on. Join, Dir and Rel pass their
 * text through it, so repeated slashes and inner "." elements are gone before they return. Base
 * and IsAbs read the text as given. Rel compares two cleaned paths element by element and fails
 * through Result where the text alone gives no answer.
 */
#include "platform/fs/path.h"

#include <vector>

namespace darovidiz::platform::fs {

// Separators are written before an element, not after it, so out never ends in a slash unless it
// is the bare root.
std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  const size_t n = p.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // out.size() below which ".." may not back up
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Cuts the last element together with the slash before it: "a/b" becomes "a", while "/a"
        // stops at dotdot 1 and leaves "/".
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        // Raises the floor so a later ".." can't remove this one: "../.." stays whole, but
        // "../a/.." becomes "..".
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && p[r] != '/'; ++r) out.push_back(p[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

namespace {

std::string JoinAll(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined += e;
    any = true;
  }
  // Clean would turn the empty text into ".".
  if (!any) return "";
  return Clean(joined);
}

}  // namespace

std::string Join(std::string_view a, std::string_view b) { return JoinAll({a, b}); }

std::string Join(std::string_view a, std::string_view b, std::string_view c) {
  return JoinAll({a, b, c});
}

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  const size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return std::string(p);
}

std::string Dir(std::string_view p) {
  // The slash stays in the cut, so "/a" leaves "/" and not an empty text, which Clean would make
  // ".".
  const size_t slash = p.rfind('/');
  std::string_view dir =
      slash == std::string_view::npos ? std::string_view() : p.substr(0, slash + 1);
  return Clean(dir);
}

bool IsAbs(std::string_view p) { return !p.empty() && p.front() == '/'; }

Result<std::string> Rel(std::string_view base_path, std::string_view target_path) {
  const std::string base = Clean(base_path);
  const std::string targ = Clean(target_path);
  if (targ == base) return std::string(".");
  std::string_view b = base == "." ? std::string_view() : std::string_view(base);
  std::string_view t = targ == "." ? std::string_view() : std::string_view(targ);
  const bool base_slashed = !b.empty() && b.front() == '/';
  const bool targ_slashed = !t.empty() && t.front() == '/';
  auto cannot = [&]() {
    return errors::Fail("Rel: can't make " + std::string(target_path) + " relative to " +
                        std::string(base_path));
  };
  if (base_slashed != targ_slashed) return cannot();
  // Position both just past their common leading elements.
  const size_t bl = b.size();
  const size_t tl = t.size();
  // b0 and t0 start the current elements, bi and ti end them. For "/home" and "/homer" the empty
  // elements before the slash match, then "home" and "homer" differ with b0 and t0 at 1, giving
  // "../homer".
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  while (true) {
    while (bi < bl && b[bi] != '/') ++bi;
    while (ti < tl && t[ti] != '/') ++ti;
    if (b.substr(b0, bi - b0) != t.substr(t0, ti - t0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
    if (b0 >= bl && t0 >= tl) break;
  }
  // Undoing a ".." in the base would take a directory name that the text does not hold.
  if (b.substr(b0, bi - b0) == "..") return cannot();
  if (b0 != bl) {
    // Each remaining base element becomes one "..".
    size_t seps = 0;
    for (size_t i = b0; i < bl; ++i) {
      if (b[i] == '/') ++seps;
    }
    std::string out = "..";
    for (size_t i = 0; i < seps; ++i) out += "/..";
    if (t0 != tl) {
      out.push_back('/');
      out += t.substr(t0);
    }
    return out;
  }
  return std::string(t.substr(t0));
}

}  // namespace darovidiz::platform::fs
