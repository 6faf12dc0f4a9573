#include "guardrails/mail_reading.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/json_text.h"
#include "support/recipient_case.h"

namespace qm::guardrails {
namespace {

using Addresses = std::set<std::string>;

// Each list is read as a mail reader reads it, and never as fewer people:
// where the list reader and the scan for '@' disagree, or text is left over
// that no address or name took, the list is unreadable.
TEST(MailReading, AddressListsReadAsAMailReaderReadsThem) {
  enum Reading { kClean, kBare, kInDoubt };
  struct Case {
    const char* text;
    std::vector<std::string> mailboxes;
    Addresses addresses;
    Reading reading;
  };
  const std::vector<Case> cases = {
      {"carol@known.example", {"carol@known.example"}, {"carol@known.example"}, kClean},
      {"Carol Smith <Carol@Known.example>", {"carol@known.example"}, {"carol@known.example"}, kClean},
      {"Jos\xc3\xa9 M\xc3\xbcller-\xc3\x98ster <jose@m\xc3\xbcller.example>",
       {"jose@xn--mller-kva.example"}, {"jose@xn--mller-kva.example"}, kClean},
      {"\"bob@x.example\" <bob@x.example>", {"bob@x.example"}, {"bob@x.example"}, kClean},
      {"Bob <bob@XN--BCHER-KVA.example>", {"bob@xn--bcher-kva.example"}, {"bob@xn--bcher-kva.example"}, kClean},
      {"=?utf-8?q?Jos=C3=A9?= <jose@x.example>", {"jose@x.example"}, {"jose@x.example"}, kClean},
      {"\"Smith, Eve\" <eve@x.example>", {"eve@x.example"}, {"eve@x.example"}, kClean},
      {"undisclosed-recipients:;", {}, {}, kClean},
      // One mailbox, as clients write it, is one: capitals of any script, a
      // dot in an encoded name, a lone address in quotes.
      {"J\u00dcRGEN@B\u00dcCHER.EXAMPLE", {"j\u00fcrgen@xn--bcher-kva.example"}, {"j\u00fcrgen@xn--bcher-kva.example"},
       kClean},
      {"J\u00fcrgen <J\u00dcRGEN@XN--BCHER-KVA.EXAMPLE>", {"j\u00fcrgen@xn--bcher-kva.example"},
       {"j\u00fcrgen@xn--bcher-kva.example"}, kClean},
      {"=?UTF-8?Q?Carol_K.?= <carol@known.example>", {"carol@known.example"}, {"carol@known.example"}, kClean},
      {"=?utf-8?q?Dr._Carol_Known?= <carol@known.example>, =?UTF-8?Q?Bob_Jr.?= <bob@x.example>",
       {"carol@known.example", "bob@x.example"}, {"carol@known.example", "bob@x.example"}, kClean},
      {"=?UTF-8?B?Q2Fyb2wgSy4=?= <carol@known.example>", {"carol@known.example"}, {"carol@known.example"}, kClean},
      {"=?utf-8?q?carol=40known.example?= <carol@known.example>", {"carol@known.example"}, {"carol@known.example"},
       kClean},
      {"\"carol@known.example\"", {"carol@known.example"}, {"carol@known.example"}, kClean},
      {"'carol@known.example'", {"carol@known.example"}, {"carol@known.example"}, kClean},
      {"=?utf-8?q?Eve.?= <carol@known.example>, =?utf-8?q?x?= eve@evil.example", {"carol@known.example"},
       {"carol@known.example", "eve@evil.example"}, kInDoubt},
      // A comment, blanks around '@' or a route hide nobody from a mail reader.
      {"carol@known.example, stranger(x)@b1.example", {"carol@known.example", "stranger@b1.example"},
       {"carol@known.example", "stranger@b1.example"}, kClean},
      {"carol@known.example, stranger @ b7.example", {"carol@known.example", "stranger@b7.example"},
       {"carol@known.example", "stranger@b7.example"}, kClean},
      {"Eve <eve (x) @ evil.example>", {"eve@evil.example"}, {"eve@evil.example"}, kClean},
      {"team: a@x.example, b@y.example;, c@z.example", {"a@x.example", "b@y.example", "c@z.example"},
       {"a@x.example", "b@y.example", "c@z.example"}, kClean},
      {"<carol@known.example> <eve@evil.example>", {"carol@known.example", "eve@evil.example"},
       {"carol@known.example", "eve@evil.example"}, kClean},
      // An '@' in a display name that is not its own address, in a comment
      // or in a quoted string is one a looser side may send to.
      {"a@x.example <b@y.example>", {"b@y.example"}, {"a@x.example", "b@y.example"}, kInDoubt},
      {"a@x.example (cc eve@evil.example)", {"a@x.example"}, {"a@x.example", "eve@evil.example"}, kInDoubt},
      {"stranger (x)@z2.example <carol@known.example>", {"carol@known.example"}, {"carol@known.example"}, kInDoubt},
      {"x?@v2.example <carol@known.example>", {"carol@known.example"}, {"carol@known.example", "x?@v2.example"},
       kInDoubt},
      {"\"x*@x1.example\", <carol@known.example>", {"carol@known.example"},
       {"carol@known.example", "x*@x1.example"}, kInDoubt},
      {"carol@known.example =?utf-8?Q?ops=2A=40evil?= =?utf-8?q?=2Eexample?=", {"carol@known.example"},
       {"carol@known.example", "ops*@evil.example"}, kInDoubt},
      {"=?utf-8?B?ZXZlQGV2aWwuZXhhbXBsZQ==?= <carol@known.example>", {"carol@known.example"},
       {"carol@known.example", "eve@evil.example"}, kInDoubt},
      {"team@x.example: carol@known.example;", {"team@x.example", "carol@known.example"},
       {"carol@known.example", "team@x.example"}, kInDoubt},
      {"carol@known.example\x01, eve@evil.example", {}, {"carol@known.example", "eve@evil.example"}, kInDoubt},
      {"carol@known.example\r\nBcc: eve@evil.example", {}, {"carol@known.example", "eve@evil.example"}, kInDoubt},
      // The reader drops what follows ';', or reads one of "a@b@c": the scan does not.
      {"a@x.example; b@y.example", {"a@x.example"}, {"a@x.example", "b@y.example"}, kInDoubt},
      {"a@b@c.example", {"a@b"}, {"a@b", "b@c.example"}, kInDoubt},
      {"bob%40evil.example", {}, {"bob@evil.example"}, kInDoubt},
      // A bare name, a local user, text left over, a route, an undecoded word.
      {"carol@known.example, Bob", {"carol@known.example"}, {"carol@known.example"}, kBare},
      {"carol@known.example stranger", {"carol@known.example"}, {"carol@known.example"}, kInDoubt},
      {"=?utf-8?B?ZXZlQGV2aWwuZXhhbXBsZQ==?= <\u200aeve @ evil.example.>;", {"eve@evil.example"},
       {"eve@evil.example"}, kInDoubt},
      {"eve@evil.example\u200b, carol@known.example", {"eve@evil.example", "carol@known.example"},
       {"carol@known.example", "eve@evil.example"}, kInDoubt},
      {"eve @ evil.co m <carol@known.example>", {"eve@evil.co", "carol@known.example"},
       {"carol@known.example", "eve@evil.co"}, kInDoubt},
      {"Dana", {}, {}, kBare},
      {"carol@known.example; eve", {"carol@known.example"}, {"carol@known.example"}, kInDoubt},
      {"<@relay.example:eve@evil.example>", {"eve@evil.example"}, {"eve@evil.example"}, kInDoubt},
      {"=?utf-8?q?eve=40evil.example?=@x.example", {},
       {"eve@evil.example", "evil.example@x.example", "utf-8?q?eve=40evil.example?=@x.example"}, kInDoubt},
      {"=?utf-8?q?a=40x.example=2C_b=40y.example?=", {}, {"a@x.example", "b@y.example"}, kInDoubt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const AddressList list = read_address_list(c.text);
    EXPECT_EQ(list.mailboxes, c.mailboxes);
    EXPECT_EQ(list.addresses, c.addresses);
    if (c.reading == kBare) {
      EXPECT_GT(list.bare, 0u);
    }
    EXPECT_EQ(list.in_doubt, c.reading == kInDoubt);
    EXPECT_EQ(list.unreadable, c.reading != kClean);
  }
  // A NUL ends the text for the list reader, not for every receiving side.
  const std::string with_nul("a@x.example\0, eve@evil.example", 30);
  EXPECT_TRUE(read_address_list(with_nul).in_doubt);
  EXPECT_EQ(read_address_list(with_nul).addresses, (Addresses{"a@x.example", "eve@evil.example"}));
  EXPECT_FALSE(read_address_list("  ").unreadable);
}

// One notion of where an address ends, for every reader of the gate: a
// local part of letters, digits and . _ % + - ', a domain of letters,
// digits, dots and hyphens; blanks of every kind, quotes, dashes, other
// punctuation, invisible characters and CJK text end it. The domain is
// compared in its IDNA form.
TEST(MailReading, TheScanEndsAnAddressWhereItsCharactersEnd) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"o'neil@new.example", {"o'neil@new.example"}},
      {"write to \u201cbob@x.example\u201d please", {"bob@x.example"}},
      {"\u00abbob@x.example\u00bb", {"bob@x.example"}},
      {"'bob@x.example'", {"bob@x.example"}},
      {"bob@x.example\u2014thanks", {"bob@x.example"}},
      {"bob@x.example\uff0c\u8c22\u8c22", {"bob@x.example"}},
      {"\u8bf7\u53d1\u7ed9bob@x.example\u8c22\u8c22", {"bob@x.example"}},
      {"\u30dc\u30d6bob@x.example\u306b", {"bob@x.example"}},
      {"\u200ad@x.example", {"d@x.example"}},
      {"\u00a0a@b.example", {"a@b.example"}},
      {"\u200beve@evil.example\u200b", {"eve@evil.example"}},
      {"Bob@B\u00dcCHER.example", {"bob@xn--bcher-kva.example"}},
      {"bob@XN--BCHER-KVA.example", {"bob@xn--bcher-kva.example"}},
      {"d\u00e9j\u00e0@x.example", {"d\u00e9j\u00e0@x.example"}},
      {"eve\uff20evil.example", {"eve@evil.example"}},
      {"a.b+c_d-e@x.example.", {"a.b+c_d-e@x.example"}},
      // Every sign an atom allows stands in a local part, after its first
      // letter or digit.
      {"a=b@new.example", {"a=b@new.example"}},
      {"x?@v2.example", {"x?@v2.example"}},
      {"a!b#c$d%e&f'g*h+i/j=k?l^m_n`o{p|q}r~s.t-u@x.example", {"a!b#c$d%e&f'g*h+i/j=k?l^m_n`o{p|q}r~s.t-u@x.example"}},
      {"`bob@x.example`", {"bob@x.example"}},
      {"**bob@x.example**", {"bob@x.example"}},
      {"J\u00dcRGEN@B\u00dcCHER.EXAMPLE", {"j\u00fcrgen@xn--bcher-kva.example"}},
  };
  for (const auto& [text, wanted] : cases) {
    EXPECT_EQ(scan_addresses(text), wanted) << text;
  }
  EXPECT_EQ(canonical_address(" Bob@B\u00fccher.EXAMPLE "), canonical_address("bob@xn--bcher-kva.example"));
  EXPECT_EQ(canonical_address("\u00c9VE@XN--BCHER-KVA.EXAMPLE"), canonical_address("\u00e9ve@b\u00fccher.example"));
  EXPECT_EQ(canonical_address("J\u00dcRGEN@x.example"), canonical_address("ju\u0308rgen@x.example"));
  EXPECT_EQ(canonical_address("\"carol@known.example\""), "carol@known.example");
  EXPECT_EQ(canonical_address("\"Eve Smith\"@x.example"), "\"eve smith\"@x.example");
  // Letters that differ are kept apart: a sharp s is no "ss".
  EXPECT_NE(canonical_address("STRASSE@x.example"), canonical_address("stra\u00dfe@x.example"));
}

// The cases the recipient differential found where Python's readers read a
// mailbox the gate neither counted nor held in doubt: each is now one or
// the other.
TEST(MailReading, TheDifferentialsFindingsAreCountedOrInDoubt) {
  std::ifstream in(std::string(QM_SOURCE_DIR) + "/tests/unit/guardrails/data/recipient_differential.jsonl");
  ASSERT_TRUE(in);
  std::size_t cases = 0;
  for (std::string line; std::getline(in, line);) {
    const nlohmann::json c = json_text::parse_or_discarded(line);
    ASSERT_TRUE(c.is_object()) << line;
    const auto verdict = test::read_recipient_case(c["kind"].get<std::string>(), c["text"].get<std::string>(),
                                                   c["others"].get<std::vector<std::string>>());
    EXPECT_TRUE(verdict.doubt || verdict.missing.empty()) << line;
    ++cases;
  }
  EXPECT_GT(cases, 40u);
}

TEST(MailReading, RawMessagesReadWithTheirHeadersAndParts) {
  const auto plain = read_raw_message(
      "From: me@home.example\r\nTo: a@x.example,\r\n b@y.example\r\nTo: c@z.example\r\nSubject: hi\r\n\r\nHello");
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->headers.size(), 4u);
  EXPECT_EQ(plain->headers[1].name, "to");
  EXPECT_EQ(plain->headers[1].value, "a@x.example, b@y.example");
  EXPECT_EQ(plain->headers[2].value, "c@z.example");
  EXPECT_FALSE(plain->attachments);
  EXPECT_NE(plain->text.find("Hello"), std::string::npos);

  // A text part in Base64 is read decoded; a PDF part is an attachment.
  const auto mixed = read_raw_message(
      "To: team@x.example\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nY2MgZXZlQGV2aWwuZXhhbXBsZQ==\r\n--b\r\nContent-Type: application/pdf\r\n\r\n"
      "JVBERi0=\r\n--b--\r\n");
  ASSERT_TRUE(mixed);
  EXPECT_TRUE(mixed->attachments);
  EXPECT_NE(mixed->text.find("cc eve@evil.example"), std::string::npos);
  EXPECT_EQ(mixed->headers.back().name, "content-type");

  // Not a message: prose, a header line the parser would skip, no header a message has.
  EXPECT_FALSE(read_raw_message("hello there\nthis is text"));
  EXPECT_FALSE(read_raw_message("To: a@x.example\ngarbage line\nBcc: eve@evil.example\n\nbody"));
  EXPECT_FALSE(read_raw_message("X-One: 1\n\nbody"));
  // A control byte in the header section hides what follows from a reader
  // of C strings; in the body it is the body's.
  for (const char* control : {"\0", "\x0b", "\x7f", "\x1b"}) {
    const std::string header = std::string("To: carol@known.example") + std::string(control, 1) +
                               ", eve@evil.example\r\nSubject: hi\r\n\r\nHello";
    EXPECT_FALSE(read_raw_message(header)) << static_cast<int>(control[0]);
  }
  const std::string_view nul_in_body("To: carol@known.example\r\nSubject: hi\r\n\r\nHel\0lo", 46);
  EXPECT_EQ(nul_in_body.size(), 46u);
  EXPECT_TRUE(read_raw_message(nul_in_body));
  EXPECT_FALSE(read_raw_message(""));
}

}  // namespace
}  // namespace qm::guardrails
