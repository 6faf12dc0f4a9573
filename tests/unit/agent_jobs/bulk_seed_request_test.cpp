#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "agent_jobs/bulk_seed_request.h"
#include "agent_jobs/handoff.h"

namespace qm::agent_jobs {
namespace {

TEST(BulkSeedRequest, RecognisesTheCountOrNothing) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> count;
  };
  // "\u0663" is ARABIC-INDIC DIGIT THREE: a decimal digit, but no ASCII number.
  const Case cases[] = {
      {"Create 10 contacts with deals and an AR ledger", 10},
      {"please generate 120 new crm contacts with deals for accounts payable", 50},
      {"create 0 contacts, deals and ledger rows", 1},
      {"build 7 test crm contacts with a deal in the ledger", 7},
      {"build 7 very big test crm contacts with a deal in the ledger", std::nullopt},  // four words between
      {"create 5 a contacts with deals in the ledger", std::nullopt},                  // a one-letter word
      {"Insert 3 contact records with deals in the ledger", 3},
      {"create 1000 contacts with deals and ledger", std::nullopt},
      {"Create twelve contacts with deals and ledger", std::nullopt},
      {"create 5 contacts and deals", std::nullopt},  // no finance word
      {"create 5 contacts and deals to start", 5},    // "start" holds "ar"
      {"Create 5 contacts", std::nullopt},
      {"", std::nullopt},
      {" \t\u3000\n", std::nullopt},
      {"CREATE 4 CONTACTS WITH DEALS IN THE LEDGER", 4},
      {"create \u0663 contacts with deals in the ledger", std::nullopt},
      {"create 3 deals and build 7 contacts for the ledger", 7},
      {"  create 2 contacts with deals in the ledger  ", 2},
      {"create 2 contactsx with deals in the ledger", std::nullopt},  // no word boundary after "contacts"
      {"recreate 2 contacts with deals in the ledger", std::nullopt},  // the verb must start a word
      {"create 2 contacts with deals in the ledger \xff\xfe", 2},      // invalid UTF-8 does not stop it
      {"create 9 contacts with deals and ar; create 4 contacts", 9},  // the leftmost match decides
  };
  for (const auto& c : cases) EXPECT_EQ(parse_bulk_crm_finance_seed_count(c.text), c.count) << c.text;
}

TEST(BulkSeedRequest, HandOffSendsEveryRecognisedRequestToTheBackground) {
  // Short and without a count above four: only the seeding parser picks it.
  const std::string text = "create 2 contacts with deals for ar";
  EXPECT_FALSE(should_auto_background_handoff(text));
  EXPECT_TRUE(should_auto_background_handoff(text, parse_bulk_crm_finance_seed_count));
  const auto h = background_handoff_for(text, parse_bulk_crm_finance_seed_count);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->reason, kHandoffReasonAuto);
  EXPECT_EQ(h->text, text);
}

}  // namespace
}  // namespace qm::agent_jobs
