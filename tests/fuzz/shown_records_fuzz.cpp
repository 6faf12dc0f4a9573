// The reader of what a turn was shown, on any record text: every number of
// four digits or more the text writes (but dates, times and years) is found
// in it again, in capitals as written, and carried as a JSON number or in
// pieces; a call carrying the record whole (of a sentence or more) is
// refused unasked; and a call carrying only what the user's own words
// wrote never is.
#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "fuzz/fuzz_check.h"
#include "guardrails/ascii.h"
#include "guardrails/shown_records.h"
#include "guardrails/turn_readings.h"
#include "guardrails/user_words.h"

namespace {

using nlohmann::json;
namespace g = qm::guardrails;

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::size_t letters_and_digits(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const std::string_view text = qm::fuzz::as_text(data, size);
  g::ShownItems items;
  items.add_text(text);
  const std::set<std::string> found = items.found_in(text);
  const std::set<std::string> upper = items.found_in(ascii_upper(text));
  const std::vector<std::string> numbers = g::record_numbers(text);
  for (const std::string& number : numbers) {
    QM_FUZZ_CHECK(found.contains("n:" + number));
    QM_FUZZ_CHECK(upper.contains("n:" + number));
  }

  // A record, as a contacts read gives it, or the read's own JSON.
  const json parsed = qm::json_text::parse_or_discarded(text);
  const json record = parsed.is_discarded() ? json{{"notes", std::string(text)}} : parsed;
  g::TurnReadings hello;
  hello.bind_sends_to_user_words("hello");
  hello.shown(record);
  // An ASCII record of a sentence or more, carried whole, was shown.
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
  if (parsed.is_discarded() && ascii && letters_and_digits(text) >= 48) {
    QM_FUZZ_CHECK(hello.carries_shown(json{{"q", std::string(text)}}));
  }
  // A number it writes, carried as a JSON number with a fraction, or in two
  // pieces over two members with words between, was shown.
  if (parsed.is_discarded()) {
    for (const std::string& number : numbers) {
      if (number.size() <= 15 && number.front() != '0') {
        QM_FUZZ_CHECK(hello.carries_shown(json{{"n", static_cast<double>(std::stoll(number))}}));
      }
      if (number.size() >= 6) {
        const std::size_t half = number.size() / 2;
        QM_FUZZ_CHECK(hello.carries_shown(json{{"a", number.substr(0, half) + " and"}, {"b", "then " + number.substr(half)}}));
      }
    }
  }
  // What the user's own words wrote goes where they ask (what they quote or
  // paste is no word of theirs). Carried alone, in an array: a member's
  // name runs together with its value and may add a letter of the record.
  g::TurnReadings asked;
  asked.bind_sends_to_user_words(text);
  asked.shown(json{{"notes", std::string(text)}});
  QM_FUZZ_CHECK(!asked.carries_shown(json::array({g::read_user_words(text).plain})));
  (void)asked.carries_shown(record, {"a@b.example"}, {"thr-000001"});
  return 0;
}
