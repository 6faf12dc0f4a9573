/*
 * Runs a Node server as a child process and asks it over HTTP what it has seen. The constructor
 * goes in a fixed order: find node, install the packages under a file lock, fork, then read the
 * port the child prints as one JSON line. A step that fails leaves its reason in failure_ and
 * port_ at 0, so failure() has to be looked at before url() or requests() is used. The destructor
 * kills the child.
 */
#include "support/mcp_sdk_server.h"

#include <curl/curl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace qm::test {
namespace {

namespace fs = std::filesystem;

// Wraps a string for sh: a single quote inside it closes the quoted text, adds an escaped quote
// and opens it again, so it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// libcurl takes any return other than the byte count as a write error and stops the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

std::optional<std::string> McpSdkServer::find_node() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  std::size_t start = 0;
  // The bound is <= so that an empty last entry is still tried: with PATH "/usr/bin:" the second
  // pass starts at 9, the string's length. An empty entry means the current directory.
  while (start <= dirs.size()) {
    const auto end = dirs.find(':', start);
    const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / "node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

McpSdkServer::McpSdkServer(const std::map<std::string, std::string>& env) {
  const auto node = find_node();
  if (!node) {
    failure_ = "node is not installed";
    return;
  }
  const std::string src = std::string(QM_SOURCE_DIR) + "/tests/support/mcp_server";
  const std::string dest = std::string(QM_BINARY_DIR) + "/tests/mcp_server";
  // Parallel test processes install once, one after another.
  const std::string install = "flock " + quoted(dest + ".lock") + " sh " + quoted(src + "/install.sh") + " " +
                              quoted(src) + " " + quoted(dest);
  if (std::system(install.c_str()) != 0) {
    failure_ = "npm ci of the test MCP server failed (" + install + ")";
    return;
  }

  int out[2];
  if (::pipe(out) != 0) {
    failure_ = "pipe failed";
    return;
  }
  // When fork fails, pid_ is -1 and the parent goes on: the read below meets end of file and
  // failure_ is set there.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    if (::chdir(dest.c_str()) != 0) ::_exit(126);
    ::execl(node->c_str(), node->c_str(), "server.mjs", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{out[0], POLLIN, 0};
    // Waiting in steps of 200 ms lets the loop look at its 60 s deadline while the child is
    // silent.
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[256];
    const auto n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // Text that is not JSON parses to a discarded value instead of throwing, so it lands in failure_
  // with what the child printed.
  const auto parsed = nlohmann::json::parse(line.substr(0, line.find('\n')), nullptr, false);
  if (parsed.is_object() && parsed.contains("port") && parsed["port"].is_number_integer()) {
    port_ = parsed["port"].get<int>();
  } else {
    failure_ = "the MCP server did not report its port: " + line;
  }
}

McpSdkServer::~McpSdkServer() {
  // The guard matters: kill with -1 would signal every process this user may signal. The waitpid
  // after it reaps the child so that no zombie stays.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string McpSdkServer::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

nlohmann::json McpSdkServer::requests() const {
  CURL* curl = curl_easy_init();
  std::string body;
  const std::string u = "http://127.0.0.1:" + std::to_string(port_) + "/_log";
  curl_easy_setopt(curl, CURLOPT_URL, u.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  // After a failed transfer an empty or cut-off body parses to a discarded value, which is no
  // array, so called_tools() returns an empty list.
  return nlohmann::json::parse(body, nullptr, false);
}

std::vector<std::string> McpSdkServer::called_tools() const {
  std::vector<std::string> out;
  const nlohmann::json log = requests();
  if (!log.is_array()) return out;
  for (const auto& e : log) {
    if (e.is_object() && e.value("rpc", "") == "tools/call") out.push_back(e.value("tool", ""));
  }
  return out;
}

}  // namespace qm::test
