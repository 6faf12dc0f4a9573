// An HTTP/2 client that holds request bodies (or heads) open on many
// streams of many connections, never ending them, for the memory bench:
// prints how much the daemon took, how many streams it refused, and waits
// on standard input before it lets go.
// usage: bench_h2_hold_client PORT TOKEN CONNECTIONS STREAMS BODY_BYTES [HEAD_BYTES]
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "support/h2_client.h"

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s PORT TOKEN CONNECTIONS STREAMS BODY_BYTES [HEAD_BYTES]\n", argv[0]);
    return 2;
  }
  const int port = std::stoi(argv[1]);
  const std::string token = argv[2];
  const int connections = std::stoi(argv[3]);
  const int streams = std::stoi(argv[4]);
  const std::size_t body_bytes = std::stoul(argv[5]);
  const std::size_t head_bytes = argc > 6 ? std::stoul(argv[6]) : 0;

  // A contact whose notes fill the body; the head's padding repeats one
  // field, which the client's header compression sends as an index.
  const std::string prefix = R"({"user_id":"h2-hold","full_name":"Held","notes":")";
  auto body = std::make_shared<const std::string>(
      body_bytes > prefix.size() + 2 ? prefix + std::string(body_bytes - prefix.size() - 2, 'n') + "\"}" : "");
  std::vector<std::pair<std::string, std::string>> headers = {{"content-type", "application/json"},
                                                              {"x-api-key", token}};
  for (std::size_t n = 0; n + 3000 <= head_bytes; n += 3000) headers.emplace_back("x-pad", std::string(2990, 'p'));

  std::vector<std::unique_ptr<qm::test::H2Client>> clients;
  std::size_t sent = 0, refused = 0, open = 0;
  for (int c = 0; c < connections; ++c) {
    auto client = std::make_unique<qm::test::H2Client>(port);
    if (!client->connected()) {
      std::fprintf(stderr, "connection %d failed\n", c);
      return 1;
    }
    for (int s = 0; s < streams; ++s) client->open("POST", "/crm/contacts/create", headers, body, false);
    const auto settled = [&] {
      for (const auto& [id, s] : client->streams()) {
        if (!s.reset && !s.closed && s.sent < (s.body ? s.body->size() : 0)) return false;
      }
      return true;
    };
    client->run_until(settled, std::chrono::seconds(120));
    client->sync();
    client->sync();
    for (const auto& [id, s] : client->streams()) {
      sent += s.sent;
      if (s.reset) {
        ++refused;
      } else if (!s.closed) {
        ++open;
      }
    }
    clients.push_back(std::move(client));
  }
  std::printf("connections %d, streams %d each: %zu body bytes sent, %zu streams refused, %zu held open\n",
              connections, streams, sent, refused, open);
  std::fflush(stdout);
  std::string line;
  std::getline(std::cin, line);
  return 0;
}
