// A scripted chat pipeline and a worker context around it.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "agent_jobs/job_execution.h"
#include "jobs_env.h"
#include "llm_budgeting/llm_budget_manager.h"

namespace qm::test {

using agent_jobs::BackgroundChatRequest;
using agent_jobs::ChatAnswer;

// Records each request and then hands it to the scripted behaviour, which decides the outcome.
// process() is const, so the recorded lists are mutable, and mu_ guards them because several
// workers may call in at once.
class FakeProcessor : public agent_jobs::ChatRequestProcessor {
 public:
  using Behaviour = std::function<Result<ChatAnswer>(const BackgroundChatRequest&, const std::atomic<bool>&)>;
  explicit FakeProcessor(Behaviour b) : behaviour_(std::move(b)) {}

  Result<ChatAnswer> process(const BackgroundChatRequest& request, const std::atomic<bool>& abandoned) const override {
    {
      // Both lists grow under one lock, so equal indexes belong to the same call. The lock is
      // released before the behaviour runs; otherwise a blocking one would stall other workers and
      // requests().
      std::lock_guard lock(mu_);
      requests_.push_back(request);
      budget_ids_.push_back(llm_budgeting::current_budget_job_id());
    }
    return behaviour_(request, abandoned);
  }

  std::vector<BackgroundChatRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<std::optional<std::string>> budget_ids() const {
    std::lock_guard lock(mu_);
    return budget_ids_;
  }

 private:
  Behaviour behaviour_;
  mutable std::mutex mu_;
  mutable std::vector<BackgroundChatRequest> requests_;
  mutable std::vector<std::optional<std::string>> budget_ids_;
};

inline FakeProcessor::Behaviour replies(std::string text) {
  return [text](const BackgroundChatRequest&, const std::atomic<bool>&) -> Result<ChatAnswer> {
    return ChatAnswer::from_text(text);
  };
}

// Blocks like a slow model call until the job's run abandons it.
inline FakeProcessor::Behaviour waits_until_abandoned(std::atomic<bool>* saw_abandon = nullptr) {
  return [saw_abandon](const BackgroundChatRequest&, const std::atomic<bool>& abandoned) -> Result<ChatAnswer> {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!abandoned && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Stores false when the 10-second limit ended the wait, which lets a test tell a real abandon
    // from a timeout. The returned error is the same in both cases.
    if (saw_abandon) *saw_abandon = abandoned.load();
    return Error::runtime("abandoned");
  };
}

// Bundles the store, the fake processor and the context that workers run with. The context's
// callbacks write back into the rig, so it has to outlive any pool using it; tests declare the rig
// first for that reason.
struct WorkerRig {
  std::shared_ptr<const agent_jobs::AgentJobStore> store;
  std::shared_ptr<FakeProcessor> processor;
  agent_jobs::AgentJobWorkerContext ctx;
  UiEventReceiver ui_receiver;
  std::mutex mu;
  std::vector<UiEvent> ui;  // drained from the receiver by ui_statuses()
  std::vector<std::string> snapshots;

  explicit WorkerRig(FakeProcessor::Behaviour behaviour)
      : store(std::make_shared<const agent_jobs::AgentJobStore>(own_store())),
        processor(std::make_shared<FakeProcessor>(std::move(behaviour))) {
    ctx.db_path = jobs_env().db_path(test_name() + ".db");
    ctx.store = store;
    // The lambda holds its own reference to the same object as `processor`, so calls made by
    // workers show up in rig.processor->requests().
    ctx.agent = [p = processor] { return std::shared_ptr<const agent_jobs::ChatRequestProcessor>(p); };
    auto [sender, receiver] = UiEventChannel::channel(kUiEventChannelCapacity);
    ctx.ui_events = std::move(sender);
    ui_receiver = std::move(receiver);
    // Captures `this` and can run on worker threads, hence the lock. An entry joins status and
    // output with a colon, such as "passed:ok".
    ctx.heartbeat_snapshot = [this](const std::string&, const std::string& status, const std::string& output,
                                    std::optional<std::int32_t>) {
      std::lock_guard lock(mu);
      snapshots.push_back(status + ":" + output);
    };
  }

  std::vector<std::string> event_messages(std::int32_t job_id) {
    std::vector<std::string> out;
    for (const auto& e : ok(store->list_events(job_id, 100))) out.push_back(e.message);
    return out;
  }
  std::vector<std::string> ui_statuses() {
    // Drains whatever is waiting without blocking, and stops at the first result that is not an
    // event. Events stay in `ui`, so a later call returns the earlier statuses too, in order.
    std::lock_guard lock(mu);
    for (;;) {
      auto got = ui_receiver.try_recv();
      if (auto* e = std::get_if<UiEvent>(&got)) {
        ui.push_back(std::move(*e));
      } else {
        break;
      }
    }
    std::vector<std::string> out;
    for (const auto& e : ui) out.push_back(e.status);
    return out;
  }
  // Claims the job the way a worker would and runs one attempt.
  Result<void> run_once(std::int32_t job_id) {
    auto claimed = ok(store->claim_next_runnable_job());
    // A wrong job only marks the test as failed and is still run; the early return below covers an
    // empty claim, which must not be dereferenced.
    EXPECT_TRUE(claimed && claimed->id == job_id);
    if (!claimed) return Error::runtime("nothing claimed");
    return agent_jobs::process_one_agent_job(ctx, *claimed);
  }
};

// Polls until `done` holds or the time runs out.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds within = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check after the deadline catches a condition that became true during the final sleep.
  return done();
}

}  // namespace qm::test
