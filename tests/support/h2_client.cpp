/*
 * Drives one loopback socket through an nghttp2 client session. Calls such as open(), finish() and
 * reset() only queue work in the session; stage() serializes it into out_, and flush() or pump()
 * writes that to the socket. Bytes that pump() reads go back into the session, which runs the
 * callbacks below, and these record each answer in streams_. run_until() and sync() are loops over
 * pump(). Nothing here locks, so a client belongs to one thread at a time.
 */
#include "support/h2_client.h"

#include <nghttp2/nghttp2.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qm::test {

struct H2ClientCallbacks {
  static H2Client& self(void* user) { return *static_cast<H2Client*>(user); }

  // Runs once per header field. The final status overwrites that of an interim 1xx answer, while
  // the header lines of both, and any trailers, add up in one string.
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto& c = self(user);
    const auto it = c.streams_.find(frame->hd.stream_id);
    if (it == c.streams_.end()) return 0;
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      it->second.status = std::stoi(std::string(v));
    } else {
      it->second.headers.append(n).append(": ").append(v).append("\r\n");
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                           void* user) {
    auto& c = self(user);
    if (const auto it = c.streams_.find(id); it != c.streams_.end()) {
      it->second.answer.append(reinterpret_cast<const char*>(data), len);
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& c = self(user);
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
      if (const auto it = c.streams_.find(frame->hd.stream_id); it != c.streams_.end()) {
        it->second.reset = frame->rst_stream.error_code;
      }
    } else if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK)) {
      ++c.pings_acked_;
    } else if (frame->hd.type == NGHTTP2_GOAWAY) {
      c.ended_ = true;
      c.goaway_ = frame->goaway.last_stream_id;
    }
    return 0;
  }

  // The entry stays in streams_ after the close, so stream(id) can still be read.
  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t error_code, void* user) {
    auto& c = self(user);
    if (const auto it = c.streams_.find(id); it != c.streams_.end()) {
      it->second.closed = true;
      it->second.close_code = error_code;
    }
    return 0;
  }

  // Called by nghttp2 while stage() serializes DATA, so `sent` counts bytes that may still wait in
  // out_.
  static ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source*, void* user) {
    auto& c = self(user);
    auto& s = c.streams_.at(id);
    const std::size_t size = s.body ? s.body->size() : 0;
    // A 40000-byte body asked for 16384 at a time goes out as 16384, 16384 and 7232; with `end`
    // set, the third call also flags the end of the stream.
    const std::size_t n = std::min(length, size - s.sent);
    if (n > 0) std::memcpy(buf, s.body->data() + s.sent, n);
    s.sent += n;
    if (s.sent == size) {
      if (s.end) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
      } else if (n == 0) {
        // Nothing left but the stream is to stay open: deferring keeps nghttp2 from asking again
        // until finish() resumes it. A null body without `end` gets here on its first call.
        s.deferred = true;
        return NGHTTP2_ERR_DEFERRED;
      }
    }
    return static_cast<ssize_t>(n);
  }
};

// Clamped to the size of pump()'s buffer. A size of 0 becomes 1, because a zero-length recv
// returns 0 and would pass for end of file.
H2Client::H2Client(int port, Options options) : read_size_(std::clamp<std::size_t>(options.read_size.value_or(65536), 1, 65536)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ >= 0 && options.receive_buffer) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &*options.receive_buffer, sizeof *options.receive_buffer);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect throws nothing; connected() stays false and open() returns -1.
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return;
  }
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return;
  nghttp2_session_callbacks_set_on_header_callback(cbs, &H2ClientCallbacks::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2ClientCallbacks::on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2ClientCallbacks::on_frame_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2ClientCallbacks::on_stream_close);
  // Heads larger than the library sends by default, for tests of what a server holds.
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) == 0) {
    nghttp2_option_set_max_send_header_block_length(option, 16u << 20);
    // SETTINGS changes only the stream windows. The connection window stays at 65535 bytes, so a
    // test taking more than that in total must also call open_window(0, ...).
    if (options.initial_window) nghttp2_option_set_no_auto_window_update(option, 1);
  }
  // The session keeps `this` for the callbacks, so the object must stay at its address.
  if (nghttp2_session_client_new2(&session_, cbs, this, option) != 0) session_ = nullptr;
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(cbs);
  if (!session_) return;
  if (options.initial_window) {
    const nghttp2_settings_entry window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, *options.initial_window};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &window, 1);
  } else {
    // Submitted even when empty, since HTTP/2 requires a SETTINGS frame in the client's preface.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
}

H2Client::~H2Client() {
  // Sends no GOAWAY and drops whatever is still in out_; the server just sees the socket close.
  if (session_) nghttp2_session_del(session_);
  if (fd_ >= 0) ::close(fd_);
}

std::int32_t H2Client::open(const std::string& method, const std::string& path,
                            const std::vector<std::pair<std::string, std::string>>& headers,
                            std::shared_ptr<const std::string> body, bool end) {
  if (!connected()) return -1;
  std::vector<std::pair<std::string, std::string>> fields = {
      {":method", method}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", path}};
  fields.insert(fields.end(), headers.begin(), headers.end());
  std::vector<nghttp2_nv> nva;
  // These entries point into `fields`, which must stay alive and unchanged until the submit call
  // has copied them.
  for (auto& [n, v] : fields) {
    nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()), n.size(),
                   v.size(), NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider provider{};
  provider.read_callback = &H2ClientCallbacks::read_body;
  // Without a provider, END_STREAM goes on the HEADERS frame itself. An empty body without `end`
  // still needs the provider, or the stream could not be held open.
  const bool bodiless = end && (!body || body->empty());
  const std::int32_t id =
      nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), bodiless ? nullptr : &provider, nullptr);
  if (id < 0) return -1;
  // read_body() looks the stream up with at(), so the entry must exist before the next stage().
  Stream& s = streams_[id];
  s.body = std::move(body);
  s.end = end;
  return id;
}

// Throws std::out_of_range for an id that open() did not return, -1 included.
void H2Client::finish(std::int32_t id) {
  auto& s = streams_.at(id);
  s.end = true;
  // A deferred stream is resumed and ends with an empty DATA frame. Otherwise read_body() sees
  // `end` by itself on its next call.
  if (s.deferred) {
    s.deferred = false;
    nghttp2_session_resume_data(session_, id);
  }
}

void H2Client::reset(std::int32_t id, std::uint32_t code) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code);
}

void H2Client::open_window(std::int32_t id, std::int32_t bytes) {
  nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, id, bytes);
}

void H2Client::stage() {
  // The 1 MiB bound is checked before each append, so out_ can pass it by one chunk. It keeps a
  // large body from being copied here whole.
  while (out_.size() < (1u << 20)) {
    const std::uint8_t* data = nullptr;
    const auto n = nghttp2_session_mem_send(session_, &data);
    if (n <= 0) break;
    // Copied at once, as nghttp2's pointer holds only until the next call into the session.
    out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
}

// True means that all the session could produce was written, not that bodies are complete. No
// WINDOW_UPDATE is read here, so on a fresh connection a 100000-byte body stops after 65535 bytes
// and this still returns true.
bool H2Client::flush(std::chrono::milliseconds limit) {
  if (!connected()) return false;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (stage(); !out_.empty(); stage()) {
    pollfd p{fd_, POLLOUT, 0};
    if (std::chrono::steady_clock::now() > until) return false;
    // Short waits, so that the deadline is checked again about every 10 ms.
    if (::poll(&p, 1, 10) <= 0) continue;
    const ssize_t n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (n > 0) out_.erase(0, static_cast<std::size_t>(n));
  }
  return true;
}

// Needs connected() to hold. A timeout returns true, and so does a GOAWAY, since only eof_ and
// broken_ count here.
bool H2Client::pump(std::chrono::milliseconds wait) {
  stage();
  // POLLOUT only with something to write; an idle socket is nearly always writable and would make
  // poll return at once.
  pollfd p{fd_, static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return true;
  if (p.revents & POLLOUT) {
    const ssize_t n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) out_.erase(0, static_cast<std::size_t>(n));
  }
  if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, read_size_, MSG_DONTWAIT);
    // A receive error such as a connection reset is recorded as end of file too.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
      ended_ = true;
      eof_ = true;
    } else if (n > 0 && nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(buf),
                                                 static_cast<std::size_t>(n)) < 0) {
      ended_ = true;
      broken_ = true;
    }
  }
  return !eof_ && !broken_;
}

// `done` is tested before the first pump, so if it already holds, nothing queued is written.
bool H2Client::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  if (!connected()) return false;
  const auto until = std::chrono::steady_clock::now() + limit;
  // A GOAWAY ends nothing yet: the streams it names are still answered.
  while (!done()) {
    if (eof_ || broken_ || std::chrono::steady_clock::now() > until) return done();
    pump(std::chrono::milliseconds(10));
  }
  return true;
}

bool H2Client::sync(std::chrono::milliseconds limit) {
  if (!connected() || nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr) != 0) return false;
  // Relative to the count so far: after two acknowledgements, this waits for the third.
  const int target = pings_acked_ + 1;
  return run_until([&] { return pings_acked_ >= target; }, limit);
}

}  // namespace qm::test
