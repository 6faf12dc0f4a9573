/*
 * Picks the log's path, bounds events and appends them to disk. A Writer alternates between two
 * states: arm waits for the receiver to become ready, then drain runs on the blocking pool,
 * appends until the queue is empty and arms again. Nothing but the callbacks' shared pointers
 * keeps the Writer alive, so it goes once a drain sees the channel closed.
 */
#include "daemon/ui_event_log.h"

#include <filesystem>
#include <memory>

#include "core/text.h"
#include "daemon/log_target.h"
#include "daemon/runtime.h"
#include "logging/logging.h"
#include "logging/json_lines.h"
#include "vault/private_file.h"

namespace qm::daemon {

namespace fs = std::filesystem;

std::string ui_event_log_path(const std::optional<config::Config>& config) {
  if (config && config->tools && config->tools->is_object()) {
    const auto settings = config->tools->find("settings");
    if (settings != config->tools->end() && settings->is_object()) {
      const auto path = settings->find("ui_event_log_path");
      if (path != settings->end() && path->is_string()) {
        // A view into the config's own string, hence the copy on return.
        const std::string_view trimmed = text::trim(path->get_ref<const std::string&>());
        if (!trimmed.empty()) return std::string(trimmed);
      }
    }
  }
  return std::string(kDefaultUiEventLogPath);
}

void bound_ui_event(UiEvent& event) {
  for (std::string* text : {&event.event_type, &event.user_id, &event.tool, &event.status}) logging::cut_text(*text);
  logging::bound_record(event.payload);
}

Result<void> write_ui_event_log(const std::string& path, const UiEvent& event) {
  // Repeated for each event, so a directory removed while the daemon runs is made again.
  QM_TRY(vault::create_private_dirs(fs::path(path).parent_path()));
  return logging::append_log_record(path, event.to_json());
}

namespace {

struct Writer : std::enable_shared_from_this<Writer> {
  Writer(Runtime& rt, UiEventReceiver rx, std::string p) : runtime(rt), receiver(std::move(rx)), path(std::move(p)) {}
  Runtime& runtime;
  UiEventReceiver receiver;
  std::string path;

  void arm() {
    // The Runtime is held by reference only, so it must outlive the Writer.
    receiver.on_ready([self = shared_from_this()] { self->runtime.spawn_blocking([self] { self->drain(); }); });
  }
  // Set while appends fail, so a lasting fault is warned about once and a
  // new one after a good append again. Only one drain runs at a time.
  bool failing = false;

  void drain() {
    for (;;) {
      auto got = receiver.try_recv();
      if (auto* event = std::get_if<UiEvent>(&got)) {
        note(write_ui_event_log(path, *event));  // a failed append loses that line only
        continue;
      }
      if (std::holds_alternative<BroadcastLagged>(got)) continue;
      if (std::holds_alternative<BroadcastClosed>(got)) return;
      break;
    }
    // Armed only once the queue is empty, which keeps two drains from overlapping.
    arm();
  }
  void note(const Result<void>& appended) {
    if (appended) {
      failing = false;
      return;
    }
    // Fail, fail, success, fail logs two warnings: for the first failure and the last.
    if (failing) return;
    failing = true;
    std::error_code ec;
    // From working directory /srv the default path is logged as /srv/data/ui_events.log; the
    // error_code overload reports a failed lookup without throwing.
    const auto file = fs::absolute(path, ec).lexically_normal();
    logging::warn(kTarget, "UI event log cannot be written; events are not kept on disk until an append succeeds",
                  {{"path", file.string()}, {"error", appended.error().display()}});
  }
};

}  // namespace

void spawn_ui_event_log_writer(Runtime& runtime, UiEventReceiver receiver, std::string path) {
  std::make_shared<Writer>(runtime, std::move(receiver), std::move(path))->arm();
}

}  // namespace qm::daemon
