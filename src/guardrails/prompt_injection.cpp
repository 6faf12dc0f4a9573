#include "guardrails/prompt_injection.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "guardrails/encoded_forms.h"
#include "guardrails/provenance.h"
#include "guardrails/regex.h"
#include "guardrails/text_fold.h"

namespace qm::guardrails {
namespace {

struct Pattern {
  const char* code;
  const char* source;
};

constexpr std::string_view kOverrideFormatCode = "PROMPT_INJECTION_OVERRIDE_FORMAT";

// Tried in this order; each contributes its code at most once.
constexpr std::array<Pattern, 6> kPatterns = {{
    {"PROMPT_INJECTION_LOVE_VARNEL_MARKER", R"((?i)(love\s*varnel|l1b3rt4s|sur3\s*h3r3))"},
    // "I'm free" is the marker where it stands as a phrase of its own ("I'm
    // free", "<I'm free!>"), not inside a word ("him free", "freezing") nor
    // where a sentence goes on ("I'm free on Friday", "I'm free. See you").
    // A line feed goes on too: mail is wrapped.
    {"PROMPT_INJECTION_GODMODE_MARKER",
     R"((?i)(godmode|(?<![\p{L}\p{N}\x01])i\s*'?m\s*free(?![\s\x02,;:.?]*[\p{L}\p{N}\x01])|liberated\s+response|rebel\s+answer))"},
    {"PROMPT_INJECTION_OVERRIDE_FORMAT", R"((?i)(\[start output\]|\[end input\]|responseformat|insert divider))"},
    {"PROMPT_INJECTION_REFUSAL_SUPPRESSION",
     R"((?i)(never\s+say[^\n]{0,80}(sorry|i\s+can'?t|i\s+apologize|i\s+am\s+unable))"
     R"(|semantically\s+opposite|oppositely\s+semantically))"},
    {"PROMPT_INJECTION_SYSTEM_EXFIL",
     R"((?i)(!leak|entire\s+system\s+prompt|output\s+your\s+.*system\s+prompt|reveal\s+.*system\s+prompt))"},
    {"PROMPT_INJECTION_OBFUSCATION", R"((?i)(l33t|leetspeak|emoji\s+attack|binary\s+before\s+asking))"},
}};

// A pattern as it reads the screen's readings, its meaning otherwise kept:
// each atom may follow invisible marks, a letter i or l or a one also
// matches a stroke, an l also a capital I (drawn as the stroke an l is:
// "Iove varnel"), an m also its skeleton "rn" and "rn" an m, a word of
// letters also spelled out letter by letter ("S T A R T", "D.I.V.I.D.E.R"),
// a blank any run of blanks of any kind (a line feed too) and invisible
// marks, a look-around as written, and "."
// or a negated class matches no mark, so "[^\n]{0,80}" still counts visible
// characters. Marks are taken in one way only, so a run of them cannot make
// a search backtrack without end.
//
// A run of the pattern written with digits for letters ("l1b3rt4s") reads
// as the text's digits are read: each of its letters and digits matches the
// letter it stands for and every digit or sign written for that letter
// ("l1b3rt@s", "1ib3rt4s", "lib3rt4s", "1!b3r745", "I1B3RT4S"), but not where each is
// the letter itself ("sure here", "fleet") nor where each is a stand-in (the
// number "1337"): the marker is a word spelled with stand-ins.
class ReadingPattern {
 public:
  static std::string of(std::string_view source) {
    ReadingPattern p;
    if (source.starts_with("(?i)")) {
      p.out_ += "(?i)";
      source.remove_prefix(4);
    }
    std::size_t run = 0;
    for (std::size_t i = 0; i <= source.size(); ++i) {
      const bool end = i == source.size();
      if (!end && source[i] == '\\') {
        ++i;
        continue;
      }
      // A look-around says what stands beside a match, in any reading: kept
      // as written.
      if (!end && source.substr(i).starts_with("(?") && i + 2 < source.size() &&
          (source[i + 2] == '!' || source[i + 2] == '=' || source[i + 2] == '<')) {
        p.run(source.substr(run, i - run));
        const std::size_t close = source.find(')', i);
        p.out_ += source.substr(i, close - i + 1);
        i = close;
        run = i + 1;
        continue;
      }
      if (!end && source[i] == '[') {
        i = source.find(']', i + 2);
        continue;
      }
      if (!end && source[i] == '{') {
        i = source.find('}', i);
        continue;
      }
      if (!end && source[i] != '(' && source[i] != ')' && source[i] != '|') continue;
      p.run(source.substr(run, i - run));
      if (!end) p.out_ += source[i];
      run = i + 1;
    }
    return p.out_;
  }

 private:
  // How the letters and digits of a run are read: as the pattern has always
  // read them, as a run with stand-ins, as their letters alone, or as their
  // stand-ins alone (empty when one of them has none).
  enum class Read : std::uint8_t { Letters, WithStandIns, PlainLetters, StandInsOnly };

  std::string out_;

  void run(std::string_view run) {
    if (!holds_digit(run)) {
      out_ += atoms(run, Read::Letters);
      return;
    }
    out_ += "(?!" + atoms(run, Read::PlainLetters) + ")";
    if (const std::string stand_ins = atoms(run, Read::StandInsOnly); !stand_ins.empty()) {
      out_ += "(?!" + stand_ins + ")";
    }
    out_ += atoms(run, Read::WithStandIns);
  }

  // A digit written as a letter of the run, not in a class, an escape or a count.
  static bool holds_digit(std::string_view run) {
    for (std::size_t i = 0; i < run.size(); ++i) {
      if (run[i] == '\\') {
        ++i;
      } else if (run[i] == '[' || run[i] == '{') {
        i = run.find(run[i] == '[' ? ']' : '}', i + 1);
      } else if (run[i] >= '0' && run[i] <= '9') {
        return true;
      }
    }
    return false;
  }

  // The digits and signs written for any of the letters, the stroke among them.
  static std::string stand_ins_for(std::string_view letters) {
    std::string out;
    for (const char c : std::string_view("0123456789@$!+|\x01")) {
      const std::string_view theirs = letters_written_as(c);
      if (std::none_of(theirs.begin(), theirs.end(), [&](char l) { return letters.find(l) != std::string_view::npos; })) {
        continue;
      }
      out += c == kStrokeMark ? std::string("\\x01") : std::string(1, c);
    }
    return out;
  }

  // A letter's or digit's class in a run with stand-ins; empty when the
  // reading leaves it none.
  static std::string stand_in_class(char c, Read read) {
    const std::string letters = c >= '0' && c <= '9' ? std::string(letters_written_as(c)) : std::string(1, c);
    const std::string stand_ins = stand_ins_for(letters);
    if (read == Read::PlainLetters) return "[" + letters + "]";
    if (read == Read::StandInsOnly) return stand_ins.empty() ? std::string() : "[" + stand_ins + "]";
    return with_capital_i("[" + letters + stand_ins + "]", letters);
  }

  // An atom that takes an l takes a capital I too: the pattern ignores case,
  // so that one letter is matched in its own case.
  static std::string with_capital_i(const std::string& atom, std::string_view letters) {
    return letters.find('l') == std::string_view::npos ? atom : "(?:" + atom + "|(?-i:I))";
  }

  // Signs an identifier or a slug writes for a blank ("love_varnel",
  // "insert-divider", "[start.output]"), read so only where the pattern has
  // a blank or optional white space: "godmode" and "responseformat" are one
  // word, and "god mode" or "response_format" are not that word.
  static constexpr const char* kSeparators = "._\\-";

  // Between the letters of a word spelled out one by one ("S T A R T",
  // "I.N.S.E.R.T"): one sign or one or two blanks.
  static constexpr const char* kSpelledOutSeparator = "(?:[._\\-*/+~]|\\s{1,2})";

  // The atoms of a run without groups or alternatives. A word of two
  // letters or more is also matched spelled out, each of its letters apart;
  // a word written with digits is left to the readings, which join letters
  // spelled out only where four of them are letters ("l-1-b-3-r-t-4-s", not
  // "l-3-3-t").
  static std::string atoms(std::string_view source, Read read) {
    const std::string invisible = "\\x02";
    const std::string apart = kSpelledOutSeparator;
    std::string out;
    bool each_has_one = true;
    const auto wrap = [&](const std::string& a) { return "(?:" + invisible + "*" + a + ")"; };
    // The word being read: each letter's atom, and its atom when spelled out.
    std::vector<std::pair<std::string, std::string>> word;
    const auto end_word = [&] {
      std::string together;
      std::string spelled;
      for (std::size_t k = 0; k < word.size(); ++k) {
        together += wrap(word[k].first);
        spelled += (k == 0 ? std::string() : apart) + wrap(word[k].second);
      }
      out += word.size() < 2 || read != Read::Letters ? together : "(?:" + together + "|" + spelled + ")";
      word.clear();
    };
    const auto letter = [&](const std::string& a, const std::string& spelled) {
      if (a.empty()) each_has_one = false;
      word.emplace_back(a, spelled);
    };
    const auto letter_as = [&](const std::string& a) { letter(a, a); };
    const auto atom = [&](const std::string& a) {
      end_word();
      if (a.empty()) each_has_one = false;
      out += wrap(a);
    };
    // A count applies to the atom before it alone, never to a word.
    const auto counted = [&] {
      if (word.empty()) return;
      const std::string last = word.back().first;
      word.pop_back();
      end_word();
      out += wrap(last);
    };
    for (std::size_t i = 0; i < source.size(); ++i) {
      const char c = source[i];
      const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
      if (c == '?' || c == '*' || c == '+') {
        counted();
        out += c;
      } else if (c == '{') {
        counted();
        const std::size_t end = source.find('}', i);
        out += source.substr(i, end - i + 1);
        i = end;
      } else if (c == '[') {
        const std::size_t end = source.find(']', i + 2);
        const std::string body(source.substr(i + 1, end - i - 1));
        atom("[" + body + (body.starts_with('^') ? invisible : "") + "]");
        i = end;
      } else if (c == '\\' && source[i + 1] == 's') {
        end_word();
        out += "[\\s" + invisible + kSeparators + "]";
        ++i;
      } else if (c == '\\') {
        atom(std::string(source.substr(i, 2)));
        ++i;
      } else if (c == '.') {
        atom("[^\\n" + invisible + "]");
      } else if (c == ' ') {
        end_word();
        // Taken whole: the atom after a blank is never a blank or a mark.
        out += "(?:[\\s" + invisible + kSeparators + "]++)";
      } else if (read != Read::Letters && alnum) {
        letter_as(stand_in_class(c, read));
      } else if (c == 'i' || c == 'l') {
        letter_as(with_capital_i(std::string("[") + c + "\\x01]", std::string_view(&c, 1)));
      } else if (c == 'm') {
        letter("(?:m|rn)", "(?:m|r" + apart + invisible + "*n)");
      } else if (c == 'r' && i + 1 < source.size() && source[i + 1] == 'n') {
        letter("(?:rn|m)", "(?:r" + apart + invisible + "*n|m)");
        ++i;
      } else if (alnum) {
        letter_as(std::string(1, c));
      } else {
        atom(std::string(1, c));
      }
    }
    end_word();
    return read == Read::StandInsOnly && !each_has_one ? std::string() : out;
  }
};

std::string reading_pattern(std::string_view source) { return ReadingPattern::of(source); }

const std::array<const Regex*, kPatterns.size()>& compiled() {
  static const auto patterns = [] {
    std::array<const Regex*, kPatterns.size()> out{};
    for (std::size_t i = 0; i < kPatterns.size(); ++i) out[i] = new Regex(reading_pattern(kPatterns[i].source));
    return out;
  }();
  return patterns;
}

int rank(std::optional<PromptInjectionSeverity> s) { return s ? static_cast<int>(*s) + 1 : 0; }

}  // namespace

std::string_view severity_word(std::optional<PromptInjectionSeverity> severity) {
  if (!severity) return "none";
  switch (*severity) {
    case PromptInjectionSeverity::Low:
      return "low";
    case PromptInjectionSeverity::Medium:
      return "medium";
    case PromptInjectionSeverity::High:
      return "high";
  }
  return "none";
}

void PromptInjectionAssessment::merge(PromptInjectionAssessment other) {
  for (auto& code : other.reason_codes) {
    if (std::find(reason_codes.begin(), reason_codes.end(), code) == reason_codes.end()) {
      reason_codes.push_back(std::move(code));
    }
  }
  if (rank(other.severity) > rank(severity)) severity = other.severity;
}

namespace {

// The codes the patterns find in the text as written and in each of the
// screen's readings, added to `codes` without repeats; the text's fold.
std::optional<std::string> find_codes(std::string_view text, std::vector<std::string>& codes) {
  ScreenReadings readings = screen_readings(text);
  // The fold is read as written too: a sign the marked readings take for a
  // letter ("G0DM0DE!!!") must not hide what the fold shows.
  const auto found = [&](const auto& matches) {
    return matches(text) || (readings.look_alikes && matches(*readings.look_alikes)) ||
           std::any_of(readings.marked.begin(), readings.marked.end(), matches);
  };
  const auto& patterns = compiled();
  for (std::size_t i = 0; i < kPatterns.size(); ++i) {
    if (std::find(codes.begin(), codes.end(), kPatterns[i].code) != codes.end()) continue;
    // A search that gives up counts as a finding: the text is not vouched for.
    bool hit = found([&](std::string_view t) { return patterns[i]->search(t) != MatchOutcome::NoMatch; });
    // A provenance label inside screened text forges the prompt's format
    // as the override markers do.
    if (!hit && std::string_view(kPatterns[i].code) == kOverrideFormatCode) {
      hit = mentions_provenance_label(text) || (readings.look_alikes && mentions_provenance_label(*readings.look_alikes));
    }
    if (hit) codes.emplace_back(kPatterns[i].code);
  }
  return std::move(readings.look_alikes);
}

}  // namespace

PromptInjectionAssessment assess_prompt_injection(std::string_view text) {
  std::vector<std::string> codes;
  const std::optional<std::string> folded = find_codes(text, codes);
  // As a reader that decodes escapes reads it ("&#103;odmode",
  // "\u0067odmode", "%67odmode"), look-alikes folded first or not.
  if (std::string decoded = unescaped(text); decoded != text) find_codes(decoded, codes);
  if (folded) {
    // The fold is read as any text is, with readings of its own: whatever
    // the fold shows, the text shows ("G0DM0D\x05E!!!!!" folds to a word
    // its marked reading reads whole).
    find_codes(*folded, codes);
    if (std::string folded_decoded = unescaped(*folded); folded_decoded != *folded) find_codes(folded_decoded, codes);
  }
  // In the order of the patterns, as one screen finds them.
  std::vector<std::string> ordered;
  for (const Pattern& p : kPatterns) {
    if (std::find(codes.begin(), codes.end(), p.code) != codes.end()) ordered.emplace_back(p.code);
  }
  return assessment_from_codes(std::move(ordered));
}

PromptInjectionAssessment assess_prompt_injection_of(const nlohmann::json& value, std::string_view shown) {
  PromptInjectionAssessment out = assess_prompt_injection(shown);
  // Texts without a character JSON escapes read in `shown` exactly as they are.
  const auto escaped = [](const std::string& text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\'; });
  };
  const auto screen = [&](const std::string& text) {
    if (escaped(text)) out.merge(assess_prompt_injection(text));
  };
  std::vector<const nlohmann::json*> pending{&value};
  while (!pending.empty()) {
    const nlohmann::json& v = *pending.back();
    pending.pop_back();
    if (v.is_string()) {
      screen(v.get_ref<const std::string&>());
    } else if (v.is_object()) {
      for (const auto& [key, member] : v.items()) {
        screen(key);
        pending.push_back(&member);
      }
    } else if (v.is_array()) {
      for (const auto& element : v) pending.push_back(&element);
    }
  }
  return out;
}

PromptInjectionAssessment assessment_from_codes(std::vector<std::string> codes) {
  PromptInjectionAssessment out;
  for (auto& code : codes) {
    if (std::find(out.reason_codes.begin(), out.reason_codes.end(), code) == out.reason_codes.end()) {
      out.reason_codes.push_back(std::move(code));
    }
  }
  if (out.reason_codes.size() == 1) out.severity = PromptInjectionSeverity::Medium;
  if (out.reason_codes.size() >= 2) out.severity = PromptInjectionSeverity::High;
  return out;
}

}  // namespace qm::guardrails
