// A private module directory and environment for one sandbox test, so that
// provisioning and the module search never touch the build tree or $HOME.
#pragma once
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "support/temp_dir.h"
#include "support/wasm_text.h"

namespace qm::sandbox::test {

class SandboxEnv {
 public:
  SandboxEnv()
      : modules_(root_.path() / "modules"),
        wasm_dir_("QUILLMOTE_BOT_WASM_DIR", modules_.c_str()),
        home_("HOME", (root_.path() / "home").c_str()),
        xdg_("XDG_DATA_HOME", (root_.path() / "xdg").c_str()),
        app_root_("QUILLMOTE_BOT_APP_ROOT", (root_.path() / "app").c_str()) {}

  const std::filesystem::path& root() const { return root_.path(); }
  const std::filesystem::path& modules() const { return modules_; }

  // A module written as text, as the binary file the runner loads ("<stem>.wasm"
  // for "<stem>.wat"); a text that is no module is written as it is.
  std::string write_module(const std::string& name, std::string_view wat) const {
    const std::string binary = qm::test::wasm_from_text(wat);
    std::string file = name;
    if (file.size() > 4 && file.compare(file.size() - 4, 4, ".wat") == 0) file.replace(file.size() - 4, 4, ".wasm");
    return write(file, binary.empty() ? wat : std::string_view(binary));
  }

  // Writes a fixture file and answers its path.
  std::string write(const std::string& name, std::string_view content) const {
    const auto path = root_.path() / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

 private:
  qm::test::TempDir root_;
  std::filesystem::path modules_;
  qm::test::ScopedEnv wasm_dir_, home_, xdg_, app_root_;
};

}  // namespace qm::sandbox::test
