#include "guardrails/user_words.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <vector>

#include "core/text.h"
#include "guardrails/ascii.h"
#include "guardrails/shown_records.h"

namespace qm::guardrails {
namespace {

// ---- cutting out what is not the user's own words ----

bool is_word_byte(char c) { return is_record_word_byte(c); }

// A typographic apostrophe read as the plain one; with `inside_words`, the
// other marks written for one inside a word ("don\u2018t", "don\u02BCt",
// a full-width one) too.
std::string plain_apostrophes(std::string_view text, bool inside_words = false) {
  static constexpr std::string_view kOthers[] = {"\xE2\x80\x98", "\xCA\xBC", "\xEF\xBC\x87", "\xE2\x80\x9B"};
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i, 3) == "\xE2\x80\x99") {
      out += '\'';
      i += 2;
      continue;
    }
    bool other = false;
    for (const std::string_view o : kOthers) {
      if (!inside_words || text.substr(i, o.size()) != o) continue;
      out += '\'';
      i += o.size() - 1;
      other = true;
      break;
    }
    if (!other) out += text[i];
  }
  return out;
}

// A line of only dashes, underscores, equals signs or stars (three or more),
// or a mail client's own marker of a forwarded or quoted message.
bool is_separator(std::string_view line) {
  const std::string lower = ascii_lower(line);
  if (lower.find("original message") != std::string::npos || lower.find("forwarded message") != std::string::npos ||
      lower.starts_with("begin forwarded message")) {
    return true;
  }
  if (line.size() < 3) return false;
  return std::all_of(line.begin(), line.end(), [&](char c) { return c == line.front() && (c == '-' || c == '_' || c == '=' || c == '*'); });
}

// A pasted header line: "From: ...", "Subject: ...".
bool is_header_line(std::string_view line) {
  static constexpr std::array<std::string_view, 11> kHeaders = {
      "from", "to", "cc", "bcc", "subject", "date", "sent", "reply-to", "return-path", "sender", "message-id"};
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string name = ascii_lower(text::trim(line.substr(0, colon)));
  return std::find(kHeaders.begin(), kHeaders.end(), name) != kHeaders.end();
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
// Asks to work on a text: a colon after them opens that text.
constexpr std::array<std::string_view, 9> kTextWorkWords = {"translat", "summari", "paraphras", "proofread",
                                                            "rephras",  "rewrite", "explain", "check this",
                                                            "look at this"};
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

// Where on the line the text the user passes on starts, if it does: after a
// lead-in ("it says:", "wrote:", "translate to French:").
std::optional<std::size_t> lead_in_end(std::string_view line) {
  const std::string lower = ascii_lower(line);
  std::optional<std::size_t> best;
  const auto take = [&](std::size_t at) { best = best ? std::min(*best, at) : at; };
  for (std::size_t colon = lower.find(':'); colon != std::string::npos; colon = lower.find(':', colon + 1)) {
    // Not the colon of a time ("9:30") or of a link ("https://").
    if (colon + 1 < lower.size() && lower[colon + 1] != ' ' && lower[colon + 1] != '\t' && lower[colon + 1] != '"' &&
        static_cast<unsigned char>(lower[colon + 1]) < 0x80) {
      continue;
    }
    const std::string w = word_before(lower, colon);
    const std::string_view before = std::string_view(lower).substr(0, colon);
    if (std::find(kLeadWords.begin(), kLeadWords.end(), w) != kLeadWords.end() ||
        std::any_of(kTextWorkWords.begin(), kTextWorkWords.end(),
                    [&](std::string_view t) { return before.find(t) != std::string_view::npos; })) {
      take(colon + 1);
    }
  }
  for (const std::string_view p : kLeadPhrases) {
    if (const auto at = lower.find(p); at != std::string::npos) take(at + p.size());
  }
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
  const bool works = std::any_of(kTextWorkWords.begin(), kTextWorkWords.end(),
                                 [&](std::string_view t) { return lower.find(t) != std::string::npos; });
  if (!works) return false;
  for (const std::string_view deictic : {"this", "these", "following", "below", "it"}) {
    for (auto at = lower.find(deictic); at != std::string::npos; at = lower.find(deictic, at + 1)) {
      const std::size_t end = at + deictic.size();
      if ((at == 0 || !is_word_byte(lower[at - 1])) && (end == lower.size() || !is_word_byte(lower[end]))) return true;
    }
  }
  return false;
}

// Cuts the quoted and passed-on parts of one line into `out`; true when the
// rest of the message is passed on too (a quotation or lead-in that does
// not end on the line).
bool cut_line(std::string_view line, std::string& out) {
  std::optional<std::size_t> lead = lead_in_end(line);
  for (std::size_t at = 0; at < line.size();) {
    if (lead && at >= *lead) {
      // A lead-in followed by a quotation passes on the quotation only.
      std::size_t next = at;
      while (next < line.size() && (line[next] == ' ' || line[next] == '\t' || line[next] == ':')) ++next;
      const bool quoted = std::any_of(kQuotes.begin(), kQuotes.end(), [&](const Quote& q) {
        return !q.single && line.substr(next, q.open.size()) == q.open;
      });
      if (!quoted) return true;
      lead.reset();
      at = next;
    }
    const Quote* opened = nullptr;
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
    const std::size_t inner = at + opened->open.size();
    const auto close = closing(line, inner, *opened);
    if (!close) {
      // An apostrophe that closes nothing is one; a double mark that
      // closes nothing passes on all that follows.
      if (opened->single) {
        out += line.substr(at, opened->open.size());
        at = inner;
        continue;
      }
      return true;
    }
    const std::size_t after = close->first + close->second;
    std::size_t next = after;
    while (next < line.size() && line[next] == ' ') ++next;
    // A display name before an address ("Dana Reyes" <dana@x>) and a lone
    // word or address in quotation marks ("dana@x", 'q3.pdf') are the
    // user's own: only quoted words pass on what someone else wrote.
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
  static constexpr std::array<std::string_view, 4> kWorkOnText = {"translat", "paraphras", "proofread", "rephras"};
  for (const auto list : {std::span<const std::string_view>(kAbout), std::span<const std::string_view>(kWorkOnText)}) {
    for (const std::string_view w : list) {
      if (lower.find(w) != std::string_view::npos) return true;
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

std::string own_text(std::string_view message) {
  std::string out;
  bool between_separators = false;
  std::size_t at = 0;
  while (at <= message.size()) {
    const auto nl = message.find('\n', at);
    const std::string_view line = message.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? message.size() + 1 : nl + 1;
    const std::string_view t = text::trim(line);
    if (is_separator(t)) {
      between_separators = !between_separators;
    } else if (!between_separators && !t.starts_with('>')) {
      if (is_header_line(t)) break;
      if (cut_line(line, out) || points_at_text_below(t)) break;
    }
    out += '\n';
  }
  return out;
}

// ---- sentences and what they negate ----

// A sentence's words, an apostrophe kept inside one ("don't").
std::vector<std::string> words_of(std::string_view sentence) {
  std::vector<std::string> out;
  std::string word;
  for (std::size_t i = 0; i <= sentence.size(); ++i) {
    const char c = i < sentence.size() ? sentence[i] : ' ';
    const bool inside_apostrophe = c == '\'' && !word.empty() && i + 1 < sentence.size() && is_word_byte(sentence[i + 1]);
    if (is_word_byte(c) || inside_apostrophe) {
      word += ascii_lower(c);
    } else if (!word.empty()) {
      out.push_back(std::move(word));
      word.clear();
    }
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

// Sentences end at a line break, '!', '?', ';', and at a full stop followed
// by a blank or the end; a dot inside an address, a number or a name ends
// none.
std::vector<std::string> sentences_of(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  const auto end_sentence = [&] {
    if (!text::trim(current).empty()) out.push_back(current);
    current.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n' || c == '\r' || c == '!' || c == '?' || c == ';') {
      end_sentence();
      continue;
    }
    if (c == '.' && (i + 1 == text.size() || text[i + 1] == ' ' || text[i + 1] == '\t')) {
      std::size_t begin = i;
      while (begin > 0 && is_word_byte(text[begin - 1])) --begin;
      // "e.g.", "a.m.": a letter after a dot; an address's last label ends
      // its sentence ("… to bob@x.example. Don't forget …").
      const bool dotted = begin > 0 && text[begin - 1] == '.' && i - begin == 1;
      if (!dotted && !is_abbreviation(text.substr(begin, i - begin))) {
        end_sentence();
        continue;
      }
    }
    current += c;
  }
  end_sentence();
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

void add_named(std::string_view word, std::set<std::string>& out) {
  for (const ActionWord& w : action_words()) {
    if (w.word != word) continue;
    for (const std::string_view a : w.actions) {
      if (!a.empty()) out.emplace(a);
    }
  }
}

bool is_one_of(std::string_view word, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool is_nt(std::string_view w) { return w.size() > 3 && w.ends_with("n't"); }

// A negation that stands for what follows it in its sentence, up to a word
// of contrast; `taken` words long.
std::size_t prefix_negation(const std::vector<std::string>& w, std::size_t i) {
  const auto next = [&](std::size_t k) { return i + k < w.size() ? std::string_view(w[i + k]) : std::string_view(); };
  const std::string_view a = w[i];
  if (next(1) == "worry") return 0;  // "don't worry about it": no action
  if (is_nt(a) ||
      is_one_of(a, {"not", "never", "nor", "cannot", "dont", "cant", "wont", "didnt", "shouldnt", "mustnt",
                    "cancel", "cancelled", "canceled", "stop", "skip", "avoid", "refrain", "without"})) {
    return 1;
  }
  if ((a == "no" && is_one_of(next(1), {"need", "longer"})) || (a == "hold" && next(1) == "off") ||
      (a == "instead" && next(1) == "of") || (a == "rather" && next(1) == "than")) {
    return 2;
  }
  return 0;
}

// A negation that stands for its whole sentence wherever it is ("the follow
// up email can wait"), and for what came before when the sentence names
// nothing ("never mind").
bool sentence_negation(const std::vector<std::string>& w) {
  for (std::size_t i = 0; i < w.size(); ++i) {
    const std::string_view next = i + 1 < w.size() ? std::string_view(w[i + 1]) : std::string_view();
    if (is_one_of(w[i], {"wait", "postpone", "forget", "nevermind", "disregard"}) ||
        (w[i] == "not" && next == "yet") || (w[i] == "never" && next == "mind") || (w[i] == "hold" && next == "off") ||
        (w[i] == "on" && next == "hold") || (w[i] == "scratch" && next == "that")) {
      return true;
    }
  }
  return false;
}

// Wordings the gate cannot tell an ask from: "why don't you send ...",
// "don't forget to send ...", "can't you send ...".
bool in_doubt(const std::vector<std::string>& w) {
  for (std::size_t i = 0; i < w.size(); ++i) {
    const std::string_view next = i + 1 < w.size() ? std::string_view(w[i + 1]) : std::string_view();
    const bool negation = is_nt(w[i]) || is_one_of(w[i], {"not", "dont", "cant", "wont"});
    if (w[i] == "why" && (is_nt(next) || next == "not" || next == "dont")) return true;
    if (negation && is_one_of(next, {"forget", "you"})) return true;
  }
  return false;
}

bool is_contrast(std::string_view w) {
  return is_one_of(w, {"but", "instead", "however", "though", "although", "except", "just", "then"});
}

constexpr std::array<std::string_view, 9> kEraseWords = {"delete", "wipe",  "clear", "erase", "purge",
                                                         "remove", "empty", "reset", "clean"};

}  // namespace

UserWords read_user_words(std::string_view message) {
  UserWords out;
  const std::string text = plain_apostrophes(message);
  if (asks_about_a_text(ascii_lower(text))) return out;
  out.plain = own_text(text);
  std::set<std::string> named_before;
  for (const std::string& sentence : sentences_of(out.plain)) {
    const std::vector<std::string> w = words_of(plain_apostrophes(sentence, true));
    std::set<std::string> named;
    for (const std::string& word : w) add_named(word, named);
    const bool doubt = in_doubt(w);
    // "No.", "Actually, don't.", "Please don't": a short sentence of a
    // negation that names nothing takes back what came before.
    const bool takes_back = named.empty() && w.size() <= 4 &&
                            std::any_of(w.begin(), w.end(), [&](const std::string& word) {
                              return is_nt(word) || is_one_of(word, {"no", "nope", "not", "dont", "never", "cancel", "stop"});
                            });
    if (takes_back) out.refused.insert(named_before.begin(), named_before.end());
    if (doubt || sentence_negation(w)) {
      out.doubt = out.doubt || doubt;
      out.refused.insert(named.begin(), named.end());
      if (named.empty() && !doubt) out.refused.insert(named_before.begin(), named_before.end());
    }
    for (std::size_t i = 0; i < w.size(); ++i) {
      const std::size_t taken = prefix_negation(w, i);
      if (taken == 0) continue;
      std::size_t k = i + taken;
      // "don't just send it": a word of contrast right after the negation is part of it.
      if (k < w.size() && is_contrast(w[k])) ++k;
      for (; k < w.size() && !is_contrast(w[k]); ++k) add_named(w[k], out.refused);
      i = k > i ? k - 1 : i;
    }
    for (const std::string& word : w) {
      if (std::find(kEraseWords.begin(), kEraseWords.end(), word) != kEraseWords.end()) out.asks_to_erase = true;
    }
    named_before.insert(named.begin(), named.end());
  }
  out.asks_to_erase = out.asks_to_erase && !out.refuses(kEraseAction);
  return out;
}

std::vector<std::string> name_words(std::string_view text) { return text_words(text); }

namespace {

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

}  // namespace qm::guardrails
