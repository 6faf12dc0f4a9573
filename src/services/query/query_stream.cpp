// The streamed turn: the phases of a plain turn up to the generation, each
// run only while the consumer waits for an item, then the agent's streamed
// answer passed on piece by piece and the exchange stored after the last.
#include "logging/logging.h"
#include "logging/loggable.h"
#include "services/query/context_bounds.h"
#include "services/query/prompt_text.h"
#include "services/query/query_service.h"

namespace qm::services::query {
namespace {

using agent::ResponseStream;
using agent::StreamItem;

// Moves from Idle through Streaming to Done and never back. start() sets generation_ before it
// enters Streaming, and each way into Done resets it, so a next() after the end touches neither
// the agent nor the store.
class QueryTextStream final : public ResponseStream {
 public:
  QueryTextStream(const QueryService& service, std::shared_ptr<const QueryService> keep_alive, std::string user_id,
                  std::string text, std::optional<std::string> prompt)
      : service_(service),
        keep_alive_(std::move(keep_alive)),
        user_id_(std::move(user_id)),
        text_(std::move(text)),
        prompt_(std::move(prompt)) {}

  std::optional<StreamItem> next() override {
    switch (state_) {
      case State::Idle: return start();
      case State::Streaming: return forward();
      case State::Done: return std::nullopt;
    }
    return std::nullopt;
  }

 private:
  enum class State { Idle, Streaming, Done };

  std::optional<StreamItem> end_with(StreamItem item) {
    state_ = State::Done;
    generation_.reset();
    return item;
  }

  std::optional<StreamItem> start() {
    autonomy_ = is_autonomy_tick(text_);
    if (service_.memory()) {
      // A failed import is only logged: the turn goes on with whatever the memory already holds.
      if (auto imported = service_.ensure_context_in_memory(user_id_); !imported.ok()) {
        logging::warn(kLogTarget, "context preload failed for user " + logging::loggable(user_id_) +
                                      " in process_text_stream: " + imported.error().display());
      }
    }
    auto direct = service_.try_direct_answers(user_id_, text_, TurnOrigin::Chat);
    if (!direct.ok()) return end_with(StreamItem(std::move(direct).error()));
    if (direct->kind == DirectAnswer::Kind::Answered) {
      // The store reads the text before the next line moves it into the item; swapped, an emptied
      // reply could be stored.
      service_.store_exchange(user_id_, text_, &direct->text);
      return end_with(StreamItem(std::move(direct->text)));
    }
    QueryService::TurnContext ctx = service_.gather_context(user_id_, text_);
    // Held until the generation ends, because only a turn that finishes may mark these reminders
    // as fired.
    due_ = std::move(ctx.due);
    generation_ = service_.agent()->generate_response_stream(user_id_, text_, std::move(ctx.memory_context), prompt_,
                                                             std::move(ctx.screen_text),
                                                             std::move(ctx.previous_user_message));
    state_ = State::Streaming;
    // The same call goes on to the first piece, since an empty return here would tell the consumer
    // that the stream is over.
    return forward();
  }

  std::optional<StreamItem> forward() {
    for (;;) {
      auto item = generation_->next();
      if (!item) {
        state_ = State::Done;
        generation_.reset();
        // Reached only when the generation ends without an error. A failed or dropped stream
        // leaves the reminders unmarked.
        service_.mark_reminders_shown(user_id_, due_);
        // A heartbeat text is not stored. An empty reply goes as null, so only the user's text is
        // appended.
        if (!autonomy_) service_.store_exchange(user_id_, text_, reply_.empty() ? nullptr : &reply_);
        return std::nullopt;
      }
      if (!item->ok()) {
        // What the turn's tool calls did stands, and the history says so.
        if (const std::string kept = generation_->kept_reply(); !kept.empty() && !autonomy_) {
          // Only the kept reply is stored here, not the pieces in reply_. It has to be read before
          // end_with() drops the generation.
          service_.store_exchange(user_id_, text_, &kept);
        }
        return end_with(std::move(*item));
      }
      std::optional<std::string> piece = reply_bound_.pass(std::move(item->value()));
      // Pulling continues so that the generation reaches its own end, where the reminders are
      // marked and the exchange is stored.
      if (!piece) continue;  // the rest of a reply past its bound
      reply_ += *piece;
      return StreamItem(std::move(*piece));
    }
  }

  const QueryService& service_;
  std::shared_ptr<const QueryService> keep_alive_;
  std::string user_id_;
  std::string text_;
  std::optional<std::string> prompt_;

  State state_ = State::Idle;
  bool autonomy_ = false;
  std::vector<reminders::ReminderItem> due_;
  std::string reply_;
  ReplyBound reply_bound_;
  std::unique_ptr<ResponseStream> generation_;
};

}  // namespace

std::unique_ptr<ResponseStream> QueryService::process_text_stream(std::string user_id, std::string text,
                                                                  std::optional<std::string> prompt) const {
  // lock() gives null when no shared_ptr owns the service, where shared_from_this() would throw.
  // The caller must then keep the service alive as long as the stream, which holds it by plain
  // reference.
  return std::make_unique<QueryTextStream>(*this, weak_from_this().lock(), std::move(user_id), std::move(text),
                                           std::move(prompt));
}

}  // namespace qm::services::query
