/*
 * Appends JSON records to a log file, one per line. The reminder entry point builds an object of
 * fixed shape and hands it to the general append, which serializes the record before it opens the
 * file, so a record that fails to serialize leaves the file untouched.
 */
#include "daemon/jobs/audit_log.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <system_error>
#include <unistd.h>

#include "vault/private_file.h"

namespace qm::daemon::jobs {

namespace {

Error os_error(int err) { return Error::runtime(std::system_category().message(err)); }

}  // namespace

Result<void> append_audit_record(const std::string& path, const nlohmann::json& record) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) QM_TRY(vault::create_private_dirs(parent));
  std::string line;
  try {
    // Invalid UTF-8 is replaced instead of throwing, and the indent of -1 keeps the record on one
    // line.
    line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Error::serialization(e.what());
  }
  line.push_back('\n');
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return os_error(errno);
  std::size_t done = 0;
  // A write may take only part of the line: if 60 of 100 bytes go out, the next pass sends the
  // other 40.
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return os_error(err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return os_error(errno);
  return {};
}

Result<void> write_reminder_audit_log(const std::optional<std::string>& path, std::int64_t timestamp,
                                      const std::string& user_id, std::int32_t reminder_id, std::string_view status,
                                      const nlohmann::json& payload) {
  // Without a path nothing is logged and the call succeeds.
  if (!path) return {};
  nlohmann::json record = nlohmann::json::object();
  record["timestamp"] = timestamp;
  record["user_id"] = user_id;
  record["reminder_id"] = reminder_id;
  record["status"] = status;
  record["payload"] = payload;
  return append_audit_record(*path, record);
}

}  // namespace qm::daemon::jobs
