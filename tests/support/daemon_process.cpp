/*
 * Runs the built daemon as a forked child and talks to it over loopback with libcurl. A root
 * directory first gets its key file and stored configuration, then a Daemon is forked on that
 * root, and the parent learns the port by polling the child's log file. The request helpers share
 * one handle builder and one finishing step and differ in how they drive the transfer between the
 * two. SuiteDaemon chains the whole path for a suite, and stops early when the configuration
 * cannot be stored.
 */
#include "support/daemon_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <curl/curl.h>

#include "config/config.h"
#include "config/config_store.h"
#include "support/h2c_client.h"
#include "support/temp_dir.h"
#include "vault/vault.h"

namespace qm::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  // A stream that failed to open adds nothing to `ss`, so a log the child has not created yet
  // reads as empty and polling can start at once.
  ss << in.rdbuf();
  return ss.str();
}

LoopbackSocket bind_loopback(bool listening) {
  // Close-on-exec keeps this socket out of a daemon started later, which would otherwise hold the
  // port after the test closed `fd`.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The zeroed address asks for port 0, so the system picks one and getsockname() writes the real
  // number back into `addr`. Without listen() the port stays taken but refuses connections.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || (listening && ::listen(fd, 1) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return {};
  }
  return {fd, ntohs(addr.sin_port)};
}

bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so even a zero `limit` gets one check. The limit
  // does not interrupt a slow `ready`.
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

Daemon::Daemon(const fs::path& root, const std::string& db, std::string log_name, int port,
               std::optional<std::string> env_token)
    : log_(root / log_name) {
  const std::string port_text = std::to_string(port);
  // Everything in the branch below happens in the child, so the environment, limits, directory and
  // streams of the test process stay as they are. The parent returns without waiting for the
  // daemon to come up.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setenv("QUILLMOTE_BOT_APP_ROOT", root.c_str(), 1);
    ::setenv("QUILLMOTE_BOT_DISABLE_KEYRING", "1", 1);
    // The child inherits the test's environment, so the variable has to be removed explicitly when
    // no token is wanted.
    if (env_token) {
      ::setenv("QUILLMOTE_BOT_TOKEN", env_token->c_str(), 1);
    } else {
      ::unsetenv("QUILLMOTE_BOT_TOKEN");
    }
    ::setenv("NO_COLOR", "1", 1);
    // An open-file limit the daemon cannot raise (soft and hard alike).
    if (const char* files = std::getenv("QM_DAEMON_OPEN_FILES"); files != nullptr && *files != '\0') {
      const rlimit limit{std::strtoul(files, nullptr, 10), std::strtoul(files, nullptr, 10)};
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ::chdir(root.c_str());
    // The working directory has already moved to `root`, so a relative QM_DAEMON_BIN is looked up
    // from there and not from where the tests were started.
    const char* other = std::getenv("QM_DAEMON_BIN");
    const std::string bin =
        other != nullptr && *other != '\0' ? std::string(other) : std::string(QM_BINARY_DIR) + "/bin/quillmote-botd";
    // Mode "w" drops the log an earlier daemon left under the same name. Stderr then joins the
    // same file in append mode, which does not truncate it a second time.
    std::freopen(log_.c_str(), "w", stdout);
    std::freopen(log_.c_str(), "a", stderr);
    // A profiler or tracer the daemon runs under, for benchmarks: the words
    // of QM_DAEMON_PREFIX come before the binary.
    if (const char* prefix = std::getenv("QM_DAEMON_PREFIX"); prefix != nullptr && *prefix != '\0') {
      // The prefix is spliced in unquoted so that it splits into words, while the paths go in as
      // quoted arguments and survive spaces. A prefix of `strace -f` gives `exec strace -f "$0"
      // --port "$2" --db "$1"`. The `exec` replaces the shell, so `pid_` is the prefix program
      // itself and signals reach it directly.
      const std::string script = "exec " + std::string(prefix) + " \"$0\" --port \"$2\" --db \"$1\"";
      ::execl("/bin/sh", "sh", "-c", script.c_str(), bin.c_str(), db.c_str(), port_text.c_str(),
              static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    ::execl(bin.c_str(), bin.c_str(), "--port", port_text.c_str(), "--db", db.c_str(), static_cast<char*>(nullptr));
    // Reached only when exec failed. _Exit skips the exit handlers and stream flushing copied from
    // the test process, and 127 is the shell's code for a command that could not be found.
    std::_Exit(127);
  }
}

Daemon::~Daemon() {
  // Once the child has been reaped its pid may belong to another process, so it must not be
  // signalled again. The blocking wait after the kill leaves no zombie behind.
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::optional<int> Daemon::wait_for_port(std::chrono::milliseconds limit) {
  static const std::regex bound(R"(Daemon listener bound .*port=(\d+))");
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    std::smatch m;
    // The whole log is read again on each pass, so a line caught half written is complete on a
    // later one. A line ending in `port=43121` yields 43121.
    const std::string text = log();
    if (std::regex_search(text, m, bound)) return std::stoi(m[1]);
    // A daemon that died at startup ends the wait here instead of using up the limit.
    if (exit_status(0ms)) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

std::optional<int> Daemon::exit_status(std::chrono::milliseconds limit) {
  // waitpid() reports a child's end only once, so the result is kept for later calls.
  if (exited_) return status_;
  const auto until = std::chrono::steady_clock::now() + limit;
  // Checks at least once, even for a zero limit. The pause comes before the clock test, so a
  // zero-limit call on a running daemon still takes about 20 ms.
  do {
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
      exited_ = true;
      // An exit with code 3 gives 3, while death by SIGKILL carries no exit code and gives -1.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
      return status_;
    }
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < until);
  return std::nullopt;
}

void Daemon::signal(int sig) {
  if (pid_ > 0 && !exited_) ::kill(pid_, sig);
}

std::string Daemon::log() const { return read_file(log_); }

namespace {

// Serves both headers and bodies. Returning anything but the full byte count would make curl abort
// the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct StreamRead {
  std::string body;
  std::function<bool(const std::string&)> done;
};

// `done` sees the whole body so far and not just the new bytes, so a marker split across two
// network reads is still found.
size_t collect_stream(char* data, size_t size, size_t n, void* out) {
  auto* s = static_cast<StreamRead*>(out);
  s->body.append(data, size * n);
  return s->done && s->done(s->body) ? 0 : size * n;  // 0 ends the transfer
}

// The handle for one request, headers collected into `r`; the caller frees `list` and the handle.
CURL* request(int port, const std::string& method, const std::string& path, const std::vector<std::string>& headers,
              const std::string& body, bool h2, curl_slist** list, Reply& r) {
  // The handle keeps pointers to `r` and to the header list, so both must stay in place until the
  // transfer is over. Curl copies the URL and method strings, so those may be locals.
  CURL* curl = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "POST") {
    // The size has to be set before the copy is made, or curl would measure the body with strlen()
    // and cut it at a zero byte.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body.c_str());
  }
  for (const auto& h : headers) *list = curl_slist_append(*list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, *list);
  // Prior knowledge speaks HTTP/2 from the first byte, with no upgrade request, which cleartext
  // needs here.
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, h2 ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r.headers);
  return curl;
}

// The status and version are read before the cleanup that frees them. The status stays 0 when no
// response arrived.
void finish(CURL* curl, curl_slist* list, Reply& r) {
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &r.http_version);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
}

}  // namespace

Reply call(int port, const std::string& method, const std::string& path, const std::vector<std::string>& headers,
           bool h2, const std::string& body, std::chrono::seconds limit) {
  Reply r;
  curl_slist* list = nullptr;
  CURL* curl = request(port, method, path, headers, body, h2, &list, r);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(limit.count()));
  // A failed transfer marks the test as failed but does not stop it, so the caller still gets a
  // Reply.
  EXPECT_EQ(curl_easy_perform(curl), CURLE_OK) << method << " " << path;
  finish(curl, list, r);
  return r;
}

std::vector<Reply> call_at_once(int port, const std::string& method, const std::string& path,
                                const std::vector<std::string>& headers, std::size_t count, bool h2) {
  if (h2) {
    auto replies = h2c_requests(port, method, path, headers, count, 60s);
    for (const Reply& r : replies) EXPECT_NE(r.status, 0) << method << " " << path << " h2c: no answer";
    return replies;
  }
  // Sized in full before the first handle is made, because each handle points into its own element
  // and a growing vector would move them.
  std::vector<Reply> replies(count);
  std::vector<CURL*> handles(count);
  std::vector<curl_slist*> lists(count, nullptr);
  CURLM* multi = curl_multi_init();
  // Multiplexing is off so that the requests are not folded onto a shared connection.
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
  for (std::size_t i = 0; i < count; ++i) {
    handles[i] = request(port, method, path, headers, {}, false, &lists[i], replies[i]);
    curl_easy_setopt(handles[i], CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(handles[i], CURLOPT_WRITEDATA, &replies[i].body);
    curl_easy_setopt(handles[i], CURLOPT_TIMEOUT, 60L);
    curl_multi_add_handle(multi, handles[i]);
  }
  int running = 0;
  do {
    if (curl_multi_perform(multi, &running) != CURLM_OK) break;
    // Sleeps until a socket is ready, at most 200 ms, instead of spinning.
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 200, nullptr);
  } while (running > 0);
  int left = 0;
  // Results have to be read while the handles are still attached, since removing a handle discards
  // its message.
  while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
    if (m->msg == CURLMSG_DONE) {
      EXPECT_EQ(m->data.result, CURLE_OK) << method << " " << path;
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    // libcurl's order: detach from the multi handle, free the easy handle, and free the multi
    // handle last.
    curl_multi_remove_handle(multi, handles[i]);
    finish(handles[i], lists[i], replies[i]);
  }
  curl_multi_cleanup(multi);
  return replies;
}

// The transfer's result is not checked, because stopping through `done` makes curl report a write
// error. The status and the body read so far are returned either way.
Reply stream(int port, const std::string& path, std::function<bool(const std::string&)> done,
             std::chrono::milliseconds limit, const std::vector<std::string>& headers, bool h2) {
  Reply r;
  StreamRead read{{}, std::move(done)};
  curl_slist* list = nullptr;
  CURL* curl = request(port, "GET", path, headers, {}, h2, &list, r);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_stream);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &read);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_perform(curl);  // ends by `done`, by the time limit or with the body
  finish(curl, list, r);
  r.body = std::move(read.body);
  return r;
}

namespace {

// Harnessed roots are keyed with a raw key (support/temp_dir.h): a daemon
// opens eight connections at its start, each otherwise deriving its key.
// A root whose key the test put in the vault's copy keeps it.
void seed_harness_db_key(const fs::path& root) {
  // The lookup takes no root, so callers set QUILLMOTE_BOT_APP_ROOT to `root` before calling.
  if (vault::read_secret_fallback_file(vault::kDbEncryptionKey)) return;
  EXPECT_TRUE(seed_raw_db_key(root)) << "no database key could be written under " << root;
}

}  // namespace

void store_api_key(const fs::path& root) {
  ScopedEnv app_root("QUILLMOTE_BOT_APP_ROOT", root.c_str());
  ScopedEnv keyring("QUILLMOTE_BOT_DISABLE_KEYRING", "1");
  vault::write_secret_fallback_file(vault::kOpenAiApiKey, "sk-integration");
  seed_harness_db_key(root);
}

bool store_model_config(const fs::path& root, const std::string& db, const std::string& model_base_url,
                        const std::function<void(config::Config&)>& adjust) {
  // The database key comes from the same root, so the document is written under it too.
  ScopedEnv app_root("QUILLMOTE_BOT_APP_ROOT", root.c_str());
  ScopedEnv keyring("QUILLMOTE_BOT_DISABLE_KEYRING", "1");
  vault::write_secret_fallback_file(vault::kOpenAiApiKey, "sk-integration");
  seed_harness_db_key(root);
  auto config = config::Config::convention_defaults(db);
  config.openai->base_url = model_base_url;
  // Runs last, so a test can override the model endpoint as well.
  if (adjust) adjust(config);
  return config::config_store::save_config(db, config).ok();
}

std::vector<nlohmann::json> events_of(const std::string& body) {
  std::vector<nlohmann::json> out;
  std::size_t at = 0;
  // For `data: {}` and a blank line, `at` is 0 and `end` is 8, so the two bytes from 6 are parsed
  // and the search resumes at 10. An event without its closing blank line, as in a stream cut
  // short, is left out, and `[DONE]` comes out as a discarded value.
  while ((at = body.find("data: ", at)) != std::string::npos) {
    const auto end = body.find("\n\n", at);
    if (end == std::string::npos) break;
    out.push_back(nlohmann::json::parse(body.substr(at + 6, end - at - 6), nullptr, false));
    at = end + 2;
  }
  return out;
}

void roomy_rate_limits(config::Config& config) {
  // Sections are created only when absent, so other settings already in them are kept.
  if (!config.llm) config.llm.emplace();
  if (!config.llm->rate_limits) config.llm->rate_limits.emplace();
  // A suite daemon runs a whole program's tables within a minute or two:
  // hundreds of turns of several model requests each.
  config.llm->rate_limits->requests_per_minute = 20000;
  config.llm->rate_limits->concurrent_requests = 64;
  config.llm->rate_limits->background_concurrent_requests = 8;
}

std::vector<std::string> token_headers() { return {std::string("x-api-key: ") + kDaemonToken}; }

std::vector<std::string> json_token_headers() {
  return {std::string("x-api-key: ") + kDaemonToken, "content-type: application/json"};
}

SuiteDaemon::SuiteDaemon(const std::function<void(config::Config&)>& adjust)
    : db_((dir_.path() / "data" / "quillmote-bot.db").string()) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  ::setenv("QUILLMOTE_BOT_APP_ROOT", dir_.path().c_str(), 1);
  ::setenv("QUILLMOTE_BOT_DISABLE_KEYRING", "1", 1);
  // Leaves `daemon_` null and the port 0, which log() reports as a configuration that was not
  // stored.
  if (!store_model_config(dir_.path(), db_, model_.base_url(), adjust)) return;
  daemon_ = std::make_unique<Daemon>(dir_.path(), db_);
  // A daemon that ended early and one that ran out of time both give port 0; the log tells them
  // apart.
  port_ = daemon_->wait_for_port(std::chrono::seconds(30)).value_or(0);
}

}  // namespace qm::test
