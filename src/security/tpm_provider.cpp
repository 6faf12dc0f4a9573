/*
 * Finds TPMs by name alone: it lists two directories and keeps the entries whose names are a known
 * prefix plus a number. entry_names does the listing and parse_tpm_index the matching; the device
 * lookup, the presence test and the diagnostic text are built on these two. Nothing is cached, so
 * a call sees the directories as they are at that moment. require_tpm turns absence into an error
 * whose text comes from a probe of its own.
 */
#include "security/tpm_provider.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "core/text.h"

namespace qm::security::tpm_provider {
namespace fs = std::filesystem;
namespace {

// Names of a directory's readable entries that are valid UTF-8, in listing
// order; an unlistable directory counts as empty.
std::vector<std::string> entry_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return names;
  // A failed increment sets ec and turns the iterator into the end, so the names read before it
  // are still returned.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().native();
    if (text::is_valid_utf8(name)) names.push_back(std::move(name));
  }
  return names;
}

// Holds the number beside the name so that tpm2 sorts before tpm10, which plain text order would
// reverse.
struct Node {
  std::uint32_t index;
  std::string name;
};

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

}  // namespace

const char* tpm_mode_label(TpmMode mode) { return mode == TpmMode::Compatible ? "compatible" : "auto"; }

TpmMode configured_tpm_mode() {
  const char* raw = std::getenv("QUILLMOTE_TPM_MODE");
  if (raw == nullptr || !text::is_valid_utf8(raw)) return TpmMode::Auto;
  std::string mode(text::trim(raw));
  // Shifts only A to Z, whatever the locale; bytes of multi-byte characters pass unchanged. "
  // Compatible " has become "compatible" after this and matches.
  std::transform(mode.begin(), mode.end(), mode.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
  return mode == "compatible" ? TpmMode::Compatible : TpmMode::Auto;
}

DeviceTpmBackend::DeviceTpmBackend(fs::path dev_dir, fs::path sysfs_dir)
    : dev_dir_(std::move(dev_dir)), sysfs_dir_(std::move(sysfs_dir)) {}

std::optional<std::uint32_t> DeviceTpmBackend::parse_tpm_index(std::string_view name, std::string_view prefix) {
  // A bare prefix has no number and is refused here. With prefix "tpm", "tpm07" gives 7, while
  // "tpmrm0" fails at the r, so managed nodes are not taken for raw ones.
  if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : name.substr(prefix.size())) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + std::uint64_t(c - '0');
    // Testing after each digit keeps value below 2^32 before the next multiplication, so the
    // 64-bit sum cannot overflow however long the name is; 4294967295 passes, 4294967296 does not.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<fs::path> DeviceTpmBackend::active_device_path() const {
  std::vector<Node> managed, raw;
  for (auto& name : entry_names(dev_dir_)) {
    if (auto i = parse_tpm_index(name, "tpmrm")) {
      managed.push_back({*i, std::move(name)});
    } else if (auto j = parse_tpm_index(name, "tpm")) {
      raw.push_back({*j, std::move(name)});
    }
  }
  const auto by_index = [](const Node& a, const Node& b) { return a.index < b.index; };
  std::stable_sort(managed.begin(), managed.end(), by_index);
  std::stable_sort(raw.begin(), raw.end(), by_index);
  // With tpm0, tpmrm1 and tpmrm0 present the result is tpmrm0, although tpm0 has the same index.
  if (!managed.empty()) return dev_dir_ / managed.front().name;
  if (!raw.empty()) return dev_dir_ / raw.front().name;
  return std::nullopt;
}

std::vector<fs::path> DeviceTpmBackend::sysfs_tpm_paths() const {
  std::vector<fs::path> paths;
  for (const auto& name : entry_names(sysfs_dir_)) {
    if (parse_tpm_index(name, "tpm")) paths.push_back(sysfs_dir_ / name);
  }
  // Sorted as text, so tpm10 comes before tpm2 here, unlike in list_tpm_nodes_under.
  std::sort(paths.begin(), paths.end());
  return paths;
}

bool DeviceTpmBackend::is_present() const {
  // A kernel class entry is enough, so this can be true while active_device_path has nothing to
  // offer.
  return active_device_path().has_value() || !sysfs_tpm_paths().empty();
}

std::vector<std::string> list_tpm_nodes_under(const fs::path& dir) {
  std::vector<Node> nodes;
  for (auto& name : entry_names(dir)) {
    auto index = DeviceTpmBackend::parse_tpm_index(name, "tpmrm");
    if (!index) index = DeviceTpmBackend::parse_tpm_index(name, "tpm");
    if (index) nodes.push_back({*index, std::move(name)});
  }
  // For equal indexes the name decides, which gives tpm0, tpmrm0, tpm1.
  std::sort(nodes.begin(), nodes.end(),
            [](const Node& a, const Node& b) { return a.index != b.index ? a.index < b.index : a.name < b.name; });
  std::vector<std::string> names;
  for (auto& n : nodes) names.push_back(std::move(n.name));
  return names;
}

std::string missing_tpm_policy_message(const DeviceTpmBackend& backend) {
  std::string message = "TPM is required in strict mode; no TPM device found";
  const auto dev_nodes = list_tpm_nodes_under(backend.dev_dir());
  if (!dev_nodes.empty()) return message + "; detected TPM-like nodes in /dev: " + join(dev_nodes);
  const auto sysfs_nodes = list_tpm_nodes_under(backend.sysfs_dir());
  if (!sysfs_nodes.empty()) {
    return message + "; sysfs reports TPM entries (" + join(sysfs_nodes) +
           ") but /dev has none. Check kernel TPM modules (e.g. tpm_crb/tpm_tis) and udev permissions.";
  }
  return message +
         "; probe found no /dev/tpm* or /sys/class/tpm/tpm*. Verify TPM/fTPM is enabled in BIOS/UEFI and Linux "
         "TPM drivers are loaded.";
}

Result<void> require_tpm(const DeviceTpmBackend& backend) {
  if (backend.is_present()) return {};
  return Error::security_policy(missing_tpm_policy_message(backend));
}

}  // namespace qm::security::tpm_provider
