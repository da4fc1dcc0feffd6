// Wraps a compiled PCRE2 pattern for searching and replacing in byte strings. The constructor
// compiles it, and search and replace_all both run it through match_with, which copies the offsets
// out of PCRE2's match data. A Match therefore outlives that data, but it still views the subject,
// which the caller must keep alive. The code unit width has to be defined before pcre2.h is
// included.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "varnholt/export/pcre_pattern.h"

#include <pcre2.h>

#include <memory>

namespace varnholt {
namespace {

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

}  // namespace

std::optional<std::string_view> PcrePattern::Match::group(std::size_t index) const {
  const std::size_t begin = offsets[2 * index];
  // An unset group gives absent, whereas a group that matched nothing gives an empty view.
  if (begin == std::string_view::npos) return std::nullopt;
  return subject.substr(begin, offsets[2 * index + 1] - begin);
}

PcrePattern::PcrePattern(std::string_view pattern, unsigned options) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  _code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error, &offset,
                        nullptr);
  // The destructor does not run when a constructor throws, but without compiled code there is
  // nothing to free.
  if (_code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw PatternError("Invalid pattern at offset " + std::to_string(offset) + ": " +
                       reinterpret_cast<const char*>(message));
  }
  pcre2_jit_compile(_code, PCRE2_JIT_COMPLETE);  // the interpreter serves where JIT is missing
  uint32_t count = 0;
  pcre2_pattern_info(_code, PCRE2_INFO_CAPTURECOUNT, &count);
  _group_count = count;
}

PcrePattern::~PcrePattern() { pcre2_code_free(_code); }

std::optional<PcrePattern::Match> PcrePattern::search(std::string_view subject, std::size_t start) const {
  const MatchData data(pcre2_match_data_create_from_pattern(_code, nullptr));
  return match_with(subject, start, data.get());
}

std::string PcrePattern::replace_all(std::string_view subject,
                                     const std::function<std::string(const Match&)>& replace) const {
  // One block of match data serves every round of the loop, which works because match_with copies
  // the offsets.
  const MatchData data(pcre2_match_data_create_from_pattern(_code, nullptr));
  std::string out;
  out.reserve(subject.size());
  std::size_t done = 0;
  std::size_t start = 0;
  while (start <= subject.size()) {
    const auto match = match_with(subject, start, data.get());
    if (!match) break;
    out.append(subject.substr(done, match->begin() - done));
    out += replace(*match);
    done = match->end();
    // After an empty match the search moves on by one byte, or it would find the same match
    // forever. `done` stays behind, so the byte stepped over is still copied to the output.
    start = match->end() > match->begin() ? match->end() : match->end() + 1;
  }
  out.append(subject.substr(std::min(done, subject.size())));
  return out;
}

std::optional<PcrePattern::Match> PcrePattern::match_with(std::string_view subject, std::size_t start,
                                                          pcre2_match_data* data) const {
  const int rc = pcre2_match(_code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, 0, data,
                             nullptr);
  // Finding nothing is an ordinary result; other negative codes, such as an exceeded match limit,
  // throw.
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  if (rc < 0) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(rc, message, sizeof message);
    throw PatternError(std::string("Pattern match failed: ") + reinterpret_cast<const char*>(message));
  }
  const PCRE2_SIZE* vector = pcre2_get_ovector_pointer(data);
  Match match{subject, std::vector<std::size_t>(2 * (_group_count + 1), std::string_view::npos)};
  for (std::size_t i = 0; i < match.offsets.size(); ++i) {
    // `rc` is one more than the highest group that was set, so with rc 2 only pairs 0 and 1 are
    // read and later groups keep npos. Groups skipped below that hold PCRE2_UNSET and keep npos as
    // well.
    if (i / 2 < static_cast<std::size_t>(rc) && vector[i] != PCRE2_UNSET) match.offsets[i] = vector[i];
  }
  return match;
}

}  // namespace varnholt
