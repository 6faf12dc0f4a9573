// What the job execution needs from the rest of the daemon, as narrow
// interfaces: the chat pipeline that answers a job's request, the autonomy
// heartbeat's snapshot and the bulk-seeding workflow.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/authority_grant.h"
#include "core/error.h"
#include "core/ui_event.h"

namespace qm::agent_jobs {

// One background chat request. The query service runs it as the chat
// endpoint runs a plain request (no images, the "auto" text option, the
// default output format and no structured-output schema), with the authority
// the job's creator granted: jobs the model or the heartbeat queued act as
// autonomy, jobs the user queued keep the user's authority.
struct BackgroundChatRequest {
  std::string user_id;
  std::string text;
  std::optional<std::string> prompt;
  AuthorityGrant grant = AuthorityGrant::autonomy();
};

// The pipeline's answer: text, or the debug rendering of an audio or
// structured answer (for instance `Structured({...})`).
struct ChatAnswer {
  std::optional<std::string> text;
  std::string non_text;

  static ChatAnswer from_text(std::string t) { return {std::move(t), {}}; }
  static ChatAnswer other(std::string debug) { return {std::nullopt, std::move(debug)}; }
};

// Processes one chat request synchronously on the calling thread (so the
// job's budget scope covers its model calls). `abandoned` turns true when the
// job is cancelled or over its time limit: the answer is no longer wanted and
// the request should stop at its next waiting point. The request runs inside
// the job's client_gone and work_done scopes (core/), which its tool loop
// reads before each step and each call with an effect.
class ChatRequestProcessor {
 public:
  virtual ~ChatRequestProcessor() = default;
  virtual Result<ChatAnswer> process(const BackgroundChatRequest& request,
                                     const std::atomic<bool>& abandoned) const = 0;
};

// The agent handle: takes the current facade under its read lock. A reload
// that swaps the facade later does not affect a run that already took one.
using AgentHandle = std::function<std::shared_ptr<const ChatRequestProcessor>()>;

// The heartbeat's last outcome for a user (status word, output, job id).
using HeartbeatSnapshotSink =
    std::function<void(const std::string& user_id, const std::string& status, const std::string& output,
                       std::optional<std::int32_t> job_id)>;

// The bulk CRM and finance seeding workflow: a record count when a text asks
// for it, and the run that creates the records and returns a summary.
struct BulkSeedWorkflow {
  std::function<std::optional<std::uint32_t>(std::string_view text)> parse_count;
  std::function<Result<std::string>(const std::string& user_id, const std::string& db_path, std::uint32_t count)>
      run;
};

// A boolean that starts false and is set true once, at shutdown.
class StopSignal {
 public:
  void set();
  bool is_set() const;
  // Waits up to `timeout`; true when the signal is (or becomes) set.
  bool wait_for(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopped_ = false;
};

}  // namespace qm::agent_jobs
