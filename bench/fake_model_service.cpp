// The tests' fake model service as a process for the bench scripts: stores
// a configuration for ROOT/DB whose model endpoint is this service (answering
// at once as fake_model_replies.h says, no model limit refusing), prints
// "ready <base-url>" and serves until its input closes. CHAT_DELAY_MS holds
// every chat reply back that long (a model still working on its answer).
// Usage: bench_fake_model_service ROOT DB
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include "fake_model_replies.h"
#include "model_limits.h"
#include "support/daemon_process.h"
#include "support/fake_model_server.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: " << argv[0] << " ROOT DB\n";
    return 2;
  }
  qm::test::FakeModelServer server;
  qm::bench::answer_like_a_model(server);
  if (const char* delay = std::getenv("CHAT_DELAY_MS")) {
    server.set_default(qm::test::ModelEndpoint::ChatCompletions,
                       qm::test::FakeReply::text("Noted.").after(std::chrono::milliseconds(std::atoll(delay))));
  }
  if (!qm::test::store_model_config(argv[1], argv[2], server.base_url(), qm::bench::lift_model_limits)) {
    std::cerr << "could not store the configuration\n";
    return 1;
  }
  std::cout << "ready " << server.base_url() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
