/*
 * Keeps a per-thread pointer to the context of the innermost running command and answers queries
 * from it. CommandScope owns its context, points the thread at it and restores the previous
 * pointer at its end, so scopes form a stack. A new thread starts with no context and sees the
 * fallback until it opens a scope of its own.
 */
#include "varnholt/common/command_context.h"

namespace varnholt {
namespace {

// Nobody to ask: messages are dropped and every question ends the command.
class NoInteraction : public UserInteraction {
 public:
  bool is_interactive() const override { return false; }
  void show_message(std::string_view) override {}
  std::string ask(std::string_view) override { throw ProgramTerminatedError("Aborted!"); }
  std::string ask_secret(std::string_view) override { throw ProgramTerminatedError("Aborted!"); }
  void open_url(const std::string&) override {}
  std::string ask_one_time_code(const std::string&) override { throw ProgramTerminatedError("Aborted!"); }
};

const CommandContext& fallback_context() {
  static const CommandContext context;
  return context;
}

thread_local const CommandContext* current = nullptr;

}  // namespace

const CommandContext& current_context() { return current != nullptr ? *current : fallback_context(); }

const RootOptions& root_options() { return current_context().root; }

UserInteraction& current_interaction() {
  static NoInteraction nobody;
  const auto& interaction = current_context().interaction;
  return interaction ? *interaction : nobody;
}

bool stop_requested() { return current_context().stop.stop_requested(); }

void throw_if_stop_requested() {
  if (stop_requested()) throw StopRequestedError();
}

CommandScope::CommandScope(CommandContext context) : _context(std::move(context)), _previous(current) {
  // A caller may have set the counter to null, and StopCheckingSection dereferences it unchecked.
  if (!_context.stop_checking) _context.stop_checking = std::make_shared<std::atomic<int>>(0);
  // Points at the member, since the parameter has been moved from and ends with the constructor.
  current = &_context;
}

CommandScope::~CommandScope() { current = _previous; }

// Holding the counter itself makes the destructor decrement the same one, even if another context
// is current by then.
StopCheckingSection::StopCheckingSection() : _counter(current_context().stop_checking) { ++*_counter; }

StopCheckingSection::~StopCheckingSection() { --*_counter; }

}  // namespace varnholt
