// E-mail and phone normalisation with their refusals, the configured path,
// and the decision-maker inference from job titles.
#include "contacts/validation.h"

#include <gtest/gtest.h>

#include "tools/contacts_tool.h"
#include "db/store_files.h"

namespace qm::contacts {
namespace {

// Runs the contact helpers over small tables of inputs and expected results. The e-mail and phone
// tests each pass a normaliser and its rows to one shared loop, which expects a cleaned value, an
// absent result or a refusal with an exact message. The path test gives JSON documents to the
// store lookup, and the title test compares a yes/no answer per job title. The tests share no
// state.
struct Case {
  const char* input;  // nullptr: absent
  const char* want;   // nullptr: absent result; else the value or, with `refused`, the message
  bool refused = false;
};

template <class F>
void check(F normalise, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input ? c.input : "(absent)");
    // Keeps absent input apart from "", and avoids building a std::string from a null pointer,
    // which is undefined.
    const auto in = c.input ? std::optional<std::string>(c.input) : std::nullopt;
    const auto out = normalise(in);
    if (c.refused) {
      // ASSERT leaves check() at once, so error() is not read from a success; the table's later
      // rows then go unchecked.
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error().kind(), Error::Kind::Runtime);
      EXPECT_EQ(out.error().message(), c.want);
      continue;
    }
    ASSERT_TRUE(out.ok()) << out.error().display();
    if (c.want) {
      // An absent result shows up as a mismatch with "(absent)" instead of dereferencing an empty
      // optional.
      EXPECT_EQ(out->value_or("(absent)"), c.want);
    } else {
      EXPECT_FALSE(out->has_value());
    }
  }
}

TEST(ContactValidation, EmailAndPhoneNormaliseOrAreRefusedWithTheirTexts) {
  // Blank input, even a wide space, gives an absent result rather than a refusal. A dot at either
  // end of the domain is refused, while a doubled one inside passes.
  check(normalize_and_validate_email,
        {
            {nullptr, nullptr},
            {"", nullptr},
            {" \t\u3000 ", nullptr},
            {"  Jane.Doe@Example.COM \n", "jane.doe@example.com"},
            {"a@b.c", "a@b.c"},  // five characters pass here; the table trigger is stricter
            {"x@a..b", "x@a..b"},
            {"\xC3\x89lise@example.com", "\xC3\x89lise@example.com"},  // only A-Z are lowered
            {"jane doe@example.com", kInvalidEmail, true},
            {"jane\u00A0doe@example.com", kInvalidEmail, true},
            {"a@b@example.com", kInvalidEmail, true},
            {"@example.com", kInvalidEmail, true},
            {"jane@example", kInvalidEmail, true},
            {"jane@.example.com", kInvalidEmail, true},
            {"jane@example.com.", kInvalidEmail, true},
            {"jane.example.com", kInvalidEmail, true},
        });
  // Length counts the plus sign after separators are dropped: 9 to 16 characters pass.
  // "+05550102000" has 12, as does the accepted "+15550102000", so its leading zero is what
  // refuses it.
  check(normalize_and_validate_phone,
        {
            {nullptr, nullptr},
            {"   ", nullptr},
            {"+1 (555) 010-2000", "+15550102000"},
            {" +15550102000 ", "+15550102000"},
            {"+1234567", kInvalidPhone, true},        // eight characters
            {"+12345678", "+12345678"},                // nine
            {"+123456789012345", "+123456789012345"},  // sixteen
            {"+1234567890123456", kInvalidPhone, true},
            {"+44.20.7946.0958", "+442079460958"},
            {"15550102000", kPhoneNeedsCountryCode, true},
            {"(555) 010-2000", kPhoneNeedsCountryCode, true},
            {"+05550102000", kInvalidPhone, true},
            {"+", kInvalidPhone, true},
            {"+abcdefghij", kInvalidPhone, true},
        });
}

TEST(ContactValidation, ConfiguredPathIsATrimmedNonBlankText) {
  using nlohmann::json;
  const auto resolve_contact_db_path = [](const json& doc) {
    return qm::db::configured_store_file(qm::db::Store::Contacts, doc);
  };
  EXPECT_EQ(resolve_contact_db_path({{"tools", {{"contacts", {{"sqlite_path", "  /d/c.db  "}}}}}}), "/d/c.db");
  EXPECT_FALSE(resolve_contact_db_path({{"tools", {{"contacts", {{"sqlite_path", "  "}}}}}}));
  // A value of the wrong type reads as no path, not as "7" or an exception.
  EXPECT_FALSE(resolve_contact_db_path({{"tools", {{"contacts", {{"sqlite_path", 7}}}}}}));
  EXPECT_FALSE(resolve_contact_db_path(json::object()));
}

TEST(ContactValidation, DecisionMakerFollowsTheTitleWords) {
  // "Executive" alone does not count: "Account Executive" is false.
  const struct {
    const char* title;
    bool want;
  } cases[] = {
      {"VP of Sales", true},
      {"Chief Executive Officer", true},
      {"HEAD OF Growth", true},
      {"Co-Founder", true},
      {"Managing Director", true},
      {"Project Coordinator", true},  // "coo" inside the word, kept as a plain substring test
      {"MVP Advocate", true},         // "vp" inside a longer word
      {"Stakeholder", false},
      {"Account Executive", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tools::contacts_tool::infer_decision_maker(c.title), c.want) << c.title;
}

}  // namespace
}  // namespace qm::contacts
