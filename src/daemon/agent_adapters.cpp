/*
 * Connects the job code and the agent workers to whichever bot the client handle holds at the
 * moment. Both sources look the bot up on each call, so a bot that was replaced is picked up the
 * next time a source is asked. Jobs get a JobFacade around the query service, workers the query
 * service itself.
 */
#include "daemon/agent_adapters.h"

#include "services/query/query_service.h"

namespace qm::daemon {

namespace {

class JobFacade final : public jobs::AgentFacade {
 public:
  explicit JobFacade(client::QueryServicePtr query) : query_(std::move(query)) {}

  Result<jobs::TurnResult> process(const std::string& user_id, const std::string& text,
                                   const AuthorityGrant& grant) override {
    services::query::ProcessOptions options;
    // Marks the turn as background work and passes on the caller's grant, so the turn carries the
    // authority given to that job.
    options.origin = services::query::TurnOrigin::Background;
    options.grant = grant;
    auto result = QM_TRY(query_->process(user_id, services::query::ProcessInput::text(text), std::move(options)));
    using Kind = services::query::ProcessResult::Kind;
    switch (result.kind) {
      case Kind::Audio:
        // The string serves as a byte container here; its length counts, so zero bytes in the
        // audio survive.
        return jobs::TurnResult::from_audio(std::string(result.audio.begin(), result.audio.end()));
      case Kind::Structured:
        return jobs::TurnResult::from_structured(std::move(result.structured));
      case Kind::Text:
        break;
    }
    return jobs::TurnResult::from_text(std::move(result.text));
  }
  void set_heartbeat_markdown(std::optional<std::string> markdown) override {
    query_->agent()->set_heartbeat_markdown(std::move(markdown));
  }
  void set_prompt_markdown(std::optional<std::string> markdown) override {
    query_->agent()->set_prompt_markdown(std::move(markdown));
  }
  void brain_tick() override { query_->agent()->dispatch_brain_tick(); }

 private:
  // Fixed for the facade's life: a caller that keeps a facade goes on using this service even
  // after the handle has moved to another bot.
  client::QueryServicePtr query_;
};

}  // namespace

jobs::AgentSource job_agent_source(std::shared_ptr<client::AgentHandle> handle) {
  return [handle = std::move(handle)]() -> std::shared_ptr<jobs::AgentFacade> {
    const auto bot = handle->current();
    // Null when there is no bot or it has no query service yet, so callers must test the result
    // before use.
    if (!bot || !bot->query_service()) return nullptr;
    return std::make_shared<JobFacade>(bot->query_service());
  };
}

agent_jobs::AgentHandle worker_agent_source(std::shared_ptr<client::AgentHandle> handle) {
  return [handle = std::move(handle)]() -> std::shared_ptr<const agent_jobs::ChatRequestProcessor> {
    // Holding bot in a local keeps it alive while its service is fetched, even if the handle
    // changes meanwhile.
    const auto bot = handle->current();
    return bot ? bot->query_service() : nullptr;
  };
}

}  // namespace qm::daemon
