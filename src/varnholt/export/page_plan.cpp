/*
 * Keeps two maps, from note to page and from page to note, which assign fills together and the
 * lookups read with the GUID in lower case.
 */
#include "varnholt/export/page_plan.h"

#include "varnholt/common/ascii_util.h"
#include "varnholt/export/note_link.h"

namespace varnholt {

namespace fs = std::filesystem;

void PagePlan::assign(std::string_view guid, const fs::path& page) {
  const std::string key = to_lower_ascii(guid);
  // For a repeated GUID, stopping here keeps its second page out of _owners too.
  if (!_pages.emplace(key, page).second) return;
  _owners.emplace(page, key);
}

const fs::path* PagePlan::page_of(std::string_view guid) const {
  const auto found = _pages.find(to_lower_ascii(guid));
  return found == _pages.end() ? nullptr : &found->second;
}

bool PagePlan::taken_by_other(const fs::path& page, std::string_view guid) const {
  const auto found = _owners.find(page);
  return found != _owners.end() && found->second != to_lower_ascii(guid);
}

LocalLinks PagePlan::links_from(const fs::path& from_folder, const std::set<std::string>& targets) const {
  LocalLinks links;
  for (const std::string& target : targets) {
    const fs::path* page = page_of(target);
    // An empty URL marks a target without a planned page, so every target has an entry.
    links.emplace(target, page == nullptr ? std::string() : relative_page_url(from_folder, *page));
  }
  return links;
}

}  // namespace varnholt
