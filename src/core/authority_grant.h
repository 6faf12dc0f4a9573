// The authority that work carries once the turn that created it has ended:
// agent jobs, scheduled tasks and wake-ups run later as turns of their own,
// and they act for no more than their creator could. Each stored job, task
// and wake-up keeps its creator's grant; the turn that runs it reads its
// authority and its injection findings from the grant, never from its text.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

enum class GrantBasis : std::uint8_t {
  UserTurn,  // the user asked
  Autonomy,  // the agent acts on its own: only what the context heartbeat delegates
};

struct AuthorityGrant {
  GrantBasis basis = GrantBasis::UserTurn;
  // Of a user-turn grant: the actions the creating user's message asked for.
  // None: the work's text is the user's own words and is read for them.
  std::optional<std::vector<std::string>> user_turn_domains;
  // The creating turn's prompt-injection reason codes; any flags the work.
  std::vector<std::string> injection_codes;
  // Of a grant that carries its actions: the only addresses its sends may
  // go to, those its creating turn's sends were bound to (lower-cased).
  std::vector<std::string> recipients;
  // Of a grant that carries its actions: the creating user's words gave a
  // schedule, so the grant holds for runs at least this many minutes apart;
  // 0: for the first run only.
  std::uint32_t repeat_minutes = 0;
  // Of a repeating grant: when a run last acted with it (Unix seconds).
  std::optional<std::int64_t> granted_at;
  // How many runs of work the model created stand behind this grant: 0 for
  // a turn of the user or the heartbeat, 1 for what such a turn creates.
  std::uint32_t generation = 0;
  // Of a grant that carries its actions: the creating user's own plain
  // words. What they name may leave the machine in the work's runs; what
  // else the work's text carries counts as shown to the run.
  std::string user_words;

  // Work whose text the user wrote (a chat turn, the background hand-off, a
  // job the user queued over the API).
  static AuthorityGrant users_own() { return {}; }
  static AuthorityGrant autonomy(std::vector<std::string> codes = {}) {
    return {GrantBasis::Autonomy, std::nullopt, std::move(codes)};
  }
  bool flagged() const { return !injection_codes.empty(); }
  // The work's text is the user's own words (not the model's).
  bool users_own_text() const { return basis == GrantBasis::UserTurn && !user_turn_domains; }
  bool operator==(const AuthorityGrant&) const = default;
};

// The stored form: compact JSON, {"authority":"user_turn"|"autonomy",
// "domains":[..], "recipients":[..], "repeat_minutes":n, "granted_at":t,
// "words":".." (a user-turn grant that carries its actions), "generation":n (above 0),
// "injection":[..]}.
std::string grant_text(const AuthorityGrant& grant);
// A text that does not read as a grant gives an autonomy grant: work whose
// creator cannot be told acts for nobody in particular.
AuthorityGrant grant_from_text(std::string_view text);

// The grant of the turn whose tool calls run on this thread: its basis, the
// user-turn actions, recipients and repetition it lends to the work its calls
// create, and its injection codes at that moment. Set by
// the tool loop around each batch, with the basis user turn only for a turn
// of the user's own words; tools that create work read it.
// How many pieces of work the user's grant still covers in one turn: all
// the work one ask creates shares it, so the model cannot multiply one
// request into many runs by making many tasks.
struct WorkAllowance {
  std::uint32_t left = 1;
  // A send the user's words asked for ran: the ask's one run was this turn's.
  bool taken_by_turn = false;
  // Whom sends on the user's word reached this turn: one ask, one send each.
  std::set<std::string> sent_to;
};

// One ask, one grant: a send on the user's word takes the turn's allowance
// for the turn's own run, so work created after it acts as autonomy, and
// once created work has drawn it all, a send no longer goes on the user's
// word. Outside a turn's allowance both change nothing.
// A send to one the user's word already sent to this turn goes on it no more.
bool turn_may_send_for_user(const std::set<std::string>& recipients = {});
void turn_sends_for_user(const std::set<std::string>& recipients = {});

class TurnGrantScope {
 public:
  // Without an allowance the grant covers any number of pieces of work.
  explicit TurnGrantScope(AuthorityGrant grant, WorkAllowance* allowance = nullptr);
  ~TurnGrantScope();
  TurnGrantScope(const TurnGrantScope&) = delete;
  TurnGrantScope& operator=(const TurnGrantScope&) = delete;

 private:
  AuthorityGrant grant_;
  const AuthorityGrant* previous_;
  WorkAllowance* previous_allowance_;
};
// Null outside a turn's tool calls.
const AuthorityGrant* current_turn_grant();

// Whether the user's own words allowed the call that runs on this thread.
// Work it enables again acts for the user only when they did; allowed on any
// other basis (the context heartbeat, or a call that needs no authority) it
// acts as autonomy with the turn's injection codes. Work it creates carries
// what the turn's user asked for either way. Outside a turn it changes nothing.
class CallGrantScope {
 public:
  explicit CallGrantScope(bool allowed_by_user_turn);
  ~CallGrantScope();
  CallGrantScope(const CallGrantScope&) = delete;
  CallGrantScope& operator=(const CallGrantScope&) = delete;

 private:
  bool previous_;
};

// Whether the user's own words wrote each address and number that the call
// running on this thread files into a record sends go to (a contact's
// e-mail and phone). Set by the tool loop around each call; outside one it
// is no, so a write no turn judged files them as the model's.
// `names` tells whether those words name a record by the name it has now:
// an address the user wrote, filed into a record the words do not name, is
// the model's (none given: they name none).
// `renames` tells whether those words spell out the rename of a record from
// one name to the other (none given: they spell none).
class FilingScope {
 public:
  using Renames = std::function<bool(std::string_view, std::string_view)>;
  explicit FilingScope(bool by_users_words, std::function<bool(std::string_view)> names = {}, Renames renames = {});
  ~FilingScope();
  FilingScope(const FilingScope&) = delete;
  FilingScope& operator=(const FilingScope&) = delete;

 private:
  bool previous_;
  std::function<bool(std::string_view)> names_;
  const std::function<bool(std::string_view)>* previous_names_;
  Renames renames_;
  const Renames* previous_renames_;
};
bool call_files_users_words();
// Whether the user's words of the running call name a record called `name`.
bool call_names_record(std::string_view name);
// Whether the user's words of the running call spell out renaming `from` to `to`.
bool call_spells_rename(std::string_view from, std::string_view to);

enum class CreatedWork : std::uint8_t { AgentJob, ScheduledPrompt };

// The grant of work the running call creates, one generation on from the
// turn's. A job the model queues acts as autonomy; a task or wake-up of a
// user-turn grant keeps the actions its user asked for, with the turn's
// recipients and repetition, while the turn's allowance lasts; of any other
// (or one that asked for nothing, or once the allowance is spent) as
// autonomy; both carry the turn's injection codes. Outside a turn: autonomy.
AuthorityGrant grant_for_created_work(CreatedWork kind);

// The grant one run of a stored task or wake-up acts with, picked up at
// `now`, and the grant to store for its later runs when that changes. A
// user's grant for one run acts once and is stored as autonomy; a repeating
// one acts at most once every `repeat_minutes` (a run sooner acts as
// autonomy) and is stored with the time it acted. Codes and generation stay.
struct RunGrant {
  AuthorityGrant run;
  std::optional<AuthorityGrant> stored;
};
RunGrant grant_for_run(const AuthorityGrant& grant, std::int64_t now);

// The actions that create work (scheduled tasks, wake-ups, queued jobs).
inline constexpr std::array<std::string_view, 2> kWorkCreatingActions = {"tasks.schedule", "agent_jobs.create"};
// Whether a turn of this grant may create work. A run of work the model
// created may not: one turn's calls would otherwise multiply into runs that
// each create more.
bool may_create_work(const AuthorityGrant& grant);

// The grant of disabled work the running call enables again. Anything but a
// user-turn grant, and a call the user's words did not allow (see
// CallGrantScope), brings the work down to autonomy: a completed one-shot the
// user asked for is not the agent's, nor its own run's, to repeat with the
// user's authority. A user-turn grant keeps the stored one, with only those
// of its actions this turn's user asked for (a stored text of the user's own
// words is kept as it is), while the turn's allowance lasts. Both add the
// turn's injection codes. Outside a turn (the user's own request): the
// stored grant.
AuthorityGrant grant_for_reenabled_work(const AuthorityGrant& stored);

}  // namespace qm
