// The live streams: UI events as they are broadcast, and a user's reminders
// as they come due. A due reminder is marked delivered as it is taken for the
// stream, so no other stream or reader gets it once its event is on the way;
// a stream that ends before the event was written opens it again.
#include <utility>
#include <vector>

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

PeriodicEventStream::Batch reminder_tick(const std::shared_ptr<reminders::ReminderStore>& store,
                                         const std::string& user_id) {
  const std::int64_t now = agent_jobs::now_ts();
  auto due = store->due_reminders(user_id, now, kRemindersPerTick);
  if (!due.ok() || due->empty()) return {};
  PeriodicEventStream::Batch batch;
  std::vector<std::int32_t> ids;
  for (const auto& r : *due) {
    ids.push_back(r.id);
    const ReminderStreamEvent event{r.due_at, r.id, r.title};
    batch.text += sse_data(record_text<true>(event));
  }
  batch.settle = [store, user_id, ids = std::move(ids), now](bool written) {
    if (!written) (void)store->release_reminders(user_id, ids, now);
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
    auto opened = reminders::ReminderStore::open(config::stored_store_file(state.db_path, db::Store::Reminders));
    if (!opened.ok()) return error_response(500, opened.error());
    store = std::make_shared<reminders::ReminderStore>(std::move(opened).value());
  }
  auto tick = [store, user_id = std::move(query.user_id)] { return reminder_tick(store, user_id); };
  return http::HttpResponse::event_stream(PeriodicEventStream::start(std::chrono::seconds(1), std::move(tick)));
}

}  // namespace qm::daemon::routes
