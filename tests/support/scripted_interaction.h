/*
 * Stands in for the user: each question takes the next answer from a queue, while messages,
 * questions and opened URLs go into lists of their own. The ask methods share answer() and tag the
 * question with "ask:", "secret:" or "code:", so a test can tell which kind was asked. A mutex in
 * each class lets the test read copies while another thread writes.
 */
#pragma once
// Test helpers: a user interaction that answers from a script and records what it was
// shown and asked, and a progress sink that keeps what was drawn.

#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "varnholt/common/command_context.h"

namespace varnholt::testing {

class ScriptedInteraction : public UserInteraction {
 public:
  explicit ScriptedInteraction(std::vector<std::string> answers = {}, bool interactive = true)
      : _answers(answers.begin(), answers.end()), _interactive(interactive) {}

  bool is_interactive() const override { return _interactive; }
  void show_message(std::string_view line) override { record(messages, std::string(line)); }
  std::string ask(std::string_view question) override { return answer("ask:" + std::string(question)); }
  std::string ask_secret(std::string_view question) override { return answer("secret:" + std::string(question)); }
  void open_url(const std::string& url) override { record(opened_urls, url); }
  std::string ask_one_time_code(const std::string& delivery_hint) override { return answer("code:" + delivery_hint); }

  // Copies, safe to read while the command runs.
  std::vector<std::string> shown() const { return copy(messages); }
  std::vector<std::string> asked() const { return copy(questions); }
  std::vector<std::string> urls() const { return copy(opened_urls); }

 private:
  // Records the question before looking for an answer, so asked() also shows the one that found
  // the queue empty. With the single answer "a", the first question returns "a" and the second
  // throws.
  std::string answer(std::string question) {
    std::lock_guard lock(_mutex);
    questions.push_back(std::move(question));
    if (_answers.empty()) throw ProgramTerminatedError("Aborted!");
    std::string next = std::move(_answers.front());
    _answers.pop_front();
    return next;
  }
  void record(std::vector<std::string>& list, std::string text) {
    std::lock_guard lock(_mutex);
    list.push_back(std::move(text));
  }
  // Takes the list by reference, so that its contents are read only once the lock is held.
  std::vector<std::string> copy(const std::vector<std::string>& list) const {
    std::lock_guard lock(_mutex);
    return list;
  }

  mutable std::mutex _mutex;
  std::deque<std::string> _answers;
  // Only reported by is_interactive(); the ask methods use the queue whatever it says.
  bool _interactive;
  std::vector<std::string> messages;
  std::vector<std::string> questions;
  std::vector<std::string> opened_urls;
};

class RecordingProgress : public ProgressOutput {
 public:
  void write(std::string_view text) override {
    std::lock_guard lock(_mutex);
    _text += text;
  }
  std::string text() const {
    std::lock_guard lock(_mutex);
    return _text;
  }

 private:
  mutable std::mutex _mutex;
  std::string _text;
};

}  // namespace varnholt::testing
