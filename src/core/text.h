// Small text helpers over UTF-8 strings.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::text {

bool is_valid_utf8(std::string_view s);
// Appends one code point as UTF-8.
void append_utf8(std::string& out, char32_t cp);
// Invalid sequences become U+FFFD.
std::string to_utf8_lossy(std::string_view s);
// Trims Unicode white space (as Unicode's White_Space property) from both ends.
std::string_view trim(std::string_view s);
// An environment variable that is set, valid UTF-8 and non-blank, trimmed.
std::optional<std::string> env_trimmed(const char* name);
// Folds only the ASCII letters A to Z; every other byte stays.
std::string ascii_lower(std::string_view s);
// 0 to 15 for a hexadecimal digit of either case, else -1.
int hex_digit_value(char c);
// Form decoding to bytes: "+" is a space, "%" and two hex digits a byte, any
// other "%" stays. The result need not be UTF-8.
std::string form_decode_bytes(std::string_view raw);
// Base64 in the standard or the URL-safe alphabet, padded or not, white
// space ignored; nothing when any other byte or a length no encoder writes
// is met. The result need not be UTF-8.
std::optional<std::string> base64_decode(std::string_view encoded);
// The words of a name, split at every byte that is no ASCII letter or digit
// (bytes of other characters stay in their word) and where the letter case
// changes: "getFileContents", "HTTPGet", "cc_contact_ids" and
// "gmail.users.messages.list" give their words, ASCII letters lower-cased.
std::vector<std::string> name_words(std::string_view name);
// An action word as the tools and the authority gate read it: its name
// words joined by "_", so "CLEAR_ALL", "clear-all", "Clear All", "clearAll"
// and " clear_all " all read "clear_all". Bytes of other characters stay in
// their word, so a look-alike or invisible character keeps the word unknown.
std::string normal_action(std::string_view word);

}  // namespace qm::text
