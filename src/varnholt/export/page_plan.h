#pragma once
// Where each note of an export run gets its page, settled before the first page is
// written, so that a page can link to pages that the run writes after it.

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "varnholt/export/local_links.h"

namespace varnholt {

class PagePlan {
 public:
  // Records `page` as the page of the note `guid` (any case); a GUID given again keeps
  // its first page.
  void assign(std::string_view guid, const std::filesystem::path& page);
  // The planned page of the note `guid` (any case), or null when the run does not export it.
  const std::filesystem::path* page_of(std::string_view guid) const;
  // Whether `page` is planned for a note other than the one with the GUID `guid`.
  bool taken_by_other(const std::filesystem::path& page, std::string_view guid) const;
  // For each of `targets`, the URL of its planned page relative to `from_folder`, the
  // folder of the linking page (relative_page_url), or the empty string when it has none.
  LocalLinks links_from(const std::filesystem::path& from_folder, const std::set<std::string>& targets) const;

 private:
  std::map<std::string, std::filesystem::path, std::less<>> _pages;  // lower-case GUID -> page
  std::map<std::filesystem::path, std::string> _owners;              // page -> lower-case GUID
};

}  // namespace varnholt
