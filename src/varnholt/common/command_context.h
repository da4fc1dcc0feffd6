#pragma once
// The context of one running command: its root options, stop token, user interaction,
// progress sink and task name. A front end makes a context current on the thread that
// runs the command (CommandScope); code outside any command sees a process-wide
// fallback that asks nobody, draws nothing and is never stopped.

#include <atomic>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "varnholt/common/varnholt_error.h"

namespace varnholt {

// The group-level options of the running command.
struct RootOptions {
  bool quiet = false;
  bool verbose = false;
  std::optional<std::string> log_file;
};

// The command stopped because a stop was requested; what it wrote so far is committed.
class StopRequestedError : public VarnholtError {
 public:
  StopRequestedError() : VarnholtError("Interrupted by user") {}
};

// What a command needs from a person. Implementations decide where the text goes and
// where answers come from; every member may be called from the command's thread only.
class UserInteraction {
 public:
  virtual ~UserInteraction() = default;
  // Whether a person can answer questions at all.
  virtual bool is_interactive() const = 0;
  // Shows one line of text meant for the person (not a log record).
  virtual void show_message(std::string_view line) = 0;
  // Asks until the answer is not empty; ProgramTerminatedError "Aborted!" when no answer can come.
  virtual std::string ask(std::string_view question) = 0;
  // As ask, but the answer is not shown while it is typed.
  virtual std::string ask_secret(std::string_view question) = 0;
  // Opens `url` in the person's browser; a failure to open it is not an error.
  virtual void open_url(const std::string& url) = 0;
  // A one-time code of the two-factor login; `delivery_hint` (may be empty) says where it was sent.
  virtual std::string ask_one_time_code(const std::string& delivery_hint) = 0;
};

// Where progress bars draw; write may be called from the command's thread only.
class ProgressOutput {
 public:
  virtual ~ProgressOutput() = default;
  virtual void write(std::string_view text) = 0;
};

// Everything a command reads about the run it belongs to.
struct CommandContext {
  RootOptions root;
  // Requested when the command is to stop; checked at the points that can stop cleanly.
  std::stop_token stop;
  // Null: nobody can be asked (the questions end the command, messages are dropped).
  std::shared_ptr<UserInteraction> interaction;
  // Null: the process-wide progress hook decides.
  std::shared_ptr<ProgressOutput> progress;
  // Carried by every log record of the command, so that a handler can route it.
  std::string task_name;
  // How many StopCheckingSections of this command are alive; a front end may read it
  // from a signal handler to decide between a stop request and ending at once.
  std::shared_ptr<std::atomic<int>> stop_checking = std::make_shared<std::atomic<int>>(0);
};

// The context of the innermost CommandScope of this thread, else the fallback.
const CommandContext& current_context();
// The root options of the current context.
const RootOptions& root_options();
// The interaction of the current context; one that asks nobody when it has none.
UserInteraction& current_interaction();
// Whether the current context's stop was requested.
bool stop_requested();
// Throws StopRequestedError when the current context's stop was requested.
void throw_if_stop_requested();

// Makes a context current on this thread for its lifetime; scopes nest and must end in
// reverse order on the thread that made them.
class CommandScope {
 public:
  explicit CommandScope(CommandContext context);
  ~CommandScope();
  CommandScope(const CommandScope&) = delete;
  CommandScope& operator=(const CommandScope&) = delete;

 private:
  CommandContext _context;
  const CommandContext* _previous;
};

// Marks, for its lifetime, that the current command checks its stop token regularly
// (so an interruption can wait for a clean stop instead of ending the program at once).
class StopCheckingSection {
 public:
  StopCheckingSection();
  ~StopCheckingSection();
  StopCheckingSection(const StopCheckingSection&) = delete;
  StopCheckingSection& operator=(const StopCheckingSection&) = delete;

 private:
  std::shared_ptr<std::atomic<int>> _counter;
};

}  // namespace varnholt
