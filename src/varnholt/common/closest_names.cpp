/*
 * Ranks known names by their edit distance to a wanted one and words a list of names for a
 * message. Distances are taken over lower-cased code points, so a difference in case costs nothing
 * and a wrong non-ASCII code point counts as one edit, not one per byte.
 */
#include "varnholt/common/closest_names.h"

#include <algorithm>
#include <set>
#include <utility>

#include "varnholt/common/utf8_util.h"

namespace varnholt {
namespace {

// Levenshtein distance with one row of the table.
std::size_t edit_distance(const std::u32string& a, const std::u32string& b) {
  // After round i, row[j] is the distance between the first i code points of a and the first j of
  // b; at the start, j insertions.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // Still the previous round's value; it becomes the diagonal for the next j, since row[j] is
      // overwritten.
      const std::size_t above = row[j];
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::vector<std::string> closest_names(std::string_view wanted, const std::vector<std::string>& names,
                                       std::size_t limit) {
  const std::u32string key = lower_code_points(wanted);
  // A key of 3 code points allows 2 edits, one of 10 allows 5.
  const std::size_t max_distance = std::max<std::size_t>(2, key.size() / 2);
  // The set orders by distance, then name, and drops repeated names.
  std::set<std::pair<std::size_t, std::string>> ranked;
  for (const std::string& name : names) {
    const std::size_t distance = edit_distance(key, lower_code_points(name));
    if (distance <= max_distance) ranked.emplace(distance, name);
  }
  std::vector<std::string> nearest;
  for (auto it = ranked.begin(); it != ranked.end() && nearest.size() < limit; ++it) nearest.push_back(it->second);
  return nearest;
}

std::string quoted_alternatives(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " or " : ", ";
    text += "'" + names[i] + "'";
  }
  return text;
}

}  // namespace varnholt
