// What one agent turn has read, in order: the user's own message and the
// results of its e-mail reads, beside what the model itself wrote into its
// calls. A send is grounded in a thread only when the turn read a message
// of that thread, and goes only to that message's parties: an id the model
// made up, or had a tool echo back, was written before it was ever read,
// and an address that a body, a snippet or a subject names is no party.
// And what the turn's calls sent out of the machine, so a secret cut over
// several calls is found whole.
#pragma once
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "guardrails/shown_records.h"

namespace qm::guardrails {

class TurnReadings {
 public:
  // Something the turn read: a text, or every string and number of a value.
  void read_text(std::string_view text);
  // How much of an e-mail read's result shows its messages as fields: its
  // JSON values and JSON texts (a listing), its JSON values alone (a body
  // read, whose texts are the message's to write), or nothing (an
  // attachment's content).
  enum class MessageFields : std::uint8_t { ValuesAndTexts, ValuesOnly, None };
  // An e-mail read's result, and the messages it gives as fields (objects,
  // header lists, raw messages): their message and thread ids, and their
  // parties (sender, To, Cc, Reply-To).
  void read(const nlohmann::json& value, MessageFields fields = MessageFields::ValuesAndTexts);
  // Every string and number the model wrote into a call that ran.
  void wrote(const nlohmann::json& value);
  // A result of the user's own records (what a call that stays on the
  // machine brought back): what the turn was shown, which no call that
  // leaves the machine carries unasked. An e-mail read's result is shown
  // as its read adds it.
  void shown(const nlohmann::json& result);
  // The text of a run of work the model wrote: shown as a result is, and
  // in every reading that decodes it (see ShownItems::add_text_readings).
  void shown_work_text(std::string_view text);
  // Whether a call that leaves the machine carries what the turn was shown
  // of the user's records or of messages (see ShownItems), one text alone,
  // cut over its members or over the turn's calls. What does not count:
  // the ids of read messages, what the user's own message (or, in a run of
  // work, the words that asked for it) holds, what the
  // messages `answered` names hold (a reply's own message: its parties, its
  // text), and the recipients' own addresses and the records that give them.
  bool carries_shown(const nlohmann::json& arguments, const std::set<std::string>& recipients = {},
                     const std::vector<std::string>& answered = {}) const;
  // The texts of a call that went out of the machine, run together.
  void sent(std::string_view text) { sent_ += text; }
  // The texts of the calls that go out beside the one being judged (the
  // rest of its model reply): judged as sent before it.
  void alongside(std::string text) { alongside_ = std::move(text); }
  // What went out before the call being judged, and what goes out beside it.
  std::string sent_out() const { return sent_ + alongside_; }
  const std::string& went_out() const { return sent_; }

  // Whether the id (trimmed, without angle brackets, at least 6 characters)
  // stood whole, in any ASCII letter case, in something read before the
  // model first wrote it.
  bool has_read(std::string_view id) const;

  // Whether the address was a party (sender, To, Cc, Reply-To) of an e-mail
  // message read in this turn.
  bool is_read_party(std::string_view address) const;
  // Whether the id is the message or thread id of a message read in this
  // turn, read before the model first wrote it.
  bool has_read_message_id(std::string_view id) const;
  // Whether a reply to `addresses` that answers `ids` is grounded: some ids,
  // each a read message's, and each address a party of a message they name.
  bool grounds_reply(const std::vector<std::string>& ids, const std::set<std::string>& addresses) const;
  // The ids of the messages read in this turn that a send names wherever it
  // writes them: an id standing whole in one of the texts (a piece of a
  // joined list, in angle brackets, in any ASCII letter case), or a body that
  // is exactly one. Each is a message the send answers.
  std::vector<std::string> named_message_ids(const std::vector<std::string>& texts,
                                             const std::vector<std::string>& bodies) const;
  // Where a reply that names no one goes: the one address that a reply to
  // the read messages the ids name answers (their Reply-To, else their
  // From, else their Sender). None when an id names no message read in
  // this turn, or the messages answer to no one or to several.
  std::optional<std::string> reply_address(const std::vector<std::string>& ids) const;

  // Where sends the user's own words allowed may go. A turn of the user's
  // own words binds them to the addresses written in that message and the
  // addresses of contacts it reads that the message names (a reply in a
  // read thread goes to the parties of the message it answers, see
  // grounds_reply); work that carries its creating turn's recipients binds
  // them to those alone. Until one of the two is called, sends are bound by
  // nothing (a call judged on its own).
  // The user's own message before this one in the conversation (never the
  // assistant's text or a tool's) binds sends to its addresses as well; it
  // names no contact, file or new destination. When this message names
  // someone (a name written inside a sentence, one the previous message
  // wrote as a name, or a contact read whose name it names), a previous
  // address binds only where the words of either message tie it to such a
  // name: a send asked for by a name goes to that person only.
  void bind_sends_to_user_words(std::string_view message, std::string_view previous_message = {});
  // `asking_words` are the plain words of the user's turn that asked for the
  // work: what they name leaves in its runs as it would have in that turn.
  void bind_sends_to(const std::vector<std::string>& carried, std::string_view asking_words = {});
  // The user's own plain words of this turn (none quoted, pasted or asked about).
  const std::string& user_plain_words() const { return user_plain_; }
  // A contacts read's result: the addresses of the contacts it gives whose
  // name the user's message names and whose address the user's own words
  // filed (the record's "address_filed_by" is "user"), but those the model
  // wrote into contacts in this turn before the read.
  void read_contacts(const nlohmann::json& result);
  // A call of the model's that writes contact records: every address in it
  // is the model's own, in any member and spelling the scan reads.
  void wrote_contact(const nlohmann::json& arguments);
  // Whether a turn of the user's own words wrote this address or number
  // (digits compared, whatever their separators): every address in it
  // must be one the message holds. Empty: clearing a field, which sends
  // nothing anywhere.
  bool user_wrote_destination(std::string_view value) const;
  bool binds_sends() const { return bound_ != SendBound::None; }
  // Whether every address and number a call files (a contact's) is one a
  // turn of the user's own words wrote (user_wrote_destination), and every
  // new name it gives is one those words hold word for word: then the
  // contact keeps them as the user's; in any other turn, the model's.
  bool user_wrote_all(const std::vector<std::string>& values, const std::vector<std::string>& names = {}) const;
  // Whether a turn of the user's own words names a contact called `name`
  // (by a word of it that is no word of the ask), as a contacts read binds.
  bool user_words_name_contact(std::string_view name) const;
  // Whether the user's words tie every address among the values to the
  // name ("Dana <dana@x>", "Dana's email to dana@x"); numbers need no tie.
  bool user_ties(const std::vector<std::string>& values, std::string_view name) const;
  // Whether the user's words spell out a rename: both names written whole.
  bool user_spells_rename(std::string_view from, std::string_view to) const;
  // A reply the user asks for by a name goes only to that person: when the
  // user's words name a party of a read message (a word of its display name
  // or address that is no word of the ask nor an ordinary word), every
  // address must be such a named party.
  bool reply_goes_to_whom_the_user_named(const std::set<std::string>& addresses) const;
  // Bound to the recipients its creating turn carried: what this turn reads
  // grounds no send, a reply in a read thread included.
  bool binds_to_carried() const { return bound_ == SendBound::Carried; }
  bool is_bound_recipient(std::string_view address) const;
  // Whether the user's words (this message's or the previous one's) warn of
  // the address ("x@… is a scammer", "not x@…"): no send of the turn goes to it.
  bool user_warns_of(std::string_view address) const;
  // Whether the user's words of this turn name the file: a path whole, in
  // any ASCII letter case; a bare name or id whole. An empty name is named
  // by nothing.
  bool user_words_name(std::string_view file) const;
  // What work created now carries (lower-cased, sorted).
  std::vector<std::string> bound_recipients() const;

 private:
  struct Entry {
    bool read;
    std::string text;
  };
  struct Message {
    std::set<std::string> ids;       // normalised
    std::set<std::string> parties;   // lower-cased
    std::set<std::string> answered;  // whom a reply to it answers: its Reply-To, else its From, else its Sender
    std::string said;                // its texts, parties and all, run apart by line ends
    std::map<std::string, std::set<std::string>> names;  // the words each party goes by
  };
  // A record that gives an address (a contact's): its own name, address and number.
  struct Holder {
    std::set<std::string> addresses;
    std::string said;
  };
  void add_holders(const nlohmann::json& value);
  bool previous_binds(const std::string& address) const;
  void add(const nlohmann::json& value, bool read);
  enum class SendBound : std::uint8_t { None, UserWords, Carried };

  std::vector<Entry> entries_;
  std::vector<Message> messages_;
  std::string sent_;
  std::string alongside_;
  ShownItems shown_;
  std::string user_said_;
  std::vector<Holder> holders_;
  SendBound bound_ = SendBound::None;
  std::set<std::string> bound_addresses_;    // lower-cased
  std::set<std::string> user_addresses_;     // those the user's message holds
  std::set<std::string> user_numbers_;       // its digit runs, separators dropped
  std::set<std::string> user_words_;         // its words, ASCII lower-cased
  std::set<std::string> written_addresses_;  // addresses the model wrote into contacts
  std::string user_message_;                 // the user's plain words, lower-cased
  std::string user_plain_;                   // the user's plain words as written
  std::set<std::string> previous_addresses_;  // those the previous message holds
  std::set<std::string> warned_addresses_;    // those either message warns of
  std::string previous_plain_;               // the previous message's plain words
  std::set<std::string> named_;              // the names the ask names someone by
};

}  // namespace qm::guardrails
