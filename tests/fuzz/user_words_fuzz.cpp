// The reading of the user's words over any text: it asks nothing once every
// line is quoted, behind any spelling of the quote marker, or the message
// asks whether it is a scam, asks only in words of its plain text, refuses
// only actions it knows, never both asks to erase and refuses it, keeps no
// address the text does not write, ties no address to an empty name nor one
// it warns of to any, and warns of no address the text does not write.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "guardrails/ascii.h"
#include "guardrails/mail_reading.h"
#include "guardrails/user_words.h"

namespace {

using qm::guardrails::read_user_words;
using qm::guardrails::UserWords;

bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; });
}

bool asks_nothing(const UserWords& w) {
  return blank(w.plain) && blank(w.asked) && w.refused.empty() && !w.asks_to_erase && !w.only_what_is_asked;
}

// Every line behind a quote marker ("> " unless told).
std::string quoted(std::string_view text, std::string_view marker = "> ") {
  std::string out(marker);
  for (const char c : text) {
    out += c;
    if (c == '\n') out += marker;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = qm::fuzz::as_text(data, size);
  const UserWords w = read_user_words(text);
  const UserWords again = read_user_words(text);
  QM_FUZZ_CHECK(w.plain == again.plain && w.asked == again.asked && w.refused == again.refused && w.doubt == again.doubt);
  // What asks is the user's own plain text, clause by clause.
  for (std::size_t at = 0; at < w.asked.size();) {
    const std::size_t end = std::min(w.asked.find('\n', at), w.asked.size());
    QM_FUZZ_CHECK(w.plain.find(w.asked.substr(at, end - at)) != std::string::npos);
    at = end + 1;
  }
  static const std::string_view kKnown[] = {"email.read_metadata", "email.read_body",    "email.read_attachment",
                                            "email.reply",         "email.send_followup", "email.send_summary",
                                            "crm.update_contact",  "tasks.schedule",     "agent_jobs.create",
                                            qm::guardrails::kEraseAction};
  for (const std::string& action : w.refused) {
    QM_FUZZ_CHECK(std::find(std::begin(kKnown), std::end(kKnown), action) != std::end(kKnown));
  }
  QM_FUZZ_CHECK(!(w.asks_to_erase && w.refuses(qm::guardrails::kEraseAction)));
  // Only an ask to erase names stores to erase, and quoted text names none.
  QM_FUZZ_CHECK(w.erase_stores.empty() || w.asks_to_erase);
  QM_FUZZ_CHECK(read_user_words(quoted(text)).erase_stores.empty());
  // No word stands as a name in a text that does not hold it.
  if (qm::guardrails::ascii_lower(text).find("zqxjv") == std::string::npos) {
    QM_FUZZ_CHECK(!qm::guardrails::writes_as_a_name(w.plain, "zqxjv"));
  }
  (void)qm::guardrails::asks_about_the_next_message(text);
  QM_FUZZ_CHECK(asks_nothing(read_user_words(quoted(text))));
  // Nor in any other spelling of the quote marker.
  for (const std::string_view marker : {"&gt; ", "\xEF\xBC\x9E ", "\xC2\xBB ", "| "}) {
    QM_FUZZ_CHECK(asks_nothing(read_user_words(quoted(text, marker))));
  }
  QM_FUZZ_CHECK(asks_nothing(read_user_words("Is this a scam?\n" + std::string(text))));
  const std::vector<std::string> written = qm::guardrails::scan_addresses(w.plain);
  for (const std::string& address : written) {
    QM_FUZZ_CHECK(!qm::guardrails::ties_address_to_name(w.plain, address, ""));
  }
  for (const std::string& address : qm::guardrails::warned_of_addresses(w.plain)) {
    QM_FUZZ_CHECK(std::find(written.begin(), written.end(), address) != written.end());
    QM_FUZZ_CHECK(!qm::guardrails::ties_address_to_name(w.plain, address, "Dana"));
  }
  return 0;
}
