// Writes the built-in tool modules into the first usable module directory and
// answers that directory. Files are compared with the built-in bytes (on a
// later call only when stat shows the directory or a file changed since they
// were last found right) and rewritten (through a temporary name of the
// call's own and a rename) only when missing or different.
#pragma once
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "core/embedded_file.h"
#include "core/error.h"

namespace qm::sandbox::wasm_bundle {

// Over runtime_paths::default_wasm_dir_candidates and the embedded modules.
// With `needed` naming one of the files (a tool call's module), a directory
// found right before is trusted while it and that one file look the same:
// each call checks the module it runs, the others are checked by theirs.
Result<std::filesystem::path> ensure_bundled_wasm_tools(std::string_view needed = {});

// The same over given candidates and files. A directory is usable when it can
// be created (0700) and is owned by the daemon's user without group or world
// write permission; modules are written 0644.
Result<std::filesystem::path> provision(const std::vector<std::filesystem::path>& candidates,
                                        std::span<const EmbeddedFile> files, std::string_view needed = {});

}  // namespace qm::sandbox::wasm_bundle
