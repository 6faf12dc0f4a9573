// libcurl talking to a Beast server on loopback.
#include <curl/curl.h>

#include <gtest/gtest.h>

#include "support/loopback_http_server.h"

namespace {

// A libcurl request goes to an in-process server that echoes it back, and the test checks both the
// reply and what the server recorded. This callback gathers the body, which may arrive in several
// pieces; returning fewer bytes than given would make libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

TEST(Http, CurlRequestToLoopbackServer) {
  qm::test::LoopbackHttpServer server([](const qm::test::HttpRequestRecord& req) {
    qm::test::HttpReply reply;
    reply.body = nlohmann::json{{"path", req.target}, {"echo", req.body}}.dump();
    return reply;
  });
  CURL* curl = curl_easy_init();
  ASSERT_NE(curl, nullptr);
  std::string body;
  const std::string url = server.base_url() + "/v1/ping?x=1";
  curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer test-token");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Setting a body makes the request a POST; libcurl keeps only the pointer, which a literal
  // outlives.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "{\"a\":1}");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // libcurl does not copy the list, so it is freed only after the transfer.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  EXPECT_EQ(status, 200);
  const auto json = nlohmann::json::parse(body, nullptr, false);
  EXPECT_EQ(json["path"], "/v1/ping?x=1");
  EXPECT_EQ(json["echo"], "{\"a\":1}");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  // The server's record holds header names in lower case.
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer test-token");
}

}  // namespace
