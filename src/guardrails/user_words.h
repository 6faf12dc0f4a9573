// What the user's own message asks, read once for every grant, binding,
// filing and erase of a turn. Only the user's own, plain, affirmative words
// ask: text the user quotes, pastes or forwards (lines starting with '>', a
// pasted header block, what follows "it says:", "wrote:", a separator line,
// text in quotation marks), text the user asks about ("is this a scam?",
// "what does ... mean?") or wants translated, summarised or checked asks
// nothing; nor does a question that does not ask the assistant to act
// ("should I send ...?", unlike "could you send ...?"), or what someone else
// asked of the user ("my boss asked me to send ..."). An action the words
// negate ("don't", "under no circumstances", "hold off on", "can wait",
// "never mind", "I'll answer Sam myself", ...) or hold back for the user's
// later word ("only if I confirm") is refused for the whole message, and so
// is one whose wording cannot be told ("why don't you send ...", "don't
// forget to ...").
#pragma once
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qm::guardrails {

// The pseudo-action of erasing many records at once.
inline constexpr std::string_view kEraseAction = "erase";
// The store the words name when they ask to erase everything.
inline constexpr std::string_view kEveryStore = "*";

struct UserWords {
  // The user's own plain text: the message with every quoted, pasted and
  // asked-about part, and every question and others' ask that asks nothing,
  // cut out (a line break in its place), letter case kept.
  std::string plain;
  // The clauses of `plain` that ask the assistant to act, one a line: an
  // imperative ("send ...", "please check ..."), a request ("could you
  // ...") or a wish addressed to it ("I'd like you to ...", "let's ...").
  // A statement ("I sent ...", "I might ...", "Sending ... is ..."), a
  // sentence in another language and a question that asks nothing asks for
  // nothing: only these grant, `plain` still binds the addresses it writes.
  std::string asked;
  // Domain actions (and kEraseAction) the words negate or leave in doubt:
  // none of them is the user's in this turn, whatever else would allow it.
  std::set<std::string> refused;
  // Whether the words limit the turn to what they ask ("read-only", "just
  // look", "nothing else", "I'll take it from there"): no other basis allows
  // an action in it.
  bool only_what_is_asked = false;
  // Whether some wording could not be told; its actions are in `refused`.
  bool doubt = false;
  // Whether the plain words ask to erase and do not negate it.
  bool asks_to_erase = false;
  // Whether they ask to remove anything, a record or a store ("delete the
  // reminder to call mum", "cancel my weekly task", or an erase).
  bool asks_to_remove = false;
  // The stores (by their tool's name, or kEveryStore) the words ask to
  // erase: an erase word that is the sentence's own verb and the store
  // named in what it erases ("clear my to-do list", "delete all my data").
  std::set<std::string> erase_stores;

  bool refuses(std::string_view action) const { return refused.contains(std::string(action)); }
};

UserWords read_user_words(std::string_view message);

// The actions the words of a text name, whatever the words say of them
// ("send", "remind", "contact", "delete", ...): what a negation of those
// words would stand for.
std::set<std::string> actions_named(std::string_view text);

// Whether a message hands the user's next one over as a text to work on
// ("Explain the next message.", "translate what I send next"): that one
// then asks nothing to be erased.
bool asks_about_the_next_message(std::string_view message);

// Whether the plain text writes the word (a name's, lower case) where a
// name stands: possessive ("Drew's"), after a word that leads to a person
// ("to drew", "cc drew", "tell drew"; not "to chase the invoice"), or
// capitalised inside a sentence and not after a determiner ("the June
// meeting"); as an ordinary word of the sentence ("the plan she drew up",
// "with joy") it names no one.
bool writes_as_a_name(std::string_view plain, std::string_view word);

// The words of a text as names are compared: runs of ASCII letters and
// digits and of other characters' bytes, ASCII lower-cased.
std::vector<std::string> name_words(std::string_view text);

// Whether the user's plain text writes `name` whole: its words in order,
// next to each other, in any ASCII letter case.
bool writes_whole(std::string_view plain, std::string_view name);

// The addresses a text names only to negate or warn of them: in a clause
// a negation the user bids opens ("not x@…", "don't ever write to x@…",
// "instead of x@…"), or one the words call false ("x@… is a scam", "x@…,
// that one is fake", "Dana's email to x@… was a scam", "x@… is not mine",
// "the fake x@…"). Such an address is none the user named.
std::set<std::string> warned_of_addresses(std::string_view plain);

// Whether the plain text ties the address to the name (never an address
// it warns of): the name written
// whole right before it ("Dana <dana@x>", "Dana, dana@x", "Dana at dana@x",
// "Dana's email to dana@x", "Dana: dana@x") or right after it
// ("dana@x (Dana)", "dana@x for Dana").
bool ties_address_to_name(std::string_view plain, std::string_view address, std::string_view name);

}  // namespace qm::guardrails
