// The ways a search index is found damaged on disk, for the tests of its
// recovery at open, and the archives that recovery leaves.
#pragma once
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

namespace qm::test {

struct IndexDamage {
  const char* name;
  // Damages the index in this directory (".../search/xapian").
  std::function<void(const std::filesystem::path&)> damage;
  const char* moved;  // what is set aside: "xapian", or "search" beside it
};

inline const std::vector<IndexDamage>& index_damages() {
  namespace fs = std::filesystem;
  static const std::vector<IndexDamage> kDamages = {
      {"truncated postings", [](const fs::path& d) { fs::resize_file(d / "postlist.glass", 100); }, "xapian"},
      {"garbage version file", [](const fs::path& d) { std::ofstream(d / "iamglass") << "garbage"; }, "xapian"},
      {"a file for the index directory",
       [](const fs::path& d) {
         fs::remove_all(d);
         std::ofstream(d) << "not a directory";
       },
       "xapian"},
      {"a file for the search directory",
       [](const fs::path& d) {
         fs::remove_all(d.parent_path());
         std::ofstream(d.parent_path()) << "not a directory";
       },
       "search"},
  };
  return kDamages;
}

// The directory the archive of `damage` lands in, for an index at `index_dir`.
inline std::filesystem::path archive_dir(const IndexDamage& damage, const std::filesystem::path& index_dir) {
  return std::string(damage.moved) == "search" ? index_dir.parent_path().parent_path() : index_dir.parent_path();
}

// Names in `dir` beginning with `prefix`, sorted.
inline std::vector<std::string> names_starting(const std::filesystem::path& dir, const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace qm::test
