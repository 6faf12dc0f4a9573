/*
 * Sends a notification to the desktop's notification service over a private session bus
 * connection, using GIO's blocking calls. A reminder title is escaped, paired with the first icon
 * file found, and passed to notify_desktop, which locates the bus, connects, calls Notify and
 * reads back the id. The calling thread waits throughout, up to the call's timeout if the service
 * doesn't answer.
 */
#include "jobs/desktop_notification.h"

#include <gio/gio.h>

#include <sys/stat.h>
#include <unistd.h>

#include "core/text.h"

namespace qm::jobs {

namespace fs = std::filesystem;

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr int kDefaultCallTimeoutMs = -1;  // GDBus's own default (25 s)

std::optional<fs::path> executable_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

// Takes ownership of the error: the message is copied out before the error is freed, so the caller
// must not use the pointer again.
std::string take_error(GError* error) {
  std::string message = error && error->message ? error->message : "unknown D-Bus error";
  if (error) g_error_free(error);
  return message;
}

// Closes the connection and drops its reference on every way out of the caller, including the
// error returns. Closing is proper here because the connection is private and not the shared one
// GIO hands out for the session bus.
struct ConnectionCloser {
  GDBusConnection* conn;
  ~ConnectionCloser() {
    if (!conn) return;
    g_dbus_connection_close_sync(conn, nullptr, nullptr);
    g_object_unref(conn);
  }
};

}  // namespace

Result<std::string> session_bus_address() {
  // An empty variable counts as unset, here and for the runtime directory below.
  if (const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS"); addr && *addr) return std::string(addr);
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    const fs::path socket = fs::path(runtime) / "bus";
    struct stat st {};
    if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + socket.string();
  }
  return Error::runtime("No session bus: DBUS_SESSION_BUS_ADDRESS is not set and $XDG_RUNTIME_DIR/bus does not exist");
}

Result<std::uint32_t> notify_desktop(const DesktopNotification& n) {
  const std::string address = QM_TRY(session_bus_address());
  GError* error = nullptr;
  // The message bus flag makes GIO send the Hello call that a bus daemon expects before other
  // messages; without it the later call would be refused.
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!conn) return Error::runtime(take_error(error));
  ConnectionCloser closer{conn};

  const auto exe = executable_path();
  // D-Bus strings must be valid UTF-8, while file names and titles may hold other bytes, so each
  // string is converted before it is packed.
  const std::string app_name = text::to_utf8_lossy(exe ? exe->filename().string() : std::string());
  const std::string icon = text::to_utf8_lossy(n.icon.value_or(""));
  const std::string summary = text::to_utf8_lossy(n.summary);
  const std::string body = text::to_utf8_lossy(n.body);

  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // Packing consumes both empty builders, so they need no clearing. The 0 means no earlier
  // notification is replaced, and the final -1 leaves the expiry time to the service.
  GVariant* args = g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, icon.c_str(), summary.c_str(),
                                 body.c_str(), &actions, &hints, -1);
  // The call takes over the floating args, so they are not released here; the reply is owned by
  // this function and is released after the id is read.
  GVariant* reply = g_dbus_connection_call_sync(conn, kService, kObjectPath, kInterface, "Notify", args,
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                                                kDefaultCallTimeoutMs, nullptr, &error);
  if (!reply) return Error::runtime(take_error(error));
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  return static_cast<std::uint32_t>(id);
}

std::vector<fs::path> notification_icon_candidates() {
  std::vector<fs::path> out;
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  // An unreadable working directory just drops its two candidates.
  if (!ec && !cwd.empty()) {
    out.push_back(cwd / "assets/icons/hicolor/256x256/apps/quillmote-bot.png");
    out.push_back(cwd / "assets/icons/hicolor/128x128/apps/quillmote-bot.png");
  }
  if (const auto exe = executable_path(); exe && exe->has_parent_path()) {
    const fs::path dir = exe->parent_path();
    out.push_back(dir / "../Resources/quillmote-bot.png");
    out.push_back(dir / "../share/icons/hicolor/256x256/apps/quillmote-bot.png");
  }
  out.emplace_back("/usr/share/icons/hicolor/256x256/apps/quillmote-bot.png");
  return out;
}

std::optional<std::string> find_notification_icon() {
  for (const auto& candidate : notification_icon_candidates()) {
    std::error_code ec;
    if (!fs::exists(fs::status(candidate, ec))) continue;
    // Resolving removes the parent steps in the candidates beside the executable:
    // /opt/app/bin/../Resources becomes /opt/app/Resources. If that fails, the path is used as
    // built.
    const fs::path canonical = fs::canonical(candidate, ec);
    return text::to_utf8_lossy(ec ? candidate.string() : canonical.string());
  }
  return std::nullopt;
}

std::string escape_notification_body(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  // One pass over the input, so the ampersand of an entity just written is not escaped again.
  // Quotes pass through unchanged.
  for (char c : in) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

Result<void> send_desktop_notification(const std::string& title) {
  DesktopNotification n{std::string(kReminderNotificationSummary), escape_notification_body(title),
                        find_notification_icon()};
  QM_TRY(notify_desktop(n));
  return {};
}

}  // namespace qm::jobs
