// Mail addresses and raw messages read as a mail reader reads them: GMime's
// RFC 5322 address-list and message parsers (comments, quoted strings,
// groups, routes, blanks around '@', encoded words), checked against a plain
// scan for '@' so that the gate never counts fewer recipients than a mail
// reader, or a looser receiving side, would.
#pragma once
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qm::guardrails {

struct AddressList {
  // The mailboxes the list reader reads, canonical.
  std::vector<std::string> mailboxes;
  // Those, and every address the plain scan finds in the text, in a display
  // name or in the text with its encoded words decoded: whoever any
  // receiving side may send to.
  std::set<std::string> addresses;
  // Mailboxes without an address: a bare name, a local user.
  std::size_t bare = 0;
  // Not every recipient reads as an address: a bare mailbox, or the list is in doubt.
  bool unreadable = false;
  // The list may name more people than it reads as: an '@' in any spelling
  // (after encoded words, numeric references and percent-encoding are
  // decoded) that stands in no mailbox the reader read (a comment's, a
  // quoted string's, a display name's that is not its own address), half an
  // address or an undecoded word, a control byte, or text that no address
  // or name took.
  bool in_doubt = false;
};

AddressList read_address_list(std::string_view text);

// Every address a plain scan finds in a text ("A <a@x>, b@y; mailto:c@z",
// "bob%40evil.example", "\"Eve Smith\"@x", "eve@[192.0.2.7]"), in its
// canonical form. "a@b@c" holds two. An address is letters and digits (of
// any script written with blanks between words) and . _ % + - ' before the
// '@', letters, digits, dots and hyphens after it: a blank, a quote of any
// kind, a dash, other punctuation, an invisible character or CJK text ends
// it. The one notion of an address for the gate: recipients, parties and
// the addresses the user's words name all come from here or the list reader.
std::vector<std::string> scan_addresses(std::string_view text);

// Whether the text holds an '@' in any spelling the scan reads, or in its
// encoded words once decoded.
bool holds_at_sign(std::string_view text);

// An address as the gate compares it: the local part in ASCII lower case,
// the domain in its ASCII (IDNA) form, lower-cased, so "Bob@BÜCHER.example"
// and "bob@xn--bcher-kva.example" are one party.
std::string canonical_address(std::string_view address);

struct RawMessage {
  struct Header {
    std::string name;   // lower-cased
    std::string value;  // unfolded, trimmed
  };
  std::vector<Header> headers;  // in order, repeated ones included
  // The decoded texts of its text parts.
  std::string text;
  // A part marked as an attachment, named as a file, or of a type other than text.
  bool attachments = false;
};

// A MIME message (RFC 5322); none when it does not read as one: no header a
// message has, or a line of its header section the parser did not take.
std::optional<RawMessage> read_raw_message(std::string_view bytes);

}  // namespace qm::guardrails
