// Our counts and token ids equal those of the rank package's own encoder,
// run with node when the machine has it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "llm_budgeting/bpe_encoding.h"
#include "llm_budgeting/llm_tokenizer.h"
#include "support/temp_dir.h"
#include "support/token_corpus.h"

namespace {

namespace fs = std::filesystem;

// Runs a reference encoder under node over a shared corpus and requires the C++ encoder to give
// the same token ids, and the per-model counter the same number, for two encodings. The corpus
// reaches the script as a JSON file in a temporary directory, and the script's stdout comes back
// as a JSON array with one id list per text, matched by index. A machine without node or the
// package skips the test, while a script that fails or prints something else fails it.
std::optional<fs::path> find_node() {
  if (const char* path = std::getenv("PATH")) {
    std::stringstream dirs(path);
    for (std::string dir; std::getline(dirs, dir, ':');) {
      // An empty PATH entry means the current directory: "/a::/b" tries /a/node, ./node and
      // /b/node in that order.
      const fs::path candidate = fs::path(dir.empty() ? "." : dir) / "node";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  if (::access("/usr/bin/node", X_OK) == 0) return fs::path("/usr/bin/node");
  return std::nullopt;
}

std::string quoted(const fs::path& p) {
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
  // quote and reopens it: a'b becomes 'a'\''b'.
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::optional<std::string> run(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  // The exit status is known only here, so output already read is dropped when the command fails.
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

TEST(TokenizerReference, CorpusMatchesTheReferenceEncoder) {
  const auto node = find_node();
  if (!node) GTEST_SKIP() << "node is not installed";
  const fs::path package = QM_TIKTOKEN_DIR;
  if (!fs::exists(package / "tiktoken.cjs")) GTEST_SKIP() << "reference package missing at " << package;

  const auto corpus = qm::test::token_corpus();
  qm::test::TempDir dir;
  const fs::path texts = dir.path() / "texts.json";
  std::ofstream(texts) << nlohmann::json(corpus).dump();

  struct Encoding {
    const char* name;
    const char* model;  // a model name counted with it
  };
  for (const Encoding e : {Encoding{"o200k_base", "gpt-4.1-mini"}, Encoding{"cl100k_base", "gpt-4"}}) {
    SCOPED_TRACE(e.name);
    const auto out = run(quoted(*node) + " " + quoted(QM_REFERENCE_SCRIPT) + " " + quoted(package) + " " + e.name +
                         " " + quoted(texts));
    ASSERT_TRUE(out.has_value()) << "the reference encoder failed";
    // With exceptions turned off, malformed JSON gives a discarded value, which the array check
    // below turns into a plain test failure.
    const auto expected = nlohmann::json::parse(*out, nullptr, false);
    ASSERT_TRUE(expected.is_array());
    ASSERT_EQ(expected.size(), corpus.size());
    auto enc = qm::llm_budgeting::BpeEncoding::get(e.name);
    ASSERT_TRUE(enc.ok());
    std::size_t mismatches = 0;
    // Stops after five differing texts per encoding, which keeps a broad mismatch readable.
    for (std::size_t i = 0; i < corpus.size() && mismatches < 5; ++i) {
      const auto want = expected[i].get<std::vector<std::uint32_t>>();
      const auto got = (*enc)->encode(corpus[i]);
      ASSERT_TRUE(got.ok());
      const auto counted = qm::llm_budgeting::count_text_tokens(e.model, corpus[i]);
      ASSERT_TRUE(counted.ok());
      if (*got != want || *counted != want.size()) {
        ++mismatches;
        ADD_FAILURE() << "text " << i << " " << nlohmann::json(corpus[i]).dump() << ": reference "
                      << nlohmann::json(want).dump() << ", ours " << nlohmann::json(*got).dump() << ", counted "
                      << *counted;
      }
    }
  }
}

}  // namespace
