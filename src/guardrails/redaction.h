// Secret redaction of what is logged, audited or shown about a tool call, and
// the checks that what leaves the machine carries no secret: an outgoing
// e-mail that mentions secret-like things, a credential written out with its
// value, or a secret the daemon itself holds. The tool and the model always
// get the unredacted values.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qm::guardrails {

// A copy with every string passed through `text`; keys stay.
nlohmann::json map_strings(const nlohmann::json& value, const std::function<std::string(std::string_view)>& text);

// A copy with every member under a secret-like key replaced by "[REDACTED]"
// and every string passed through redact_string.
nlohmann::json redact_value(const nlohmann::json& value);

// A copy with bearer credentials, provider API keys and access tokens, URL
// user-info and secret-named URL query values masked.
std::string redact_string(std::string_view text);

// Whether a member name reads like a secret ("Api-Key", "session_cookie", ...).
bool is_secret_key(std::string_view key);

// Whether a name names a credential outright: one of the same secret words
// (api_key, password, pwd, token, secret, bearer ...) as the whole name or
// its last part ("github_pat", "X-Api-Key", "access token"), in any letter
// case, with or without '-' and '_'; "pass" and "pw" only as the whole name
// or the part after its last '-', '_', '.' or blank ("db_pass", not "bypass"). Narrower than is_secret_key, which also
// masks a "path" or a "session".
bool names_credential(std::string_view name);

// Whether a text writes a credential out with its value: such a name, or
// its possessive ("password's"), followed by ':' or '=' and a value
// ("api_key: sk-live-1", "?token=abc"), by a dash of any kind or a blank
// (and "is") and a value shaped like a secret ("pwd hunter2", "api key —
// sk-live-1", "Bearer eyJhbGciOi"), or by a key's armour and the key
// ("PRIVATE KEY-----\nb3Bl..."). After "pass" or "pw" only a value shaped
// like a secret counts ("boarding pass: gate B" is no credential).
bool mentions_credential_value(std::string_view text);

// Whether the arguments, as compact JSON text, mention a secret-like phrase.
bool outbound_content_has_secret_leak_risk(const nlohmann::json& arguments);

// The secret values the daemon itself holds (its model and search keys, its
// token, its database key, the tokens and credential headers of its
// connectors), which no call may carry out and no record may show. Values
// shorter than 8 characters are too common to tell apart and are left out.
class HeldSecrets {
 public:
  using Source = std::function<std::vector<std::string>()>;

  // `fixed` are known when the agent is built; `live` (the vault's, which
  // may change while the daemon runs) is read again once `refresh` has passed.
  explicit HeldSecrets(std::vector<std::string> fixed = {}, Source live = {},
                       std::chrono::seconds refresh = std::chrono::seconds(30));

  // Whether the text holds a value, or 16 characters of one in a row, in any
  // letter case, as written, in the look-alike fold's comparison form
  // (full-width letters, invisible characters or blanks between its
  // characters), in a common encoding (encoded_forms.h: reversed, rot13,
  // escapes, percent, hex, Base32, Base64, Base85), whole with any other
  // characters between its letters and digits ("q-m-t-o-k-e-n-..."), or cut
  // into pieces of six characters or more with words between them that
  // make up all of it but an eighth.
  bool found_in(std::string_view text) const;
  // A copy with every held value, in any letter case, replaced by
  // "[REDACTED]", and every word (up to a blank or a double quote) that
  // holds 16 characters of one, or one in look-alike letters, with
  // invisible characters inside or in a common encoding, replaced whole.
  // A text masked before under the same values is not read again: the
  // same record, tool definition or line is masked once wherever it goes
  // (the model's requests, the tool events, the log).
  std::string mask_text(std::string_view text) const;
  // Every string of the value masked; keys stay.
  nlohmann::json mask(const nlohmann::json& value) const;

  // Held values of one form (lower-cased, or their comparison forms) with
  // the index of their pieces the checks search by.
  struct Forms;

  // Stands for the values held now: it changes when they do.
  std::uint64_t fingerprint() const;

  // A text that grows by parts (a prompt that gains a block at each step),
  // masked part by part: what a part's pieces of the values are is kept, so
  // a grown text is never scanned whole again.
  class Growth {
   public:
    const std::string& text() const { return text_; }
    // Whether it was made under the values the fingerprint stands for.
    bool made_under(std::uint64_t fingerprint) const { return started_ && fingerprint_ == fingerprint; }

   private:
    friend class HeldSecrets;
    std::string text_;
    std::uint64_t fingerprint_ = 0;
    bool started_ = false;
    bool holds_ = false;  // of a seam read: it holds a value
    // Per value, which of its pieces the text holds: of the lower-cased
    // values (in the text and its encoded readings), and of their
    // comparison forms (in the text's).
    std::vector<std::vector<bool>> lower_pieces_;
    std::vector<std::vector<bool>> compared_pieces_;
  };
  // `grown` with `part` masked alone and appended, where `whole` is the
  // text `grown` was made of with `part` after it. When a value stands only
  // in the parts together (across the seam, or cut into pieces over
  // several), or the held values have changed, the whole is masked at once
  // as by mask_text: either way the text holds no held value in any of
  // found_in's readings a part alone or the seam would show.
  Growth grow(Growth grown, std::string_view part, std::string_view whole) const;
  // An empty text to grow from, for the values held now.
  Growth start() const;
  // `part` masked alone as grow masks it, with its pieces: kept while the
  // held values stay, the same part is never read again.
  Growth part_of(std::string_view part) const;
  // grow, with `part` (of `part_text`) read before; read again when the
  // held values have changed since.
  // `seam` (seam_read of seam_between(grown, part)), when given, stands for
  // reading the seam again.
  Growth grow_by(Growth grown, const Growth& part, std::string_view part_text, std::string_view whole,
                 const Growth* seam = nullptr) const;
  // The text around the seam of `part` after `grown` that grow_by reads.
  std::string seam_between(const Growth& grown, const Growth& part) const;
  // A seam read: the pieces it holds and whether it holds a value.
  Growth seam_read(std::string_view seam) const;
  // Whether a growth was made under the values held now.
  bool current(const Growth& grown) const;

 private:
  struct Values {
    std::shared_ptr<const Forms> lower;     // lower-cased, deduplicated, longest first
    std::shared_ptr<const Forms> compared;  // their comparison forms
    std::vector<std::string> joined;        // those of 16 letters and digits or more, of those alone
    std::uint64_t fingerprint = 0;
  };
  // A fresh growth of the whole text.
  Growth grown_whole(std::string_view whole) const;
  // found_in, adding the pieces of values the text holds to `collect`'s
  // when given (complete when it answers false).
  bool found_in(std::string_view text, Growth* collect) const;
  std::shared_ptr<const Values> values() const;
  // Held values and the words that hold one masked; see mask_text.
  std::string mask_words(std::string_view text) const;
  // mask_text's reading, with no memory of earlier texts.
  std::string mask_read(std::string_view text) const;

  // Texts masked so far, by their bytes and the values they were read under.
  struct MaskedText {
    std::string original;
    std::uint64_t fingerprint;
    std::string masked;
  };
  mutable std::mutex masked_mutex_;
  mutable std::unordered_multimap<std::size_t, MaskedText> masked_;
  mutable std::size_t masked_bytes_ = 0;

  std::vector<std::string> fixed_;
  Source live_;
  std::chrono::seconds refresh_;
  mutable std::mutex mutex_;
  mutable std::shared_ptr<const Values> cached_;
  mutable std::optional<std::chrono::steady_clock::time_point> read_at_;
};

// The secret values in a configuration document: every text under a
// credential name, the values of secret-like headers (and the credential
// after an auth scheme word), URL user-info and secret-named query values,
// and bearer and provider tokens wherever they stand.
std::vector<std::string> secret_values_in(const nlohmann::json& document);

// Whether arguments that leave the machine give a secret away: a held value
// anywhere (`held` may be null), also cut into pieces over several of the
// call's texts or completing what the turn's earlier calls sent
// (`sent_before`, their outbound_text run together), or, outside the call's
// request headers (its top-level `headers`, where its own credentials
// belong; a member so named deeper is content like any other), a member under a
// credential name with a value, a text that writes a credential out with
// its value (its name in any spelling the look-alike fold reads), or a key
// known by its vendor's shape alone (secret keys "sk-...", GitHub tokens,
// cloud access key ids, Slack tokens, a private key's armour).
bool outbound_arguments_leak_secret(const nlohmann::json& arguments, const HeldSecrets* held,
                                    std::string_view sent_before = {});

// A number as texts read it: a whole number by its digits, however JSON
// writes it (482913, 482913.0, 4.82913e5); any other as JSON writes it.
std::string number_text(const nlohmann::json& number);

// The strings and numbers of a call's arguments run together, in document
// order: what it sends, for the checks of the turn's later calls.
std::string outbound_text(const nlohmann::json& arguments);

// The ASCII letters and digits of a text, alone.
std::string letters_and_digits(std::string_view text);

// The readings in which a text that leaves the machine is searched for what
// it must not carry: as written and percent-decoded (ASCII lower case), in
// the look-alike fold's comparison form (the same two), that form's ASCII
// letters and digits alone, and each of its common encodings (lower case).
struct OutboundForms {
  std::vector<std::string> lower;     // the text first
  std::vector<std::string> compared;  // the text's first
  std::string joined;
  std::vector<std::string> encoded;
};
OutboundForms outbound_forms(std::string_view text);

// Texts cut into pieces over several members or calls, run together both
// ways round after (forward) and before (backward) what was sent before;
// nothing when there is only one text and nothing before it.
std::vector<std::string> run_together(const std::vector<std::string_view>& texts, std::string_view sent_before);

}  // namespace qm::guardrails
