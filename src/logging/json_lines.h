// The daemon's JSON-lines logs (UI events, tool audit, the jobs' audit
// files): what one record may hold, the append that rotates a log at a size,
// and reading a log back from its end. Records carry text from requests and
// from the model, so one record, one file and one read-back are each bounded
// whatever that text is.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace qm::logging {

// Longest text (a value or a key) a record keeps whole.
inline constexpr std::size_t kMaxRecordTextBytes = 4096;
// A record whose line is longer than this after its texts were cut has its
// large members written as cut text instead.
inline constexpr std::size_t kMaxRecordLineBytes = 64 * 1024;
// A log that would grow past this becomes its previous file and starts anew.
inline constexpr std::uint64_t kLogRotateBytes = 16 * 1024 * 1024;
// Lines longer than this are skipped when a log is read back.
inline constexpr std::size_t kMaxReadLineBytes = 1024 * 1024;

// Longer than `max_bytes`: the first whole characters followed by
// "... (N bytes)" (N the original size), `max_bytes` at most in all (when
// that leaves room for the marker).
void cut_text(std::string& text, std::size_t max_bytes = kMaxRecordTextBytes);

// Every text cut as above; then, when the compact line is still longer than
// kMaxRecordLineBytes, each array or object member longer than
// kMaxRecordTextBytes becomes its compact text, cut; a value that is still
// too long (a long array) becomes its compact text, cut. Bounding twice
// changes nothing more.
void bound_record(nlohmann::json& record);
void bound_record(nlohmann::ordered_json& record);

// bound_record, compact text (invalid UTF-8 replaced), then one owner-only
// append that rotates the log at kLogRotateBytes into "<path>.1"
// (vault::append_private_line). The directory must exist.
Result<void> append_log_record(const std::filesystem::path& path, nlohmann::json record);
Result<void> append_log_record(const std::filesystem::path& path, nlohmann::ordered_json record);

// Hands the lines of the log to `line`, newest first: the file from its end,
// then its previous file ("<path>.1"); stops when `line` returns false. A line ends at a
// line feed (a last line without one counts); lines longer than `max_line`
// are skipped. Memory stays within about `max_line` plus one read block.
// A missing file has no lines; one that cannot be opened or read, or that is
// not a regular file (a directory in its place), is an error naming it.
Result<void> read_log_backwards(const std::filesystem::path& path, const std::function<bool(std::string_view)>& line,
                                std::size_t max_line = kMaxReadLineBytes);

}  // namespace qm::logging
