#include "logging/json_lines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "vault/private_file.h"

namespace qm::logging {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadBlockBytes = 64 * 1024;

// Closes the descriptor it holds.
struct ReadFd {
  int fd;
  ~ReadFd() {
    if (fd >= 0) ::close(fd);
  }
};

template <class Json>
std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

template <class Json>
void cut_texts(Json& value) {
  if (value.is_string()) {
    cut_text(value.template get_ref<std::string&>());
  } else if (value.is_array()) {
    for (auto& element : value) cut_texts(element);
  } else if (value.is_object()) {
    bool long_key = false;
    for (auto it = value.begin(); it != value.end(); ++it) {
      long_key = long_key || it.key().size() > kMaxRecordTextBytes;
      cut_texts(it.value());
    }
    if (!long_key) return;
    Json rebuilt = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      std::string key = it.key();
      cut_text(key);
      rebuilt.emplace(std::move(key), std::move(it.value()));
    }
    value = std::move(rebuilt);
  }
}

// The value as its compact text, cut.
template <class Json>
void as_cut_text(Json& value) {
  std::string text = compact(value);
  cut_text(text);
  value = std::move(text);
}

template <class Json>
void bound(Json& record) {
  cut_texts(record);
  if (compact(record).size() <= kMaxRecordLineBytes) return;
  if (record.is_object()) {
    for (auto it = record.begin(); it != record.end(); ++it) {
      if (it.value().is_structured() && compact(it.value()).size() > kMaxRecordTextBytes) as_cut_text(it.value());
    }
    if (compact(record).size() <= kMaxRecordLineBytes) return;
  }
  as_cut_text(record);
}

template <class Json>
Result<void> append_record(const fs::path& path, Json record) {
  bound(record);
  std::string line;
  try {
    line = compact(record);
  } catch (const std::exception& e) {
    return Error::serialization(e.what());
  }
  return vault::append_private_line(path, line, kLogRotateBytes);
}

// Every line of the open file, newest first, while `line` says go on; false
// once it said stop.
// True when the file's start was reached, false when `line` stopped.
Result<bool> read_file_backwards(int fd, off_t size, const std::function<bool(std::string_view)>& line,
                                 std::size_t max_line) {
  std::string block(kReadBlockBytes, '\0');
  std::string head;       // the end of a line whose start lies further back
  bool too_long = false;  // that line is already over max_line: skipped
  bool at_end = true;     // nothing follows the file's last line feed
  // The part of a line before `head` was found: hand the whole line on.
  auto complete = [&](std::string_view start) {
    const bool skip = too_long || start.size() + head.size() > max_line || (at_end && start.empty());
    at_end = false;
    too_long = false;
    bool go = true;
    if (!skip) {
      if (head.empty()) {
        go = line(start);
      } else {
        head.insert(0, start);
        go = line(head);
      }
    }
    head.clear();
    return go;
  };
  off_t pos = size;
  while (pos > 0) {
    const auto n = static_cast<std::size_t>(std::min<off_t>(pos, static_cast<off_t>(kReadBlockBytes)));
    pos -= static_cast<off_t>(n);
    for (std::size_t got = 0; got < n;) {
      const ssize_t r = ::pread(fd, block.data() + got, n - got, pos + static_cast<off_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Error::runtime(std::strerror(errno));
      if (r == 0) return true;  // cut short while read: no more lines in this file
      got += static_cast<std::size_t>(r);
    }
    const std::string_view b(block.data(), n);
    std::size_t end = n;
    for (std::size_t lf = b.rfind('\n', end - 1); lf != std::string_view::npos;
         lf = end == 0 ? std::string_view::npos : b.rfind('\n', end - 1)) {
      if (!complete(b.substr(lf + 1, end - lf - 1))) return false;
      end = lf;
    }
    if (end == 0) continue;
    at_end = false;
    if (too_long || head.size() + end > max_line) {
      too_long = true;
      head.clear();
    } else {
      head.insert(0, b.substr(0, end));
    }
  }
  return complete({});
}

}  // namespace

void cut_text(std::string& text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return;
  const std::string marker = "... (" + std::to_string(text.size()) + " bytes)";
  std::size_t keep = max_bytes > marker.size() ? max_bytes - marker.size() : 0;
  // Back to the start of a character: never half of one.
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  // A new string: shrinking in place would keep the whole buffer allocated.
  std::string cut;
  cut.reserve(keep + marker.size());
  cut.append(text, 0, keep).append(marker);
  text = std::move(cut);
}

void bound_record(nlohmann::json& record) { bound(record); }
void bound_record(nlohmann::ordered_json& record) { bound(record); }

Result<void> append_log_record(const fs::path& path, nlohmann::json record) {
  return append_record(path, std::move(record));
}

Result<void> append_log_record(const fs::path& path, nlohmann::ordered_json record) {
  return append_record(path, std::move(record));
}

Result<void> read_log_backwards(const fs::path& path, const std::function<bool(std::string_view)>& line,
                                std::size_t max_line) {
  // Nothing there is an empty log; anything else that does not read is a fault.
  auto open_log = [](const fs::path& p, struct stat& st) -> Result<int> {
    auto fault = [&](const std::string& why) { return Error::runtime("could not read the log " + p.string() + ": " + why); };
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return -1;
      return fault(std::strerror(errno));
    }
    ReadFd guard{fd};
    if (::fstat(fd, &st) != 0) return fault(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return fault("not a regular file");
    guard.fd = -1;  // handed to the caller
    return fd;
  };
  auto read_all = [&](const fs::path& p, int fd, off_t size) -> Result<bool> {
    auto read = read_file_backwards(fd, size, line, max_line);
    if (!read) return Error::runtime("could not read the log " + p.string() + ": " + read.error().message());
    return *read;
  };
  struct stat current{};
  bool have_current = false;
  {
    const ReadFd f{QM_TRY(open_log(path, current))};
    if (f.fd >= 0) {
      have_current = true;
      if (!QM_TRY(read_all(path, f.fd, current.st_size))) return {};
    }
  }
  const fs::path rotated = vault::rotated_file(path);
  struct stat previous{};
  const ReadFd f{QM_TRY(open_log(rotated, previous))};
  if (f.fd < 0) return {};
  // Rotated while the current file was read: that file is the previous one now.
  if (have_current && previous.st_dev == current.st_dev && previous.st_ino == current.st_ino) return {};
  QM_TRY(read_all(rotated, f.fd, previous.st_size));
  return {};
}

}  // namespace qm::logging
