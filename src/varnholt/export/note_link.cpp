/*
 * Recognises links between notes by the shape of their URL and builds the relative URLs that lead
 * from page to page. note_link_target trims the URL, splits off the scheme and hands the rest to
 * the matcher for app or web links; both cut the path into segments and check these one by one.
 * The segments are views into the caller's URL, and only the resulting GUID is a string of its
 * own.
 */
#include "varnholt/export/note_link.h"

#include <algorithm>
#include <vector>

#include "varnholt/common/ascii_util.h"

namespace varnholt {
namespace {

namespace fs = std::filesystem;

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_digits(std::string_view text) {
  // The check for empty text is needed because all_of holds for an empty range.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_shard(std::string_view text) { return text.size() > 1 && text[0] == 's' && is_digits(text.substr(1)); }

bool is_url_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view trim_url(std::string_view url) {
  while (!url.empty() && is_url_space(url.front())) url.remove_prefix(1);
  while (!url.empty() && is_url_space(url.back())) url.remove_suffix(1);
  return url;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  // Empty parts are kept, so "a//b" gives three parts and an empty text gives one empty part; the
  // segment counts checked by the callers rely on this.
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// The segments of an absolute path, one trailing slash allowed: "/a/b/" gives a, b.
std::optional<std::vector<std::string_view>> path_segments(std::string_view path) {
  if (!path.starts_with('/')) return std::nullopt;
  path.remove_prefix(1);
  // Just one slash goes: "/a//" still gives "a" and an empty segment.
  if (path.ends_with('/')) path.remove_suffix(1);
  return split(path, '/');
}

std::optional<std::string> guid_of(std::string_view text) {
  if (!is_note_guid(text)) return std::nullopt;
  return to_lower_ascii(text);
}

// A URL taken apart as far as note links need: the path without query and fragment,
// and the fragment.
struct UrlPath {
  std::string_view path;
  std::string_view fragment;
};

UrlPath split_path(std::string_view rest) {
  // The fragment is cut off first, since a "?" after the "#" belongs to it: "/Home.action?x=1#n=5"
  // gives the path "/Home.action" and the fragment "n=5".
  const std::size_t hash = rest.find('#');
  const std::string_view fragment = hash == std::string_view::npos ? std::string_view() : rest.substr(hash + 1);
  const std::string_view before = rest.substr(0, hash);
  return {before.substr(0, before.find('?')), fragment};
}

// evernote:///view/<user id>/<shard>/<guid>/<guid>/
std::optional<std::string> app_link_target(std::string_view rest) {
  if (!rest.starts_with("///")) return std::nullopt;
  // Dropping two of the three slashes leaves the leading one that path_segments asks for.
  const auto segments = path_segments(split_path(rest.substr(2)).path);
  if (!segments || (segments->size() != 4 && segments->size() != 5)) return std::nullopt;
  const auto& s = *segments;
  if (s[0] != "view" || !is_digits(s[1]) || !is_shard(s[2])) return std::nullopt;
  // The second GUID may be missing but must be well formed when present; the first one names the
  // target.
  if (s.size() == 5 && !is_note_guid(s[4])) return std::nullopt;
  return guid_of(s[3]);
}

std::optional<std::string> fragment_note_parameter(std::string_view fragment) {
  if (fragment.starts_with('?')) fragment.remove_prefix(1);
  for (const std::string_view parameter : split(fragment, '&')) {
    // The first "n=" parameter decides: if its value is not a GUID, later ones are not tried.
    if (parameter.starts_with("n=")) return guid_of(parameter.substr(2));
  }
  return std::nullopt;
}

// The web client's note, shared-note and home-page links.
std::optional<std::string> web_link_target(std::string_view rest) {
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  const std::size_t host_end = rest.find_first_of("/?#");
  // Position 0 means an empty host, and npos a URL that ends with its host.
  if (host_end == 0 || host_end == std::string_view::npos) return std::nullopt;
  const UrlPath url = split_path(rest.substr(host_end));
  const auto segments = path_segments(url.path);
  if (!segments) return std::nullopt;
  const auto& s = *segments;
  if (s.size() == 1 && s[0] == "Home.action") return fragment_note_parameter(url.fragment);
  // The size check also guards the reads of s[2] and s[3] below.
  if (s.size() < 4 || s[0] != "shard" || !is_shard(s[1])) return std::nullopt;
  if (s[2] == "nl" && s.size() == 5 && is_digits(s[3])) return guid_of(s[4]);
  // What follows the GUID, such as a share key, is not looked at.
  if (s[2] == "sh") return guid_of(s[3]);
  return std::nullopt;
}

}  // namespace

bool is_note_guid(std::string_view text) {
  static constexpr std::size_t GROUPS[] = {8, 4, 4, 4, 12};
  // Runs through all groups without a reset, so a full match ends at 36: 32 digits and 4 hyphens.
  // The last check thus rejects trailing characters.
  std::size_t at = 0;
  for (std::size_t group = 0; group < std::size(GROUPS); ++group) {
    if (group > 0) {
      if (at >= text.size() || text[at] != '-') return false;
      ++at;
    }
    for (std::size_t i = 0; i < GROUPS[group]; ++i, ++at) {
      if (at >= text.size() || !is_hex_digit(text[at])) return false;
    }
  }
  return at == text.size();
}

std::optional<std::string> note_link_target(std::string_view url) {
  // Trimmed before the length check, so surrounding white space does not count towards the limit.
  url = trim_url(url);
  if (url.size() > MAX_NOTE_LINK_LENGTH) return std::nullopt;
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string scheme = to_lower_ascii(url.substr(0, colon));
  const std::string_view rest = url.substr(colon + 1);
  if (scheme == "evernote") return app_link_target(rest);
  if (scheme == "https" || scheme == "http") return web_link_target(rest);
  return std::nullopt;
}

std::string relative_page_url(const fs::path& from_folder, const fs::path& to_page) {
  // Works on the path text alone, so neither page has to exist yet. Encoding segment by segment
  // keeps the separating slashes, and ".." stays as it is because dots are unreserved.
  const fs::path relative = to_page.lexically_relative(from_folder);
  std::string url;
  for (const fs::path& segment : relative) {
    if (!url.empty()) url += '/';
    url += percent_encode(segment.string());
  }
  return url;
}

}  // namespace varnholt
