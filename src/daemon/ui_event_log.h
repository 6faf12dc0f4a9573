// The UI event log: every UI event broadcast to clients is also appended to a
// file as one compact JSON object per line. The file is created owner-only
// (0600) and missing directories owner-only (0700); it rotates at a size
// (one previous file kept) and its records are bounded (logging/json_lines.h).
#pragma once
#include <optional>
#include <string>

#include "config/config.h"
#include "core/error.h"
#include "core/ui_event.h"

namespace qm::daemon {

class Runtime;

inline constexpr std::string_view kDefaultUiEventLogPath = "./data/ui_events.log";

// tools.settings.ui_event_log_path when it is a non-blank string (trimmed),
// else "./data/ui_events.log"; relative to the working directory.
std::string ui_event_log_path(const std::optional<config::Config>& config);

// Cuts the event's texts and bounds its payload as a logged record is
// bounded; the daemon's channel does this to every event it is sent, so the
// events it keeps for lagging listeners stay small whatever a request held.
void bound_ui_event(UiEvent& event);

// Appends one line (bounded as above); opens and closes the file each time.
Result<void> write_ui_event_log(const std::string& path, const UiEvent& event);

// The writer task: appends every event the receiver gets, skips what it lost
// to lagging, ignores failed appends, and ends when the channel closes. The
// appends run on the runtime's blocking pool, one batch at a time.
void spawn_ui_event_log_writer(Runtime& runtime, UiEventReceiver receiver, std::string path);

}  // namespace qm::daemon
