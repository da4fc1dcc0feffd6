/*
 * Turns a stream of text chunks into whole lines for the page's queues and picks progress counts
 * out of them. Written text is repaired, copied to the console and appended to a pending buffer;
 * completed lines are cut off its front and handed over, while an unfinished tail waits for the
 * next write or for a flush. Handing over tries to read a progress bar from the line, queues an
 * event if there is one, then queues the line itself. One mutex covers the pending text and the
 * queueing, so lines from several threads keep their order.
 */
#include "varnholt/desktop/line_buffer.h"

#include <algorithm>
#include <charconv>

#include "varnholt/common/utf8_util.h"

namespace varnholt {
namespace {

constexpr std::string_view WHITE_SPACE = " \t\n\r\f\v";
constexpr const char* UNKNOWN_TASK = "unknown";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

void skip_space(std::string_view text, std::size_t& pos) {
  while (pos < text.size() && WHITE_SPACE.find(text[pos]) != std::string_view::npos) ++pos;
}

// A run of decimal digits at `pos`; absent when there is none or it does not fit.
std::optional<long long> read_count(std::string_view text, std::size_t& pos) {
  // The digits are scanned first, so that from_chars gets exactly that range. An empty range and a
  // number beyond long long both end as absent, and pos has then already moved past the digits.
  const std::size_t start = pos;
  while (pos < text.size() && is_digit(text[pos])) ++pos;
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data() + start, text.data() + pos, value);
  if (pos == start || error != std::errc() || end != text.data() + pos) return std::nullopt;
  return value;
}

// The counts of a bar "[#+ *] *n */ *m" starting at the "[" at `pos`.
std::optional<std::pair<long long, long long>> match_bar_at(std::string_view line, std::size_t pos) {
  // For "[##  ] 3/10" this steps over the bracket, the two cells, the blanks and "]", then reads 3
  // and 10. Text after the second number is ignored.
  ++pos;
  const std::size_t cells = pos;
  while (pos < line.size() && line[pos] == '#') ++pos;
  if (pos == cells) return std::nullopt;
  skip_space(line, pos);
  if (pos >= line.size() || line[pos] != ']') return std::nullopt;
  ++pos;
  skip_space(line, pos);
  const auto current = read_count(line, pos);
  if (!current) return std::nullopt;
  skip_space(line, pos);
  if (pos >= line.size() || line[pos] != '/') return std::nullopt;
  ++pos;
  skip_space(line, pos);
  const auto total = read_count(line, pos);
  if (!total) return std::nullopt;
  return std::make_pair(*current, *total);
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte "é" counts
// once.
std::size_t count_characters(std::string_view utf8) {
  return static_cast<std::size_t>(
      std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string_view trim_end(std::string_view text) {
  const std::size_t end = text.find_last_not_of(WHITE_SPACE);
  return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

std::string_view trim(std::string_view text) {
  text = trim_end(text);
  const std::size_t start = text.find_first_not_of(WHITE_SPACE);
  return start == std::string_view::npos ? std::string_view() : text.substr(start);
}

}  // namespace

std::optional<ProgressEvent> parse_progress_line(std::string_view line, std::string_view task) {
  // A bracket that opens no bar, such as a "[info]" prefix, does not end the search; the next one
  // is tried.
  for (std::size_t pos = line.find('['); pos != std::string_view::npos; pos = line.find('[', pos + 1)) {
    const auto counts = match_bar_at(line, pos);
    if (!counts) continue;
    const auto [current, total] = *counts;
    double percent = 0.0;
    if (total != 0) {
      // Counts of 3 and 10 give 0.3, and 12 of 10 is held at 1.0. A total of 0 skips the division
      // and leaves 0.0.
      percent = std::clamp(static_cast<double>(current) / static_cast<double>(total), 0.0, 1.0);
    }
    return ProgressEvent{task.empty() ? std::string(UNKNOWN_TASK) : std::string(task), current, total, percent, 0};
  }
  return std::nullopt;
}

LineBuffer::LineBuffer(PageQueues& queues, std::FILE* console, std::string task, std::uint64_t task_id)
    : _queues(queues), _console(console), _task(std::move(task)), _task_id(task_id) {}

std::size_t LineBuffer::write(std::string_view input) {
  if (input.empty()) return 0;
  std::string text = repair_utf8(input);
  // A bar redrawn with carriage returns thus yields one line per redraw. "\r\n" becomes two line
  // feeds, and the empty line between them is dropped below.
  std::replace(text.begin(), text.end(), '\r', '\n');
  std::lock_guard lock(_mutex);
  if (_console) {
    // The console copy is a courtesy; the page gets the text whatever happens to it.
    std::fwrite(text.data(), 1, text.size(), _console);
    std::fflush(_console);
  }
  _pending += text;
  std::size_t end;
  while ((end = _pending.find('\n')) != std::string::npos) {
    // The view points into _pending, so the line must be copied out before the erase below.
    // Leading blanks stay, which keeps indentation.
    const std::string_view line = trim_end(std::string_view(_pending).substr(0, end));
    if (!line.empty()) hand_over(std::string(line));
    _pending.erase(0, end + 1);
  }
  return count_characters(text);
}

void LineBuffer::flush() {
  std::lock_guard lock(_mutex);
  const std::string_view rest = trim(_pending);
  if (!rest.empty()) hand_over(std::string(rest));
  _pending.clear();
}

void LineBuffer::hand_over(std::string line) {
  // Parsing comes first because the line is moved into the log queue at the end.
  if (auto event = parse_progress_line(line, _task)) {
    event->task_id = _task_id;
    try {
      _queues.events.push(std::move(*event));
    } catch (...) {
      // a lost event must not lose the line
    }
  }
  _queues.log.push(std::move(line));
}

}  // namespace varnholt
