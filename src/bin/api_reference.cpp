// quillmote-api-reference DIR: writes DIR/api.md and DIR/openapi.json from the
// daemon's route table and request records.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "api_reference/api_reference.h"

namespace {

bool write(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the last buffered bytes, so the check below also sees a failure, such as a
  // full disk, that the insertion had not met yet.
  out.close();
  if (!out) {
    std::fprintf(stderr, "quillmote-api-reference: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: quillmote-api-reference DIR\n");
    return 2;
  }
  const std::filesystem::path dir(argv[1]);
  // Once the first file has failed, the second is neither rendered nor written. DIR must already
  // exist, since an ofstream creates files but not directories.
  const bool ok = write(dir / "api.md", qm::api_reference::api_reference_markdown()) &&
                  write(dir / "openapi.json", qm::api_reference::api_reference_openapi());
  return ok ? 0 : 1;
}
