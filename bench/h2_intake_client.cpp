// Hostile HTTP/2 clients for the request-intake and fairness bench, each
// held for HOLD seconds while a fresh client probes the daemon every 0.5 s
// (an HTTP/1.1 GET /health and a token GET on a new connection):
//   cut N          N connections: preface, SETTINGS, then a HEADERS frame
//                  announcing 200 bytes of which 10 are sent, then silence
//   open N         N connections, each one token-less POST HEADERS without
//                  END_STREAM, then silence
//   fat N S        N connections x S such streams, each with 24 KB of header
//                  fields; the probe adds a 1,000-byte token POST over HTTP/1.1
//   trickle N PATH N connections x 8 token GETs of PATH announcing window 1,
//                  each window opened by 1 byte every 10 s
//   search N S     N connections x S streams of POST /search/unified kept
//                  busy; the probe is a search on a fresh HTTP/2 connection,
//                  then one over HTTP/1.1, each timed
// Prints the connections the daemon closed over time and the probes' figures.
// usage: bench_h2_intake_client PORT TOKEN HOLD MODE N [S|PATH]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/h2_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the daemon has closed `fd` (end of file or an error), without waiting.
bool closed_by_peer(int fd) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

// One request on a new connection; the status, or 0 with no answer within `limit`.
int h1_request(int port, const std::string& request, std::chrono::milliseconds limit) {
  const int fd = connect_to(port);
  if (fd < 0) return 0;
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  const auto until = Clock::now() + limit;
  char buf[4096];
  while (Clock::now() < until && got.find("\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (got.size() < 12 || got.compare(0, 5, "HTTP/") != 0) return 0;
  return std::atoi(got.c_str() + 9);
}

struct Probe {
  std::string name;
  std::vector<double> ms;  // answered ones
  int failed = 0;          // no answer or not the status expected
};

void report(const Probe& p) {
  std::vector<double> v = p.ms;
  std::sort(v.begin(), v.end());
  const auto at = [&](double q) { return v.empty() ? 0.0 : v[std::min(v.size() - 1, std::size_t(q * v.size()))]; };
  const auto slow = std::count_if(v.begin(), v.end(), [](double x) { return x >= 1000; });
  std::printf("  %-22s %3zu answered, %3d failed; p50 %.1f ms, p99 %.1f ms, max %.1f ms, >= 1 s: %ld\n",
              p.name.c_str(), v.size(), p.failed, at(0.5), at(0.99), v.empty() ? 0.0 : v.back(), static_cast<long>(slow));
}

template <class F>
void timed(Probe& p, F&& f) {
  const auto t0 = Clock::now();
  const bool ok = f();
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (ok) {
    p.ms.push_back(ms);
  } else {
    ++p.failed;
  }
}

std::string frame_head(std::uint32_t length, std::uint8_t type, std::uint8_t flags, std::uint32_t stream) {
  std::string h(9, '\0');
  h[0] = static_cast<char>(length >> 16), h[1] = static_cast<char>(length >> 8), h[2] = static_cast<char>(length);
  h[3] = static_cast<char>(type), h[4] = static_cast<char>(flags);
  h[5] = static_cast<char>(stream >> 24), h[6] = static_cast<char>(stream >> 16);
  h[7] = static_cast<char>(stream >> 8), h[8] = static_cast<char>(stream);
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s PORT TOKEN HOLD MODE N [S|PATH]\n", argv[0]);
    return 2;
  }
  const int port = std::stoi(argv[1]);
  const std::string token = argv[2];
  const auto hold = std::chrono::seconds(std::stoi(argv[3]));
  const std::string mode = argv[4];
  const int n = std::stoi(argv[5]);
  const std::string extra = argc > 6 ? argv[6] : "";
  const std::vector<std::pair<std::string, std::string>> auth = {{"x-api-key", token}};

  std::vector<int> raw;                                      // cut
  std::vector<std::unique_ptr<qm::test::H2Client>> clients;  // the others
  std::atomic<bool> done{false};
  std::mutex m;
  std::thread driver;

  if (mode == "cut") {
    for (int i = 0; i < n; ++i) {
      const int fd = connect_to(port);
      if (fd < 0) continue;
      std::string bytes = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame_head(0, 4, 0, 0);
      // GET, http, "/", then a field whose 10-byte name stops after 5.
      bytes += frame_head(200, 1, 0x4, 1) + std::string("\x82\x86\x84\x00\x0ax-pad", 10);
      (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      raw.push_back(fd);
    }
  } else if (mode == "open" || mode == "fat") {
    const int streams = mode == "fat" ? std::stoi(extra) : 1;
    std::vector<std::pair<std::string, std::string>> headers = {{"content-type", "application/json"}};
    if (mode == "fat") {
      for (int i = 0; i < 8; ++i) headers.emplace_back("x-pad-" + std::to_string(i), std::string(3000, 'a' + i));
    }
    for (int i = 0; i < n; ++i) {
      auto c = std::make_unique<qm::test::H2Client>(port);
      if (!c->connected()) continue;
      for (int s = 0; s < streams; ++s) c->open("POST", "/crm/contacts/create", headers, nullptr, false);
      c->flush();
      clients.push_back(std::move(c));
    }
  } else if (mode == "trickle") {
    for (int i = 0; i < n; ++i) {
      auto c = std::make_unique<qm::test::H2Client>(port, qm::test::H2Client::Options{.initial_window = 1});
      if (!c->connected()) continue;
      for (int s = 0; s < 8; ++s) c->open("GET", extra, auth, nullptr, true);
      c->flush();
      clients.push_back(std::move(c));
    }
    driver = std::thread([&] {
      while (!done) {
        {
          std::lock_guard lock(m);
          for (auto& c : clients) {
            if (c->eof()) continue;
            c->open_window(0, 1);
            for (const auto& [id, s] : c->streams()) {
              if (!s.closed) c->open_window(id, 1);
            }
            c->run_until([] { return false; }, 10ms);
          }
        }
        for (int i = 0; i < 100 && !done; ++i) std::this_thread::sleep_for(100ms);
      }
    });
  } else if (mode == "search") {
    const int streams = std::stoi(extra);
    const auto body = std::make_shared<const std::string>(R"({"user_id":"bench","query":"alpha beta gamma"})");
    const std::vector<std::pair<std::string, std::string>> headers = {{"content-type", "application/json"},
                                                                      {"x-api-key", token}};
    for (int i = 0; i < n; ++i) {
      auto c = std::make_unique<qm::test::H2Client>(port);
      if (!c->connected()) continue;
      for (int s = 0; s < streams; ++s) c->open("POST", "/search/unified", headers, body, true);
      clients.push_back(std::move(c));
    }
    // Each connection keeps S searches open, one more as each is answered,
    // on a thread of its own so that the client is never the bottleneck.
    driver = std::thread([&, streams, body, headers] {
      std::vector<std::thread> each;
      for (auto& client : clients) {
        each.emplace_back([&, c = client.get()] {
          while (!done) {
            c->run_until([] { return false; }, 5ms);
            std::size_t open = 0;
            for (const auto& [id, s] : c->streams()) open += !s.closed;
            for (; open < static_cast<std::size_t>(streams) && !c->eof(); ++open) {
              c->open("POST", "/search/unified", headers, body, true);
            }
          }
        });
      }
      for (auto& t : each) t.join();
    });
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  std::printf("%s: %zu connections open\n", mode.c_str(), raw.size() + clients.size());
  std::fflush(stdout);

  const std::string health = "GET /health HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
  const std::string list = "GET /crm/contacts?user_id=bench-probe HTTP/1.1\r\nHost: bench\r\nx-api-key: " + token +
                           "\r\nConnection: close\r\n\r\n";
  const std::string post_body = R"({"user_id":"bench-probe","full_name":"Probe","notes":")" + std::string(940, 'p') + "\"}";
  const std::string post = "POST /crm/contacts/create HTTP/1.1\r\nHost: bench\r\nx-api-key: " + token +
                           "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(post_body.size()) +
                           "\r\nConnection: close\r\n\r\n" + post_body;
  const std::string search_body = R"({"user_id":"bench","query":"alpha beta gamma"})";
  const std::string search = "POST /search/unified HTTP/1.1\r\nHost: bench\r\nx-api-key: " + token +
                             "\r\ncontent-type: application/json\r\ncontent-length: " +
                             std::to_string(search_body.size()) + "\r\nConnection: close\r\n\r\n" + search_body;
  Probe p_health{"fresh /health"}, p_list{"fresh token GET"}, p_post{"1,000-byte POST (h1)"},
      p_h2search{"fresh h2 search"}, p_h1search{"fresh h1 search"};

  const auto start = Clock::now();
  std::size_t last_closed = 0;
  int tick = 0;
  while (Clock::now() - start < hold) {
    const auto round = Clock::now();
    if (mode == "search") {
      timed(p_h2search, [&] {
        qm::test::H2Client c(port);
        const auto id = c.open("POST", "/search/unified", {{"content-type", "application/json"}, {"x-api-key", token}},
                               std::make_shared<const std::string>(search_body), true);
        return c.run_until([&] { return c.stream(id).closed; }, 20s) && c.stream(id).status == 200;
      });
      timed(p_h1search, [&] { return h1_request(port, search, 20s) == 200; });
    } else {
      timed(p_health, [&] { return h1_request(port, health, 2s) == 200; });
      timed(p_list, [&] { return h1_request(port, list, 2s) == 200; });
      if (mode == "fat") timed(p_post, [&] { return h1_request(port, post, 2s) == 200; });
    }
    if (++tick % 10 == 0 && mode != "search") {
      std::size_t closed = 0;
      for (const int fd : raw) closed += closed_by_peer(fd);
      {
        std::lock_guard lock(m);
        for (auto& c : clients) {
          if (mode != "trickle") c->run_until([] { return false; }, 1ms);
          closed += c->eof();
        }
      }
      if (closed != last_closed || tick % 100 == 0) {
        std::printf("  %5.1f s: %zu of %zu closed by the daemon\n",
                    std::chrono::duration<double>(Clock::now() - start).count(), closed, raw.size() + clients.size());
        std::fflush(stdout);
        last_closed = closed;
      }
    }
    std::this_thread::sleep_until(round + 500ms);
  }
  done = true;
  if (driver.joinable()) driver.join();
  {
    std::size_t closed = 0, answered = 0, reset = 0, streams = 0;
    for (const int fd : raw) closed += closed_by_peer(fd);
    for (auto& c : clients) {
      if (mode == "open" || mode == "fat") c->run_until([] { return false; }, 1ms);
      closed += c->eof();
      for (const auto& [id, s] : c->streams()) {
        ++streams;
        answered += s.status != 0;
        reset += s.reset.has_value();
      }
    }
    std::printf("  at the end: %zu of %zu connections closed by the daemon", closed, raw.size() + clients.size());
    if (mode == "open" || mode == "fat") std::printf("; of %zu streams %zu answered, %zu reset", streams, answered, reset);
    std::printf("\n");
  }
  if (mode == "trickle") {
    std::size_t reset = 0, answered = 0, streams = 0;
    for (auto& c : clients) {
      for (const auto& [id, s] : c->streams()) {
        ++streams;
        reset += s.reset.has_value();
        answered += s.answer.size();
      }
    }
    std::printf("  trickle: %zu streams, %zu reset by the daemon, %zu answer bytes read\n", streams, reset, answered);
  }
  for (const Probe* p : {&p_health, &p_list, &p_post, &p_h2search, &p_h1search}) {
    if (!p->ms.empty() || p->failed) report(*p);
  }
  for (const int fd : raw) ::close(fd);
  return 0;
}
