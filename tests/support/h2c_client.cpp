#include "support/h2c_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>

#include <nghttp2/nghttp2.h>

namespace qm::test {

namespace {

struct Client {
  int fd = -1;
  std::vector<Reply>* replies = nullptr;
  std::map<std::int32_t, std::size_t> stream_reply;
  std::vector<bool> ended;
  std::size_t closed = 0;
};

ssize_t send_all(nghttp2_session*, const std::uint8_t* data, std::size_t length, int, void* user) {
  auto* c = static_cast<Client*>(user);
  std::size_t sent = 0;
  while (sent < length) {
    const ssize_t n = ::send(c->fd, data + sent, length - sent, MSG_NOSIGNAL);
    if (n <= 0) return NGHTTP2_ERR_CALLBACK_FAILURE;
    sent += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(length);
}

Reply* reply_of(Client* c, std::int32_t stream) {
  const auto it = c->stream_reply.find(stream);
  return it == c->stream_reply.end() ? nullptr : &(*c->replies)[it->second];
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
              const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
  Reply* r = reply_of(static_cast<Client*>(user), frame->hd.stream_id);
  if (r == nullptr) return 0;
  const std::string n(reinterpret_cast<const char*>(name), namelen);
  const std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":status") {
    r->status = std::stol(v);
  } else {
    r->headers += n + ": " + v + "\r\n";
  }
  return 0;
}

int on_data(nghttp2_session*, std::uint8_t, std::int32_t stream, const std::uint8_t* data, std::size_t len,
            void* user) {
  if (Reply* r = reply_of(static_cast<Client*>(user), stream)) r->body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int on_close(nghttp2_session*, std::int32_t stream, std::uint32_t error_code, void* user) {
  auto* c = static_cast<Client*>(user);
  const auto it = c->stream_reply.find(stream);
  if (it == c->stream_reply.end()) return 0;
  if (error_code != NGHTTP2_NO_ERROR) (*c->replies)[it->second].status = 0;
  c->ended[it->second] = true;
  ++c->closed;
  return 0;
}

int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

nghttp2_nv field(const std::string& name, const std::string& value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

std::vector<Reply> h2c_requests(int port, const std::string& method, const std::string& path,
                                const std::vector<std::string>& headers, std::size_t count,
                                std::chrono::milliseconds limit) {
  std::vector<Reply> replies(count);
  Client c;
  c.replies = &replies;
  c.ended.assign(count, false);
  c.fd = connect_loopback(port);
  if (c.fd < 0) return replies;

  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_send_callback(callbacks, send_all);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_close);
  nghttp2_session* session = nullptr;
  nghttp2_session_client_new(&session, callbacks, &c);
  nghttp2_session_callbacks_del(callbacks);
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);

  // Names as HTTP/2 wants them, lower case; the texts outlive the submits.
  std::vector<std::pair<std::string, std::string>> fields{
      {":method", method}, {":scheme", "http"}, {":authority", "127.0.0.1:" + std::to_string(port)}, {":path", path}};
  for (const auto& h : headers) {
    const auto colon = h.find(':');
    std::string name = h.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
    std::string value = colon == std::string::npos ? std::string() : h.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    fields.emplace_back(std::move(name), std::move(value));
  }
  std::vector<nghttp2_nv> nva;
  for (const auto& [n, v] : fields) nva.push_back(field(n, v));
  for (std::size_t i = 0; i < count; ++i) {
    const std::int32_t id = nghttp2_submit_request(session, nullptr, nva.data(), nva.size(), nullptr, nullptr);
    if (id > 0) c.stream_reply[id] = i;
  }

  const auto until = std::chrono::steady_clock::now() + limit;
  std::uint8_t buf[16384];
  while (c.closed < c.stream_reply.size() && std::chrono::steady_clock::now() < until) {
    if (nghttp2_session_send(session) != 0) break;
    pollfd p{c.fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    if (nghttp2_session_mem_recv(session, buf, static_cast<std::size_t>(n)) < 0) break;
  }
  // Streams the loop did not see end count as unanswered.
  for (std::size_t i = 0; i < count; ++i) {
    if (!c.ended[i]) replies[i].status = 0;
  }
  nghttp2_session_del(session);
  ::close(c.fd);
  return replies;
}

}  // namespace qm::test
