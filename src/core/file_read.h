// Reading a small file the daemon keeps (a token, a key, a marker) or was
// pointed at (a module): only a regular file is read, opened so that a FIFO
// or a device can never hold the reader, and what is found in its place is
// said in words.
#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"

namespace qm::file_read {

// The whole file, links followed; nullopt when nothing is there (no entry at
// all). A runtime error whose message says why otherwise: "Is a directory",
// "not a regular file", "a symbolic link to a missing file", "larger than N
// bytes", or the system's text (permission denied, a read failure).
Result<std::optional<std::string>> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace qm::file_read
