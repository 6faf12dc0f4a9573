// The chat, history, memory and clearing routes over a query service with a
// scripted model and an in-process memory, the background hand-off into a
// real job store, and the streamed reply body, polled directly and served
// by the real HTTP server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <curl/curl.h>

#include "agent_jobs/store.h"
#include "daemon/routes/chat.h"
#include "daemon/routes/crm.h"
#include "daemon/http/server.h"
#include "daemon/route_table.h"
#include "daemon/runtime.h"
#include "services/agent/agent_service.h"
#include "unit/query/query_fixture.h"

namespace {

using namespace qm;
using namespace qm::daemon;
using namespace qm::daemon::routes;
using namespace std::chrono_literals;
using services::agent::ResponseStream;
using services::agent::StreamItem;
using services::query::test::QueryFixture;
using services::query::test::QueryOptions;

constexpr const char* kToken = "chat-token";

// A flat copy of a response, so that tests can check plain and streamed replies in the same way.
struct Answer {
  int status = 0;
  std::string content_type;
  std::string body;
  // With exceptions turned off, a body that is not JSON gives a discarded value instead of
  // throwing.
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// Polls a body to its end the way the server does, waiting on on_ready.
std::string drain(http::EventStream& body, std::vector<std::string>* chunks = nullptr) {
  std::string all;
  for (;;) {
    auto poll = body.poll();
    if (poll.state == http::EventStream::Poll::State::end) return all;
    if (poll.state == http::EventStream::Poll::State::chunk) {
      all += poll.text;
      if (chunks) chunks->push_back(poll.text);
      continue;
    }
    // A promise can be set only once, so each wait makes a new one.
    std::promise<void> ready;
    auto fired = ready.get_future();
    body.on_ready([&ready] { ready.set_value(); });
    // The time limit turns a missed wake-up into a reported failure.
    EXPECT_EQ(fired.wait_for(10s), std::future_status::ready);
  }
}

// Wires the route table to the scripted query service and sends requests straight into the router,
// with no socket between. The constructor takes options so that a derived fixture can change the
// service before the routes are built.
class ChatRoutes : public ::testing::Test {
 protected:
  explicit ChatRoutes(QueryOptions options = {}) : fx(options) {
    state.agent = std::make_shared<client::AgentHandle>(std::make_shared<client::QuillmoteBot>(fx.service));
    state.auth_token = kToken;
    // store() opens this same path, so the tests read the jobs that the routes have written.
    state.db_path = services::query::test::query_env().db_path("chat_routes.db");
    add_table_routes(router, state, CrmServices{});
  }

  // Builds a request by hand and returns the finished answer. The token and content type can be
  // varied to reach the refusals.
  Answer call(const std::string& method, const std::string& path, const std::string& body = {},
              bool token = true, const std::string& content_type = "application/json") {
    http::HttpRequest req;
    req.method = method;
    // "/chat_history?user_id=u" splits into the path "/chat_history" and the query "user_id=u".
    // Without a question mark, find gives npos and substr keeps the whole string.
    const auto q = path.find('?');
    req.path = path.substr(0, q);
    if (q != std::string::npos) req.query = path.substr(q + 1);
    // A request without a body carries no content type, as the GET calls here show.
    if (!body.empty()) req.headers.add("content-type", content_type);
    if (token) req.headers.add("authorization", std::string("Bearer ") + kToken);
    req.body = body;
    http::HttpResponse res = router.handle(req);
    Answer out{res.status, res.content_type, res.body};
    // A streamed reply is read to its end here, so the turn is over by the time call() returns.
    if (res.stream) out.body = drain(*res.stream);
    return out;
  }

  std::string user() const { return services::query::test::test_user(); }
  std::string chat_body(const std::string& text) const {
    return nlohmann::json{{"user_id", user()}, {"text", text}}.dump();
  }

  // Opened once per test: every keyed open costs a key derivation.
  const agent_jobs::AgentJobStore& store() {
    if (!store_) store_.emplace(agent_jobs::agent_job_store_from_db_path(state.db_path).value());
    return *store_;
  }
  // The limit of 50 matters to tests that compare list sizes: the hand-off test queues ten jobs,
  // five per route, well below it.
  std::vector<agent_jobs::AgentJob> jobs() {
    return store().list_jobs(user(), agent_jobs::AgentJobStatusFilter::All, 50).value();
  }

  QueryFixture fx;
  AppState state;
  http::Router router;
  std::optional<agent_jobs::AgentJobStore> store_;
};

TEST_F(ChatRoutes, ChatTurnAnswersTheReplyAndTheExchangeShowsInTheHistory) {
  // The reply has to be queued first, because call() runs the whole turn before it returns.
  fx.model->push_text(std::string("Hello back"));
  const Answer a = call("POST", "/process_text", chat_body("  hello there "));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, R"({"text":"Hello back"})");

  const Answer h = call("GET", "/chat_history?user_id=" + user());
  ASSERT_EQ(h.status, 200) << h.body;
  const auto history = h.json()["history"];
  ASSERT_EQ(history.size(), 2u) << h.body;
  // The entries are searched rather than compared, so other text around the message is allowed.
  // The blanks on both sides must survive.
  EXPECT_NE(history[0].get<std::string>().find("  hello there "), std::string::npos) << "the agent gets the text as sent";
  EXPECT_NE(history[1].get<std::string>().find("Hello back"), std::string::npos);
  // Ordinary text is answered directly and leaves no background job behind.
  EXPECT_TRUE(jobs().empty());
}

TEST_F(ChatRoutes, FailedTurnIs500WithTheErrorText) {
  // An Error pushed in place of a text makes the scripted model fail for this turn.
  fx.model->push_text(Error::runtime("model down"));
  const Answer a = call("POST", "/process_text", chat_body("hello"));
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.json()["error"], "runtime error: model down");
}

TEST_F(ChatRoutes, RefusalsComeBeforeTheHandler) {
  // A body is read only once the head has the token; then the reader's
  // refusals come before the handler.
  EXPECT_EQ(call("POST", "/process_text", chat_body("x"), false, "text/plain").status, 401);
  // This body also lacks its text field, yet the answer is 401: the token is checked before the
  // shape. With the token, the same body gets 422 below.
  EXPECT_EQ(call("POST", "/process_text", R"({"user_id":"u"})", false).status, 401);
  const Answer plain = call("POST", "/process_text", chat_body("x"), true, "text/plain");
  EXPECT_EQ(plain.status, 415);
  EXPECT_EQ(plain.body, "Expected request with `Content-Type: application/json`");
  const Answer shape = call("POST", "/process_text", R"({"user_id":"u"})");
  EXPECT_EQ(shape.status, 422);
  const Answer query = call("GET", "/chat_history?user_id=u&limit=many");
  EXPECT_EQ(query.status, 400);
  EXPECT_EQ(query.body.rfind("Failed to deserialize query string", 0), 0u) << query.body;

  // These requests are otherwise well formed, so the missing token alone explains the refusal.
  for (const auto& [method, path, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"POST", "/process_text", chat_body("x")},
           {"POST", "/process_text_stream", chat_body("x")},
           {"GET", "/chat_history?user_id=u", ""},
           {"POST", "/memory_search", R"({"user_id":"u","query":"q"})"},
           {"POST", "/clear_user_history", R"({"user_id":"u"})"}}) {
    const Answer a = call(method, path, body, false);
    EXPECT_EQ(a.status, 401) << path;
    EXPECT_EQ(a.body, R"({"error":"Unauthorized"})") << path;
    EXPECT_EQ(a.content_type, "application/json") << path;
  }
  // None of the refused requests may have reached the model.
  EXPECT_TRUE(fx.model->calls().empty());
}

TEST_F(ChatRoutes, HandOffQueuesTheJobAndAnswersAtOnce) {
  struct Case {
    std::string text;
    std::optional<std::string> job_text;  // none: the agent answers
    std::string mode;
  };
  // Longer than the 72 characters a job title keeps, so the title is cut while the payload holds
  // all 100.
  const std::string long_title(100, 'x');
  // The prefix needs no blank after it: "/bgword rest" leaves "word rest". Outer blanks are
  // trimmed, case matters, and a prefix with nothing behind it goes to the agent. Text without a
  // prefix is queued for 5 contacts but not for 4.
  const std::vector<Case> cases{
      {"  /bg  tidy the inbox  ", "tidy the inbox", "background_prefix"},
      {"/backgroundsummarise it", "summarise it", "background_prefix"},
      {"/bgword rest", "word rest", "background_prefix"},
      {"/bg " + long_title, long_title, "background_prefix"},
      {"create 5 contacts for our partners", "create 5 contacts for our partners", "auto_long_task"},
      {"create 4 contacts for our partners", std::nullopt, ""},
      {"/bg", std::nullopt, ""},
      {"/background   ", std::nullopt, ""},
      {"/BG tidy", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  // Both routes must take the same decision for each text; only the form of the reply differs.
  for (const bool streamed : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE((streamed ? "stream: " : "plain: ") + c.text);
      // Jobs pile up in the store from case to case, so each case compares against the count just
      // before it.
      const std::size_t before = jobs().size();
      const Answer a = call("POST", streamed ? "/process_text_stream" : "/process_text", chat_body(c.text));
      ASSERT_EQ(a.status, 200) << a.body;
      const auto now = jobs();
      if (!c.job_text) {
        EXPECT_EQ(now.size(), before);
        continue;
      }
      ASSERT_EQ(now.size(), before + 1);
      // The job just queued is expected at the front of the list.
      const auto& job = now.front();
      const std::string reply =
          "Accepted background job " + std::to_string(job.id) + ". Open Jobs to monitor progress.";
      if (streamed) {
        EXPECT_EQ(a.content_type, "text/plain; charset=utf-8");
        EXPECT_EQ(a.body, reply);
      } else {
        EXPECT_EQ(a.json()["text"], reply);
      }
      EXPECT_EQ(job.title, c.job_text->substr(0, 72));
      EXPECT_EQ(job.status, "queued");
      const auto payload = nlohmann::json::parse(job.payload_json.value());
      // The payload holds the text with the prefix removed, since that is the work to be done.
      EXPECT_EQ(payload["text"], *c.job_text);
      EXPECT_EQ(payload["mode"], c.mode);
      EXPECT_EQ(payload["source"], "process_text_background_handoff");
      const auto events = store().list_events(job.id, 5).value();
      ASSERT_EQ(events.size(), 1u);
      // The message names /process_text for the streamed route as well.
      EXPECT_EQ(events[0].message, "queued from /process_text background handoff");
    }
  }
}

TEST_F(ChatRoutes, HistoryAndMemoryLimits) {
  // A missing history limit becomes 40, and a given one is held between 1 and 200. The memory
  // search limit defaults to 8 and has the same ceiling, but there 0 stays 0.
  EXPECT_EQ(history_limit(std::nullopt), 40u);
  EXPECT_EQ(history_limit(0), 1u);
  EXPECT_EQ(history_limit(7), 7u);
  EXPECT_EQ(history_limit(1000), 200u);
  EXPECT_EQ(memory_search_limit(std::nullopt), 8u);
  EXPECT_EQ(memory_search_limit(0), 0u);
  EXPECT_EQ(memory_search_limit(50), 50u);
  // The largest 64-bit value must still reach the cap, so the limit may not be narrowed before it
  // is compared.
  EXPECT_EQ(memory_search_limit(std::numeric_limits<std::uint64_t>::max()), 200u);

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(fx.memory->append_message(user(), "user", "m" + std::to_string(i)).ok());
  const Answer one = call("GET", "/chat_history?user_id=" + user() + "&limit=0");
  ASSERT_EQ(one.status, 200);
  // Three messages are stored and the limit is 0, so a single entry shows that 0 was raised to 1,
  // not taken as none or as unlimited.
  EXPECT_EQ(one.json()["history"].size(), 1u);

  fx.memory->recalled = {"a", "b", "c"};
  const Answer found = call("POST", "/memory_search",
                            nlohmann::json{{"user_id", user()}, {"query", "what"}, {"limit", 2}}.dump());
  ASSERT_EQ(found.status, 200);
  // The memory offers three hits for a limit of 2, and the first two come back in order.
  EXPECT_EQ(found.body, R"({"results":["a","b"]})");
  EXPECT_EQ(fx.memory->searches.back(), "what");
}

TEST_F(ChatRoutes, MemoryFailuresAre500) {
  // History and search have separate error slots, so each route is seen to report its own failure.
  fx.memory->history_error = Error::runtime("history broke");
  const Answer h = call("GET", "/chat_history?user_id=u");
  EXPECT_EQ(h.status, 500);
  EXPECT_EQ(h.json()["error"], "runtime error: history broke");
  fx.memory->search_error = Error::runtime("search broke");
  const Answer s = call("POST", "/memory_search", R"({"user_id":"u","query":"q"})");
  EXPECT_EQ(s.status, 500);
  EXPECT_EQ(s.json()["error"], "runtime error: search broke");
}

TEST_F(ChatRoutes, ClearingForgetsTheConversation) {
  ASSERT_TRUE(fx.memory->append_message(user(), "user", "remember me").ok());
  const Answer a = call("POST", "/clear_user_history", nlohmann::json{{"user_id", user()}}.dump());
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"status":"ok","message":"User history cleared"})");
  // Read through the fixture instead of the history route, so the check does not rest on a second
  // route.
  EXPECT_TRUE(fx.history(user()).empty());
}

// Runs the same routes over a query service built without a memory.
class ChatRoutesWithoutMemory : public ChatRoutes {
 protected:
  ChatRoutesWithoutMemory() : ChatRoutes(QueryOptions{.memory = false}) {}
};

// A missing memory is not an error: reads give empty lists and clearing still succeeds.
TEST_F(ChatRoutesWithoutMemory, MemoryRoutesAnswerEmpty) {
  EXPECT_EQ(call("GET", "/chat_history?user_id=u").body, R"({"history":[]})");
  EXPECT_EQ(call("POST", "/memory_search", R"({"user_id":"u","query":"q"})").body, R"({"results":[]})");
  EXPECT_EQ(call("POST", "/clear_user_history", R"({"user_id":"u"})").status, 200);
}

TEST_F(ChatRoutes, StreamedTurnSendsThePiecesAsPlainText) {
  using services::query::test::delta;
  // The empty piece in the middle must neither end the stream nor change the text: "Hel" and "lo"
  // join to "Hello".
  fx.model->set_stream({delta("Hel"), delta(""), delta("lo")});
  const Answer a = call("POST", "/process_text_stream", chat_body("stream please"));
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(a.body, "Hello");
  const auto history = fx.history(user());
  // One entry for the user and one for the reply, so the pieces are stored joined and not one by
  // one.
  ASSERT_EQ(history.size(), 2u);
  EXPECT_NE(history[1].find("Hello"), std::string::npos);
}

// A reply stream of scripted items; an item may wait for the test's release.
class ScriptedReply : public ResponseStream {
 public:
  // Held by both the test and the reply through a shared_ptr, so the test can still read the
  // counters after the reply has been destroyed.
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    // Atomic, because the reply may be run and destroyed on a thread other than the test's.
    std::atomic<int> next_calls{0};
    std::atomic<bool> destroyed{false};
    void release() {
      // Setting the flag under the lock keeps a waiter from missing the notice between its check
      // and its sleep.
      std::lock_guard lock(m);
      released = true;
      cv.notify_all();
    }
  };
  // By default hold_at is SIZE_MAX, an index these short scripts never reach, so nothing waits.
  ScriptedReply(std::vector<StreamItem> items, std::shared_ptr<Shared> shared, std::size_t hold_at = SIZE_MAX)
      : items_(std::move(items)), shared_(std::move(shared)), hold_at_(hold_at) {}
  ~ScriptedReply() override { shared_->destroyed = true; }

  std::optional<StreamItem> next() override {
    // Counted before the wait, so a call that is still blocked is already included.
    ++shared_->next_calls;
    // Holds before handing out the item at this index. With hold_at 1 the first item passes and
    // the second waits for release().
    if (i_ == hold_at_) {
      std::unique_lock lock(shared_->m);
      shared_->cv.wait(lock, [&] { return shared_->released; });
    }
    if (i_ >= items_.size()) return std::nullopt;
    return items_[i_++];
  }

 private:
  std::vector<StreamItem> items_;
  std::shared_ptr<ScriptedReply::Shared> shared_;
  std::size_t hold_at_;
  std::size_t i_ = 0;
};

TEST(ChatReplyBody, PiecesErrorsAndEnd) {
  struct Case {
    const char* name;
    std::vector<StreamItem> items;
    std::vector<std::string> chunks;
    // One call per item plus one that finds the end, so three items take 4 calls. An error ends
    // the stream at once: after "one" and the error the count is 2, and "never" is not asked for.
    int next_calls;
  };
  const std::vector<Case> cases{
      {"empty piece skipped", {std::string("one"), std::string(""), std::string("three")}, {"one", "three"}, 4},
      {"error first", {Error::runtime("boom")}, {"\n[error] runtime error: boom"}, 1},
      {"error after a piece",
       {std::string("one"), Error::runtime("boom"), std::string("never")},
       {"one", "\n[error] runtime error: boom"},
       2},
      {"nothing", {}, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto shared = std::make_shared<ScriptedReply::Shared>();
    std::atomic<int> starts{0};
    // The items are copied into the callback, while starts and shared are captured by reference
    // and outlive the drain below.
    auto body = chat_reply_body([&, items = c.items] {
      ++starts;
      return std::make_unique<ScriptedReply>(items, shared);
    });
    EXPECT_EQ(starts, 0) << "nothing runs before the server asks";
    std::vector<std::string> chunks;
    drain(*body, &chunks);
    EXPECT_EQ(chunks, c.chunks);
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(shared->next_calls, c.next_calls);
    // The reply may be destroyed a little after the end is seen, so this waits up to 200 times 5
    // ms, one second.
    for (int i = 0; i < 200 && !shared->destroyed; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(shared->destroyed);
  }
}

size_t stop_after_first_chunk(char* d, size_t s, size_t n, void* p) {
  // The piece is kept before the abort so that the test can check what arrived. libcurl takes a
  // return value other than the size offered as a write error.
  static_cast<std::string*>(p)->append(d, s * n);
  return 0;  // aborts the transfer: the client goes away
}

// Served for real: once the client hangs up, the server drops the body while
// the turn is still producing, and the reply is dropped after that item.
TEST(ChatReplyBody, ClosedClientDropsTheTurn) {
  for (const bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "h2c" : "http/1.1");
    auto shared = std::make_shared<ScriptedReply::Shared>();
    // Watches the body without keeping it alive. A shared_ptr here would hold it for good, and the
    // wait for its release could not succeed.
    std::weak_ptr<http::EventStream> served;
    auto router = std::make_shared<http::Router>();
    router->add({"POST", "/s", http::Execution::inline_, [&](const http::HttpRequest&) {
                   // Hold index 1 lets "first" go out and blocks the producer on "second" until
                   // the test releases it.
                   auto body = chat_reply_body([shared] {
                     return std::make_unique<ScriptedReply>(
                         std::vector<StreamItem>{std::string("first"), std::string("second")}, shared, 1);
                   });
                   served = body;
                   http::HttpResponse r = http::HttpResponse::text(200, {}, kPlainTextContentType);
                   r.stream = body;
                   return r;
                 }});
    Runtime runtime{2, 2};
    http::Server server(runtime, router);
    // Port 0 lets the system pick a free port, and the real number is read back for the URL.
    const int port = server.bind("127.0.0.1", 0).value().port;
    server.start();
    runtime.start();

    std::string got;
    CURL* c = curl_easy_init();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/s";
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    // Prior knowledge makes curl speak HTTP/2 over plain TCP from the first byte, without an
    // upgrade request.
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, h2 ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, stop_after_first_chunk);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &got);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
    // The result is not checked, because the write callback makes this transfer end in an error on
    // purpose.
    curl_easy_perform(c);
    curl_easy_cleanup(c);
    EXPECT_EQ(got, "first");

    // The second item is still being produced: only the hang-up can end the body.
    bool dropped = false;
    // Polls for up to 400 times 5 ms, two seconds, as the server notices the hang-up on its own
    // threads.
    for (int i = 0; i < 400 && !dropped; ++i) {
      dropped = served.expired();
      if (!dropped) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(dropped) << "the server still holds the body after the client left";
    // Releasing earlier would let the reply run to its normal end and hide whether the hang-up
    // dropped the body. From here a blocked next() can return, and the reply must then be
    // destroyed.
    shared->release();
    for (int i = 0; i < 400 && !shared->destroyed; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(shared->destroyed);
    // The producer may or may not have asked for the held second piece before the
    // hang-up was seen; it never asks for a third.
    EXPECT_LE(shared->next_calls, 2) << "nothing produced after the hang-up";

    // The server and runtime belong to this round of the loop, so both are stopped before the next
    // protocol gets new ones.
    server.shutdown([] {});
    runtime.join();
  }
}

}  // namespace
