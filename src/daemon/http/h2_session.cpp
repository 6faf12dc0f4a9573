// Cleartext HTTP/2 with nghttp2's server session: a reader coroutine feeds
// the session, a writer coroutine drains it, and every request runs through
// the shared dispatch as its own coroutine. All three share the connection's
// thread (a connection lives on one single-threaded loop), so the session is
// never touched from two threads at once. The windows are opened as data
// arrives, so what streams may keep of their requests is bounded by byte
// budgets instead, per connection and for all of them; answers not yet sent
// have budgets of their own. A request starts only once the client's windows
// let its answer move and within limits of work at once, since its answer is
// made whole before its size is known; a stream counts against the stream
// limit until its work ends, reset or not. What waits on the client past the
// write timeout is reset. The connection ends with a GOAWAY naming the last
// stream it serves; streams after it are refused.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/process_memory.h"
#include "daemon/http/server_shared.h"
#include "daemon/requests/reading.h"

namespace qm::daemon::http {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;

namespace {

// Streams open or still at work, per connection: new ones past it are refused.
constexpr std::uint32_t kMaxStreams = 100;
// Requests of one connection whose work may go to the pool, at work at once.
constexpr std::size_t kMaxWorking = 8;
// How long a closing connection waits for the answer to its GOAWAY's PING,
// and reads after its last write, so that what the client sends meanwhile
// does not reset what it has yet to read.
constexpr auto kLinger = kStopLinger;
// A client that declared a small body and was answered from the head may
// send it for this long (half the head and body timeouts where those are
// shorter) before its stream is reset: a reset at once reaches some clients
// before they have sent what they had, and they report it as an error.
// Other unwanted bodies are reset as soon as the answer is out.
constexpr auto kUnwantedBodyGrace = std::chrono::seconds(1);
constexpr std::size_t kSmallDeclaredBody = 64u << 10;
// How often a stopping connection looks at its drop times.
constexpr auto kStopSweep = std::chrono::milliseconds(100);
constexpr std::uint8_t kGoawayPing[8] = {'q', 'm', 'g', 'o', 'a', 'w', 'a', 'y'};

// A GET answer larger than the answer budget of all connections.
HttpResponse answer_too_large(std::size_t size, std::size_t limit) {
  return HttpResponse::text(507,
                            "The answer is too large to send over HTTP/2: " + std::to_string(size) +
                                " bytes, more than the " + std::to_string(limit) +
                                " bytes held for answers at once; ask for fewer records",
                            daemon::kRefusalContentType);
}

struct H2Stream {
  H2Stream(std::shared_ptr<ByteBudget> connection, std::shared_ptr<ByteBudget> all,
           std::shared_ptr<ByteBudget> connection_answers, std::shared_ptr<ByteBudget> all_answers,
           std::shared_ptr<ByteBudget> states)
      : held(std::move(connection), std::move(all)), answer(connection_answers, std::move(all_answers)),
        state(std::move(connection_answers), std::move(states)) {}

  HeldBytes held;
  HeldBytes answer;  // the answer's body, reserved before its work starts, until the stream goes
  HeldBytes state;   // the stream's own records, with the answers
  std::shared_ptr<HeldBytes> stream_text;  // an event stream's text not yet written
  bool counted_by_source = false;          // the event stream's source counts its own text
  std::size_t pending_counted = 0;         // of `pending`, counted here
  const Route* route = nullptr;  // and the query: where the answer's size is noted
  std::string query;
  std::size_t body_held = 0;  // of `held`, the body's buffer
  bool refused = false;       // reset for the budget; nothing more is kept
  HttpRequest request;
  std::optional<RequestPlan> plan;  // once the head is in
  std::size_t received = 0;         // body bytes, kept or not
  bool body_over = false;
  HttpResponse response;
  std::size_t sent = 0;       // of response.body
  std::string pending;        // event-stream text, handed to the session up to `pending_at`
  std::size_t pending_at = 0;
  bool finished = false;      // event stream ended
  bool waiting = false;       // a wake-up is registered
  bool safe = false;          // GET or HEAD: nothing it does needs keeping
  bool started = false;       // its work began
  bool working = false;       // its work has not ended
  bool orphan = false;        // gone while at work: counted against the stream limit
  bool counted = false;       // its work counts against the limits of work at once
  bool complete = false;      // the request is all in
  bool head_in = false;       // END_HEADERS came
  bool answering = false;     // an answer was submitted
  bool reset_when_sent = false;  // answered from its head: the rest of the request is not wanted
  bool waits_for_room = false;   // no room yet for what its answer is expected to take
  Clock::time_point begun = Clock::now();  // its HEADERS began
  Clock::time_point head_at{};             // its head ended
  std::optional<Clock::time_point> answer_out;  // answered from its head: when that answer had gone
  Clock::time_point ready_at{};                 // its answer was submitted
  bool small_body_declared = false;             // a content-length within kSmallDeclaredBody
  std::atomic<bool> gone{false};  // closed or reset: its work is not wanted (read on the pool)
  // Waiting on the client since: to be started, or with answer bytes to send.
  bool stalled = false;
  Clock::time_point stalled_since{};
};

class H2Connection : public std::enable_shared_from_this<H2Connection> {
 public:
  H2Connection(tcp::socket socket, std::shared_ptr<Server::Shared> shared, std::shared_ptr<ConnectionControl> control)
      : socket_(std::move(socket)), shared_(std::move(shared)), control_(std::move(control)),
        wake_(socket_.get_executor()), idle_timer_(socket_.get_executor()), sweep_timer_(socket_.get_executor()),
        held_(std::make_shared<ByteBudget>(shared_->limits.max_connection_held_bytes)),
        answers_(std::make_shared<ByteBudget>(shared_->limits.max_connection_held_bytes)) {
    wake_.expires_at(asio::steady_timer::time_point::max());
  }
  ~H2Connection() {
    leave_room();
    if (session_) nghttp2_session_del(session_);
  }

  bool init() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_frame_callback(cbs, &H2Connection::on_begin_frame);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &H2Connection::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Connection::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Connection::on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Connection::on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Connection::on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &H2Connection::on_frame_send);
    const int rc = nghttp2_session_server_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    if (rc != 0) return false;
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams}};
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1) == 0;
  }

  asio::awaitable<void> run(std::string received) {
    auto self = shared_from_this();
    const auto goaway = [weak = std::weak_ptr<H2Connection>(self), ex = socket_.get_executor()] {
      asio::post(ex, [weak] {
        if (auto c = weak.lock()) c->begin_goaway();
      });
    };
    control_->set_close(goaway);
    // A stop reaches a busy connection too, whose writer may be stuck on a
    // client that does not read.
    control_->set_stop(goaway);
    if (!feed(received)) co_return close();
    arm_sweep();
    asio::co_spawn(socket_.get_executor(), writer(self), [](std::exception_ptr) {});
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);
    for (;;) {
      arm_idle_timer();
      // Waits for input, then reads it into the thread's buffer: a waiting
      // connection holds no read buffer of its own (hundreds may wait).
      co_await socket_.async_wait(tcp::socket::wait_read, asio::redirect_error(use_awaitable, ec));
      idle_timer_.cancel();
      if (ec) break;
      thread_local std::array<char, 16384> buf;
      const std::size_t n = socket_.read_some(asio::buffer(buf), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
      if (ec || !feed(std::string_view(buf.data(), n))) break;
    }
    close();
  }

 private:
  static H2Connection& self(void* user) { return *static_cast<H2Connection*>(user); }

  bool feed(std::string_view bytes) {
    const auto rc = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    // Streams that came after the GOAWAY: refused now that the session
    // knows their ids (a reset of a stream it has not seen is dropped).
    for (const auto id : std::exchange(late_, {})) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
    }
    update_state();
    notify();
    return rc >= 0;
  }

  void notify() { wake_.cancel(); }

  // What the registry sees: busy while an answer is owed (a request all in,
  // at work or answered), reading while requests are still coming in (since
  // the oldest began: a full server may close it as an idle one), idle
  // otherwise.
  void update_state() {
    if (closed_) return;
    note_stall();
    bool owed = orphans_ > 0;
    std::optional<Clock::time_point> oldest;
    for (const auto& [id, s] : streams_) {
      if (s->refused) continue;
      if (s->complete || s->answering) {
        owed = true;
        break;
      }
      if (!oldest || s->begun < *oldest) oldest = s->begun;
    }
    if (owed) {
      control_->mark_busy();
    } else if (oldest) {
      control_->mark_reading_since(oldest->time_since_epoch().count());
    } else if (control_->state != ConnectionControl::idle) {
      control_->mark_idle();
    }
  }

  void arm_idle_timer() {
    if (!streams_.empty() || goaway_) return;
    control_->mark_idle();
    idle_timer_.expires_after(shared_->limits.idle_timeout);
    idle_timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto c = weak.lock()) c->close();
    });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    if (reset_on_close_) {
      // What the system still holds for a client that does not read goes
      // too, or it would trickle out for minutes.
      socket_.set_option(asio::socket_base::linger(true, 0), ignored);
    } else {
      socket_.shutdown(tcp::socket::shutdown_both, ignored);
    }
    socket_.close(ignored);
    idle_timer_.cancel();
    sweep_timer_.cancel();
    for (auto& [id, s] : streams_) s->gone = true;  // work not yet on its way is not started
    give_unused_slots();
    leave_room();
    notify();
  }

  // The orderly end: a GOAWAY naming the last stream accepted, which are
  // still served, and a PING whose answer shows the client has the GOAWAY.
  void begin_goaway() {
    if (goaway_ || closed_) return;
    goaway_ = true;
    goaway_last_ = last_accepted_;
    goaway_at_ = Clock::now();
    idle_timer_.cancel();
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, goaway_last_, NGHTTP2_NO_ERROR, nullptr, 0);
    nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, kGoawayPing);
    // At a stop an event stream ends once what it holds is sent (read_body):
    // one waiting on its source is woken for that.
    if (shared_->stopping_flag) {
      for (const auto& [id, s] : streams_) {
        if (s->answering && s->response.stream && s->waiting) nghttp2_session_resume_data(session_, id);
      }
    }
    arm_sweep();
    notify();
  }

  // Everything is written: the send side ends and the read side lingers.
  void end_writing() {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    write_shut_ = true;
    shut_at_ = Clock::now();
    arm_sweep();
  }

  static void stall(H2Stream& s) {
    s.stalled = true;
    s.stalled_since = Clock::now();
  }

  // Runs while the connection has something to watch: streams waiting on
  // the client past the write timeout are reset, and a connection that sent
  // nothing of any answer in that time, or whose writes do not complete, is
  // closed.
  void arm_sweep() {
    if (sweep_armed_ || closed_) return;
    sweep_armed_ = true;
    const auto& l = shared_->limits;
    const auto shortest = std::min({l.write_timeout, l.header_timeout, l.body_timeout});
    auto period = std::clamp<Clock::duration>(shortest / 8, std::chrono::milliseconds(10), std::chrono::seconds(1));
    // A stop's drop times are kept to within a sweep.
    if (shared_->stopping_flag) period = std::min<Clock::duration>(period, kStopSweep);
    sweep_timer_.expires_after(period);
    sweep_timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto c = weak.lock()) {
        c->sweep_armed_ = false;
        c->sweep();
      }
    });
  }

  void sweep() {
    if (closed_) return;
    const auto now = Clock::now();
    const auto limit = shared_->limits.write_timeout;
    if (writing_ && now - write_since_ >= limit) reset_on_close_ = true;
    if ((writing_ && now - write_since_ >= limit) || dying_ || (write_shut_ && now - shut_at_ >= kLinger)) {
      return close();
    }
    if (goaway_ && !goaway_acked_ && now - goaway_at_ >= kLinger) goaway_acked_ = true;  // it reads nothing: end anyway
    // The server stops, or closes the connection to make room: a request
    // still coming in, or waiting to start (for room, or the limits of
    // work), is not waited for.
    const bool ending = goaway_ && (now - goaway_at_ >= kLinger || past_stop_linger(now));
    const Clock::duration unwanted_body_grace = std::min<Clock::duration>(
        kUnwantedBodyGrace, std::min(shared_->limits.header_timeout, shared_->limits.body_timeout) / 2);
    bool client_stalled = false;
    bool timed_out = false;
    bool refused_at_end = false;  // its resets go out before the connection closes
    for (auto& [id, s] : streams_) {
      if (s->answer_out && !s->complete && !s->refused && now - *s->answer_out >= unwanted_body_grace) {
        s->refused = true;
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
        continue;
      }
      if (ending && !s->refused && !s->answering && (!s->complete || !s->started)) {
        s->refused = true;
        refused_at_end = true;
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
        continue;
      }
      if (!s->complete && !s->refused && !s->answering) {
        // A head cut short leaves the connection's header compression in
        // the middle of a block: nothing more can be read, so it ends.
        if (!s->head_in && now - s->begun >= shared_->limits.header_timeout) {
          dying_ = true;
          continue;
        }
        if (s->head_in && now - s->head_at >= shared_->limits.body_timeout) {
          timed_out = true;
          drop(id, *s, NGHTTP2_CANCEL);
          continue;
        }
      }
      if (!s->stalled || s->refused || now - s->stalled_since < limit) continue;
      // A request waiting for the limits of work at once waits on the
      // server, not on the client; one held back until the answers of all
      // connections have room for what it is expected to make is refused,
      // unmade, at the write timeout (the client may ask again).
      if (!s->started && !held_back_by_client(id) && !s->waits_for_room) {
        s->stalled_since = now;
        continue;
      }
      s->stalled = false;
      s->refused = true;
      client_stalled = true;
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, s->started ? NGHTTP2_CANCEL : NGHTTP2_REFUSED_STREAM);
    }
    // A stopping server drops the answers the client has not taken by their
    // drop time (their work is done) rather than keeping them to the write
    // timeout; work under way is waited for. Once one answer was left unread
    // the client is not reading: answers its later work makes are dropped too.
    if (ending && shared_->stopping_flag && !refused_at_end) {
      const auto unread = [&](const H2Stream& st) {
        return st.answering && !st.refused && now >= stop_drop_at(*shared_, st.ready_at);
      };
      if (std::any_of(streams_.begin(), streams_.end(), [&](const auto& e) { return unread(*e.second); })) {
        left_unread_ = true;
      }
      if (std::none_of(streams_.begin(), streams_.end(), [&](const auto& e) {
            const H2Stream& st = *e.second;
            return st.working || (!st.refused && !(st.answering && (left_unread_ || unread(st))));
          })) {
        // What the session has yet to write (an answer just made, a reset
        // not yet out) goes first: the writer closes once it is written,
        // or the next sweep does whatever is left.
        if (close_when_written_ || !nghttp2_session_want_write(session_)) return close();
        close_when_written_ = true;
      }
    }
    // The resets go out first, then the GOAWAY (the writer); closed at the
    // next sweep whatever could be written.
    if (client_stalled && now - progress_ >= limit) dying_ = true;
    if (reads_too_slowly(now)) {
      for (auto& [id, s] : streams_) {
        if (s->answering && !s->refused) drop(id, *s, NGHTTP2_CANCEL);
      }
      dying_ = true;
      reset_on_close_ = true;
    }
    // A request that timed out on a connection with nothing else open:
    // the connection goes with it.
    if (timed_out && !dying_ && !goaway_ &&
        std::none_of(streams_.begin(), streams_.end(), [](const auto& e) { return !e.second->refused; })) {
      begin_goaway();
    }
    if (!waiting_.empty()) start_waiting();  // room of all connections may have come back
    notify();
    if (!streams_.empty() || goaway_ || writing_ || write_shut_ || dying_) arm_sweep();
  }

  bool past_stop_linger(Clock::time_point now) const {
    return shared_->stopping_flag && now >= stop_drop_at(*shared_, Clock::time_point{});
  }

  // Whether the client takes what it is owed slower than the minimum rate:
  // the time since the last sweep counts while an answer waited on it, or
  // while the socket held answer text the client had not taken (an event
  // stream waits on its source with its last snapshot unread). What counts
  // is what the client took of the socket, not what was handed to it.
  bool reads_too_slowly(Clock::time_point now) {
    const SocketTaken::Look look = taken_.look();
    bool answering = false, stalled = false;
    for (const auto& [id, s] : streams_) {
      if (!s->answering || s->refused) continue;
      answering = true;
      stalled = stalled || s->stalled;
    }
    const bool owed = answering && (stalled || look.owed);
    note_stall();
    note_taken(now);
    const auto since = std::exchange(rate_checked_, now);
    if (!owed || !owed_at_check_) {
      owed_at_check_ = owed;
      rate_.reset();
      return false;
    }
    return rate_.add(now - since, look.moved);
  }

  // A stream ended by the server: what it holds goes, its work is not wanted.
  void drop(std::int32_t id, H2Stream& s, std::uint32_t code) {
    if (s.refused) return;
    s.refused = true;
    s.stalled = false;
    s.request = HttpRequest{};
    s.held.give_all();
    s.body_held = 0;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code);
  }

  // A window shut, or the connection's answers left unread.
  bool held_back_by_client(std::int32_t id) const {
    return nghttp2_session_get_remote_window_size(session_) <= 0 ||
           nghttp2_session_get_stream_remote_window_size(session_, id) <= 0 || !answers_->has_room() || answers_full_;
  }

  // A request waits while its answer could not move (a window is shut),
  // while the connection's answers fill their budget (or one found no room
  // since an answer last went), or while the connection's or all
  // connections' requests at work are at their limit. Answers made on the
  // connection's own thread (inline routes, answers the plan decided) cannot
  // pile up, so only work that may go to the pool counts.
  void start_waiting() {
    // Past a stop's linger nothing more starts: what still waits is refused.
    if (past_stop_linger(Clock::now())) return leave_room();
    bool tried_room = false;
    struct Done {
      H2Connection& c;
      bool& tried;
      // Its turn, with nothing that could use room: the next connection's.
      ~Done() {
        if (!tried && c.room_ticket_ && c.shared_->room->turn(*c.room_ticket_)) c.leave_room();
      }
    } done{*this, tried_room};
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      auto found = streams_.find(*it);
      if (found == streams_.end() || found->second->refused) {
        it = waiting_.erase(it);
        continue;
      }
      if (!answers_->has_room() || answers_full_ || nghttp2_session_get_remote_window_size(session_) <= 0) break;
      H2Stream& s = *found->second;
      s.counted = s.plan->route && s.plan->route->execution != Execution::inline_ && !s.body_over;
      if (nghttp2_session_get_stream_remote_window_size(session_, *it) <= 0 ||
          (s.counted && (working_ >= kMaxWorking || !take_slot()))) {
        ++it;
        continue;
      }
      // Its answer's expected size (its last one's, once one was refused for
      // room) is reserved before the work starts, in turn with the requests
      // of other connections waiting for room.
      s.waits_for_room = s.counted && !take_room(found->second);
      tried_room = tried_room || s.counted;
      if (s.waits_for_room) {
        shared_->working.give();
        ++it;
        continue;
      }
      const auto id = *it;
      it = waiting_.erase(it);
      start_request(id);
    }
  }

  // Room for a stream's answer: taken when nobody waits for room or it is
  // this connection's turn. A connection holding no answer that finds none
  // queues (once) to be woken when room is given back; one holding answers
  // is woken by their going (its own budget may be what is short).
  bool take_room(const std::shared_ptr<H2Stream>& st) {
    AnswerRoom& room = *shared_->room;
    const bool lone = answers_held() == 0;
    const bool my_turn = room_ticket_ && room.turn(*room_ticket_);
    if (reserve_answer(*shared_, st->answer, st->plan->route, st->request.query, lone, st,
                       !my_turn && room.waiting())) {
      if (my_turn) leave_room();  // another stream of it waits at the back
      return true;
    }
    if (my_turn) room.pass(*room_ticket_);
    if (lone && !room_ticket_) {
      room_ticket_ = room.enqueue([weak = weak_from_this(), ex = socket_.get_executor()] {
        asio::post(ex, [weak] {
          auto c = weak.lock();
          if (!c || c->closed_) return;
          c->start_waiting();
          c->notify();
        });
      });
    }
    return false;
  }
  void leave_room() {
    if (const auto t = std::exchange(room_ticket_, std::nullopt)) shared_->room->leave(*t);
  }

  // A slot of work: one handed over, or a free one when nobody waits;
  // otherwise the connection queues (once) for the next that frees.
  bool take_slot() {
    if (slots_granted_ > 0) {
      --slots_granted_;
      return true;
    }
    if (slot_queued_) return false;
    if (shared_->working.try_take()) return true;
    slot_queued_ = true;
    shared_->working.wait([weak = weak_from_this(), ex = socket_.get_executor(), shared = shared_] {
      asio::post(ex, [weak, shared] {
        auto c = weak.lock();
        if (!c || c->closed_) return shared->working.give();
        c->slot_queued_ = false;
        ++c->slots_granted_;
        c->start_waiting();
        c->give_unused_slots();
        c->notify();
      });
    }, working_ > 0);
    return false;
  }
  // Slots handed over that no waiting request could use go on at once.
  void give_unused_slots() {
    for (; slots_granted_ > 0; --slots_granted_) shared_->working.give();
  }

  static asio::awaitable<void> writer(std::shared_ptr<H2Connection> c) {
    std::string out;
    // Frames on their way (answers' and control frames alike) count as answers.
    HeldBytes writing(c->answers_, c->shared_->answers);
    while (!c->closed_ && !c->write_shut_) {
      if (c->shared_->stopping_flag) c->begin_goaway();
      if (!c->waiting_.empty()) c->start_waiting();
      out.clear();
      while (out.size() < 65536) {
        const std::uint8_t* data = nullptr;
        const auto n = nghttp2_session_mem_send(c->session_, &data);
        if (n <= 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      if (!out.empty()) {
        boost::system::error_code ec;
        c->writing_ = true;
        c->write_since_ = Clock::now();
        c->arm_sweep();
        writing.add(out.capacity());  // what the batch takes, not just its frames
        // Written a part at a time, each counted as it goes (what the client took).
        for (std::size_t at = 0; at < out.size() && !ec;) {
          const std::size_t n = co_await c->socket_.async_write_some(asio::buffer(out.data() + at, out.size() - at),
                                                                    asio::redirect_error(use_awaitable, ec));
          c->taken_.wrote(n);
          at += n;
        }
        c->note_taken(Clock::now());
        writing.give_all();
        c->writing_ = false;
        if (ec) {
          c->close();
          break;
        }
        continue;
      }
      if (c->close_when_written_) {
        c->close();
        break;
      }
      if (c->dying_ && !c->terminated_) {
        c->terminated_ = true;
        nghttp2_session_terminate_session(c->session_, NGHTTP2_NO_ERROR);
        continue;
      }
      if (c->goaway_ && !c->dying_) {
        // Answered every stream it named (or the session has ended), and the
        // client has the GOAWAY.
        if (c->goaway_acked_ && (c->streams_.empty() || !nghttp2_session_want_read(c->session_))) {
          c->end_writing();
          break;
        }
      } else if (!nghttp2_session_want_read(c->session_) && !nghttp2_session_want_write(c->session_)) {
        c->close();
        break;
      }
      // A connection that waits keeps no batch's worth of frames (up to
      // 128 KiB of capacity each, counted nowhere once written).
      if (out.capacity() > 4096) std::string().swap(out);
      boost::system::error_code ec;
      c->wake_.expires_at(asio::steady_timer::time_point::max());
      co_await c->wake_.async_wait(asio::redirect_error(use_awaitable, ec));
    }
  }

  // Before the session decides on a frame: after a GOAWAY it drops new
  // streams unseen, so they are noted here to be refused.
  static int on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user) {
    auto& c = self(user);
    if (hd->type == NGHTTP2_HEADERS && c.goaway_ && hd->stream_id > c.goaway_last_ && hd->stream_id > c.late_max_ &&
        (hd->stream_id & 1) == 1) {
      c.late_max_ = hd->stream_id;
      c.late_.push_back(hd->stream_id);
    }
    return 0;
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& c = self(user);
    const std::int32_t id = frame->hd.stream_id;
    if (c.shared_->stopping_flag) c.begin_goaway();
    auto stream = std::make_shared<H2Stream>(c.held_, c.shared_->held, c.answers_, c.shared_->answers, c.shared_->states);
    c.streams_[id] = stream;
    if (c.goaway_ && id > c.goaway_last_) {
      stream->refused = true;  // reset once the read is through
      if (id > c.late_max_) {
        c.late_max_ = id;
        c.late_.push_back(id);
      }
      return 0;
    }
    // Streams reset while their work runs still count: a client cannot start
    // work faster than it ends by resetting what it opened.
    if (c.streams_.size() - 1 + c.orphans_ >= kMaxStreams || !take_stream_state(stream->state)) {
      c.refuse(id, *stream);
      return 0;
    }
    c.last_accepted_ = id;
    c.arm_sweep();  // its head and body are timed from now
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto& c = self(user);
    auto it = c.streams_.find(frame->hd.stream_id);
    if (it == c.streams_.end() || it->second->refused) return 0;
    // nghttp2 leaves the bound on kept fields to its user; a field costs about
    // its bytes and what its header table entry would.
    if (!it->second->held.take(namelen + valuelen + 32)) {
      c.refuse(frame->hd.stream_id, *it->second);
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    auto& req = it->second->request;
    if (n == ":method") {
      req.method = std::string(v);
    } else if (n == ":path") {
      split_target(v, req);  // origin form: nghttp2 resets a stream whose :path is not
    } else if (!n.empty() && n.front() != ':') {
      req.headers.add(std::string(n), std::string(v));
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                           std::size_t len, void* user) {
    auto& c = self(user);
    auto it = c.streams_.find(stream_id);
    if (it == c.streams_.end()) return 0;
    auto& s = *it->second;
    s.received += len;
    // Only a route that reads its body keeps it.
    if (s.refused || !s.plan || !s.plan->buffer_body || s.body_over) return 0;
    const std::size_t need = s.request.body.size() + len;
    if (need > c.shared_->limits.max_body_bytes) {
      s.body_over = true;
      std::string().swap(s.request.body);
      s.held.give(std::exchange(s.body_held, 0));
      return 0;
    }
    if (need > s.request.body.capacity() && !c.grow_body(s, need)) {
      c.refuse(stream_id, s);
      return 0;
    }
    s.request.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  // Room for `need` body bytes, doubling as a string would but never past
  // the body limit, each growth taken from the budgets before it is made.
  bool grow_body(H2Stream& s, std::size_t need) {
    std::string& body = s.request.body;
    const std::size_t grown = std::min(std::max(need, 2 * body.capacity()), shared_->limits.max_body_bytes);
    const std::size_t more = grown - body.capacity();
    if (!s.held.take(more)) return false;
    s.body_held += more;
    std::string bigger;
    bigger.reserve(grown);  // exactly `grown`: the string was empty
    bigger.append(body);
    body.swap(bigger);
    return true;
  }

  // Past a budget: what the stream kept goes, and the client may send the
  // request again, since none of it was acted on.
  void refuse(std::int32_t id, H2Stream& s) { drop(id, s, NGHTTP2_REFUSED_STREAM); }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& c = self(user);
    if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK) &&
        std::memcmp(frame->ping.opaque_data, kGoawayPing, sizeof kGoawayPing) == 0) {
      c.goaway_acked_ = true;
    }
    if (frame->hd.type == NGHTTP2_HEADERS) {
      auto it = c.streams_.find(frame->hd.stream_id);
      if (it != c.streams_.end() && !it->second->plan && !it->second->refused) {
        c.head_in(frame->hd.stream_id, it->second, (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0);
      }
    }
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      c.request_in(frame->hd.stream_id);
    }
    return 0;
  }

  // The head is in: the plan is made, and a protected route without the
  // token is answered here, before anything of the request is kept. A body
  // that follows is then not wanted (the stream is reset once the answer is
  // out); a request without one keeps only what its answer depends on (the
  // route's own refusal, which decodes the query first).
  void head_in(std::int32_t id, const std::shared_ptr<H2Stream>& stream, bool body_follows) {
    H2Stream& s = *stream;
    s.head_in = true;
    s.head_at = Clock::now();
    s.plan = plan_request(*shared_, s.request, body_follows);
    if (s.plan->end) {
      s.reset_when_sent = true;
      if (const auto length = s.request.headers.get("content-length")) {
        std::size_t n = 0;
        const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
        s.small_body_declared = ec == std::errc() && end == length->data() + length->size() && n <= kSmallDeclaredBody;
      }
      s.started = true;
      HttpResponse answer = std::move(*s.plan->answer);
      s.plan.reset();
      s.request = HttpRequest{};
      respond(id, stream, std::move(answer));
      return;
    }
    if (s.plan->route && s.plan->route->handler.check_head(s.request, true)) {
      HttpRequest bare;
      bare.method = std::move(s.request.method);
      bare.path = std::move(s.request.path);
      bare.query = std::move(s.request.query);
      s.request = std::move(bare);
      s.held.give_all();
      if (!s.held.take(s.request.method.size() + s.request.path.size() + s.request.query.size() + 32)) refuse(id, s);
    }
  }

  // An answer given from the head has gone out while the client may still
  // be sending its body (read and dropped): past a short grace the stream is
  // reset so that it stops.
  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_DATA || !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    auto& c = self(user);
    auto it = c.streams_.find(frame->hd.stream_id);
    if (it == c.streams_.end() || !it->second->reset_when_sent || it->second->complete) return 0;
    if (!it->second->small_body_declared) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
      return 0;
    }
    it->second->answer_out = Clock::now();
    c.arm_sweep();
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
    auto& c = self(user);
    if (auto it = c.streams_.find(stream_id); it != c.streams_.end() && (it->second->received >= kLargeBodyBytes ||
                                                                          it->second->response.body.size() >= kLargeBodyBytes)) {
      process_memory::note_large_request();
    }
    if (auto it = c.streams_.find(stream_id); it != c.streams_.end()) {
      if (it->second->answer.held() > 0) c.answers_full_ = false;
      it->second->gone = true;
      if (it->second->working) {
        it->second->orphan = true;  // counted until its work ends
        ++c.orphans_;
      }
      c.streams_.erase(it);
    }
    c.update_state();
    return 0;
  }

  // The request is all in: started once its answer could move.
  void request_in(std::int32_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    it->second->complete = true;
    if (!it->second->plan || it->second->refused || it->second->answering) return;
    auto& r = it->second->request;
    it->second->safe = r.method == "GET" || r.method == "HEAD";
    stall(*it->second);
    if (held_back_by_client(id)) waiting_on_client_from(it->second->stalled_since);
    waiting_.push_back(id);
    // Not started here: a reset later in the same read means it is not wanted.
  }

  void start_request(std::int32_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    auto stream = it->second;
    if (!stream->plan || stream->refused) return;
    stream->stalled = false;
    stream->started = true;
    stream->route = stream->plan->route;
    stream->query = stream->request.query;
    if (stream->body_over) {
      const Refusal r = daemon::body_too_large();
      respond(id, stream, HttpResponse::text(r.status, r.text, r.content_type));
      return;
    }
    stream->working = true;
    if (stream->counted) ++working_;
    asio::co_spawn(socket_.get_executor(), handle(shared_from_this(), id, stream), [](std::exception_ptr) {});
  }

  static asio::awaitable<void> handle(std::shared_ptr<H2Connection> self, std::int32_t id,
                                      std::shared_ptr<H2Stream> stream) {
    HttpResponse res;
    if (!stream->gone) {
      res = co_await dispatch(*self->shared_, std::move(*stream->plan), std::move(stream->request), &stream->gone);
    }
    stream->working = false;
    if (stream->counted) {
      --self->working_;
      self->shared_->working.give();  // to the connection that has waited longest
    }
    if (stream->gone) {
      if (stream->orphan) --self->orphans_;
      self->notify();  // a stream slot and perhaps budget came back
      co_return;
    }
    self->respond(id, stream, std::move(res));
  }

  // An answer, reserved before its work began, is held if it fits the
  // connection's answer budget and that of all; a connection's one answer
  // may pass its own (any size) or, when small, both. A GET or HEAD past them is refused as not processed
  // (the client may ask again); any other answer is kept past them, since
  // its work is done, and holds back the connection's further requests.
  bool hold_answer(const std::shared_ptr<H2Stream>& s, std::size_t n) {
    return settle_answer(*shared_, s->answer, s->route, s->query, n, answers_held() == s->answer.held(), !s->safe, s);
  }
  std::size_t answers_held() const {
    std::size_t n = 0;
    for (const auto& [id, s] : streams_) n += s->answer.held();
    return n;
  }

  void respond(std::int32_t id, const std::shared_ptr<H2Stream>& stream, HttpResponse res) {
    if (closed_ || streams_.find(id) == streams_.end()) return;  // the client reset the stream meanwhile
    // The request has been read and dropped: its room goes to the answer.
    stream->held.give_all();
    stream->body_held = 0;
    // A GET answer no budget could ever hold is not refused as not processed
    // (the client would ask again and again), but answered with the reason.
    const std::size_t made = res.body.size();
    const bool too_large = !res.stream && stream->safe && made > shared_->limits.max_held_bytes;
    if (too_large) res = answer_too_large(made, shared_->limits.max_held_bytes);
    const bool held = hold_answer(stream, res.stream ? 0 : res.body.size());
    // The next such request still reserves what it will make.
    if (too_large && stream->route) shared_->answer_sizes.note(stream->route, stream->query, made, stream);
    if (!held) {
      stream->answer.give_all();
      answers_full_ = answers_held() > 0;  // no more work until one of its answers goes
      refuse(id, *stream);
      notify();
      return;
    }
    if (res.stream) {
      stream->stream_text = std::make_shared<HeldBytes>(answers_, shared_->answers);
      stream->counted_by_source = charge_stream(res, stream->stream_text);
    }
    stream->response = std::move(res);
    stream->answering = true;
    stream->ready_at = Clock::now();
    stall(*stream);
    waiting_on_client_from(stream->ready_at);  // until it takes some (the sweep keeps it after)
    const HttpResponse& r = stream->response;
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(r.status));
    if (!r.content_type.empty()) fields.emplace_back("content-type", r.content_type);
    for (const auto& [n, v] : r.headers) {
      std::string lower = n;
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      fields.emplace_back(std::move(lower), v);
    }
    if (!r.stream) fields.emplace_back("content-length", std::to_string(r.body.size()));
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : fields) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()), n.size(),
                     v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    provider.source.ptr = stream.get();
    provider.read_callback = &H2Connection::read_body;
    nghttp2_submit_response(session_, id, nva.data(), nva.size(), &provider);
    notify();
  }

  // Answer bytes handed to the session: the stream and the connection moved.
  void moved(H2Stream& s) {
    progress_ = Clock::now();
    s.stalled_since = progress_;
  }

  // The registry's wait moves on only once the client has taken of the
  // socket what the minimum rate asks since, not for a byte now and then,
  // nor for what the system's buffers took at once.
  void note_taken(Clock::time_point now) {
    const std::int64_t since = control_->stalled_since.load(std::memory_order_relaxed);
    if (since == 0) return;
    const std::size_t taken = taken_.taken();
    if (kept_up(taken - taken_at_stall_, since, now, shared_->limits.min_write_rate)) {
      control_->stalled_since.store(now.time_since_epoch().count(), std::memory_order_relaxed);
      taken_at_stall_ = taken;
    }
  }

  // What the registry sees of a client owed answers: waited on from when it
  // first owed one, moved on as it keeps up (note_taken), cleared once it owes
  // nothing. A request all in that its own client holds back (a window
  // shut, its answers unread) waits on the client as an answer does.
  void note_stall() {
    const bool owed = std::any_of(streams_.begin(), streams_.end(), [&](const auto& e) {
      const H2Stream& st = *e.second;
      return !st.refused && st.stalled &&
             (st.answering || (st.complete && !st.started && held_back_by_client(e.first)));
    });
    if (!owed) {
      control_->stalled_since = 0;
      return;
    }
    waiting_on_client_from(Clock::now());
  }

  void waiting_on_client_from(Clock::time_point t) {
    if (control_->stalled_since.load(std::memory_order_relaxed) == 0) {
      control_->stalled_since = t.time_since_epoch().count();
      taken_at_stall_ = taken_.taken();
    }
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void* user) {
    auto& c = self(user);
    auto& s = *static_cast<H2Stream*>(source->ptr);
    if (!s.response.stream) {
      const std::size_t n = std::min(length, s.response.body.size() - s.sent);
      std::memcpy(buf, s.response.body.data() + s.sent, n);
      s.sent += n;
      c.moved(s);
      if (s.sent == s.response.body.size()) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        s.stalled = false;
      }
      return static_cast<ssize_t>(n);
    }
    if (s.pending.empty() && !s.finished && !c.shared_->stopping_flag) {
      auto poll = s.response.stream->poll();
      if (poll.state == EventStream::Poll::State::end) s.finished = true;
      s.pending = std::move(poll.text);
      if (!s.counted_by_source) {
        s.pending_counted = s.pending.size();
        s.stream_text->add(s.pending_counted);
      }
    }
    if (s.pending.empty()) {
      // A stop ends an event stream once what it held is sent.
      if (s.finished || c.shared_->stopping_flag) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        s.stalled = false;
        return 0;
      }
      s.stalled = false;  // waiting on its source, not on the client
      if (!s.waiting) {
        s.waiting = true;
        auto weak = c.weak_from_this();
        auto ex = c.socket_.get_executor();
        s.response.stream->on_ready([weak, ex, id] {
          asio::post(ex, [weak, id] {
            auto conn = weak.lock();
            if (!conn || conn->closed_) return;
            auto it = conn->streams_.find(id);
            if (it == conn->streams_.end()) return;
            it->second->waiting = false;
            stall(*it->second);
            nghttp2_session_resume_data(conn->session_, id);
            conn->notify();
          });
        });
      }
      return NGHTTP2_ERR_DEFERRED;
    }
    const std::size_t n = std::min(length, s.pending.size() - s.pending_at);
    c.moved(s);
    std::memcpy(buf, s.pending.data() + s.pending_at, n);
    s.pending_at += n;
    if (s.pending_at == s.pending.size()) {
      // Its buffer goes with its count: an emptied string keeps its capacity,
      // and an empty poll moved into it would too.
      std::string().swap(s.pending);
      s.pending_at = 0;
      s.stream_text->give(std::exchange(s.pending_counted, 0));
      s.response.stream->written();
    }
    return static_cast<ssize_t>(n);
  }

  tcp::socket socket_;
  std::shared_ptr<Server::Shared> shared_;
  std::shared_ptr<ConnectionControl> control_;
  asio::steady_timer wake_;
  asio::steady_timer idle_timer_;
  asio::steady_timer sweep_timer_;
  nghttp2_session* session_ = nullptr;
  std::shared_ptr<ByteBudget> held_;     // what this connection's streams hold of their requests
  std::shared_ptr<ByteBudget> answers_;  // and of their answers
  const StateHold session_state_{shared_->states, kH2SessionStateBytes};
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  std::deque<std::int32_t> waiting_;  // requests all in, not yet started, in order
  std::size_t orphans_ = 0;           // streams gone whose work still runs
  std::size_t working_ = 0;           // requests at work
  bool answers_full_ = false;         // an answer found no room; cleared as one goes
  bool slot_queued_ = false;          // waiting for a slot of work
  std::optional<AnswerRoom::Ticket> room_ticket_;  // waiting for answer room
  std::size_t slots_granted_ = 0;     // slots handed over, not yet used
  WriteRate rate_{shared_->limits.write_timeout, shared_->limits.min_write_rate};
  SocketTaken taken_{socket_.native_handle()};  // what the client took of all written
  Clock::time_point rate_checked_ = Clock::now();
  bool owed_at_check_ = false;
  std::int32_t last_accepted_ = 0;
  Clock::time_point progress_ = Clock::now();  // answer bytes last handed to the session
  std::size_t taken_at_stall_ = 0;              // what the client had taken at the registry's `stalled_since`
  bool sweep_armed_ = false;
  bool writing_ = false;
  Clock::time_point write_since_{};
  bool goaway_ = false;
  bool goaway_acked_ = false;
  std::int32_t goaway_last_ = 0;
  Clock::time_point goaway_at_{};
  std::vector<std::int32_t> late_;  // streams after the GOAWAY, to refuse
  std::int32_t late_max_ = 0;
  bool dying_ = false;  // ended for making no progress
  bool left_unread_ = false;  // at a stop, an answer was not taken by its drop time
  bool terminated_ = false;
  bool write_shut_ = false;
  Clock::time_point shut_at_{};
  bool closed_ = false;
  bool reset_on_close_ = false;  // the client stopped reading: nothing more goes to it
  bool close_when_written_ = false;  // at a stop, once the session's frames are out
};

asio::awaitable<void> serve_connection(tcp::socket socket, std::string received, std::shared_ptr<Server::Shared> shared,
                                       std::shared_ptr<ConnectionControl> control) {
  auto conn = std::make_shared<H2Connection>(std::move(socket), std::move(shared), std::move(control));
  if (!conn->init()) co_return;
  co_await conn->run(std::move(received));
}

}  // namespace

// Not a coroutine itself: the frame that holds the connection belongs to a
// function of this file only.
asio::awaitable<void> serve_h2(tcp::socket socket, std::string received, std::shared_ptr<Server::Shared> shared,
                               std::shared_ptr<ConnectionControl> control) {
  return serve_connection(std::move(socket), std::move(received), std::move(shared), std::move(control));
}

}  // namespace qm::daemon::http
