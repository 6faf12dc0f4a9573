/*
 * Parses the command line, runs one of five subcommands on the stored configuration document and
 * turns the result into an exit status. Document data goes to standard output, messages to
 * standard error. Each handler loads the document through open_stored; set, import and edit then
 * build a complete candidate, and only a CheckedDocument from check_document gets as far as
 * save_checked. The StoredDocument read at the start travels along with the candidate:
 * save_document compares it with the row before writing, and finish puts it back when the daemon
 * refuses the new one.
 */
#include "config_tool/commands.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "config_tool/database.h"
#include "config_tool/document_check.h"
#include "config_tool/editor.h"
#include "config_tool/reload.h"
#include "config_tool/secrets.h"
#include "config_tool/terminal.h"
#include "core/json_text.h"
#include "core/runtime_paths.h"
#include "vault/private_file.h"

namespace qm::config_tool {
namespace {

constexpr const char* kName = "quillmote-bot-config";

constexpr const char* kFooter = R"(PATH is the keys from the top of the document joined by dots, a number
indexing a list: openai.base_url, tools.todo.sqlite_path,
tools.mcp.servers.0.url. VALUE is JSON: a text needs its quotes
('"gpt-4.1-mini"'); "-" reads it from standard input (on a terminal
without echo, for secrets).

Every change is read, normalised and validated by the daemon's own rules
before it is saved; a refused document is not saved and the message names
the field. Secrets (API keys, tokens, PATs, header values, credentials in
addresses) are shown as [REDACTED]; edit shows them as "[secret #N]":
leave one as it is to keep that secret, or write the new value in its place.

The running daemon applies a saved document after POST /reload_config:
--reload sends it with the daemon token, also when nothing changed.

Exit status: 0 done, 1 failed or refused, 2 a command-line error.)";

// Filled by run while it parses, then passed to the handlers as const. The address matters only
// with reload, since finish returns before using it otherwise.
struct Options {
  std::string db;
  bool reload = false;
  DaemonAddress address;
};

// Returns the exit status as well as printing, so a handler can end with "return fail(...)".
int fail(const std::string& message) {
  std::cerr << kName << ": " << message << "\n";
  return 1;
}

// The wording promises that nothing was saved, so call this only before save_document; later
// failures go through fail.
int refuse(const Refusal& refusal) {
  std::cerr << kName << ": refused, nothing saved: " << refusal.message << "\n";
  if (!refusal.field.empty()) std::cerr << "  field: " << refusal.field << "\n";
  return 1;
}

std::string pretty(const OJson& value) { return value.dump(2, ' ', false, OJson::error_handler_t::replace); }

// The file and key are proved first, so a wrong path or root ends with a message about that and
// not with a failed load. import calls this directly because it can replace a row that is not
// JSON; the other handlers need open_document.
Result<StoredDocument> open_stored(const Options& o) {
  QM_TRY(open_existing_database(o.db));
  return load_stored_document(o.db);
}

// Goes to standard error so that the output of show and get stays plain JSON. A document from the
// row itself needs no remark.
void say_where_from(const StoredDocument& stored) {
  if (stored.source == StoredDocument::Source::SecretCopy) {
    std::cerr << kName << ": nothing stored in the database; this is the copy in the secret store, which the "
              << "daemon uses instead\n";
  } else if (stored.source == StoredDocument::Source::Defaults) {
    std::cerr << kName << ": nothing stored yet; this is the built-in document the daemon saves at its start\n";
  }
}

// The stored document and its JSON; a row whose text is not JSON can only be replaced.
Result<std::pair<StoredDocument, OJson>> open_document(const Options& o) {
  StoredDocument stored = QM_TRY(open_stored(o));
  if (!stored.document) return Error::runtime(stored.problem + "; replace it with: " + kName + " import FILE");
  say_where_from(stored);
  // A copy, not a move: set changes this one in place, while stored keeps the old document for
  // finish to restore.
  OJson document = *stored.document;
  return std::pair<StoredDocument, OJson>(std::move(stored), std::move(document));
}

// `previous`: what was stored before this run saved; none when the store
// held the document already.
int finish(const Options& o, const StoredDocument* previous = nullptr) {
  if (!o.reload) {
    std::cerr << "A running daemon applies it after POST /reload_config: run with --reload, or send that request "
                 "with the daemon token.\n";
    return 0;
  }
  auto reloaded = request_reload(o.address);
  if (reloaded.ok()) {
    std::cerr << "The daemon applied it: " << *reloaded << "\n";
    return 0;
  }
  const std::string why = reloaded.error().display();
  // Without previous this run wrote nothing, so there is nothing to take back.
  if (!previous) return fail("not applied: " + why);
  // A failure that is no refusal, such as a daemon that cannot be reached, does not speak against
  // the document, so it stays stored.
  if (!reloaded.error().is_refusal()) return fail("saved, but not applied: " + why);
  // The daemon refused what it read: left stored, it would stop the next start.
  if (auto restored = restore_document(o.db, *previous); !restored.ok()) {
    return fail("saved, but not applied: " + why + "; putting the previous configuration back failed: " +
                restored.error().display());
  }
  return fail("not applied: " + why + "; the daemon refused it, so the previous configuration is stored again");
}

// Saves a checked document and has it applied when asked.
int save_checked(const Options& o, const StoredDocument& base, const CheckedDocument& done) {
  for (const auto& note : done.notes) std::cerr << "note: " << note << "\n";
  const auto text = done.config.serialize_text();
  // Compares serialised text, so a row with equal values but another layout still counts as a
  // change. Without a row (the document came from the secret copy or the defaults) this is never
  // true, and the save creates the row. A failed serialisation also goes on to the save, which
  // reports its own error.
  if (base.row_text && text.ok() && *text == *base.row_text) {
    std::cerr << "No change: the stored configuration already holds this.\n";
    // The daemon may still run an older document (a plain set before this
    // one): asked to reload, it reloads.
    return o.reload ? finish(o) : 0;
  }
  if (auto saved = save_document(o.db, base, done.config); !saved.ok()) return fail(saved.error().display());
  std::cerr << "Saved the configuration in " << o.db << ".\n";
  // base still describes the state before the save just made, which is what a refused reload has
  // to bring back.
  return finish(o, &base);
}

// The shared end of set and import. edit calls check_document itself, because a refusal there may
// lead to another round instead of an exit.
int check_and_store(const Options& o, const StoredDocument& base, const OJson& candidate) {
  auto checked = check_document(candidate);
  if (const auto* refusal = std::get_if<Refusal>(&checked)) return refuse(*refusal);
  return save_checked(o, base, std::get<CheckedDocument>(checked));
}

// A document that the daemon cannot use is still printed, with a warning and status 0, so that it
// can be looked at before it is repaired.
int show(const Options& o) {
  auto opened = open_document(o);
  if (!opened.ok()) return fail(opened.error().display());
  const OJson& document = opened->second;
  std::cout << pretty(masked(document)) << "\n";
  // Checks the unmasked document: check_document refuses any field holding a mask, so the printed
  // form would fail wherever a secret is set.
  const auto checked = check_document(document);
  if (const auto* refusal = std::get_if<Refusal>(&checked)) {
    std::cerr << kName << ": warning: the daemon cannot use this document: " << refusal->message << "\n";
    if (!refusal->field.empty()) std::cerr << "  field: " << refusal->field << "\n";
  }
  return 0;
}

int get(const Options& o, const std::string& path_text) {
  auto path = parse_path(path_text);
  if (!path.ok()) return fail(path.error().message());
  auto opened = open_document(o);
  if (!opened.ok()) return fail(opened.error().display());
  // The path is looked up in the masked copy, so a PATH that names a secret directly prints its
  // mask.
  const OJson shown = masked(opened->second);
  const OJson* value = find_value(shown, *path);
  if (value == nullptr) return fail("nothing at " + path->text() + " in the stored configuration");
  std::cout << pretty(*value) << "\n";
  return 0;
}

// With the daemon's nesting bound, so nothing it would refuse to read is saved.
Result<OJson> parse_value(const std::string& text, const std::string& what) {
  auto value = json_text::parse_ordered(text);
  if (value.ok()) return std::move(value).value();
  return Error::config(what + " is not JSON (" + value.error().message() +
                       "); a text needs its quotes, as in '\"gpt-4.1-mini\"'");
}

// The path and the value are parsed before the database is opened, so a typing error is reported
// first. For example, set openai.model gpt-4.1-mini fails in parse_value when the shell passes the
// text without its JSON quotes.
int set(const Options& o, const std::string& path_text, const std::string& value_text) {
  auto path = parse_path(path_text);
  if (!path.ok()) return fail(path.error().message());
  const bool from_input = value_text == "-";
  const std::string raw = from_input ? read_input("JSON value for " + path->text() + " (not shown): ") : value_text;
  auto value = parse_value(raw, from_input ? "the value read from standard input" : "VALUE");
  if (!value.ok()) return fail(value.error().message());
  auto opened = open_document(o);
  if (!opened.ok()) return fail(opened.error().display());
  // These are references into opened: assign_value edits the candidate there, and stored stays as
  // it was read.
  auto& [stored, candidate] = *opened;
  if (auto put = assign_value(candidate, *path, std::move(value).value()); !put.ok()) {
    return refuse({put.error().message(), path->text()});
  }
  return check_and_store(o, stored, candidate);
}

int import_file(const Options& o, const std::string& file) {
  std::string text;
  if (file == "-") {
    text = read_input("JSON document (not shown): ");
  } else {
    // A pipe such as <(...) is still read; a directory opens as a stream
    // whose first read throws, so it is named here instead.
    std::error_code ec;
    if (std::filesystem::is_directory(file, ec)) return fail("cannot read " + file + ": Is a directory");
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail("cannot read " + file);
    // The iterators read straight from the file's buffer, and a read error there can surface as an
    // exception instead of a stream state.
    try {
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure& e) {
      return fail("cannot read " + file + ": " + e.code().message());
    }
  }
  auto candidate = parse_value(text, file == "-" ? "standard input" : file);
  if (!candidate.ok()) return refuse({candidate.error().message(), ""});
  // A row that is not JSON is accepted as the base here. Its document is then empty, so if the
  // daemon refuses the imported one, restore_document cannot put the old one back and finish
  // reports that.
  auto stored = open_stored(o);
  if (!stored.ok()) return fail(stored.error().display());
  return check_and_store(o, *stored, *candidate);
}

int edit(const Options& o) {
  auto opened = open_document(o);
  if (!opened.ok()) return fail(opened.error().display());
  const auto& [stored, document] = *opened;
  auto scratch = ScratchDir::make();
  if (!scratch.ok()) return fail(scratch.error().display());
  const auto file = scratch->path() / "quillmote-bot-config.json";
  // One object serves hide and every later restore, since "[secret #N]" must stand for the same
  // secret in each round.
  SecretPlaceholders secrets;
  const std::string original = pretty(secrets.hide(document)) + "\n";
  std::string text = original;
  while (true) {
    // Each round writes the latest text, so after a refusal the editor opens on the user's own
    // edits and not on the stored document.
    if (auto written = vault::write_private_file(file, text); !written.ok()) return fail(written.error().display());
    auto status = run_editor(file);
    if (!status.ok()) return fail(status.error().display());
    if (*status != 0) return fail("the editor ended with status " + std::to_string(*status) + "; nothing saved");
    // A file that was deleted or cannot be read counts as empty text, which is not JSON and is
    // therefore refused.
    text = vault::read_text_file(file).value_or("");
    // Compared with the first text, not the last round's, so undoing a refused edit ends as no
    // change.
    if (text == original) {
      std::cerr << "No change; nothing saved.\n";
      return o.reload ? finish(o) : 0;
    }
    std::variant<CheckedDocument, Refusal> checked = Refusal{};
    if (auto edited = parse_value(text, "the edited document"); !edited.ok()) {
      checked = Refusal{edited.error().message(), ""};
    } else if (auto candidate = secrets.restore(*edited); !candidate.ok()) {
      const std::string& message = candidate.error().message();
      // The field is the message's first word: "a.b is wrong" gives "a.b". Without a space, find
      // returns npos and the whole message is taken.
      checked = Refusal{message, message.substr(0, message.find(' '))};
    } else {
      checked = check_document(*candidate);
    }
    const auto* refusal = std::get_if<Refusal>(&checked);
    if (refusal == nullptr) return save_checked(o, stored, std::get<CheckedDocument>(checked));
    // Called for its output only; the status is dropped because the user may try again. Without a
    // terminal the next line ends the loop, which would otherwise repeat.
    refuse(*refusal);
    if (!interactive() || !ask_yes("Edit again?")) return 1;
  }
}

}  // namespace

int run(int argc, const char* const* argv) {
  static const std::string default_db = runtime_paths::default_db_path();
  Options o{default_db, false, {}};
  // Shared by the subcommands' arguments (get and set both bind path), which works because exactly
  // one subcommand is parsed.
  std::string path, value, file;

  CLI::App app{"Reads and changes the configuration of quillmote-botd, stored in its encrypted database.", kName};
  app.footer(kFooter);
  app.require_subcommand(1, 1);
  // Lets the options of the main program also follow the subcommand, as in "show --db FILE".
  app.fallthrough();
  // Must come before the options are added, since each takes its defaults when it is created.
  // Giving --db twice is then an error.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  app.add_option("--db", o.db, "Path of the daemon's database")->type_name("DB")->capture_default_str();
  app.add_flag("--reload", o.reload, "After saving, ask the running daemon to apply it (POST /reload_config)");
  app.add_option("--host", o.address.host, "The daemon's address, for --reload")->type_name("HOST")
      ->capture_default_str();
  app.add_option("--port", o.address.port, "The daemon's port, for --reload")
      ->type_name("PORT")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();

  auto* show_cmd = app.add_subcommand("show", "Print the stored document, secrets masked");
  auto* get_cmd = app.add_subcommand("get", "Print the value at PATH, secrets masked");
  get_cmd->add_option("PATH", path, "Dotted path, such as openai.model")->required();
  auto* set_cmd = app.add_subcommand("set", "Set the value at PATH to the JSON VALUE and save");
  set_cmd->add_option("PATH", path, "Dotted path, such as openai.base_url")->required();
  set_cmd->add_option("VALUE", value, "JSON value; - reads it from standard input")->required();
  auto* edit_cmd = app.add_subcommand("edit", "Edit the document in $EDITOR and save it");
  auto* import_cmd = app.add_subcommand("import", "Replace the document with the JSON document in FILE");
  import_cmd->add_option("FILE", file, "JSON file; - reads standard input")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // A word that is no subcommand is left over, and the parser then only
    // says that one is missing: name the word.
    const auto left = app.remaining();
    // Applies only when no subcommand was recognised, so a missing PATH after get keeps the
    // parser's own message.
    if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr && !left.empty() && !left.front().starts_with("-") &&
        app.get_subcommands().empty()) {
      std::fprintf(stderr,
                   "%s: unknown subcommand \"%s\"; it is one of show, get, set, edit and import\n"
                   "Run with --help for more information.\n",
                   kName, left.front().c_str());
      return 2;
    }
    // Prints the parser's message; its own exit code is dropped in favour of the documented 2.
    app.exit(e);
    return 2;
  }
  if (show_cmd->parsed()) return show(o);
  if (get_cmd->parsed()) return get(o, path);
  if (set_cmd->parsed()) return set(o, path, value);
  if (edit_cmd->parsed()) return edit(o);
  if (import_cmd->parsed()) return import_file(o, file);
  return 2;
}

}  // namespace qm::config_tool
