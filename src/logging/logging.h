// Process-wide logging: one text line per event on standard output, one
// logger per target (module path such as "quillmote_bot::db"), with the filter
// taken from QUILLMOTE_LOG, else SPDLOG_LEVEL, else
// "info,quillmote_bot=debug,<module>=debug" (a QUILLMOTE_LOG that is no filter
// is warned about). Colour only on a terminal, and never with NO_COLOR.
#pragma once
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace spdlog {
class logger;
}

namespace qm::logging {

enum class Level { Trace, Debug, Info, Warn, Error, Off };

// Installs the output and filter once; later calls change nothing. Never fails.
void init_tracing(std::string_view module_name);
// The same for a command-line program whose standard output is its answer:
// written to standard error, `default_filter` in place of the built-in one.
void init_tracing_to_stderr(std::string_view default_filter);

// A named value appended to the message as name=value.
struct Field {
  std::string_view name;
  std::string_view value;
};

// The logger of a target, made on first use with the filter's level for it.
std::shared_ptr<spdlog::logger> logger(std::string_view target);
bool enabled(Level level, std::string_view target);
void log(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
void log(Level level, std::string_view target, std::string_view message, std::span<const Field> fields);

inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { log(Level::Trace, t, m, f); }
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { log(Level::Debug, t, m, f); }
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { log(Level::Info, t, m, f); }
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { log(Level::Warn, t, m, f); }
inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { log(Level::Error, t, m, f); }

// Filter directives: "level" items and "target=level" items, the most
// specific (longest) matching target prefix deciding. Exposed for tests.
class Filter {
 public:
  // ok() is false when the text is not a valid directive list.
  static Filter parse(std::string_view text);
  // SPDLOG_LEVEL's own syntax: "level" and "logger=level" with exact logger
  // names; entries with unknown levels are skipped; ok() when one entry stands.
  static Filter parse_spdlog(std::string_view text);
  bool ok() const { return ok_; }
  Level level_for(std::string_view target) const;
  // The most verbose level any directive allows.
  Level most_verbose() const;

 private:
  struct Directive {
    std::string target;  // empty: default
    Level level;
  };
  bool ok_ = false;
  bool exact_ = false;
  std::vector<Directive> directives_;
};

// The filter chosen by init_tracing's rule (exposed for tests).
Filter choose_filter(std::string_view module_name);
// Event field/target names used by the storage base.
inline constexpr std::string_view kDbTarget = "quillmote_bot::db";
inline constexpr std::string_view kVaultTarget = "quillmote_bot::vault";

}  // namespace qm::logging
