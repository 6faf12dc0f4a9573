// What the listener and both protocol sessions share: the router, the
// runtime, the limits and the registry of live connections. Internal to the
// HTTP layer (Asio types allowed here).
#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/process_memory.h"
#include "daemon/http/server.h"
#include "daemon/runtime.h"

namespace qm::daemon::http {

// One live connection as the registry sees it. Idle means no request head
// is complete and nothing is in flight: a connection still sending its first
// head counts, and so does a keep-alive connection between requests.
// Reading: a head is in and its body is being read, so nothing has been
// started for it yet; a full server may close such a one as it does an idle
// one, so stalled bodies cannot shut new clients out.
struct ConnectionControl {
  enum State : int { idle, reading, busy, closing };
  std::atomic<int> state{idle};
  std::atomic<std::int64_t> idle_since{0};  // steady-clock ticks: since idle, or since reading
  std::atomic<bool> answering{false};       // an HTTP/1.1 answer is being written
  std::atomic<std::int64_t> answer_drop_at{0};  // its drop time at a stop (steady ticks), 0: the stop's timer
  // Since when the client has taken less of what it is owed than the
  // minimum rate asks (steady ticks), 0 while it is owed nothing: a full
  // server closes the one waited on longest when no idle one is left. A
  // byte now and then does not move it.
  std::atomic<std::int64_t> stalled_since{0};
  // An HTTP/1.1 event stream waiting on its source is woken by a stop, and
  // then ends once what it holds is sent (both on the connection's thread).
  bool stop_seen = false;
  std::function<void()> stop_wake;

  ConnectionControl();
  void mark_idle();
  // False when the registry has already chosen the connection for closing.
  bool mark_reading();
  // Reading since `ticks` (steady clock): the oldest request still coming in.
  bool mark_reading_since(std::int64_t ticks);
  bool mark_busy();
  // How to close the socket (posted to the connection's executor); the
  // protocol session that owns the socket sets it.
  void set_close(std::function<void()> fn);
  void close();
  // How the session ends an idle connection when the server stops: it
  // answers what the client may be sending with a refusal, then closes.
  // Without one, stop() is close().
  void set_stop(std::function<void()> fn);
  void stop();

 private:
  bool move_to(State to);
  std::function<void()> way_to(bool stop);  // a copy, called outside the lock
  std::mutex close_m_;
  std::function<void()> close_;
  std::function<void()> stop_;
};

// Requests waiting for answer room, over both protocols, in the order they
// began to wait, as WorkSlots are for slots: room given back is offered to
// the one waiting longest (its `wake`, from any thread, once until it has
// tried), which tries on its own thread; one that finds too little keeps its
// place and passes the offer to the next (a smaller answer may fit), and one
// that has its room leaves, the offer going on (room may be left). While any
// wait, a newcomer queues behind them rather than take the room.
class AnswerRoom {
 public:
  using Ticket = std::uint64_t;
  Ticket enqueue(std::function<void()> wake);
  // Whether `t` may try now: it waits longest or was offered room (an offer
  // made meanwhile wakes it again).
  bool turn(Ticket t);
  // `t` tried in its turn and found too little: the next may try.
  void pass(Ticket t);
  bool waiting() const { return count_.load(std::memory_order_acquire) > 0; }
  void leave(Ticket t);
  // Room was given back.
  void freed();
  // Every waiter is woken (a stop).
  void wake_all();

 private:
  struct Waiter {
    Ticket ticket;
    std::function<void()> wake;
    bool offered = false;   // woken, not yet tried
    bool had_turn = false;  // tried since it was offered
  };
  // Under the lock: the wake of `it`, offered room unless it was already.
  static std::function<void()> offer(std::deque<Waiter>::iterator it);
  std::deque<Waiter>::iterator find(Ticket t);
  std::mutex m_;
  std::deque<Waiter> waiting_;
  Ticket next_ = 1;
  std::atomic<std::size_t> count_{0};
};

// Bytes held in memory for requests or answers, against a limit; taken and
// given back from any thread.
class ByteBudget {
 public:
  explicit ByteBudget(std::size_t limit) : limit_(limit) {}
  // What is given back wakes the waiters for room.
  void wake_on_give(std::shared_ptr<AnswerRoom> room) { room_ = std::move(room); }
  // Shares the limit with `other` (both must outlive this): what it uses
  // leaves less room here.
  void share_with(const ByteBudget* other) { beside_ = other; }
  // False, taking nothing, when `n` more would pass the limit.
  bool take(std::size_t n) {
    const std::size_t lim = limit();
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (used > lim || n > lim - used) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }
  // Taken whatever the limit says (what is already in memory and must be kept).
  void add(std::size_t n) { used_.fetch_add(n, std::memory_order_relaxed); }
  void give(std::size_t n) {
    used_.fetch_sub(n, std::memory_order_relaxed);
    if (room_ && n > 0) room_->freed();
  }
  bool has_room() const { return used_.load(std::memory_order_relaxed) < limit(); }
  // Whether `n` more would fit now (nothing taken).
  bool has_room_for(std::size_t n) const {
    const std::size_t lim = limit();
    const std::size_t used = used_.load(std::memory_order_relaxed);
    return used <= lim && n <= lim - used;
  }
  std::size_t used() const { return used_.load(std::memory_order_relaxed); }
  // The limit less what the budget it shares with uses.
  std::size_t limit() const { return beside_ ? limit_ - std::min(limit_, beside_->used()) : limit_; }

 private:
  const std::size_t limit_;
  const ByteBudget* beside_ = nullptr;
  std::shared_ptr<AnswerRoom> room_;
  std::atomic<std::size_t> used_{0};
};

// What one request or one answer holds of its connection's budget and of
// the server's, given back when it goes. An event stream's source charges
// from its own thread, so the count is atomic.
class HeldBytes {
 public:
  HeldBytes(std::shared_ptr<ByteBudget> connection, std::shared_ptr<ByteBudget> all)
      : connection_(std::move(connection)), all_(std::move(all)) {}
  ~HeldBytes() { give(held_.load()); }
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;

  bool take(std::size_t n) {
    if (!connection_->take(n)) return false;
    if (!all_->take(n)) {
      connection_->give(n);
      return false;
    }
    held_ += n;
    return true;
  }
  void give(std::size_t n) {
    connection_->give(n);
    all_->give(n);
    held_ -= n;
    process_memory::note_given_back(n);
  }
  void give_all() { give(held_.load()); }
  // Past the connection's budget, within the server's.
  bool take_past_connection(std::size_t n) {
    if (!all_->take(n)) return false;
    connection_->add(n);
    held_ += n;
    return true;
  }
  // Past both budgets: what is in memory already and bounded elsewhere.
  void add(std::size_t n) {
    connection_->add(n);
    all_->add(n);
    held_ += n;
  }
  std::size_t held() const { return held_.load(); }
  const ByteBudget& connection() const { return *connection_; }

 private:
  std::shared_ptr<ByteBudget> connection_;
  std::shared_ptr<ByteBudget> all_;
  std::atomic<std::size_t> held_{0};
};

// What a connection's own state takes beside the bytes it holds for its
// client (as measured: an HTTP/1.1 connection's coroutine frame, buffers and
// timers; an HTTP/2 session's frame buffers and header tables; a stream's
// records in the session and here), counted within the answers' limit while
// it lasts, so that many connections or streams leave less room for answers
// rather than memory outside every budget.
inline constexpr std::size_t kConnectionStateBytes = 8192;
inline constexpr std::size_t kH2SessionStateBytes = 16384;
inline constexpr std::size_t kStreamStateBytes = 2048;

// A connection's state, counted past the budget (the connection cap bounds
// it) from when the connection is taken in until it goes.
class StateHold {
 public:
  StateHold(std::shared_ptr<ByteBudget> all, std::size_t n) : all_(std::move(all)), n_(n) { all_->add(n_); }
  ~StateHold() { all_->give(n_); }
  StateHold(const StateHold&) = delete;
  StateHold& operator=(const StateHold&) = delete;

 private:
  std::shared_ptr<ByteBudget> all_;
  std::size_t n_;
};

// The size of the last answer to each request (route and query) and of each
// route (a smaller one lowers it by half at most): what the next such
// request reserves of the answer budgets before
// its work starts (times kBuildFactor, for what its work holds besides the
// answer while it builds it), so that the work started at once cannot
// together make more than the budgets hold, and whether a quick route may
// still be tried on the connection's thread. A request not seen yet
// reserves its route's last answer when that has room; otherwise (and for
// a route not seen yet) it makes its answer as a trial: one at a time per
// route, in the order they came, with the budget of all when the route is
// not seen yet and that is free, and as a small answer otherwise. So a
// client's first small list is not held back by another client's unread
// large one of the same route, while many different queries of a large
// route build one answer at a time past the budgets, not one each.
class AnswerSizes {
 public:
  std::size_t expected(const Route* route, std::string_view query, std::size_t unseen) const;
  // The last answer to the request; to any request of the route.
  std::optional<std::size_t> known(const Route* route, std::string_view query) const;
  std::optional<std::size_t> route_size(const Route* route) const;
  // Under the lock: false while another trial of `route` is under way (its
  // `owner`, the request, still there: one given up is not waited for) or a
  // request that asked before `owner` still asks; else `take` decides, and
  // a trial taken is under way until its size is noted. One whose `take`
  // failed keeps its place but lets those behind it go until it asks again.
  bool start_trial(const Route* route, const std::shared_ptr<void>& owner, const std::function<bool()>& take);
  // `owner` asks for no trial of `route` any more (its size is known, or it
  // has its room, or it gave up): those behind it need not wait for it.
  // Whether it stood first among those that may go.
  bool withdraw(const Route* route, const std::shared_ptr<void>& owner);
  // `owner`: the trial, if it is one, is over.
  void note(const Route* route, std::string_view query, std::size_t size, const std::shared_ptr<void>& owner);

  // A request that stopped asking for this long is no longer waited for.
  static constexpr std::chrono::milliseconds kTrialPatience{2500};

 private:
  static constexpr std::size_t kMaxRequests = 4096;  // then forgotten, but for the routes'
  struct Asker {
    std::weak_ptr<void> owner;
    std::chrono::steady_clock::time_point last;
    bool stuck = false;  // its own room was not there when it last asked
  };
  struct Trials {
    std::weak_ptr<void> running;
    std::deque<Asker> waiting;
  };
  mutable std::mutex m_;
  std::map<const Route*, std::size_t> by_route_;
  std::map<std::string, std::size_t> by_request_;  // route address and query
  std::map<const Route*, Trials> trials_;
};

// What a request reserves for its answer while its work runs, as a multiple
// of the answer's expected size: the records it read and the text made of
// them are both held until the work returns. The reservation becomes the
// answer's own size once it is built.
inline constexpr std::size_t kBuildFactor = 2;

// A connection's one answer up to this size may be reserved (and held) even
// when the answers of all connections fill their budget: small answers
// (health, refusals, short reads) keep flowing, within the connection cap
// times this.
inline constexpr std::size_t kSmallAnswerBytes = 65536;

// Slots of work that may go to the blocking pool, over both protocols. A
// request that finds none free (or others already waiting) queues its
// connection once; a slot given back goes to the connection that has waited
// longest, not to the one that gave it, and first to one with nothing at
// work (`busy` false: every HTTP/1.1 connection, an HTTP/2 one with no
// request at work), so that a fresh client's read does not queue behind
// connections whose many requests already hold slots. `offer` is called
// from any thread with the slot already taken for it: it must use it or
// give() it on.
class WorkSlots {
 public:
  explicit WorkSlots(std::size_t limit) : limit_(limit) {}
  // A slot at once, when one is free and nobody waits for one.
  bool try_take();
  void wait(std::function<void()> offer, bool busy = false);
  void give();
  std::size_t used() const;

 private:
  mutable std::mutex m_;
  const std::size_t limit_;
  std::size_t used_ = 0;
  std::deque<std::function<void()>> waiting_;       // with nothing at work
  std::deque<std::function<void()>> waiting_busy_;  // with work of theirs under way
};

// Whether a peer reads its answers at the minimum rate: time spent waiting
// on the peer (an answer owed and not yet taken) and the bytes it took in
// that time, judged each time the waits add up to the window.
class WriteRate {
 public:
  using Duration = std::chrono::steady_clock::duration;
  WriteRate(Duration window, std::size_t bytes_per_second, ConnectionControl* control = nullptr)
      : window_(window), rate_(bytes_per_second), control_(control) {}
  // A write to the peer begins: the registry sees it waited on from then,
  // until the peer has taken what the minimum rate asks since (add).
  void waiting_since(std::chrono::steady_clock::time_point began) {
    if (control_ && control_->stalled_since == 0) {
      control_->stalled_since = began.time_since_epoch().count();
      taken_ = 0;
    }
  }
  // True once a whole window was spent for fewer bytes than the rate asks.
  bool add(Duration waited, std::size_t bytes);
  void reset() { waited_ = {}, bytes_ = 0; }

 private:
  Duration window_;
  std::size_t rate_;
  ConnectionControl* control_;
  std::size_t taken_ = 0;  // since the registry's `stalled_since`
  Duration waited_{};
  std::size_t bytes_ = 0;
};

// What the peer of a socket has taken of what was written to it: the
// written bytes less what the system still holds for it. The system's
// buffers take megabytes at once, so the writes alone never wait on a
// reader that falls behind.
class SocketTaken {
 public:
  explicit SocketTaken(int fd) : fd_(fd) {}
  void wrote(std::size_t n) { written_ += n; }
  // All the peer has taken so far.
  std::size_t taken();
  struct Look {
    std::size_t moved;  // taken since the last look
    bool owed;          // the socket holds text for the peer now
  };
  Look look();

 private:
  int fd_;
  std::size_t written_ = 0;
  std::size_t taken_ = 0;   // the most seen taken
  std::size_t looked_ = 0;  // taken at the last look
  bool owed_ = false;
};

// Whether a peer that took `taken` bytes since `since` (steady ticks) up to
// `now` kept up with `rate` bytes a second.
inline bool kept_up(std::size_t taken, std::int64_t since, std::chrono::steady_clock::time_point now,
                    std::size_t rate) {
  const auto waited = now - std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(since));
  return static_cast<double>(taken) >= std::chrono::duration<double>(waited).count() * static_cast<double>(rate);
}

struct Server::Shared {
  Shared(Runtime& rt, std::shared_ptr<const Router> r, ServerLimits l)
      : runtime(rt), router(std::move(r)), limits(l), held(std::make_shared<ByteBudget>(l.max_held_bytes)),
        answers(std::make_shared<ByteBudget>(l.max_held_bytes)),
        states(std::make_shared<ByteBudget>(l.max_held_bytes / 2)), working(l.max_working) {
    answers->share_with(states.get());
    answers->wake_on_give(room);
    states->wake_on_give(room);
  }

  Runtime& runtime;
  std::shared_ptr<const Router> router;
  ServerLimits limits;
  std::shared_ptr<ByteBudget> held;     // what all requests hold: HTTP/2 streams and HTTP/1.1 bodies
  std::shared_ptr<ByteBudget> answers;  // what answers hold from the start of their work until written, both protocols
  // Connections' and streams' own state, up to half the answers' limit: what
  // it takes leaves less room for answers, which cannot crowd it out.
  std::shared_ptr<ByteBudget> states;
  WorkSlots working;                    // requests at work on the pool, both protocols
  // Requests waiting for room in `answers` (and `states`, which shares its
  // limit), both protocols; the budgets outlive the server in what holds them.
  std::shared_ptr<AnswerRoom> room = std::make_shared<AnswerRoom>();
  AnswerSizes answer_sizes;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor;

  std::mutex m;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::shared_ptr<ConnectionControl>> connections;
  bool stopping = false;
  bool listening = true;
  std::function<void()> drained;
  std::function<void()> take_drained();  // under `m`: `drained`, once it is due

  std::atomic<bool> stopping_flag{false};
  std::atomic<std::chrono::steady_clock::rep> stopped_at{0};  // steady-clock ticks, set before `stopping_flag`

  // Registers a connection. At the cap the connection that has been idle,
  // or reading its body, the longest is closed to make room; nullopt when
  // none is either. A server that stops still registers it, so that it is
  // answered and drained like the others.
  std::optional<std::uint64_t> enter(std::shared_ptr<ConnectionControl> control);
  void leave(std::uint64_t id);
  // Closes one connection as a full server does (the one idle the longest
  // first); false when none may go. For an accept that found no descriptor.
  bool make_room();
  // The listener is closed (its backlog taken): from then on the server is
  // drained once the last connection has left.
  void listener_closed();

 private:
  // Under `m`: the connection to close for room, taken out of the registry.
  std::shared_ptr<ConnectionControl> take_for_room();
};

// The path and query of a request target, in origin form ("/a?b") or in
// the absolute form HTTP/1.1 servers must accept ("http://host:port/a?b",
// the scheme in any case); any other target is taken as it stands.
void split_target(std::string_view target, HttpRequest& out);

// What the server does with a request once its head is in: the route and
// whether its body is buffered for it, or the answer given in its place
// (no route, the policy layer, a wrong method, the route's head check, a
// body route whose content type is not JSON). Bodies that are not buffered
// are read past and dropped, except after a refused head check (`end`):
// then none of the body is read and the connection (or stream) ends with
// the answer. `body_follows`: the request carries a body.
struct RequestPlan {
  const Route* route = nullptr;
  std::optional<HttpResponse> answer;
  bool buffer_body = false;
  bool end = false;
};
RequestPlan plan_request(const Server::Shared& shared, const HttpRequest& head, bool body_follows = false);

// Set by the connection when the client a request's work is for has gone
// (its connection closed, its stream reset), from the connection's thread.
// Work on the pool that has not begun is then skipped, work under way may
// stop at its next step (core/client_gone.h), and the wait for it ends at
// once (its answer is dropped when it comes).
class ClientGone {
 public:
  void set();
  bool is_set() const { return set_.load(std::memory_order_acquire); }
  // For a client_gone::Scope around the work.
  const std::atomic<bool>& flag() const { return set_; }
  // `wake` runs once, on set() (at once when already set); one at a time.
  void on_set(std::function<void()> wake);

 private:
  std::atomic<bool> set_{false};
  std::mutex m_;
  std::function<void()> wake_;
};

// The planned answer for one request: inline routes run here, blocking
// routes on the pool; the coroutine resumes on its own executor either way.
// A blocking route whose `gone` is set by the time the pool reaches it is not
// run (its client left; the answer is empty and nobody reads it).
boost::asio::awaitable<HttpResponse> dispatch(Server::Shared& shared, RequestPlan plan, HttpRequest request,
                                              const std::atomic<bool>* gone = nullptr);
// With `gone`: nullopt once the client has gone, without waiting for work
// already under way; `holds` (what the request takes of a budget) is kept
// until that work is over.
boost::asio::awaitable<std::optional<HttpResponse>> dispatch_for(Server::Shared& shared, RequestPlan plan,
                                                                 HttpRequest request,
                                                                 std::shared_ptr<ClientGone> gone,
                                                                 std::shared_ptr<void> holds = nullptr);

// Before the work of `route` starts: reserves in `hold` what its work is
// expected to take (AnswerSizes). False, reserving nothing, while the
// budgets have no room for it; `lone` (the connection holds no other
// answer) lets it pass the connection's own budget, and a small one the
// server's too. `owner` lives as long as the request: a trial given up with
// it is not waited for. `behind`: others wait for room before it
// (AnswerRoom), so only a small reservation may be taken.
bool reserve_answer(Server::Shared& shared, HeldBytes& hold, const Route* route, std::string_view query, bool lone,
                    const std::shared_ptr<void>& owner, bool behind = false);
// The answer is built: `hold` becomes exactly its size and the request's
// size is noted (and its trial, `owner` as reserved, over). False, leaving
// the reservation, when it does not fit and is not to be kept (`keep`: its
// work is done, it is in memory already).
bool settle_answer(Server::Shared& shared, HeldBytes& hold, const Route* route, std::string_view query,
                   std::size_t size, bool lone, bool keep, const std::shared_ptr<void>& owner);
// Whether a quick route is still tried on the connection's thread: not for
// a request whose answer (its last, or its route's) was large, which is
// built on the blocking pool.
bool small_answer(const Server::Shared& shared, const Route& route, std::string_view query);

// Charges what an event stream holds of its text not yet written to `hold`
// (shared with the stream's source, which may outlive the connection).
// False when the source counts nothing itself: the writer then counts each
// chunk it polls until it is written.
bool charge_stream(const HttpResponse& response, const std::shared_ptr<HeldBytes>& hold);
// An HTTP/2 stream's own state, within the states' budget (past it for a
// connection that holds nothing else); false without room.
bool take_stream_state(HeldBytes& state);

// Serves one connection that opened with the HTTP/2 preface; `received`
// holds the bytes already read (the preface and whatever followed).
boost::asio::awaitable<void> serve_h2(boost::asio::ip::tcp::socket socket, std::string received,
                                      std::shared_ptr<Server::Shared> shared,
                                      std::shared_ptr<ConnectionControl> control);

// Bodies (and answers) from this size on leave memory behind that is worth
// handing back to the system once they stop coming; a quick route whose
// answers reach it is built on the blocking pool.
inline constexpr std::uint64_t kLargeBodyBytes = 256 * 1024;

// How long a stopping server lets an answer go on being written, or the
// client's acknowledgement of its end come, before it drops the connection.
inline constexpr std::chrono::seconds kStopLinger{2};

// At a stop, when an answer made at `ready` is dropped unless the client has
// taken it by then: the linger after the stop, or after the answer was made
// when that came later. Bytes that trickle out meanwhile do not move it, so a
// client taking a little now and then cannot hold the stop.
std::chrono::steady_clock::time_point stop_drop_at(const Server::Shared& shared,
                                                   std::chrono::steady_clock::time_point ready);

inline constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

}  // namespace qm::daemon::http
