// An in-process stand-in for the desktop notification service: owns
// org.freedesktop.Notifications on the session bus, records every Notify call
// and answers with an id or, when told to, with a D-Bus error. Runs its own
// main loop on a thread; needs a session bus (tests/support/with-session-bus.sh).
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm::test {

struct RecordedNotification {
  std::string app_name;
  std::uint32_t replaces_id = 0;
  std::string app_icon;
  std::string summary;
  std::string body;
  std::vector<std::string> actions;
  std::size_t hint_count = 0;
  std::int32_t expire_timeout = 0;
};

class FakeNotificationService {
 public:
  FakeNotificationService();
  ~FakeNotificationService();
  FakeNotificationService(const FakeNotificationService&) = delete;
  FakeNotificationService& operator=(const FakeNotificationService&) = delete;

  // False (with the reason in error()) when the bus or the name was not had.
  bool ok() const;
  const std::string& error() const;

  // Answer further calls with this D-Bus error name; none: accept again.
  void fail_with(std::optional<std::string> dbus_error_name);
  std::vector<RecordedNotification> calls() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::test
