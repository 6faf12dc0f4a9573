// Setting a damaged file or directory aside so a fresh one can take its
// place, the old one kept beside it for whoever wants it back.
#pragma once
#include <filesystem>

#include "core/error.h"

namespace qm::set_aside {

// rename(2) that never replaces what is at `to` (a file or a directory);
// 0 or the errno of the failure (EEXIST when `to` is taken).
int rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames `path` within its own directory to "<name>.recovery-<unix
// seconds>.bak" (0 seconds before 1970), never over an earlier one: a second
// one in the same second takes "<name>.recovery-<seconds>-<n>.bak". The new
// path; a failure is a Runtime error "<path> -> <target>: <reason>".
Result<std::filesystem::path> move_aside(const std::filesystem::path& path);

}  // namespace qm::set_aside
