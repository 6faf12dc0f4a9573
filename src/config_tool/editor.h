// Running a person's editor on a file of the configuration program's own.
#pragma once
#include <filesystem>

#include "core/error.h"

namespace qm::config_tool {

// A private directory for one edit (0700, under $XDG_RUNTIME_DIR when there
// is one, else the system's temporary directory), removed with everything in
// it when the object goes: the edited file and the editor's swap and backup
// files beside it.
class ScratchDir {
 public:
  static Result<ScratchDir> make();
  ScratchDir(ScratchDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ScratchDir& operator=(ScratchDir&&) = delete;
  ~ScratchDir();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit ScratchDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Runs $EDITOR (else $VISUAL, else vi) on the file through /bin/sh, so an
// editor given with its own arguments works; the interrupt keys belong to
// the editor meanwhile. Its exit status (-1 when a signal ended it).
Result<int> run_editor(const std::filesystem::path& file);

}  // namespace qm::config_tool
