#include "tools/builtin/diff.h"

#include <algorithm>
#include <unordered_map>

// Myers' algorithm in linear space: search from both ends until the paths meet, split there, and
// do the same with each half. The dtl library needs a second and 100 MB to compare two unrelated
// files of the largest size that the tools change.
namespace zelvane::tools {
namespace {

using Index = std::ptrdiff_t;

// Roughly how many steps all searches together may take before they settle for a longer diff.
constexpr Index STEP_BUDGET = 16'000'000;
constexpr Index MIN_EDITS_PER_SEARCH = 64;

// The lines of one text that occur in the other too. No other line can be kept, and leaving them
// out makes a complete rewrite cost nothing.
struct Candidates {
  std::vector<std::uint32_t> ids;
  std::vector<std::size_t> line_numbers;
};

struct Point {
  Index x = 0;  // Position in the old text.
  Index y = 0;  // Position in the new text.
};

struct Box {
  Point from;
  Point to;
};

// The furthest points that paths with a given number of edits reach from one corner of a box, one
// for each diagonal x - y. `STEP` is 1 from the start and -1 from the end; positions count from
// the corner.
template <Index STEP>
class Frontier {
 public:
  static constexpr Index UNREACHED = -1;

  Frontier(const std::uint32_t* old_ids, const std::uint32_t* new_ids, Point size, Index max_edits)
      : old_ids_(old_ids),
        new_ids_(new_ids),
        size_(size),
        radius_(max_edits + 1),
        reach_(static_cast<std::size_t>(2 * radius_ + 1), UNREACHED) {}

  Index reach(Index diagonal) const {
    return std::abs(diagonal) <= radius_ ? reach_[diagonal + radius_] : UNREACHED;
  }

  // Allows one more edit on `diagonal`. Returns the point reached, with x UNREACHED for none.
  Point extend(Index diagonal, Index edits) {
    Index* const slot = reach_.data() + radius_ + diagonal;
    Index x = edits == 0 ? 0 : slot[0];
    if (slot[-1] != UNREACHED && slot[-1] < size_.x) x = std::max(x, slot[-1] + 1);
    if (slot[1] - diagonal <= size_.y) x = std::max(x, slot[1]);
    if (x == UNREACHED) return {UNREACHED, 0};

    Index y = x - diagonal;
    while (x < size_.x && y < size_.y && old_ids_[STEP * x] == new_ids_[STEP * y]) ++x, ++y;
    *slot = x;
    return {x, y};
  }

 private:
  const std::uint32_t* old_ids_;
  const std::uint32_t* new_ids_;
  Point size_;
  Index radius_;
  std::vector<Index> reach_;
};

class Matcher {
 public:
  Matcher(const Candidates& old_side, const Candidates& new_side)
      : old_ids_(old_side.ids.data()),
        new_ids_(new_side.ids.data()),
        size_{std::ssize(old_side.ids), std::ssize(new_side.ids)},
        max_edits_(std::max(MIN_EDITS_PER_SEARCH, STEP_BUDGET / (size_.x + size_.y + 1))) {}

  // The pairs of candidates that are kept, in order.
  std::vector<Point> match() const {
    std::vector<Point> kept;
    for (std::vector<Box> pending{{{}, size_}}; !pending.empty();) {
      Box box = pending.back();
      pending.pop_back();
      keep_common_ends(box, kept);
      if (is_flat(box)) continue;
      const Point middle = find_middle(box);
      pending.push_back({middle, box.to});
      pending.push_back({box.from, middle});
    }
    std::ranges::sort(kept, {}, &Point::x);
    return kept;
  }

 private:
  static bool is_flat(const Box& box) { return box.from.x == box.to.x || box.from.y == box.to.y; }

  void keep_common_ends(Box& box, std::vector<Point>& kept) const {
    while (!is_flat(box) && old_ids_[box.from.x] == new_ids_[box.from.y]) {
      kept.push_back({box.from.x++, box.from.y++});
    }
    while (!is_flat(box) && old_ids_[box.to.x - 1] == new_ids_[box.to.y - 1]) {
      kept.push_back({--box.to.x, --box.to.y});
    }
  }

  // A point on a shortest path through the box or, when the search runs out of edits, the
  // furthest one it has seen. The box has no common ends, so this is never one of its corners.
  Point find_middle(const Box& box) const {
    const Point size{box.to.x - box.from.x, box.to.y - box.from.y};
    const Index max_edits = std::min(max_edits_, (size.x + size.y + 1) / 2);
    Frontier<1> forward(old_ids_ + box.from.x, new_ids_ + box.from.y, size, max_edits);
    Frontier<-1> backward(old_ids_ + box.to.x - 1, new_ids_ + box.to.y - 1, size, max_edits);
    const auto meets = [&](Point point, const auto& other) {
      const Index opposite = other.reach(size.x - size.y - (point.x - point.y));
      return point.x >= 0 && opposite >= 0 && point.x + opposite >= size.x;
    };

    Point furthest;
    for (Index edits = 0; edits <= max_edits; ++edits) {
      for (Index diagonal = -edits; diagonal <= edits; diagonal += 2) {
        const Point point = forward.extend(diagonal, edits);
        if (meets(point, backward)) return {box.from.x + point.x, box.from.y + point.y};
        if (point.x + point.y > furthest.x + furthest.y) furthest = point;
      }
      for (Index diagonal = -edits; diagonal <= edits; diagonal += 2) {
        const Point point = backward.extend(diagonal, edits);
        if (meets(point, forward)) return {box.to.x - point.x, box.to.y - point.y};
      }
    }
    return {box.from.x + furthest.x, box.from.y + furthest.y};
  }

  const std::uint32_t* old_ids_;
  const std::uint32_t* new_ids_;
  Point size_;
  Index max_edits_;
};

std::pair<Candidates, Candidates> find_candidates(const std::vector<std::string_view>& old_lines,
                                                  const std::vector<std::string_view>& new_lines) {
  std::unordered_map<std::string_view, std::uint32_t> ids(old_lines.size());
  std::vector<std::uint32_t> old_ids;
  old_ids.reserve(old_lines.size());
  for (const std::string_view line : old_lines) {
    old_ids.push_back(ids.try_emplace(line, ids.size()).first->second);
  }

  Candidates old_side;
  Candidates new_side;
  std::vector<bool> is_shared(ids.size());
  for (std::size_t number = 0; number < new_lines.size(); ++number) {
    const auto found = ids.find(new_lines[number]);
    if (found == ids.end()) continue;
    is_shared[found->second] = true;
    new_side.ids.push_back(found->second);
    new_side.line_numbers.push_back(number);
  }
  for (std::size_t number = 0; number < old_ids.size(); ++number) {
    if (!is_shared[old_ids[number]]) continue;
    old_side.ids.push_back(old_ids[number]);
    old_side.line_numbers.push_back(number);
  }
  return {std::move(old_side), std::move(new_side)};
}

}  // namespace

std::vector<Change> find_changes(const std::vector<std::string_view>& old_lines,
                                 const std::vector<std::string_view>& new_lines) {
  std::vector<Change> changes;
  std::size_t old_next = 0;
  std::size_t new_next = 0;
  const auto keep = [&](std::size_t old_line, std::size_t new_line) {
    if (old_line > old_next || new_line > new_next) {
      changes.push_back({{old_next, old_line}, {new_next, new_line}});
    }
    old_next = old_line + 1;
    new_next = new_line + 1;
  };

  const auto [old_side, new_side] = find_candidates(old_lines, new_lines);
  for (const Point pair : Matcher(old_side, new_side).match()) {
    keep(old_side.line_numbers[pair.x], new_side.line_numbers[pair.y]);
  }
  keep(old_lines.size(), new_lines.size());
  return changes;
}

}  // namespace zelvane::tools
