#include "daemon/http/server.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/client_gone.h"
#include "core/no_wait.h"
#include "core/process_memory.h"
#include "core/text.h"
#include "daemon/http/h1_body.h"
#include "daemon/http/server_shared.h"
#include "daemon/requests/reading.h"

namespace qm::daemon::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using asio::use_awaitable;

namespace {

std::int64_t ticks_now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

}  // namespace

ConnectionControl::ConnectionControl() : idle_since(ticks_now()) {}

bool ConnectionControl::move_to(State to) {
  int s = state.load();
  do {
    if (s == closing) return false;
  } while (!state.compare_exchange_weak(s, to));
  return true;
}

void ConnectionControl::mark_idle() {
  idle_since = ticks_now();
  move_to(idle);
}

bool ConnectionControl::mark_reading() {
  idle_since = ticks_now();
  return move_to(reading);
}

bool ConnectionControl::mark_reading_since(std::int64_t ticks) {
  idle_since = ticks;
  return move_to(reading);
}

bool ConnectionControl::mark_busy() { return move_to(busy); }

void ConnectionControl::set_close(std::function<void()> fn) {
  std::lock_guard lock(close_m_);
  close_ = std::move(fn);
}

void ConnectionControl::close() {
  if (auto fn = way_to(false)) fn();
}

void ConnectionControl::set_stop(std::function<void()> fn) {
  std::lock_guard lock(close_m_);
  stop_ = std::move(fn);
}

void ConnectionControl::stop() {
  if (auto fn = way_to(true)) fn();
}

std::function<void()> ConnectionControl::way_to(bool stop) {
  std::lock_guard lock(close_m_);
  return stop && stop_ ? stop_ : close_;
}

void ClientGone::set() {
  std::function<void()> wake;
  {
    std::lock_guard lock(m_);
    if (set_.exchange(true, std::memory_order_acq_rel)) return;
    wake = std::exchange(wake_, nullptr);
  }
  if (wake) wake();
}

void ClientGone::on_set(std::function<void()> wake) {
  {
    std::lock_guard lock(m_);
    if (!is_set()) {
      wake_ = std::move(wake);
      return;
    }
  }
  wake();
}

namespace {

bool same_owner(const std::weak_ptr<void>& a, const std::shared_ptr<void>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

std::string request_key(const Route* route, std::string_view query) {
  std::string key = std::to_string(reinterpret_cast<std::uintptr_t>(route));
  key.append(" ").append(query);
  return key;
}

}  // namespace

std::size_t AnswerSizes::expected(const Route* route, std::string_view query, std::size_t unseen) const {
  if (const auto n = known(route, query)) return *n;
  return route_size(route).value_or(unseen);
}

std::optional<std::size_t> AnswerSizes::known(const Route* route, std::string_view query) const {
  const std::string key = request_key(route, query);
  std::lock_guard lock(m_);
  if (const auto it = by_request_.find(key); it != by_request_.end()) return it->second;
  return std::nullopt;
}

std::optional<std::size_t> AnswerSizes::route_size(const Route* route) const {
  std::lock_guard lock(m_);
  if (const auto it = by_route_.find(route); it != by_route_.end()) return it->second;
  return std::nullopt;
}

bool AnswerSizes::start_trial(const Route* route, const std::shared_ptr<void>& owner,
                              const std::function<bool()>& take) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(m_);
  Trials& t = trials_[route];
  const auto same = [&](const Asker& a) { return same_owner(a.owner, owner); };
  std::erase_if(t.waiting, [&](const Asker& a) { return a.owner.expired() || now - a.last > kTrialPatience; });
  auto me = std::find_if(t.waiting.begin(), t.waiting.end(), same);
  if (me == t.waiting.end()) me = t.waiting.insert(t.waiting.end(), Asker{owner, now, false});
  me->last = now;
  me->stuck = false;
  // The first that asked and could go when it last asked.
  const auto first = std::find_if(t.waiting.begin(), t.waiting.end(), [](const Asker& a) { return !a.stuck; });
  if (!t.running.expired() || first != me) return false;
  if (!take()) {
    me->stuck = true;  // keeps its place, but the next may go meanwhile
    return false;
  }
  t.waiting.erase(me);
  t.running = owner;
  return true;
}

bool AnswerSizes::withdraw(const Route* route, const std::shared_ptr<void>& owner) {
  std::lock_guard lock(m_);
  const auto it = trials_.find(route);
  if (it == trials_.end()) return false;
  Trials& t = it->second;
  const auto me = std::find_if(t.waiting.begin(), t.waiting.end(),
                               [&](const Asker& a) { return same_owner(a.owner, owner); });
  if (me == t.waiting.end()) return false;
  const bool first = std::find_if(t.waiting.begin(), t.waiting.end(), [](const Asker& a) { return !a.stuck; }) == me;
  t.waiting.erase(me);
  if (t.running.expired() && t.waiting.empty()) trials_.erase(it);
  return first;
}

void AnswerSizes::note(const Route* route, std::string_view query, std::size_t size,
                       const std::shared_ptr<void>& owner) {
  std::lock_guard lock(m_);
  if (const auto it = trials_.find(route); it != trials_.end()) {
    Trials& t = it->second;
    if (owner && same_owner(t.running, owner)) t.running.reset();
    if (t.running.expired() && t.waiting.empty()) trials_.erase(it);
  }
  // A smaller answer lowers what is expected by half at most: a cheap
  // answer (a refusal, an empty page) between large ones of the same
  // request does not let the next large one start as small.
  const auto noted = [size](std::size_t& was, bool fresh) { was = fresh ? size : std::max(size, was / 2); };
  const auto [r, route_fresh] = by_route_.try_emplace(route, size);
  noted(r->second, route_fresh);
  if (by_request_.size() >= kMaxRequests) by_request_.clear();
  const auto [q, request_fresh] = by_request_.try_emplace(request_key(route, query), size);
  noted(q->second, request_fresh);
}

namespace {

// What the work of a request expected to answer `size` reserves: an answer
// larger than all the budget may still be made once nothing else is held.
std::size_t building(const Server::Shared& shared, std::size_t size) {
  const std::size_t all = shared.answers->limit();
  return size >= all / kBuildFactor ? all : size * kBuildFactor;
}

// `more` bytes for `hold`: within both budgets, past the connection's for
// its lone answer, past both for a lone small one.
bool take_answer_bytes(HeldBytes& hold, std::size_t more, std::size_t total, bool lone) {
  if (hold.take(more)) return true;
  if (!lone) return false;
  if (hold.take_past_connection(more)) return true;
  if (total > kSmallAnswerBytes) return false;
  hold.add(more);
  return true;
}

}  // namespace

bool reserve_answer(Server::Shared& shared, HeldBytes& hold, const Route* route, std::string_view query, bool lone,
                    const std::shared_ptr<void>& owner, bool behind) {
  // Behind others waiting for room only a small reservation may be taken.
  const auto take = [&](std::size_t b) { return (!behind || b <= kSmallAnswerBytes) && take_answer_bytes(hold, b, b, lone); };
  if (!route) return take(kSmallAnswerBytes);
  // A request that came while its route was not seen yet asked for a trial;
  // once its size is known, or it has its room, it asks no more, and the
  // trials behind it must not wait for it to give up.
  const auto asks_no_trial = [&](bool result) {
    if (shared.answer_sizes.withdraw(route, owner)) shared.room->freed();
    return result;
  };
  if (const auto n = shared.answer_sizes.known(route, query)) return asks_no_trial(take(building(shared, *n)));
  const auto last = shared.answer_sizes.route_size(route);
  if (last && take(building(shared, *last))) return asks_no_trial(true);
  const std::size_t all = shared.answers->limit();
  return shared.answer_sizes.start_trial(route, owner, [&] {
    return (!last && take(all)) || take(kSmallAnswerBytes);
  });
}

bool settle_answer(Server::Shared& shared, HeldBytes& hold, const Route* route, std::string_view query,
                   std::size_t size, bool lone, bool keep, const std::shared_ptr<void>& owner) {
  if (route) {
    shared.answer_sizes.note(route, query, size, owner);
    shared.room->freed();  // a trial is over, and with it what held the next back
  }
  const std::size_t held = hold.held();
  if (size <= held) {
    hold.give(held - size);
    return true;
  }
  if (take_answer_bytes(hold, size - held, size, lone)) return true;
  // One that had the whole budget to itself is kept, however large, and so
  // is a lone answer while no other is held: what it passes the budget by
  // is held by nothing else, and a refusal would only have it made again.
  const bool alone = lone && shared.answers->used() <= held;
  if (!keep && !alone && !(lone && held >= shared.answers->limit())) return false;
  hold.add(size - held);
  return true;
}

bool small_answer(const Server::Shared& shared, const Route& route, std::string_view query) {
  // A route not seen yet is tried in place: only a size seen sends it to the pool.
  return shared.answer_sizes.expected(&route, query, 0) < kLargeBodyBytes;
}

bool take_stream_state(HeldBytes& state) {
  // The stream limit bounds it on a connection: answers its budget holds
  // hold back the work of more streams, not the streams themselves.
  if (state.take_past_connection(kStreamStateBytes)) return true;
  if (state.connection().used() != 0) return false;
  state.add(kStreamStateBytes);
  return true;
}

bool charge_stream(const HttpResponse& response, const std::shared_ptr<HeldBytes>& hold) {
  if (!response.stream) return false;
  EventStream::Charge charge;
  charge.take = [hold](std::size_t n) {
    return hold->take(n) || (hold->connection().used() == 0 && hold->take_past_connection(n));
  };
  charge.give = [hold](std::size_t n) { hold->give(n); };
  return response.stream->charge_to(std::move(charge));
}

bool WorkSlots::try_take() {
  std::lock_guard lock(m_);
  if (used_ >= limit_ || !waiting_.empty() || !waiting_busy_.empty()) return false;
  ++used_;
  return true;
}

void WorkSlots::wait(std::function<void()> offer, bool busy) {
  {
    std::lock_guard lock(m_);
    if (used_ >= limit_ || !waiting_.empty() || !waiting_busy_.empty()) {
      (busy ? waiting_busy_ : waiting_).push_back(std::move(offer));
      return;
    }
    ++used_;
  }
  offer();
}

void WorkSlots::give() {
  std::function<void()> next;
  {
    std::lock_guard lock(m_);
    auto& from = waiting_.empty() ? waiting_busy_ : waiting_;
    if (from.empty()) {
      --used_;
      return;
    }
    next = std::move(from.front());  // the slot passes on as it is
    from.pop_front();
  }
  next();
}

std::size_t WorkSlots::used() const {
  std::lock_guard lock(m_);
  return used_;
}

AnswerRoom::Ticket AnswerRoom::enqueue(std::function<void()> wake) {
  std::lock_guard lock(m_);
  const Ticket t = next_++;
  waiting_.push_back({t, std::move(wake)});
  count_.store(waiting_.size(), std::memory_order_release);
  return t;
}

std::deque<AnswerRoom::Waiter>::iterator AnswerRoom::find(Ticket t) {
  return std::find_if(waiting_.begin(), waiting_.end(), [t](const Waiter& w) { return w.ticket == t; });
}

std::function<void()> AnswerRoom::offer(std::deque<Waiter>::iterator it) {
  if (it->offered) return nullptr;
  it->offered = true;
  return it->wake;
}

bool AnswerRoom::turn(Ticket t) {
  std::lock_guard lock(m_);
  const auto it = find(t);
  if (it == waiting_.end() || (it != waiting_.begin() && !it->offered)) return false;
  it->offered = false;
  it->had_turn = true;
  return true;
}

void AnswerRoom::pass(Ticket t) {
  std::function<void()> wake;
  {
    std::lock_guard lock(m_);
    auto it = find(t);
    if (it == waiting_.end() || !it->had_turn) return;
    it->had_turn = false;
    if (++it != waiting_.end()) wake = offer(it);
  }
  if (wake) wake();
}

void AnswerRoom::leave(Ticket t) {
  std::function<void()> wake;
  {
    std::lock_guard lock(m_);
    auto it = find(t);
    if (it == waiting_.end()) return;
    // What it took, or did not need, may serve the next.
    const bool goes_on = it == waiting_.begin() || it->had_turn || it->offered;
    it = waiting_.erase(it);
    count_.store(waiting_.size(), std::memory_order_release);
    if (goes_on && it != waiting_.end()) wake = offer(it);
  }
  if (wake) wake();
}

void AnswerRoom::freed() {
  if (!waiting()) return;
  std::function<void()> wake;
  {
    std::lock_guard lock(m_);
    if (!waiting_.empty()) wake = offer(waiting_.begin());
  }
  if (wake) wake();
}

void AnswerRoom::wake_all() {
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(m_);
    for (const Waiter& w : waiting_) wakes.push_back(w.wake);
  }
  for (const auto& wake : wakes) wake();
}

bool WriteRate::add(Duration waited, std::size_t bytes) {
  if (control_) {
    taken_ += bytes;
    const std::int64_t since = control_->stalled_since;
    if (since != 0 && kept_up(taken_, since, std::chrono::steady_clock::now(), rate_)) {
      control_->stalled_since = 0;
      taken_ = 0;
    }
  }
  waited_ += waited;
  bytes_ += bytes;
  if (waited_ < window_) return false;
  const double seconds = std::chrono::duration<double>(waited_).count();
  const bool slow = static_cast<double>(bytes_) < seconds * static_cast<double>(rate_);
  reset();
  return slow;
}

std::size_t SocketTaken::taken() {
  int queued = 0;
  if (::ioctl(fd_, SIOCOUTQ, &queued) != 0) queued = 0;
  taken_ = std::max(taken_, written_ - std::min(written_, static_cast<std::size_t>(std::max(queued, 0))));
  owed_ = queued > 0;
  return taken_;
}

SocketTaken::Look SocketTaken::look() {
  const std::size_t now = taken();
  return {now - std::exchange(looked_, now), owed_};
}

ServerLimits server_limits_from_environment(ServerLimits base) {
  const auto positive = [](const char* name) -> std::optional<std::uint64_t> {
    const auto raw = text::env_trimmed(name);
    if (!raw || raw->size() > 12 || raw->find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    const std::uint64_t v = std::stoull(*raw);
    if (v == 0) return std::nullopt;
    return v;
  };
  const std::pair<const char*, std::chrono::milliseconds*> timeouts[] = {
      {"QUILLMOTE_BOT_HTTP_HEADER_TIMEOUT_MS", &base.header_timeout},
      {"QUILLMOTE_BOT_HTTP_BODY_TIMEOUT_MS", &base.body_timeout},
      {"QUILLMOTE_BOT_HTTP_WRITE_TIMEOUT_MS", &base.write_timeout},
      {"QUILLMOTE_BOT_HTTP_IDLE_TIMEOUT_MS", &base.idle_timeout},
  };
  for (const auto& [name, field] : timeouts) {
    if (const auto v = positive(name)) *field = std::chrono::milliseconds(*v);
  }
  if (const auto v = positive("QUILLMOTE_BOT_HTTP_MIN_WRITE_RATE")) base.min_write_rate = *v;
  return base;
}

std::size_t connections_for_open_files(std::size_t cap, std::uint64_t open_files) {
  // What the daemon needs beside its clients: database, index and log files,
  // the pools' descriptors, model and connector requests.
  constexpr std::uint64_t kReserve = 128;
  const std::uint64_t room = open_files > 2 * kReserve ? open_files - kReserve : open_files / 2;
  return static_cast<std::size_t>(std::min<std::uint64_t>(cap, std::max<std::uint64_t>(room, 1)));
}

ServerLimits fit_to_open_files(ServerLimits limits) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return limits;
  if (files.rlim_cur != files.rlim_max) {
    rlimit raised = files;
    raised.rlim_cur = files.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
  }
  if (files.rlim_cur == RLIM_INFINITY) return limits;
  limits.max_connections = connections_for_open_files(limits.max_connections, files.rlim_cur);
  return limits;
}

namespace {

// How long a client must have left its answers untaken before a full server
// may close it for a newcomer: longer than a reader that keeps up ever
// waits on loopback.
constexpr std::chrono::milliseconds kStalledBeforeEviction{500};

}  // namespace

std::shared_ptr<ConnectionControl> Server::Shared::take_for_room() {
  // The connection idle or in its body the longest makes room (one just
  // accepted, still to send its head, goes last); its leave() finds it
  // gone. With none such, the one whose client has left what it is owed
  // untaken the longest goes: clients that do not read must not shut out
  // those that do.
  auto pick = connections.end();
  for (auto it = connections.begin(); it != connections.end(); ++it) {
    const int state = it->second->state;
    if (state != ConnectionControl::idle && state != ConnectionControl::reading) continue;
    if (pick == connections.end() || it->second->idle_since < pick->second->idle_since) pick = it;
  }
  if (pick == connections.end()) {
    const std::int64_t before = ticks_now() - std::chrono::steady_clock::duration(kStalledBeforeEviction).count();
    std::int64_t oldest = before;
    for (auto it = connections.begin(); it != connections.end(); ++it) {
      const std::int64_t since = it->second->stalled_since;
      if (since == 0 || since > oldest || it->second->state != ConnectionControl::busy) continue;
      oldest = since;
      pick = it;
    }
  }
  if (pick == connections.end()) return nullptr;
  int expected = pick->second->state;
  if (expected == ConnectionControl::closing ||
      !pick->second->state.compare_exchange_strong(expected, ConnectionControl::closing)) {
    return nullptr;
  }
  auto evicted = std::move(pick->second);
  connections.erase(pick);
  return evicted;
}

std::optional<std::uint64_t> Server::Shared::enter(std::shared_ptr<ConnectionControl> control) {
  std::shared_ptr<ConnectionControl> evicted;
  std::optional<std::uint64_t> id;
  {
    std::lock_guard lock(m);
    if (connections.size() >= limits.max_connections) {
      evicted = take_for_room();
      if (!evicted) return std::nullopt;
    }
    id = next_id++;
    connections.emplace(*id, std::move(control));
  }
  if (evicted) evicted->close();
  return id;
}

bool Server::Shared::make_room() {
  std::shared_ptr<ConnectionControl> evicted;
  {
    std::lock_guard lock(m);
    evicted = take_for_room();
  }
  if (!evicted) return false;
  evicted->close();
  return true;
}

std::function<void()> Server::Shared::take_drained() {
  if (!stopping || listening || !connections.empty()) return nullptr;
  return std::exchange(drained, nullptr);
}

void Server::Shared::leave(std::uint64_t id) {
  std::function<void()> done;
  {
    std::lock_guard lock(m);
    connections.erase(id);
    done = take_drained();
  }
  if (done) done();
}

void Server::Shared::listener_closed() {
  std::function<void()> done;
  {
    std::lock_guard lock(m);
    listening = false;
    done = take_drained();
  }
  if (done) done();
}

namespace {

HttpResponse run_route(const Route& route, const HttpRequest& request) {
  try {
    return route.handler(request);
  } catch (const std::exception& e) {
    return internal_error(e.what());
  }
}

// A named coroutine rather than a capturing lambda: g++ 12 destroys a
// coroutine lambda's captures twice.
asio::awaitable<HttpResponse> run_blocking(const Route* route, HttpRequest request, const std::atomic<bool>* gone) {
  if (gone == nullptr) co_return run_route(*route, request);
  if (gone->load()) co_return HttpResponse{};
  const client_gone::Scope scope(*gone);
  co_return run_route(*route, request);
}

// Reads the socket while an event stream is open. The client sends nothing
// more on such a connection, so the end of its input (or an error) means it
// went away; stray bytes are dropped. Lives on the connection's thread.
struct PeerWatch : std::enable_shared_from_this<PeerWatch> {
  explicit PeerWatch(tcp::socket& s) : socket(&s) {}
  tcp::socket* socket;  // valid while `active`
  bool active = true;
  bool gone = false;
  std::function<void()> on_gone;  // set while the stream waits
  std::array<char, 512> scratch{};

  void arm() {
    socket->async_read_some(asio::buffer(scratch), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (!self->active) return;
      if (!ec) return self->arm();
      self->gone = true;
      if (auto wake = std::exchange(self->on_gone, nullptr)) wake();
    });
  }
  void stop() {
    active = false;
    beast::error_code ignored;
    socket->cancel(ignored);
  }
};

// Waits until the stream may have something, or until `until`; false when
// the client went away.
asio::awaitable<bool> wait_ready(EventStream& source, PeerWatch& watch, ConnectionControl* control,
                                 std::chrono::steady_clock::time_point until) {
  if (watch.gone) co_return false;
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, until);
  source.on_ready([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
  watch.on_gone = [timer] { timer->cancel(); };
  if (control) control->stop_wake = [timer] { timer->cancel(); };
  beast::error_code ec;
  co_await timer->async_wait(asio::redirect_error(use_awaitable, ec));
  watch.on_gone = nullptr;
  if (control) control->stop_wake = nullptr;
  co_return !watch.gone;
}

// Status line, fields and the blank line of a plain answer, into `out`.
void write_head(std::string& out, const HttpResponse& res, unsigned version, bool keep_alive) {
  out.clear();
  out.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  out.append(std::to_string(res.status)).append(" ");
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(res.status));
  out.append(reason.data(), reason.size()).append("\r\n");
  if (!res.content_type.empty()) out.append("Content-Type: ").append(res.content_type).append("\r\n");
  for (const auto& [n, v] : res.headers) out.append(n).append(": ").append(v).append("\r\n");
  out.append("Content-Length: ").append(std::to_string(res.body.size())).append("\r\n");
  if (!keep_alive && version != 10) out.append("Connection: close\r\n");
  if (keep_alive && version == 10) out.append("Connection: keep-alive\r\n");
  out.append("\r\n");
}

using TimePoint = std::chrono::steady_clock::time_point;

// The write timeout from now, cut short at `drop_at` (a stop's drop time).
void expire_write(beast::tcp_stream& stream, const ServerLimits& limits, TimePoint drop_at) {
  stream.expires_at(std::min(std::chrono::steady_clock::now() + limits.write_timeout, drop_at));
}

// Writes `bytes` a slice at a time, each within the write timeout and all
// by `drop_at`, judging the time spent waiting on the peer against the
// minimum rate: false when the connection broke or the peer reads too slowly.
// With `taken`, what the peer took of the socket meanwhile is judged, not
// what the writes handed to it.
asio::awaitable<bool> write_paced(beast::tcp_stream& stream, std::string_view bytes, const ServerLimits& limits,
                                  WriteRate& rate, TimePoint drop_at,
                                  const std::function<bool(std::size_t)>* sent = nullptr,
                                  SocketTaken* taken = nullptr) {
  // An event stream's reader is looked at after each slice (`sent`): its
  // slices are smaller, so one that falls behind is seen within the window.
  const std::size_t slice = sent ? 16384 : 65536;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t n = std::min(slice, bytes.size() - at);
    const auto began = std::chrono::steady_clock::now();
    expire_write(stream, limits, drop_at);
    rate.waiting_since(began);
    beast::error_code ec;
    co_await asio::async_write(stream, asio::buffer(bytes.data() + at, n), asio::redirect_error(use_awaitable, ec));
    if (taken && !ec) taken->wrote(n);
    if (ec || rate.add(std::chrono::steady_clock::now() - began, taken ? taken->look().moved : n)) co_return false;
    if (sent && !(*sent)(n)) co_return false;
    at += n;
  }
  co_return true;
}

WriteRate write_rate(const ServerLimits& limits, ConnectionControl* control) {
  return WriteRate(limits.write_timeout, limits.min_write_rate, control);
}

// Until an answer is taken in order, a close (a cut for its reader, the
// write timeout's) resets the connection: what the system still holds for a
// reader that fell behind goes too, or it would trickle out for minutes.
void reset_on_close(int fd, bool reset) {
  const linger how{reset ? 1 : 0, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &how, sizeof how);
}

// How often a writer waiting on its client (or a stream on its source)
// looks at what the client took.
std::chrono::steady_clock::duration taken_period(const ServerLimits& limits) {
  return std::clamp<std::chrono::steady_clock::duration>(limits.write_timeout / 8, std::chrono::milliseconds(10),
                                                         std::chrono::seconds(1));
}

// After the last write of an answer: waits while the socket still holds
// text for the client, judging what it takes against the minimum rate, so
// that a reader the system's buffers took megabytes for at once is cut as
// one the writes wait on is. The looks come quickly at first (a reader that
// keeps up has taken all in a moment). False when the client reads too
// slowly or the drop time came first.
asio::awaitable<bool> wait_until_taken(const ServerLimits& limits, WriteRate& rate, SocketTaken& taken,
                                       TimePoint drop_at) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::chrono::steady_clock::duration pause = std::chrono::milliseconds(1);
  const auto longest = taken_period(limits);
  for (auto looked = std::chrono::steady_clock::now();;) {
    const SocketTaken::Look look = taken.look();
    if (!look.owed) co_return true;
    const auto now = std::chrono::steady_clock::now();
    rate.waiting_since(looked);
    if (rate.add(now - std::exchange(looked, now), look.moved) || now >= drop_at) co_return false;
    timer.expires_at(std::min(now + pause, drop_at));
    pause = std::min(pause * 2, longest);
    beast::error_code ec;
    co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
  }
}

// What the client of an event stream has taken (SocketTaken): the time its
// text sits unread counts against the minimum rate, between chunks as
// while they are written.
struct StreamTaken {
  StreamTaken(int fd, const ServerLimits& limits) : fd(fd), socket(fd), rate(write_rate(limits, nullptr)) {}
  int fd;
  SocketTaken socket;
  WriteRate rate;
  bool owed = false;  // the socket held text at the last look
  TimePoint looked = std::chrono::steady_clock::now();

  // False once a window of the client owing text saw less taken than the rate asks.
  bool keeps_up() {
    const SocketTaken::Look l = socket.look();
    const auto now = std::chrono::steady_clock::now();
    const bool was_owed = std::exchange(owed, l.owed);
    const auto since = std::exchange(looked, now);
    if (!was_owed) {
      rate.reset();
      return true;
    }
    return !rate.add(now - since, l.moved);
  }
  // Until the stream ends in order a close resets the connection.
  void reset_on_close(bool reset) const { http::reset_on_close(fd, reset); }
};

// `hold` counts the stream's text not yet written: the source's own count,
// or each chunk from poll to write when the source keeps none.
asio::awaitable<void> write_stream(beast::tcp_stream& stream, const HttpResponse& res, unsigned version,
                                   const ServerLimits& limits, const std::shared_ptr<HeldBytes>& hold,
                                   TimePoint drop_at, ConnectionControl* control) {
  const bool counted_by_source = charge_stream(res, hold);
  bhttp::response<bhttp::empty_body> head{static_cast<bhttp::status>(res.status), version};
  if (!res.content_type.empty()) head.set(bhttp::field::content_type, res.content_type);
  for (const auto& [n, v] : res.headers) head.set(n, v);
  head.keep_alive(false);
  head.chunked(true);
  bhttp::response_serializer<bhttp::empty_body> sr{head};
  expire_write(stream, limits, drop_at);
  co_await bhttp::async_write_header(stream, sr, use_awaitable);
  WriteRate rate = write_rate(limits, control);
  auto watch = std::make_shared<PeerWatch>(stream.socket());
  struct StopWatch {
    PeerWatch& w;
    ~StopWatch() { w.stop(); }
  } stop_watch{*watch};
  watch->arm();
  StreamTaken taken(stream.socket().native_handle(), limits);
  taken.reset_on_close(true);
  bool too_slow = false;
  const std::function<bool(std::size_t)> sent = [&](std::size_t n) {
    taken.socket.wrote(n);
    return !(too_slow = !taken.keeps_up());
  };
  for (;;) {
    auto poll = res.stream->poll();
    if (poll.state == EventStream::Poll::State::end) break;
    if (poll.state == EventStream::Poll::State::empty) {
      // At a stop it ends once what it held is sent.
      if (drop_at != TimePoint::max() || (control && control->stop_seen)) break;
      if (!taken.keeps_up()) co_return;  // a reader below the minimum rate is cut
      const bool there = co_await wait_ready(*res.stream, *watch, control,
                                             std::chrono::steady_clock::now() + taken_period(limits));
      if (!there) co_return;  // nobody left to write to
      continue;
    }
    const std::size_t size = poll.text.size();
    if (!counted_by_source) hold->add(size);
    // The chunk's frame is written around the text, not put into it: a
    // string grown past its capacity takes twice its size.
    char frame[20];
    const int framed = std::snprintf(frame, sizeof frame, "%zx\r\n", size);
    bool out = co_await write_paced(stream, std::string_view(frame, framed), limits, rate, drop_at, &sent);
    if (out) out = co_await write_paced(stream, poll.text, limits, rate, drop_at, &sent);
    if (out) out = co_await write_paced(stream, "\r\n", limits, rate, drop_at, &sent);
    if (!counted_by_source) hold->give(size);
    if (too_slow || !out) co_return;
    res.stream->written();
  }
  taken.reset_on_close(false);
  expire_write(stream, limits, drop_at);
  co_await asio::async_write(stream, bhttp::make_chunk_last(), use_awaitable);
}

// Writes the answer, all of it by `drop_at`; false when the connection broke
// meanwhile. `scratch` holds the head between requests so a keep-alive
// connection reuses it.
asio::awaitable<bool> write_h1(beast::tcp_stream& stream, const HttpResponse& res, unsigned version, bool keep_alive,
                               const ServerLimits& limits, std::string& scratch,
                               std::shared_ptr<HeldBytes> hold = nullptr, TimePoint drop_at = TimePoint::max(),
                               ConnectionControl* control = nullptr) {
  beast::error_code ec;
  if (res.stream) {
    try {
      co_await write_stream(stream, res, version, limits, hold, drop_at, control);
    } catch (const boost::system::system_error&) {
      co_return false;
    }
    co_return true;
  }
  write_head(scratch, res, version, keep_alive);
  WriteRate rate = write_rate(limits, control);
  if (res.body.size() <= 65536) {
    // One write for a small answer: the head and body leave together.
    const std::array<asio::const_buffer, 2> parts{asio::buffer(scratch), asio::buffer(res.body)};
    expire_write(stream, limits, drop_at);
    rate.waiting_since(std::chrono::steady_clock::now());
    co_await asio::async_write(stream, parts, asio::redirect_error(use_awaitable, ec));
    rate.add({}, scratch.size() + res.body.size());
    co_return !ec;
  }
  // A large answer is judged by what the client took of the socket, until
  // it has taken all (the system's buffers take megabytes at once).
  // (No temporaries in a co_await: g++ 12 mishandles them.)
  const int fd = stream.socket().native_handle();
  SocketTaken taken(fd);
  reset_on_close(fd, true);
  const bool head_out = co_await write_paced(stream, scratch, limits, rate, drop_at, nullptr, &taken);
  if (!head_out) co_return false;
  const bool body_out = co_await write_paced(stream, res.body, limits, rate, drop_at, nullptr, &taken);
  if (!body_out) co_return false;
  const bool out = co_await wait_until_taken(limits, rate, taken, drop_at);
  if (out) reset_on_close(fd, false);
  co_return out;
}

// An answer's drop time: at a stop, the linger from now; none otherwise.
TimePoint drop_time(const Server::Shared& shared) {
  return shared.stopping_flag ? stop_drop_at(shared, std::chrono::steady_clock::now()) : TimePoint::max();
}

asio::awaitable<void> answer_refusal(beast::tcp_stream& stream, const Refusal& refusal, unsigned version,
                                     const Server::Shared& shared, std::string& scratch) {
  co_await write_h1(stream, HttpResponse::text(refusal.status, refusal.text, refusal.content_type), version, false,
                    shared.limits, scratch, nullptr, drop_time(shared));
}

// Ends a connection whose answer went out before all of its input was read:
// the write side closes first and what the peer still sends is read and
// dropped for a moment, so a reset does not destroy the answer.
asio::awaitable<void> close_unread(beast::tcp_stream& stream, ConnectionControl& control) {
  control.mark_idle();
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(std::chrono::seconds(2));
  std::array<char, 4096> scratch{};
  while (!ec) co_await stream.async_read_some(asio::buffer(scratch), asio::redirect_error(use_awaitable, ec));
}

// Watches a connection while its request's work runs: a reset (or an
// error) means the client went away. The end of its input alone does not
// tell a client that closed from one that only half-closed and still reads
// its answer: an HTTP/1.1 one is sent a 100 Continue, which every such
// client takes before its answer, and a socket already closed answers that
// with a reset. Bytes that come are left on the socket for the next
// request, so the first of them ends the watch. Lives on the connection's
// thread.
struct GoneWatch : std::enable_shared_from_this<GoneWatch> {
  GoneWatch(tcp::socket& s, bool may_probe) : socket(&s), may_probe(may_probe) {}
  tcp::socket* socket;  // valid while `active`
  bool may_probe;       // an HTTP/1.1 request: an interim answer may go first
  bool active = true;
  std::shared_ptr<ClientGone> gone = std::make_shared<ClientGone>();

  // Looks at once first: a client that closed right after its request has
  // usually gone before the work would begin.
  void arm() {
    switch (peek()) {
      case Peer::there: return;
      case Peer::gone: return gone->set();
      case Peer::ended:
        if (!may_probe || !still_reads()) gone->set();
        return;  // half-closed: nothing more to watch
      case Peer::quiet: break;
    }
    socket->async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      if (!self->active) return;
      if (ec) return self->gone->set();
      self->arm();
    });
  }
  enum class Peer { there, ended, gone, quiet };
  Peer peek() {
    char c;
    const ssize_t n = ::recv(socket->native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return Peer::there;
    if (n == 0) return Peer::ended;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Peer::quiet;
    return Peer::gone;
  }
  // The client's input ended: whether its socket still takes what is sent.
  // (On loopback a closed peer's reset is in before the send returns.)
  bool still_reads() {
    constexpr std::string_view kProbe = "HTTP/1.1 100 Continue\r\n\r\n";
    const ssize_t n = ::send(socket->native_handle(), kProbe.data(), kProbe.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n != static_cast<ssize_t>(kProbe.size())) return false;
    // Once its end was read, a reset reads as that end again: the socket's
    // error, or its whole close, tells a closed client.
    pollfd p{socket->native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 0) < 0) return false;
    return (p.revents & (POLLERR | POLLHUP)) == 0 && peek() == Peer::ended;
  }
  void stop() {
    active = false;
    beast::error_code ignored;
    socket->cancel(ignored);
  }
};

// A buffered body that would pass the held-bytes budget; the client may send
// it again, since nothing of it was acted on.
Refusal held_budget_refusal() { return Refusal{503, "Too many request bodies are held at once; try again"}; }

// Work whose answer found no room in the answer budgets within the write
// timeout; nothing of it ran.
Refusal answer_budget_refusal() { return Refusal{503, "Too many answers are held at once; try again"}; }

// While an answer is being written: a stop drops it if it has not gone by
// `drop_at` (one begun before the stop has none: the stop's timer cuts it).
struct Answering {
  Answering(ConnectionControl& c, TimePoint drop_at) : control(c) {
    control.answer_drop_at = drop_at == TimePoint::max() ? 0 : drop_at.time_since_epoch().count();
    control.answering = true;
  }
  ~Answering() {
    control.answering = false;
    control.answer_drop_at = 0;
    control.stalled_since = 0;
  }
  ConnectionControl& control;
};

// Reserves the answer's expected size, waiting for room up to the write
// timeout in turn with the other requests of both protocols (AnswerRoom);
// false when none came. A request whose client has gone waits no more: its
// work is skipped, so it makes nothing but what its head decided (a
// half-closed client still reads that), and its connection holds no slot
// while the work of others goes first.
asio::awaitable<bool> wait_for_answer_room(Server::Shared& shared, std::shared_ptr<HeldBytes> hold, const Route* route,
                                           std::string query, std::shared_ptr<ClientGone> gone) {
  const auto left = [&] { return gone && gone->is_set(); };
  const auto reserve = [&](bool behind) { return reserve_answer(shared, *hold, route, query, true, hold, behind); };
  if (left() || reserve(shared.room->waiting())) co_return true;
  if (shared.stopping_flag) co_return false;
  const auto ex = co_await asio::this_coro::executor;
  const auto until = std::chrono::steady_clock::now() + shared.limits.write_timeout;
  auto timer = std::make_shared<asio::steady_timer>(ex, until);
  // Wakes are posted to this thread, so each finds the wait below pending;
  // the timer is this frame's, which goes with its loop.
  const auto wake = [weak = std::weak_ptr<asio::steady_timer>(timer), ex] {
    if (weak.expired()) return;
    asio::post(ex, [weak] {
      if (auto t = weak.lock()) t->cancel();
    });
  };
  AnswerRoom& room = *shared.room;
  struct Leave {
    AnswerRoom& room;
    AnswerRoom::Ticket ticket;
    ~Leave() { room.leave(ticket); }
  } const leave{room, room.enqueue(wake)};
  const AnswerRoom::Ticket ticket = leave.ticket;
  if (gone) gone->on_set(wake);
  bool got = false;
  for (;;) {
    const bool mine = room.turn(ticket);
    if (left() || reserve(!mine)) {
      got = true;
      break;
    }
    if (mine) room.pass(ticket);
    if (shared.stopping_flag || std::chrono::steady_clock::now() >= until) break;
    beast::error_code ec;
    co_await timer->async_wait(asio::redirect_error(use_awaitable, ec));
  }
  // Refused now, it holds the trials behind it no longer (its answer goes
  // on living while the refusal is written).
  if (!got && shared.answer_sizes.withdraw(route, hold)) room.freed();
  co_return got;
}

// The answer every connection gets that the server, stopping, will not serve.
Refusal stopping_refusal() { return Refusal{503, "The daemon is shutting down"}; }

// A stop cut the read short: the client is told, whatever it was sending
// (a head, or nothing yet), and the connection ends.
bool cut_by_stop(const beast::error_code& ec, const Server::Shared& shared) {
  return ec == asio::error::operation_aborted && shared.stopping_flag;
}

// The first bytes of a connection, as far as the HTTP/2 preface reaches.
std::string_view preface_part(const beast::flat_buffer& buffer) {
  const std::string_view got(static_cast<const char*>(buffer.data().data()), buffer.size());
  return got.substr(0, kH2Preface.size());
}

// Takes in what the socket holds already, without waiting.
void take_waiting(tcp::socket& socket, beast::flat_buffer& buffer) {
  for (std::size_t taken = 0; taken < 65536;) {
    auto room = buffer.prepare(4096);
    const ssize_t n = ::recv(socket.native_handle(), room.data(), room.size(), MSG_DONTWAIT);
    if (n <= 0) return;
    buffer.commit(static_cast<std::size_t>(n));
    taken += static_cast<std::size_t>(n);
  }
}

asio::awaitable<void> refuse_at_stop(beast::tcp_stream& stream, ConnectionControl& control,
                                     const Server::Shared& shared, std::string& scratch) {
  const Refusal stopping = stopping_refusal();
  co_await answer_refusal(stream, stopping, 11, shared, scratch);
  co_await close_unread(stream, control);
}

struct LargeRequestNote {
  bool large;
  ~LargeRequestNote() {
    if (large) process_memory::note_large_request();
  }
};

HttpRequest request_head(const bhttp::request_parser<bhttp::empty_body>& parser) {
  const auto& msg = parser.get();
  HttpRequest request;
  request.method = std::string(msg.method_string());
  split_target(msg.target(), request);
  for (const auto& f : msg) request.headers.add(std::string(f.name_string()), std::string(f.value()));
  return request;
}

// The first bytes decide the protocol: the HTTP/2 preface, or HTTP/1.1.
asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<Server::Shared> shared) {
  auto control = std::make_shared<ConnectionControl>();
  auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
  std::weak_ptr<beast::tcp_stream> weak = stream;
  auto ex = stream->get_executor();
  control->set_close([weak, ex] {
    asio::post(ex, [weak] {
      if (auto s = weak.lock()) {
        beast::error_code ignored;
        s->socket().shutdown(tcp::socket::shutdown_both, ignored);
        s->socket().close(ignored);
      }
    });
  });
  // At a stop an idle connection's read is cut short, and so is a body
  // still coming in (nothing of its request ran); the loop answers either.
  // An event stream waiting on its source is woken to end.
  control->set_stop([weak, ex, ctl = std::weak_ptr<ConnectionControl>(control)] {
    asio::post(ex, [weak, ctl] {
      auto s = weak.lock();
      auto c = ctl.lock();
      if (!s || !c) return;
      c->stop_seen = true;
      if (c->state == ConnectionControl::idle || c->state == ConnectionControl::reading) {
        s->cancel();
      } else if (c->stop_wake) {
        c->stop_wake();
      }
    });
  });
  const auto id = shared->enter(control);
  if (!id) co_return;  // over the cap with nothing to make room: the socket closes here
  struct Leave {
    std::shared_ptr<Server::Shared> s;
    std::uint64_t id;
    ~Leave() { s->leave(id); }
  } leave{shared, *id};
  const StateHold state(shared->states, kConnectionStateBytes);

  const ServerLimits& limits = shared->limits;
  auto answers = std::make_shared<ByteBudget>(limits.max_connection_held_bytes);
  beast::flat_buffer buffer;
  beast::error_code ec;
  std::string scratch;

  // A new connection has the header limit, counted from now, for its first
  // head; the preface check reads within it.
  stream->expires_after(limits.header_timeout);
  while (buffer.size() < kH2Preface.size()) {
    if (!shared->stopping_flag) {
      const std::size_t n =
          co_await stream->async_read_some(buffer.prepare(4096), asio::redirect_error(use_awaitable, ec));
      buffer.commit(n);
    }
    if (shared->stopping_flag && (!ec || cut_by_stop(ec, *shared))) {
      // Stopping: what has come already decides; nothing more is waited for.
      // A client part-way into the HTTP/2 preface would not read an HTTP/1.1
      // answer; a whole preface goes to the HTTP/2 session, which refuses.
      take_waiting(stream->socket(), buffer);
      if (preface_part(buffer) == kH2Preface) break;
      if (buffer.size() == 0 || !kH2Preface.starts_with(preface_part(buffer))) {
        co_await refuse_at_stop(*stream, *control, *shared, scratch);
      }
      co_return;
    }
    if (ec) co_return;
    if (!kH2Preface.starts_with(preface_part(buffer))) break;
  }
  if (preface_part(buffer) == kH2Preface) {
    stream->expires_never();
    control->set_stop(nullptr);  // the HTTP/2 session sets its own way, if any
    std::string received(static_cast<const char*>(buffer.data().data()), buffer.size());
    co_await serve_h2(stream->release_socket(), std::move(received), shared, control);
    co_return;
  }

  for (bool first = true;; first = false) {
    if (!first) {
      control->mark_idle();
      if (shared->stopping_flag) co_return co_await refuse_at_stop(*stream, *control, *shared, scratch);
      if (buffer.size() == 0) {
        stream->expires_after(limits.idle_timeout);
        const std::size_t n =
            co_await stream->async_read_some(buffer.prepare(4096), asio::redirect_error(use_awaitable, ec));
        if (ec) {
          if (cut_by_stop(ec, *shared)) co_await refuse_at_stop(*stream, *control, *shared, scratch);
          co_return;
        }
        buffer.commit(n);
      }
      stream->expires_after(limits.header_timeout);
    }
    bhttp::request_parser<bhttp::empty_body> head;
    head.body_limit(boost::none);  // each route's own limit applies once it is known
    co_await bhttp::async_read_header(*stream, buffer, head, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      if (cut_by_stop(ec, *shared)) co_return co_await refuse_at_stop(*stream, *control, *shared, scratch);
      if (ec != beast::error::timeout && ec != bhttp::error::end_of_stream && ec != asio::error::operation_aborted) {
        HttpResponse bad = HttpResponse::text(400, "Bad Request", daemon::kRefusalContentType);
        co_await write_h1(*stream, bad, 11, false, limits, scratch, nullptr, drop_time(*shared));
      }
      co_return;
    }
    if (!control->mark_reading()) co_return;  // closed to make room just now
    const unsigned version = head.get().version();
    bool keep_alive = head.get().keep_alive();

    HttpRequest request = request_head(head);
    // Noted when the request is done, however it ends.
    LargeRequestNote large{head.content_length().value_or(0) >= kLargeBodyBytes || head.chunked()};
    RequestPlan plan = plan_request(*shared, request, !head.is_done());
    if (plan.end) {
      // Nothing of the body is read for an answer the head alone decided.
      control->mark_busy();
      if (!co_await write_h1(*stream, *plan.answer, version, false, limits, scratch, nullptr, drop_time(*shared))) {
        co_return;
      }
      co_return co_await close_unread(*stream, *control);
    }
    auto hold = std::make_shared<BodyHold>(shared->held);
    const BodyResult body = co_await read_body(*stream, buffer, head, plan, request, *hold, version, limits);
    stream->expires_never();
    if (!control->mark_busy()) co_return;  // closed to make room while its body came
    // The refusal is decided first and sent after the switch: g++ 12
    // mishandles temporaries in a co_await, and co_await in a switch case.
    std::optional<Refusal> refused;
    // A body the stop cut short: refused with the stop's text.
    if (body.outcome == BodyOutcome::gone && control->stop_seen) {
      co_return co_await refuse_at_stop(*stream, *control, *shared, scratch);
    }
    switch (body.outcome) {
      case BodyOutcome::read: break;
      case BodyOutcome::gone: co_return;
      case BodyOutcome::too_large: refused = daemon::body_too_large(); break;
      case BodyOutcome::over_budget: refused = held_budget_refusal(); break;
      case BodyOutcome::failed:
        // Only a route that reads its body answers for it; any other answer
        // was decided by the head alone and stands.
        if (plan.buffer_body) refused = daemon::body_not_received(body.transport_error);
        keep_alive = false;
        break;
      case BodyOutcome::skipped: keep_alive = false; break;
    }
    if (refused) {
      co_await answer_refusal(*stream, *refused, version, *shared, scratch);
      co_return co_await close_unread(*stream, *control);
    }

    // Work on the pool is given up, and the slot given back, as soon as the
    // client goes.
    // (No temporaries in the co_await below: g++ 12 mishandles them.)
    std::shared_ptr<GoneWatch> watch;
    std::shared_ptr<ClientGone> gone;
    if (plan.route && plan.route->execution != Execution::inline_) {
      // Only a client whose whole request came is asked whether it still reads.
      watch = std::make_shared<GoneWatch>(stream->socket(), version == 11 && body.outcome == BodyOutcome::read);
      watch->arm();
      gone = watch->gone;
    }
    // The answer is counted from the start of its work until it is written;
    // work whose answer has no room waits for it, and is refused in the end.
    const Route* route = plan.route;
    const std::string query = request.query;
    const std::string request_method = request.method;
    auto answer_hold = std::make_shared<HeldBytes>(answers, shared->answers);
    if (route && route->execution != Execution::inline_ &&
        !co_await wait_for_answer_room(*shared, answer_hold, route, query, gone)) {
      if (watch) watch->stop();
      // Nothing of it ran: at a stop it is the stop's refusal.
      const Refusal no_room = shared->stopping_flag ? stopping_refusal() : answer_budget_refusal();
      co_await answer_refusal(*stream, no_room, version, *shared, scratch);
      co_return co_await close_unread(*stream, *control);
    }
    std::shared_ptr<void> holds = hold;
    std::optional<HttpResponse> answer =
        co_await dispatch_for(*shared, std::move(plan), std::move(request), std::move(gone), std::move(holds));
    if (watch) watch->stop();
    if (!answer) co_return;
    HttpResponse& response = *answer;
    hold.reset();
    // A GET answer that found no room is not sent: the client may ask again.
    const bool keep = request_method != "GET" && request_method != "HEAD";
    const std::size_t size = response.stream ? 0 : response.body.size();  // a stream's text is counted as it comes
    if (!settle_answer(*shared, *answer_hold, route, query, size, true, keep || response.stream, answer_hold)) {
      const Refusal no_room = answer_budget_refusal();
      co_await answer_refusal(*stream, no_room, version, *shared, scratch);
      co_return co_await close_unread(*stream, *control);
    }
    large.large = large.large || response.body.size() >= kLargeBodyBytes;
    const bool again = keep_alive && !response.stream && !shared->stopping_flag;
    // At a stop an answer the client has not taken by its drop time is cut,
    // however it trickles out.
    const TimePoint drop_at = drop_time(*shared);
    const Answering answering{*control, drop_at};
    if (!co_await write_h1(*stream, response, version, again, limits, scratch, answer_hold, drop_at, control.get()))
      co_return;
    if (!response.stream) answer_hold->give_all();  // a stream's source gives back its own
    if (body.outcome == BodyOutcome::skipped || body.outcome == BodyOutcome::failed) {
      co_return co_await close_unread(*stream, *control);
    }
    if (!again) {
      stream->socket().shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
  }
}

void spawn_connection(tcp::socket socket, const std::shared_ptr<Server::Shared>& shared) {
  beast::error_code ec;
  ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
  socket.set_option(tcp::no_delay(true), ec);
  auto ex = socket.get_executor();
  asio::co_spawn(ex, serve_connection(std::move(socket), shared), [](std::exception_ptr) {});
}

asio::awaitable<void> accept_loop(std::shared_ptr<Server::Shared> shared) {
  auto& acceptor = *shared->acceptor;
  for (;;) {
    beast::error_code ec;
    tcp::socket socket(shared->runtime.next_connection_io());
    co_await acceptor.async_accept(socket, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      // Out of descriptors: room is made as at the connection cap, so the
      // client waiting is taken in once the close has run; other errors (or
      // nothing to close) pause instead of spinning on the same error.
      const bool no_descriptors =
          ec == asio::error::no_descriptors || ec == std::errc::too_many_files_open_in_system;
      const bool room = no_descriptors && shared->make_room();
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(room ? 2 : 20));
      co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
      continue;
    }
    spawn_connection(std::move(socket), shared);
  }
}

Result<tcp::acceptor> bind_one(asio::io_context& io, const tcp::endpoint& ep) {
  const int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::runtime(std::system_category().message(errno));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(fd);
    return Error::runtime(std::system_category().message(err));
  }
  // A strand: the daemon runs this loop on two threads, and a close must
  // never run beside the accept loop's own use of the acceptor.
  tcp::acceptor acceptor(asio::make_strand(io));
  beast::error_code ec;
  acceptor.assign(ep.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return Error::runtime(ec.message());
  }
  return acceptor;
}

// Closes the listener on its strand; what is posted keeps the shared state
// alive until it has run, or until the loop that would run it is destroyed.
// With `answer_backlog`, the connections the system has completed but the
// loop not yet taken are taken first, so that each is answered (a stopping
// server refuses them) rather than reset by the close.
void post_close(const std::shared_ptr<Server::Shared>& shared, bool answer_backlog = false) {
  if (!shared->acceptor) return shared->listener_closed();
  asio::post(shared->acceptor->get_executor(), [shared, answer_backlog] {
    beast::error_code ec;
    auto& acceptor = *shared->acceptor;
    if (answer_backlog && acceptor.is_open()) {
      acceptor.non_blocking(true, ec);
      for (;;) {
        tcp::socket socket(shared->runtime.next_connection_io());
        acceptor.accept(socket, ec);
        if (ec) break;
        spawn_connection(std::move(socket), shared);
      }
    }
    acceptor.close(ec);
    shared->listener_closed();
  });
}

}  // namespace

void split_target(std::string_view target, HttpRequest& out) {
  out.path.clear();
  for (const std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (target.size() < scheme.size() || !beast::iequals(target.substr(0, scheme.size()), scheme)) continue;
    // Absolute form: the authority goes (the Host field is not read either)
    // and an empty path is "/".
    const std::string_view rest = target.substr(scheme.size());
    const auto end = rest.find_first_of("/?");
    target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (target.empty() || target.front() == '?') out.path = "/";
    break;
  }
  const auto q = target.find('?');
  out.path += target.substr(0, q);
  out.query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
}

RequestPlan plan_request(const Server::Shared& shared, const HttpRequest& head, bool body_follows) {
  Router::Match m = shared.router->match(head, body_follows);
  if (m.answer) return {nullptr, std::move(m.answer), false, m.refused_head};
  if (!m.route->handler.reads_body()) return {m.route, std::nullopt, false};
  if (auto refused = daemon::check_content_type(head.headers.get("content-type"))) {
    return {nullptr, HttpResponse::text(refused->status, refused->text, refused->content_type), false};
  }
  return {m.route, std::nullopt, true};
}

namespace {

// The answer when it can be had on the connection's thread: a planned one,
// an inline route, or a quick one that did not have to wait.
std::optional<HttpResponse> answer_in_place(const Server::Shared& shared, RequestPlan& plan,
                                            const HttpRequest& request) {
  if (plan.answer) return std::move(*plan.answer);
  const Route& route = *plan.route;
  if (route.execution == Execution::inline_) return run_route(route, request);
  // A large answer is built on the pool: the connection's thread serves others.
  if (route.execution == Execution::quick && small_answer(shared, route, request.query)) {
    no_wait::Scope scope;
    HttpResponse response = run_route(route, request);
    if (!scope.refused()) return response;
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<HttpResponse> dispatch(Server::Shared& shared, RequestPlan plan, HttpRequest request,
                                       const std::atomic<bool>* gone) {
  if (auto answer = answer_in_place(shared, plan, request)) co_return std::move(*answer);
  co_return co_await asio::co_spawn(shared.runtime.blocking_pool(), run_blocking(plan.route, std::move(request), gone),
                                    use_awaitable);
}

// Whichever comes first wakes the wait: a slot of work, the answer, or the
// client going. (Outside the anonymous namespace: a coroutine frame holds it.)
struct PoolWait {
  explicit PoolWait(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  std::optional<HttpResponse> response;
  bool granted = false;    // a slot of work was handed over
  bool abandoned = false;  // the client went first: a slot handed over later goes on
};

asio::awaitable<std::optional<HttpResponse>> dispatch_for(Server::Shared& shared, RequestPlan plan,
                                                          HttpRequest request, std::shared_ptr<ClientGone> gone,
                                                          std::shared_ptr<void> holds) {
  if (!gone) co_return co_await dispatch(shared, std::move(plan), std::move(request));
  if (auto answer = answer_in_place(shared, plan, request)) co_return std::move(answer);
  if (gone->is_set()) co_return std::nullopt;
  const Route* route = plan.route;
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto waiting = std::make_shared<PoolWait>(ex);
  gone->on_set([waiting, ex] { asio::post(ex, [waiting] { waiting->timer.cancel(); }); });
  // A slot of work, in turn with the other connections of both protocols.
  // (The runtime's threads are joined before the server goes, so `slots`
  // outlives what is posted here.)
  WorkSlots* slots = &shared.working;
  if (!slots->try_take()) {
    slots->wait([waiting, ex, slots] {
      asio::post(ex, [waiting, slots] {
        if (waiting->abandoned) return slots->give();
        waiting->granted = true;
        waiting->timer.cancel();
      });
    });
    beast::error_code ec;
    co_await waiting->timer.async_wait(asio::redirect_error(use_awaitable, ec));
    if (!waiting->granted) {
      waiting->abandoned = true;
      co_return std::nullopt;
    }
    waiting->timer.expires_at(asio::steady_timer::time_point::max());
    if (gone->is_set()) {
      slots->give();
      co_return std::nullopt;
    }
  }
  // The router (and so `route`) and what the request holds stay until the
  // work is over, however long the connection has been gone.
  asio::post(shared.runtime.blocking_pool(), [router = shared.router, route, request = std::move(request), gone,
                                              holds = std::move(holds), waiting, ex, slots]() mutable {
    struct Give {
      WorkSlots* slots;
      ~Give() { slots->give(); }
    } give{slots};
    if (gone->is_set()) return;
    const client_gone::Scope scope(gone->flag());
    HttpResponse response = run_route(*route, request);
    asio::post(ex, [waiting, response = std::move(response)]() mutable {
      waiting->response = std::move(response);
      waiting->timer.cancel();
    });
  });
  beast::error_code ec;
  co_await waiting->timer.async_wait(asio::redirect_error(use_awaitable, ec));
  co_return std::move(waiting->response);
}

Server::Server(Runtime& runtime, std::shared_ptr<const Router> router, ServerLimits limits)
    : shared_(std::make_shared<Shared>(runtime, std::move(router), limits)) {}

Server::~Server() { post_close(shared_); }

Result<BoundAddress> Server::bind(const std::string& host, std::uint16_t port) {
  std::vector<tcp::endpoint> candidates;
  beast::error_code ec;
  const auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    candidates.emplace_back(literal, port);
  } else {
    tcp::resolver resolver(shared_->runtime.io());
    auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec) return Error::runtime(ec.message());
    for (const auto& r : results) candidates.push_back(r.endpoint());
  }
  if (candidates.empty()) return Error::runtime("could not resolve to any address");
  std::optional<Error> last;
  for (const auto& ep : candidates) {
    auto acceptor = bind_one(shared_->runtime.io(), ep);
    if (!acceptor.ok()) {
      last = acceptor.error();
      continue;
    }
    const auto local = acceptor->local_endpoint(ec);
    shared_->acceptor.emplace(std::move(acceptor).value());
    BoundAddress bound;
    bound.port = local.port();
    bound.loopback = local.address().is_loopback();
    bound.endpoint = local.address().to_string() + ":" + std::to_string(local.port());
    if (local.address().is_v6()) bound.endpoint = "[" + local.address().to_string() + "]:" + std::to_string(local.port());
    return bound;
  }
  return *last;
}

void Server::start() {
  if (!shared_->acceptor) return;
  asio::co_spawn(shared_->acceptor->get_executor(), accept_loop(shared_), asio::detached);
}

void Server::shutdown(std::function<void()> drained) {
  std::vector<std::shared_ptr<ConnectionControl>> idle, busy;
  {
    std::lock_guard lock(shared_->m);
    shared_->stopping = true;
    shared_->stopped_at = std::chrono::steady_clock::now().time_since_epoch().count();
    shared_->stopping_flag = true;
    shared_->drained = std::move(drained);
    for (auto& [id, c] : shared_->connections) {
      (c->state == ConnectionControl::idle ? idle : busy).push_back(c);
    }
  }
  // `drained` is called once the listener is closed and the last
  // connection, those of its backlog included, has left.
  post_close(shared_, true);
  shared_->room->wake_all();  // requests waiting for answer room are refused
  for (auto& c : idle) c->stop();
  for (auto& c : busy) c->stop();  // an HTTP/2 session ends with its GOAWAY; a busy HTTP/1.1 one is left to finish
  // An HTTP/1.1 answer begun before the stop and still unread at its drop
  // time is dropped (its work is done), so the stop does not wait out the
  // write timeout for it; one begun since keeps its own drop time.
  auto timer = std::make_shared<asio::steady_timer>(shared_->runtime.io(), kStopLinger);
  timer->async_wait([timer, busy = std::move(busy)](beast::error_code) {
    for (const auto& c : busy) {
      if (c->answering && c->answer_drop_at == 0) c->close();
    }
  });
}

std::chrono::steady_clock::time_point stop_drop_at(const Server::Shared& shared,
                                                   std::chrono::steady_clock::time_point ready) {
  const std::chrono::steady_clock::time_point stopped{std::chrono::steady_clock::duration(shared.stopped_at.load())};
  return std::max(stopped, ready) + kStopLinger;
}

std::size_t Server::connection_count() const {
  std::lock_guard lock(shared_->m);
  return shared_->connections.size();
}

}  // namespace qm::daemon::http
