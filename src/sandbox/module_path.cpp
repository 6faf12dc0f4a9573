// Which module file a tool runs, and the check that it is a real module.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/runtime_paths.h"
#include "core/text.h"
#include "sandbox/file_util.h"
#include "sandbox/wasm_bundle.h"
#include "sandbox/wasm_runtime.h"

namespace qm::sandbox {
namespace {

namespace fs = std::filesystem;

// A configured path ending in this name does not tell one tool from another, so
// resolve_existing_module_path swaps it for the tool's own file.
constexpr const char* kGenericBuildName = "quillmote_bot_wasm_tool.wasm";

// Order is priority, since the caller takes the first directory that holds the file: the
// environment's directory, the user's data directories, the application root, the temporary
// directory, those around the executable, then the working directory. Entries need not exist.
std::vector<fs::path> module_search_dirs() {
  std::vector<fs::path> all;
  if (auto dir = text::env_trimmed("QUILLMOTE_BOT_WASM_DIR")) all.emplace_back(*dir);
  if (auto xdg = text::env_trimmed("XDG_DATA_HOME")) all.push_back(fs::path(*xdg) / "quillmote-bot" / "wasm");
  if (auto home = text::env_trimmed("HOME")) {
    all.push_back(fs::path(*home) / ".local" / "share" / "quillmote-bot" / "wasm");
  }
  if (const fs::path root = runtime_paths::app_root(); !root.empty()) all.push_back(root / "wasm");
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  all.push_back(tmp / "quillmote-bot" / "wasm");
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // Where the link cannot be read, the candidates around the executable are left out. For
  // /opt/q/bin/app, exe_dir is /opt/q/bin, and the shared candidate becomes
  // /opt/q/share/quillmote-bot/wasm.
  if (!ec && exe.has_parent_path()) {
    const fs::path exe_dir = exe.parent_path();
    all.push_back(exe_dir / "wasm");
    if (exe_dir.has_parent_path() && path_exists(exe_dir.parent_path())) {
      const fs::path up = exe_dir.parent_path();
      all.push_back(up / "Resources" / "wasm");
      all.push_back(up / "resources" / "wasm");
      all.push_back(up / "share" / "quillmote-bot" / "wasm");
      all.push_back(up / "lib" / "quillmote-bot" / "wasm");
    }
  }
  all.push_back(fs::path(".") / "wasm");

  // Two variables can name one directory; keeping the first mention preserves its priority.
  std::vector<fs::path> unique;
  for (auto& p : all) {
    const bool seen =
        std::any_of(unique.begin(), unique.end(), [&](const fs::path& q) { return runtime_paths::same_path(p, q); });
    if (!seen) unique.push_back(std::move(p));
  }
  return unique;
}

// The tool's file in the provisioned directory, when provisioning succeeds and the file is there.
std::optional<fs::path> provisioned_module(const std::string& file_name) {
  auto dir = wasm_bundle::ensure_bundled_wasm_tools(file_name);
  if (!dir.ok()) return std::nullopt;
  fs::path candidate = *dir / file_name;
  if (!path_exists(candidate)) return std::nullopt;
  return candidate;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Plain byte search, with no parsing of the module; the needles are ASCII, so comparing char with
// unsigned bytes holds.
bool contains(const std::vector<std::uint8_t>& hay, std::string_view needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

}  // namespace

std::string WasmRuntime::resolve_existing_module_path(const std::string& tool_name, const ToolSandboxConfig& config) {
  const std::string file_name = tool_name + "_tool.wasm";
  const fs::path fallback = fs::path(".") / "wasm" / file_name;

  std::optional<fs::path> found = provisioned_module(file_name);
  if (!found) {
    // Directories that others could write to are never searched for modules.
    for (const auto& dir : module_search_dirs()) {
      if (is_trusted_module_dir(dir) && path_exists(dir / file_name)) {
        found = dir / file_name;
        break;
      }
    }
  }
  const fs::path default_path = found.value_or(fallback);

  fs::path chosen = default_path;
  if (config.wasm.module) {
    const auto trimmed = text::trim(*config.wasm.module);
    if (!trimmed.empty()) {
      const fs::path configured{std::string(trimmed)};
      // Only the last path component is compared, so this holds in whatever directory the
      // configured file lies, and even when it exists.
      if (configured.filename() == kGenericBuildName) {
        chosen = default_path;
      } else if (path_exists(configured)) {
        chosen = configured;
      } else if (path_exists(default_path)) {
        chosen = default_path;
      } else {
        // With neither file present, the configured path is kept, so the caller's error names what
        // the configuration asked for.
        chosen = configured;
      }
    }
  }

  const std::string chosen_text = path_text(chosen);
  // A missing file under the relative wasm directory gets one more provisioning attempt, whether
  // the path came from the fallback or the configuration. Other missing paths are returned as they
  // are.
  if (!path_exists(chosen) && (starts_with(chosen_text, "./wasm/") || starts_with(chosen_text, "wasm/"))) {
    if (auto retried = provisioned_module(file_name)) return path_text(*retried);
  }
  return chosen_text;
}

Result<std::vector<std::uint8_t>> WasmRuntime::read_module_file(const std::string& tool_name, const std::string& path) {
  auto bytes = read_file(path);
  if (!bytes.ok()) return Error::runtime("Failed to open wasm module: " + path + ": " + bytes.error().message());
  // Whatever the file holds instead (a link to another file, a text) is
  // never parsed, so none of it can reach an error.
  static constexpr std::uint8_t kMagic[4] = {0x00, 0x61, 0x73, 0x6D};
  // The size must be checked first: the comparison below reads four bytes, which a three-byte file
  // does not have.
  if (bytes->size() < sizeof kMagic) {
    return Error::runtime("Failed to read wasm module header for tool '" + tool_name + "' (" + path +
                          "): failed to fill whole buffer");
  }
  if (!std::equal(kMagic, kMagic + sizeof kMagic, bytes->begin())) {
    return Error::runtime("Invalid wasm module for tool '" + tool_name + "' at " + path +
                          ": missing wasm magic header");
  }
  return std::move(*bytes);
}

// Checks run from cheap to costly, each with its own message: the path exists, the header matches,
// and the content carries no placeholder marker.
Result<void> WasmRuntime::validate_module_binary(const std::string& tool_name, const ToolSandboxConfig& config) {
  const std::string path = resolve_existing_module_path(tool_name, config);
  if (!path_exists(path)) {
    return Error::runtime("WASM module path does not exist for tool '" + tool_name + "': " + path);
  }
  const auto bytes = QM_TRY(read_module_file(tool_name, path));
  if (contains(bytes, "stub responses") || contains(bytes, "\"stub\":true")) {
    return Error::runtime("WASM module for tool '" + tool_name + "' at " + path +
                          " is a placeholder stub. Build/install a real WASM implementation before starting the daemon.");
  }
  return {};
}

}  // namespace qm::sandbox
