// An HTTP/1.1 server on 127.0.0.1 with a port chosen by the system, for
// tests that talk to a real peer. Each request goes to the handler; every
// request received is recorded.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qm::test {

struct HttpRequestRecord {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  // When the whole request had been read; for a connection's first request,
  // when the connection was accepted.
  std::chrono::steady_clock::time_point read_at{};
  std::size_t connection = 0;  // the connection it came on, numbered from 1 in accept order
};

// How the server ends the kept (keep-alive) connections that wait for their
// next request, as a service does with connections idle too long.
enum class KeptClose {
  Now,            // closed at once
  AtNextRequest,  // closed, unanswered, when the next request arrives: the
                  // close and the request crossed on the way
  AtNextHead,     // closed, unanswered, once the next request's head is in,
                  // its body unread: the client is still sending a large one
};

struct HttpReply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::map<std::string, std::string> headers;
  // Sent as the raw bytes after the status line and headers when set
  // (truncated bodies, event streams written by the test).
  std::vector<std::string> chunks;
  bool close_early = false;  // declare the full length, send only part, close
};

class LoopbackHttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequestRecord&)>;

  explicit LoopbackHttpServer(Handler handler);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  unsigned short port() const;
  std::string base_url() const;  // http://127.0.0.1:PORT
  std::vector<HttpRequestRecord> requests() const;
  std::size_t connections() const;  // accepted so far
  // Ends every connection now waiting for its next request; a request it
  // drops unanswered is not recorded.
  void close_kept_connections(KeptClose how);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The search service's answer (a Grok responses reply) whose one output text is `text`.
HttpReply grok_search_answer(const std::string& text);

}  // namespace qm::test
