// The vault over a scripted keyring and over the mirror files alone, and
// the owner-only appends that rotate at a size.
#include "vault/vault.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"
#include "unit/vault/fake_keyring.h"
#include "vault/private_file.h"

namespace {
namespace fs = std::filesystem;
using qm::test::ScopedEnv;
using qm::test::ScopedFakeKeyring;
using qm::test::TempDir;
using nlohmann::json;

// Checks the vault's choice between keyring and mirror file, its daemon token lookup, and the
// private log files that rotate at a size. The vault tests share a fixture that points the vault
// at a temporary root and a fake keyring; they script the fake or plant files, call the vault,
// then inspect the fake's items, the file contents and the modes. The switch, log and encoding
// tests need no keyring and stand outside the fixture.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary that closes at the end of its statement, so the content is in the file
// before the caller goes on to read it through the vault.
void put(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

bool url_safe(const std::string& s) {
  for (char c : s) {
    // The cast matters because isalnum is undefined for a negative char.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

class VaultTest : public ::testing::Test {
 protected:
  // Declared first because app_root takes its path. Members are destroyed in reverse, so the
  // directory also outlasts the settings that point into it.
  TempDir root;
  ScopedEnv app_root{"QUILLMOTE_BOT_APP_ROOT", root.path().c_str()};
  ScopedEnv disable{"QUILLMOTE_BOT_DISABLE_KEYRING", nullptr};
  ScopedEnv token{"QUILLMOTE_BOT_TOKEN", nullptr};
  ScopedFakeKeyring keyring;
};

TEST(VaultSwitch, KeyringDisabledValues) {
  // Surrounding blanks and letter case don't matter, but the word must match as a whole: "1"
  // switches the keyring off, while "2" and "enabled" leave it on.
  const std::pair<const char*, bool> cases[] = {
      {" Yes ", true}, {"1", true}, {"on", true}, {"TRUE", true}, {"\tyes\n", true},
      {"2", false},    {"enabled", false}, {"", false}, {"no", false}};
  for (const auto& [value, off] : cases) {
    ScopedEnv env("QUILLMOTE_BOT_DISABLE_KEYRING", value);
    EXPECT_EQ(qm::vault::keyring_disabled(), off) << '"' << value << '"';
  }
  ScopedEnv unset("QUILLMOTE_BOT_DISABLE_KEYRING", nullptr);
  EXPECT_FALSE(qm::vault::keyring_disabled());
}

TEST(VaultSwitch, BackendUnavailableTexts) {
  // Texts that count as unavailable let the vault fall back to its mirror; the others reach the
  // caller as errors. The autolaunch message counts only with the client's wording in front of it,
  // and the bare GLib text does not.
  const std::pair<const char*, bool> cases[] = {
      {"Service Unknown", true},
      {"org.freedesktop.DBus.Error.ServiceUnknown", true},
      {"Platform secure storage failure: DBus error: Cannot autolaunch D-Bus without X11 $DISPLAY", true},
      {"no such interface 'org.freedesktop.Secret.Collection'", true},
      {"Message recipient disconnected from message bus", true},
      {"User interaction is not allowed", true},
      {"Cannot autolaunch D-Bus without X11 $DISPLAY", false},  // GLib's own text: the client words it
      {"permission denied", false},
      {"item is locked", false}};
  for (const auto& [text, unavailable] : cases) {
    EXPECT_EQ(qm::vault::keyring_backend_unavailable(text), unavailable) << text;
  }
}

TEST_F(VaultTest, MirrorFileNameAndModes) {
  // Pins the name on disk. If the naming changed, mirrors already written would no longer be
  // found.
  EXPECT_EQ(qm::vault::secret_fallback_file("daemon_auth_token"),
            root.path() / "secrets" / "fallback" / "ZGXnfU4jN4S9aSaldJ0fGV8");
  ASSERT_TRUE(qm::vault::set_secret("openai_api_key", "sk-1").ok());
  const fs::path mirror = qm::vault::secret_fallback_file("openai_api_key");
  EXPECT_EQ(slurp(mirror), "sk-1");
  EXPECT_EQ(mode_of(mirror), 0600u);
  EXPECT_EQ(mode_of(mirror.parent_path()), 0700u);
  EXPECT_EQ(mode_of(root.path() / "secrets"), 0700u);
  // An existing, wider file is narrowed by the next write.
  ::chmod(mirror.c_str(), 0644);
  ASSERT_TRUE(qm::vault::set_secret("openai_api_key", "sk-2").ok());
  EXPECT_EQ(mode_of(mirror), 0600u);
  EXPECT_EQ(slurp(mirror), "sk-2");
}

TEST_F(VaultTest, WriteNeverFollowsAPlantedLink) {
  const fs::path mirror = qm::vault::secret_fallback_file("github_pat");
  const fs::path target = root.path() / "elsewhere";
  put(target, "untouched");
  fs::create_directories(mirror.parent_path());
  fs::create_symlink(target, mirror);
  // The write has to replace the link itself. Opening the path for writing would follow the link
  // and overwrite the target with the secret.
  qm::vault::write_secret_fallback_file("github_pat", "value");
  EXPECT_EQ(slurp(target), "untouched");
  EXPECT_FALSE(fs::is_symlink(mirror));
  EXPECT_EQ(slurp(mirror), "value");
}

TEST_F(VaultTest, KeyringOffReadsTrimmedMirror) {
  ScopedEnv off("QUILLMOTE_BOT_DISABLE_KEYRING", "1");
  put(qm::vault::secret_fallback_file("a"), "  abc \n");
  put(qm::vault::secret_fallback_file("b"), " \n\t ");
  EXPECT_EQ(qm::vault::get_secret("a").value(), std::optional<std::string>("abc"));
  // A mirror holding only whitespace is empty once trimmed, and reads as no secret at all.
  EXPECT_EQ(qm::vault::get_secret("b").value(), std::nullopt);
  EXPECT_EQ(qm::vault::get_secret("missing").value(), std::nullopt);
  ASSERT_TRUE(qm::vault::set_secret("c", " spaced ").ok());
  // A write stores the value as given; trimming happens when the mirror is read.
  EXPECT_EQ(slurp(qm::vault::secret_fallback_file("c")), " spaced ");
  // Proves that the switch bypasses the keyring entirely, rather than trying it and ignoring the
  // result.
  EXPECT_EQ(keyring.fake->gets + keyring.fake->sets, 0);
}

TEST_F(VaultTest, KeyringValuesAndTheirMirror) {
  keyring.fake->items["k"] = "  abc  ";
  EXPECT_EQ(qm::vault::get_secret("k").value(), std::optional<std::string>("  abc  "));
  // The plain read hands back the keyring's value untouched but refreshes the mirror with the
  // trimmed one. The required read below trims its result too.
  EXPECT_EQ(slurp(qm::vault::secret_fallback_file("k")), "abc");
  EXPECT_EQ(qm::vault::get_secret_required("k").value(), std::optional<std::string>("abc"));

  keyring.fake->items["blank"] = "   ";
  EXPECT_EQ(qm::vault::get_secret("blank").value(), std::optional<std::string>("   "));
  // Trimmed, the value is empty, so no mirror is written for it.
  EXPECT_FALSE(fs::exists(qm::vault::secret_fallback_file("blank")));
  put(qm::vault::secret_fallback_file("blank"), "from-mirror");
  // The required read treats a blank keyring value as missing and goes on to the mirror, where the
  // plain read returned the blanks.
  EXPECT_EQ(qm::vault::get_secret_required("blank").value(), std::optional<std::string>("from-mirror"));

  put(qm::vault::secret_fallback_file("only-mirror"), "m");
  EXPECT_EQ(qm::vault::get_secret("only-mirror").value(), std::optional<std::string>("m"));
  EXPECT_EQ(qm::vault::get_secret("nowhere").value(), std::nullopt);
}

TEST_F(VaultTest, KeyringFailuresFallBackOnlyWhenUnavailable) {
  put(qm::vault::secret_fallback_file("s"), "mirror");
  // Capitals and the prefix show that the text is searched for a known phrase without regard to
  // case.
  keyring.fake->fail_get = "org.freedesktop.DBus.Error.SERVICE UNKNOWN";
  EXPECT_EQ(qm::vault::get_secret("s").value(), std::optional<std::string>("mirror"));

  keyring.fake->fail_get = "permission denied";
  // The mirror still holds a value here, yet the refusal must surface. Falling back would hide a
  // real keyring error behind a copy that may be stale.
  auto plain = qm::vault::get_secret("s");
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().display(), "runtime error: permission denied");
  // Same failure, but the required variant reports it as a storage error instead of a runtime
  // error.
  auto required = qm::vault::get_secret_required("s");
  ASSERT_FALSE(required.ok());
  EXPECT_EQ(required.error().display(), "security storage error: permission denied");

  keyring.fake->fail_entry = "bad entry";
  // Cleared so that the error can only come from the entry check.
  keyring.fake->fail_get.reset();
  EXPECT_EQ(qm::vault::get_secret("s").error().display(), "runtime error: bad entry");
}

TEST_F(VaultTest, StoringAndDeleting) {
  ASSERT_TRUE(qm::vault::set_secret("n", " v ").ok());
  EXPECT_EQ(keyring.fake->items["n"], " v ");
  EXPECT_EQ(slurp(qm::vault::secret_fallback_file("n")), " v ");

  // An unavailable backend turns the store into a mirror-only write that still succeeds.
  keyring.fake->fail_set = "Backend not available";
  ASSERT_TRUE(qm::vault::set_secret("n", "w").ok());
  EXPECT_EQ(slurp(qm::vault::secret_fallback_file("n")), "w");

  keyring.fake->fail_set = "refused";
  auto plain = qm::vault::set_secret("n", "x");
  EXPECT_EQ(plain.error().display(), "runtime error: refused");
  // Both variants must stop at the refusal before they touch the mirror, which therefore keeps "w"
  // from the earlier store.
  EXPECT_EQ(qm::vault::set_secret_required("n", "x").error().display(), "security storage error: refused");
  EXPECT_EQ(slurp(qm::vault::secret_fallback_file("n")), "w");  // mirror unchanged

  ASSERT_TRUE(qm::vault::delete_secret("n").ok());
  EXPECT_FALSE(fs::exists(qm::vault::secret_fallback_file("n")));
  // count looks without inserting, whereas the subscript used above would create an empty item.
  EXPECT_EQ(keyring.fake->items.count("n"), 0u);
  EXPECT_TRUE(qm::vault::delete_secret("never-stored").ok());
  keyring.fake->fail_delete = "keyring locked";  // counts as unavailable
  EXPECT_TRUE(qm::vault::delete_secret("x").ok());
  // Any other failure is reported, even though there is no item "x" to delete.
  keyring.fake->fail_delete = "refused";
  EXPECT_EQ(qm::vault::delete_secret("x").error().display(), "runtime error: refused");
}

TEST_F(VaultTest, DaemonTokenIsMadeOnceAndMirrored) {
  auto first = qm::vault::ensure_daemon_auth_token();
  ASSERT_TRUE(first.ok()) << first.error().display();
  EXPECT_EQ(first->size(), 43u);
  EXPECT_TRUE(url_safe(*first));
  // A newly made token goes to three places: the keyring, its mirror and the separate token file.
  EXPECT_EQ(keyring.fake->items["daemon_auth_token"], *first);
  const fs::path file = qm::vault::daemon_auth_token_file();
  const fs::path mirror = qm::vault::secret_fallback_file("daemon_auth_token");
  EXPECT_EQ(file, root.path() / "secrets" / "daemon_auth_token");
  EXPECT_EQ(slurp(file), *first);
  EXPECT_EQ(slurp(mirror), *first);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(mirror), 0600u);
  // The token stays in the caller's hands; the environment is not written.
  EXPECT_EQ(std::getenv("QUILLMOTE_BOT_TOKEN"), nullptr);
  // The second call must find the stored token. A new one on each call would lock out clients
  // holding the first.
  EXPECT_EQ(qm::vault::ensure_daemon_auth_token().value(), *first);
}

TEST_F(VaultTest, DaemonTokenSources) {
  {
    ScopedEnv env("QUILLMOTE_BOT_TOKEN", "  from-env \n");
    EXPECT_EQ(qm::vault::ensure_daemon_auth_token().value(), "from-env");
    // The returned token is trimmed, but the variable itself keeps its blanks.
    EXPECT_STREQ(std::getenv("QUILLMOTE_BOT_TOKEN"), "  from-env \n");
  }
  {
    // A blank variable counts as unset, so the lookup moves on. The keyring and mirror are empty,
    // which leaves the token file.
    ScopedEnv blank("QUILLMOTE_BOT_TOKEN", "   ");
    put(qm::vault::daemon_auth_token_file(), " from-file\n");
    EXPECT_EQ(qm::vault::ensure_daemon_auth_token().value(), "from-file");
    EXPECT_EQ(keyring.fake->sets, 0);  // a found token is not copied elsewhere
  }
  keyring.fake->items["daemon_auth_token"] = " from-keyring ";
  // The token file still holds "from-file", so this shows that the keyring comes before it.
  EXPECT_EQ(qm::vault::ensure_daemon_auth_token().value(), "from-keyring");
  keyring.fake->fail_get = "refused";
  // A refusal ends the lookup with an error, although the token file could still have answered.
  EXPECT_EQ(qm::vault::ensure_daemon_auth_token().error().display(), "runtime error: refused");
}

TEST_F(VaultTest, ExistingTokenIsLookedUpButNeverMade) {
  // With no source holding a token, this lookup reports none and leaves both disk and keyring as
  // they were, where the ensuring call would make one.
  EXPECT_EQ(qm::vault::existing_daemon_auth_token().value(), std::nullopt);
  EXPECT_FALSE(fs::exists(qm::vault::daemon_auth_token_file()));
  EXPECT_EQ(keyring.fake->sets, 0);
  put(qm::vault::daemon_auth_token_file(), " from-file\n");
  EXPECT_EQ(qm::vault::existing_daemon_auth_token().value(), "from-file");
  ScopedEnv env("QUILLMOTE_BOT_TOKEN", " from-env ");
  // The file is still there, so the variable takes precedence over it.
  EXPECT_EQ(qm::vault::existing_daemon_auth_token().value(), "from-env");
}

TEST_F(VaultTest, FileOnlyTokenWhenKeyringDisabled) {
  ScopedEnv off("QUILLMOTE_BOT_DISABLE_KEYRING", "1");
  const std::string token = qm::vault::ensure_daemon_auth_token().value();
  EXPECT_TRUE(keyring.fake->items.empty());
  EXPECT_EQ(slurp(qm::vault::daemon_auth_token_file()), token);
  EXPECT_EQ(slurp(qm::vault::secret_fallback_file("daemon_auth_token")), token);
  // With the keyring off, only the files can have kept the token between the two calls.
  EXPECT_EQ(qm::vault::ensure_daemon_auth_token().value(), token);
}

std::vector<std::string> lines_in(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(PrivateLines, AnAppendRotatesAtTheSizeKeepingOnePreviousFileOwnerOnly) {
  TempDir dir;
  const fs::path log = dir.path() / "audit.log";
  const fs::path previous = dir.path() / "audit.log.1";
  { std::ofstream(log) << "old-1\n"; }
  ASSERT_EQ(::chmod(log.c_str(), 0644), 0);  // as an older daemon left it
  const std::string line(30, 'x');           // 31 bytes a line
  // Each append adds 32 bytes: 30 letters, one digit and the newline. The file goes from 6 to 38
  // to 70, and a third append would exceed the limit of 100.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(qm::vault::append_private_line(log, line + std::to_string(i), 100).ok());
  // 6 + 3 * 32 = 102 bytes would pass 100: the third line started a new file.
  EXPECT_EQ(lines_in(previous), (std::vector<std::string>{"old-1", line + "0", line + "1"}));
  EXPECT_EQ(lines_in(log), (std::vector<std::string>{line + "2"}));
  // The rotated file began as 0644, so its mode must have been narrowed along the way.
  EXPECT_EQ(mode_of(previous), 0600u);
  EXPECT_EQ(mode_of(log), 0600u);

  for (int i = 3; i < 9; ++i) ASSERT_TRUE(qm::vault::append_private_line(log, line + std::to_string(i), 100).ok());
  EXPECT_EQ(lines_in(previous), (std::vector<std::string>{line + "5", line + "6", line + "7"}));
  EXPECT_EQ(lines_in(log), (std::vector<std::string>{line + "8"}));
  EXPECT_FALSE(fs::exists(dir.path() / "audit.log.2"));

  // A line longer than the size still goes whole into a file of its own.
  const std::string huge(500, 'h');
  ASSERT_TRUE(qm::vault::append_private_line(log, huge, 100).ok());
  EXPECT_EQ(lines_in(log), (std::vector<std::string>{huge}));
  // The file is already over the limit, so even a short line moves it aside first.
  ASSERT_TRUE(qm::vault::append_private_line(log, "next", 100).ok());
  EXPECT_EQ(lines_in(previous), (std::vector<std::string>{huge}));
  EXPECT_EQ(lines_in(log), (std::vector<std::string>{"next"}));
}

TEST(PrivateLines, ConcurrentWritersNeverMixLinesAndEachFileStaysWithinItsSize) {
  TempDir dir;
  const fs::path log = dir.path() / "tools.log";
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run. The log path is
    // captured by reference and outlives them through the join below.
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        (void)qm::vault::append_private_line(log, json{{"t", t}, {"i", i}, {"pad", std::string(40, 'p')}}.dump(),
                                             1u << 30);
      }
    });
  }
  for (auto& w : writers) w.join();
  // Large enough never to rotate here: every line is there, whole.
  const auto lines = lines_in(log);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    // With exceptions off, a torn or mixed line gives a discarded value, and the test can print it
    // instead of ending in a throw.
    const json v = json::parse(line, nullptr, false);
    ASSERT_FALSE(v.is_discarded()) << line;
    // next holds the index expected from each writer and moves up with every line. Writers may
    // interleave freely, but a lost, repeated or reordered line breaks the match.
    EXPECT_EQ(v["i"], next[v["t"].get<int>()]++) << "each writer's lines in its order";
  }

  // With a small size: each file stays within it and holds whole lines.
  const fs::path small = dir.path() / "small.log";
  // The joined threads are still in the vector, and joining them a second time would throw.
  writers.clear();
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      // A line takes 14 to 16 bytes with its newline, so 1200 lines come to over 18000 bytes and
      // rotate many times. Only the last two files remain, which is why the lines are not counted
      // here.
      for (int i = 0; i < kLines; ++i) (void)qm::vault::append_private_line(small, json{{"t", t}, {"i", i}}.dump(), 2048);
    });
  }
  for (auto& w : writers) w.join();
  for (const auto& p : {small, qm::vault::rotated_file(small)}) {
    // file_size throws when the file is missing, so this also requires that a rotation took place.
    EXPECT_LE(fs::file_size(p), 2048u);
    for (const auto& line : lines_in(p)) EXPECT_FALSE(json::parse(line, nullptr, false).is_discarded()) << line;
  }
}

TEST(VaultEncoding, Base64UrlWithoutPadding) {
  EXPECT_EQ(qm::vault::base64url_nopad(""), "");
  // One, two and three bytes give two, three and four characters, with no padding to fill the
  // group.
  EXPECT_EQ(qm::vault::base64url_nopad("f"), "Zg");
  EXPECT_EQ(qm::vault::base64url_nopad("fo"), "Zm8");
  EXPECT_EQ(qm::vault::base64url_nopad("foo"), "Zm9v");
  // The 16 bits split into 62, 63 and a last 4 bits padded with zeros to 60, giving "-", "_" and
  // "8". The first two are where this alphabet differs from plain base64.
  EXPECT_EQ(qm::vault::base64url_nopad("\xfb\xff"), "-_8");
  auto a = qm::vault::random_url_safe_token().value();
  auto b = qm::vault::random_url_safe_token().value();
  EXPECT_EQ(a.size(), 43u);
  EXPECT_NE(a, b);
}

}  // namespace
