// File helpers shared by the module runner and the module provisioning.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"

namespace qm::sandbox {

// The whole of a regular file (links followed); the error says why it cannot
// be read (the system's text, a directory, not a regular file), never what
// the file holds.
Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path);
// Its metadata can be read (symbolic links followed); a directory counts.
bool path_exists(const std::filesystem::path& path);
// A directory the daemon may load modules from: an existing directory owned
// by the daemon's user that neither group nor others can write to.
bool is_trusted_module_dir(const std::filesystem::path& dir);
// The path as UTF-8 text, invalid sequences replaced.
std::string path_text(const std::filesystem::path& path);

}  // namespace qm::sandbox
