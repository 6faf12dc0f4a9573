/*
 * Runs the boot preload in the background as three pieces in turn: the context import, the
 * heartbeat text and the prompt text. Each piece works on its own detached thread while run_piece
 * waits for it up to the quick limit. A piece that ends in time has its status sent at once;
 * otherwise "deferred" is sent and the piece's own thread sends a second event when it ends. The
 * two threads share an Attempt, whose mutex settles which of them reports the final status. A
 * process-wide counter bounds the pieces still running.
 */
#include "daemon/boot_preload.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "core/text.h"
#include "daemon/requests/conversation_records.h"
#include "daemon/responses.h"
#include "daemon/runtime_schedule.h"
#include "factories/markdown_content.h"
#include "services/query/query_service.h"

namespace qm::daemon {

namespace {

// Counts the pieces of all preloads together, overrunning ones included, so repeated requests
// cannot pile up threads without bound.
std::atomic<std::size_t> g_running_pieces{0};

void send_boot_event(const UiEventSender& events, std::string user_id, std::string tool, const std::string& status,
                     nlohmann::ordered_json payload) {
  (void)events.send(UiEvent{"boot", std::move(user_id), std::move(tool), status, std::move(payload), now_ts()});
}

// One piece's run: its status, or none when it overran the limit; then
// `late` receives the status once the piece ends.
struct Attempt {
  // Guards done, handed_off and status, and the taking of late. The waiter and the worker each
  // hold a shared_ptr to the Attempt, so it outlives whichever leaves first.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool handed_off = false;
  std::string status;
  std::function<void(const std::string&)> late;
};

std::optional<std::string> run_piece(std::function<std::string()> work, std::function<void(const std::string&)> late,
                                     const BootPreloadLimits& limits) {
  // fetch_add returns the count before this piece: with a limit of 8 and 8 running, the ninth sees
  // 8, takes its increment back and is refused without starting a thread.
  if (g_running_pieces.fetch_add(1) >= limits.max_running_pieces) {
    g_running_pieces.fetch_sub(1);
    return std::string("error: too much boot preload work is still running");
  }
  auto attempt = std::make_shared<Attempt>();
  attempt->late = std::move(late);
  std::thread([attempt, work = std::move(work)] {
    std::string status = work();
    std::function<void(const std::string&)> report;
    {
      std::lock_guard lock(attempt->mu);
      attempt->done = true;
      attempt->status = status;
      // The callback is taken out under the lock but called after it, so sending the event never
      // holds the mutex. When the waiter has not given up, report stays empty and the status goes
      // back through run_piece.
      if (attempt->handed_off) report = std::move(attempt->late);
    }
    attempt->cv.notify_all();
    if (report) report(status);
    // The slot is freed only after the late report, so a piece still reporting counts as running.
    g_running_pieces.fetch_sub(1);
  }).detach();

  std::unique_lock lock(attempt->mu);
  // The wait returns with the lock held, so done cannot change before handed_off is set below.
  // That makes the final status go out once: either returned here or passed to late.
  if (attempt->cv.wait_for(lock, limits.quick, [&] { return attempt->done; })) return attempt->status;
  attempt->handed_off = true;
  return std::nullopt;
}

std::string error_status(const Error& e) { return "error: " + e.display(); }

// Loads the source and installs the value (absent clears the text).
std::string reload_text(const config::MarkdownSource& source, const std::shared_ptr<const services::agent::AgentService>& agent,
                        bool heartbeat) {
  auto loaded = factories::load_markdown_content(source);
  if (!loaded.ok()) return error_status(loaded.error());
  const std::optional<std::string> value = loaded.value();
  // A text of blanks only is still handed to the agent; it is just reported as "empty" instead of
  // "ok".
  const bool usable = value && !text::trim(*value).empty();
  if (heartbeat) {
    agent->set_heartbeat_markdown(value);
  } else {
    agent->set_prompt_markdown(value);
  }
  return usable ? "ok" : "empty";
}

void preload_text(bool heartbeat, const std::string& user_id, const std::string& db_path,
                  const std::shared_ptr<const services::agent::AgentService>& agent, const UiEventSender& events,
                  const BootPreloadLimits& limits) {
  const std::string tool = heartbeat ? "heartbeat" : "prompt";
  // The heartbeat's quick event goes out under "system" and carries a phase; the prompt's goes to
  // the user and carries none.
  const std::string quick_user = heartbeat ? "system" : user_id;
  auto quick_payload = [heartbeat](const std::string& status) {
    nlohmann::ordered_json p{{"status", status}};
    if (heartbeat) p["phase"] = "quick";
    return p;
  };
  std::string status;
  // The configuration is read here on the calling thread, outside the piece's time limit. Its
  // failure is reported before a missing agent is.
  auto stored = config::Config::from_store(db_path);
  if (!stored.ok()) {
    status = "config_error";
  } else if (!agent) {
    status = "error: no agent is assembled";
  } else {
    const config::MarkdownSource source = heartbeat ? stored.value().heartbeat_source : stored.value().prompt_source;
    // The work captures copies, not references, because it may still be running after this
    // function has returned.
    auto quick = run_piece([source, agent, heartbeat] { return reload_text(source, agent, heartbeat); },
                           [events, tool](const std::string& late) {
                             send_boot_event(events, "system", tool, late,
                                             nlohmann::ordered_json{{"status", late}, {"phase", "deferred"}});
                           },
                           limits);
    status = quick ? *quick : "deferred";
  }
  send_boot_event(events, quick_user, tool, status, quick_payload(status));
}

}  // namespace

void run_boot_preload(std::string user_id, std::string db_path, std::shared_ptr<client::QuillmoteBot> bot,
                      UiEventSender events, BootPreloadLimits limits) {
  // Without a bot both pointers are null; the pieces then do no work, but each still sends its
  // event. Otherwise the copies held by the pieces keep the service and the agent alive through an
  // overrun.
  const client::QueryServicePtr query = bot ? bot->query_service() : nullptr;
  const std::shared_ptr<const services::agent::AgentService> agent = query ? query->agent() : nullptr;

  std::string context_status;
  if (!query) {
    context_status = "error: no agent is assembled";
  } else {
    auto quick = run_piece(
        [query, user_id] {
          auto imported = query->ensure_context_in_memory(user_id);
          return imported.ok() ? std::string("ok") : error_status(imported.error());
        },
        [events, user_id](const std::string& late) {
          send_boot_event(events, user_id, "context", late,
                          nlohmann::ordered_json{{"user_id", user_id}, {"status", late}, {"phase", "deferred"}});
        },
        limits);
    context_status = quick ? *quick : "deferred";
  }
  send_boot_event(events, user_id, "context", context_status,
                  nlohmann::ordered_json{{"user_id", user_id}, {"status", context_status}, {"phase", "quick"}});

  preload_text(true, user_id, db_path, agent, events, limits);
  preload_text(false, user_id, db_path, agent, events, limits);
}

http::HttpResponse preload_boot(AppState state, const http::Headers&, PreloadBootRequest request) {
  // The bot is picked now, so a later reload does not change this run. std::thread copies or moves
  // the arguments, so the background task needs nothing from state or request after the answer is
  // sent.
  std::thread(run_boot_preload, std::move(request.user_id), state.db_path, state.agent->current(),
              state.ui_event_sender, BootPreloadLimits{})
      .detach();
  return respond(PreloadBootResponse{"started", "started"});
}

}  // namespace qm::daemon
