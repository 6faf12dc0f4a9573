// Desktop notifications: org.freedesktop.Notifications.Notify on the session
// bus. Every call opens a private connection, waits for the service's answer
// and closes it again; no bus or no service is an ordinary error.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qm::jobs {

inline constexpr std::string_view kReminderNotificationSummary = "Quillmote Bot reminder";

struct DesktopNotification {
  std::string summary;
  std::string body;                 // sent as given: escape markup first
  std::optional<std::string> icon;  // an icon file's path; none sends ""
};

// DBUS_SESSION_BUS_ADDRESS, else the socket $XDG_RUNTIME_DIR/bus when it
// exists; no bus is ever launched.
Result<std::string> session_bus_address();

// Sends with the running executable's file name as the application name and
// the service's defaults for everything else; the notification id on success.
Result<std::uint32_t> notify_desktop(const DesktopNotification& notification);

// The icon files tried in order: two under the working directory, two
// beside the executable, one system-wide.
std::vector<std::filesystem::path> notification_icon_candidates();
// The first candidate that exists, canonical where possible.
std::optional<std::string> find_notification_icon();

// '&', '<' and '>' as entities, since services may read the body as markup.
std::string escape_notification_body(std::string_view text);

// The reminder's notification: the fixed summary, the escaped title and the
// icon when one is found.
Result<void> send_desktop_notification(const std::string& title);

}  // namespace qm::jobs
