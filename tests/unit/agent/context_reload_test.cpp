// The context reload and the markdown loader against a loopback server:
// the 30-second window, failures keeping the document, events, address rules,
// redirects, the size cap and the time limit.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent_fixture.h"
#include "services/agent/markdown_loader.h"
#include "support/log_capture.h"
#include "support/loopback_http_server.h"

namespace qm::services::agent::test {
namespace {

using qm::test::HttpReply;
using qm::test::HttpRequestRecord;
using qm::test::LoopbackHttpServer;

// The reply a test's loopback server gives, shared between the test and the server's handler. The
// handler reads it anew for every request, so a test changes the next reply by setting the fields
// between calls. The handler copies the body while holding m.
struct Served {
  std::atomic<int> status{200};
  std::string body = "# Context\n";
  std::mutex m;
};

// The handler keeps a reference to s, so the Served must outlive the server; the tests declare it
// first, which destroys it last. Every path gets the same reply.
std::unique_ptr<LoopbackHttpServer> serve(Served& s) {
  return std::make_unique<LoopbackHttpServer>([&s](const HttpRequestRecord&) {
    std::lock_guard lock(s.m);
    HttpReply r;
    r.status = s.status;
    r.content_type = "text/markdown";
    r.body = s.body;
    return r;
  });
}

TEST(ContextReload, LoadsOnceWithinThirtySecondsAndReportsIt) {
  Served s;
  // The leading newline and the two-byte letter make the byte count visible: 1 + 10 + 2 + 1 gives
  // the length of 14 expected in the event's payload.
  s.body = "\n# Context \xC3\xA9\n";
  auto server = serve(s);
  // User-info and query never reach the logs or the event payload.
  const std::string url = "http://user:pw@127.0.0.1:" + std::to_string(server->port()) + "/ctx.md?token=abc";
  AgentFixture f({.context_source = url, .context_markdown = "old"});

  auto first = f.service->refresh_context("alice");
  ASSERT_TRUE(first.ok()) << first.error().display();
  EXPECT_TRUE(*first);
  EXPECT_EQ(f.service->get_context_markdown(), "\n# Context \xC3\xA9\n");
  // The second call falls inside the window: it still answers true, but the server has seen one
  // request and only one event is reported.
  EXPECT_TRUE(*f.service->refresh_context("alice"));
  EXPECT_EQ(server->requests().size(), 1u);
  // The query is left out of what is shown, yet the server must still receive it.
  EXPECT_EQ(server->requests()[0].target, "/ctx.md?token=abc");

  const auto events = f.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].tool, "context");
  EXPECT_EQ(events[0].status, "ok");
  EXPECT_EQ(events[0].payload.dump(),
            "{\"length\":14,\"source\":\"http://127.0.0.1:" + std::to_string(server->port()) + "/ctx.md\"}");
}

TEST(ContextReload, FailuresKeepThePreviousDocument) {
  Served s;
  s.status = 404;
  auto server = serve(s);
  const std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/ctx.md";
  AgentFixture f({.context_source = url, .context_markdown = "old"});

  // The source's lines are the assembly's, with the status's reason phrase.
  qm::test::TargetLogCapture log("quillmote_bot::factories::agent_factory");
  auto failed = f.service->refresh_context("alice");
  // The whole list is compared, so one extra line logged under this target fails the test too.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"info Fetching markdown from URL: " + url,
                                                   "error HTTP 404 Not Found from " + url}));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), Error::Kind::Config);
  // The returned error wraps the loader's own message with the address, while the event's payload
  // carries the loader's message alone.
  EXPECT_EQ(failed.error().message(), "Failed to load context markdown from " + url +
                                          ": configuration error: Failed to fetch markdown from " + url +
                                          " (HTTP 404 Not Found)");
  EXPECT_EQ(f.service->get_context_markdown(), "old");
  auto events = f.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].status, "error");
  EXPECT_EQ(events[0].payload["error"],
            "configuration error: Failed to fetch markdown from " + url + " (HTTP 404 Not Found)");

  // No pause after a failure; a blank body is no document either.
  s.status = 200;
  s.body = " \n\t";
  // A blank body is not an error to the caller: the result is ok but false, and only the event
  // says why.
  auto empty = f.service->refresh_context("alice");
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(*empty);
  EXPECT_EQ(server->requests().size(), 2u);
  EXPECT_EQ(f.service->get_context_markdown(), "old");
  events = f.events();
  // The 404's event was read above and is not expected again, so this relies on events() handing
  // out each event once.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["error"], "empty context markdown");
}

TEST(ContextReload, WithoutAnAddress) {
  AgentFixture inline_doc({.context_markdown = "# inline"});
  EXPECT_TRUE(*inline_doc.service->refresh_context("alice"));
  AgentFixture none({.context_markdown = " \n"});
  EXPECT_FALSE(*none.service->refresh_context("alice"));
  EXPECT_TRUE(none.service->check_context_for_generation("alice").ok());
  AgentFixture blank_url({.context_source = "   ", .context_markdown = "# kept"});
  // A source of blanks yields false even though a document is held, unlike the fixture with no
  // source, where the held document alone yields true.
  EXPECT_FALSE(*blank_url.service->refresh_context("alice"));
  EXPECT_TRUE(inline_doc.events().empty());
  EXPECT_TRUE(blank_url.events().empty());
}

// The outcome doesn't depend on how the threads interleave: a caller that overlaps the fetch and
// one that comes after it must both get true without a second request.
TEST(ContextReload, ConcurrentCallersShareOneFetch) {
  Served s;
  auto server = serve(s);
  AgentFixture f({.context_source = "http://127.0.0.1:" + std::to_string(server->port()) + "/c"});
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      auto r = f.service->refresh_context("alice");
      // Counts only a result that is both free of error and true, so ok reaches 4 only if no
      // caller was turned away.
      if (r.ok() && *r) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 4);
  EXPECT_EQ(server->requests().size(), 1u);
}

// Plain http is refused for the hosts in this table, while the other tests load over http from
// 127.0.0.1. The refusal quotes the address without its query.
TEST(MarkdownLoader, AddressRules) {
  struct Case {
    std::string source;
    std::string error_start;  // empty: no text and no error
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"file:///etc/passwd", "Unsupported markdown source 'file:///etc/passwd': only http(s) URLs are allowed"},
      {"ftp://example.com/x", "Unsupported markdown source"},
      {"http://192.0.2.1/doc.md", "Refusing markdown URL 'http://192.0.2.1/doc.md': only https is allowed"},
      {"http://example.com/doc.md?key=1", "Refusing markdown URL 'http://example.com/doc.md': only https"},
  };
  for (const auto& c : cases) {
    auto r = load_markdown_source(c.source);
    if (c.error_start.empty()) {
      ASSERT_TRUE(r.ok()) << c.source;
      // The result holds an optional: a blank source succeeds with nothing in it, which is
      // distinct from an error.
      EXPECT_FALSE(r->has_value()) << c.source;
    } else {
      ASSERT_FALSE(r.ok()) << c.source;
      EXPECT_EQ(r.error().kind(), Error::Kind::Config);
      // rfind with position 0 can match only at the start, so error_start is compared as a prefix.
      EXPECT_EQ(r.error().message().rfind(c.error_start, 0), 0u) << r.error().message();
    }
  }
  EXPECT_FALSE(load_markdown_source(std::nullopt)->has_value());
  EXPECT_EQ(url_for_display("https://u:p@h.example/a/b?token=x#f"), "https://h.example/a/b");
  // An @ after the host's slash belongs to the path and must not be taken for the end of
  // user-info.
  EXPECT_EQ(url_for_display("https://h.example/a@b"), "https://h.example/a@b");
}

TEST(MarkdownLoader, RedirectsStayOnTheirScheme) {
  std::unique_ptr<LoopbackHttpServer> server;
  server = std::make_unique<LoopbackHttpServer>([&](const HttpRequestRecord& req) {
    HttpReply r;
    if (req.target == "/same") {
      r.status = 302;
      r.headers["Location"] = "/doc";
    } else if (req.target == "/other") {
      r.status = 302;
      // The error text is checked below, so a mere failure to connect to this address would not
      // pass for the scheme's refusal.
      r.headers["Location"] = "https://127.0.0.1:1/doc";
    } else {
      r.content_type = "text/markdown";
      r.body = "# doc";
    }
    return r;
  });
  const std::string base = server->base_url();
  auto same = load_markdown_source(base + "/same");
  ASSERT_TRUE(same.ok()) << same.error().display();
  EXPECT_EQ(**same, "# doc");
  auto other = load_markdown_source(base + "/other");
  ASSERT_FALSE(other.ok());
  EXPECT_NE(other.error().message().find("to another scheme"), std::string::npos);
}

TEST(MarkdownLoader, SizeCapAndTimeLimit) {
  Served s;
  s.body = std::string(2048, 'x');
  auto server = serve(s);
  MarkdownFetchLimits small;
  small.max_bytes = 1024;
  auto big = load_markdown_source(server->base_url() + "/big", small);
  ASSERT_FALSE(big.ok());
  EXPECT_NE(big.error().message().find("exceeds the limit of 1024 bytes"), std::string::npos);
  // The same 2048 bytes load under the default limits, so it was the 1024-byte cap that refused
  // them above.
  EXPECT_EQ(load_markdown_source(server->base_url() + "/big")->value().size(), 2048u);

  LoopbackHttpServer slow([](const HttpRequestRecord&) {
    // The delay must stay well above the 100 ms limit set below, or the reply could arrive in
    // time.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    return HttpReply{};
  });
  MarkdownFetchLimits quick;
  quick.total = std::chrono::milliseconds(100);
  auto timed_out = load_markdown_source(slow.base_url() + "/slow", quick);
  EXPECT_FALSE(timed_out.ok());
}

}  // namespace
}  // namespace qm::services::agent::test
