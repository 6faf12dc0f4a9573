// An HTTP/2 client that asks for answers and never reads them, for the
// memory bench: CONNECTIONS connections announce INITIAL_WINDOW_SIZE WINDOW
// (and never send a WINDOW_UPDATE of their own, though with WINDOW > 0 the
// connection's window is opened wide), each opens STREAMS GETs of PATH,
// sends them and stops reading. Prints when all is sent, then waits on
// standard input before it lets go, reporting what came back meanwhile.
// With MODE "reset" it instead opens and resets STREAMS POST /doctor
// streams, ROUNDS times, on one connection (rapid reset) and exits.
// usage: bench_h2_unread_client PORT TOKEN CONNECTIONS STREAMS WINDOW PATH [reset ROUNDS]
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "support/h2_client.h"

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: %s PORT TOKEN CONNECTIONS STREAMS WINDOW PATH [reset ROUNDS]\n", argv[0]);
    return 2;
  }
  const int port = std::stoi(argv[1]);
  const std::vector<std::pair<std::string, std::string>> auth = {{"x-api-key", argv[2]}};
  const int connections = std::stoi(argv[3]);
  const int streams = std::stoi(argv[4]);
  const auto window = static_cast<std::uint32_t>(std::stoul(argv[5]));
  const std::string path = argv[6];

  if (argc > 8 && std::string(argv[7]) == "reset") {
    qm::test::H2Client client(port);
    for (int round = 0, rounds = std::stoi(argv[8]); round < rounds; ++round) {
      for (int i = 0; i < streams; ++i) {
        const auto id = client.open("POST", "/doctor", auth, nullptr, true);
        client.stage();
        client.reset(id, 0x8);  // CANCEL
        client.stage();
      }
      if (!client.flush() || !client.sync()) break;
    }
    std::printf("reset %d x %d streams\n", std::stoi(argv[8]), streams);
    return 0;
  }

  std::vector<std::unique_ptr<qm::test::H2Client>> clients;
  for (int c = 0; c < connections; ++c) {
    auto client = std::make_unique<qm::test::H2Client>(port, qm::test::H2Client::Options{.initial_window = window});
    if (!client->connected()) {
      std::fprintf(stderr, "connection %d failed\n", c);
      return 1;
    }
    if (window > 0) client->open_window(0, (1 << 30));
    for (int s = 0; s < streams; ++s) client->open("GET", path, auth, nullptr, true);
    client->flush();
    clients.push_back(std::move(client));
  }
  std::printf("connections %d, streams %d each, window %u: sent\n", connections, streams, window);
  std::fflush(stdout);
  std::string line;
  std::getline(std::cin, line);
  // What the daemon did meanwhile, read now.
  std::size_t answered = 0, refused = 0, cancelled = 0, ended = 0;
  for (auto& client : clients) {
    client->run_until([&] { return client->eof(); }, std::chrono::milliseconds(200));
    for (const auto& [id, s] : client->streams()) {
      if (s.status) ++answered;
      if (s.reset == 0x7u) ++refused;
      if (s.reset == 0x8u) ++cancelled;
    }
    if (client->ended()) ++ended;
  }
  std::printf("  answer heads %zu, refused %zu, reset unread %zu, connections ended by the daemon %zu\n", answered,
              refused, cancelled, ended);
  return 0;
}
