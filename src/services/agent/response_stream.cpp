// The streamed answer to one user message, advanced only while its consumer
// asks for the next item: with tools the whole tool loop runs and its answer
// is one item; without tools the provider's text fragments pass through one
// by one, metered by one reservation committed at the stream's end.
#include "core/text.h"
#include "guardrails/provenance.h"
#include "logging/logging.h"
#include "logging/loggable.h"
#include "services/agent/agent_service.h"
#include "services/agent/log_target.h"

namespace qm::services::agent {
namespace {

// Its wording points to the message "below", so user_prompt must keep the current message after
// it.
constexpr std::string_view kStreamInstruction =
    "INSTRUCTION: If a DUE REMINDERS section is present in the context, surface those reminders first. Then respond "
    "only to the CURRENT USER MESSAGE below. If earlier history mentions self-harm but the current message does not, "
    "do not output crisis resources.\n\n";

using guardrails::ProvenanceLabel;
using guardrails::render_provenance_block;

// A state machine that takes one step per next(). Start leads to ToolAnswerGiven when tools exist
// and to Streaming when none do; a failure, an empty tool answer or the stream's end leads to
// Done, where each further call returns nullopt. An error is delivered as an item, and the call
// after it reports the end.
class AgentResponseStream final : public ResponseStream {
 public:
  AgentResponseStream(const AgentService& service, std::shared_ptr<const AgentService> keep_alive,
                      std::string user_id, std::string message, std::string history,
                      std::optional<std::string> additional, std::optional<std::string> history_screen,
                      std::string previous_user_message)
      : service_(service),
        keep_alive_(std::move(keep_alive)),
        user_id_(std::move(user_id)),
        message_(std::move(message)),
        history_(std::move(history)),
        additional_(std::move(additional)),
        history_screen_(std::move(history_screen)),
        previous_user_message_(std::move(previous_user_message)) {}

  std::optional<StreamItem> next() override {
    switch (state_) {
      case State::Start:
        return start();
      case State::ToolAnswerGiven:
        // The reply event waits for this second call, so the plugins hear of the answer only once
        // the consumer has taken it and asked for more. A consumer that stops after the first item
        // causes no reply event.
        state_ = State::Done;
        dispatch(BrainEvent::assistant_reply(user_id_, answer_));
        return std::nullopt;
      case State::Streaming:
        return pull();
      case State::Done:
        return std::nullopt;
    }
    return std::nullopt;
  }

  // Written only by the tool loop, through the pointer start() hands it; it stays empty when the
  // provider's fragments are streamed.
  std::string kept_reply() const override { return kept_reply_; }

 private:
  enum class State { Start, ToolAnswerGiven, Streaming, Done };

  // The one exit for errors before the stream's end: it drops the reservation without committing
  // it and releases the provider stream, so nothing can be pulled afterwards. Fragments already
  // delivered stay delivered, but no reply event follows.
  std::optional<StreamItem> fail(Error error) {
    state_ = State::Done;
    reservation_.reset();
    provider_stream_.reset();
    return StreamItem(std::move(error));
  }

  void dispatch(const BrainEvent& event) const {
    if (const auto& brain = service_.brain_manager()) {
      brain->dispatch(event, BrainContext{service_.agent().name, user_id_});
    }
  }

  // Order matters: earlier history and added data come first, under untrusted labels, then the
  // instruction, then the current message as the trusted turn. An empty history gets no block,
  // while additional data that is present but empty still gets one.
  std::string user_prompt() const {
    std::string out;
    if (!history_.empty()) {
      out += render_provenance_block(ProvenanceLabel::UntrustedMemory, "PAST_CONVERSATION_HISTORY", history_);
      out += "\n\n";
    }
    if (additional_) {
      out += render_provenance_block(ProvenanceLabel::UntrustedPromptOverride, "ADDITIONAL_PROMPT_DATA",
                                     guardrails::render_untrusted_text(*additional_, ""));
      out += "\n\n";
    }
    out += kStreamInstruction;
    out += render_provenance_block(ProvenanceLabel::TrustedUserTurn, "CURRENT USER MESSAGE", message_);
    out += "\n\nUSER IDENTIFIER: " + user_id_;
    AgentService::append_runtime_identity_context(out);
    return out;
  }

  // The context is refreshed before the user message is dispatched, so a failed fetch ends the
  // stream without the plugins seeing the message. The registered tools then decide which of the
  // two paths runs.
  std::optional<StreamItem> start() {
    service_.ensure_brain_started(user_id_);
    auto loaded = service_.refresh_context(user_id_);
    if (!loaded.ok()) return fail(std::move(loaded).error());
    if (!loaded.value()) {
      logging::warn(kLogTarget, "Proceeding without context file for user " + logging::loggable(user_id_) + " (stream)");
    }
    dispatch(BrainEvent::user_message(user_id_, message_));
    auto system_prompt = service_.get_agent_system_prompt();
    if (!system_prompt.ok()) return fail(std::move(system_prompt).error());
    const std::string prompt = user_prompt();
    const auto tools = service_.tool_registry()->get_agent_tools(service_.agent().name);

    if (!tools.empty()) {
      // The user's own words, past and present, are not screened.
      guardrails::PromptInjectionAssessment assessment =
          guardrails::assess_prompt_injection(history_screen_ ? *history_screen_ : history_);
      // Merged so that the one assessment given to the tool loop covers both the history, or the
      // text supplied to be screened in its place, and the added prompt data.
      if (additional_) assessment.merge(guardrails::assess_prompt_injection(*additional_));
      auto answer = service_.run_tool_loop(user_id_, *system_prompt, prompt, tools, std::move(assessment), message_,
                                           AuthorityGrant::users_own(), &kept_reply_, previous_user_message_);
      if (!answer.ok()) return fail(std::move(answer).error());
      // An empty answer ends the stream at once, with neither an item nor a reply event.
      if (answer->empty()) {
        state_ = State::Done;
        return std::nullopt;
      }
      answer_ = std::move(answer.value());
      state_ = State::ToolAnswerGiven;
      // answer_ keeps its text after this, since the next call sends it to the plugins.
      return StreamItem(answer_);
    }

    std::vector<nlohmann::json> messages;
    if (!system_prompt->empty()) messages.push_back({{"role", "system"}, {"content", *system_prompt}});
    messages.push_back({{"role", "user"}, {"content", prompt}});
    // Opened before the budget is reserved, but not read until pull(); if the reservation is
    // refused, fail() discards the stream unread.
    provider_stream_ = service_.llm_provider()->chat_stream(std::move(messages), std::nullopt);
    auto reservation =
        service_.reserve_chat_budget(user_id_, "stream", *system_prompt, prompt, {}, kCompletionAllowance);
    if (!reservation.ok()) return fail(std::move(reservation).error());
    reservation_ = std::move(reservation.value());
    state_ = State::Streaming;
    // Pulls at once so that the first next() already yields a fragment, an error or the end.
    return pull();
  }

  // Loops past events that carry no text, so the consumer never receives an empty fragment.
  std::optional<StreamItem> pull() {
    while (true) {
      auto item = provider_stream_->next();
      if (!item) {
        // Set before the commit: if the commit fails, its error is the last item, after all the
        // fragments, and the next call reports the end. In that case the reply event is not sent.
        state_ = State::Done;
        provider_stream_.reset();
        auto committed = service_.commit_chat_budget(std::move(reservation_), std::nullopt);
        reservation_.reset();
        if (!committed.ok()) return StreamItem(std::move(committed).error());
        if (!answer_.empty()) dispatch(BrainEvent::assistant_reply(user_id_, answer_));
        return std::nullopt;
      }
      if (!item->ok()) return fail(std::move(*item).error());
      const auto& event = item->value();
      if (event.error) return fail(Error::runtime(*event.error));
      if (event.delta && !event.delta->empty()) {
        // Gathered for the single reply event at the end: fragments "Hel" and "lo" reach the
        // consumer as two items, the plugins as one "Hello".
        answer_ += *event.delta;
        return StreamItem(*event.delta);
      }
    }
  }

  const AgentService& service_;
  // Keeps the agent behind service_ alive while the consumer still holds the stream. Null when no
  // shared_ptr owns the agent; the agent must then outlive the stream by other means.
  std::shared_ptr<const AgentService> keep_alive_;
  std::string user_id_;
  std::string message_;
  std::string history_;
  std::optional<std::string> additional_;
  std::optional<std::string> history_screen_;
  std::string previous_user_message_;

  State state_ = State::Start;
  std::string answer_;  // the tool loop's answer, or the fragments so far
  std::string kept_reply_;
  std::unique_ptr<interfaces::providers::ChatStream> provider_stream_;
  // Holds a value only while streaming; the tool path never sets it here.
  std::optional<BudgetReservation> reservation_;
};

}  // namespace

std::unique_ptr<ResponseStream> AgentService::generate_response_stream(std::string user_id, std::string message,
                                                                       std::string history,
                                                                       std::optional<std::string> additional_prompt,
                                                                       std::optional<std::string> history_screen,
                                                                       std::string previous_user_message) const {
  // lock() on the weak pointer yields null for an agent not owned by a shared_ptr, where
  // shared_from_this() would throw.
  return std::make_unique<AgentResponseStream>(*this, weak_from_this().lock(), std::move(user_id), std::move(message),
                                               std::move(history), std::move(additional_prompt),
                                               std::move(history_screen), std::move(previous_user_message));
}

}  // namespace qm::services::agent
