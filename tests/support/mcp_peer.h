// A scripted MCP server on a loopback port: it answers the handshake and
// notifications itself, and every other request with the reply the test
// sets, built for that request's id.
#pragma once
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/loopback_http_server.h"

namespace qm::test {

class McpPeer {
 public:
  using Answer = std::function<HttpReply(const nlohmann::json& id)>;

  explicit McpPeer(Answer answer = {})
      : answer_(std::move(answer)), server_([this](const HttpRequestRecord& r) {
          const nlohmann::json m = nlohmann::json::parse(r.body, nullptr, false);
          HttpReply reply;
          if (!m.is_object() || !m.contains("id")) {
            reply.status = 202;
          } else if (m["method"] == "initialize") {
            reply.body = nlohmann::json{{"jsonrpc", "2.0"}, {"id", m["id"]}, {"result", {{"protocolVersion", "2025-06-18"}}}}
                             .dump();
          } else {
            std::lock_guard lock(mu_);
            if (answer_) reply = answer_(m["id"]);
          }
          return reply;
        }) {}

  void answer(Answer answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }
  std::string url() const { return server_.base_url() + "/mcp"; }
  std::vector<HttpRequestRecord> requests() const { return server_.requests(); }

 private:
  std::mutex mu_;
  Answer answer_;
  LoopbackHttpServer server_;  // last: it stops before what its handler reads
};

// A plain JSON answer to `id` whose one text item is `text` followed by `pad` bytes.
inline HttpReply mcp_text_answer(const nlohmann::json& id, std::string_view text, std::size_t pad) {
  HttpReply reply;
  reply.body = R"({"jsonrpc":"2.0","id":)" + id.dump() + R"(,"result":{"content":[{"type":"text","text":")" +
               std::string(text) + std::string(pad, 'z') + R"("}]}})";
  return reply;
}

}  // namespace qm::test
