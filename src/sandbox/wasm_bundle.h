// Writes the built-in tool modules into the first usable module directory and
// answers that directory. Files are compared with the built-in bytes (on a
// later call only when stat shows the directory or a file changed since they
// were last found right) and rewritten (through a temporary name of the
// call's own and a rename) only when missing or different.
#pragma once
#include <filesystem>
#include <span>
#include <vector>

#include "core/embedded_file.h"
#include "core/error.h"

namespace qm::sandbox::wasm_bundle {

// Over runtime_paths::default_wasm_dir_candidates and the embedded modules.
Result<std::filesystem::path> ensure_bundled_wasm_tools();

// The same over given candidates and files. A directory is usable when it can
// be created (0700) and is owned by the daemon's user without group or world
// write permission; modules are written 0644.
Result<std::filesystem::path> provision(const std::vector<std::filesystem::path>& candidates,
                                        std::span<const EmbeddedFile> files);

}  // namespace qm::sandbox::wasm_bundle
