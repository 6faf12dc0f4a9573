/*
 * Points a DeviceTpmBackend at throwaway device and sysfs directories and checks which TPM node it
 * picks, when a TPM counts as present and what the refusal says when none does. Entries are plain
 * files and folders, so these results rest on names, not on real devices. Separate tables pin the
 * parsing of the mode variable and of node indexes, which the ordering tests then build on.
 */
#include "security/tpm_provider.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace qm::security::tpm_provider {
namespace {
namespace fs = std::filesystem;

// A fake /dev and /sys/class/tpm under a temporary root.
class FakeRoots {
 public:
  // Both directories must exist first, because opening a file for writing does not create its
  // parent. Left untouched, they are the case of a machine with no TPM.
  FakeRoots() {
    fs::create_directories(dev());
    fs::create_directories(sysfs());
  }
  fs::path dev() const { return tmp_.path() / "dev"; }
  fs::path sysfs() const { return tmp_.path() / "sys/class/tpm"; }
  void add_dev(const std::string& name) const { std::ofstream(dev() / name) << ""; }
  void add_sysfs(const std::string& name) const { fs::create_directories(sysfs() / name); }
  // Tests add their entries before calling this, so they hold whether the backend scans when it is
  // built or when it is asked.
  DeviceTpmBackend backend() const { return DeviceTpmBackend(dev(), sysfs()); }

 private:
  test::TempDir tmp_;
};

TEST(TpmModeTest, OnlyCompatibleSelectsCompatibleMode) {
  struct Case {
    const char* value;
    TpmMode expected;
  };
  const Case cases[] = {
      {nullptr, TpmMode::Auto},        {"", TpmMode::Auto},
      {"strict", TpmMode::Auto},       {"AUTO", TpmMode::Auto},
      {" Compatible\t", TpmMode::Compatible}, {"compatible", TpmMode::Compatible},
      {"compat", TpmMode::Auto},       {"\xFF", TpmMode::Auto},
  };
  for (const auto& c : cases) {
    test::ScopedEnv env("QUILLMOTE_TPM_MODE", c.value);
    // The override lasts for one iteration. The null case is printed as text because a null char
    // pointer must not be streamed.
    EXPECT_EQ(configured_tpm_mode(), c.expected) << (c.value ? c.value : "(unset)");
  }
  EXPECT_STREQ(tpm_mode_label(TpmMode::Auto), "auto");
  EXPECT_STREQ(tpm_mode_label(TpmMode::Compatible), "compatible");
}

TEST(TpmIndexTest, NodeNames) {
  struct Case {
    const char* name;
    const char* prefix;
    std::optional<std::uint32_t> index;
  };
  const Case cases[] = {
      {"tpm0", "tpm", 0u},          {"tpm007", "tpm", 7u},      {"tpmrm1", "tpmrm", 1u},
      {"tpm4294967295", "tpm", 4294967295u},
      {"tpm", "tpm", std::nullopt},  {"tpmrm", "tpmrm", std::nullopt},
      {"tpm0a", "tpm", std::nullopt}, {"tpm-0", "tpm", std::nullopt},
      {"tpm99999999999", "tpm", std::nullopt}, {"tpm4294967296", "tpm", std::nullopt},
      {"tpmrm0", "tpm", std::nullopt},  // "rm0" is not digits
      {"xtpm0", "tpm", std::nullopt},  {"tp", "tpm", std::nullopt},
  };
  for (const auto& c : cases) {
    // The index is the whole rest of the name after the prefix, read as an unsigned 32-bit number:
    // "tpm007" gives 7, 4294967295 still fits, and 4294967296 gives no index.
    EXPECT_EQ(DeviceTpmBackend::parse_tpm_index(c.name, c.prefix), c.index) << c.name << " / " << c.prefix;
  }
}

TEST(TpmProbeTest, ResourceManagedNodeOfLowestIndexIsPreferred) {
  FakeRoots roots;
  // The order of creation is mixed on purpose: tpmrm0 must win over the raw tpm0 of equal index
  // and over the earlier tpmrm1.
  for (const char* n : {"tpm0", "tpmrm1", "tpmrm0", "null", "tpm0a"}) roots.add_dev(n);
  const auto backend = roots.backend();
  EXPECT_EQ(backend.active_device_path(), roots.dev() / "tpmrm0");
  EXPECT_TRUE(backend.is_present());
  EXPECT_TRUE(require_tpm(backend).ok());
}

TEST(TpmProbeTest, RawNodeWhenNoResourceManagedOne) {
  FakeRoots roots;
  for (const char* n : {"tpm3", "tpm01"}) roots.add_dev(n);
  // Indexes compare as numbers, 1 before 3, and the path keeps the spelling "tpm01" found on disk.
  EXPECT_EQ(roots.backend().active_device_path(), roots.dev() / "tpm01");
}

TEST(TpmProbeTest, SysfsEntriesAloneCountAsPresent) {
  FakeRoots roots;
  roots.add_sysfs("tpm1");
  roots.add_sysfs("tpm0");
  roots.add_sysfs("tpmrm0");  // not a class entry name for the "tpm" prefix
  const auto backend = roots.backend();
  EXPECT_EQ(backend.active_device_path(), std::nullopt);
  EXPECT_EQ(backend.sysfs_tpm_paths(), (std::vector<fs::path>{roots.sysfs() / "tpm0", roots.sysfs() / "tpm1"}));
  EXPECT_TRUE(backend.is_present());
  EXPECT_TRUE(require_tpm(backend).ok());
}

TEST(TpmProbeTest, ListsNodesByIndexThenName) {
  FakeRoots roots;
  for (const char* n : {"tpmrm0", "tpm1", "tpm0", "tty0"}) roots.add_dev(n);
  // Index 0 comes first, and within it "tpm0" sorts before "tpmrm0" because '0' is less than 'r';
  // tpm1 follows.
  EXPECT_EQ(list_tpm_nodes_under(roots.dev()), (std::vector<std::string>{"tpm0", "tpmrm0", "tpm1"}));
  EXPECT_TRUE(list_tpm_nodes_under(roots.dev() / "missing").empty());
}

TEST(TpmProbeTest, ExplanationNamesWhatWasSeen) {
  const std::string start = "TPM is required in strict mode; no TPM device found";
  {
    FakeRoots roots;
    const auto r = require_tpm(roots.backend());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(),
              "security policy error: " + start +
                  "; probe found no /dev/tpm* or /sys/class/tpm/tpm*. Verify TPM/fTPM is enabled in BIOS/UEFI and "
                  "Linux TPM drivers are loaded.");
  }
  {
    FakeRoots roots;
    roots.add_sysfs("tpmrm0");
    const auto backend = roots.backend();
    // "tpmrm0" fails the "tpm" plus digits rule, so presence is false, yet the message still lists
    // it: the explanation matches names more loosely than the probe.
    EXPECT_FALSE(backend.is_present());
    EXPECT_EQ(missing_tpm_policy_message(backend),
              start +
                  "; sysfs reports TPM entries (tpmrm0) but /dev has none. Check kernel TPM modules (e.g. "
                  "tpm_crb/tpm_tis) and udev permissions.");
  }
  {
    // The explanation reads the directories on its own; it need not agree with a probe.
    FakeRoots roots;
    roots.add_dev("tpm1");
    roots.add_dev("tpmrm0");
    EXPECT_EQ(missing_tpm_policy_message(roots.backend()), start + "; detected TPM-like nodes in /dev: tpmrm0, tpm1");
  }
}

TEST(TpmProbeTest, UnreadableRootsCountAsEmpty) {
  test::TempDir tmp;
  // Neither directory is created, so a failed listing must act as an empty one.
  const DeviceTpmBackend backend(tmp.path() / "no-dev", tmp.path() / "no-sys");
  EXPECT_FALSE(backend.is_present());
  EXPECT_TRUE(backend.sysfs_tpm_paths().empty());
  EXPECT_FALSE(require_tpm(backend).ok());
}

}  // namespace
}  // namespace qm::security::tpm_provider
