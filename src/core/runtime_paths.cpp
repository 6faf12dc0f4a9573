/*
 * Works out the daemon's directories from the environment, the place of its executable and the
 * working directory. app_root is the base for both the database path and one of the module
 * directories. The candidates are gathered in order of preference, then thinned with same_path,
 * which compares spelling only and follows no links.
 */
#include "core/runtime_paths.h"

#include <system_error>

#include "core/text.h"

namespace qm::runtime_paths {
namespace fs = std::filesystem;

fs::path app_root() {
  if (auto root = text::env_trimmed("QUILLMOTE_BOT_APP_ROOT")) return fs::path(*root);
  if (auto snap = text::env_trimmed("SNAP_USER_COMMON")) return fs::path(*snap) / "quillmote-bot";
  return fs::path(".");
}

std::string default_db_path() {
  return text::to_utf8_lossy((app_root() / "data" / "quillmote-bot.db").string());
}

namespace {

std::vector<std::string> components(const fs::path& p) {
  const std::string s = p.string();
  std::vector<std::string> out;
  if (!s.empty() && s.front() == '/') out.emplace_back("/");
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string part = s.substr(i, j - i);
    // Only a "." that comes first is kept: "./a//b/" gives ".", "a", "b", while "/./a" gives "/",
    // "a".
    const bool leading = out.empty();
    if (!part.empty() && (part != "." || leading)) out.push_back(std::move(part));
    i = j + 1;
  }
  return out;
}

}  // namespace

bool same_path(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

std::vector<fs::path> default_wasm_dir_candidates() {
  std::vector<fs::path> all;
  if (auto dir = text::env_trimmed("QUILLMOTE_BOT_WASM_DIR")) all.emplace_back(*dir);
  std::error_code ec;
  // A link that cannot be read only drops this candidate; the error code keeps it from throwing.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) all.push_back(exe.parent_path() / "wasm");
  all.push_back(app_root() / "wasm");
  const fs::path cwd = fs::current_path(ec);
  if (!ec) all.push_back(cwd / "wasm");
  all.emplace_back("wasm");

  std::vector<fs::path> unique;
  // The first of equal paths stays, so the order of preference holds. With app_root() at ".", both
  // "./wasm" and "wasm" remain, as a leading "." counts.
  for (auto& p : all) {
    bool seen = false;
    for (const auto& q : unique) seen = seen || same_path(p, q);
    if (!seen) unique.push_back(std::move(p));
  }
  return unique;
}

}  // namespace qm::runtime_paths
