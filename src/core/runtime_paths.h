// Where the daemon keeps its files. Pure path computation: nothing is created
// or checked, and the environment is read on every call.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace qm::runtime_paths {

// QUILLMOTE_BOT_APP_ROOT, else SNAP_USER_COMMON/quillmote-bot, else ".".
std::filesystem::path app_root();
// app_root()/data/quillmote-bot.db as text.
std::string default_db_path();
// Ordered, de-duplicated candidate directories for the tool modules.
std::vector<std::filesystem::path> default_wasm_dir_candidates();
// Component-wise equality: repeated separators, a trailing separator and
// interior "." components do not count; a leading "." does.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace qm::runtime_paths
