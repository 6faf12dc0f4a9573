#include "daemon/ui_event_log.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "core/text.h"
#include "daemon/runtime.h"

namespace qm::daemon {

namespace fs = std::filesystem;

std::string ui_event_log_path(const std::optional<config::Config>& config) {
  if (config && config->tools && config->tools->is_object()) {
    const auto settings = config->tools->find("settings");
    if (settings != config->tools->end() && settings->is_object()) {
      const auto path = settings->find("ui_event_log_path");
      if (path != settings->end() && path->is_string()) {
        const std::string_view trimmed = text::trim(path->get_ref<const std::string&>());
        if (!trimmed.empty()) return std::string(trimmed);
      }
    }
  }
  return std::string(kDefaultUiEventLogPath);
}

namespace {

// Creates every missing ancestor with 0700; existing directories are left as they are.
Result<void> ensure_private_parent(const fs::path& file) {
  const fs::path parent = file.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(parent, ec)) return {};
  fs::path built;
  for (const auto& part : parent) {
    built /= part;
    if (fs::is_directory(built, ec)) continue;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return Error::runtime(std::system_category().message(errno));
  }
  return {};
}

}  // namespace

Result<void> write_ui_event_log(const std::string& path, const UiEvent& event) {
  QM_TRY(ensure_private_parent(path));
  std::string line;
  try {
    line = event.to_json().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Error::serialization(e.what());
  }
  line.push_back('\n');
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Error::runtime(std::system_category().message(errno));
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Error::runtime(std::system_category().message(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return Error::runtime(std::system_category().message(errno));
  return {};
}

namespace {

struct Writer : std::enable_shared_from_this<Writer> {
  Writer(Runtime& rt, UiEventReceiver rx, std::string p) : runtime(rt), receiver(std::move(rx)), path(std::move(p)) {}
  Runtime& runtime;
  UiEventReceiver receiver;
  std::string path;

  void arm() {
    receiver.on_ready([self = shared_from_this()] { self->runtime.spawn_blocking([self] { self->drain(); }); });
  }
  void drain() {
    for (;;) {
      auto got = receiver.try_recv();
      if (auto* event = std::get_if<UiEvent>(&got)) {
        (void)write_ui_event_log(path, *event);  // a failed append loses that line only
        continue;
      }
      if (std::holds_alternative<BroadcastLagged>(got)) continue;
      if (std::holds_alternative<BroadcastClosed>(got)) return;
      break;
    }
    arm();
  }
};

}  // namespace

void spawn_ui_event_log_writer(Runtime& runtime, UiEventReceiver receiver, std::string path) {
  std::make_shared<Writer>(runtime, std::move(receiver), std::move(path))->arm();
}

}  // namespace qm::daemon
