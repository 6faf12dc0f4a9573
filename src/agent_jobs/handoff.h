// Background hand-off of chat requests: the rule that picks, without any
// model call, chat texts too large for one turn, the explicit "/background"
// and "/bg" prefixes, and the routine that queues such a request as a job.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qm::agent_jobs {

inline constexpr std::string_view kHandoffReasonPrefix = "background_prefix";
inline constexpr std::string_view kHandoffReasonAuto = "auto_long_task";
// The payload `source` of a job queued from a user's own chat request.
inline constexpr std::string_view kHandoffJobSource = "process_text_background_handoff";

// The bulk-seeding parser: a record count when a text asks for linked CRM
// and finance sample records. Empty: no text counts as such a request.
using SeedCountParser = std::function<std::optional<std::uint32_t>(std::string_view text)>;

// A text naming a record domain and an accounting term that asks for five or
// more items or is long (120 bytes, or 20 words, or more); or one the seeding
// parser recognises. Texts with a "/background" or "/bg" prefix are not its business.
bool should_auto_background_handoff(std::string_view text, const SeedCountParser& seed_parser = {});

struct BackgroundHandoff {
  std::string text;    // what the job runs
  std::string reason;  // kHandoffReasonPrefix or kHandoffReasonAuto
};

// What the chat routes do before the query service: a non-empty remainder
// after "/background" or "/bg" (lower case, no separator needed) is handed
// off; otherwise the whole trimmed text when the rule picks it; else none.
std::optional<BackgroundHandoff> background_handoff_for(std::string_view text,
                                                        const SeedCountParser& seed_parser = {});

// Queues the request as a job on the job store of the daemon's database
// (title: its first 72 characters, else "Background task") and returns its id.
Result<std::int32_t> enqueue_process_text_background_job(const std::string& daemon_db_path, std::string_view user_id,
                                                         std::string_view text,
                                                         const std::optional<std::string>& prompt,
                                                         std::string_view reason);

// "Accepted background job {id}. Open Jobs to monitor progress."
std::string background_handoff_reply(std::int32_t job_id);

}  // namespace qm::agent_jobs
