// The live streams: UI events as they are broadcast, and a user's reminders
// as they come due. A due reminder is marked delivered only once its event
// has been written to the client; until then this process holds it back
// from every other reminder stream, and a stream that ends first lets it go.
#include <mutex>
#include <set>
#include <utility>

#include "agent_jobs/store.h"
#include "config/config.h"
#include "daemon/http/broadcast_stream.h"
#include "daemon/routes/operations.h"
#include "daemon/periodic_stream.h"
#include "daemon/responses.h"
#include "reminders/reminder_store.h"

namespace qm::daemon::routes {

namespace {

constexpr std::int64_t kRemindersPerTick = 10;

std::string sse_data(std::string_view json_text) {
  std::string out = "data: ";
  out += json_text;
  out += "\n\n";
  return out;
}

// Reminders sent on some stream whose delivery mark is not written yet.
class ReminderClaims {
 public:
  static ReminderClaims& instance() {
    static ReminderClaims claims;
    return claims;
  }
  bool claim(const std::string& user_id, std::int32_t id) {
    std::lock_guard lock(m_);
    return held_.emplace(user_id, id).second;
  }
  void release(const std::string& user_id, std::int32_t id) {
    std::lock_guard lock(m_);
    held_.erase({user_id, id});
  }
  std::size_t size() const {
    std::lock_guard lock(m_);
    return held_.size();
  }

 private:
  mutable std::mutex m_;
  std::set<std::pair<std::string, std::int32_t>> held_;
};

PeriodicEventStream::Batch reminder_tick(const std::shared_ptr<reminders::ReminderStore>& store,
                                         const std::string& user_id) {
  auto& claims = ReminderClaims::instance();
  const std::int64_t now = agent_jobs::now_ts();
  // Claimed reminders may still be unmarked; read past them.
  auto due = store->peek_due_reminders(user_id, now, kRemindersPerTick + static_cast<std::int64_t>(claims.size()));
  if (!due.ok()) return {};
  PeriodicEventStream::Batch batch;
  std::vector<std::int32_t> ids;
  for (const auto& r : *due) {
    if (static_cast<std::int64_t>(ids.size()) == kRemindersPerTick) break;
    if (!claims.claim(user_id, r.id)) continue;
    ids.push_back(r.id);
    const nlohmann::json event{{"due_at", r.due_at}, {"id", r.id}, {"title", r.title}};
    batch.text += sse_data(event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  if (ids.empty()) return {};
  batch.settle = [store, user_id, ids = std::move(ids), now](bool written) {
    for (const std::int32_t id : ids) {
      if (written) (void)store->mark_reminder_fired(user_id, id, now);
      ReminderClaims::instance().release(user_id, id);
    }
  };
  return batch;
}

}  // namespace

bool ui_event_visible_to(const UiEvent& event, const std::string& user_id) {
  return event.user_id == user_id || event.user_id == "system" || event.event_type == "autonomy" ||
         event.event_type == "boot";
}

http::HttpResponse ui_events(AppState state, const http::Headers&, UiEventStreamQuery query) {
  auto format = [user = std::move(query.user_id)](const UiEvent& event) -> std::optional<std::string> {
    if (user && !ui_event_visible_to(event, *user)) return std::nullopt;
    try {
      return sse_data(event.to_json().dump());
    } catch (const nlohmann::json::exception&) {
      return sse_data("");
    }
  };
  auto source = std::make_shared<http::BroadcastEventStream<UiEvent>>(state.ui_event_sender.subscribe(),
                                                                     std::move(format));
  return http::HttpResponse::event_stream(std::move(source));
}

http::HttpResponse reminder_stream(AppState state, const http::Headers&, ReminderStreamQuery query) {
  std::shared_ptr<reminders::ReminderStore> store = state.reminder_store;
  if (!store) {
    // No store held by the state: this stream opens its own in the reminders' file.
    auto opened = reminders::ReminderStore::open(config::stored_store_files(state.db_path).reminders);
    if (!opened.ok()) return error_response(500, opened.error().display());
    store = std::make_shared<reminders::ReminderStore>(std::move(opened).value());
  }
  auto tick = [store, user_id = std::move(query.user_id)] { return reminder_tick(store, user_id); };
  return http::HttpResponse::event_stream(PeriodicEventStream::start(std::chrono::seconds(1), std::move(tick)));
}

}  // namespace qm::daemon::routes
