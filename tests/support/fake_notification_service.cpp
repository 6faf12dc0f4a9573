/*
 * Claims the desktop notification name on the session bus and answers Notify from a GLib main loop
 * on its own thread. The constructor starts that thread and blocks until serve() has either set
 * everything up or failed, so the outcome is settled once an instance exists. From then on each
 * incoming call is unpacked by on_call on the service thread, while tests read the record and
 * switch refusals on from theirs, sharing that state under one mutex. The destructor stops the
 * loop from inside, joins the thread and only then frees the loop and context.
 */
#include "support/fake_notification_service.h"

#include <gio/gio.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

namespace qm::test {

namespace {

// GDBus checks incoming arguments against this signature before on_call runs, so the types here
// and the format string given to g_variant_get must change together.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
  </interface>
</node>)";

}  // namespace

// The mutex guards calls, fail and next_id. The other fields are set by the constructor or by
// serve().
struct FakeNotificationService::Impl {
  mutable std::mutex mu;
  std::vector<RecordedNotification> calls;
  std::optional<std::string> fail;
  std::uint32_t next_id = 1;

  // Written with error before serve() fulfils its promise, and not afterwards, so both are read
  // without the lock.
  bool ok = false;
  std::string error;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* conn = nullptr;
  guint registration = 0;
  std::thread thread;

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (g_strcmp0(method, "Notify") != 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no");
      return;
    }
    RecordedNotification n;
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    GVariantIter* actions = nullptr;
    GVariant* hints = nullptr;
    guint32 replaces = 0;
    gint32 timeout = 0;
    // The "&s" strings are borrowed from params and copied below; the actions iterator and the
    // hints value are owned here and must be released.
    g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                  &timeout);
    n.app_name = app;
    n.replaces_id = replaces;
    n.app_icon = icon;
    n.summary = summary;
    n.body = body;
    const gchar* action = nullptr;
    while (g_variant_iter_next(actions, "&s", &action)) n.actions.emplace_back(action);
    g_variant_iter_free(actions);
    n.hint_count = g_variant_n_children(hints);
    g_variant_unref(hints);
    n.expire_timeout = timeout;

    std::optional<std::string> fail;
    std::uint32_t id = 0;
    {
      // Recording, refusal and id are settled in one step, and the reply goes out after the lock
      // is dropped. A refused call is recorded too and uses up an id: if the first is refused, the
      // next accepted one gets 2.
      std::lock_guard lock(self->mu);
      self->calls.push_back(std::move(n));
      fail = self->fail;
      id = self->next_id++;
    }
    if (fail) {
      g_dbus_method_invocation_return_dbus_error(invocation, fail->c_str(), "refused by the test service");
    } else {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    }
  }

  void serve(std::promise<void>& ready) {
    // Must precede the registration, since GDBus delivers an object's calls to the context that is
    // the thread's default when it is registered.
    g_main_context_push_thread_default(context);
    GError* err = nullptr;
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address) {
      error = "DBUS_SESSION_BUS_ADDRESS is not set";
    } else {
      conn = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &err);
    }
    if (conn) {
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
      static const GDBusInterfaceVTable vtable = {&Impl::on_call, nullptr, nullptr, {}};
      // Exported before the name is requested, so a client that finds the name owned also finds
      // the object.
      registration = g_dbus_connection_register_object(conn, "/org/freedesktop/Notifications", info->interfaces[0],
                                                       &vtable, this, nullptr, &err);
      g_dbus_node_info_unref(info);
      if (registration) {
        GVariant* reply = g_dbus_connection_call_sync(
            conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.Notifications", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
        if (reply) {
          guint32 result = 0;
          g_variant_get(reply, "(u)", &result);
          g_variant_unref(reply);
          // 1 means this connection now owns the name; with queueing off, a name held elsewhere
          // gives 3.
          ok = result == 1;
          if (!ok) error = "the notification service name is taken";
        }
      }
    }
    if (err) {
      error = err->message;
      g_error_free(err);
    }
    // Reached on failure as well, or the constructor would wait forever.
    ready.set_value();
    if (ok) g_main_loop_run(loop);
    if (conn) {
      if (ok) {
        // Released by answer, not by disconnection, so a next instance finds the name free.
        GVariant* released = g_dbus_connection_call_sync(
            conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
            g_variant_new("(s)", "org.freedesktop.Notifications"), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
            -1, nullptr, nullptr);
        if (released) g_variant_unref(released);
      }
      if (registration) g_dbus_connection_unregister_object(conn, registration);
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
    g_main_context_pop_thread_default(context);
  }
};

FakeNotificationService::FakeNotificationService() : impl_(std::make_unique<Impl>()) {
  impl_->context = g_main_context_new();
  impl_->loop = g_main_loop_new(impl_->context, FALSE);
  std::promise<void> ready;
  auto started = ready.get_future();
  impl_->thread = std::thread([this, &ready] { impl_->serve(ready); });
  started.wait();
}

FakeNotificationService::~FakeNotificationService() {
  // Queued on the loop's own context, so a loop that has not started yet
  // still ends.
  GSource* quit = g_idle_source_new();
  g_source_set_callback(
      quit, [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      impl_->loop, nullptr);
  g_source_attach(quit, impl_->context);
  g_source_unref(quit);
  // serve() uses the loop and context until it returns, so they are released only after the join.
  impl_->thread.join();
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

bool FakeNotificationService::ok() const { return impl_->ok; }
const std::string& FakeNotificationService::error() const { return impl_->error; }

void FakeNotificationService::fail_with(std::optional<std::string> name) {
  std::lock_guard lock(impl_->mu);
  impl_->fail = std::move(name);
}

// Returns a copy. A call is recorded before it is answered, so a client that has its reply finds
// its call here.
std::vector<RecordedNotification> FakeNotificationService::calls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls;
}

}  // namespace qm::test
