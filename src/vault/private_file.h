// Owner-only files for secrets: missing directories made 0700, content written
// to a fresh temporary file (O_CREAT|O_EXCL|O_NOFOLLOW, 0600) then renamed over
// the target, so a reader never sees a partial file and a planted link is
// never followed.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qm::vault {

// Runtime error with the system's text on failure.
Result<void> write_private_file(const std::filesystem::path& path, std::string_view content);
// Appends `line` and a line feed to `path` (created 0600) in one write with
// O_APPEND, so concurrent writers never interleave within a line. When the
// file would pass `rotate_at` bytes it first becomes rotated_file(path),
// owner-only, replacing the one there, and a new file starts (a file that
// cannot be moved takes the line as it is). Appends of this process are
// serialised, so a rotation never loses another writer's line.
Result<void> append_private_line(const std::filesystem::path& path, std::string_view line, std::uint64_t rotate_at);
// "<path>.1": the one previous file a rotated file keeps.
std::filesystem::path rotated_file(const std::filesystem::path& path);
// Creates `path` empty and owner-only (0600) when nothing is there (a link
// is never followed); an existing file is left as it is. True when created.
// For files another library then fills (a database, an index).
Result<bool> create_private_file(const std::filesystem::path& path);
// Missing directories of `dir` created 0700; existing ones left alone.
Result<void> create_private_dirs(const std::filesystem::path& dir);
// Whole file as text; nullopt when missing, unreadable, not a regular file
// (never waited on: a FIFO, a device) or not UTF-8.
std::optional<std::string> read_text_file(const std::filesystem::path& path);

// Unpadded URL-safe Base64 (RFC 4648 section 5).
std::string base64url_nopad(std::string_view bytes);
// `n` bytes from getrandom (the random device where it is missing).
Result<std::string> os_random_bytes(std::size_t n);
// 32 random bytes as unpadded URL-safe Base64: 43 characters.
Result<std::string> random_url_safe_token();

}  // namespace qm::vault
