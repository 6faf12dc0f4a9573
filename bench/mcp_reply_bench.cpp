// Memory of one MCP call whose server sends far more than the reply bound:
// the peak resident growth of the process while the client reads (and
// refuses) a reply of N MiB, as plain JSON or as an event stream of
// notifications, under the default bound and under a bound so large it is
// none. The peer writes from one small buffer, so the growth is the client's.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tools/mcp_client.h"

namespace {

// Resident and peak resident size of this process in KiB (VmRSS, VmHWM).
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size() + 1));
  }
  return -1;
}

// Resets VmHWM to the current resident size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void send_all(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// A loopback MCP server: the handshake, then a tool answer of `size` bytes
// that never finishes within the bound.
class StreamingPeer {
 public:
  StreamingPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~StreamingPeer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }
  void set(std::size_t size, bool event_stream) {
    size_ = size;
    event_stream_ = event_stream;
  }
  std::size_t sent() const { return sent_; }

 private:
  void serve() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      answer(c);
      ::close(c);
    }
  }

  void answer(int c) {
    std::string request;
    char buf[65536];
    std::size_t want = std::string::npos;
    while (want == std::string::npos || request.size() < want) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      request.append(buf, static_cast<std::size_t>(n));
      const auto head = request.find("\r\n\r\n");
      if (want == std::string::npos && head != std::string::npos) {
        const auto cl = request.find("Content-Length: ");
        want = head + 4 + (cl == std::string::npos ? 0 : std::stoul(request.substr(cl + 16)));
      }
    }
    const std::string body = request.substr(request.find("\r\n\r\n") + 4);
    if (body.find("\"id\"") == std::string::npos) {
      send_all(c, "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    const auto id = nlohmann::json::parse(body, nullptr, false).value("id", nlohmann::json(0)).dump();
    if (body.find("\"initialize\"") != std::string::npos) {
      const std::string reply = R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"protocolVersion":"2025-06-18"}})";
      send_all(c, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(reply.size()) + "\r\nConnection: close\r\n\r\n" + reply);
      return;
    }
    // No length: the client learns the size only by reading.
    send_all(c, std::string("HTTP/1.1 200 OK\r\nContent-Type: ") +
                    (event_stream_ ? "text/event-stream" : "application/json") + "\r\nConnection: close\r\n\r\n");
    const std::string pad(60000, 'z');
    const std::string piece =
        event_stream_ ? "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{\"p\":\"" + pad +
                            "\"}}\n\n"
                      : pad;
    if (!event_stream_) send_all(c, R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"content":[{"type":"text","text":")");
    std::size_t sent = 0;
    while (sent < size_) {
      const ssize_t n = ::send(c, piece.data(), piece.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    sent_ = sent;
  }

  int fd_ = -1;
  unsigned short port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> size_{0};
  std::atomic<bool> event_stream_{false};
  std::atomic<std::size_t> sent_{0};
};

// Arguments: MiB the server sends, 1 for an event stream, the bound in MiB
// (5: the default; 4096: as good as none).
void BM_OversizedReply(benchmark::State& state) {
  static StreamingPeer peer;
  const std::size_t mib = 1024 * 1024;
  peer.set(static_cast<std::size_t>(state.range(0)) * mib, state.range(1) != 0);
  qm::tools::mcp::Endpoint endpoint{peer.url(), {}, std::chrono::seconds(60),
                                    static_cast<std::size_t>(state.range(2)) * mib};
  double growth_mib = 0;
  bool refused = false;
  for (auto _ : state) {
    reset_peak();
    const long before = status_kib("VmRSS:");
    auto r = qm::tools::mcp::run_session(endpoint, "tools/call", {{"name", "dump"}});
    growth_mib = std::max(growth_mib, static_cast<double>(status_kib("VmHWM:") - before) / 1024.0);
    refused = !r.ok();
    benchmark::DoNotOptimize(r);
  }
  state.counters["peak_rss_growth_MiB"] = growth_mib;
  state.counters["server_sent_MiB"] = static_cast<double>(peer.sent()) / static_cast<double>(mib);
  state.counters["refused"] = refused ? 1 : 0;
}

BENCHMARK(BM_OversizedReply)
    ->ArgNames({"MiB", "stream", "bound_MiB"})
    ->Args({64, 0, 5})
    ->Args({64, 1, 5})
    ->Args({1024, 0, 5})
    ->Args({1024, 1, 5})
    ->Args({64, 0, 4096})
    ->Args({64, 1, 4096})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
