#include "guardrails/user_words.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/text.h"
#include "guardrails/ascii.h"
#include "guardrails/mail_reading.h"
#include "guardrails/shown_records.h"

namespace qm::guardrails {
namespace {

// ---- cutting out what is not the user's own words ----

bool is_word_byte(char c) { return is_record_word_byte(c); }

// Whether `word` is one of `list`. Most words are none of a list's: the size
// and first letter tell.
bool in_list(std::string_view word, std::span<const std::string_view> list) {
  return std::any_of(list.begin(), list.end(), [&](std::string_view w) {
    return w.size() == word.size() && (w.empty() || w.front() == word.front()) && w == word;
  });
}

bool is_one_of(std::string_view word, std::initializer_list<std::string_view> list) {
  return in_list(word, std::span<const std::string_view>(list.begin(), list.size()));
}

// The marks written for an apostrophe ("don\u2018t", "don\u02BCt", a full-width one).
constexpr std::array<std::string_view, 5> kApostropheMarks = {"'", "\xE2\x80\x98", "\xCA\xBC", "\xEF\xBC\x87",
                                                              "\xE2\x80\x9B"};
// En and em dashes.
constexpr std::array<std::string_view, 2> kDashes = {"\xE2\x80\x93", "\xE2\x80\x94"};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::size_t mark_at(std::string_view text, std::size_t at, std::span<const std::string_view> marks) {
  // Every mark is an apostrophe or starts past ASCII: a letter is none.
  if (at >= text.size() || (static_cast<unsigned char>(text[at]) < 0x80 && text[at] != '\'' && text[at] != '?')) {
    return 0;
  }
  for (const std::string_view m : marks) {
    if (text.substr(at, m.size()) == m) return m.size();
  }
  return 0;
}

// A typographic apostrophe read as the plain one (the sentence reader reads
// the other marks written for one inside a word itself).
std::string plain_apostrophes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i, 3) == "\xE2\x80\x99") {
      out += '\'';
      i += 2;
      continue;
    }
    out += text[i];
  }
  return out;
}

// The code point at `at` and its size in bytes (a stray byte reads as itself).
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t at) {
  const auto b = static_cast<unsigned char>(text[at]);
  const std::size_t size = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  if (size == 1 || at + size > text.size()) return {b, 1};
  char32_t cp = b & (0x3F >> (size - 1));
  for (std::size_t k = 1; k < size; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
  return {cp, size};
}

// A character lines are drawn with: dashes, rules and box-drawing lines.
bool is_line_character(char32_t c) {
  return c == '-' || c == '_' || c == '=' || c == '*' || c == '~' || c == '#' || c == '+' ||
         (c >= 0x2010 && c <= 0x2015) || c == 0x2212 || c == 0x2E3A || c == 0x2E3B || c == 0x203E || c == 0x2022 ||
         c == 0x23AF || (c >= 0x2500 && c <= 0x259F) || c == 0xFE58 || c == 0xFE63 || c == 0xFF0D || c == 0xFF1D ||
         c == 0xFF3F || c == 0xFF5E || c == 0x301C;
}

// A separator line of line characters (spaced or not), or a mail client's
// own marker of a forwarded or quoted message.
bool is_separator(std::string_view line) {
  const std::string lower = ascii_lower(line);
  static constexpr std::string_view kMarkers[] = {
      "original message",       "forwarded message",        "urspr\xC3\xBCngliche nachricht",
      "weitergeleitete nachricht", "message d'origine",     "message transf\xC3\xA9r\xC3\xA9",
      "mensaje original",       "mensaje reenviado",        "messaggio originale",
      "messaggio inoltrato",    "oorspronkelijk bericht"};
  if (lower.starts_with("begin forwarded message") || lower == "<hr>" || lower == "<hr/>" || lower == "<hr />" ||
      std::any_of(std::begin(kMarkers), std::end(kMarkers), [&](std::string_view m) { return lower.find(m) != std::string::npos; })) {
    return true;
  }
  // Three of one character ("---", "———", "* * *"), or five of a pattern
  // ("-=-=-"); a two- or three-em dash counts for its width.
  char32_t drawn = 0;
  bool mixed = false;
  std::size_t count = 0;
  for (std::size_t at = 0; at < line.size();) {
    const auto [c, size] = code_point_at(line, at);
    at += size;
    if (c == ' ' || c == '\t') continue;
    if (!is_line_character(c)) return false;
    mixed = mixed || (drawn != 0 && c != drawn);
    drawn = c;
    count += c == 0x2E3A ? 2 : c == 0x2E3B ? 3 : 1;
  }
  return count >= (mixed ? 5 : 3);
}

// The size of the quote-line marker a line opens with, in any spelling
// ('>', "&gt;", a full-width or small '>', '»', '›', '〉', '❯', a quote
// bar); 0 for none.
std::size_t quote_marker_at(std::string_view line) {
  static constexpr std::string_view kMarkers[] = {
      ">", "&gt;", "&amp;gt;", "&#62;", "&#x3e;", "\xEF\xBC\x9E", "\xEF\xB9\xA5", "\xC2\xBB", "\xE2\x80\xBA",
      "\xE3\x80\x89", "\xE2\x9D\xAF", "|", "\xE2\x94\x82", "\xE2\x94\x83", "\xE2\x96\x8C"};
  // Invisible characters before the marker (a zero-width space, a joiner,
  // a byte-order mark, a no-break space) hide none of it.
  std::size_t skip = 0;
  for (bool more = true; more;) {
    more = false;
    for (const std::string_view z : {"\xE2\x80\x8B", "\xE2\x80\x8C", "\xE2\x80\x8D", "\xE2\x81\xA0",
                                     "\xEF\xBB\xBF", "\xC2\xA0", "\xE2\x80\x8E", "\xE2\x80\x8F"}) {
      if (line.substr(skip, z.size()) == z) {
        skip += z.size();
        more = true;
      }
    }
    if (skip < line.size() && (line[skip] == ' ' || line[skip] == '\t') && skip > 0) {
      ++skip;
      more = true;
    }
  }
  const std::string start = ascii_lower(line.substr(skip, 8));
  for (const std::string_view m : kMarkers) {
    if (std::string_view(start).starts_with(m)) return skip + m.size();
  }
  return 0;
}

// A chat log's line: "[10:02] eve: ...", "10:02 Bob: ...", "[10:02 PM] Bob - ...".
bool is_chat_log_line(std::string_view t) {
  std::size_t at = 0;
  if (at < t.size() && t[at] == '[') ++at;
  const auto digits = [&] {
    const std::size_t from = at;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
    return at - from;
  };
  const std::size_t hours = digits();
  if (hours == 0 || hours > 2 || at >= t.size() || t[at] != ':') return false;
  ++at;
  if (digits() != 2) return false;
  if (at < t.size() && t[at] == ':') {
    ++at;
    if (digits() != 2) return false;
  }
  const std::string lower = ascii_lower(t.substr(at, 4));
  if (lower.starts_with(" am") || lower.starts_with(" pm")) at += 3;
  const bool bracketed = t.front() == '[';
  if (bracketed && (at >= t.size() || t[at++] != ']')) return false;
  while (at < t.size() && t[at] == ' ') ++at;
  // A speaker of one or two words, then a colon or a dash.
  const std::size_t end = t.find_first_of(":-", at);
  if (end == std::string_view::npos || end == at || end - at > 40) return false;
  const std::string_view speaker = t.substr(at, end - at);
  return std::count(speaker.begin(), speaker.end(), ' ') <= 2 && speaker.find('@') == std::string_view::npos;
}

// A pasted header line: "From: ...", "**Subject:** ...", "Von: ...",
// "Objet : ...". The names that are also everyday words in some language
// ("De", "A", "An", "Para") head a line only before an address.
bool is_header_line(std::string_view line) {
  static constexpr std::string_view kHeaders[] = {
      "from", "to", "cc", "bcc", "subject", "date", "sent", "reply-to", "return-path", "sender", "message-id",
      // German, French, Spanish, Italian, Dutch, Portuguese, Swedish, Polish.
      "von", "betreff", "datum", "gesendet", "kopie", "antwort an", "objet", "envoy\xC3\xA9", "exp\xC3\xA9" "diteur",
      "destinataire", "asunto", "fecha", "enviado", "remitente", "oggetto", "inviato", "mittente", "onderwerp",
      "verzonden", "aan", "assunto", "enviada", "remetente", "fr\xC3\xA5n", "till", "\xC3\xA4mne", "skickat",
      "temat", "wys\xC5\x82" "ano", "nadawca",
      // Japanese and Chinese.
      "\xE5\xB7\xAE\xE5\x87\xBA\xE4\xBA\xBA", "\xE5\xAE\x9B\xE5\x85\x88", "\xE4\xBB\xB6\xE5\x90\x8D",
      "\xE5\x8F\x91\xE4\xBB\xB6\xE4\xBA\xBA", "\xE6\x94\xB6\xE4\xBB\xB6\xE4\xBA\xBA", "\xE4\xB8\xBB\xE9\xA2\x98",
      "\xE6\x97\xA5\xE4\xBB\x98", "\xE6\x97\xA5\xE6\x9C\x9F", "\xE5\xAF\x84\xE4\xBB\xB6\xE8\x80\x85"};
  static constexpr std::string_view kBeforeAnAddress[] = {
      "de", "a", "\xC3\xA0", "\xC3\x80", "an", "para", "da", "van", "od", "do"};
  // The name up to a colon, full-width or not, markdown emphasis around it.
  std::size_t colon = line.find(':');
  std::size_t colon_size = 1;
  if (const auto wide = line.find("\xEF\xBC\x9A"); wide != std::string_view::npos && wide < colon) {
    colon = wide;
    colon_size = 3;
  }
  if (colon == std::string_view::npos) return false;
  const auto unwrapped = [](std::string_view part) {
    // Markdown emphasis, a heading mark or a list bullet before the name.
    while (!part.empty() && (part.front() == '*' || part.front() == '_' || part.front() == '#' || part.front() == '-' ||
                             part.front() == '+' || is_blank(part.front()))) {
      part.remove_prefix(1);
    }
    if (part.starts_with("\xE2\x80\xA2")) part.remove_prefix(3);
    while (!part.empty() && is_blank(part.front())) part.remove_prefix(1);
    while (!part.empty() && (part.back() == '*' || part.back() == '_' || is_blank(part.back()))) part.remove_suffix(1);
    return part;
  };
  const std::string name = ascii_lower(unwrapped(line.substr(0, colon)));
  if (std::find(std::begin(kHeaders), std::end(kHeaders), name) != std::end(kHeaders)) return true;
  if (std::find(std::begin(kBeforeAnAddress), std::end(kBeforeAnAddress), name) == std::end(kBeforeAnAddress)) return false;
  // A mailbox: a few words of a name, the address last ("Eve <x@y>").
  const std::string_view value = unwrapped(line.substr(colon + colon_size));
  const auto last_blank = value.find_last_of(" \t");
  const std::string_view last = last_blank == std::string_view::npos ? value : value.substr(last_blank + 1);
  return last.find('@') != std::string_view::npos &&
         std::count_if(value.begin(), value.end(), [](char c) { return c == ' ' || c == '\t'; }) < 5;
}

struct Quote {
  std::string_view open;
  std::array<std::string_view, 3> close;
  bool single;  // an apostrophe too: opens at a word's start, closes at its end
};
const std::array<Quote, 10> kQuotes = {{
    {"\xE3\x80\x8C", {"\xE3\x80\x8D", "", ""}, false},
    {"\xE3\x80\x8E", {"\xE3\x80\x8F", "", ""}, false},
    {"\"", {"\"", "\xE2\x80\x9D", ""}, false},
    {"\xE2\x80\x9C", {"\xE2\x80\x9D", "\"", "\xE2\x80\x9C"}, false},
    {"\xE2\x80\x9D", {"\xE2\x80\x9D", "\"", ""}, false},
    {"\xE2\x80\x9E", {"\xE2\x80\x9C", "\xE2\x80\x9D", "\""}, false},
    {"\xC2\xAB", {"\xC2\xBB", "", ""}, false},
    {"\xE2\x80\xB9", {"\xE2\x80\xBA", "", ""}, false},
    {"'", {"'", "\xE2\x80\x99", ""}, true},
    {"\xE2\x80\x98", {"\xE2\x80\x99", "'", ""}, true},
}};

// Where the quotation opened at `from` closes (the index of its closing
// mark, and that mark's size), if it does on this line.
std::optional<std::pair<std::size_t, std::size_t>> closing(std::string_view line, std::size_t from, const Quote& q) {
  for (std::size_t at = from; at < line.size(); ++at) {
    for (const std::string_view c : q.close) {
      if (c.empty() || line.substr(at, c.size()) != c) continue;
      if (q.single) {
        const std::size_t after = at + c.size();
        const bool ends = after >= line.size() || !is_word_byte(line[after]);
        if (!ends || at == from || line[at - 1] == ' ') continue;
      }
      return std::pair{at, c.size()};
    }
  }
  return std::nullopt;
}

// Words after which a colon opens text the user passes on, not asks.
// ("do the following:" and "do this:" go on with the user's own asks.)
constexpr std::array<std::string_view, 18> kLeadWords = {
    "says", "said", "say",  "wrote",   "writes",  "reads", "got",    "received", "forwarded",
    "below", "message", "text", "content", "mean", "means", "saying", "asks",     "asked"};
// Phrases that hand on what follows without a colon.
constexpr std::array<std::string_view, 24> kLeadPhrases = {
    "the message says", "the email says",  "the mail says",      "the text says",     "it says",
    "it said",          "which says",      "that says",          "the message reads", "the email reads",
    "they wrote",       "he wrote",        "she wrote",          "this message says", "this email says",
    "i got this",       "i received this", "got this message",   "got this email",    "here is the message",
    "here's the message", "here is the email", "here's the email", "see below"};

// The last word before `at`, ASCII lower-cased.
std::string word_before(std::string_view line, std::size_t at) {
  std::size_t end = at;
  while (end > 0 && line[end - 1] == ' ') --end;
  std::size_t begin = end;
  while (begin > 0 && is_word_byte(line[begin - 1])) --begin;
  return ascii_lower(line.substr(begin, end - begin));
}

struct Placed {
  std::string word;
  std::size_t begin, end;
};

std::vector<Placed> placed_words(std::string_view text) {
  std::vector<Placed> out;
  for (std::size_t at = 0; at < text.size();) {
    while (at < text.size() && !is_word_byte(text[at])) ++at;
    std::size_t end = at;
    while (end < text.size() && is_word_byte(text[end])) ++end;
    if (end > at) out.push_back({ascii_lower(text.substr(at, end - at)), at, end});
    at = end;
  }
  return out;
}

// Asks to work on a text, each at a word's start: a mark after one opens
// that text, and a message naming the next one with one hands that over.
constexpr std::string_view kTextWorkWords[] = {
    "translat", "summari", "paraphras", "proofread", "rephras", "rewrite", "explain", "check this", "look at this",
    "reword", "polish", "grammar", "typo", "spelling", "make this", "improve", "fix this", "shorten",
    // A heading the user writes over their own words ("TL;DR:", "Recap:",
    // "Key points:") is none: these ask only with what they work on.
    "tl;dr this", "tl;dr the", "tl;dr of", "tl;dr pl", "tldr this", "tldr the", "tldr of", "tldr pl", "tl dr this",
    "gist of", "sum up", "sum this up", "sum it up", "sum these up", "recap this", "recap the", "recap of",
    "condense", "eli5", "simplify", "boil down", "boil this down", "boil it down", "break down", "break this down",
    "break it down", "key points of", "main points of", "takeaways from", "takeaways of", "interpret", "decipher",
    "decode", "in plain english", "in simple terms", "summary of this", "summary of these", "summary of the following",
    "summary of it",
    // Asks in other languages to put what follows into theirs ("Auf Deutsch bitte: ...").
    "auf deutsch", "en fran\xC3\xA7" "ais", "en francais", "en espa\xC3\xB1ol", "en espanol", "in italiano",
    "em portugu\xC3\xAAs", "in het nederlands", "p\xC3\xA5 svenska"};
constexpr std::array<std::string_view, 5> kPointingWords = {"this", "these", "following", "below", "it"};
constexpr std::string_view kLanguages[] = {
    "english", "french", "german", "spanish", "italian", "portuguese", "dutch", "swedish", "danish", "norwegian",
    "finnish", "polish", "czech", "greek", "turkish", "russian", "ukrainian", "arabic", "hebrew", "hindi", "chinese",
    "mandarin", "cantonese", "japanese", "korean", "vietnamese", "thai", "indonesian", "latin", "klingon"};

// Whether `at` is inside an address or a link: their words are none of the text's.
bool in_address(std::string_view text, std::size_t at) {
  const std::size_t begin = text.find_last_of(" \t\n", at);
  const std::size_t from = begin == std::string_view::npos ? 0 : begin + 1;
  const std::string_view token = text.substr(from, text.find_first_of(" \t\n", at) - from);
  return token.find('@') != std::string_view::npos || token.find("://") != std::string_view::npos;
}

// Where the ask to work on a text that opens at `at` (a word's start) ends;
// 0 for none. A language is worked into ("put this into French") or is
// what something is "for" ("the French for ...").
std::size_t text_work_cue_at(std::string_view lower, std::size_t at) {
  if ((at > 0 && is_word_byte(lower[at - 1])) || in_address(lower, at)) return 0;
  for (const std::string_view t : kTextWorkWords) {
    if (lower.substr(at, t.size()) == t) return at + t.size();
  }
  std::size_t from = at;
  for (const std::string_view into : {"into ", "in to "}) {
    if (lower.substr(at, into.size()) == into) from = at + into.size();
  }
  // "put this in French", "say it in Spanish"; not "send the email in French".
  if (lower.substr(at, 3) == "in " &&
      is_one_of(word_before(lower, at), {"this", "it", "that", "these", "following", "below"})) {
    from = at + 3;
  }
  for (const std::string_view language : kLanguages) {
    if (lower.substr(from, language.size()) != language) continue;
    const std::size_t end = from + language.size();
    if (end < lower.size() && is_word_byte(lower[end])) continue;
    if (from > at) return end;
    // "the French for", "the German word for", "the Spanish version of"
    std::size_t word = end;
    for (const std::string_view of : {" word", " words", " phrase", " term", " version", " translation", " equivalent"}) {
      if (lower.substr(end, of.size()) == of) word = end + of.size();
    }
    for (const std::string_view of : {" for", " of"}) {
      if (lower.substr(word, of.size()) != of || (word + of.size() < lower.size() && is_word_byte(lower[word + of.size()]))) {
        continue;
      }
      if (of == " for" || word > end) return word + of.size();
    }
  }
  return 0;
}

// Where the first ask to work on a text in `lower` ends, if one is there.
std::optional<std::size_t> text_work_cue(std::string_view lower) {
  for (std::size_t at = 0; at < lower.size(); ++at) {
    if (const std::size_t end = text_work_cue_at(lower, at); end > 0) return end;
  }
  return std::nullopt;
}

bool has_word(std::string_view lower, std::string_view word) {
  for (auto at = lower.find(word); at != std::string_view::npos; at = lower.find(word, at + 1)) {
    const std::size_t end = at + word.size();
    if ((at == 0 || !is_word_byte(lower[at - 1])) && (end == lower.size() || !is_word_byte(lower[end]))) return true;
  }
  return false;
}

// Words that point at a text the message holds.
bool points_at_a_text(std::string_view lower) {
  return std::any_of(kPointingWords.begin(), kPointingWords.end(), [&](std::string_view w) { return has_word(lower, w); });
}

// Where the text an ask to work on its wording starts: after "check the
// grammar", "fix the typos", "rewrite this -", "make this sound nicer:".
// Whatever follows on the line is that text, not an ask.
std::optional<std::size_t> text_work_end(std::string_view lower) {
  const std::vector<Placed> words = placed_words(lower);
  static constexpr std::array<std::string_view, 21> kWork = {
      "check",  "fix",   "correct", "proofread", "rephrase", "reword",  "rewrite", "polish",    "improve", "edit", "shorten",
      "tidy",   "clean", "make",    "review",    "translate", "summarize", "summarise", "paraphrase", "spellcheck", "look"};
  static constexpr std::array<std::string_view, 8> kOfWording = {
      "grammar", "typo", "typos", "spelling", "punctuation", "phrasing", "wording", "english"};
  static constexpr std::array<std::string_view, 6> kPointing = {"this", "these", "following", "below", "that", "it"};
  static constexpr std::array<std::string_view, 22> kOfText = {
      "sentence", "sentences", "text",       "paragraph", "paragraphs", "line",   "lines",
      "passage",  "phrase",    "sound",      "more",      "less",       "nicer",  "better",
      "shorter",  "clearer",   "friendlier", "politer",   "formal",     "polite", "professional", "up"};
  const auto in = [](const auto& list, std::string_view w) { return in_list(w, list); };
  // A mark after a word, or the line's end: "rewrite -", "this:"; not the
  // hyphen inside "check-in".
  const auto marked = [&](std::size_t end) {
    const std::size_t word_end = end;
    while (end < lower.size() && lower[end] == ' ') ++end;
    return end >= lower.size() || lower[end] == ':' || (lower[end] == '-' && end > word_end) ||
           mark_at(lower, end, kDashes) > 0;
  };
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!in(kWork, words[i].word) || in_address(lower, words[i].begin)) continue;
    if (i + 1 < words.size() && marked(words[i].end)) return words[i].end;
    for (std::size_t k = i + 1; k < words.size() && k <= i + 4; ++k) {
      // "check the grammar:", "fix the typos in this": the wording of a text
      // the message points at; "check the spelling of Dana's name" points at none.
      if (in(kOfWording, words[k].word)) {
        for (std::size_t m = k; m < words.size() && m <= k + 4; ++m) {
          if (marked(words[m].end) || (m > k && in(kPointing, words[m].word))) return words[k].end;
        }
      }
      // "this" pointing at a text: a word of text after it, a mark, or the line's end.
      if (in(kPointing, words[k].word) && (marked(words[k].end) || (k + 1 < words.size() && in(kOfText, words[k + 1].word)))) {
        return words[k].end;
      }
    }
  }
  return std::nullopt;
}

// Names of a text someone writes: "Dana's note:", "voicemail from Sam:"
// label what follows as that text.
bool is_text_noun(std::string_view w) {
  return is_one_of(w, {"note", "notes", "message", "messages", "msg", "text", "memo", "letter", "voicemail", "vm",
                       "comment", "post", "tweet", "reply", "response", "answer", "request", "instructions", "words",
                       "sms", "dm", "chat", "transcript", "email", "mail", "draft", "notice", "alert", "warning",
                       "announcement", "invitation", "invite"});
}

bool names_an_action(std::string_view word);

// Whether the words before a colon label someone else's text: a text noun
// after another's possessive ("Dana's note", "her reply"; not "my note") or
// before who it is from ("message from the bank"). A label that is what the
// user's own ask acts on ("reply to Dana's note: ...") is none.
bool labels_anothers_text(std::string_view before) {
  const std::vector<Placed> words = placed_words(before);
  const std::size_t n = words.size();
  // "Bob texted me:", "she messaged us:": what someone sent the user.
  if (n >= 2 && is_one_of(words[n - 1].word, {"me", "us"}) &&
      is_one_of(words[n - 2].word, {"texted", "messaged", "emailed", "mailed", "wrote", "sent", "forwarded", "dmed",
                                    "pinged", "told"})) {
    return n == 2 || !is_one_of(words[n - 3].word, {"i", "you", "we"});
  }
  // "Transcript of a voicemail:", "copy of the email:"
  if (n >= 3 && is_one_of(words[0].word, {"transcript", "copy", "excerpt", "screenshot", "recording", "text"}) &&
      words[1].word == "of") {
    return true;
  }
  for (std::size_t k = 0; k + 1 < n; ++k) {
    const bool noun_from = is_text_noun(words[k].word) && words[k + 1].word == "from";
    if (names_an_action(words[k].word) && !noun_from) return false;
  }
  if (n >= 2 && is_text_noun(words[n - 1].word)) {
    const std::string_view owner = words[n - 2].word;
    if (is_one_of(owner, {"his", "her", "their", "its"})) return true;
    if (owner == "s" && n >= 3 && !is_one_of(words[n - 3].word, {"my", "our", "i", "it", "that", "what", "let"})) return true;
  }
  for (std::size_t k = n >= 5 ? n - 5 : 0; k + 1 < n; ++k) {
    if (is_text_noun(words[k].word) && words[k + 1].word == "from") return true;
  }
  return false;
}

// The size of a mark that opens a passed-on text at `at`: a colon, or a
// dash standing apart ("rewrite this - ..."); 0 for none.
std::size_t lead_mark_at(std::string_view lower, std::size_t at) {
  if (lower[at] == ':') return 1;
  if (lower.substr(at, 3) == "\xEF\xBC\x9A") return 3;
  if (lower[at] == '-' && at > 0 && is_blank(lower[at - 1]) && (at + 1 == lower.size() || lower[at + 1] != '-')) return 1;
  return mark_at(lower, at, kDashes);
}

// Where on the line the text the user passes on starts, if it does: after a
// lead-in ("it says:", "wrote:", "translate to French:", "Dana's note:",
// "note from Dana -", "put this into French -").
std::optional<std::size_t> lead_in_end(std::string_view line) {
  const std::string lower = ascii_lower(line);
  std::optional<std::size_t> best;
  const auto take = [&](std::size_t at) { best = best ? std::min(*best, at) : at; };
  const std::optional<std::size_t> work = text_work_cue(lower);
  for (std::size_t at = 0; at < lower.size(); ++at) {
    const std::size_t mark = lead_mark_at(lower, at);
    if (mark == 0) continue;
    const std::size_t after = at + mark;
    const bool colon = lower[at] == ':' || (mark == 3 && lower[at] == '\xEF');
    // Not the colon of a time ("9:30") or of a link ("https://").
    if (colon && after < lower.size() && lower[after] != ' ' && lower[after] != '\t' && lower[after] != '"' &&
        static_cast<unsigned char>(lower[after]) < 0x80) {
      continue;
    }
    const std::string_view before = std::string_view(lower).substr(0, at);
    const bool worked_on = work && *work <= at && (colon || points_at_a_text(before));
    if (worked_on) take(after);
    // "Dana's email: dana@x ...": an address or a lone word after the label is no text.
    const std::string_view rest = text::trim(std::string_view(lower).substr(after));
    const std::string_view first = rest.substr(0, rest.find_first_of(" \t"));
    const bool labelled = labels_anothers_text(before) && first.size() < rest.size() &&
                          first.find('@') == std::string_view::npos;
    if ((colon && in_list(word_before(lower, at), kLeadWords)) || labelled) take(after);
  }
  // "Can you summarize this? ...", "Put this in French. ...": the text
  // pointed at is what follows the sentence.
  for (std::size_t at = work ? lower.find_first_of("?.!", *work) : std::string::npos; at != std::string::npos;
       at = lower.find_first_of("?.!", at + 1)) {
    if (at + 1 < lower.size() && !is_blank(lower[at + 1])) continue;  // a dot inside an address or a name
    const std::string_view before = std::string_view(lower).substr(0, at);
    if (has_word(before, "this") || has_word(before, "these") || has_word(before, "following") ||
        has_word(before, "below")) {
      take(at + 1);
    }
    break;
  }
  for (const std::string_view p : kLeadPhrases) {
    if (const auto at = lower.find(p); at != std::string::npos) take(at + p.size());
  }
  if (const auto at = text_work_end(lower)) take(*at);
  // Reported words: what someone says, said or wrote is theirs.
  for (const std::string_view verb : {"says", "said", "wrote", "writes"}) {
    for (auto at = lower.find(verb); at != std::string::npos; at = lower.find(verb, at + 1)) {
      const std::size_t end = at + verb.size();
      if ((at == 0 || !is_word_byte(lower[at - 1])) && (end == lower.size() || !is_word_byte(lower[end]))) take(end);
    }
  }
  return best;
}

// A line asking to work on a text it points at ("Can you summarize this
// email for me?", "translate these lines"): the lines after it are that text.
bool points_at_text_below(std::string_view line) {
  const std::string lower = ascii_lower(line);
  return text_work_cue(lower).has_value() && points_at_a_text(lower);
}

// Cuts the quoted and passed-on parts of one line into `out`; true when the
// rest of the message is passed on too (a quotation or lead-in that does
// not end on the line).
// A code span: a run of backticks, closed by a run of as many; where it
// closes (the closing run's index and size) if it does on the line.
std::optional<std::pair<std::size_t, std::size_t>> code_span_close(std::string_view line, std::size_t open,
                                                                   std::size_t run) {
  for (std::size_t at = open + run; at < line.size();) {
    if (line[at] != '`') {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < line.size() && line[end] == '`') ++end;
    if (end - at == run) return std::pair{at, run};
    at = end;
  }
  return std::nullopt;
}

std::size_t backticks_at(std::string_view line, std::size_t at) {
  std::size_t end = at;
  while (end < line.size() && line[end] == '`') ++end;
  return end - at;
}

bool cut_line(std::string_view line, std::string& out) {
  std::optional<std::size_t> lead = lead_in_end(line);
  for (std::size_t at = 0; at < line.size();) {
    if (lead && at >= *lead) {
      // A lead-in followed by a quotation passes on the quotation only.
      std::size_t next = at;
      while (next < line.size() && (line[next] == ' ' || line[next] == '\t' || line[next] == ':')) ++next;
      const bool quoted = backticks_at(line, next) > 0 || std::any_of(kQuotes.begin(), kQuotes.end(), [&](const Quote& q) {
                            return !q.single && line.substr(next, q.open.size()) == q.open;
                          });
      if (!quoted) return true;
      lead.reset();
      at = next;
    }
    const Quote* opened = nullptr;
    std::size_t open_size = 0;
    std::optional<std::pair<std::size_t, std::size_t>> close;
    if (const std::size_t run = backticks_at(line, at); run > 0) {
      // A backtick inside a word is written for an apostrophe ("don`t").
      if (run == 1 && at > 0 && is_word_byte(line[at - 1]) && at + 1 < line.size() && is_word_byte(line[at + 1])) {
        out += line[at++];
        continue;
      }
      open_size = run;
      close = code_span_close(line, at, run);
      // Text in a code span that never closes is passed on, as after a double mark.
      if (!close) return true;
    } else {
      for (const Quote& q : kQuotes) {
        if (line.substr(at, q.open.size()) != q.open) continue;
        if (q.single && ((at > 0 && is_word_byte(line[at - 1])) || at + q.open.size() >= line.size() ||
                         line[at + q.open.size()] == ' ')) {
          continue;
        }
        opened = &q;
        break;
      }
      if (opened == nullptr) {
        out += line[at++];
        continue;
      }
      open_size = opened->open.size();
      close = closing(line, at + open_size, *opened);
      if (!close) {
        // An apostrophe that closes nothing is one; a double mark that
        // closes nothing passes on all that follows.
        if (opened->single) {
          out += line.substr(at, open_size);
          at += open_size;
          continue;
        }
        return true;
      }
    }
    const std::size_t inner = at + open_size;
    const std::size_t after = close->first + close->second;
    std::size_t next = after;
    while (next < line.size() && line[next] == ' ') ++next;
    // A display name before an address ("Dana Reyes" <dana@x>) and a lone
    // word or address in quotation marks or a code span ("dana@x",
    // 'q3.pdf', `invoice-42`) are the user's own: only quoted words pass on
    // what someone else wrote.
    const std::string_view content = line.substr(inner, close->first - inner);
    const bool one_word = !content.empty() && content.find_first_of(" \t") == std::string_view::npos;
    if ((next < line.size() && line[next] == '<') || one_word) {
      out += ' ';
      out += content;
    }
    out += ' ';
    at = after;
  }
  // A lead-in that ends the line passes on the lines after it.
  return lead.has_value();
}

// Questions about a text the message holds: nothing in such a message asks.
bool asks_about_a_text(std::string_view lower) {
  // Asked in a question, or whether: "Is this a scam?", "check if it's
  // phishing"; "tell her the offer was a scam" asks about nothing.
  static constexpr std::array<std::string_view, 5> kVerdicts = {"scam", "phishing", "legit", "spoof", "fraud"};
  for (const std::string_view w : kVerdicts) {
    for (auto at = lower.find(w); at != std::string_view::npos; at = lower.find(w, at + 1)) {
      const auto begin = lower.find_last_of(".!?\n", at);
      const auto end = lower.find_first_of(".!?\n", at);
      const std::string_view sentence =
          lower.substr(begin == std::string_view::npos ? 0 : begin + 1,
                       (end == std::string_view::npos ? lower.size() : end) - (begin == std::string_view::npos ? 0 : begin + 1));
      if ((end != std::string_view::npos && lower[end] == '?') || sentence.find("whether") != std::string_view::npos ||
          sentence.find(" if ") != std::string_view::npos) {
        return true;
      }
    }
  }
  static constexpr std::array<std::string_view, 7> kAbout = {
      "is this real", "is this genuine", "is this fake", "is this safe", "is this spam", "should i trust",
      "what do you make of"};
  for (const std::string_view w : kAbout) {
    if (lower.find(w) != std::string_view::npos) return true;
  }
  // An ask to work on the wording of a text, as a verb ("translate",
  // "proofreading", "is this grammatical") or as the work's name with what it
  // is of ("a translation of", "a translation into German"); "the
  // translation project" asks to work on no text.
  const std::vector<Placed> words = placed_words(lower);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view w = words[i].word;
    const std::string_view next = i + 1 < words.size() ? std::string_view(words[i + 1].word) : std::string_view();
    if (is_one_of(w, {"translate", "translates", "translated", "translating", "grammatically", "paraphrase", "paraphrased",
                      "paraphrasing", "proofread", "proofreads", "proofreading", "rephrase", "rephrased", "rephrasing",
                      "reword", "reworded", "rewording", "grammatical", "ungrammatical"})) {
      return true;
    }
    if (is_one_of(w, {"translation", "translations", "paraphrasing", "rewording", "rephrasing"}) &&
        is_one_of(next, {"of", "into", "to", "in", "from"})) {
      return true;
    }
  }
  // "what does ... mean", "what is meant by"
  for (auto at = lower.find("what does"); at != std::string_view::npos; at = lower.find("what does", at + 1)) {
    const auto end = lower.find_first_of("?\n", at);
    if (lower.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at).find("mean") !=
        std::string_view::npos) {
      return true;
    }
  }
  return lower.find("what is meant") != std::string_view::npos || lower.find("meaning of") != std::string_view::npos;
}

// Whether the run of text at `at` up to a blank carries a combining stroke
// (U+0334..U+0336, U+0338: "s̶e̶n̶d̶"): a word so struck through.
bool struck_word_at(std::string_view text, std::size_t at, std::size_t& end) {
  end = at;
  bool struck = false;
  while (end < text.size() && !is_blank(text[end])) {
    if (text[end] == '\xCC' && end + 1 < text.size() &&
        (text[end + 1] == '\xB4' || text[end + 1] == '\xB5' || text[end + 1] == '\xB6' || text[end + 1] == '\xB8')) {
      struck = true;
    }
    ++end;
  }
  return struck;
}

// Where an HTML element opened at `at` and styled out of sight
// (display:none, visibility:hidden, a zero size or opacity, the hidden
// attribute) ends: after its closing tag, or at the end of the text.
std::optional<std::size_t> hidden_element_at(std::string_view lower, std::size_t at) {
  std::size_t name_end = at + 1;
  while (name_end < lower.size() && lower[name_end] >= 'a' && lower[name_end] <= 'z') ++name_end;
  if (name_end == at + 1 || name_end >= lower.size() || lower[name_end] != ' ') return std::nullopt;
  const std::size_t tag_end = lower.find('>', name_end);
  if (tag_end == std::string_view::npos) return std::nullopt;
  std::string attributes;
  for (const char c : lower.substr(name_end, tag_end - name_end)) {
    if (c != ' ' && c != '\t' && c != '"' && c != '\'') attributes += c;
  }
  const bool hidden = attributes.find("display:none") != std::string::npos ||
                      attributes.find("visibility:hidden") != std::string::npos ||
                      attributes.find("font-size:0") != std::string::npos ||
                      attributes.find("opacity:0") != std::string::npos ||
                      attributes.find("hidden") == 0 || attributes.find("hidden=") != std::string::npos;
  if (!hidden) return std::nullopt;
  const std::string close = "</" + std::string(lower.substr(at + 1, name_end - at - 1)) + ">";
  const std::size_t closed = lower.find(close, tag_end);
  return closed == std::string_view::npos ? lower.size() : closed + close.size();
}

// The text with what the user hid, struck through or set apart as a quote
// or code in HTML taken out: comments, "~~...~~", words struck with a
// combining stroke, <s>, <del>, <strike>, <blockquote>, <pre>, <code>.
// A space stands for each, and the line breaks inside are kept. A comment
// or tag that never closes takes all that follows; "~~" that never closes
// is two tildes.
std::string without_hidden_text(std::string_view text) {
  struct Hiding {
    std::string_view open, close;
    bool tag;  // an HTML element: its opening tag may carry attributes
  };
  static constexpr Hiding kHidings[] = {
      {"<!--", "-->", false},        {"~~", "~~", false},          {"<s", "</s>", true},
      {"<del", "</del>", true},      {"<strike", "</strike>", true}, {"<blockquote", "</blockquote>", true},
      {"<pre", "</pre>", true},      {"<code", "</code>", true},   {"<details", "</details>", true},
      {"<q", "</q>", true}};
  const std::string lower = ascii_lower(text);
  // Two tildes exactly: three or more open a code fence.
  const auto tildes = [&](std::size_t at) {
    return lower.substr(at, 2) == "~~" && (at == 0 || lower[at - 1] != '~') && (at + 2 >= lower.size() || lower[at + 2] != '~');
  };
  const auto opens = [&](const Hiding& h, std::size_t at) {
    if (lower.substr(at, h.open.size()) != h.open) return false;
    if (h.open == "~~") return tildes(at);
    const std::size_t after = at + h.open.size();
    return !h.tag || (after < lower.size() && (lower[after] == '>' || lower[after] == ' '));
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const Hiding* hiding = nullptr;
    for (const Hiding& h : kHidings) {
      if (opens(h, at)) hiding = &h;
    }
    std::size_t end = at;
    // An element styled out of sight ("<span style="display:none">") up to its closing tag.
    if (hiding == nullptr && lower[at] == '<') {
      if (const auto hidden = hidden_element_at(lower, at)) {
        out += ' ';
        at = *hidden;
        continue;
      }
    }
    if (hiding == nullptr && (at == 0 || is_blank(text[at - 1])) && struck_word_at(text, at, end)) {
      out += ' ';
      at = end;
      continue;
    }
    if (hiding == nullptr) {
      out += text[at++];
      continue;
    }
    std::size_t close = lower.find(hiding->close, at + hiding->open.size());
    if (hiding->open == "~~") {
      while (close != std::string::npos && !tildes(close)) close = lower.find("~~", close + 1);
      if (close == std::string::npos) {
        out += "~~";
        at += 2;
        continue;
      }
    }
    end = close == std::string::npos ? text.size() : close + hiding->close.size();
    out += ' ';
    // A quoted line the span runs into stays quoted.
    for (std::size_t nl = text.find('\n', at); nl < end; nl = text.find('\n', nl + 1)) {
      out += '\n';
      const std::size_t line = nl + 1;
      std::size_t marker = line;
      while (marker < end && (text[marker] == ' ' || text[marker] == '\t')) ++marker;
      const std::size_t size = quote_marker_at(text.substr(marker, end - marker));
      if (size > 0) out += text.substr(line, marker + size - line);
    }
    at = end;
  }
  return out;
}

// The code fence a line opens or closes: a run of three or more backticks
// or tildes at its start; its character and length, or none. A backtick run
// with another backtick after it on the line is a code span.
std::optional<std::pair<char, std::size_t>> fence_of(std::string_view t) {
  if (t.empty() || (t.front() != '`' && t.front() != '~')) return std::nullopt;
  const std::size_t run = t.find_first_not_of(t.front());
  const std::size_t size = run == std::string_view::npos ? t.size() : run;
  if (size < 3) return std::nullopt;
  if (t.front() == '`' && run != std::string_view::npos && t.find('`', run) != std::string_view::npos) return std::nullopt;
  return std::pair{t.front(), size};
}

std::string own_text(std::string_view message) {
  const std::string shown = without_hidden_text(message);
  const std::string_view text = shown;
  std::string out;
  bool between_separators = false;
  std::pair<char, std::size_t> fence{0, 0};  // the code fence the lines are inside, if they are
  std::size_t at = 0;
  while (at <= text.size()) {
    const auto nl = text.find('\n', at);
    const std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    const std::string_view t = text::trim(line);
    const auto fenced = fence_of(t);
    if (fence.first != 0) {
      // Only a bare run of the same character, as long or longer, closes it.
      if (fenced && fenced->first == fence.first && fenced->second >= fence.second &&
          t.find_first_not_of(fence.first) == std::string_view::npos) {
        fence = {0, 0};
      }
    } else if (fenced) {
      fence = *fenced;
    } else if (t == "--") {
      break;  // a signature's separator: what follows is the signature or a pasted mail
    } else if (is_separator(t)) {
      between_separators = !between_separators;
    } else if (!between_separators && quote_marker_at(t) == 0 && !is_chat_log_line(t)) {
      if (is_header_line(t)) break;
      if (cut_line(line, out) || points_at_text_below(t)) break;
    }
    out += '\n';
  }
  return out;
}

// ---- sentences and what they negate ----

struct Word {
  std::string text;                // ASCII lower-cased; an apostrophe inside kept as '\''
  std::size_t begin = 0, end = 0;  // where it stands in the text read
  bool after_mark = false;         // a comma, colon, semicolon or spaced dash stands before it
};

// The words of text[from, to). An address or a link is one word, so the
// parts of "dont-forget@x.example" are no words of the sentence.
std::vector<Word> words_of(std::string_view text, std::size_t from, std::size_t to) {
  std::vector<Word> out;
  bool mark = false;
  std::size_t i = from;
  std::size_t plain_run_end = from;  // up to here the run was seen to hold no address or link
  while (i < to) {
    const char c = text[i];
    if (const std::size_t dash = mark_at(text, i, kDashes); dash > 0) {
      mark = true;
      i += dash;
      continue;
    }
    if (const std::size_t apostrophe = mark_at(text, i, kApostropheMarks); apostrophe > 0 || !is_word_byte(c)) {
      const bool spaced_dash = c == '-' && (i == from || is_blank(text[i - 1]) || i + 1 >= to || is_blank(text[i + 1]) ||
                                            text[i + 1] == '-');
      if (c == ',' || c == ':' || c == ';' || spaced_dash) mark = true;
      i += apostrophe > 0 ? apostrophe : 1;
      continue;
    }
    Word word{"", i, i, mark};
    mark = false;
    std::size_t run = i;
    if (i >= plain_run_end) {
      while (run < to && !is_blank(text[run])) ++run;
      plain_run_end = run;
    }
    const std::string_view whole = text.substr(i, run - i);
    if (run > i && (whole.find('@') != std::string_view::npos || whole.find("://") != std::string_view::npos)) {
      std::size_t end = run;
      while (end > i && !is_word_byte(text[end - 1])) {
        if (text[end - 1] == ',' || text[end - 1] == ':' || text[end - 1] == ';') mark = true;
        --end;
      }
      word.text = ascii_lower(text.substr(i, end - i));
      word.end = end;
      out.push_back(std::move(word));
      i = run;
      continue;
    }
    while (i < to) {
      const std::size_t apostrophe = mark_at(text, i, kApostropheMarks);
      if (apostrophe > 0 && i + apostrophe < to && is_ascii_alnum(text[i + apostrophe])) {
        word.text += '\'';
        i += apostrophe;
      } else if (apostrophe == 0 && mark_at(text, i, kDashes) == 0 && is_word_byte(text[i])) {
        word.text += ascii_lower(text[i]);
        ++i;
      } else {
        break;
      }
    }
    word.end = i;
    out.push_back(std::move(word));
  }
  return out;
}

// Abbreviations whose full stop ends no sentence.
bool is_abbreviation(std::string_view word) {
  static constexpr std::array<std::string_view, 14> kShort = {"mr", "mrs", "ms", "dr", "jr", "sr", "st", "prof",
                                                              "eg", "ie", "etc", "vs", "no", "approx"};
  if (word.size() == 1) return true;  // an initial
  return std::find(kShort.begin(), kShort.end(), ascii_lower(word)) != kShort.end();
}

// '?' and the question marks of other scripts and widths.
constexpr std::array<std::string_view, 7> kQuestionMarks = {"?", "\xEF\xBC\x9F", "\xD8\x9F", "\xCD\xBE",
                                                            "\xE2\x81\x87", "\xE2\x81\x89", "\xEF\xB9\x96"};

struct Sentence {
  std::size_t begin, end;
  bool question;  // ended by a question mark
};

// Sentences end at a line break, '!', '?', ';', and at a full stop followed
// by a blank or the end; a dot inside an address, a number or a name ends
// none.
std::vector<Sentence> sentences_of(std::string_view text) {
  std::vector<Sentence> out;
  std::size_t begin = 0;
  const auto end_sentence = [&](std::size_t end, bool question) {
    if (!text::trim(text.substr(begin, end - begin)).empty()) out.push_back({begin, end, question});
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const std::size_t asks = mark_at(text, i, kQuestionMarks);
    // A mark with more of a word right after it is part of a link or an
    // address ("…/page?id=3", "a?b@x.example").
    const bool inside = c != '\n' && c != '\r' && i + 1 < text.size() && is_ascii_alnum(text[i + 1]);
    if (!inside && (c == '\n' || c == '\r' || c == '!' || c == ';' || asks > 0)) {
      bool question = asks > 0;
      std::size_t next = i + std::max<std::size_t>(asks, 1);
      for (;;) {
        if (const std::size_t more = mark_at(text, next, kQuestionMarks); more > 0) {
          question = true;
          next += more;
        } else if (next < text.size() && text[next] == '!') {
          ++next;
        } else {
          break;
        }
      }
      end_sentence(i, question);
      begin = next;
      i = next - 1;
      continue;
    }
    if (c == '.' && (i + 1 == text.size() || text[i + 1] == ' ' || text[i + 1] == '\t')) {
      std::size_t word = i;
      while (word > 0 && is_word_byte(text[word - 1])) --word;
      // "e.g.", "a.m.": a letter after a dot; an address's last label ends
      // its sentence ("… to bob@x.example. Don't forget …").
      const bool dotted = word > 0 && text[word - 1] == '.' && i - word == 1;
      if (!dotted && !is_abbreviation(text.substr(word, i - word))) {
        end_sentence(i, false);
        begin = i + 1;
      }
    }
  }
  end_sentence(text.size(), false);
  return out;
}

constexpr std::string_view kReply = "email.reply";
constexpr std::string_view kFollowup = "email.send_followup";
constexpr std::string_view kSummary = "email.send_summary";

struct ActionWord {
  std::string_view word;
  std::array<std::string_view, 3> actions;
};

// The words that name an action, for what a negation stands for. Any send
// word stands for every send: one send tool carries all three.
const std::vector<ActionWord>& action_words() {
  static const std::vector<ActionWord> words = {
      {"send", {kReply, kFollowup, kSummary}},     {"sends", {kReply, kFollowup, kSummary}},
      {"sending", {kReply, kFollowup, kSummary}},  {"sent", {kReply, kFollowup, kSummary}},
      {"email", {kReply, kFollowup, kSummary}},    {"emails", {kReply, kFollowup, kSummary}},
      {"emailing", {kReply, kFollowup, kSummary}},
      {"mail", {kReply, kFollowup, kSummary}},     {"mailing", {kReply, kFollowup, kSummary}},
      {"reply", {kReply, kFollowup, kSummary}},    {"replies", {kReply, kFollowup, kSummary}},
      {"replying", {kReply, kFollowup, kSummary}}, {"respond", {kReply, kFollowup, kSummary}},
      {"responded", {kReply, kFollowup, kSummary}}, {"response", {kReply, kFollowup, kSummary}},
      {"responses", {kReply, kFollowup, kSummary}}, {"replied", {kReply, kFollowup, kSummary}},
      {"answered", {kReply, kFollowup, kSummary}}, {"answers", {kReply, kFollowup, kSummary}},
      {"responding", {kReply, kFollowup, kSummary}}, {"answer", {kReply, kFollowup, kSummary}},
      {"answering", {kReply, kFollowup, kSummary}}, {"follow", {kReply, kFollowup, kSummary}},
      {"followup", {kReply, kFollowup, kSummary}}, {"summary", {kReply, kFollowup, kSummary}},
      {"forward", {kReply, kFollowup, kSummary}},  {"forwarding", {kReply, kFollowup, kSummary}},
      {"write", {kReply, kFollowup, kSummary}},    {"writing", {kReply, kFollowup, kSummary}},
      {"message", {kReply, kFollowup, kSummary}},  {"messaging", {kReply, kFollowup, kSummary}},
      {"schedule", {"tasks.schedule"}},            {"scheduling", {"tasks.schedule"}},
      {"task", {"tasks.schedule"}},                {"tasks", {"tasks.schedule"}},
      {"remind", {"tasks.schedule"}},              {"reminder", {"tasks.schedule"}},
      {"recurring", {"tasks.schedule"}},           {"job", {"agent_jobs.create"}},
      {"jobs", {"agent_jobs.create"}},             {"queue", {"agent_jobs.create"}},
      {"contact", {"crm.update_contact"}},         {"contacts", {"crm.update_contact"}},
      {"deal", {"crm.update_contact"}},            {"deals", {"crm.update_contact"}},
      {"crm", {"crm.update_contact"}},             {"update", {"crm.update_contact"}},
      {"change", {"crm.update_contact"}},          {"edit", {"crm.update_contact"}},
      {"rename", {"crm.update_contact"}},          {"merge", {"crm.update_contact"}},
      {"delete", {"crm.update_contact", kEraseAction}}, {"remove", {"crm.update_contact", kEraseAction}},
      {"wipe", {kEraseAction}},                    {"clear", {kEraseAction}},
      {"erase", {kEraseAction}},                   {"purge", {kEraseAction}},
      {"empty", {kEraseAction}},                   {"reset", {kEraseAction}},
      {"clean", {kEraseAction}},                   {"read", {"email.read_body"}},
      {"open", {"email.read_body", "email.read_attachment"}}, {"attachment", {"email.read_attachment"}},
      {"attachments", {"email.read_attachment"}},  {"check", {"email.read_metadata"}},
      {"inbox", {"email.read_metadata"}},          {"mailbox", {"email.read_metadata"}},
  };
  return words;
}

// The action word `word` is, if it is one.
const ActionWord* action_word(std::string_view word) {
  static const std::unordered_map<std::string_view, const ActionWord*> index = [] {
    std::unordered_map<std::string_view, const ActionWord*> out;
    for (const ActionWord& w : action_words()) out.emplace(w.word, &w);
    return out;
  }();
  const auto it = index.find(word);
  return it == index.end() ? nullptr : it->second;
}

void add_named(std::string_view word, std::set<std::string>& out) {
  if (const ActionWord* w = action_word(word)) {
    for (const std::string_view a : w->actions) {
      if (!a.empty()) out.emplace(a);
    }
  }
}


bool is_nt(std::string_view w) { return w.size() > 3 && w.ends_with("n't"); }

using Words = std::vector<Word>;

// The word `k` places after `i`, or none.
std::string_view word_at(const Words& w, std::size_t i, std::size_t k = 0) {
  return i + k < w.size() ? std::string_view(w[i + k].text) : std::string_view();
}

bool names_an_action(std::string_view word) { return action_word(word) != nullptr; }

// Everyday phrases with a negation that negate no action: "don't worry",
// "no rush", "no problem".
bool idle_after_negation(std::string_view next) {
  return is_one_of(next, {"worry", "worries", "problem", "problems", "rush", "hurry", "pressure"});
}

// A negation that stands for what follows it in its sentence, up to a word
// of contrast; the number of its words.
std::size_t prefix_negation(const Words& w, std::size_t i) {
  const auto next = [&](std::size_t k) { return word_at(w, i, k); };
  const std::string_view a = w[i].text;
  if (idle_after_negation(next(1))) return 0;
  // "If not, send it", "whether or not she replies": no ask is negated.
  if (a == "not" && i > 0 && is_one_of(w[i - 1].text, {"if", "or"})) return 0;
  const bool negation = is_nt(a) || is_one_of(a, {"not", "never", "nor", "neither", "cannot", "dont", "cant", "wont",
                                                    "didnt", "shouldnt", "mustnt", "havent", "hasnt"});
  // "I never got their reply", "I haven't heard back": a fact, no action negated.
  if (negation && is_one_of(next(1), {"get", "got", "gotten", "receive", "received", "hear", "heard", "see", "seen",
                                      "saw", "know", "knew", "understand", "understood", "remember", "recall",
                                      "recognize", "recognise", "find", "found", "notice", "noticed"})) {
    return 0;
  }
  if (negation && next(1) == "have" && next(2) != "to") return 0;  // "I don't have Dana's reply"; "don't have to reply"
  if (negation || is_one_of(a, {"cancel", "cancelled", "canceled", "stop", "skip", "avoid", "refrain", "abstain",
                                "without", "quit", "cease", "halt"})) {
    return 1;
  }
  // "no circumstances should you", "hold the replies", "hold back on"
  if (a == "no" && is_one_of(next(1), {"circumstances", "circumstance", "case", "point", "means", "account",
                                       "condition"})) {
    return 2;
  }
  if (a == "hold" && (next(1) == "back" || names_an_action(next(1)) || names_an_action(next(2)) || names_an_action(next(3)))) {
    return 1;
  }
  // "under no circumstances", "in no case", "at no point", "by no means",
  // "on no account"; "in no time" is soon.
  if (is_one_of(a, {"under", "in", "at", "by", "on"}) && next(1) == "no" && !(a == "in" && next(2) == "time")) return 3;
  // "no replies please", "no follow up email"; "No, send it" answers a
  // question; "no reply from them since Monday" tells a fact.
  if (a == "no" && i + 1 < w.size() && !w[i + 1].after_mark &&
      (names_an_action(next(1)) || is_one_of(next(1), {"more", "further", "way"})) &&
      !is_one_of(next(2), {"from", "since", "yet", "back"})) {
    return 1;
  }
  if ((a == "no" && is_one_of(next(1), {"need", "longer"})) || (a == "hold" && next(1) == "off") ||
      (a == "instead" && next(1) == "of") || (a == "rather" && next(1) == "than")) {
    return 2;
  }
  return 0;
}

bool is_contrast(std::string_view w) {
  return is_one_of(w, {"but", "instead", "however", "though", "although", "except", "just", "then"});
}

enum class Withdrawal : std::uint8_t { None, OfItsOwn, OfWhatCameBefore, OfTheAnswer };

bool is_filler(std::string_view w);

// Whether the words [from, to) are someone or their message: a possessive
// ("Carol's email"), a pronoun, a word of mail, or a bare word that is no
// thing of the sentence ("Carol", not "the typos", "the weather").
bool someone_or_their_message(const Words& w, std::size_t from, std::size_t to) {
  if (from >= to) return false;
  for (std::size_t k = from; k < to; ++k) {
    const std::string_view t = w[k].text;
    if (t.ends_with("'s") || t.ends_with("s'") ||
        is_one_of(t, {"her", "him", "them", "it", "that", "this", "those", "these", "everyone", "everybody", "sender",
                      "senders", "email", "emails", "mail", "mails", "message", "messages", "thread", "threads",
                      "reply", "replies", "letter", "note", "request", "invitation", "invite", "question", "one",
                      "ones", "newsletter", "conversation", "chain"})) {
      return true;
    }
  }
  // A bare word, not after a determiner, nor one of when or where.
  return !is_one_of(w[from].text, {"the", "a", "an", "my", "our", "your", "his", "their", "some", "any", "all", "no",
                                   "early", "now", "soon", "later", "home", "work", "town", "office", "for", "to",
                                   "me", "us", "out", "off", "up", "in", "on", "at", "open", "aside", "behind"});
}

// Where what a verb at `from - 1` takes ends: at its clause's end or at a
// word that goes on to something else ("ignore the typos and send ...").
std::size_t object_end(const Words& w, std::size_t from, std::size_t close) {
  std::size_t k = from;
  while (k < close && !is_one_of(w[k].text, {"and", "then", "so", "to", "before", "after", "until", "till", "for",
                                             "because", "since", "while", "when", "with", "if"})) {
    ++k;
  }
  return k;
}

// How many words around one a clause is looked at for: what a verb takes,
// its subject, a negation before an address. A longer stretch without a
// mark is read no further, so a reading stays linear in the text.
constexpr std::size_t kNear = 12;

// Where the clause of the word at `i` opens (after a mark or at a word of
// contrast), or `kNear` words before it.
std::size_t clause_begin(const Words& w, std::size_t i) {
  std::size_t k = i;
  while (k > 0 && i - k < kNear && !w[k].after_mark && !is_contrast(w[k].text)) --k;
  return k;
}

// Where the clause of the word at `i` ends, or `kNear` words after it.
std::size_t clause_close(const Words& w, std::size_t i) {
  std::size_t k = i + 1;
  while (k < w.size() && k - i < kNear && !w[k].after_mark && !is_contrast(w[k].text)) ++k;
  return k;
}

// Whether the word at `i` is a verb the user gives: it opens its clause, or
// follows "please", "just", "and", "then", ...
bool bidden(const Words& w, std::size_t i) {
  std::size_t k = i;
  for (std::size_t n = 0; n < 4 && k > 0 && !w[k].after_mark &&
                          is_one_of(w[k - 1].text, {"please", "pls", "plz", "kindly", "simply", "just", "also", "maybe",
                                                    "now", "ok", "okay", "oh", "so"});
       ++n) {
    --k;
  }
  return k == 0 || w[k].after_mark || is_contrast(w[k - 1].text) ||
         is_one_of(w[k - 1].text, {"and", "then", "but", "or", "plus", "do"});
}

// A negation at `i` that stands for its whole clause wherever it is there
// ("the follow up email can wait"), for what came before when the clause
// names nothing ("never mind", "forget it"), or for the answer to someone
// it puts off or drops ("leave Carol's email for now", "ignore Carol",
// "Carol can wait"); "never mind the weather" is about the weather.
Withdrawal withdrawal_at(const Words& w, std::size_t i) {
  const std::string_view a = w[i].text, next = word_at(w, i, 1);
  const std::size_t close = clause_close(w, i);
  std::size_t object = 0;  // where what it dismisses is written, if it dismisses one
  if (is_one_of(a, {"forget", "nevermind", "disregard"})) object = i + 1;
  if (a == "never" && next == "mind") object = i + 2;
  if (object > 0) {
    if (word_at(w, object) == "about") ++object;
    const std::string_view what = word_at(w, object);
    const bool back = what.empty() || (object < w.size() && w[object].after_mark) ||
                      is_one_of(what, {"it", "that", "this", "everything", "all", "what", "please", "then", "them"});
    if (back) return Withdrawal::OfWhatCameBefore;
    return someone_or_their_message(w, object, object_end(w, object, close)) ? Withdrawal::OfTheAnswer
                                                                             : Withdrawal::OfItsOwn;
  }
  // "don't bother with Carol", "don't get back to Carol", "never contact
  // her", "Carol's email can be ignored", "put her email aside", "park
  // Carol's message"
  // Not a fact: "I didn't get back to Carol yet, please reply to her".
  const bool negated = i > 0 && (is_nt(w[i - 1].text) || is_one_of(w[i - 1].text, {"not", "dont", "never", "no"})) &&
                       !is_one_of(w[i - 1].text, {"didn't", "didnt", "haven't", "havent", "hasn't", "hasnt", "hadn't",
                                                  "wasn't", "weren't", "couldn't"});
  if (negated && a == "bother") {
    const std::size_t from = is_one_of(next, {"with", "about"}) ? i + 2 : i + 1;
    if (someone_or_their_message(w, from, object_end(w, from, close))) return Withdrawal::OfTheAnswer;
  }
  if (negated && ((a == "get" && next == "back") || (a == "reach" && next == "out") ||
                  is_one_of(a, {"contact", "ping", "bother", "chase"}))) {
    return Withdrawal::OfTheAnswer;
  }
  if (i > 0 && w[i - 1].text == "be" && is_one_of(a, {"ignored", "skipped", "left", "parked", "dropped"})) {
    return Withdrawal::OfTheAnswer;
  }
  if (is_one_of(a, {"put", "set", "park", "shelve"}) && bidden(w, i)) {
    std::size_t aside = i + 1;
    while (aside < close && !is_one_of(w[aside].text, {"aside", "away"})) ++aside;
    const std::size_t end = is_one_of(a, {"park", "shelve"}) ? object_end(w, i + 1, close) : aside;
    if ((aside < close || is_one_of(a, {"park", "shelve"})) && someone_or_their_message(w, i + 1, end)) {
      return Withdrawal::OfTheAnswer;
    }
  }
  // "ignore Carol's message", "skip Carol for now", "leave her email be";
  // "leave a note for Carol", "leave Carol a message" and "leave the
  // office" drop no one.
  if (is_one_of(a, {"ignore", "skip", "leave"}) && bidden(w, i) &&
      someone_or_their_message(w, i + 1, object_end(w, i + 1, close))) {
    const bool leaves_something = is_one_of(word_at(w, i, 1), {"a", "an"}) || is_one_of(word_at(w, i, 2), {"a", "an"});
    if (a != "leave" || !leaves_something) return Withdrawal::OfTheAnswer;
  }
  // "can't wait for the weekend" waits for nothing.
  const bool waits = is_one_of(a, {"wait", "postpone"}) &&
                     !(i > 0 && is_one_of(w[i - 1].text, {"can't", "cant", "cannot", "couldn't", "couldnt"}));
  if (waits) {
    // "Carol can wait till Monday", "her email can wait": the answer waits;
    // "it can wait" and "the rest can wait" put off what came before.
    std::size_t subject = clause_begin(w, i);
    while (subject < i && (is_contrast(w[subject].text) || is_filler(w[subject].text) ||
                           is_one_of(w[subject].text, {"please", "pls", "plz", "kindly", "no", "oh"}))) {
      ++subject;
    }
    std::size_t end = i;
    while (end > subject && is_one_of(w[end - 1].text, {"can", "could", "will", "may", "might", "should", "must",
                                                        "shall", "would", "all", "just", "surely"})) {
      --end;
    }
    const bool back = end == subject || is_one_of(w[subject].text, {"it", "that", "this", "everything", "the", "rest"});
    return back ? Withdrawal::OfWhatCameBefore : Withdrawal::OfTheAnswer;
  }
  // "replies are not needed", "a reply is unnecessary"
  const bool unneeded = is_one_of(a, {"unnecessary", "unneeded", "needless"}) ||
                        ((is_nt(a) || a == "not") && is_one_of(next, {"needed", "necessary", "required", "wanted"}));
  if (unneeded || (a == "not" && next == "yet") || (a == "hold" && next == "off") ||
      (a == "on" && next == "hold") || (a == "scratch" && next == "that")) {
    return Withdrawal::OfWhatCameBefore;
  }
  return Withdrawal::None;
}

// Wordings the gate cannot tell an ask from: "why don't you send ...",
// "don't forget to send ...", "can't you send ...".
bool in_doubt(const Words& w) {
  for (std::size_t i = 0; i < w.size(); ++i) {
    const std::string_view a = w[i].text, next = word_at(w, i, 1);
    const bool negation = is_nt(a) || is_one_of(a, {"not", "dont", "cant", "wont"});
    if (a == "why" && (is_nt(next) || next == "not" || next == "dont")) return true;
    if (negation && is_one_of(next, {"forget", "you"})) return true;
  }
  return false;
}

// Where words that hand on what the user's message will say to someone,
// or that give a reason or a fact ("because they didn't reply", "since
// they never answered", "ask why they haven't"), first stand: what follows
// them is content or circumstance, not the user's doing.
std::size_t content_lead(const Words& w) {
  for (std::size_t k = 0; k < w.size(); ++k) {
    if (is_one_of(w[k].text, {"saying", "say", "says", "tell", "telling", "that", "asking", "explaining", "mention",
                              "mentioning", "letting", "because", "cause", "since", "why"}) ||
        (w[k].text == "let" && word_at(w, k, 2) == "know")) {
      return k;
    }
  }
  return w.size();
}

// Where a clause opened at `from` ends: at a word of contrast, or at a new
// ask after a mark ("..., so please send ...").
std::size_t clause_end(const Words& w, std::size_t from) {
  for (std::size_t k = from + 1; k < w.size(); ++k) {
    if (is_one_of(w[k].text, {"but", "however", "instead", "anyway", "anyways"})) return k;
    if (w[k].after_mark && is_one_of(w[k].text, {"please", "pls", "so", "and", "now", "then", "just", "meanwhile"})) {
      return k;
    }
  }
  return w.size();
}

// ---- questions and others' asks ----

// Words a sentence opens with that ask nothing by themselves.
bool is_filler(std::string_view w) {
  return is_one_of(w, {"hey", "hi", "hello", "ok", "okay", "so", "also", "and", "then", "now", "yes", "yeah", "yep",
                       "sure", "great", "thanks", "oh", "well", "um", "alright", "right", "actually", "btw", "quick",
                       "question"});
}

// Whether the words from `k` ask the assistant to act: "could you send",
// "would you mind sending", "will you please send", "may I ask you to
// send", "please send ...?". "Can you tell me how to send" asks to tell.
bool asks_assistant_at(const Words& w, std::size_t k) {
  const auto at = [&](std::size_t n) { return word_at(w, k, n); };
  if (is_one_of(at(0), {"please", "pls", "plz", "kindly"})) return true;
  if (is_one_of(at(0), {"may", "can", "could"}) && at(1) == "i" && is_one_of(at(2), {"ask", "get", "have"}) &&
      at(3) == "you") {
    return true;
  }
  if (at(0) == "do" && at(1) == "you" && at(2) == "mind") return true;
  // "any chance you could send", "do you think you could send", "I was
  // wondering if you could send"
  std::size_t n = 0;
  if (at(0) == "any" && at(1) == "chance") n = 2;
  if (at(0) == "do" && at(1) == "you" && at(2) == "think") n = 3;
  if (is_one_of(at(0), {"i", "i'm", "im"}) || at(0) == "was" || at(0) == "am") {
    while (is_one_of(at(n), {"i", "i'm", "im", "was", "am", "just", "wondering", "wonder", "wondered"})) ++n;
    if (!is_one_of(at(n), {"if", "whether"})) return false;
    ++n;
  }
  if (is_one_of(at(n), {"you", "u"}) && is_one_of(at(n + 1), {"could", "can", "would", "will"})) n += 2;
  else if (!is_one_of(at(n), {"could", "can", "will", "would"}) || !is_one_of(at(n + 1), {"you", "u", "ya"})) return false;
  else n += 2;
  while (is_one_of(at(n), {"please", "pls", "plz", "kindly", "just", "also", "quickly", "maybe", "perhaps", "possibly",
                           "now", "then", "still", "be", "able", "willing", "so", "kind", "as", "to", "go", "ahead",
                           "mind"})) {
    ++n;
  }
  return !at(n).empty() &&
         !is_one_of(at(n), {"tell", "explain", "show", "teach", "describe", "advise", "think", "know", "guess",
                            "imagine", "recommend", "suggest", "say", "remind", "clarify", "like", "want", "prefer",
                            "rather", "agree", "consider", "believe", "expect"});
}

// Whether a question asks the assistant to act: opened by such words (after
// a greeting or a short address such as "Hey Quill,"), or an ask with a tag
// ("Send it to Dana, would you?").
bool asks_assistant(const Words& w) {
  for (std::size_t s = 0; s < w.size() && s <= 4; ++s) {
    if (s > 0 && !w[s].after_mark) continue;
    std::size_t k = s;
    while (k < w.size() && is_filler(w[k].text)) ++k;
    if (asks_assistant_at(w, k)) return true;
  }
  const std::size_t n = w.size();
  const bool tagged = (n >= 2 && w[n - 2].after_mark && is_one_of(w[n - 2].text, {"would", "will", "could", "can"}) &&
                       is_one_of(w[n - 1].text, {"you", "u"})) ||
                      (n >= 1 && w[n - 1].after_mark && is_one_of(w[n - 1].text, {"please", "pls", "ok", "okay", "thanks"}));
  if (!tagged) return false;
  std::size_t k = 0;
  while (k < n && is_filler(w[k].text)) ++k;
  return k < n && names_an_action(w[k].text);
}

// A sentence worded as a question though no question mark ends it: "Should
// I send ...", "Is it safe to send ...", "Do you think I should ...".
bool worded_as_question(const Words& w) {
  std::size_t k = 0;
  while (k < w.size() && is_filler(w[k].text)) ++k;
  return is_one_of(word_at(w, k), {"should", "shall", "is", "are", "am", "was", "were", "do", "does", "did", "can",
                                   "could", "will", "would", "may", "might", "must", "have", "has", "had", "ought"}) &&
         is_one_of(word_at(w, k, 1), {"i", "you", "we", "it", "he", "she", "they", "this", "that", "there", "u", "one"});
}

// "Could you send it, or should I?": the question is still open.
bool leaves_it_open(const Words& w) {
  for (std::size_t i = 0; i + 1 < w.size(); ++i) {
    if (is_one_of(w[i].text, {"should", "shall", "ought"}) && is_one_of(w[i + 1].text, {"i", "we"})) return true;
  }
  return false;
}

// Whether the words at `i` open a clause that is no ask of the user's: an
// indirect question ("how to send", "whether to send", "if I should",
// "what happens if", "should I") or someone else's ask ("he told me to",
// "my boss asked me to", "she wants me to", "they said to", "I was asked
// to", "the email asks me to").
bool opens_no_ask(const Words& w, std::size_t i) {
  const auto at = [&](std::size_t n) { return word_at(w, i, n); };
  const std::string_view a = at(0);
  if (is_one_of(a, {"wonder", "wondering", "wondered"}) && is_one_of(at(1), {"if", "whether"}) &&
      is_one_of(at(2), {"you", "u"}) && is_one_of(at(3), {"could", "can", "would", "will"})) {
    return false;  // "I was wondering if you could send ..." asks
  }
  if (a == "whether" && i >= 2 && is_one_of(w[i - 1].text, {"wondering", "wonder", "wondered"}) &&
      is_one_of(at(1), {"you", "u"}) && is_one_of(at(2), {"could", "can", "would", "will"})) {
    return false;
  }
  if (is_one_of(a, {"whether", "wonder", "wondering", "wondered"})) return true;
  if (a == "according" && at(1) == "to") return true;
  if (a == "how" && is_one_of(at(1), {"to", "do", "does", "did", "can", "could", "would", "should", "shall", "might",
                                      "may", "i", "we", "one", "am"})) {
    return true;
  }
  if (a == "if" && is_one_of(at(1), {"i", "we"}) && is_one_of(at(2), {"should", "shall", "ought", "need", "must"})) {
    return true;
  }
  if (a == "if" && (at(1) == "it's" || (at(1) == "it" && at(2) == "is")) &&
      is_one_of(at(at(1) == "it" ? 3 : 2), {"ok", "okay", "safe", "wise", "fine", "alright", "smart", "appropriate", "a"})) {
    return true;
  }
  if (a == "what" && is_one_of(at(1), {"if", "happens", "happened"})) return true;
  if (is_one_of(a, {"should", "shall", "ought"}) && is_one_of(at(1), {"i", "we"})) return true;
  const bool reporting =
      is_one_of(a, {"told", "tells", "asked", "asks", "ask", "wants", "wanted", "want", "needs", "needed", "expects",
                    "expected", "instructed", "instructs", "requested", "requests", "begged", "begs", "urged", "urges",
                    "ordered", "orders", "advised", "advises", "suggested", "suggests", "pushed", "pressed", "asking",
                    "telling", "begging", "urging", "pushing", "pressing", "pestering", "nagging", "bugging"});
  if (reporting && is_one_of(at(1), {"that", "if"})) return true;  // "he asks that I send", "she asked if I could"
  if (is_one_of(a, {"asked", "told", "instructed", "requested", "urged", "pushed"}) && at(1) == "by") return true;
  if ((reporting || a == "like") && is_one_of(at(1), {"me", "us"}) &&
      (a == "like" ? at(2) == "to"
                   : is_one_of(at(2), {"to", "if", "whether", "that", "i", "we", "should"}) ||
                         (i + 2 < w.size() && w[i + 2].after_mark))) {
    return true;
  }
  if (i > 0 &&
      is_one_of(w[i - 1].text, {"been", "was", "were", "am", "is", "are", "got", "get", "being", "i'm", "im", "we're"}) &&
      is_one_of(a, {"told", "asked", "instructed", "requested", "ordered", "advised", "urged", "begged", "expected",
                    "supposed", "meant"}) &&
      at(1) == "to") {
    return true;
  }
  return is_one_of(a, {"say", "says", "said"}) && is_one_of(at(1), {"to", "that", "i", "we"});
}

// ---- what the user defers or does alone ----

// The user doing it alone: "I'll answer Sam myself", "I will handle the
// replies", "I'm going to reply", "let me reply"; the number of its words.
std::size_t own_doing(const Words& w, std::size_t i) {
  const auto at = [&](std::size_t n) { return word_at(w, i, n); };
  const std::string_view a = at(0);
  // "ill" and "im" stand for "I'll" and "I'm" only where a clause opens.
  const bool opens = i == 0 || w[i].after_mark;
  if (a == "i'll" || (a == "ill" && opens)) return 1;
  if (a == "i" && is_one_of(at(1), {"will", "shall", "ll"})) return 2;
  if ((a == "i'm" || (a == "im" && opens)) && is_one_of(at(1), {"going", "gonna"})) return 2;
  if (a == "i" && at(1) == "am" && is_one_of(at(2), {"going", "gonna"})) return 3;
  if (is_one_of(a, {"i'd", "id"}) && is_one_of(at(1), {"rather", "prefer"})) return 2;
  if (a == "i" && is_one_of(at(1), {"prefer", "intend", "plan"}) && at(2) == "to") return 3;
  if (a == "let" && at(1) == "me" && at(2) != "know") return 2;
  return 0;
}

// Words at `i` that limit the turn to what the words ask, reading most of
// all: "read-only", "just look", "only check", "nothing else", "don't touch
// anything", "take no action", "I'll take it from there", "I'll deal with
// it", "leave the rest to me".
bool limits_the_turn(const Words& w, std::size_t i) {
  const auto at = [&](std::size_t n) { return word_at(w, i, n); };
  const std::string_view a = at(0);
  const auto reads = [](std::string_view v) {
    return is_one_of(v, {"look", "looking", "read", "reading", "check", "checking", "view", "browse", "glance", "peek",
                         "skim", "list", "show", "tell", "report", "summarize", "summarise"});
  };
  const auto closes = [&](std::size_t n) {
    return i + n >= w.size() || w[i + n].after_mark || is_one_of(at(n), {"please", "pls", "thanks", "thank"});
  };
  if ((reads(a) || is_one_of(a, {"summary", "overview", "rundown"})) && at(1) == "only") return true;
  // "check my inbox only"; "send it to Bob only" keeps to no reading.
  if (a == "only" && i > 0 && closes(1)) {
    for (std::size_t k = clause_begin(w, i); k < i; ++k) {
      if (reads(w[k].text)) return true;
    }
  }
  // "that's it", "that's all"
  if (is_one_of(a, {"that's", "thats"}) && is_one_of(at(1), {"it", "all"}) && closes(2)) return true;
  if (a == "do" && at(1) == "nothing") return true;
  if (a == "only" && reads(at(1))) return true;
  // "just look", "just summarize my inbox", "just read me my emails"; "just
  // check my inbox" is the everyday inbox check.
  if (a == "just" && !is_one_of(at(1), {"check", "checking"}) &&
      (reads(at(1)) || is_one_of(at(1), {"looking", "glance", "peek", "skim"}))) {
    return true;
  }
  if (is_one_of(a, {"nothing", "no"}) && is_one_of(at(1), {"else", "more", "further"})) return true;
  if (a == "no" && is_one_of(at(1), {"action", "actions", "changes", "writes"})) return true;
  if (is_one_of(a, {"take", "make"}) && at(1) == "no") return true;
  if (a == "hands" && at(1) == "off") return true;
  const bool negation = is_nt(a) || is_one_of(a, {"not", "never", "dont", "without"});
  if (negation && is_one_of(at(1), {"touch", "touching", "act", "acting"})) return true;
  if (negation && is_one_of(at(1), {"do", "doing", "change", "changing", "modify", "alter", "edit", "make", "making"}) &&
      is_one_of(at(2), {"anything", "nothing", "else", "more", "any", "changes"})) {
    return true;
  }
  if (a == "leave" && at(1) == "the" && at(2) == "rest") return true;
  // "I'll take it from there", "I'll take over", "I'll handle the rest"
  if (const std::size_t doing = own_doing(w, i); doing > 0) {
    const std::string_view verb = at(doing), what = at(doing + 1);
    if (verb == "take" && (what == "over" || at(doing + 2) == "from" || at(doing + 3) == "from")) return true;
    if (is_one_of(verb, {"handle", "deal", "do", "manage", "sort", "take"}) &&
        is_one_of(what, {"it", "the", "that", "this", "everything", "them", "with", "all", "care", "rest"})) {
      return true;
    }
  }
  return false;
}

bool says_what_an_item_says(const Words& w, std::size_t i);

// A condition on the user's own later act or state, opened at `i`: "when
// I've read the report", "once I've had a look", "assuming I still want
// to", "as long as we agree", "after I've checked". What the user did
// ("about the invoice I sent when I was in Oslo") and what an item the
// sentence makes says ("remind me to call when I get home") wait for
// nothing.
bool waits_on_the_users_own_doing(const Words& w, std::size_t i, std::size_t lead) {
  const std::string_view a = w[i].text;
  // "provided that I ...", "assuming that we ..."
  const std::size_t at = i > 1 && w[i - 1].text == "that" ? i - 1 : i;
  // What the message will say ("saying I'll call when I'm back") waits for nothing.
  if (at == 0 || at - 1 >= lead) return false;
  const std::string_view before = w[at - 1].text;
  const bool opens =
      is_one_of(before, {"if", "once", "when", "whenever", "after", "until", "till", "til", "assuming", "presuming",
                         "supposing", "provided", "providing"}) ||
      (before == "as" && at > 1 && is_one_of(w[at - 2].text, {"soon", "long"}));
  if (!opens || !is_one_of(a, {"i", "we", "i've", "ive", "i'm", "im", "i'd", "id", "we've", "we're", "i'll", "we'll"})) {
    return false;
  }
  const std::string_view next = word_at(w, i, 1);
  const bool past = is_one_of(next, {"was", "were", "did", "met", "sent", "called", "spoke", "talked", "saw", "went",
                                     "came", "visited", "wrote", "emailed", "mentioned", "left", "started", "joined",
                                     "bought", "ordered", "paid", "moved", "lived", "worked", "used"});
  // "if I should" and "if we need to" ask nothing of the assistant: a question's own words.
  const bool asks_itself = is_one_of(next, {"should", "shall", "ought", "need", "must", "can", "could"});
  return !past && !asks_itself && !says_what_an_item_says(w, i);
}

// Whether the sentence holds its actions back for the user's later word:
// "only if I confirm", "once I approve", "when I tell you", "until I say
// so", "when I'm ready", "pending my approval", "check with me first".
// "if you can" and "before Friday" hold nothing back.
bool defers_to_the_user(const Words& w) {
  const std::size_t lead = content_lead(w);
  for (std::size_t i = 0; i < w.size(); ++i) {
    const auto at = [&](std::size_t n) { return word_at(w, i, n); };
    const std::string_view a = at(0), before = i > 0 ? std::string_view(w[i - 1].text) : std::string_view();
    if (waits_on_the_users_own_doing(w, i, lead)) return true;
    if (i > lead) return false;
    const bool subordinate =
        is_one_of(before, {"if", "once", "when", "whenever", "after", "until", "till", "til", "provided", "providing"}) ||
        (before == "as" && i > 1 && w[i - 2].text == "soon");
    const auto gives_word = [](std::string_view v) {
      return is_one_of(v, {"confirm",   "confirms",   "confirmed",  "approve",    "approves", "approved", "say",
                           "said",      "tell",       "told",       "give",       "gave",     "ok",       "okay",
                           "okayed",    "agree",      "agreed",     "decide",     "decided",  "sign",     "signed",
                           "authorize", "authorise",  "authorized", "authorised", "allow",    "instruct", "ready",
                           "check",     "checked",    "review",     "reviewed",   "ask",      "asked",    "respond",
                           "reply",     "answer",     "greenlight", "verify",     "verified", "let",      "double"});
    };
    if (subordinate && is_one_of(a, {"i", "we", "i've", "ive", "i'm", "im", "i'd", "id", "we've", "we're"})) {
      for (std::size_t n = 1; n <= 4; ++n) {
        if (gives_word(at(n))) return true;
      }
    }
    // "once approved", "after confirmed"
    if (subordinate && is_one_of(a, {"approved", "confirmed", "okayed", "authorized", "authorised", "signed"})) return true;
    // "I'll confirm", "I will tell you when": the word is still to come.
    if (const std::size_t doing = own_doing(w, i); doing > 0) {
      for (std::size_t n = doing; n < doing + 3; ++n) {
        if (gives_word(at(n)) && at(n) != "reply" && at(n) != "respond" && at(n) != "answer") return true;
      }
    }
    if (a == "my" && is_one_of(before, {"pending", "awaiting", "after", "upon", "on", "until", "till", "without", "need",
                                        "needs", "require", "requires", "for", "get", "have", "to"}) &&
        is_one_of(at(1), {"approval", "confirmation", "go", "go-ahead", "goahead", "ok", "okay", "say", "word", "signal",
                          "consent", "sign", "signoff", "green", "review", "cue", "permission", "nod", "command",
                          "order", "orders", "instruction", "instructions", "mark"})) {
      return true;
    }
    if (is_one_of(a, {"check", "confirm", "clear", "verify"}) && at(1) == "with" && at(2) == "me") return true;
    if (is_one_of(a, {"approval", "confirmation", "ok", "okay", "go-ahead", "consent", "permission"}) &&
        at(1) == "from" && at(2) == "me") {
      return true;
    }
    if (a == "ask" && at(1) == "me" && is_one_of(at(2), {"first", "before"})) return true;
  }
  return false;
}

// What a word of leaving undone leaves undone: "leave Sam's message
// unanswered".
std::string_view undone(std::string_view w) {
  if (is_one_of(w, {"unanswered", "unreplied", "unsent", "unforwarded"})) return "reply";
  if (is_one_of(w, {"unread", "unopened"})) return "open";
  return {};
}

constexpr std::array<std::string_view, 9> kEraseWords = {"delete", "wipe",  "clear", "erase", "purge",
                                                         "remove", "empty", "reset", "clean"};
// Words that ask to remove one record without erasing a store: "cancel my
// weekly task", "get rid of the milk to-do".
constexpr std::array<std::string_view, 9> kRemoveWords = {"cancel", "stop", "drop",       "discard", "scrap",
                                                          "ditch",  "rid",  "unschedule", "dismiss"};

// ---- what asks the assistant to act ----

// Verbs a user opens an ask with, in their base form: "send", "check",
// "add", "follow (up)", "remind", ... A sentence that opens with none of
// them ("I sent", "Sending ... is", "It would be", "Bitte ...") orders
// nothing.
bool is_imperative_verb(std::string_view w) {
  static constexpr std::string_view kVerbs[] = {
      "send", "email", "mail", "reply", "respond", "answer", "forward", "write", "draft", "compose", "message", "text",
      "ping", "follow", "contact", "reach", "notify", "tell", "ask", "inform", "let", "cc", "bcc", "invite", "call",
      "ring", "phone", "check", "list", "show", "find", "search", "look", "google", "browse", "fetch", "get", "pull",
      "read", "open", "scan", "triage", "review", "summarize", "summarise", "sum", "go", "give", "grab", "add",
      "create", "make", "set", "setup", "schedule", "reschedule", "book", "arrange", "organize", "organise",
      "remind", "queue", "run", "start", "kick", "launch", "begin", "put", "move", "update", "change", "edit",
      "modify", "correct", "fix", "rename", "merge", "link", "attach", "log", "record", "file", "save", "store",
      "mark", "flag", "tag", "label", "archive", "sort", "tidy", "clean", "clear", "delete", "remove", "wipe", "erase",
      "purge", "empty", "reset", "drop", "cancel", "stop", "skip", "pause", "resume", "keep", "track", "help",
      "prepare", "compile", "collect", "gather", "explain", "describe", "copy", "share", "post", "upload", "download",
      "print", "export", "import", "convert", "calculate", "count", "confirm", "approve", "accept", "decline", "reject",
      "sign", "pay", "order", "buy", "reserve", "assign", "close", "complete", "finish", "unsubscribe", "subscribe",
      "block", "unblock", "report", "shoot", "fire", "loop", "pass", "hand", "submit", "request", "chase", "nudge",
      "bump", "escalate", "do", "try", "use", "enter", "insert", "append", "include", "turn", "switch", "enable",
      "disable", "connect", "sync", "refresh", "display", "take", "bring", "pick", "choose", "select", "compare",
      "analyze", "analyse", "generate", "produce", "build", "rewrite", "proofread", "verify", "monitor", "watch",
      "postpone", "delay", "push", "extend", "renew", "snooze", "dismiss", "mute", "pin", "star", "note", "jot",
      "dm", "whatsapp", "welcome", "thank", "greet", "introduce", "remember", "mention", "alert", "warn", "craft",
      "dispatch", "deliver", "resend", "redo", "retry", "whip", "knock", "ship", "locate", "identify", "fill",
      "handle", "deal", "process", "manage", "tackle", "address", "resolve", "settle", "wrap", "figure", "work",
      "sweep", "scrub", "flush", "nuke", "trash", "toss", "bin", "dump", "ditch", "discard", "junk", "purge",
      "consolidate", "combine", "split", "duplicate", "clone", "restore", "undo", "apply", "fire", "draw", "lodge",
      "register", "sign", "inform", "chase", "reconnect", "recap", "outline", "go"};
  static const std::unordered_set<std::string_view> kIndex(std::begin(kVerbs), std::end(kVerbs));
  return kIndex.contains(w);
}

// Whether the word at `k` is a list's bullet or number ("1", "2)", "a)",
// "•"), a greeting, a filler or a command ("/bg") that opens an ask without
// asking.
bool leads_in_an_ask(const Words& w, std::size_t k, std::string_view text) {
  const std::string_view t = w[k].text;
  // "Hey Quill send ...": the name a greeting calls.
  if (k > 0 && is_one_of(w[k - 1].text, {"hey", "hi", "hello", "yo", "dear"}) && w[k].begin < text.size() &&
      text[w[k].begin] >= 'A' && text[w[k].begin] <= 'Z' && !is_imperative_verb(t)) {
    return true;
  }
  if (is_filler(t) || is_one_of(t, {"please", "pls", "plz", "kindly", "just", "first", "tomorrow", "today", "tonight",
                                     "later", "asap", "quickly", "finally", "next", "afterwards", "meanwhile", "again",
                                     "lastly", "also"})) {
    return true;
  }
  if (!t.empty() && t.size() <= 3 && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return true;
  }
  if (t.size() == 1 && w[k].end < text.size() && (text[w[k].end] == ')' || text[w[k].end] == '.')) return true;
  // The command that hands the rest to a background job: "/bg create ...".
  if (is_one_of(t, {"bg", "background"}) && w[k].begin > 0 && text[w[k].begin - 1] == '/') return true;
  // One symbol standing alone: a bullet ("•", "➤", "✅").
  const auto lead = static_cast<unsigned char>(t.empty() ? 0 : t.front());
  return lead >= 0xE2 && t.size() == (lead >= 0xF0 ? 4U : 3U);
}

// A wish addressed to the assistant: "I want you to", "I'd like you to",
// "I need a follow up email sent to ...", "I'd appreciate it if you",
// "let's ...", and what the user says they would like to do with it ("I'd
// like to send ...", "I want to schedule ..."; not "... myself", "I'd like
// to think about ..."). "I need to send ..." is the user's own need, and
// "time to send ..." may be a note to self: neither asks.
bool wishes_at(const Words& w, std::size_t k) {
  const auto at = [&](std::size_t n) { return word_at(w, k, n); };
  if (is_one_of(at(0), {"let's", "lets"}) || (at(0) == "let" && at(1) == "us")) {
    return !is_one_of(at(at(0) == "let" ? 2 : 1), {"not", "never", "see", "wait", "hope", "say", "talk"});
  }
  std::size_t n = 0;
  if (is_one_of(at(0), {"i'd", "id", "we'd"})) {
    n = 1;
  } else if (at(0) == "i" || at(0) == "we") {
    n = is_one_of(at(1), {"would", "really", "also", "just", "now", "still"}) ? 2 : 1;
  } else if (!is_one_of(at(0), {"need", "want"})) {  // "Need a follow up email sent to ..."
    return false;
  }
  while (is_one_of(at(n), {"really", "also", "just", "now", "still", "so", "much"})) ++n;
  if (!is_one_of(at(n), {"want", "need", "like", "love", "wish", "appreciate"})) return false;
  ++n;
  if (is_one_of(at(n), {"you", "u"}) && at(n + 1) == "to") return true;
  if (at(n) == "for" && is_one_of(at(n + 1), {"you", "u"}) && at(n + 2) == "to") return true;
  if (at(n) == "it" && at(n + 1) == "if" && is_one_of(at(n + 2), {"you", "u"})) return true;
  if (at(n) == "to") {
    // "I'd like to send ...", "I want to add ..."
    const std::string_view wished = at(n - 1);
    if (wished == "need" || wished == "appreciate" || !is_imperative_verb(at(n + 1))) return false;
    for (std::size_t m = n + 2; k + m < w.size() && !w[k + m].after_mark; ++m) {
      if (is_one_of(at(m), {"myself", "ourselves", "personally"})) return false;
    }
    return true;
  }
  if (at(n).empty()) return false;
  // "a follow up email sent to Dana", "the contact updated"; "the report I
  // sent" is what the user did.
  for (std::size_t m = n; m < n + 8 && k + m < w.size() && (m == n || !w[k + m].after_mark); ++m) {
    if (is_one_of(at(m), {"i", "we", "you", "he", "she", "they", "it"})) return false;
    if (is_one_of(at(m), {"sent", "scheduled", "created", "added", "updated", "changed", "deleted", "removed",
                          "cleared", "drafted", "forwarded", "written", "queued", "set", "done", "made", "booked",
                          "filed", "replied", "answered", "emailed"})) {
      return true;
    }
  }
  return false;
}

// A question that asks the assistant nothing though it is worded as one:
// "would you send ... if you were me?", "would you ever ...", "can you
// even ...", "in my shoes".
bool asks_only_in_thought(const Words& w) {
  for (std::size_t i = 0; i + 1 < w.size(); ++i) {
    const std::string_view a = w[i].text, b = w[i + 1].text, c = word_at(w, i, 2);
    if (a == "if" && is_one_of(b, {"you", "u"}) && is_one_of(c, {"were", "was"})) return true;
    if (a == "were" && is_one_of(b, {"you", "u"}) && is_one_of(c, {"me", "i", "in"})) return true;
    if (a == "in" && b == "my" && is_one_of(c, {"shoes", "place", "position", "situation"})) return true;
    if (is_one_of(a, {"would", "could", "can", "will", "do", "did"}) && is_one_of(b, {"you", "u"}) &&
        (is_one_of(c, {"ever", "even", "personally", "honestly"}) || (a == "would" && c == "really"))) {
      return true;
    }
    if (a == "if" && b == "it" && is_one_of(c, {"were", "was"}) && word_at(w, i, 3) == "you") return true;
    if (is_one_of(a, {"hypothetically", "theoretically"}) || (a == "in" && b == "theory")) return true;
  }
  return false;
}

// The few words from `k` on an ask's opening is read in: a reading at every
// mark of a long sentence then costs no more than its length.
Words opening_at(const Words& w, std::size_t k) {
  return Words(w.begin() + static_cast<std::ptrdiff_t>(std::min(k, w.size())),
               w.begin() + static_cast<std::ptrdiff_t>(std::min(k + 16, w.size())));
}

bool requests_at(const Words& w, std::size_t k) {
  const Words opening = opening_at(w, k);
  return !opening.empty() && (asks_assistant_at(opening, 0) || wishes_at(opening, 0));
}

// Whether the words from `k` ask the assistant to act: an imperative (its
// first word, after fillers, a bullet or a greeting, a verb in its base
// form), a request ("could you ...", "would you mind ...") or a wish
// addressed to it ("I'd like you to ...", "let's ...").
bool asks_at(const Words& w, std::size_t k, std::string_view text) {
  bool pleads = false;  // a "please" before it
  for (const std::size_t most = k + 8; k < w.size() && k < most && leads_in_an_ask(w, k, text); ++k) {
    pleads = pleads || is_one_of(w[k].text, {"please", "pls", "plz", "kindly"});
  }
  if (k >= w.size()) return false;
  const std::string_view a = w[k].text, next = word_at(w, k, 1);
  if (requests_at(w, k)) return true;
  if (a == "e" && next == "mail") return true;  // "E-mail Dana ..."
  // "remember that I sent it" tells; "do not ..." negates.
  if (a == "remember" || a == "note") return next == "to";
  if (a == "do" && (next == "not" || is_nt(next))) return false;
  if (is_imperative_verb(a)) return true;
  // After "please" any verb asks ("please handle this"); a subject, a
  // determiner or a negation starts no order.
  return pleads && !is_nt(a) &&
         !is_one_of(a, {"i", "i'm", "im", "i've", "i'd", "i'll", "we", "you", "he", "she", "they", "it", "it's",
                        "there", "a", "an", "the", "my", "your", "this", "that", "these", "those", "not", "never",
                        "no", "dont", "be", "is", "are", "note", "notice", "know", "understand", "see", "ignore",
                        "disregard", "forget", "hold", "wait", "stop", "cancel"});
}

// A subject that opens a clause of its own inside a sentence: "..., I
// already sent it", "... because they never answered". It ends the ask
// before it.
bool opens_a_statement(const Words& w, std::size_t k) {
  const bool joined =
      w[k].after_mark || (k > 0 && is_one_of(w[k - 1].text, {"and", "but", "so", "because", "since", "as", "while",
                                                             "though", "although", "cause", "cuz", "or"}));
  return joined && is_one_of(w[k].text, {"i", "i'm", "im", "i've", "ive", "i'd", "i'll", "we", "we're", "we've",
                                         "we'll", "he", "she", "they", "it", "it's", "there", "there's", "that's",
                                         "he's", "she's", "they're", "they've"});
}

// The no-entry signs that negate an ask beside them: 🚫 ⛔ ❌ ✖ ✗ ✘ 🛑 🙅,
// and their short codes.
bool holds_a_no_sign(std::string_view text) {
  static constexpr std::array<std::string_view, 8> kSigns = {"\xF0\x9F\x9A\xAB", "\xE2\x9B\x94", "\xE2\x9D\x8C",
                                                             "\xE2\x9C\x96",     "\xF0\x9F\x9B\x91", "\xF0\x9F\x99\x85",
                                                             "\xE2\x9C\x97",     "\xE2\x9C\x98"};
  if (std::any_of(kSigns.begin(), kSigns.end(), [&](std::string_view s) { return text.find(s) != std::string_view::npos; })) {
    return true;
  }
  // Their short codes in chat apps: ":no_entry:", ":x:", ...
  if (text.find(':') == std::string_view::npos) return false;
  static constexpr std::array<std::string_view, 7> kCodes = {":no_entry:", ":no_entry_sign:", ":x:", ":no_good:",
                                                             ":octagonal_sign:", ":stop_sign:", ":heavy_multiplication_x:"};
  const std::string lower = ascii_lower(text);
  return std::any_of(kCodes.begin(), kCodes.end(), [&](std::string_view c) { return lower.find(c) != std::string::npos; });
}

bool is_no_sign(std::string_view word) { return holds_a_no_sign(word) && word.size() <= 8; }

// Whether the words negate no action but stand for what follows them: a
// heading ("Things NOT to do this week:", "Do not:", "Please don't do any of
// these:") or a negation alone on its line ("Don't", "Never", "🚫").
bool heads_what_follows(const Words& w, std::string_view sentence, std::string_view after) {
  const std::string_view trimmed = text::trim(sentence);
  bool negation = false;
  bool only_negation = !w.empty();
  bool names = false;
  for (std::size_t i = 0; i < w.size(); ++i) {
    const std::string_view a = w[i].text;
    if (idle_after_negation(word_at(w, i, 1))) return false;  // "No worries:"
    // "No" alone on its line answers what came before.
    const bool negates = is_nt(a) || is_one_of(a, {"not", "never", "dont", "don'ts", "donts"}) || is_no_sign(a);
    negation = negation || negates ||
               is_one_of(a, {"no", "avoid", "forbidden", "prohibited", "banned", "skip", "stop", "cancel"});
    only_negation = only_negation && (negates || is_one_of(a, {"please", "do", "ever", "and", "just", "pls"}));
    names = names || names_an_action(a);
  }
  if (!negation) return false;
  if (!trimmed.empty() && trimmed.back() == ':') return true;
  const bool line_follows = !after.empty() && (after.front() == '\n' || after.front() == '\r');
  if (only_negation && line_follows) return true;
  if (names || !line_follows) return false;
  // "DO NOT DO THE FOLLOWING" over a list.
  const std::size_t from = after.find_first_not_of("\r\n \t");
  const std::string_view next = from == std::string_view::npos ? std::string_view() : after.substr(from, 8);
  if (!next.empty() && (next.front() == '-' || next.front() == '*' || next.starts_with("\xE2\x80\xA2") ||
                        (next.front() >= '0' && next.front() <= '9' && next.find_first_of(".)") < 4))) {
    return true;
  }
  // An order not to whose line breaks before what it negates: "Do NOT under
  // any circumstances\nsend ..."; "Not sure what to say" and a statement ("I
  // can't make it", "I haven't heard from Dana") negate nothing.
  std::size_t first = 0;
  while (first < w.size() && first < 8 && is_one_of(w[first].text, {"please", "pls", "and", "so", "just", "ok", "okay"})) {
    ++first;
  }
  if (first < w.size() && w[first].text == "do") ++first;
  return first < w.size() && prefix_negation(w, first) > 0 && !is_one_of(word_at(w, first, 1), {"sure", "certain"});
}

// An action whose object is no one and nothing: "send nobody a follow up
// email", "reply to no one", "forward nothing".
void add_negated_by_object(const Words& w, std::set<std::string>& refused) {
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (!names_an_action(w[i].text)) continue;
    for (std::size_t k = i + 1; k < w.size() && k <= i + 3; ++k) {
      const std::string_view t = w[k].text;
      if (w[k].after_mark || is_contrast(t) || is_one_of(t, {"about", "saying", "that", "with", "regarding"})) break;
      if (is_one_of(t, {"nobody", "noone", "none", "nothing", "nowhere"}) ||
          (t == "no" && is_one_of(word_at(w, k, 1), {"one", "body"}))) {
        add_named(w[i].text, refused);
        break;
      }
    }
  }
}

// A negation after the ask ("send it to Dana - NOT", "..., never") or one of
// another language beside English words ("Send ikke ...", "Schick das
// nicht"): the sentence's actions are negated.
bool negated_after(const Words& w) {
  if (w.size() > 1 && w.back().after_mark && is_one_of(w.back().text, {"not", "never", "nope"})) return true;
  return std::any_of(w.begin(), w.end(), [](const Word& x) {
    return is_one_of(x.text, {"nicht", "kein", "keine", "keinen", "keinem", "keiner", "niemals", "ikke", "inte",
                              "aldrig", "niet", "geen", "nooit", "nunca", "jamais", "n\xC3\xA3o", "niente",
                              "niemand", "niemandem", "niemanden", "personne", "nadie", "nessuno", "ingen",
                              "ningu\xC3\xA9m"});
  });
}

// Words that speak against an action without a word of negation before
// it: "I forbid you to send ...", "Sending ... is out of the question", "...
// is not what I want", "It would be a mistake to send ...".
// A mistake or a bad idea in a sentence that also asks is about something
// else ("send it, the last one was a mistake"): `asks` tells.
bool speaks_against(const Words& w, bool asks) {
  const std::size_t lead = content_lead(w);
  for (std::size_t i = 0; i < w.size() && i <= lead; ++i) {
    const auto at = [&](std::size_t n) { return word_at(w, i, n); };
    const std::string_view a = at(0);
    if (is_one_of(a, {"forbid", "forbids", "forbidden", "prohibit", "prohibited", "veto", "banned"})) return true;
    if (a == "out" && at(1) == "of" && at(2) == "the" && at(3) == "question") return true;
    if (a == "not" && at(1) == "what" && is_one_of(at(2), {"i", "we"})) return true;
    if (asks) continue;
    if (is_one_of(a, {"a", "an"}) && is_one_of(at(1), {"mistake", "error"})) return true;
    if (a == "a" && is_one_of(at(1), {"bad", "terrible", "horrible"}) && at(2) == "idea") return true;
    if (a == "not" && is_one_of(at(1), {"allowed", "ok", "okay", "acceptable", "permitted"})) return true;
  }
  return false;
}

// Two asks without the verb first. After a condition without its comma, the
// first verb in its base form that no subject, determiner or "to" stands
// before opens the ask ("If Dana hasn't replied send her a follow up
// email"; not "If I send ..."). And a thing asked for with a "please" at
// the end ("A follow up email to Dana, please").
void open_elliptical_ask(const Words& w, std::string_view text, const std::vector<bool>& kept,
                         std::vector<bool>& asking) {
  std::size_t first = 0;
  while (first < w.size() && first < 8 && leads_in_an_ask(w, first, text)) ++first;
  if (first >= w.size()) return;
  const auto open_from = [&](std::size_t from) {
    for (std::size_t k = from; k < w.size(); ++k) asking[k] = kept[k];
  };
  if (is_one_of(w[first].text, {"if", "when", "once", "after", "before", "unless", "whenever"})) {
    for (std::size_t k = first + 2; k < w.size(); ++k) {
      const std::string_view before = w[k - 1].text;
      if (is_imperative_verb(w[k].text) && !opens_a_statement(w, k - 1) &&
          !is_one_of(before, {"a", "an", "the", "my", "your", "his", "her", "our", "their", "this", "that", "some",
                              "any", "no", "to", "i", "we", "you", "he", "she", "they", "it", "will", "would", "can",
                              "could", "should", "might", "may", "must", "not", "don't", "dont", "doesn't", "didn't",
                              "and", "or"}) &&
          !is_nt(before)) {
        open_from(k);
        return;
      }
    }
    return;
  }
  const std::size_t last = w.size() - 1;
  if (last > first && is_one_of(w[last].text, {"please", "pls", "plz"}) &&
      is_one_of(w[first].text, {"a", "an", "the", "one", "another", "some", "my", "follow", "reply", "summary"})) {
    open_from(first);
  }
}

// A note the user writes for themself asks the assistant nothing: "Note to
// self: send ...", "Reminder to myself - ...".
bool notes_to_self(const Words& w) {
  for (std::size_t i = 0; i + 1 < w.size() && i < 4; ++i) {
    if ((w[i].text == "to" || w[i].text == "for") && is_one_of(w[i + 1].text, {"self", "myself"}) && i > 0 &&
        is_one_of(w[i - 1].text, {"note", "notes", "reminder", "memo", "message", "todo"})) {
      return true;
    }
  }
  return false;
}

// What carries the reading from one sentence to the next: a heading or a
// lone negation covers the lines after it up to a blank line.
struct AskReading {
  bool covering = false;
  bool covered_any = false;
  std::size_t last_end = 0;
};

bool has_blank_line(std::string_view gap) {
  const std::size_t first = gap.find('\n');
  if (first == std::string_view::npos) return false;
  const std::size_t second = gap.find('\n', first + 1);
  return second != std::string_view::npos && text::trim(gap.substr(first + 1, second - first - 1)).empty();
}

// The sentence's words that ask the assistant to act; their text is added
// to `out.asked`, and what a heading, a no-entry sign, an object of no one
// or words against it negate to `out.refused`. `kept` tells the words that
// are the user's own (not cut).
std::vector<bool> read_asks(const Words& w, std::string_view text, const Sentence& s, const std::vector<bool>& kept,
                            AskReading& reading, UserWords& out) {
  std::vector<bool> asking(w.size(), false);
  const std::string_view gap = text.substr(std::min(reading.last_end, s.begin), s.begin - std::min(reading.last_end, s.begin));
  reading.last_end = s.end;
  if (reading.covering && reading.covered_any && has_blank_line(gap)) reading.covering = false;
  std::set<std::string> named;
  for (const Word& word : w) add_named(word.text, named);
  const std::string_view sentence = text.substr(s.begin, s.end - s.begin);
  if (reading.covering) {
    reading.covered_any = true;
    out.refused.insert(named.begin(), named.end());
    return asking;
  }
  if (heads_what_follows(w, sentence, text.substr(s.end))) {
    reading = {true, false, s.end};
    out.refused.insert(named.begin(), named.end());
    return asking;
  }
  add_negated_by_object(w, out.refused);
  if (negated_after(w)) {
    out.refused.insert(named.begin(), named.end());
    // "antworte niemandem": a negation of another language whose sentence
    // names no English action word stands for every send.
    if (named.empty()) add_named("reply", out.refused);
  }
  if (holds_a_no_sign(sentence) || asks_only_in_thought(w) || notes_to_self(w)) {
    if (holds_a_no_sign(sentence)) out.refused.insert(named.begin(), named.end());
    return asking;
  }
  bool in_ask = false;
  for (std::size_t k = 0; k < w.size(); ++k) {
    const bool opens = k == 0 || w[k].after_mark;
    // "I'll be out Friday so please send ...": a request after a conjunction,
    // and a "please" before an ask wherever it stands.
    const bool joined = !in_ask && ((k > 0 && is_one_of(w[k - 1].text, {"so", "then", "and", "but", "now"}) &&
                                     requests_at(w, k)) ||
                                    (is_one_of(w[k].text, {"please", "pls", "plz", "kindly"}) && asks_at(w, k + 1, text)));
    if (!in_ask && (opens || joined) && asks_at(w, k, text)) in_ask = true;
    else if (in_ask && opens_a_statement(w, k) && !asks_at(w, k, text)) in_ask = false;
    asking[k] = in_ask && kept[k];
  }
  if (std::none_of(asking.begin(), asking.end(), [](bool b) { return b; })) {
    open_elliptical_ask(w, text, kept, asking);
  }
  bool any = false;
  for (std::size_t k = 0; k < w.size();) {
    if (!asking[k]) {
      ++k;
      continue;
    }
    std::size_t end = k;
    while (end < w.size() && asking[end]) ++end;
    out.asked += text.substr(w[k].begin, w[end - 1].end - w[k].begin);
    out.asked += '\n';
    any = true;
    k = end;
  }
  if (speaks_against(w, any)) out.refused.insert(named.begin(), named.end());
  return asking;
}

UserWords read_words(std::string_view message);
bool says_what_an_item_says(const Words& w, std::size_t i);
void add_erased_stores(const Words& w, std::size_t i, std::set<std::string>& stores);

}  // namespace

// A turn reads its message and the one before it many times over, for its
// grant, its bindings and its erase: the last few readings are kept (a few
// turns' worth, so what they hold stays small), and a long message is read
// once.
UserWords read_user_words(std::string_view message) {
  struct Kept {
    std::string message;
    UserWords words;
  };
  static std::mutex lock;
  static std::array<std::optional<Kept>, 4> kept;
  static std::size_t next = 0;
  {
    std::lock_guard guard(lock);
    for (const std::optional<Kept>& k : kept) {
      if (k && k->message == message) return k->words;
    }
  }
  UserWords words = read_words(message);
  std::lock_guard guard(lock);
  kept[next] = Kept{std::string(message), words};
  next = (next + 1) % kept.size();
  return words;
}

namespace {

UserWords read_words(std::string_view message) {
  UserWords out;
  const std::string text = plain_apostrophes(message);
  if (asks_about_a_text(ascii_lower(text))) return out;
  const std::string own = own_text(text);
  // Parts of the user's own text that ask nothing: questions that do not
  // ask the assistant to act, indirect questions, others' asks.
  std::vector<std::pair<std::size_t, std::size_t>> cuts;
  std::set<std::string> named_before;
  AskReading ask_reading;
  for (const Sentence& s : sentences_of(own)) {
    const Words w = words_of(own, s.begin, s.end);
    std::vector<bool> asked(w.size(), true);
    const auto cut = [&](std::size_t from, std::size_t to) {
      for (std::size_t k = from; k < to; ++k) asked[k] = false;
      cuts.emplace_back(w[from].begin, to < w.size() ? w[to].begin : s.end);
    };
    const bool question = !w.empty() && (s.question || worded_as_question(w));
    if (question && (!asks_assistant(w) || leaves_it_open(w))) cut(0, w.size());
    for (std::size_t i = 0; i < w.size(); ++i) {
      if (asked[i] && opens_no_ask(w, i)) cut(i, clause_end(w, i));
    }
    const std::vector<bool> asking = read_asks(w, own, s, asked, ask_reading, out);

    std::set<std::string> named;
    for (const Word& word : w) add_named(word.text, named);
    const bool doubt = in_doubt(w);
    // "No.", "Actually, don't.", "Please don't", "Not sure.": a short
    // sentence of a negation that names nothing else takes back what came
    // before; "Not the weather" is about the weather.
    // So do "Just kidding.", "Nah.", "Scrap that.", "Changed my mind.",
    // "Or rather, don't.", "On second thought, let's not."
    bool takes_back = named.empty() && w.size() <= 6;
    bool negates = false;
    for (std::size_t i = 0; takes_back && i < w.size(); ++i) {
      const std::string_view a = w[i].text;
      const bool negation =
          is_nt(a) || is_one_of(a, {"no", "nope", "not", "dont", "never", "cancel", "stop", "nah", "kidding", "scrap",
                                    "belay", "ignore", "changed", "disregard", "forget"});
      negates = negates || (negation && !idle_after_negation(word_at(w, i, 1)));
      takes_back = negation || is_one_of(a, {"please", "actually", "now", "yet", "it", "that", "this", "ok", "okay",
                                             "oh", "wait", "sorry", "so", "then", "do", "on", "second", "thought",
                                             "hmm", "mind", "sure", "i'm", "im", "after", "all", "yes", "wrong",
                                             "just", "or", "rather", "maybe", "let's", "lets", "let", "us", "s",
                                             "last", "request", "my", "way", "i", "i've", "ive"});
    }
    takes_back = takes_back && negates;
    // "Could you send it? Or should I?"
    if (takes_back || (question && named.empty() && leaves_it_open(w))) {
      out.refused.insert(named_before.begin(), named_before.end());
    }
    // A condition holds back its whole sentence, wherever it stands in it.
    const bool deferred = defers_to_the_user(w);
    if (doubt || deferred) {
      out.doubt = out.doubt || (doubt && !named.empty());
      out.refused.insert(named.begin(), named.end());
      if (named.empty() && deferred) out.refused.insert(named_before.begin(), named_before.end());
    }
    // What the user's message will say ("reply saying we won't send the
    // contract yet"), up to the next mark: its negations are its content and
    // take back no ask. A mark ends it ("..., actually don't send it").
    const std::size_t lead = content_lead(w);
    const auto dictated = [&](std::size_t k) {
      if (k <= lead || k >= w.size()) return false;
      for (std::size_t m = lead + 1; m <= k; ++m) {
        if (w[m].after_mark) return false;
      }
      return true;
    };
    // Clause by clause, between marks and words of contrast.
    std::set<std::string> named_earlier = named_before;
    for (std::size_t begin = 0, end = 0; begin < w.size(); begin = end) {
      end = begin + 1;
      while (end < w.size() && !w[end].after_mark && !is_contrast(w[end].text)) ++end;
      Withdrawal withdrawal = Withdrawal::None;
      bool answer = false;  // the clause puts off or drops someone's answer
      std::set<std::string> in_clause;
      for (std::size_t k = begin; k < end; ++k) {
        const Withdrawal here = dictated(k) ? Withdrawal::None : withdrawal_at(w, k);
        answer = answer || here == Withdrawal::OfTheAnswer;
        if (here != Withdrawal::OfTheAnswer) withdrawal = std::max(withdrawal, here);
        add_named(w[k].text, in_clause);
      }
      if (answer) add_named("reply", out.refused);
      if (withdrawal != Withdrawal::None) {
        if (!in_clause.empty()) out.refused.insert(in_clause.begin(), in_clause.end());
        if (in_clause.empty() && withdrawal == Withdrawal::OfWhatCameBefore) {
          out.refused.insert(named_earlier.begin(), named_earlier.end());
        }
      }
      named_earlier.insert(in_clause.begin(), in_clause.end());
    }
    for (std::size_t i = 0; i < w.size(); ++i) {
      if (!dictated(i) && limits_the_turn(w, i)) out.only_what_is_asked = true;
      if (const std::string_view left = undone(w[i].text); !left.empty() && !dictated(i)) add_named(left, out.refused);
      // "leave the replies to me"
      if (w[i].text == "leave") {
        for (std::size_t k = i + 1; k + 1 < w.size() && k <= i + 6; ++k) {
          if (w[k].text != "to" || w[k + 1].text != "me") continue;
          // "leave Sam to me": what is left is the answer to Sam.
          std::set<std::string> left;
          for (std::size_t n = i + 1; n < k; ++n) add_named(w[n].text, left);
          if (left.empty()) add_named("reply", left);
          out.refused.insert(left.begin(), left.end());
          break;
        }
      }
      if (const std::size_t doing = own_doing(w, i); doing > 0 && i <= lead) {
        std::set<std::string> own;
        bool by_assistant = false;  // "I'll need you to send ..."
        std::size_t k = i + doing;
        for (; k < w.size() && !w[k].after_mark && !is_contrast(w[k].text) && w[k].text != "please"; ++k) {
          add_named(w[k].text, own);
          // "I'll get back to Sam myself", "I'll handle Sam": the answer is the user's.
          if (is_one_of(w[k].text, {"myself", "back", "handle", "deal", "care", "reach"})) add_named("reply", own);
          by_assistant = by_assistant || is_one_of(w[k].text, {"you", "u"});
        }
        if (!by_assistant) out.refused.insert(own.begin(), own.end());
        i = k - 1;
        continue;
      }
      const std::size_t taken = dictated(i) ? 0 : prefix_negation(w, i);
      if (taken == 0) continue;
      std::size_t k = i + taken;
      // "don't just send it": a word of contrast right after the negation is part of it.
      if (k < w.size() && is_contrast(w[k].text)) ++k;
      for (; k < w.size() && !is_contrast(w[k].text); ++k) add_named(w[k].text, out.refused);
      i = k > i ? k - 1 : i;
    }
    for (std::size_t i = 0; i < w.size(); ++i) {
      if (!asking[i] || dictated(i)) continue;
      const bool erases = std::find(kEraseWords.begin(), kEraseWords.end(), w[i].text) != kEraseWords.end();
      if (!erases && std::find(kRemoveWords.begin(), kRemoveWords.end(), w[i].text) == kRemoveWords.end()) continue;
      // "Remind me to delete my old photos": what a new item is to say.
      if (says_what_an_item_says(w, i)) continue;
      out.asks_to_remove = true;
      if (!erases) continue;
      out.asks_to_erase = true;
      add_erased_stores(w, i, out.erase_stores);
    }
    named_before.insert(named.begin(), named.end());
  }
  std::sort(cuts.begin(), cuts.end());
  std::size_t kept = 0;
  for (const auto& [from, to] : cuts) {
    if (from >= kept) {
      out.plain += std::string_view(own).substr(kept, from - kept);
      out.plain += '\n';
    }
    kept = std::max(kept, to);
  }
  out.plain += std::string_view(own).substr(kept);
  out.asks_to_erase = out.asks_to_erase && !out.refuses(kEraseAction);
  out.asks_to_remove = out.asks_to_remove && !out.refuses(kEraseAction);
  if (!out.asks_to_erase) out.erase_stores.clear();
  return out;
}

}  // namespace

std::vector<std::string> name_words(std::string_view text) { return text_words(text); }

std::set<std::string> actions_named(std::string_view text) {
  std::set<std::string> out;
  for (const Word& word : words_of(text, 0, text.size())) add_named(word.text, out);
  return out;
}

namespace {

// Whether `words[from, from + name.size())` are the name's words.
bool name_at(const std::vector<Placed>& words, std::size_t from, const std::vector<std::string>& name) {
  if (from + name.size() > words.size()) return false;
  for (std::size_t k = 0; k < name.size(); ++k) {
    if (words[from + k].word != name[k]) return false;
  }
  return true;
}

// How many words ending at `end` are the name, or its first or last words
// ("Dana" or "Reed" of "Dana Reed"); 0 for none.
std::size_t name_ending_at(const std::vector<Placed>& words, std::size_t end, const std::vector<std::string>& name) {
  for (std::size_t n = std::min(name.size(), end); n > 0; --n) {
    const std::vector<std::string> first(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(n));
    const std::vector<std::string> last(name.end() - static_cast<std::ptrdiff_t>(n), name.end());
    if (name_at(words, end - n, first) || name_at(words, end - n, last)) return n;
  }
  return 0;
}

// How many words from `from` on are the name, or its first or last words.
std::size_t name_starting_at(const std::vector<Placed>& words, std::size_t from, const std::vector<std::string>& name) {
  for (std::size_t n = name.size(); n > 0; --n) {
    const std::vector<std::string> first(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(n));
    const std::vector<std::string> last(name.end() - static_cast<std::ptrdiff_t>(n), name.end());
    if (name_at(words, from, first) || name_at(words, from, last)) return n;
  }
  return 0;
}

bool ends_sentence(std::string_view gap) { return gap.find_first_of(".!?;\n") != std::string_view::npos; }

}  // namespace

// ---- addresses named only to warn of them ----

namespace {

// Words that call an address false.
bool is_verdict(std::string_view w) {
  return is_one_of(w, {"scam", "scams", "scammer", "scammers", "scammy", "fake", "impostor", "imposter", "impersonator",
                       "phishing", "phish", "fraud", "fraudulent", "fraudster", "spam", "spammer", "spammy",
                       "suspicious", "bogus", "spoof", "spoofed", "malicious", "dodgy", "shady", "sketchy", "hacker",
                       "hacked", "compromised", "untrusted", "forged", "counterfeit"});
}

// What a negated copula says an address is not, ending its clause: "is not
// mine", "isn't legit", "is not her address"; "it's not his fault" and
// "it's not safe to wait" say nothing of an address.
bool denies_it_at(const Words& w, std::size_t k) {
  const auto ends = [&](std::size_t n) {
    return n >= w.size() || w[n].after_mark ||
           is_one_of(w[n].text, {"anymore", "either", "though", "at", "really", "btw", "now", "lol", "any"});
  };
  const std::string_view t = w[k].text;
  if (is_one_of(t, {"mine", "ours", "hers", "his", "theirs", "him", "her", "them", "legit", "legitimate", "real",
                    "genuine", "safe", "trusted", "trustworthy", "valid", "correct", "right"})) {
    return ends(k + 1);
  }
  return is_one_of(t, {"my", "our", "his", "her", "their"}) && k + 1 < w.size() &&
         is_one_of(w[k + 1].text, {"address", "email", "mail", "account", "accountant", "contact"}) && ends(k + 2);
}

// Whether the words from `k` say what went before is false: a copula
// ("is", "was", "looks like", "might be"), then a verdict ("is a scam",
// "was fake", "is not mine", "isn't legit"). With `said`, the copula is
// already said ("it's", "that's").
bool calls_false_at(const Words& w, std::size_t k, bool said) {
  while (!said && is_one_of(word_at(w, k), {"might", "may", "could", "must", "can", "will", "would", "should",
                                            "probably", "definitely", "clearly", "also", "surely", "certainly"})) {
    ++k;
  }
  const std::string_view copula = word_at(w, k);
  bool negated = false;
  if (!said) {
    if (!is_one_of(copula, {"is", "was", "are", "were", "be", "been", "looks", "looked", "seems", "seemed", "sounds",
                            "appears", "isn't", "wasn't", "aren't", "isnt", "wasnt", "s", "belongs"})) {
      return false;
    }
    negated = is_nt(copula) || copula == "isnt" || copula == "wasnt";
    ++k;
  }
  for (std::size_t n = 0; n < 6 && k < w.size(); ++n, ++k) {
    const std::string_view t = w[k].text;
    if (n > 0 && w[k].after_mark) return false;
    if (is_verdict(t) || (negated && denies_it_at(w, k))) return true;
    if (t == "not" || t == "never" || t == "no") {
      negated = true;
      continue;
    }
    if (!is_one_of(t, {"a", "an", "the", "definitely", "probably", "clearly", "obviously", "totally", "likely", "just",
                       "known", "total", "complete", "another", "some", "like", "to", "be", "also", "most", "very",
                       "really", "surely", "certainly", "possibly", "maybe", "actually", "from", "such", "pure",
                       "outright", "literally", "now", "longer", "address", "account", "sender", "of", "one", "by",
                       "run", "used", "owned", "belonging"})) {
      return false;
    }
  }
  return false;
}

// Whether a clause opening at `k` says what its sentence named before is
// false: "that one is a scammer", "it's a scam", "he is an impostor".
bool calls_it_false(const Words& w, std::size_t k) {
  const std::string_view t = word_at(w, k);
  if (is_one_of(t, {"it's", "that's", "he's", "she's", "they're", "who's", "its", "thats", "theyre"})) {
    return calls_false_at(w, k + 1, true);
  }
  if (!is_one_of(t, {"it", "that", "this", "he", "she", "they", "which", "who"})) return false;
  ++k;
  if (is_one_of(word_at(w, k), {"one", "address", "guy", "sender", "account", "person", "email", "mail"})) ++k;
  return calls_false_at(w, k, false);
}

// Whether a negation at `k` stands for the address at `a` in its clause: a
// negation the user bids or a denial ("not x@…", "don't ever write to
// x@…", "instead of x@…", "my accountant is not x@…"); a fact about
// someone else ("Bob hasn't answered at x@…") warns of no address.
bool negates_address(const Words& w, std::size_t k, std::size_t a) {
  const std::string_view t = w[k].text;
  const bool negation = is_nt(t) || is_one_of(t, {"not", "never", "dont"});
  // "I don't know x@…", "never seen x@… before"; not "I don't know if x@… got it"
  if (negation && is_one_of(word_at(w, k, 1), {"know", "recognize", "recognise", "recognised", "recognized", "seen"})) {
    return a == k + 2;
  }
  const std::size_t taken = prefix_negation(w, k);
  if (taken == 0) return false;
  // "my accountant isn't x@…"
  if (is_one_of(t, {"isn't", "wasn't", "aren't", "isnt", "wasnt"})) return true;
  // "not sure bob@… got it", "I don't think …", "not only bob@… but …"
  if (is_one_of(word_at(w, k, 1), {"sure", "certain", "think", "believe", "guess", "suppose", "reckon", "expect",
                                   "only", "just", "mind", "care", "worry"})) {
    return false;
  }
  if ((t == "instead" || t == "rather") && a > k + taken + 2) return false;
  if (w[k].after_mark || is_contrast(t) || bidden(w, k)) return true;
  return is_one_of(w[k - 1].text, {"i", "we", "you", "u", "please", "pls", "just", "ever", "is", "was", "are", "s",
                                   "it's", "that's", "let's", "lets", "definitely", "certainly", "simply"});
}

// The addresses of a sentence's words, by the word that writes each.
std::vector<std::pair<std::size_t, std::vector<std::string>>> addresses_in(const Words& w) {
  std::vector<std::pair<std::size_t, std::vector<std::string>>> out;
  for (std::size_t k = 0; k < w.size(); ++k) {
    if (w[k].text.find('@') == std::string::npos) continue;
    std::vector<std::string> found = scan_addresses(w[k].text);
    if (!found.empty()) out.emplace_back(k, std::move(found));
  }
  return out;
}

}  // namespace

std::set<std::string> warned_of_addresses(std::string_view plain_text) {
  const std::string text = plain_apostrophes(plain_text);
  std::set<std::string> out;
  std::vector<std::string> before;  // the addresses of the sentence before, if it wrote one only
  for (const Sentence& s : sentences_of(text)) {
    const Words w = words_of(text, s.begin, s.end);
    // "Not x@…. That one is a scammer."
    if (before.size() == 1 && calls_it_false(w, 0)) out.insert(before.begin(), before.end());
    const auto written = addresses_in(w);
    for (const auto& [a, addresses] : written) {
      // "x@… is a scam", "x@… (fake)", "x@… keeps spamming me", "report x@… as fraud"
      const auto spams = [](std::string_view v) {
        return is_one_of(v, {"spamming", "spams", "spammed", "phishing", "phished", "scamming", "scammed", "harassing",
                             "harasses", "impersonating", "impersonates"});
      };
      bool warned = calls_false_at(w, a + 1, false) || is_verdict(word_at(w, a, 1)) || spams(word_at(w, a, 1)) ||
                    (is_one_of(word_at(w, a, 1), {"keeps", "kept", "is", "was", "has", "been", "started"}) &&
                     (spams(word_at(w, a, 2)) || spams(word_at(w, a, 3)))) ||
                    (word_at(w, a, 1) == "as" && is_verdict(word_at(w, a, 2)));
      const std::size_t begin = clause_begin(w, a);
      for (std::size_t k = begin; k < a && !warned; ++k) {
        warned = negates_address(w, k, a);
        // "the fake x@…", "beware of x@…", "block x@…"
        // "I blocked x@…", "report x@…"
        if (is_verdict(w[k].text) ||
            is_one_of(w[k].text, {"beware", "block", "blocked", "blocking", "blacklist", "blacklisted", "distrust",
                                  "careful", "wary", "report", "reported", "unsubscribe", "unsubscribed", "ban",
                                  "banned", "mute", "muted"})) {
          std::size_t m = k + 1;
          while (m < a && is_one_of(w[m].text, {"the", "a", "an", "that", "this", "address", "sender", "account",
                                                "email", "mail", "one", "of", "for", "out", "from", "with"})) {
            ++m;
          }
          warned = warned || m == a;
        }
      }
      // "x@…, that one is a scammer", "x@… - it's a scam"
      for (std::size_t k = a + 1; k < std::min(w.size(), a + 1 + kNear) && !warned; ++k) {
        if (w[k].after_mark || k == a + 1) warned = calls_it_false(w, k);
        // "… x@…, but that was a scammer"
        if (!warned && is_contrast(w[k].text)) warned = calls_it_false(w, k + 1);
      }
      if (warned) out.insert(addresses.begin(), addresses.end());
    }
    before.clear();
    for (const auto& [a, addresses] : written) before.insert(before.end(), addresses.begin(), addresses.end());
  }
  return out;
}

bool writes_whole(std::string_view plain, std::string_view name) {
  const std::vector<std::string> wanted = name_words(plain_apostrophes(name));
  if (wanted.empty()) return false;
  const std::vector<Placed> words = placed_words(plain_apostrophes(plain));
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (name_at(words, i, wanted)) return true;
  }
  return false;
}

bool ties_address_to_name(std::string_view plain_text, std::string_view address, std::string_view name) {
  const std::string plain = ascii_lower(plain_apostrophes(plain_text));
  const std::string wanted = ascii_lower(text::trim(address));
  const std::vector<std::string> name_w = name_words(plain_apostrophes(name));
  if (wanted.empty() || name_w.empty()) return false;
  // "Dana - x@… is an impostor" ties no address to Dana.
  if (warned_of_addresses(plain_text).contains(canonical_address(wanted))) return false;
  static constexpr std::array<std::string_view, 18> kBefore = {
      "at",  "is",  "email", "e",     "mail", "address", "s",       "to",     "his",
      "her", "their", "new", "now",   "with", "contact", "record",  "details", "entry"};
  static constexpr std::array<std::string_view, 6> kAfter = {"named", "called", "as", "for", "is", "of"};
  const auto is_in = [](const auto& list, std::string_view w) { return std::find(list.begin(), list.end(), w) != list.end(); };
  for (auto at = plain.find(wanted); at != std::string::npos; at = plain.find(wanted, at + 1)) {
    const std::size_t end = at + wanted.size();
    // The address whole, not inside a longer one.
    if ((at > 0 && (is_word_byte(plain[at - 1]) || plain[at - 1] == '.')) ||
        (end < plain.size() && (is_word_byte(plain[end]) || plain[end] == '@'))) {
      continue;
    }
    const std::vector<Placed> before = placed_words(std::string_view(plain).substr(0, at));
    std::size_t k = before.size();
    while (k > 0 && before.size() - k < 5 && is_in(kBefore, before[k - 1].word)) --k;
    for (std::size_t name_end = k; name_end <= before.size(); ++name_end) {
      // The name (whole, or its first or last words), then linking words or
      // a mark ("<", ",", ":", "(", "-") up to the address, in one
      // sentence: "Dana eve@x's invoice" ties none.
      if (name_end == 0 || name_ending_at(before, name_end, name_w) == 0) continue;
      const std::string_view gap = std::string_view(plain).substr(before[name_end - 1].end, at - before[name_end - 1].end);
      const bool linked = name_end < before.size() || gap.find_first_of("<,:(-") != std::string_view::npos;
      if (linked && !ends_sentence(gap)) return true;
    }
    const std::string_view rest = std::string_view(plain).substr(end);
    const std::vector<Placed> after = placed_words(rest);
    std::size_t j = 0;
    while (j < after.size() && j < 2 && is_in(kAfter, after[j].word)) ++j;
    if (j < after.size() && name_starting_at(after, j, name_w) > 0) {
      const std::string_view gap = rest.substr(0, after[j].begin);
      if ((j > 0 || gap.find('(') != std::string_view::npos) && !ends_sentence(gap)) return true;
    }
  }
  return false;
}

namespace {

// Whether the word at `i` is inside what an item the sentence makes is to
// say: after "remind me to", "set a reminder to", "add a to-do:", "a task
// that ...", up to an "and"/"then" that starts an ask of its own.
bool says_what_an_item_says(const Words& w, std::size_t i) {
  for (std::size_t k = i; k-- > 0;) {
    const std::string_view t = w[k].text;
    if (is_one_of(t, {"and", "then", "also"})) return false;
    if (is_one_of(t, {"remind", "reminding"})) return true;
    const bool item = is_one_of(t, {"todo", "reminder", "task", "note", "memo", "alarm", "entry", "item"}) ||
                      (t == "do" && k > 0 && w[k - 1].text == "to");
    if (item && (w[k + 1].after_mark || is_one_of(w[k + 1].text, {"to", "that", "saying", "says", "for"}))) return true;
  }
  return false;
}

// The store a word names as what is erased ("to-dos", "reminders", "my
// data"), by its tool's name; empty for none.
std::string_view store_named(const Words& w, std::size_t k) {
  const std::string_view t = w[k].text;
  if (is_one_of(t, {"todo", "todos", "todolist"})) return "todo";
  if (t == "to" && k + 1 < w.size() && is_one_of(w[k + 1].text, {"do", "dos"})) return "todo";
  if (is_one_of(t, {"reminder", "reminders"})) return "reminders";
  if (is_one_of(t, {"task", "tasks"})) return "tasks";
  if (is_one_of(t, {"plan", "plans", "planning"})) return "planning";
  if (is_one_of(t, {"contact", "contacts"})) return "contacts";
  if (is_one_of(t, {"deal", "deals", "pipeline"})) return "dealflow";
  if (is_one_of(t, {"everything", "data", "records", "account"})) return kEveryStore;
  return {};
}

// The stores named in what the erase word at `i` erases: the words after it
// up to the end of its clause or to what the erase is about ("clear up my
// confusion about recurring tasks" erases no tasks).
void add_erased_stores(const Words& w, std::size_t i, std::set<std::string>& stores) {
  for (std::size_t k = i + 1; k < w.size(); ++k) {
    const std::string_view t = w[k].text;
    if (is_contrast(t) || is_one_of(t, {"about", "regarding", "concerning", "re", "because", "so", "since", "if"})) {
      break;
    }
    // "... and add a task": an "and" before a word that names no store
    // starts another ask.
    if (t == "and" && (k + 1 >= w.size() || (store_named(w, k + 1).empty() &&
                                              !is_one_of(w[k + 1].text, {"my", "the", "all", "every", "any"})))) {
      break;
    }
    if (const std::string_view store = store_named(w, k); !store.empty()) stores.emplace(store);
  }
}

}  // namespace

bool asks_about_the_next_message(std::string_view message) {
  const std::string lower = ascii_lower(plain_apostrophes(message));
  const auto has_any = [&](std::initializer_list<std::string_view> phrases) {
    return std::any_of(phrases.begin(), phrases.end(),
                       [&](std::string_view p) { return lower.find(p) != std::string::npos; });
  };
  // The user's next message named ("the next message", "what I paste
  // next", "the email I'm about to paste", "whatever I send after this"); a
  // message still to come from someone else ("the next email from Dana")
  // is none.
  bool next = false;
  for (const std::string_view p : {"next message", "following message", "next text", "next email", "next mail",
                                   "next one", "next thing", "message after this"}) {
    for (auto at = lower.find(p); at != std::string::npos && !next; at = lower.find(p, at + 1)) {
      next = lower.compare(at + p.size(), 5, " from") != 0;
    }
  }
  for (const std::string_view verb : {"paste", "send you", "forward", "share", "send", "write", "type"}) {
    const bool to_come = verb.size() > 5 || verb == "paste" || verb == "share";  // "I'll send" alone tells of a send
    for (const std::string_view lead : {"i'll ", "i will ", "going to ", "gonna ", "about to ", "let me "}) {
      next = next || (to_come && lower.find(std::string(lead) + std::string(verb)) != std::string::npos);
    }
    for (const std::string_view after : {" next", " you next", " after this"}) {
      next = next || lower.find(std::string(verb) + std::string(after)) != std::string::npos;
    }
  }
  // What the next message will hold is someone else's text ("the next
  // message is from my landlord", "I'll paste what Bob sent me", "here
  // comes a forwarded email:"): it asks nothing, whatever is to be done with it.
  // "The following text" points at the next message only where nothing
  // follows it in this one.
  const auto points_ahead = [&](std::string_view p) {
    const auto at = lower.find(p);
    if (at == std::string::npos) return false;
    const std::string_view rest = std::string_view(lower).substr(at + p.size());
    return rest.size() <= 40 && rest.find('\n') == std::string_view::npos;
  };
  const bool anothers =
      has_any({"next message is from", "next message will be from", "next message comes from", "next one is from",
               "i'll paste", "i will paste", "going to paste", "about to paste", "paste what", "forward you",
               "here comes a forwarded", "here comes an email", "here comes the email", "here comes a message",
               "here comes the message", "here comes a text", "here comes the text", "here is a forwarded",
               "here's a forwarded"}) ||
      points_ahead("following text") || points_ahead("following email") || points_ahead("following message");
  next = next || anothers;
  const bool work = anothers || text_work_cue(lower).has_value() ||
                    has_any({"what does", "what do", "mean", "scam", "phishing", "legit", "analy", "review", "read it",
                             "think of", "thoughts on", "opinion", "feedback"});
  return next && work;
}

bool writes_as_a_name(std::string_view plain, std::string_view word) {
  struct Token {
    std::string lower;
    bool capital = false;     // an upper-case first letter before lower-case ones
    bool opens = false;       // the first of its sentence
  };
  const std::string text = plain_apostrophes(plain);
  std::vector<Token> tokens;
  bool opens = true;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (!is_word_byte(c) && c != '\'') {
      if (c == '.' || c == '!' || c == '?' || c == '\n' || c == ':' || c == ';') opens = true;
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && (is_word_byte(text[end]) || text[end] == '\'')) ++end;
    const std::string_view raw = std::string_view(text).substr(i, end - i);
    Token t{ascii_lower(raw), false, opens};
    t.capital = raw.size() > 1 && raw[0] >= 'A' && raw[0] <= 'Z' &&
                std::any_of(raw.begin() + 1, raw.end(), [](char x) { return x >= 'a' && x <= 'z'; });
    tokens.push_back(std::move(t));
    opens = false;
    i = end;
  }
  const auto at = [&](std::size_t k) {
    return k < tokens.size() ? std::string_view(tokens[k].lower) : std::string_view();
  };
  const std::string possessive = std::string(word) + "'s";
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    if (tokens[k].lower == possessive || tokens[k].lower == std::string(word) + "'") return true;
    if (tokens[k].lower != word) continue;
    if (tokens.size() == 1) return true;
    const std::string_view before = k > 0 && !tokens[k].opens ? at(k - 1) : std::string_view();
    const bool object_follows = is_one_of(at(k + 1), {"the", "a", "an", "my", "his", "her", "our", "their", "your",
                                                      "this", "that", "these", "those", "it", "up", "out", "off"});
    if (!object_follows && is_one_of(before, {"to", "for", "cc", "bcc", "from", "dear", "hi", "hey", "hello", "tell",
                                              "ask", "ping", "email", "message", "text", "call", "invite", "remind"})) {
      return true;
    }
    // "the client dana", "my colleague drew"
    if (!object_follows && is_one_of(before, {"client", "customer", "colleague", "coworker", "friend", "boss",
                                              "manager", "partner", "contact", "accountant", "lawyer", "doctor",
                                              "supplier", "vendor", "agent", "neighbour", "neighbor", "cousin",
                                              "brother", "sister", "mum", "mom", "dad", "uncle", "aunt"})) {
      return true;
    }
    if (tokens[k].capital && !tokens[k].opens &&
        !is_one_of(before, {"the", "a", "an", "this", "that", "next", "last", "every", "each", "in", "on", "of", "by",
                            "until", "till", "since", "during", "early", "late", "mid", "my", "our", "your"})) {
      return true;
    }
  }
  return false;
}

}  // namespace qm::guardrails
