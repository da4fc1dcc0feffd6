/*
 * Turns the program's arguments into one stored action, runs it and gives back the exit status.
 * Options write straight into a shared CommandLine, and the callback of the chosen subcommand
 * stores the function to run. cli_main then starts logging and hands the action to run_command,
 * which sets up the console context and the Ctrl+C handling. Failures go through handle_errors,
 * which logs the records of the error table, while a stop request passes it and ends in the
 * signal. Parsing must finish before the action runs, because the action reads the options by
 * reference.
 */
#include "varnholt/cli/cli.h"

#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "varnholt/app/error_table.h"
#include "varnholt/app/commands.h"
#include "varnholt/cli/cli_logging.h"
#include "varnholt/cli/cli_toolkit.h"
#include "varnholt/cli/console_interaction.h"
#include "varnholt/cli/interrupt_stop.h"
#include "varnholt/cli/json_report.h"
#include "varnholt/common/ascii_util.h"
#include "varnholt/common/command_context.h"
#include "varnholt/common/config_defaults.h"
#include "varnholt/common/local_day.h"
#include "varnholt/common/log_util.h"
#include "varnholt/common/version.h"

namespace varnholt {
namespace {

namespace defaults = config_defaults;

constexpr const char* TITLE =
    "Varnholt backs up an Evernote or Yinxiang account into one SQLite file, keeps it current\n"
    "and exports the notes as ENEX, attachments, Markdown and HTML pages.\n\n"
    "On the first run, to export notes:\n"
    "varnholt init-db\n"
    "varnholt sync\n"
    "varnholt export output_dir/\n";

// --- shared option definitions -------------------------------------------------------

const CLI::Validator AT_LEAST_ONE = CLI::Range(1, std::numeric_limits<int>::max()).description("INT>=1");

// A file the user may only read is no usage error: the commands that write say so themselves.
OptionDefinition database_option(std::string& target) {
  // The definition keeps a reference to the target, so the string must outlive parsing.
  // force_callback makes the default path go through the file check and transform too, even when
  // -d is not given; it relies on the default captured just before it.
  return [&target](CLI::App& command) {
    command.add_option("-d,--database", target, "Database file where notes are stored.")
        ->capture_default_str()
        ->force_callback()
        ->transform(READABLE_FILE_ONLY);
  };
}

// The names and help pointers are copied and not their text, so callers must pass strings that
// live until the definition is applied, as literals do. An option that is not given leaves the
// target absent.
OptionDefinition text_option(const char* names, std::optional<std::string>& target, const char* help) {
  return [=, &target](CLI::App& command) { command.add_option(names, target, help); };
}

// The token read from standard input for "--token -": its first line, spaces trimmed.
std::string token_from_stdin(const std::string& value) {
  if (value != "-") return value;
  std::string line;
  // A failed read leaves the line empty, so closed input ends in the same usage error as a blank
  // line. Later lines stay unread.
  std::getline(std::cin, line);
  const std::string token(trim_ascii_space(line));
  if (token.empty()) throw CLI::ValidationError("--token", "'-' reads the token from standard input, which held none");
  return token;
}

// --token, also from VARNHOLT_TOKEN or, as "-", from standard input: a token on the command
// line is visible in the process list for the whole run.
OptionDefinition token_option(std::optional<std::string>& target, const std::string& help) {
  // The help text is copied because the caller's string may be a temporary, while the target is
  // held by reference. The environment variable counts only when the option is not on the command
  // line.
  return [&target, help](CLI::App& command) {
    command.add_option("-t,--token", target, help + " Give '-' to read it from standard input.")
        ->envname("VARNHOLT_TOKEN")
        ->transform(CLI::Validator(
            [](std::string& value) {
              // A validator may rewrite its argument, and an empty return string means success. So
              // "-" is replaced by the real token here, and the failure case leaves as the
              // ValidationError thrown inside token_from_stdin.
              value = token_from_stdin(value);
              return std::string();
            },
            "", "token"));
  };
}

OptionDefinition login_token_option(std::optional<std::string>& target) {
  return token_option(target,
                      "Manually provide authentication token to use with Evernote API. (Advanced option, "
                      "ignores '--user' and '--password' when used.)");
}

// --user, --password, --oauth-port, --oauth-host and the login --token, in that order.
void add_login_options(CLI::App& command, LoginOptions& options) {
  group_options(
      command,
      {text_option("-u,--user", options.auth_user, "Account email or username (works only for Yinxiang)."),
       text_option("-p,--password", options.auth_password, "Account password (works only for Yinxiang)."),
       [&options](CLI::App& c) {
         c.add_option("--oauth-port", options.auth_oauth_port,
                      "OAuth local server port. (Advanced option, ignored for Yinxiang.)")
             ->capture_default_str();
       },
       [&options](CLI::App& c) {
         c.add_option("--oauth-host", options.auth_oauth_host,
                      "OAuth local server host. (Advanced option, ignored for Yinxiang.)")
             ->capture_default_str();
       },
       login_token_option(options.auth_token)});
}

OptionDefinition network_retry_option(int& target) {
  return [&target](CLI::App& command) {
    command.add_option("--network-retry-count", target, "Network error retry count. (Advanced option)")
        ->capture_default_str()
        ->check(AT_LEAST_ONE);
  };
}

OptionDefinition backend_option(std::string& target) {
  return [&target](CLI::App& command) {
    // A name outside this set is a usage error. The string also selects the login flow later: both
    // china names lead to the password login, "evernote" to OAuth.
    command
        .add_option("--backend", target,
                    "API backend to connect to. If you are using Yinxiang, select 'china'.")
        ->capture_default_str()
        ->check(CLI::IsMember({"evernote", "china", "china:sandbox"}));
  };
}

OptionDefinition ssl_ca_option(bool& target) {
  return [&target](CLI::App& command) {
    command.add_flag("--use-system-ssl-ca", target,
                     "Use system provided Certificate Authority (CA) for SSL. (Advanced option)");
  };
}

OptionDefinition api_data_option(std::optional<std::string>& target) {
  return text_option("--api-data", target, "Custom API data, use 'key:secret' format. (Advanced option)");
}

OptionDefinition flag_option(const char* names, bool& target, const char* help) {
  return [=, &target](CLI::App& command) { command.add_flag(names, target, help); };
}

OptionDefinition bounded_int_option(const char* name, int& target, int low, int high, const char* help) {
  return [=, &target](CLI::App& command) {
    // Both bounds are inclusive. The check applies to a value that is given, not to the default,
    // so a default outside the range would pass unnoticed.
    command.add_option(name, target, help)->capture_default_str()->check(CLI::Range(low, high));
  };
}

// --as-of DATE: the day read into `target`; anything but YYYY-MM-DD is a usage error.
OptionDefinition as_of_option(std::optional<LocalDay>& target) {
  return [&target](CLI::App& command) {
    command
        .add_option_function<std::string>(
            "--as-of",
            [&target](const std::string& text) {
              // The day is stored before it is tested, so a bad date leaves the target absent; the
              // throw keeps that from being read as "no --as-of given".
              target = parse_local_day(text);
              if (!target) throw CLI::ValidationError("--as-of", "'" + text + "' is not a date as YYYY-MM-DD");
            },
            "Export the notes as they stood at the end of DATE (YYYY-MM-DD, local time).")
        ->type_name("DATE");
  };
}

OptionDefinition repeated_text_option(const char* names, std::vector<std::string>& target, const char* help) {
  return [=, &target](CLI::App& command) {
    // expected(1) limits the option to one value, and TakeAll lifts that limit for repeated use:
    // "-n Work -n Home" fills the vector with both names in that order. Without the policy the
    // second -n would be an error.
    command.add_option(names, target, help)
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  };
}

// --- commands -------------------------------------------------------------------------

// The parsed command and the options it hands to its application-layer function.
struct CommandLine {
  // These members hold the defaults before parsing and the given values after it. Option
  // definitions, callbacks and stored actions refer to them by reference, so the object must stay
  // in place from registration until the command has ended.
  app::InitDbOptions init_db;
  app::ReauthOptions reauth;
  app::SyncOptions sync;
  app::ExportOptions export_notes;
  app::ManagePingOptions ping;
  app::ManageCheckOptions check;
  app::ManageListOptions list;
  // Kept apart from the listing's options because it selects another function,
  // manage_list_deleted, and does not alter what manage_list does.
  bool list_deleted = false;
  app::ManageHistoryOptions history;
  app::ManagePruneOptions prune;
  bool json = false;  // --json of the manage commands
  // Runs the command and returns its exit status when it does not fail.
  std::function<int()> action;
};

// A command that succeeded: status 0.
template <typename Command, typename Options>
std::function<int()> succeeding(Command command, const Options& options) {
  // The command is copied but the options are held by reference: the action sees their values at
  // the time it runs, and they must outlive it. The command's own result, if it has one, is
  // dropped.
  return [command, &options] {
    command(options);
    return 0;
  };
}

// A command whose result, or failure, is also one JSON document on standard output; the
// log lines stay on standard error.
template <typename Command, typename Options, typename ToJson>
std::function<int()> printing_json(Command command, const Options& options, ToJson to_json) {
  return [command, &options, to_json] {
    nlohmann::ordered_json document;
    try {
      // The command and the conversion share the try block, so a failure in either one yields the
      // failure document. Nothing has been printed by this function at that point, which keeps the
      // output to one document.
      document = to_json(command(options));
    } catch (const StopRequestedError&) {
      // A stopped command is no failure, so no failure document is printed for it.
      throw;
    } catch (...) {
      // Printing does not settle the failure: it is thrown again so that handle_errors still logs
      // it and sets the exit status.
      print_json(std::cout, failure_json(std::current_exception()));
      throw;
    }
    // Outside the try block, so an error while printing does not add a second document after a
    // partial one.
    print_json(std::cout, document);
    return 0;
  };
}

// The command itself, or with --json the command printing its JSON document.
template <typename Command, typename Options, typename ToJson>
std::function<int()> manage_action(const CommandLine& cl, Command command, const Options& options, ToJson to_json) {
  // The --json flag is read when this function is called, not when the action runs. Calls
  // therefore belong in a subcommand callback or later; during registration the flag would still
  // be false.
  return cl.json ? printing_json(command, options, to_json) : succeeding(command, options);
}

OptionDefinition json_option(bool& target) {
  return flag_option("--json", target,
                     "Print the result as one JSON document on standard output (log lines stay on standard error).");
}

void add_init_db(CLI::App& app, CommandLine& cl) {
  auto& o = cl.init_db;
  CLI::App* c = app.add_subcommand("init-db", "Initialize storage & log in to Evernote.");
  database_option(o.database)(*c);
  add_login_options(*c, o.login);
  group_options(*c, {flag_option("--force", o.force, "Overwrite existing database file."),
                     backend_option(o.login.backend), network_retry_option(o.login.network_retry_count),
                     ssl_ca_option(o.login.use_system_ssl_ca), api_data_option(o.login.custom_api_data)});
  // The callback runs inside parsing and only stores the action. The login itself has to wait
  // until cli_main has started logging and run_command has set up the interaction it asks through.
  c->callback([&cl] { cl.action = succeeding(app::init_db, cl.init_db); });
}

void add_sync(CLI::App& app, CommandLine& cl) {
  auto& o = cl.sync;
  CLI::App* c = app.add_subcommand("sync", "Sync local database with Evernote, downloading all notes.");
  group_options(
      *c, {database_option(o.database),
           bounded_int_option("--max-chunk-results", o.max_chunk_results, 1,
                              defaults::SYNC_CHUNK_MAX_RESULTS_SERVER_LIMIT,
                              "Max entries per sync chunk. (Advanced option)"),
           bounded_int_option("--max-download-workers", o.max_download_workers, 1,
                              defaults::SYNC_MAX_DOWNLOAD_WORKERS_SANE_LIMIT,
                              "Max number of parallel downloads. Don't set too high to avoid rate limits. "
                              "(Advanced option)"),
           [&o](CLI::App& command) {
             command
                 .add_option("--download-cache-memory-limit", o.download_cache_memory_limit,
                             "Cache size in MB for notes stored in memory before writing to disk. "
                             "(Advanced option)")
                 ->capture_default_str()
                 ->check(AT_LEAST_ONE);
           },
           network_retry_option(o.network_retry_count), ssl_ca_option(o.use_system_ssl_ca),
           flag_option("--include-tasks", o.include_tasks, "Download tasks and reminders on sync."),
           token_option(o.token,
                        "Manually provide authentication token to use with Evernote API. (Used only for this "
                        "run, ignores existing one in the database.)")});
  // A sync that had to skip notes made an incomplete backup.
  c->callback([&cl] {
    // This command needs its result for the exit status, so it does not use succeeding: one
    // skipped note gives EXIT_INCOMPLETE, none gives 0. The inner capture binds to cl.sync itself
    // and stays valid after the callback returns.
    cl.action = [&o = cl.sync] { return app::sync(o).skipped_notes > 0 ? EXIT_INCOMPLETE : 0; };
  });
}

void add_export(CLI::App& app, CommandLine& cl) {
  auto& o = cl.export_notes;
  auto& f = o.flags;
  CLI::App* c = app.add_subcommand("export", "Export all notes from local database into ENEX files.");
  group_options(
      *c,
      {database_option(o.database),
       flag_option("--single-notes", f.single_notes, "Export single notes instead of notebooks."),
       flag_option("--include-trash", f.export_trash, "Include notes from trash into export."),
       flag_option("--no-export-date", f.no_export_date,
                   "Don't timestamp exported ENEX files. (e.g. to prevent backup chunking with zero changes)"),
       flag_option("--add-guid", f.add_guid,
                   "Add GUID meta field to every exported note. (GUID is a unique note identifier used "
                   "internally by Evernote)"),
       flag_option("--add-metadata", f.add_metadata,
                   "Add <note-custom-metadata> block to every exported note. (Advanced option)"),
       flag_option("--overwrite", f.overwrite, "Overwrite existing ENEX files."),
       flag_option("--only-modified", f.only_modified,
                   "When overwriting, only rewrite files whose note content actually changed."),
       flag_option("--separate-attachments", f.separate_attachments,
                   "Also export note attachments as separate files under NotebooksAttachments/."),
       flag_option("--export-md", f.export_md, "Also export notes as Markdown under output_path_md/."),
       flag_option("--export-html", f.export_html, "Also export notes as HTML under output_path_html/."),
       [&f](CLI::App& command) {
         command
             .add_option("--markdown-style", f.markdown_style,
                         "Markdown flavour: 'basic' (plain) or 'gfm' (GitHub: tables, task lists, nested lists).")
             ->capture_default_str()
             ->check(CLI::IsMember({"basic", "gfm"}));
       },
       flag_option("--markdown-front-matter", f.markdown_front_matter,
                   "Start every Markdown file with YAML front matter (title, notebook, tags, dates, ...)."),
       repeated_text_option("-n,--notebook", f.filter_notebooks,
                            "Export notes from specific notebook(s). (Can be used multiple times)"),
       repeated_text_option("-t,--tag", f.filter_tags, "Export notes with specific tag(s). (Can be used multiple times)"),
       flag_option("--include-deleted", f.include_deleted,
                   "Also export notes deleted in Evernote that the backup keeps (as \"Deleted in the service\")."),
       as_of_option(f.as_of),
       [&o](CLI::App& command) {
         command.add_option("OUTPUT_PATH", o.output_path, "Output directory.")->required()->transform(DIR_ONLY);
       }});
  c->callback([&cl] {
    const NoteExporterOptions& flags = cl.export_notes.flags;
    // Tested in the callback because both options are known only once the command is parsed.
    // Thrown during parsing, it is reported as a usage error and no export starts.
    if (flags.as_of && flags.include_deleted) throw CLI::ValidationError(std::string(app::AS_OF_WITH_DELETED));
    cl.action = succeeding(app::export_notes, cl.export_notes);
  });
}

void add_reauth(CLI::App& app, CommandLine& cl) {
  auto& o = cl.reauth;
  CLI::App* c = app.add_subcommand("reauth", "Refresh login to Evernote, run when token expires.");
  database_option(o.database)(*c);
  add_login_options(*c, o.login);
  group_options(*c, {network_retry_option(o.login.network_retry_count), ssl_ca_option(o.login.use_system_ssl_ca),
                     api_data_option(o.login.custom_api_data)});
  c->callback([&cl] { cl.action = succeeding(app::reauth, cl.reauth); });
}

// `manage list --deleted`: the listing's database and notebook filter.
std::function<int()> deleted_action(CommandLine& cl) {
  // The options are shared because copies of the returned function must refer to one object, which
  // lives as long as any of them. They are filled when the action runs, from the database and
  // notebook that parsing left in cl.list.
  return [&cl, options = std::make_shared<app::ManageDeletedOptions>()] {
    *options = {cl.list.database, cl.list.notebook};
    // The function built here refers to the shared options and is called at once, so that
    // reference cannot outlast them.
    return manage_action(cl, app::manage_list_deleted, *options, deleted_notes_json)();
  };
}

void add_history(CLI::App& manage, CommandLine& cl) {
  auto& o = cl.history;
  CLI::App* history = manage.add_subcommand(
      "history", "Show the note history (notes Evernote changed or deleted that the backup keeps), turn it on or "
                 "off, or list the versions of a note");
  group_options(*history, {database_option(o.database), [&o](CLI::App& c) {
                             // Two flags write one field, so giving neither leaves it at its
                             // initial value, apart from an explicit on or off.
                             CLI::Option* on = c.add_flag_callback(
                                 "--on", [&o] { o.enable = true; },
                                 "Keep the notes Evernote changes or deletes (the default).");
                             CLI::Option* off = c.add_flag_callback(
                                 "--off", [&o] { o.enable = false; },
                                 "Keep no replaced or deleted notes from now on; what is kept stays.");
                             CLI::Option* note =
                                 c.add_option("NOTE", o.note, "GUID or title of a note whose versions to list.");
                             // An exclusion works in both directions. With the next line, --on,
                             // --off and NOTE exclude one another in pairs, so a run either
                             // switches the history or lists a note's versions; with none of them
                             // it shows the history.
                             on->excludes(off);
                             note->excludes(on)->excludes(off);
                           }});
  history->callback([&cl] { cl.action = succeeding(app::manage_history, cl.history); });
}

// "90d", "1y6m": what parse_keep_within reads.
const CLI::Validator KEEP_WITHIN(
    [](const std::string& value) {
      // An empty string tells the parser that the value is valid; other text becomes the error
      // message. With the units named below, "1y6m" means 365 + 6 * 30 = 545 days.
      return parse_keep_within(value) ? std::string()
                                      : "'" + value +
                                            "' is no duration: give a number and a unit, h (hours), d (days), "
                                            "w (weeks), m (months of 30 days) or y (years of 365 days), e.g. 90d "
                                            "or 1y6m";
    },
    "DURATION", "duration");

void add_prune(CLI::App& manage, CommandLine& cl) {
  auto& s = cl.prune.settings;
  CLI::App* prune =
      manage.add_subcommand("prune", "Remove kept versions of the note history that the rules do not keep");
  group_options(
      *prune,
      {database_option(cl.prune.database),
       [&s](CLI::App& c) {
         // The duration is parsed twice, once by the check and once here for its value. The check
         // runs first, so malformed text is refused and cannot reach the policy as an absent
         // limit.
         c.add_option_function<std::string>(
              "--keep-within", [&s](const std::string& value) { s.policy.keep_within_ms = parse_keep_within(value); },
              "Keep the versions that left within this time before now, e.g. 90d, 12h, 2w, 6m or 1y6m.")
             ->check(KEEP_WITHIN);
       },
       [&s](CLI::App& c) {
         // The range starts at 1, so "--keep-last 0" is a usage error and cannot be used to ask
         // for the removal of every version.
         c.add_option("--keep-last", s.policy.keep_last, "Keep the newest N versions of each note.")
             ->check(CLI::Range(std::int64_t{1}, std::numeric_limits<std::int64_t>::max()).description("INT>=1"));
       },
       flag_option("--dry-run", s.dry_run, "Show what would be removed and remove nothing."),
       flag_option("--vacuum", s.vacuum,
                   "Then give the free space back to the file system (rewrites the database file).")});
  prune->callback([&cl] {
    const PruneSettings& settings = cl.prune.settings;
    // Without a rule nothing would say what to keep, so the command refuses to start. "--vacuum"
    // alone passes because it needs no rule, while "--dry-run" alone is refused.
    if (!settings.policy.keep_last && !settings.policy.keep_within_ms && !settings.vacuum) {
      throw CLI::ValidationError("manage prune",
                                 "say what to keep with --keep-within DURATION, --keep-last N or both (or give "
                                 "--vacuum alone to compact the file)");
    }
    cl.action = succeeding(app::manage_prune, cl.prune);
  });
}

void add_manage(CLI::App& app, CommandLine& cl) {
  CLI::App* manage = app.add_subcommand("manage", "Managing your backup database and other functions");
  // Zero subcommands are allowed, so a bare "manage" parses without an error. No action is stored
  // then, and cli_main prints the help of manage.
  manage->require_subcommand(0, 1);

  CLI::App* check = manage->add_subcommand("check", "Check database and notes integrity without exporting them");
  // Read only unless --mark-corrupted; a read-only file with it fails when marking.
  group_options(*check, {database_option(cl.check.database),
                         flag_option("--mark-corrupted", cl.check.mark_corrupted,
                                     "Mark corrupted notes for re-download. (WARNING: This will delete bad "
                                     "note bodies from database)"),
                         json_option(cl.json)});
  check->callback([&cl] {
    // The conversion runs after the check and reads mark_corrupted from cl at that time, because
    // the counts alone are not all that check_json takes.
    cl.action = manage_action(cl, app::manage_check, cl.check,
                              [&cl](const CheckCounts& counts) { return check_json(counts, cl.check.mark_corrupted); });
  });

  CLI::App* list = manage->add_subcommand("list", "List database content");
  group_options(*list, {database_option(cl.list.database),
                        text_option("-n,--notebook", cl.list.notebook, "List notes from specific notebook."),
                        flag_option("--all", cl.list.is_list_all, "List all notes, not just notebooks."),
                        flag_option("--deleted", cl.list_deleted,
                                    "List the notes deleted in Evernote that the note history keeps."),
                        json_option(cl.json)});
  // The options are looked up by name, so this must follow their registration above. Together they
  // would ask for two different listings.
  list->get_option("--deleted")->excludes("--all");
  list->callback([&cl] {
    // Set in the callback because --json is known only after parsing. The deleted listing takes
    // just the database and notebook from these options, so this setting does not reach it.
    cl.list.log_listing = !cl.json;
    if (cl.list_deleted) {
      cl.action = deleted_action(cl);
    } else {
      cl.action = manage_action(cl, app::manage_list, cl.list, listing_json);
    }
  });
  add_history(*manage, cl);
  add_prune(*manage, cl);

  CLI::App* ping = manage->add_subcommand("ping", "Test connection to Evernote API server");
  group_options(*ping, {backend_option(cl.ping.backend), network_retry_option(cl.ping.network_retry_count),
                        ssl_ca_option(cl.ping.use_system_ssl_ca), json_option(cl.json)});
  // The backend and the other ping options are read by reference when the action runs; a failed
  // ping with --json prints a failure document before the error is logged.
  ping->callback([&cl] { cl.action = manage_action(cl, app::manage_ping, cl.ping, ping_json); });
}

// --- usage errors ------------------------------------------------------------------------

const CLI::App* deepest_parsed(const CLI::App* app) {
  // The loop returns in its first round: get_subcommands without arguments gives the parsed
  // subcommands, and each level here accepts at most one. For "varnholt manage list" the walk ends
  // at list; with no subcommand it ends at the program itself.
  for (const CLI::App* sub : app->get_subcommands()) return deepest_parsed(sub);
  return app;
}

std::string usage_failure(const CLI::App* app, const CLI::Error& e) {
  const CLI::App* command = deepest_parsed(app);
  std::string path;
  // The path is built from the inside out by putting each parent's name in front: "list", then
  // "manage list", then "varnholt manage list".
  for (const CLI::App* a = command; a != nullptr; a = a->get_parent()) {
    path = a->get_name() + (path.empty() ? "" : " " + path);
  }
  std::string positionals;
  // The filter keeps positional options only, so the usage line for export ends in OUTPUT_PATH
  // while its named options are summed up as [OPTIONS].
  for (const CLI::Option* option : command->get_options([](const CLI::Option* o) { return o->get_positional(); })) {
    positionals += " " + option->get_name();
  }
  // The empty filter asks for the registered subcommands, not the parsed ones, so "manage" shows
  // the COMMAND part even when the error came before a subcommand was recognized.
  return "Usage: " + path + " [OPTIONS]" + positionals +
         (command->get_subcommands({}).empty() ? "" : " COMMAND [ARGS]...") +
         "\nTry '" + path + " --help' for help.\n\nError: " + e.what() + "\n";
}

LogLevel console_level_for(const RootOptions& options) {
  // Quiet is tested first, so it would win over verbose; the parser already refuses the two
  // together.
  if (options.quiet) return LogLevel::CRITICAL;
  if (options.verbose) return LogLevel::DEBUG;
  return LogLevel::INFO;
}

// -q quiets the console only: a log file asked for is the record of the run.
LogLevel file_level_for(const RootOptions& options) { return options.verbose ? LogLevel::DEBUG : LogLevel::INFO; }

// Runs the action in the command line's context; a command stopped by Ctrl+C ends the
// process by the signal once it has unwound.
int run_command(const RootOptions& root, const std::function<int()>& action) {
  // Declared outside the inner block because it is still needed after the command's context has
  // gone.
  InterruptStop interrupts;
  // A stopped command never assigns a status, so this value stands until the signal ends the
  // process.
  int status = EXIT_FAILED;
  {
    // The inner block destroys the scope and what the command holds before end_by_signal is
    // called. Ending a process by a signal runs no destructors, so cleanup has to be complete by
    // then.
    CommandContext context;
    context.root = root;
    context.interaction = std::make_shared<ConsoleInteraction>();
    context.progress = console_progress_output(root);
    // The context is moved into bind, so its root options, interaction and progress output must be
    // set before this line. The scope makes the bound context the current one while the action
    // runs.
    const CommandScope scope(interrupts.bind(std::move(context)));
    try {
      status = handle_errors(action);
    } catch (const StopRequestedError&) {
      // Reported by the signal below.
    }
  }
  // Tested even when the action returned normally: a Ctrl+C that came too late to stop the work
  // still ends the process by the signal, and the status is then not used.
  if (interrupts.stop_requested()) interrupts.end_by_signal();
  return status;
}

}  // namespace

int handle_errors(const std::function<void()>& action) {
  // The explicit std::function<int()> picks the other overload. A plain lambda returning int would
  // also convert to std::function<void()>, and the call would be ambiguous.
  return handle_errors(std::function<int()>([&action] {
    action();
    return 0;
  }));
}

int handle_errors(const std::function<int()>& action) {
  try {
    return action();
  } catch (const StopRequestedError&) {
    // A stop request has no record in the error table's terms, so it is passed on for run_command
    // to handle.
    throw;
  } catch (...) {
    // Captured once, so that the table and each detailed record describe the same exception.
    const std::exception_ptr failure = std::current_exception();
    const Logger& logger = get_logger("cli");
    for (const ErrorRecord& record : map_error(failure)) {
      // Only records that ask for details carry the exception; the others log their message alone,
      // and null stands for no details.
      logger.log(record.level, record.message, record.with_details ? failure : nullptr);
    }
  }
  return EXIT_FAILED;
}

int cli_main(int argc, char** argv) {
  CLI::App app(TITLE, "varnholt");
  app.set_version_flag("--version", std::string("varnholt ") + VERSION);
  // A run without a subcommand is valid and leads to the help text further down; two at the same
  // level are a usage error.
  app.require_subcommand(0, 1);
  app.failure_message(usage_failure);

  RootOptions root;
  std::string log_file;
  CLI::Option_group* verbosity = app.add_option_group("Verbosity", "[mutually exclusive]");
  CLI::Option* quiet = verbosity->add_flag("-q,--quiet", root.quiet, "Quiet mode, output only critical errors.");
  CLI::Option* verbose =
      verbosity->add_flag("-v,--verbose", root.verbose, "Verbose mode, output debug information.");
  quiet->excludes(verbose);
  app.add_option("--log", log_file, "Log file path.")->check(LOG_FILE_PATH);

  CommandLine cl;
  add_init_db(app, cl);
  add_sync(app, cl);
  add_export(app, cl);
  add_reauth(app, cl);
  add_manage(app, cl);

  try {
    // Parsing fills cl and root and runs the callback of the chosen subcommand, which is where
    // cl.action gets its value.
    app.parse(argc, argv);
  } catch (const CLI::CallForVersion& e) {
    // CallForVersion derives from ParseError, so its handler must stand first; otherwise the
    // general one would take it.
    std::cout << e.what() << '\n';
    return 0;
  } catch (const CLI::ParseError& e) {
    // exit prints the help or the usage message and returns the library's own code. A help request
    // gives 0; the various nonzero codes are all reduced to EXIT_USAGE.
    const int status = app.exit(e);
    return status == 0 ? 0 : EXIT_USAGE;
  }
  // No action means that parsing succeeded without a runnable command, as with no arguments or a
  // bare "manage". The deepest parsed command decides whose help is shown.
  if (!cl.action) {
    std::cout << deepest_parsed(&app)->help();
    return 0;
  }
  // Without --log the string stays empty and root.log_file is left as it is, so no log file path
  // is passed on below.
  if (!log_file.empty()) root.log_file = log_file;
  // Logging can start only now, since its levels and file come from the parsed options. It must
  // precede run_command so that the command's messages, including its failure records, follow
  // those settings.
  init_logging(console_level_for(root),
               root.log_file ? std::optional<std::filesystem::path>(*root.log_file) : std::nullopt,
               file_level_for(root));
  return run_command(root, cl.action);
}

}  // namespace varnholt
