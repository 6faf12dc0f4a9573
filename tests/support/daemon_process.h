// The built daemon as a child process for the integration tests, and the
// libcurl calls that talk to it.
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "support/fake_model_server.h"
#include "support/temp_dir.h"

namespace qm::config {
struct Config;
}

namespace qm::test {

// The daemon token every harnessed daemon starts with.
inline constexpr const char* kDaemonToken = "integration-token-0123456789";

// The whole file, or "" when it cannot be read.
std::string read_file(const std::filesystem::path& p);

// Waits until `ready` holds (checked every 50 ms) or `limit` has passed.
bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(20));

// One daemon on `port` (0: one the system picks), with `root` as its
// application root and working directory, the keyring off, `env_token` in
// QUILLMOTE_BOT_TOKEN (nullopt: unset, so the daemon reads its stored token)
// and its output in root/log_name; killed (by its own pid) when the object
// goes. QM_DAEMON_BIN names another build of the daemon to run (a sanitizer
// build) in place of this tree's; QM_DAEMON_OPEN_FILES, a number, is its
// open-file limit, soft and hard.
class Daemon {
 public:
  Daemon(const std::filesystem::path& root, const std::string& db, std::string log_name = "daemon.log", int port = 0,
         std::optional<std::string> env_token = std::string(kDaemonToken));
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // The bound port once the listener line shows, or nullopt when the process ended first.
  std::optional<int> wait_for_port(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The exit code once the process has ended (-1 for a signal), or nullopt while it runs.
  std::optional<int> exit_status(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Sends `sig` (SIGTERM, SIGINT) to the daemon while it runs.
  void signal(int sig);
  std::string log() const;

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

struct Reply {
  long status = 0;
  std::string body;
  std::string headers;
  long http_version = 0;  // CURL_HTTP_VERSION_*
};

// One request to 127.0.0.1:port over HTTP/1.1, or cleartext HTTP/2 with `h2`;
// a failed transfer (or one that takes longer than `limit`) fails the test.
Reply call(int port, const std::string& method, const std::string& path, const std::vector<std::string>& headers = {},
           bool h2 = false, const std::string& body = {}, std::chrono::seconds limit = std::chrono::seconds(30));

// `count` requests without a body at once: over HTTP/1.1 each on a
// connection of its own, with `h2` all as streams of one cleartext HTTP/2
// connection (support/h2c_client.h). A request that gets no answer fails the
// test and keeps status 0.
std::vector<Reply> call_at_once(int port, const std::string& method, const std::string& path,
                                const std::vector<std::string>& headers, std::size_t count, bool h2);

// A GET whose body is read until `done` holds for the body so far (nullptr:
// until it ends) or `limit` has passed.
Reply stream(int port, const std::string& path, std::function<bool(const std::string&)> done,
             std::chrono::milliseconds limit, const std::vector<std::string>& headers, bool h2 = false);

// The JSON values of the "data: " events of an event-stream body (a value
// that does not parse is kept as a discarded value).
std::vector<nlohmann::json> events_of(const std::string& body);

// A TCP socket on 127.0.0.1 at a port the system picked, listening when
// `listening` (else nothing answers there); the caller closes `fd`, which is
// -1 when the socket could not be made.
struct LoopbackSocket {
  int fd = -1;
  int port = 0;
};
LoopbackSocket bind_loopback(bool listening);

// Writes the OpenAI API key to the fallback key file under `root`, where the
// daemon looks with the keyring off, and a raw database key when the root
// has none yet.
void store_api_key(const std::filesystem::path& root);

// The API key as above and the built-in configuration for `db`, whose model
// endpoint is `model_base_url`, edited by `adjust` before it is saved.
// False when the document could not be stored.
bool store_model_config(const std::filesystem::path& root, const std::string& db, const std::string& model_base_url,
                        const std::function<void(config::Config&)>& adjust = {});

// Model-call limits no test reaches: a tool turn takes several requests, and
// the daemon's own heartbeat turns share the allowance with the tests' turns.
void roomy_rate_limits(config::Config& config);

// The token header, alone and with a JSON content type.
std::vector<std::string> token_headers();
std::vector<std::string> json_token_headers();

// One daemon for a whole test suite: a fresh application root (exported as
// QUILLMOTE_BOT_APP_ROOT, keyring off), the fake model service, and the
// stored configuration edited by `adjust`. port() is 0 when it did not
// start; log() says why.
class SuiteDaemon {
 public:
  explicit SuiteDaemon(const std::function<void(config::Config&)>& adjust = {});
  SuiteDaemon(const SuiteDaemon&) = delete;
  SuiteDaemon& operator=(const SuiteDaemon&) = delete;

  int port() const { return port_; }
  const std::string& db() const { return db_; }
  // The model service, for tests that script the model's replies.
  FakeModelServer& model() { return model_; }
  const std::filesystem::path& root() const { return dir_.path(); }
  std::string log() const { return daemon_ ? daemon_->log() : "config not stored"; }

 private:
  // Declared in the order they start; the daemon stops first.
  TempDir dir_;
  FakeModelServer model_;
  std::string db_;
  std::unique_ptr<Daemon> daemon_;
  int port_ = 0;
};

}  // namespace qm::test
