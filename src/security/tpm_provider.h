// Whether the machine offers a TPM: device nodes under /dev and kernel class
// entries under /sys/class/tpm. Never opens a device; every call probes anew.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qm::security::tpm_provider {

enum class TpmMode { Auto, Compatible };

// "auto" or "compatible".
const char* tpm_mode_label(TpmMode mode);

// QUILLMOTE_TPM_MODE, trimmed and ASCII lower-cased: "compatible" gives
// Compatible, everything else (unset included) Auto.
TpmMode configured_tpm_mode();

class TpmBackend {
 public:
  virtual ~TpmBackend() = default;
  virtual bool is_present() const = 0;
};

class DeviceTpmBackend final : public TpmBackend {
 public:
  // The roots are the system's own unless a caller (a test) points elsewhere.
  explicit DeviceTpmBackend(std::filesystem::path dev_dir = "/dev",
                            std::filesystem::path sysfs_dir = "/sys/class/tpm");

  bool is_present() const override;
  // The resource-managed node of lowest index, else the raw node of lowest index.
  std::optional<std::filesystem::path> active_device_path() const;
  // Class entries named "tpm<N>", in path order.
  std::vector<std::filesystem::path> sysfs_tpm_paths() const;

  // The index of `name` when it is `prefix` followed by one or more ASCII
  // digits that fit in 32 bits.
  static std::optional<std::uint32_t> parse_tpm_index(std::string_view name, std::string_view prefix);

  const std::filesystem::path& dev_dir() const { return dev_dir_; }
  const std::filesystem::path& sysfs_dir() const { return sysfs_dir_; }

 private:
  std::filesystem::path dev_dir_;
  std::filesystem::path sysfs_dir_;
};

// TPM-like node names in `dir` ("tpmrm<N>" or "tpm<N>"), by index then name.
std::vector<std::string> list_tpm_nodes_under(const std::filesystem::path& dir);

// Why no TPM was found, naming what the probe did see.
std::string missing_tpm_policy_message(const DeviceTpmBackend& backend = DeviceTpmBackend{});

// Success when a TPM is present; otherwise a SecurityPolicy error carrying
// the explanation. The mode does not change the outcome.
Result<void> require_tpm(const DeviceTpmBackend& backend = DeviceTpmBackend{});

}  // namespace qm::security::tpm_provider
