// The boot preload (POST /preload_boot): answered at once; in the background
// the context document is imported into the user's memory and the heartbeat
// and prompt texts are reloaded from their stored sources. Each piece gets a
// short limit; one that overruns keeps running on its own and reports later.
// Every outcome is a "boot" UI event.
#pragma once
#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "client/quillmote_bot.h"
#include "core/ui_event.h"
#include "daemon/app_state.h"
#include "daemon/http/message.h"
#include "daemon/requests/conversation_records.h"

namespace qm::daemon {

struct PreloadBootResponse {
  std::string context_status;
  std::string heartbeat_status;
};
template <class F>
void each_field(const PreloadBootResponse& r, F&& f) {
  f("context_status", r.context_status);
  f("heartbeat_status", r.heartbeat_status);
}

struct BootPreloadLimits {
  std::chrono::milliseconds quick{2000};
  // Pieces still running across all preloads; a piece beyond it is refused.
  std::size_t max_running_pieces = 8;
};

// The background task; runs to its end on the calling thread (a piece that
// overruns finishes on a thread of its own).
void run_boot_preload(std::string user_id, std::string db_path, std::shared_ptr<client::QuillmoteBot> bot,
                      UiEventSender events, BootPreloadLimits limits = {});

// POST /preload_boot: starts the background task and answers at once.
http::HttpResponse preload_boot(AppState state, const http::Headers& headers, PreloadBootRequest request);

}  // namespace qm::daemon
