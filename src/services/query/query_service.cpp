/*
 * Takes one turn from input to stored answer. Speech becomes text first; the text is then offered
 * to the direct answers, and only if they leave it does the service gather reminders, history and
 * memories and ask the model. Reminders are marked and the exchange is stored at the end, so a
 * turn that fails or is given up before then does not count as shown. Memory and reminders are
 * optional: without them, or when they cannot be read, the turn goes on with less context. The
 * whole turn runs inside one group of deferred writes, which must settle before a success is
 * returned.
 */
#include "services/query/query_service.h"

#include <chrono>
#include <optional>

#include "core/alongside.h"
#include "core/client_gone.h"
#include "db/pool.h"
#include "logging/logging.h"
#include "logging/loggable.h"
#include "services/agent/tool_calls.h"
#include "services/query/context_bounds.h"
#include "services/query/generation.h"
#include "services/query/memory_context.h"
#include "services/query/prompt_text.h"

namespace qm::services::query {
namespace {

void warn(const std::string& message) { logging::warn(kLogTarget, message); }

// None for a clock set before 1970; the reminder functions then do nothing.
std::optional<std::int64_t> unix_now() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (secs < 0) return std::nullopt;
  return static_cast<std::int64_t>(secs);
}

// Without an agent there is no executor to bind, so the runner stays an empty function.
ToolRun default_runner(const std::shared_ptr<const agent::AgentService>& agent) {
  if (!agent) return {};
  return agent::sandbox_tool_runner(agent->tool_executor());
}

Error abandoned_error() { return Error::runtime("chat request abandoned"); }

}  // namespace

std::string ProcessResult::debug() const {
  switch (kind) {
    // Dumping through JSON quotes the text and escapes its line breaks, so the output stays on one
    // line.
    case Kind::Text: return "Text(" + nlohmann::json(text).dump() + ")";
    case Kind::Audio: {
      std::string out = "Audio([";
      for (std::size_t i = 0; i < audio.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(audio[i]);
      }
      return out + "])";
    }
    case Kind::Structured: return "Structured(" + structured.dump() + ")";
  }
  return {};
}

// The initialisers read the member agent_, not the parameter, which has been moved from by then.
// This relies on agent_ being declared before tools_, since members are initialised in declaration
// order.
QueryService::QueryService(std::shared_ptr<const agent::AgentService> agent, MemoryProviderHandle memory,
                           std::shared_ptr<const reminders::ReminderStore> reminder_store, ToolRun tool_runner)
    : agent_(std::move(agent)),
      memory_(std::move(memory)),
      reminder_store_(std::move(reminder_store)),
      tools_{agent_ ? agent_->tool_registry() : nullptr,
             tool_runner ? std::move(tool_runner) : default_runner(agent_)} {}

Result<std::vector<std::string>> QueryService::get_user_history(const std::string& user_id,
                                                                std::size_t limit) const {
  // A service without memory has an empty history, which is no error; search and deletion treat it
  // alike.
  if (!memory_) return std::vector<std::string>{};
  return memory_->get_history(user_id, limit);
}

Result<std::vector<std::string>> QueryService::search_memory(const std::string& user_id, std::string_view query,
                                                             std::size_t limit) const {
  if (!memory_) return std::vector<std::string>{};
  return memory_->search(user_id, query, limit);
}

Result<void> QueryService::delete_user_history(const std::string& user_id) const {
  if (!memory_) return {};
  return memory_->clear_history(user_id);
}

StoreRequest QueryService::store_request(StoreKind store, const std::string& user_id, std::string_view text,
                                         TurnOrigin origin) const {
  StoreRequest request = classify_store_request(store, text, origin);
  if (request.kind == StoreRequest::Kind::None || request.kind == StoreRequest::Kind::ToModel || !memory_) {
    return request;
  }
  // Only a text that would be answered here costs the history read.
  auto entries = memory_->get_history(user_id, kHistoryLimit);
  if (!entries.ok()) {
    warn("memory history lookup failed for user " + logging::loggable(user_id) + ": " + entries.error().display());
    // With the history unread, nobody can tell whether the text was handed over as material, so
    // the model gets it and nothing is cleared.
    return {StoreRequest::Kind::ToModel, {}};
  }
  // The current text is not stored until the turn ends, so the last user entry is the message
  // before it.
  return classify_store_request(store, text, origin, last_user_message(*entries));
}

// This and the three handlers after it differ only in the store they name: the request is
// classified for that store and then answered through its tools.
DirectAnswer QueryService::try_handle_tasks_command(const std::string& user_id, std::string_view text,
                                                    TurnOrigin origin) const {
  return answer_store_request(tools_, StoreKind::Tasks, store_request(StoreKind::Tasks, user_id, text, origin),
                              user_id);
}

DirectAnswer QueryService::try_handle_reminders_command(const std::string& user_id, std::string_view text,
                                                        TurnOrigin origin) const {
  return answer_store_request(tools_, StoreKind::Reminders,
                              store_request(StoreKind::Reminders, user_id, text, origin), user_id);
}

DirectAnswer QueryService::try_handle_todo_command(const std::string& user_id, std::string_view text,
                                                   TurnOrigin origin) const {
  return answer_store_request(tools_, StoreKind::Todos, store_request(StoreKind::Todos, user_id, text, origin),
                              user_id);
}

DirectAnswer QueryService::try_handle_plans_command(const std::string& user_id, std::string_view text,
                                                    TurnOrigin origin) const {
  return answer_store_request(tools_, StoreKind::Plans, store_request(StoreKind::Plans, user_id, text, origin),
                              user_id);
}

Result<DirectAnswer> QueryService::try_handle_search_command(const std::string& user_id,
                                                             std::string_view text) const {
  return answer_search(tools_, user_id, text);
}

Result<DirectAnswer> QueryService::try_direct_answers(const std::string& user_id, std::string_view text,
                                                      TurnOrigin origin, bool may_search) const {
  // The store answers come before the search: "show my reminders for today"
  // lists reminders.
  for (auto step : {&QueryService::try_handle_tasks_command, &QueryService::try_handle_reminders_command,
                    &QueryService::try_handle_todo_command, &QueryService::try_handle_plans_command}) {
    DirectAnswer answer = (this->*step)(user_id, text, origin);
    // ToModel stops the search for an answer just as Answered does: a text that one store sends to
    // the model is not offered to the next store or to the internet search.
    if (answer.kind != DirectAnswer::Kind::Pass) return answer;
  }
  if (!may_search) return DirectAnswer::pass();
  return try_handle_search_command(user_id, text);
}

// Every failure gives an empty list: a turn is answered without its reminders sooner than not at
// all.
std::vector<reminders::ReminderItem> QueryService::peek_due_reminders(const std::string& user_id) const {
  if (!reminder_store_) return {};
  const auto now = unix_now();
  if (!now) return {};
  // Read without marking: the turn marks what it showed once it succeeds.
  auto due = reminder_store_->peek_due_reminders(user_id, *now, static_cast<std::int64_t>(kDueReminderLimit));
  if (!due.ok()) return {};
  return std::move(due).value();
}

void QueryService::mark_reminders_shown(const std::string& user_id,
                                        const std::vector<reminders::ReminderItem>& due) const {
  if (!reminder_store_ || due.empty()) return;
  const auto now = unix_now();
  if (!now) return;
  // Each reminder is marked on its own; one that fails is logged and the rest are still marked.
  for (const auto& item : due) {
    if (auto marked = reminder_store_->mark_reminder_fired(user_id, item.id, *now); !marked.ok()) {
      warn("due reminder " + std::to_string(item.id) + " of user " + user_id +
           " could not be marked fired: " + marked.error().display());
    }
  }
}

std::optional<std::string> QueryService::context_for_autonomy(const std::string& user_id,
                                                              std::string_view text) const {
  // The "system" user gets the document whatever the text says; anyone else needs an autonomy
  // text.
  if (user_id != "system" && !is_autonomy_tick(text)) return std::nullopt;
  return autonomy_context_block(agent_->get_context_markdown());
}

// Fills two parallel texts: what the model is shown, and what the injection screen reads. Anything
// added to the first from a stored source has to go into the second as well, except the user's own
// past messages.
QueryService::TurnContext QueryService::gather_context(const std::string& user_id, std::string_view text) const {
  TurnContext ctx;
  if (memory_) {
    const bool included = should_include_semantic_memory(text);
    struct Earlier {
      std::vector<reminders::ReminderItem> due;
      Result<std::vector<std::string>> entries;
    };
    // Holds references to this call's locals, so it must have finished before they go out of
    // scope.
    const auto read_earlier = [&] {
      return Earlier{peek_due_reminders(user_id), memory_->get_history(user_id, kHistoryLimit)};
    };
    // The due reminders and the history are read beside the memory search,
    // which waits for the model service to embed the query. Both are reads
    // of committed rows only: the turn's deferred writes are usage records.
    std::optional<Beside<Earlier>> beside;
    // A second line of work is worth starting only when there is a search to run beside; otherwise
    // the same function is called directly further down.
    if (included) beside.emplace(begin_beside(read_earlier));
    // Without a search this is a success with no memories, so the code below needs no separate
    // case.
    Result<std::vector<std::string>> found =
        included ? memory_->search(user_id, text, kMemorySearchLimit) : std::vector<std::string>{};
    // Waits for the reads started above, or does them now.
    Earlier earlier = beside ? beside->get() : read_earlier();
    ctx.due = std::move(earlier.due);
    std::string history;
    std::string screened_history;
    if (auto& entries = earlier.entries; entries.ok()) {
      // Must come before the entries are bounded and rendered, because both may change the text,
      // and the message is wanted as the user wrote it.
      ctx.previous_user_message = last_user_message(*entries);
      bound_history_entries(*entries);
      for (auto& entry : *entries) entry = render_memory_entry(entry);
      // The screened copy is taken first, since the next statement moves the entries away.
      screened_history = sanitize_history_entries(entries_to_screen(*entries));
      history = sanitize_history_entries(std::move(entries).value());
    } else {
      // The turn goes on with an empty history, and a failed memory search is handled the same
      // way.
      warn("memory history lookup failed for user " + logging::loggable(user_id) + ": " + entries.error().display());
    }
    std::vector<std::string> memories;
    if (found.ok()) {
      memories = std::move(found).value();
      bound_recalled_memories(memories);
      for (auto& memory : memories) memory = render_memory_entry(memory);
    } else {
      warn("semantic memory lookup failed for user " + logging::loggable(user_id) + ": " + found.error().display());
    }
    std::optional<std::string> due_block = due_reminders_block(ctx.due);
    // The screen reads what the model is shown, but for the user's own
    // past messages: every line of every stored text besides, as rendered.
    ctx.screen_text = build_memory_context(std::move(screened_history), memories, due_block);
    ctx.memory_context = build_memory_context(std::move(history), std::move(memories), std::move(due_block));
    // Only the model's text is cut to size; the screen still reads the full one.
    bound_memory_context(ctx.memory_context);
  } else {
    ctx.due = peek_due_reminders(user_id);
    // Without memory the due reminders are the whole context, and both texts are the same.
    if (std::optional<std::string> due_block = due_reminders_block(ctx.due)) {
      ctx.screen_text = *due_block;
      ctx.memory_context = std::move(*due_block);
    }
  }
  if (auto block = context_for_autonomy(user_id, text)) {
    // The document joins both texts, so it is screened too. The blank line is added only where
    // something stands before it.
    for (std::string* out : {&ctx.memory_context, &ctx.screen_text}) {
      if (!out->empty()) *out += "\n\n";
      *out += *block;
    }
  }
  return ctx;
}

void QueryService::store_exchange(const std::string& user_id, std::string_view text, const std::string* reply,
                                  const AuthorityGrant& grant) const {
  if (!memory_) return;
  // Both messages in one write: one sync on the answer's path.
  const std::string_view role = grant.users_own_text() ? std::string_view("user") : kAutomationRole;
  // The pairs are views, so the text and the reply must outlive the append below.
  std::vector<std::pair<std::string_view, std::string_view>> messages{{role, text}};
  if (reply != nullptr) messages.emplace_back("assistant", *reply);
  // A failed append is only logged: the answer already exists and is still returned.
  if (auto r = memory_->append_messages(user_id, messages); !r.ok()) {
    const std::string roles = reply ? " roles " + std::string(role) + ", assistant: " : " role " + std::string(role) + ": ";
    warn("memory append failed for user " + logging::loggable(user_id) + roles + r.error().display());
  }
}

Result<ProcessResult> QueryService::process(const std::string& user_id, ProcessInput input,
                                            ProcessOptions options) const {
  // There is no job flag here; this turn is given up only when its client is gone.
  return run_turn(user_id, std::move(input), std::move(options), nullptr);
}

// Runs a queued job as a plain turn. The background origin keeps a job's text from starting a bulk
// clear, and its grant travels along to decide how the text is labelled, screened and stored.
Result<agent_jobs::ChatAnswer> QueryService::process(const agent_jobs::BackgroundChatRequest& request,
                                                 const std::atomic<bool>& abandoned) const {
  ProcessOptions options;
  options.prompt = request.prompt;
  options.origin = TurnOrigin::Background;
  options.grant = request.grant;
  auto result = QM_TRY(run_turn(request.user_id, ProcessInput::text(request.text), std::move(options), &abandoned));
  if (result.kind == ProcessResult::Kind::Text) return agent_jobs::ChatAnswer::from_text(std::move(result.text));
  // The job's answer is a text, so any other kind of result is written out by debug().
  return agent_jobs::ChatAnswer::other(result.debug());
}

Result<ProcessResult> QueryService::run_turn(const std::string& user_id, ProcessInput input, ProcessOptions options,
                                             const std::atomic<bool>* abandoned) const {
  // The turn's chat records commit with its message append, in one group;
  // the turn answers only once they stand.
  db::DeferredWrites writes;
  auto result = run_turn_steps(user_id, std::move(input), std::move(options), abandoned);
  // Settled after a failed turn as well, because model calls made before the failure have used
  // budget.
  auto settled = writes.settle();
  // A success turns into the settle error if the records do not stand; a turn that had already
  // failed keeps its own error.
  if (result.ok() && !settled.ok()) return std::move(settled).error();
  return result;
}

Result<ProcessResult> QueryService::run_turn_steps(const std::string& user_id, ProcessInput input,
                                                   ProcessOptions options, const std::atomic<bool>* abandoned) const {
  // A job's run abandoned, or the client of a chat turn gone.
  const auto given_up = [abandoned] { return (abandoned != nullptr && abandoned->load()) || client_gone::gone(); };
  std::string text;
  if (auto* audio = std::get_if<ProcessInput::Audio>(&input.value)) {
    // From here on a spoken message is treated like a typed one; a failed transcription ends the
    // turn, since there is no text to work on.
    text = QM_TRY(transcribe_audio(*agent_, std::move(audio->data), audio->format));
  } else {
    text = std::move(std::get<ProcessInput::Text>(input.value).text);
  }
  const bool autonomy = is_autonomy_tick(text);

  if (memory_) {
    if (auto imported = ensure_context_in_memory(user_id); !imported.ok()) {
      // The turn can be answered without the preloaded document, so a failure is only logged.
      warn("context preload failed for user " + logging::loggable(user_id) + " in process: " + imported.error().display());
    }
  }
  if (given_up()) return abandoned_error();

  // The search answer sends the text out past the tool gate: only the
  // user's own words, and none of work carrying injection findings.
  const bool may_search = options.grant.users_own_text() && !options.grant.flagged();
  const DirectAnswer direct = QM_TRY(try_direct_answers(user_id, text, options.origin, may_search));
  // Pass and ToModel both go on to the generation below; only a finished answer returns here.
  if (direct.kind == DirectAnswer::Kind::Answered) {
    store_exchange(user_id, text, &direct.text, options.grant);
    return ProcessResult::from_text(direct.text);
  }
  if (given_up()) return abandoned_error();

  // A plain turn's brain plugins hear the message while its context is
  // read: they keep state of their own and read none of the context.
  std::optional<Beside<bool>> heard;
  if (!options.json_schema && options.images.empty()) {
    // The closure refers to `text` and `user_id`, so neither may be moved or changed until
    // heard->get() below.
    heard.emplace(begin_beside([&] {
      hear_user_message(*agent_, user_id, text);
      return true;
    }));
  }
  TurnContext ctx = gather_context(user_id, text);
  // Waiting here puts the message event before the reply event that generate_response sends, so
  // the plugins hear the two in order.
  if (heard) heard->get();
  ProcessResult result;
  // A schema takes precedence: if images were given too, they are not used.
  if (options.json_schema) {
    result = ProcessResult::from_structured(QM_TRY(generate_structured_response(
        *agent_, user_id, text, ctx.memory_context, options.prompt, *options.json_schema)));
  } else if (!options.images.empty()) {
    result = ProcessResult::from_text(QM_TRY(generate_response_with_images(
        *agent_, user_id, text, std::move(options.images), ctx.memory_context, options.prompt,
        options.image_detail)));
  } else {
    std::string kept_reply;
    auto reply = generate_response(*agent_, user_id, text, ctx.memory_context, ctx.screen_text, options.prompt,
                                   options.grant, &kept_reply, ctx.previous_user_message);
    if (!reply.ok()) {
      // What the turn's tool calls did stands, and the history says so.
      if (!kept_reply.empty() && !autonomy) store_exchange(user_id, text, &kept_reply, options.grant);
      return std::move(reply).error();
    }
    result = ProcessResult::from_text(std::move(reply).value());
  }
  // Done before speech and storage, so the spoken, stored and returned words are the same.
  if (result.kind == ProcessResult::Kind::Text) bound_reply(result.text);
  if (const auto* speech = std::get_if<OutputFormat::Audio>(&options.output_format.value);
      speech != nullptr && result.kind == ProcessResult::Kind::Text) {
    result = ProcessResult::from_audio(QM_TRY(synthesize_audio(*agent_, result.text, speech->voice, speech->format)));
  }
  // The last way out before lasting effects: a turn given up here marks no reminder and stores no
  // exchange.
  if (given_up()) return abandoned_error();

  // ctx.due holds exactly the reminders that were put into the context, so one that fell due
  // meanwhile is not marked by mistake.
  mark_reminders_shown(user_id, ctx.due);
  if (!autonomy) {
    // Only a text result has a reply to store; for audio or structured output the message is
    // stored alone. Autonomy texts are left out, so repeated ticks do not push real conversation
    // out of the limited history.
    store_exchange(user_id, text, result.kind == ProcessResult::Kind::Text ? &result.text : nullptr, options.grant);
  }
  return result;
}

}  // namespace qm::services::query
