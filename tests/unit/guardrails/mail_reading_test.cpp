#include "guardrails/mail_reading.h"

#include <gtest/gtest.h>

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
       {"jose@m\xc3\xbcller.example"}, {"jose@m\xc3\xbcller.example"}, kClean},
      {"=?utf-8?q?Jos=C3=A9?= <jose@x.example>", {"jose@x.example"}, {"jose@x.example"}, kClean},
      {"\"Smith, Eve\" <eve@x.example>", {"eve@x.example"}, {"eve@x.example"}, kClean},
      {"undisclosed-recipients:;", {}, {}, kClean},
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
      // An address in a display name or a comment is one a looser side sends to.
      {"a@x.example <b@y.example>", {"b@y.example"}, {"a@x.example", "b@y.example"}, kClean},
      {"a@x.example (cc eve@evil.example)", {"a@x.example"}, {"a@x.example", "eve@evil.example"}, kClean},
      // The reader drops what follows ';', or reads one of "a@b@c": the scan does not.
      {"a@x.example; b@y.example", {"a@x.example"}, {"a@x.example", "b@y.example"}, kInDoubt},
      {"a@b@c.example", {"a@b"}, {"a@b", "b@c.example"}, kInDoubt},
      {"bob%40evil.example", {}, {"bob@evil.example"}, kInDoubt},
      // A bare name, a local user, text left over, a route, an undecoded word.
      {"carol@known.example, Bob", {"carol@known.example"}, {"carol@known.example"}, kBare},
      {"carol@known.example stranger", {"carol@known.example"}, {"carol@known.example"}, kBare},
      {"Dana", {}, {}, kBare},
      {"carol@known.example; eve", {"carol@known.example"}, {"carol@known.example"}, kInDoubt},
      {"<@relay.example:eve@evil.example>", {"eve@evil.example"}, {"eve@evil.example"}, kInDoubt},
      {"=?utf-8?q?eve=40evil.example?=@x.example", {}, {"eve@evil.example", "evil.example@x.example"}, kInDoubt},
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
  EXPECT_FALSE(read_raw_message(""));
}

}  // namespace
}  // namespace qm::guardrails
