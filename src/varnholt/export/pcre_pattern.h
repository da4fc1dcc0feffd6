#pragma once
// A compiled PCRE2 pattern over UTF-8 text (JIT-compiled where available). Used for
// every pattern over note content: std::regex is slow and recurses on large notes.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varnholt/common/varnholt_error.h"

struct pcre2_real_code_8;
struct pcre2_real_match_data_8;

namespace varnholt {

class PatternError : public VarnholtError {
 public:
  using VarnholtError::VarnholtError;
};

class PcrePattern {
 public:
  // `options` are PCRE2 compile options (PCRE2_CASELESS, PCRE2_DOTALL, ...); UTF
  // mode is off so that invalid UTF-8 in notes never stops a match. Throws
  // PatternError when `pattern` does not compile.
  explicit PcrePattern(std::string_view pattern, unsigned options = 0);
  ~PcrePattern();
  PcrePattern(const PcrePattern&) = delete;
  PcrePattern& operator=(const PcrePattern&) = delete;

  // One match in a subject that must outlive it: group 0 is the whole match.
  struct Match {
    std::string_view subject;
    std::vector<std::size_t> offsets;  // begin and end of each group, NPOS when unset

    // The text of group `index`, or absent when that group did not take part.
    std::optional<std::string_view> group(std::size_t index) const;
    std::size_t begin() const { return offsets[0]; }
    std::size_t end() const { return offsets[1]; }
  };

  // The first match in `subject` at or after `start`; the views point into `subject`.
  std::optional<Match> search(std::string_view subject, std::size_t start = 0) const;

  // Throws PatternError when the engine gives up (match limits).
  // `subject` with every non-overlapping match replaced by what `replace` returns.
  std::string replace_all(std::string_view subject, const std::function<std::string(const Match&)>& replace) const;

 private:
  std::optional<Match> match_with(std::string_view subject, std::size_t start, pcre2_real_match_data_8* data) const;

  pcre2_real_code_8* _code;
  unsigned _group_count;
};

}  // namespace varnholt
