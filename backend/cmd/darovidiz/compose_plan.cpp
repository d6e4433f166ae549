/*
 * Derives the start-up, close and release orders from kComposePlan. Start-up lists keep the
 * table's row order, while close and release lists pass through SortedBy, which sorts rows by a
 * place number. The returned views point into string literals, so they outlive the call.
 */
#include "cmd/darovidiz/compose_plan.h"

#include <algorithm>

namespace darovidiz::cmd {

namespace {

// The parts with a place in an order, sorted by it.
template <class Place>
std::vector<std::string_view> SortedBy(Place place) {
  std::vector<const ComposeStep*> rows;
  for (const ComposeStep& s : kComposePlan) {
    // Place 0 means absent from this order, which keeps provider (close 0) out of the normal
    // close.
    if (!s.part.empty() && place(s) > 0) rows.push_back(&s);
  }
  std::stable_sort(rows.begin(), rows.end(), [&](const ComposeStep* a, const ComposeStep* b) {
    return place(*a) < place(*b);
  });
  std::vector<std::string_view> out;
  for (const ComposeStep* s : rows) out.push_back(s->part);
  return out;
}

}  // namespace

std::vector<std::string_view> StartupSteps() {
  std::vector<std::string_view> out;
  for (const ComposeStep& s : kComposePlan) {
    // Only neighbouring repeats collapse: the two interaction_bridges rows give one step because
    // they are adjacent.
    if (out.empty() || out.back() != s.step) out.push_back(s.step);
  }
  return out;
}

std::vector<std::string_view> StartupOrder() {
  std::vector<std::string_view> out;
  for (const ComposeStep& s : kComposePlan) {
    if (!s.part.empty()) out.push_back(s.part);
  }
  return out;
}

std::vector<std::string_view> CloseOrder(CloseGroup group) {
  // Rows of other groups map to 0 and drop out.
  return SortedBy([group](const ComposeStep& s) { return s.group == group ? s.close : 0; });
}

std::vector<std::string_view> CloseOrder() {
  std::vector<std::string_view> out;
  for (CloseGroup g : {CloseGroup::kSessionHost, CloseGroup::kServer, CloseGroup::kDatabase}) {
    std::vector<std::string_view> group = CloseOrder(g);
    out.insert(out.end(), group.begin(), group.end());
  }
  return out;
}

std::vector<std::string_view> ReleaseOrder() {
  return SortedBy([](const ComposeStep& s) { return s.release; });
}

}  // namespace darovidiz::cmd
