// The gate's reading of an e-mail send: where it goes, what it carries and
// which messages it answers, read anywhere in the call (a connector's
// forwarded `arguments` or `payload`, nested messages, a raw MIME message).
// Keys compare folded (see `folded_key`). Every address in any text of the
// call is a recipient, but for the sender's own, a message's id and what a
// text or HTML body member says (a signature, a quoted message).
#pragma once
#include <cstddef>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qm::guardrails {

struct SendReading {
  std::set<std::string> addresses;  // lower-cased
  // The sender's addresses the send names: where replies to it go when it
  // names no Reply-To, so they answer for the send as its recipients do.
  std::set<std::string> senders;
  std::size_t unnamed = 0;          // recipient entries without an address: names, ids, numbers
  bool several_listed = false;      // a recipient list of more than one element
  bool direct = false;              // an address, or a non-empty recipient list
  bool unreadable = false;          // a destination that is no address, or none at all
  bool in_doubt = false;            // a recipient list that may name more people than it reads as
  // A destination named that reads as no address where one belongs: a
  // word, a channel ("#all-company"), a list's name ("all-staff"), an id.
  bool unaccounted = false;
  // Some member or header names whom the send goes to, whatever it holds,
  // or the send is a whole message.
  bool names_destination = false;
  bool attachments = false;
  // How each attachment is named: its path, file name or id as the call
  // writes it (trimmed); an empty entry for one that no text names (a
  // file's content, a data URL, a part of a raw message).
  std::vector<std::string> files;
  // The ids of the threads and messages the send answers; an empty entry
  // stands for one named otherwise than by a text.
  std::vector<std::string> thread_ids;
  // Every text that may name a message by its id, whatever member holds
  // it: each string, member name and number at any depth, and a JSON
  // text's own; a text or HTML body's apart, since a body names a message
  // only by being exactly its id.
  std::vector<std::string> texts;
  std::vector<std::string> bodies;

  std::size_t count() const { return addresses.size() + unnamed; }
  bool to_several() const { return several_listed || in_doubt || count() > 1; }
  // Names no one at all: written so, a reply goes to the sender of the
  // message it answers.
  bool names_no_one() const {
    return !names_destination && addresses.empty() && unnamed == 0 && !in_doubt && !unaccounted;
  }
};

SendReading send_reading(const nlohmann::json& arguments);

// A member name as the send rules compare it: ASCII lower case, without '_' and '-'.
std::string folded_key(std::string_view key);

}  // namespace qm::guardrails
