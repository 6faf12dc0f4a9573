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
  // The mailboxes the list reader reads, lower-cased in ASCII.
  std::vector<std::string> mailboxes;
  // Those, and every address the plain scan finds in the text, in a display
  // name or in the text with its encoded words decoded: whoever any
  // receiving side may send to.
  std::set<std::string> addresses;
  // Mailboxes without an address: a bare name, a local user.
  std::size_t bare = 0;
  // Not every recipient reads as an address: a bare mailbox, or the list is in doubt.
  bool unreadable = false;
  // The list may name more people than it reads as: the scan finds an '@'
  // the list reader left out, half an address or an undecoded word, or
  // text that no address or name took.
  bool in_doubt = false;
};

AddressList read_address_list(std::string_view text);

// Every address a plain scan finds in a text ("A <a@x>, b@y; mailto:c@z",
// "bob%40evil.example", "\"Eve Smith\"@x", "eve@[192.0.2.7]"), lower-cased.
// "a@b@c" holds two.
std::vector<std::string> scan_addresses(std::string_view text);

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
