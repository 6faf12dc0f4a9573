// The daemon's own time per chat turn, with the fake model service answering
// at once: a direct answer ("list my todos", no model call) and a plain chat
// turn (one chat call, plus the memory store's embeddings in the background);
// a turn of one tool call reading about 64 KiB and its second chat call;
// and sixteen clients for 30 s mixing chat turns, job creates, history reads
// and job-list reads. Each client keeps one keep-alive connection. Besides
// the round trips, "own" gives them less the model service's time on the
// answer path (the daemon's own time, model time excluded; "own_x" that as
// a multiple of the model's round trips, "turn_x" the whole round trip as
// one), and the daemon's
// CPU time per turn is given: the round trips include waiting for the disk's
// syncs, which the daemon's own work does not.
// Run: build/bin/bench_chat_turn [--benchmark_filter=...]; MIXED_SECONDS
// shortens the mixed run, TURNS sets the turns per repetition,
// SAME_EMBEDDINGS gives every text the fake service's one vector, and
// QM_DAEMON_PREFIX runs the daemon under a profiler, e.g.
// QM_DAEMON_PREFIX="valgrind --tool=callgrind --instr-atstart=no", then
// callgrind_control --instr=on once it is warm.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "fake_model_replies.h"
#include "model_limits.h"
#include "support/daemon_process.h"
#include "support/fake_model_server.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One keep-alive HTTP/1.1 connection to the daemon.
class Client {
 public:
  explicit Client(int port) : port_(port), curl_(curl_easy_init()) {
    headers_ = curl_slist_append(headers_, (std::string("authorization: Bearer ") + qm::test::kDaemonToken).c_str());
    headers_ = curl_slist_append(headers_, "content-type: application/json");
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Client::sink);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body_);
    curl_easy_setopt(curl_, CURLOPT_TCP_NODELAY, 1L);
  }
  ~Client() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }
  long get(const std::string& path) { return send(path, nullptr); }
  long post(const std::string& path, const std::string& body) { return send(path, &body); }
  const std::string& body() const { return body_; }

 private:
  static size_t sink(char* p, size_t n, size_t m, void* out) {
    static_cast<std::string*>(out)->append(p, n * m);
    return n * m;
  }
  long send(const std::string& path, const std::string* body) {
    body_.clear();
    const std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    if (body) {
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body->c_str());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    } else {
      curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
    }
    if (curl_easy_perform(curl_) != CURLE_OK) return 0;
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }
  int port_;
  CURL* curl_;
  curl_slist* headers_ = nullptr;
  std::string body_;
};

// One daemon over one fake model service for the whole program.
struct Rig {
  qm::test::TempDir dir;
  qm::test::FakeModelServer model;
  std::unique_ptr<qm::test::Daemon> daemon;
  int port = 0;

  Rig() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    qm::bench::answer_like_a_model(model);
    // The observation turn's model lists the to-dos once, then answers.
    model.set_default(qm::test::ModelEndpoint::ChatCompletions, qm::test::FakeReply([](const qm::test::ModelRequest& r) {
                        if (r.body.find("BENCH-OBSERVE") != std::string::npos &&
                            r.body.find("OBSERVATION:") == std::string::npos) {
                          return qm::test::FakeReply::tool_calls({{"", "todo", R"({"action":"list"})"}}).render(r);
                        }
                        return qm::test::FakeReply::text("Noted.").render(r);
                      }));
    const std::string db = (dir.path() / "data" / "quillmote-bot.db").string();
    qm::test::store_model_config(dir.path(), db, model.base_url(), qm::bench::lift_model_limits);
    daemon = std::make_unique<qm::test::Daemon>(dir.path(), db, "bench.log");
    // A daemon under a profiler (QM_DAEMON_PREFIX) starts slowly.
    const bool profiled = std::getenv("QM_DAEMON_PREFIX") != nullptr;
    port = daemon->wait_for_port(profiled ? std::chrono::seconds(600) : std::chrono::seconds(20)).value_or(0);
    if (port == 0) {
      std::fprintf(stderr, "daemon did not start:\n%s\n", daemon->log().c_str());
      std::abort();
    }
  }
};

Rig& rig() {
  static Rig r;  // the daemon is killed when the program ends
  return r;
}

// CPU time the daemon (every thread) has used so far, in ms: its own work,
// whatever the disk's syncs cost in waiting.
double daemon_cpu_ms() {
  std::ifstream kids("/proc/self/task/" + std::to_string(::getpid()) + "/children");
  int pid = 0;
  if (!(kids >> pid)) return 0;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state … cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string turn_body(const std::string& user, const std::string& text) {
  return nlohmann::json{{"user_id", user}, {"text", text}}.dump();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// The model service's own time on a turn's answer path, in ms: the chat
// call that offers the tools and carries the turn's text, and the embedding
// of that text asked for before it (the memory search). Background calls
// (the messages' embeddings, summaries) do not hold the answer and are not
// taken out, even when they fall inside the turn.
double answer_path_model_ms(const std::vector<qm::test::ModelRequest>& requests, const std::string& text,
                            Clock::time_point t0, Clock::time_point t1) {
  using qm::test::ModelEndpoint;
  const auto within = [&](const qm::test::ModelRequest& r) {
    return r.received_at >= t0 && r.answered_at >= r.received_at && r.answered_at <= t1;
  };
  const auto span_ms = [](const qm::test::ModelRequest& r) {
    return std::chrono::duration<double, std::milli>(r.answered_at - r.received_at).count();
  };
  // Every chat call of the turn: each step of its tool loop carries its text.
  const qm::test::ModelRequest* chat = nullptr;
  double ms = 0;
  for (const auto& r : requests) {
    if (r.endpoint == ModelEndpoint::ChatCompletions && within(r) && r.json.contains("tools") &&
        r.body.find(text) != std::string::npos) {
      if (chat == nullptr) chat = &r;
      ms += span_ms(r);
    }
  }
  if (chat == nullptr) return 0;
  for (const auto& r : requests) {
    if (r.endpoint == ModelEndpoint::Embeddings && within(r) && r.received_at < chat->received_at &&
        r.body.find(text) != std::string::npos) {
      ms += span_ms(r);
    }
  }
  return ms;
}

// Manual time: the request's round trip only. "own" is the round trip less
// the model service's time on the answer path.
void timed_turns(benchmark::State& state, const std::string& user, const std::string& text, bool vary) {
  Client client(rig().port);
  // Numbered across repetitions: a text asked again would be answered from
  // the query embedding cache and by keyword alone.
  static std::int64_t n = 0;
  std::vector<double> ms, own, model;
  const double cpu_before = daemon_cpu_ms();
  for (auto _ : state) {
    const std::string turn_text = vary ? text + " " + std::to_string(++n) : text;
    const std::string body = turn_body(user, turn_text);
    const std::size_t first_request = rig().model.request_total();
    const auto t0 = Clock::now();
    const long status = client.post("/process_text", body);
    const auto t1 = Clock::now();
    if (status != 200) state.SkipWithError(("status " + std::to_string(status) + ": " + client.body()).c_str());
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    const double round_trip = std::chrono::duration<double, std::milli>(t1 - t0).count();
    ms.push_back(round_trip);
    model.push_back(answer_path_model_ms(rig().model.requests_from(first_request), turn_text, t0, t1));
    own.push_back(round_trip - model.back());
  }
  // The daemon's own time as a multiple of the model service's round trips.
  state.counters["own_x"] = percentile(own, 0.50) / std::max(percentile(model, 0.50), 1e-3);
  // The whole turn's round trip over the model's, model time included.
  state.counters["turn_x"] = percentile(ms, 0.50) / std::max(percentile(model, 0.50), 1e-3);
  state.counters["p50_ms"] = percentile(ms, 0.50);
  state.counters["p90_ms"] = percentile(ms, 0.90);
  state.counters["own_p50_ms"] = percentile(own, 0.50);
  state.counters["own_p90_ms"] = percentile(own, 0.90);
  // Background work of a turn (embeddings, summaries) lands partly in the next.
  state.counters["daemon_cpu_ms"] = (daemon_cpu_ms() - cpu_before) / static_cast<double>(ms.empty() ? 1 : ms.size());
}

void BM_DirectAnswerTurn(benchmark::State& state) { timed_turns(state, "bench-direct", "list my todos", false); }

// Model calls per turn: one chat call at once; the two message embeddings
// run after the answer.
void BM_PlainChatTurn(benchmark::State& state) {
  // No store word and no news word ("today", "latest"...): the turn goes to
  // the model rather than a direct answer.
  timed_turns(state, "bench-chat", "hello there, how are you doing", true);
}

// A turn whose one tool call reads about 64 KiB (the to-do list of a user
// with 400 long to-dos), then a second chat call with that observation.
void BM_ObservationChatTurn(benchmark::State& state) {
  static const bool seeded = [] {
    Client client(rig().port);
    for (int i = 0; i < 400; ++i) {
      const std::string title = "Call Bob about the renewal of contract " + std::to_string(i) +
                                " before Friday noon, and send Dana the kickoff summary with the figures";
      if (client.post("/crm/todos", nlohmann::json{{"user_id", "bench-observe"}, {"title", title}}.dump()) != 200) {
        return false;
      }
    }
    return true;
  }();
  if (!seeded) state.SkipWithError("seeding the to-dos failed");
  timed_turns(state, "bench-observe", "BENCH-OBSERVE what is on my plate this week, in detail", true);
}

void BM_MixedSixteenClients(benchmark::State& state) {
  const char* seconds_env = std::getenv("MIXED_SECONDS");
  const auto length = std::chrono::seconds(seconds_env ? std::atoi(seconds_env) : 30);
  for (auto _ : state) {
    std::mutex mu;
    std::vector<double> reads, writes, turns, creates;
    std::atomic<long> failed{0};
    const std::size_t embeddings_before = rig().model.request_count(qm::test::ModelEndpoint::Embeddings);
    const double cpu_before = daemon_cpu_ms();
    const auto until = Clock::now() + length;
    std::vector<std::thread> clients;
    for (int c = 0; c < 16; ++c) {
      clients.emplace_back([&, c] {
        Client client(rig().port);
        const std::string user = "mixed-" + std::to_string(c);
        std::vector<double> my_reads, my_writes, my_turns, my_creates;
        for (int i = 0; Clock::now() < until; ++i) {
          const auto t0 = Clock::now();
          long status = 0;
          bool write = true;
          switch (i % 4) {
            case 0: status = client.post("/process_text", turn_body(user, "tell me about item " + std::to_string(i))); break;
            case 1:
              status = client.post("/agent/jobs", nlohmann::json{{"user_id", user}, {"title", "job " + std::to_string(i)}}.dump());
              break;
            case 2: status = client.get("/chat_history?user_id=" + user); write = false; break;
            default: status = client.get("/agent/jobs?user_id=" + user); write = false; break;
          }
          const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
          if (status != 200) ++failed;
          (write ? my_writes : my_reads).push_back(ms);
          if (i % 4 == 0) my_turns.push_back(ms);
          if (i % 4 == 1) my_creates.push_back(ms);
        }
        std::lock_guard lock(mu);
        reads.insert(reads.end(), my_reads.begin(), my_reads.end());
        writes.insert(writes.end(), my_writes.begin(), my_writes.end());
        turns.insert(turns.end(), my_turns.begin(), my_turns.end());
        creates.insert(creates.end(), my_creates.begin(), my_creates.end());
      });
    }
    for (auto& t : clients) t.join();
    const double secs = std::chrono::duration<double>(length).count();
    state.counters["req_per_s"] = static_cast<double>(reads.size() + writes.size()) / secs;
    // The daemon's CPU per request: what machine load does not move.
    state.counters["daemon_cpu_us_per_req"] =
        (daemon_cpu_ms() - cpu_before) * 1000.0 / static_cast<double>(std::max<std::size_t>(1, reads.size() + writes.size()));
    state.counters["failed"] = static_cast<double>(failed.load());
    state.counters["read_p50_ms"] = percentile(reads, 0.50);
    state.counters["read_p99_ms"] = percentile(reads, 0.99);
    state.counters["write_p50_ms"] = percentile(writes, 0.50);
    state.counters["write_p99_ms"] = percentile(writes, 0.99);
    // The chat turns among the writes (the rest are job creates).
    state.counters["turn_p50_ms"] = percentile(turns, 0.50);
    state.counters["turn_p99_ms"] = percentile(turns, 0.99);
    state.counters["job_create_p50_ms"] = percentile(creates, 0.50);
    state.counters["job_create_p99_ms"] = percentile(creates, 0.99);
    // About three when the memory store's background work keeps up (the
    // query's embedding and one per stored message); fewer when its bounded
    // queue drops work.
    state.counters["embeddings_per_turn"] =
        static_cast<double>(rig().model.request_count(qm::test::ModelEndpoint::Embeddings) - embeddings_before) /
        static_cast<double>(turns.empty() ? 1 : turns.size());
  }
}

// TURNS sets the turns of each repetition (fewer under a profiler).
const int kTurns = [] {
  const char* turns = std::getenv("TURNS");
  return turns != nullptr && std::atoi(turns) > 0 ? std::atoi(turns) : 300;
}();

BENCHMARK(BM_DirectAnswerTurn)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kTurns)->Repetitions(3);
BENCHMARK(BM_PlainChatTurn)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kTurns)->Repetitions(3);
BENCHMARK(BM_ObservationChatTurn)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kTurns)->Repetitions(3);
BENCHMARK(BM_MixedSixteenClients)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
