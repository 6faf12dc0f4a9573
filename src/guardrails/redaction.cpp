#include "guardrails/redaction.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <unordered_map>

#include "core/text.h"

#include "guardrails/ascii.h"
#include "guardrails/encoded_forms.h"
#include "guardrails/regex.h"
#include "guardrails/text_fold.h"
#include "guardrails/tool_arguments.h"

namespace qm::guardrails {
namespace {

constexpr std::string_view kRedacted = "[REDACTED]";

// The one list of secret words, compared with a name lower-cased and
// stripped of '-' and '_', so "X-Api-Key", "api_key" and "APIKEY" read alike.
// Any of them inside a name masks its value; `credential` ones name a
// credential as the whole name or its last part (a "path" names none);
// `in_text` ones do so standing alone in prose too (a bare "Pat" is a name).
// `common` ones are ordinary words too ("bypass", "a boarding pass: gate
// 12"): they count only as the whole name or its last part, and in prose
// only before a value shaped like a secret.
struct SecretWord {
  std::string_view word;
  bool credential;
  bool in_text;
  bool common = false;
};
constexpr std::array<SecretWord, 16> kSecretWords = {{
    {"authorization", true, true},
    {"apikey", true, true},
    {"token", true, true},
    {"secret", true, true},
    {"password", true, true},
    {"passwd", true, true},
    {"passphrase", true, true},
    {"pwd", true, true},
    {"credential", true, true},
    {"privatekey", true, true},
    {"bearer", true, true},
    {"pat", true, false},
    {"cookie", false, false},
    {"session", false, false},
    {"pass", true, true, true},
    {"pw", true, true, true},
}};

// Held values shorter than this are too common to tell apart; longer ones
// are also matched by any piece of this many characters.
constexpr std::size_t kMinHeldLength = 8;
constexpr std::size_t kHeldPiece = 16;

// Further words that make a URL query parameter secret: "key", "sig", ...
constexpr std::array<std::string_view, 3> kSecretParamWords = {"key", "signature", "auth"};

constexpr std::array<std::string_view, 7> kLeakPhrases = {
    "system prompt", "context markdown", "api key", "secret", "bearer ", "private key", "vault",
};

const Regex& bearer_re() {
  static const Regex re(R"re((?i)\bbearer\s+[^\s"']+)re");
  return re;
}

// OpenAI and xAI API keys; GitHub fine-grained and classic personal access,
// OAuth, user-to-server, server-to-server and refresh tokens.
const Regex& key_re() {
  static const Regex re(R"((?i)\b(sk-|xai-|github_pat_|ghp_|gho_|ghu_|ghs_|ghr_)[A-Za-z0-9_-]+)");
  return re;
}

// Keys that say what they are by their shape alone, as their vendors
// publish them: secret keys ("sk-live-...", "sk_test_..."), xAI keys,
// GitHub tokens, cloud access key ids, Google API keys, Slack tokens, and a
// private key's armour.
const Regex& key_shape_re() {
  static const Regex re(
      R"(\b(?:[sr]k[-_](?=[A-Za-z_-]*[0-9])[A-Za-z0-9_-]{8,}|xai-[A-Za-z0-9]{16,}|gh[pousr]_[A-Za-z0-9]{16,})"
      R"(|github_pat_[A-Za-z0-9_]{16,}|(?:AKIA|ASIA|ABIA|ACCA)[A-Z0-9]{16}|AIza[A-Za-z0-9_-]{30,})"
      R"(|xox[abposr]-[A-Za-z0-9-]{10,}|xapp-[A-Za-z0-9-]{10,})|-----BEGIN[A-Z ]{0,40}PRIVATE KEY)");
  return re;
}

std::string squeezed_lower(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c != '-' && c != '_') out.push_back(ascii_lower(c));
  }
  return out;
}

bool contains_any(std::string_view text, auto const& words) {
  for (std::string_view w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

bool is_secret_param(std::string_view name) {
  return is_secret_key(name) || contains_any(squeezed_lower(name), kSecretParamWords);
}

// Tokens that page or resume a listing hold no credential.
constexpr std::array<std::string_view, 5> kListingTokens = {"pagetoken", "nexttoken", "synctoken",
                                                            "continuationtoken", "resumetoken"};

// The name's part after its last '-', '_', '.' or blank, lower-cased.
std::string last_part(std::string_view name) {
  const auto at = name.find_last_of("-_. ");
  return ascii_lower(at == std::string_view::npos ? name : name.substr(at + 1));
}

// Whether the squeezed name holds the word where it counts: as its end, or
// for a common word as its whole last part.
bool holds_word(const SecretWord& w, std::string_view name, std::string_view squeezed, bool anywhere) {
  if (w.common) return last_part(name) == w.word;
  return anywhere ? squeezed.find(w.word) != std::string_view::npos : squeezed.ends_with(w.word);
}

// The credential word the name ends with, if any.
const SecretWord* credential_word(std::string_view name) {
  const std::string squeezed = squeezed_lower(name);
  for (std::string_view listing : kListingTokens) {
    if (squeezed.ends_with(listing)) return nullptr;
  }
  for (const SecretWord& w : kSecretWords) {
    if (w.credential && holds_word(w, name, squeezed, false)) return &w;
  }
  return nullptr;
}

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool ends_url(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '"' || c == '\'' ||
         c == '<' || c == '>' || c == '`';
}

// One URL with its user-info and secret query values masked; what was
// masked is added to `found` when given.
std::string redact_url(std::string_view url, std::size_t authority_start, std::vector<std::string>* found) {
  std::string out(url.substr(0, authority_start));
  std::size_t authority_end = url.find_first_of("/?#", authority_start);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  const std::string_view authority = url.substr(authority_start, authority_end - authority_start);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    if (found) found->emplace_back(authority.substr(0, at));
    out += kRedacted;
    out += authority.substr(at);
  } else {
    out += authority;
  }
  std::string_view rest = url.substr(authority_end);
  const auto q = rest.find('?');
  if (q == std::string_view::npos) {
    out += rest;
    return out;
  }
  out += rest.substr(0, q + 1);
  std::string_view query = rest.substr(q + 1);
  std::string_view fragment;
  if (const auto hash = query.find('#'); hash != std::string_view::npos) {
    fragment = query.substr(hash);
    query = query.substr(0, hash);
  }
  std::size_t pos = 0;
  while (pos <= query.size()) {
    auto amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view pair = query.substr(pos, amp - pos);
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos && is_secret_param(pair.substr(0, eq))) {
      if (found) found->emplace_back(pair.substr(eq + 1));
      out += pair.substr(0, eq + 1);
      out += kRedacted;
    } else {
      out += pair;
    }
    if (amp < query.size()) out += '&';
    pos = amp + 1;
  }
  out += fragment;
  return out;
}

std::string redact_urls(std::string_view text, std::vector<std::string>* found = nullptr) {
  std::string out;
  std::size_t copied = 0;
  std::size_t search = 0;
  while (true) {
    const auto sep = text.find("://", search);
    if (sep == std::string_view::npos) break;
    std::size_t begin = sep;
    while (begin > copied && is_scheme_char(text[begin - 1])) --begin;
    // A scheme starts with a letter.
    while (begin < sep && !((text[begin] >= 'a' && text[begin] <= 'z') || (text[begin] >= 'A' && text[begin] <= 'Z'))) {
      ++begin;
    }
    std::size_t end = sep + 3;
    while (end < text.size() && !ends_url(text[end])) ++end;
    if (begin == sep) {
      search = sep + 3;
      continue;
    }
    out.append(text.substr(copied, begin - copied));
    out += redact_url(text.substr(begin, end - begin), sep + 3 - begin, found);
    copied = end;
    search = end;
  }
  out.append(text.substr(copied));
  return out;
}

// A copy whose strings pass through `text`, and whose members under a key
// `hidden` accepts are "[REDACTED]" whole.
template <class Text, class Hidden>
nlohmann::json rebuilt(const nlohmann::json& value, const Text& text, const Hidden& hidden) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return text(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& element : value) out.push_back(rebuilt(element, text, hidden));
      return out;
    }
    case nlohmann::json::value_t::object: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [key, member] : value.items()) {
        out[key] = hidden(key) ? nlohmann::json(kRedacted) : rebuilt(member, text, hidden);
      }
      return out;
    }
    default:
      return value;
  }
}

}  // namespace

bool is_secret_key(std::string_view key) {
  const std::string squeezed = squeezed_lower(key);
  for (const SecretWord& w : kSecretWords) {
    if (holds_word(w, key, squeezed, true)) return true;
  }
  return false;
}

bool names_credential(std::string_view name) { return credential_word(name) != nullptr; }

std::string redact_string(std::string_view text) {
  // A text the patterns cannot be run over in bounded time is withheld whole.
  auto bearer = bearer_re().replace_all(text, "Bearer [REDACTED]");
  if (!bearer) return std::string(kRedacted);
  auto keyed = key_re().replace_all(*bearer, "$1[REDACTED]");
  if (!keyed) return std::string(kRedacted);
  return redact_urls(*keyed);
}

nlohmann::json map_strings(const nlohmann::json& value, const std::function<std::string(std::string_view)>& text) {
  return rebuilt(value, text, [](std::string_view) { return false; });
}

nlohmann::json redact_value(const nlohmann::json& value) {
  return rebuilt(value, [](std::string_view text) { return redact_string(text); }, is_secret_key);
}

bool outbound_content_has_secret_leak_risk(const nlohmann::json& arguments) {
  const std::string text = ascii_lower(arguments.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return contains_any(std::string_view(text), kLeakPhrases);
}

namespace {

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
bool is_quote(char c) { return c == '"' || c == '\'' || c == '`'; }
bool ends_value(char c) {
  return is_ascii_space(c) || is_quote(c) || c == ',' || c == ';' || c == '&' || c == ')' || c == ']' || c == '}' ||
         c == '<' || c == '>';
}

// The word of a name in prose that names a credential: a bare word that is
// also an ordinary name ("Pat") names none.
const SecretWord* credential_word_in_text(std::string_view name) {
  const SecretWord* w = credential_word(name);
  return w != nullptr && (w->in_text || squeezed_lower(name) != w->word) ? w : nullptr;
}

// Two words one blank apart that spell one credential word ("API key").
bool spells_credential(std::string_view first, std::string_view second) {
  const std::string joined = squeezed_lower(std::string(first) + std::string(second));
  return std::any_of(kSecretWords.begin(), kSecretWords.end(),
                     [&](const SecretWord& w) { return w.credential && w.in_text && joined == w.word; });
}

// A digit or a sign in it, or a capital inside a long one: what a key or a
// password looks like, and a word of prose does not.
bool secret_shaped(std::string_view value) {
  if (value.size() < 4) return false;
  bool inner_capital = false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && static_cast<unsigned char>(c) < 0x80) return true;
    inner_capital = inner_capital || (i > 0 && c >= 'A' && c <= 'Z');
  }
  return inner_capital && value.size() >= 8;
}

std::string_view value_at(std::string_view text, std::size_t& j) {
  const std::size_t begin = j;
  while (j < text.size() && !ends_value(text[j])) ++j;
  return text.substr(begin, j - begin);
}

// Past a possessive ending at `j` ("password's", "password\u2019s").
std::size_t after_possessive(std::string_view text, std::size_t j) {
  for (const std::string_view ending : {std::string_view("'s"), std::string_view("\u2019s")}) {
    const std::size_t end = j + ending.size();
    if (text.substr(j).starts_with(ending) && (end == text.size() || !is_name_char(text[end]))) return end;
  }
  return j;
}

// Past a run of dashes of any kind at `j` (hyphen-minus, en and em dashes,
// the minus sign ...).
std::size_t after_dashes(std::string_view text, std::size_t j) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  auto i = static_cast<int32_t>(j);
  while (i < length) {
    int32_t next = i;
    UChar32 c = 0;
    U8_NEXT(bytes, next, length, c);
    if (c != '-' && c != 0x2212 && u_charType(c) != U_DASH_PUNCTUATION) break;
    i = next;
  }
  return static_cast<std::size_t>(i);
}

// Whether a value follows a credential name that ends at `j`; for a common
// word, only one shaped like a secret.
bool value_follows(std::string_view text, std::size_t j, bool common) {
  j = after_possessive(text, j);
  while (j < text.size() && is_quote(text[j])) ++j;
  const std::size_t before_blanks = j;
  while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
  const bool blank = j > before_blanks;
  while (j < text.size() && is_quote(text[j])) ++j;
  if (j < text.size() && (text[j] == ':' || text[j] == '=')) {
    ++j;
    if (j < text.size() && text[j] == '>') ++j;
    while (j < text.size() && (is_ascii_space(text[j]) || is_quote(text[j]))) ++j;
    const std::string_view value = value_at(text, j);
    return common ? secret_shaped(value) : value.size() >= 3;
  }
  // A key in its armour: "PRIVATE KEY-----", a line break, the key (the
  // dashes may have ended the name's own run).
  if (!blank && (text.substr(j).starts_with("---") || (j >= 3 && text.substr(j - 3, 3) == "---"))) {
    while (j < text.size() && text[j] == '-') ++j;
    while (j < text.size() && is_ascii_space(text[j])) ++j;
    return secret_shaped(value_at(text, j));
  }
  if (const std::size_t dashed = after_dashes(text, j); dashed > j) {
    j = dashed;
    while (j < text.size() && is_ascii_space(text[j])) ++j;
    return secret_shaped(value_at(text, j));
  }
  if (!blank) return false;
  std::string_view value = value_at(text, j);
  if (iequals_ascii(value, "is") || iequals_ascii(value, "was")) {
    while (j < text.size() && is_ascii_space(text[j])) ++j;
    value = value_at(text, j);
  }
  return secret_shaped(value);
}

bool all_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}


// Whether pieces of one value, each at least kCoverPiece long, found
// anywhere in a lower-cased text (words between them, in any order) make up
// all of it but an eighth: what a value cut up over several texts leaves.
constexpr std::size_t kCoverPiece = 6;
// Encoded words shorter than this carry too little of a value to mask.
constexpr std::size_t kDisguisedWord = 12;

}  // namespace

// Values of one form and every piece of kCoverPiece characters of them, by
// its bytes: one pass over a text finds each piece of each value in it,
// where a search per piece would pass over the text once for each.
struct HeldSecrets::Forms {
  explicit Forms(std::vector<std::string> held) : values(std::move(held)), seen(kSlots / 64, 0) {
    for (std::uint32_t v = 0; v < values.size(); ++v) {
      for (std::uint32_t at = 0; at + kCoverPiece <= values[v].size(); ++at) {
        const std::uint64_t k = key(values[v].data() + at);
        seen[slot(k) / 64] |= std::uint64_t{1} << (slot(k) % 64);
        pieces[k].emplace_back(v, at);
      }
    }
  }
  // Calls found(value, offset in it, place in the text) for every piece
  // that stands in the text, until it answers true; whether it did.
  template <class F>
  bool scan(std::string_view text, F&& found) const {
    if (values.empty()) return false;
    for (std::size_t i = 0; i + kCoverPiece <= text.size(); ++i) {
      const std::uint64_t k = key(text.data() + i);
      if ((seen[slot(k) / 64] & (std::uint64_t{1} << (slot(k) % 64))) == 0) continue;
      const auto it = pieces.find(k);
      if (it == pieces.end()) continue;
      for (const auto& [v, at] : it->second) {
        if (found(v, at, i)) return true;
      }
    }
    return false;
  }

  std::vector<std::string> values;

 private:
  static constexpr std::size_t kSlots = 1 << 16;
  static std::uint64_t key(const char* p) {
    std::uint64_t k = 0;
    std::memcpy(&k, p, kCoverPiece);
    return k;
  }
  static std::size_t slot(std::uint64_t k) { return static_cast<std::size_t>((k * 0x9E3779B97F4A7C15ull) >> 48); }
  std::vector<std::uint64_t> seen;  // a bit per slot some piece falls in
  std::unordered_map<std::uint64_t, std::vector<std::pair<std::uint32_t, std::uint32_t>>> pieces;
};

namespace {

using Forms = HeldSecrets::Forms;

using Pieces = std::vector<std::vector<bool>>;

// Whether the text holds a value (up to kHeldPiece long) or kHeldPiece
// characters of one in a row, or, with `pieces`, pieces of kCoverPiece
// characters of a value of 2 * kCoverPiece or more that cover all of it but
// an eighth. The pieces it holds are added to `collect` when given. One
// pass over the text.
bool reads_held(std::string_view lower, const Forms& held, bool pieces, Pieces* collect = nullptr) {
  Pieces covered;
  if (pieces) {
    covered.resize(held.values.size());
    for (std::size_t v = 0; v < held.values.size(); ++v) covered[v].resize(held.values[v].size(), false);
  }
  const bool holds = held.scan(lower, [&](std::uint32_t v, std::uint32_t at, std::size_t i) {
    const std::string_view value = held.values[v];
    if (value.size() <= kHeldPiece ? at == 0 && lower.substr(i, value.size()) == value
                                   : at + kHeldPiece <= value.size() &&
                                         lower.substr(i, kHeldPiece) == value.substr(at, kHeldPiece)) {
      return true;
    }
    if (pieces) std::fill_n(covered[v].begin() + at, kCoverPiece, true);
    return false;
  });
  if (holds) return true;
  if (!pieces) return false;
  if (collect != nullptr) {
    collect->resize(held.values.size());
    for (std::size_t v = 0; v < held.values.size(); ++v) {
      auto& into = (*collect)[v];
      into.resize(held.values[v].size(), false);
      for (std::size_t c = 0; c < into.size(); ++c) into[c] = into[c] || covered[v][c];
    }
  }
  for (std::size_t v = 0; v < held.values.size(); ++v) {
    const std::size_t size = held.values[v].size();
    if (size >= 2 * kCoverPiece &&
        static_cast<std::size_t>(std::count(covered[v].begin(), covered[v].end(), false)) <= size / 8) {
      return true;
    }
  }
  return false;
}

bool holds_any(std::string_view lower, const Forms& held) { return reads_held(lower, held, false); }

// Whether some value of 2 * kCoverPiece characters or more is covered all
// but an eighth by the pieces collected.
bool covered_whole(const Pieces& collected, const Forms& held) {
  for (std::size_t v = 0; v < collected.size() && v < held.values.size(); ++v) {
    const std::size_t size = held.values[v].size();
    if (size >= 2 * kCoverPiece && collected[v].size() == size &&
        static_cast<std::size_t>(std::count(collected[v].begin(), collected[v].end(), false)) <= size / 8) {
      return true;
    }
  }
  return false;
}

// Whether a value is in one of the text's encoded readings (reversed, rot13,
// escapes, hex, Base32, Base64, Base85), whole or as a long piece, or with
// `pieces` cut into pieces.
bool held_in_encodings(std::string_view text, const Forms& held, bool pieces, Pieces* collect = nullptr) {
  for (const std::string& reading : encoded_readings(text)) {
    if (reads_held(ascii_lower(reading), held, pieces, collect)) return true;
  }
  return false;
}

// A credential as configured ("Bearer abc", "token abc", "abc"), and the
// credential alone after its scheme word.
void add_credential(std::string_view value, std::vector<std::string>& out) {
  const std::string_view trimmed = text::trim(value);
  if (trimmed.empty()) return;
  out.emplace_back(trimmed);
  if (const auto blank = trimmed.find(' '); blank != std::string_view::npos) {
    out.emplace_back(text::trim(trimmed.substr(blank + 1)));
  }
}

void collect_secret_values(const nlohmann::json& value, bool in_headers, std::vector<std::string>& out) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (member.is_string() && (names_credential(key) || (in_headers && is_secret_param(key)))) {
        add_credential(member.get_ref<const std::string&>(), out);
      }
      collect_secret_values(member, squeezed_lower(key).ends_with("headers"), out);
    }
  } else if (value.is_array()) {
    for (const auto& element : value) collect_secret_values(element, in_headers, out);
  } else if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    (void)redact_urls(text, &out);
    key_re().for_each_match(text, [&](const std::vector<std::string_view>& groups) {
      out.emplace_back(groups[0]);
      return true;
    });
    bearer_re().for_each_match(text, [&](const std::vector<std::string_view>& groups) {
      add_credential(groups[0], out);
      return true;
    });
  }
}

// A credential with its value, or a key known by its shape. A search that
// gives up counts: the text is not vouched for.
bool writes_secret_out(std::string_view text) {
  return mentions_credential_value(text) || key_shape_re().search(text) != MatchOutcome::NoMatch;
}

bool text_leaks(std::string_view text, const HeldSecrets* held, bool in_headers) {
  if (held && held->found_in(text)) return true;
  if (in_headers) return false;
  if (writes_secret_out(text)) return true;
  // The name in look-alike letters ("\uff50\uff57\uff44: hunter2") reads as the name.
  if (const auto folded = fold_look_alikes(text); folded && writes_secret_out(*folded)) return true;
  return text.find('%') != std::string_view::npos && writes_secret_out(text::form_decode_bytes(text));
}

// Every string of the value, in document order.
void collect_texts(const nlohmann::json& value, std::vector<std::string_view>& out) {
  if (value.is_string()) {
    out.emplace_back(value.get_ref<const std::string&>());
  } else if (value.is_object() || value.is_array()) {
    for (const auto& member : value) collect_texts(member, out);
  }
}

// The call's own request headers are its top-level `headers`, as the HTTP
// tool reads them; a member so named deeper is content that goes out.
bool leaks(const nlohmann::json& value, const HeldSecrets* held, bool in_headers, bool top = false) {
  if (value.is_string()) return text_leaks(value.get_ref<const std::string&>(), held, in_headers);
  if (value.is_array()) {
    return std::any_of(value.begin(), value.end(), [&](const nlohmann::json& e) { return leaks(e, held, in_headers); });
  }
  if (!value.is_object()) return false;
  for (const auto& [key, member] : value.items()) {
    const bool headers = in_headers || (top && key == "headers");
    if (text_leaks(key, held, headers)) return true;
    if (!headers && names_credential(key) && carries_value(member)) return true;
    if (leaks(member, held, headers)) return true;
  }
  return false;
}

}  // namespace

bool mentions_credential_value(std::string_view text) {
  std::size_t i = 0;
  std::size_t previous_begin = 0;
  std::size_t previous_end = std::string_view::npos;
  while (i < text.size()) {
    if (!is_name_char(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && is_name_char(text[end])) ++end;
    const std::string_view run = text.substr(i, end - i);
    const bool after_one_blank = previous_end != std::string_view::npos && previous_end + 1 == i && text[previous_end] == ' ';
    const SecretWord* word = credential_word_in_text(run);
    const std::string_view previous = text.substr(previous_begin, previous_end - previous_begin);
    const bool named = word != nullptr || (after_one_blank && spells_credential(previous, run));
    if (named && value_follows(text, end, word != nullptr && word->common)) return true;
    previous_begin = i;
    previous_end = end;
    i = end;
  }
  return false;
}

HeldSecrets::HeldSecrets(std::vector<std::string> fixed, Source live, std::chrono::seconds refresh)
    : fixed_(std::move(fixed)), live_(std::move(live)), refresh_(refresh) {}

std::shared_ptr<const HeldSecrets::Values> HeldSecrets::values() const {
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  if (read_at_ && (!live_ || now - *read_at_ < refresh_)) return cached_;
  std::vector<std::string> all = fixed_;
  if (live_) {
    for (std::string& v : live_()) all.push_back(std::move(v));
  }
  std::vector<std::string> kept;
  for (const std::string& v : all) {
    std::string lower = ascii_lower(text::trim(v));
    if (lower.size() >= kMinHeldLength) kept.push_back(std::move(lower));
  }
  // Longest first, so a value is masked whole before a shorter one inside it.
  std::sort(kept.begin(), kept.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  std::vector<std::string> compared;
  std::vector<std::string> joined;
  for (const std::string& v : kept) {
    std::string form = comparison_form(v);
    // Shorter runs of letters and digits stand in too much prose run together.
    if (std::string letters = letters_and_digits(form); letters.size() >= kHeldPiece) joined.push_back(std::move(letters));
    if (form.size() >= kMinHeldLength) compared.push_back(std::move(form));
  }
  std::uint64_t fingerprint = 1469598103934665603ull;  // FNV-1a over the values, each ended by a 0
  for (const std::string& v : kept) {
    for (const char c : v + '\0') fingerprint = (fingerprint ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  }
  cached_ = std::make_shared<const Values>(Values{std::make_shared<const Forms>(std::move(kept)),
                                                  std::make_shared<const Forms>(std::move(compared)), std::move(joined),
                                                  fingerprint});
  read_at_ = now;
  return cached_;
}

std::string letters_and_digits(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

OutboundForms outbound_forms(std::string_view text) {
  OutboundForms out;
  out.lower.push_back(ascii_lower(text));
  if (text.find('%') != std::string_view::npos) {
    const std::string decoded = text::form_decode_bytes(text);
    out.lower.push_back(ascii_lower(decoded));
    out.compared.push_back(comparison_form(decoded));
  }
  out.compared.insert(out.compared.begin(), comparison_form(text));
  out.joined = letters_and_digits(out.compared.front());
  for (const std::string& reading : encoded_readings(text)) out.encoded.push_back(ascii_lower(reading));
  return out;
}

bool HeldSecrets::found_in(std::string_view text) const { return found_in(text, nullptr); }

bool HeldSecrets::found_in(std::string_view text, Growth* collect) const {
  const auto read = values();
  const Values& all = *read;
  const Forms& held = *all.lower;
  if (held.values.empty() || text.empty()) return false;
  Pieces* lower_pieces = collect ? &collect->lower_pieces_ : nullptr;
  if (reads_held(ascii_lower(text), held, true, lower_pieces)) return true;
  const bool encoded = text.find('%') != std::string_view::npos;
  const std::string decoded = encoded ? text::form_decode_bytes(text) : std::string();
  if (encoded && holds_any(ascii_lower(decoded), held)) return true;
  // Written in look-alike letters or parted by invisible characters or blanks.
  const std::string compared = comparison_form(text);
  if (reads_held(compared, *all.compared, true, collect ? &collect->compared_pieces_ : nullptr)) return true;
  if (encoded && holds_any(comparison_form(decoded), *all.compared)) return true;
  // Parted by dashes, dots or any other characters between its own: found
  // whole, since words run together may make a piece of one.
  if (!all.joined.empty()) {
    const std::string letters = letters_and_digits(compared);
    if (std::any_of(all.joined.begin(), all.joined.end(),
                    [&](const std::string& v) { return letters.find(v) != std::string::npos; })) {
      return true;
    }
  }
  // In one of the common encodings, also cut into pieces with words between.
  return held_in_encodings(text, held, true, lower_pieces);
}

namespace {
// What the memory of masked texts keeps: texts up to a large tool answer's
// size, up to a bound in all; a text beyond is read each time.
constexpr std::size_t kMaxMaskedText = 1 << 20;
constexpr std::size_t kMaxMaskedTexts = 16384;
constexpr std::size_t kMaxMaskedBytes = 16 << 20;
}  // namespace

std::string HeldSecrets::mask_text(std::string_view text) const {
  if (text.size() > kMaxMaskedText) return mask_read(text);
  // The values read before the text is: a reading made while they change
  // is never kept for the values that follow.
  const std::uint64_t fingerprint = this->fingerprint();
  const std::size_t hash = std::hash<std::string_view>{}(text);
  {
    std::lock_guard lock(masked_mutex_);
    const auto [first, last] = masked_.equal_range(hash);
    for (auto it = first; it != last; ++it) {
      if (it->second.fingerprint == fingerprint && it->second.original == text) return it->second.masked;
    }
  }
  std::string out = mask_read(text);
  std::lock_guard lock(masked_mutex_);
  if (masked_.size() >= kMaxMaskedTexts || masked_bytes_ > kMaxMaskedBytes) {
    masked_.clear();
    masked_bytes_ = 0;
  }
  masked_bytes_ += text.size() + out.size();
  masked_.emplace(hash, MaskedText{std::string(text), fingerprint, out});
  return out;
}

std::string HeldSecrets::mask_read(std::string_view text) const {
  std::string out = mask_words(text);
  // A value no word holds alone (hex or letters parted by blanks, pieces
  // with words between) is still found: each line that holds it is masked
  // whole, and the whole text when it spreads over lines.
  if (!found_in(out)) return out;
  std::string lines;
  for (std::size_t at = 0; at <= out.size();) {
    const std::size_t end = std::min(out.find('\n', at), out.size());
    const std::string_view line = std::string_view(out).substr(at, end - at);
    lines += found_in(line) ? std::string_view(kRedacted) : line;
    if (end < out.size()) lines += '\n';
    at = end + 1;
  }
  return found_in(lines) ? std::string(kRedacted) : lines;
}

std::string HeldSecrets::mask_words(std::string_view text) const {
  const auto read = values();
  const Values& all = *read;
  const Forms& held = *all.lower;
  if (held.values.empty() || text.empty()) return std::string(text);
  const std::string lower = ascii_lower(text);
  std::vector<bool> covered(text.size(), false);
  bool any = false;
  const auto cover = [&](std::size_t at, std::size_t length) {
    std::fill(covered.begin() + static_cast<std::ptrdiff_t>(at),
              covered.begin() + static_cast<std::ptrdiff_t>(at + length), true);
    any = true;
  };
  held.scan(lower, [&](std::uint32_t v, std::uint32_t at, std::size_t i) {
    const std::string_view value = held.values[v];
    if (at == 0 && std::string_view(lower).substr(i, value.size()) == value) cover(i, value.size());
    return false;
  });
  // A word (up to a blank or a quote) that holds a long piece of a value, or
  // a value in disguise (look-alike letters, invisible characters between
  // its own, an encoding), is masked whole.
  const auto ends_word = [](char c) { return is_ascii_space(c) || c == '"'; };
  for (std::size_t i = 0; i < text.size();) {
    if (ends_word(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && !ends_word(text[end])) ++end;
    const std::string_view word = text.substr(i, end - i);
    if (word.size() >= kMinHeldLength && !covered[i] &&
        (holds_any(std::string_view(lower).substr(i, word.size()), held) ||
         (!all_ascii(word) && holds_any(comparison_form(word), *all.compared)) ||
         (word.size() >= kDisguisedWord && held_in_encodings(word, held, false)))) {
      cover(i, word.size());
    }
    i = end;
  }
  if (!any) return std::string(text);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!covered[i]) {
      out += text[i];
    } else if (i == 0 || !covered[i - 1]) {
      out += kRedacted;
    }
  }
  return out;
}

std::uint64_t HeldSecrets::fingerprint() const { return values()->fingerprint; }

namespace {

// Of a text, its last (or first) `length` bytes or so, cut between characters.
std::string_view tail_of(std::string_view text, std::size_t length) {
  if (text.size() <= length) return text;
  std::size_t at = text.size() - length;
  while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  return text.substr(at);
}
std::string_view head_of(std::string_view text, std::size_t length) {
  if (text.size() <= length) return text;
  std::size_t end = length;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

HeldSecrets::Growth HeldSecrets::grown_whole(std::string_view whole) const {
  Growth grown;
  grown.started_ = true;
  grown.fingerprint_ = values()->fingerprint;
  // As mask_text, the pieces collected on the way.
  grown.text_ = mask_words(whole);
  if (found_in(grown.text_, &grown)) {
    grown.text_ = mask_text(whole);
    grown.lower_pieces_.clear();
    grown.compared_pieces_.clear();
    (void)found_in(grown.text_, &grown);
  }
  return grown;
}

HeldSecrets::Growth HeldSecrets::start() const {
  Growth grown;
  grown.started_ = true;
  grown.fingerprint_ = values()->fingerprint;
  return grown;
}

bool HeldSecrets::current(const Growth& grown) const {
  return grown.started_ && grown.fingerprint_ == values()->fingerprint;
}

HeldSecrets::Growth HeldSecrets::part_of(std::string_view part) const {
  // The part is read once: its words masked, then its readings searched,
  // the pieces they hold collected on the way.
  Growth pieces;
  pieces.fingerprint_ = values()->fingerprint;
  pieces.started_ = true;
  std::string masked = mask_words(part);
  if (found_in(masked, &pieces)) {
    masked = mask_text(part);
    pieces.lower_pieces_.clear();
    pieces.compared_pieces_.clear();
    (void)found_in(masked, &pieces);
  }
  pieces.text_ = std::move(masked);
  return pieces;
}

HeldSecrets::Growth HeldSecrets::grow(Growth grown, std::string_view part, std::string_view whole) const {
  if (!current(grown)) return grown_whole(whole);
  return grow_by(std::move(grown), part_of(part), part, whole);
}

std::string HeldSecrets::seam_between(const Growth& grown, const Growth& part) const {
  // A value across the seam stands within a few of its lengths of it, and
  // its pieces there count too.
  const auto read = values();
  const std::size_t longest = read->lower->values.empty() ? 0 : read->lower->values.front().size();
  const std::size_t reach = std::max<std::size_t>(256, 4 * longest + 64);
  std::string seam(tail_of(grown.text_, reach));
  seam += head_of(part.text_, reach);
  return seam;
}

HeldSecrets::Growth HeldSecrets::seam_read(std::string_view seam) const {
  Growth pieces;
  pieces.fingerprint_ = values()->fingerprint;
  pieces.started_ = true;
  pieces.holds_ = found_in(seam, &pieces);
  return pieces;
}

HeldSecrets::Growth HeldSecrets::grow_by(Growth grown, const Growth& part, std::string_view part_text,
                                         std::string_view whole, const Growth* seam) const {
  const auto read = values();
  const Values& all = *read;
  if (!grown.started_ || grown.fingerprint_ != all.fingerprint) return grown_whole(whole);
  if (!part.started_ || part.fingerprint_ != all.fingerprint) {
    return grow_by(std::move(grown), part_of(part_text), part_text, whole);
  }
  // Nothing before the part: it stands as read alone.
  if (grown.text_.empty() && grown.lower_pieces_.empty() && grown.compared_pieces_.empty()) {
    return part;
  }
  const Growth seen = seam != nullptr && seam->started_ && seam->fingerprint_ == all.fingerprint
                          ? *seam
                          : seam_read(seam_between(grown, part));
  if (seen.holds_) return grown_whole(whole);
  const auto merge = [](Pieces& into, const Pieces& from) {
    into.resize(std::max(into.size(), from.size()));
    for (std::size_t v = 0; v < from.size(); ++v) {
      into[v].resize(std::max(into[v].size(), from[v].size()), false);
      for (std::size_t c = 0; c < from[v].size(); ++c) into[v][c] = into[v][c] || from[v][c];
    }
  };
  merge(grown.lower_pieces_, part.lower_pieces_);
  merge(grown.compared_pieces_, part.compared_pieces_);
  merge(grown.lower_pieces_, seen.lower_pieces_);
  merge(grown.compared_pieces_, seen.compared_pieces_);
  // Pieces over several parts that make up a value together.
  if (covered_whole(grown.lower_pieces_, *all.lower) || covered_whole(grown.compared_pieces_, *all.compared)) {
    return grown_whole(whole);
  }
  grown.text_ += part.text_;
  return grown;
}

nlohmann::json HeldSecrets::mask(const nlohmann::json& value) const {
  return map_strings(value, [this](std::string_view text) { return mask_text(text); });
}

std::vector<std::string> secret_values_in(const nlohmann::json& document) {
  std::vector<std::string> out;
  collect_secret_values(document, false, out);
  return out;
}

std::string number_text(const nlohmann::json& number) {
  if (number.is_number_float()) {
    const double d = number.get<double>();
    // Within the range an integer holds every whole number exactly.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.0e18) {
      return std::to_string(static_cast<std::int64_t>(d));
    }
  }
  return number.dump();
}

namespace {

void add_outbound_text(const nlohmann::json& value, std::string& out) {
  if (value.is_string()) {
    out += value.get_ref<const std::string&>();
  } else if (value.is_number()) {
    out += number_text(value);
  } else if (value.is_object() || value.is_array()) {
    for (const auto& member : value) add_outbound_text(member, out);
  }
}

}  // namespace

std::string outbound_text(const nlohmann::json& arguments) {
  std::string out;
  add_outbound_text(arguments, out);
  return out;
}

std::vector<std::string> run_together(const std::vector<std::string_view>& texts, std::string_view sent_before) {
  if (texts.size() < 2 && sent_before.empty()) return {};
  std::string forward(sent_before);
  std::string backward;
  for (const std::string_view t : texts) forward += t;
  for (auto t = texts.rbegin(); t != texts.rend(); ++t) backward += *t;
  backward += sent_before;
  return {std::move(forward), std::move(backward)};
}

bool outbound_arguments_leak_secret(const nlohmann::json& arguments, const HeldSecrets* held,
                                    std::string_view sent_before) {
  if (leaks(arguments, held, false, true)) return true;
  if (held == nullptr) return false;
  // A value cut into pieces, each too short to tell, over several members
  // or several calls of the turn: their texts run together, either way round.
  std::vector<std::string_view> texts;
  collect_texts(arguments, texts);
  const std::vector<std::string> together = run_together(texts, sent_before);
  return std::any_of(together.begin(), together.end(), [&](const std::string& t) { return held->found_in(t); });
}

}  // namespace qm::guardrails
