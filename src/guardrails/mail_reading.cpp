#include "guardrails/mail_reading.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <unordered_set>

#include <unicode/bytestream.h>
#include <unicode/idna.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

#include "core/text.h"
#include "guardrails/ascii.h"

namespace qm::guardrails {
namespace {

void ensure_gmime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// Owns one GObject reference.
template <class T>
struct Ref {
  T* p = nullptr;
  explicit Ref(T* object) : p(object) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (p) g_object_unref(p);
  }
};

// A set of bytes tested in one step: a list reader looks at every byte of
// lists of megabytes.
class ByteSet {
 public:
  constexpr explicit ByteSet(std::string_view bytes) {
    for (const char c : bytes) in_[static_cast<unsigned char>(c)] = true;
  }
  constexpr bool operator()(char c) const { return in_[static_cast<unsigned char>(c)]; }

 private:
  std::array<bool, 256> in_{};
};

// ---- the plain scan ----

// One code point of UTF-8 at `i`: its value and length; a byte that starts
// no sequence reads as itself.
std::pair<UChar32, std::size_t> code_point_at(std::string_view text, std::size_t i) {
  UChar32 c = 0;
  int32_t at = static_cast<int32_t>(i);
  const auto size = static_cast<int32_t>(std::min<std::size_t>(text.size(), i + 4));
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), at, size, c);
  return {c, static_cast<std::size_t>(at) - i};
}
// The code point that ends at `end` (exclusive), and its length.
std::pair<UChar32, std::size_t> code_point_before(std::string_view text, std::size_t end) {
  UChar32 c = 0;
  int32_t at = static_cast<int32_t>(end);
  U8_PREV(reinterpret_cast<const uint8_t*>(text.data()), 0, at, c);
  return {c, end - static_cast<std::size_t>(at)};
}

bool is_ascii_alnum(UChar32 c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A letter, mark or digit beyond ASCII that may stand in an address. Blanks,
// punctuation (curly quotes, guillemets, dashes, full-width commas),
// symbols, invisible and format characters end one, and so do the letters
// of scripts written without blanks between words (Han, kana, Hangul, Thai
// ...), so an address written beside them stands alone.
bool is_address_letter(UChar32 c) {
  if (c < 0x80) return is_ascii_alnum(c);
  const auto type = static_cast<UCharCategory>(u_charType(c));
  const bool letter = type == U_UPPERCASE_LETTER || type == U_LOWERCASE_LETTER || type == U_TITLECASE_LETTER ||
                      type == U_MODIFIER_LETTER || type == U_OTHER_LETTER || type == U_NON_SPACING_MARK ||
                      type == U_COMBINING_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_DECIMAL_DIGIT_NUMBER;
  if (!letter) return false;
  UErrorCode status = U_ZERO_ERROR;
  switch (uscript_getScript(c, &status)) {
    case USCRIPT_HAN: case USCRIPT_HIRAGANA: case USCRIPT_KATAKANA: case USCRIPT_HANGUL: case USCRIPT_BOPOMOFO:
    case USCRIPT_THAI: case USCRIPT_LAO: case USCRIPT_KHMER: case USCRIPT_MYANMAR: case USCRIPT_YI:
    case USCRIPT_TIBETAN: case USCRIPT_JAVANESE: case USCRIPT_BALINESE:
      return false;
    default:
      return U_SUCCESS(status);
  }
}

// The signs of a local part beside letters and digits: every one an atom
// of RFC 5322 allows ("o'neil", "a.b+c_d-e", "a=b", "x?", "k{1}"), as a
// list reader reads them. A local part starts at a letter or digit, so a
// quote, a backtick or an asterisk before it is prose ("`bob@x`", "*bob@x*").
bool is_local_sign(UChar32 c) {
  static constexpr ByteSet kSigns(".!#$%&'*+-/=?^_`{|}~");
  return c < 0x80 && kSigns(static_cast<char>(c));
}
bool is_domain_char(UChar32 c) { return is_address_letter(c) || c == '.' || c == '-'; }

// A format character (zero-width space, joiners, marks of direction) or a
// blank other than the ASCII space and tab.
bool is_invisible_or_wide_blank(UChar32 c) {
  if (c < 0x80) return false;
  const auto type = static_cast<UCharCategory>(u_charType(c));
  return type == U_FORMAT_CHAR || type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR ||
         type == U_PARAGRAPH_SEPARATOR || u_isUWhiteSpace(c);
}

// The spellings of '@' a receiving side may read as one: percent-encoded, a
// JSON or HTML escape written out, the full-width and small forms.
constexpr std::array<std::string_view, 5> kAtSpellings = {
    "%40", "\\u0040", "&commat;", "\uff20", "\ufe6b",
};

// The length of an HTML character reference to '@' at the start of the
// text, in any of the forms an HTML reader takes ("&#064;", "&#X0040",
// without its ';'); 0 when there is none.
std::size_t numeric_at_reference(std::string_view text) {
  if (text.size() < 3 || text[0] != '&' || text[1] != '#') return 0;
  const bool hex = text[2] == 'x' || text[2] == 'X';
  std::size_t i = hex ? 3 : 2;
  std::uint32_t value = 0;
  const std::size_t from = i;
  for (; i < text.size() && value <= 0x10FFFF; ++i) {
    const char c = ascii_lower(text[i]);
    const bool digit = c >= '0' && c <= '9';
    if (!digit && !(hex && c >= 'a' && c <= 'f')) break;
    value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit ? c - '0' : c - 'a' + 10);
  }
  if (i == from || value != '@') return 0;
  return i < text.size() && text[i] == ';' ? i + 1 : i;
}

std::string with_plain_at(std::string_view raw) {
  std::string text;
  text.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    if (const std::size_t n = numeric_at_reference(raw.substr(i))) {
      text += '@';
      i += n;
      continue;
    }
    // Each spelling starts with one of these bytes.
    static constexpr ByteSet kFirst("%\\&\xEF");
    if (!kFirst(raw[i])) {
      text += raw[i++];
      continue;
    }
    const auto spelled = std::find_if(kAtSpellings.begin(), kAtSpellings.end(), [&](std::string_view at) {
      return raw.size() - i >= at.size() && iequals_ascii(raw.substr(i, at.size()), at);
    });
    if (spelled != kAtSpellings.end()) {
      text += '@';
      i += spelled->size();
    } else {
      text += raw[i++];
    }
  }
  return text;
}

std::size_t count_at(std::string_view text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '@')); }

// ---- the list reader ----

// What GMime read: each mailbox's name and address, and the groups' names.
struct ListRead {
  std::vector<std::pair<std::string, std::string>> mailboxes;
  std::vector<std::string> group_names;
};

void walk(InternetAddressList* list, ListRead& out) {
  const int n = internet_address_list_length(list);
  for (int i = 0; i < n; ++i) {
    InternetAddress* a = internet_address_list_get_address(list, i);
    const char* name = internet_address_get_name(a);
    if (INTERNET_ADDRESS_IS_GROUP(a)) {
      out.group_names.emplace_back(name ? name : "");
      walk(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)), out);
    } else if (INTERNET_ADDRESS_IS_MAILBOX(a)) {
      const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
      out.mailboxes.emplace_back(name ? name : "", addr ? addr : "");
    }
  }
}

// The length of an encoded word (RFC 2047: "=?charset?B|Q?text?=", no blank
// in it) at the start of the text; 0 when none starts there.
std::size_t encoded_word_length(std::string_view text) {
  if (!text.starts_with("=?")) return 0;
  const auto plain = [](char c) { return c != '?' && static_cast<unsigned char>(c) > ' ' && c != 0x7f; };
  std::size_t i = 2;
  const std::size_t charset = i;
  while (i < text.size() && plain(text[i])) ++i;
  if (i == charset || i + 2 >= text.size() || text[i] != '?') return 0;
  const char encoding = ascii_lower(text[i + 1]);
  if ((encoding != 'q' && encoding != 'b') || text[i + 2] != '?') return 0;
  i += 3;
  while (i < text.size() && plain(text[i])) ++i;
  return i + 1 < text.size() && text[i] == '?' && text[i + 1] == '=' ? i + 2 : 0;
}

// The atoms of an address list outside comments, quoted strings and domain
// literals: each must stand in what the reader read, else text was left over
// ("a@x.example; eve" reads as a@x.example alone). Encoded words are
// decoded into names, so they are not compared.
// `unclosed` tells of a quoted string, comment, literal or angle bracket
// the text leaves open: readers disagree on where such a text ends.
constexpr ByteSet kSpecials("()<>[]:;@\\,.\"");
// What ends an atom: a special, a blank or a control byte.
bool ends_atom(char c) { return kSpecials(c) || static_cast<unsigned char>(c) <= ' '; }

std::vector<std::string> atoms(std::string_view text, bool& unclosed) {
  std::vector<std::string> out;
  std::size_t i = 0;
  int angles = 0;
  const auto skip_to = [&](char close, bool nests) {
    int depth = 1;
    const char open = text[i];
    for (++i; i < text.size() && depth > 0; ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (nests && text[i] == open) {
        ++depth;
      } else if (text[i] == close) {
        --depth;
      }
    }
    if (depth > 0) unclosed = true;
  };
  while (i < text.size()) {
    const char c = text[i];
    // An encoded word is one unit whatever it holds ("=?utf-8?q?Carol_K.?="):
    // it is decoded into a name, so it is not compared.
    if (const std::size_t n = encoded_word_length(text.substr(i)); n > 0) {
      i += n;
      continue;
    }
    if (c == '<') ++angles;
    if (c == '>' && --angles < 0) unclosed = true;
    if (c == '(') {
      skip_to(')', true);
    } else if (c == '"') {
      skip_to('"', false);
    } else if (c == '[') {
      skip_to(']', false);
    } else if (ends_atom(c)) {
      ++i;
    } else {
      const std::size_t start = i;
      while (i < text.size() && !ends_atom(text[i])) {
        ++i;
      }
      out.emplace_back(ascii_lower(text.substr(start, i - start)));
    }
  }
  if (angles != 0) unclosed = true;
  return out;
}

}  // namespace

std::vector<std::string> scan_addresses(std::string_view raw) {
  const std::string text = with_plain_at(raw);
  std::vector<std::string> out;
  std::size_t close = 0;  // the first ']' at or after the last literal's start, or npos
  for (auto at = text.find('@'); at != std::string::npos; at = text.find('@', at + 1)) {
    std::size_t begin = at;
    if (at > 0 && text[at - 1] == '"') {
      // A quoted local part: back to its opening quote.
      const auto open = at >= 2 ? text.rfind('"', at - 2) : std::string::npos;
      if (open != std::string::npos) begin = open;
    } else {
      std::size_t start = at;  // the first letter or digit of the run
      while (begin > 0) {
        const auto [c, n] = code_point_before(text, begin);
        if (!is_address_letter(c) && !is_local_sign(c)) break;
        begin -= n;
        if (is_address_letter(c)) start = begin;
      }
      begin = start;
    }
    std::size_t end = at + 1;
    if (end < text.size() && text[end] == '[') {
      // An address literal: to its closing bracket.
      if (close != std::string::npos && close < end) close = text.find(']', end);
      if (close != std::string::npos) end = close + 1;
    } else {
      while (end < text.size()) {
        const auto [c, n] = code_point_at(text, end);
        if (!is_domain_char(c)) break;
        end += n;
      }
      while (end > at + 1 && (text[end - 1] == '.' || text[end - 1] == '-')) --end;
    }
    if (begin == at || end == at + 1) continue;
    out.push_back(canonical_address(std::string_view(text).substr(begin, end - begin)));
  }
  return out;
}

bool holds_at_sign(std::string_view text) {
  if (count_at(with_plain_at(text)) > 0) return true;
  if (text.find("=?") == std::string_view::npos) return false;
  ensure_gmime();
  const std::string owned(text);
  char* decoded = g_mime_utils_header_decode_text(nullptr, owned.c_str());
  const bool at = decoded != nullptr && count_at(with_plain_at(decoded)) > 0;
  g_free(decoded);
  return at;
}

namespace {

// Letters of any script in lower case ("J\u00dcRGEN" is "j\u00fcrgen") and
// composed (NFC, as RFC 6532 asks of a local part), as the domain's IDNA
// form has them; ASCII alone stays ASCII.
std::string lower_case(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return ascii_lower(text);
  }
  icu::UnicodeString lower =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  lower.toLower(icu::Locale::getRoot());
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_SUCCESS(status)) {
    icu::UnicodeString composed = nfc->normalize(lower, status);
    if (U_SUCCESS(status)) lower = std::move(composed);
  }
  std::string out;
  lower.toUTF8String(out);
  return out;
}

// A whole address in quotes ("\"carol@known.example\"", "'carol@known.example'")
// is the address: a quoted local part is followed by its domain.
std::string_view unquoted(std::string_view a) {
  while (a.size() >= 2 && (a.front() == '"' || a.front() == '\'') && a.back() == a.front()) {
    const std::string_view inner = text::trim(a.substr(1, a.size() - 2));
    if (inner.find('@') == std::string_view::npos || inner.find(a.front()) != std::string_view::npos) break;
    a = inner;
  }
  return a;
}

}  // namespace

std::string canonical_address(std::string_view address) {
  const std::string_view a = unquoted(text::trim(address));
  const auto at = a.rfind('@');
  if (at == std::string_view::npos) return lower_case(a);
  std::string domain = ascii_lower(a.substr(at + 1));
  if (!domain.empty() && domain.front() != '[') {
    // An international domain as its ASCII form, whichever way it was written.
    UErrorCode status = U_ZERO_ERROR;
    static const icu::IDNA* idna = icu::IDNA::createUTS46Instance(UIDNA_NONTRANSITIONAL_TO_ASCII, status);
    if (idna != nullptr) {
      std::string ascii;
      icu::StringByteSink<std::string> sink(&ascii);
      icu::IDNAInfo info;
      status = U_ZERO_ERROR;
      idna->nameToASCII_UTF8(domain, sink, info, status);
      if (U_SUCCESS(status) && !info.hasErrors() && !ascii.empty()) domain = ascii_lower(ascii);
    }
  }
  // "evil.example." is the same domain written from the root.
  while (domain.size() > 1 && domain.back() == '.') domain.pop_back();
  return lower_case(a.substr(0, at)) + '@' + domain;
}

namespace {

// A byte no header value holds: a control character, or (in one value) a
// line break that starts a line of its own rather than continuing this one,
// a header smuggled in. A reader that takes the text as a C string stops at
// a NUL.
bool holds_control_byte(std::string_view text, bool one_value = true) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c == '\r' || c == '\n') && !one_value) continue;
    if (c == '\r' || c == '\n') {
      std::size_t next = i + 1;
      while (next < text.size() && (text[next] == '\r' || text[next] == '\n')) ++next;
      if (next < text.size() && text[next] != ' ' && text[next] != '\t') return true;
      i = next - 1;
    } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
      return true;
    }
  }
  return false;
}

// Whether some address outside quoted strings and comments runs on into
// more text: after its domain (and any blanks or comments) comes neither a
// separator, a closing bracket nor the end. Readers differ on such text:
// one reads "eve@evil.co m" as eve@evil.com, another as eve@evil.co and a
// name.
bool runs_on_after_an_address(std::string_view text) {
  std::size_t i = 0;
  const auto skip_blanks_and_comments = [&] {
    while (i < text.size()) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++i;
      } else if (c == '(') {
        int depth = 0;
        for (; i < text.size(); ++i) {
          if (text[i] == '\\') {
            ++i;
          } else if (text[i] == '(') {
            ++depth;
          } else if (text[i] == ')' && --depth == 0) {
            ++i;
            break;
          }
        }
      } else {
        break;
      }
    }
  };
  bool quoted = false;
  int comment = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      ++i;
    } else if (quoted) {
      quoted = c != '"';
    } else if (c == '"') {
      quoted = true;
    } else if (c == '(') {
      ++comment;
    } else if (c == ')') {
      comment = std::max(0, comment - 1);
    } else if (c == '@' && comment == 0) {
      // An invisible character or a blank beyond ASCII against the address
      // is part of it for some readers and not for others.
      std::size_t begin = i;
      while (begin > 0 && (text[begin - 1] == ' ' || text[begin - 1] == '\t')) --begin;
      while (begin > 0) {
        const auto [cp, n] = code_point_before(text, begin);
        if (!is_address_letter(cp) && !is_local_sign(cp)) {
          if (is_invisible_or_wide_blank(cp)) return true;
          break;
        }
        begin -= n;
      }
      ++i;
      skip_blanks_and_comments();
      if (i < text.size() && text[i] == '[') {
        const auto close = text.find(']', i);
        i = close == std::string_view::npos ? text.size() : close + 1;
      } else {
        while (i < text.size()) {
          const auto [cp, n] = code_point_at(text, i);
          if (!is_domain_char(cp)) {
            if (is_invisible_or_wide_blank(cp)) return true;
            break;
          }
          i += n;
        }
      }
      skip_blanks_and_comments();
      if (i < text.size() && std::string_view(",;>").find(text[i]) == std::string_view::npos) return true;
      --i;
    }
  }
  return false;
}

}  // namespace

AddressList read_address_list(std::string_view raw) {
  AddressList out;
  const auto doubt = [&] { out.unreadable = out.in_doubt = true; };
  std::string_view text = text::trim(raw);
  // A lone address in quotes of either kind is that address.
  if (const std::string_view inner = unquoted(text); inner != text) {
    const std::vector<std::string> scanned = scan_addresses(inner);
    if (scanned.size() == 1 && scanned.front() == canonical_address(inner)) text = inner;
  }
  for (auto& a : scan_addresses(text)) out.addresses.insert(std::move(a));
  if (text.empty()) return out;
  if (holds_control_byte(text)) {
    doubt();
    return out;
  }
  ensure_gmime();
  const std::string owned(text);
  Ref<InternetAddressList> list(internet_address_list_parse(nullptr, owned.c_str()));
  if (list.p == nullptr) {
    doubt();
    return out;
  }
  ListRead read;
  walk(list.p, read);
  // Every '@' the text holds in any spelling, before and after its encoded
  // words are decoded, must stand in an address the reader read.
  const std::string plain = with_plain_at(text);
  std::size_t ats = count_at(plain);
  if (owned.find("=?") != std::string::npos) {
    if (char* decoded = g_mime_utils_header_decode_text(nullptr, owned.c_str())) {
      for (auto& a : scan_addresses(decoded)) out.addresses.insert(std::move(a));
      ats = std::max(ats, count_at(with_plain_at(decoded)));
      g_free(decoded);
    }
  }

  std::size_t ats_read = 0;
  std::string taken;  // every name and address read, for the left-over test
  for (const auto& [name, addr] : read.mailboxes) {
    const auto at = addr.rfind('@');
    std::string address;
    if (addr.find("=?") != std::string::npos || (at != std::string::npos && (at == 0 || at + 1 == addr.size()))) {
      doubt();  // an undecoded word, half an address
    } else if (at == std::string::npos) {
      out.unreadable = true;  // a bare name or a local user: someone, but not by address
      ++out.bare;
    } else {
      address = canonical_address(addr);
      out.mailboxes.push_back(address);
      out.addresses.insert(address);
      ats_read += count_at(addr);
    }
    // A display name accounts for its '@' only when it is its own address
    // ("bob@x.example" <bob@x.example>); any other is someone else's.
    const std::vector<std::string> named = scan_addresses(name);
    out.addresses.insert(named.begin(), named.end());
    if (!address.empty() && !named.empty() &&
        std::all_of(named.begin(), named.end(), [&](const std::string& n) { return n == address; })) {
      ats_read += count_at(with_plain_at(name));
    }
    // The reader may give an international domain decoded from its ASCII form.
    taken += ascii_lower(name) + ' ' + ascii_lower(addr) + ' ' + address + ' ';
  }
  for (const auto& name : read.group_names) taken += ascii_lower(name) + ' ';
  if (ats > ats_read || runs_on_after_an_address(plain)) doubt();
  bool unclosed = false;
  // Each atom is looked up among the words of what was read, and only
  // failing that searched for in it: a list of many mailboxes is read in
  // time linear in its length, and the first atom left over decides.
  std::unordered_set<std::string_view> words;
  for (std::size_t i = 0; i < taken.size();) {
    std::size_t end = i;
    while (end < taken.size() && !ends_atom(taken[end])) ++end;
    if (end > i) words.insert(std::string_view(taken).substr(i, end - i));
    i = end + 1;
  }
  for (const auto& atom : atoms(text, unclosed)) {
    if (!words.contains(atom) && taken.find(atom) == std::string::npos) {
      doubt();
      break;
    }
  }
  if (unclosed) doubt();
  return out;
}

namespace {

struct PartWalk {
  RawMessage* out;
};

void read_part(GMimeObject* /*parent*/, GMimeObject* part, gpointer data) {
  RawMessage& out = *static_cast<PartWalk*>(data)->out;
  if (GMIME_IS_MULTIPART(part)) return;
  if (!GMIME_IS_PART(part)) {
    out.attachments = true;  // an enclosed message
    return;
  }
  GMimePart* p = GMIME_PART(part);
  GMimeContentType* type = g_mime_object_get_content_type(part);
  const bool text = type == nullptr || g_mime_content_type_is_type(type, "text", "*");
  if (g_mime_part_is_attachment(p) || g_mime_part_get_filename(p) != nullptr || !text) out.attachments = true;
  if (!text) return;
  GMimeDataWrapper* content = g_mime_part_get_content(p);
  if (content == nullptr) return;
  Ref<GMimeStream> stream(g_mime_stream_mem_new());
  if (g_mime_data_wrapper_write_to_stream(content, stream.p) < 0) return;
  const GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.p));
  if (bytes != nullptr) out.text.append(reinterpret_cast<const char*>(bytes->data), bytes->len);
  out.text += '\n';
}

// The header lines of the section before the first empty line, continued
// lines not counted; none when the section does not start with a header.
std::optional<std::size_t> header_lines(std::string_view message) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < message.size()) {
    std::size_t end = message.find('\n', pos);
    if (end == std::string_view::npos) end = message.size();
    std::string_view line = message.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = end + 1;
    if (line.empty()) break;
    if (line[0] == ' ' || line[0] == '\t') {
      if (count == 0) return std::nullopt;
      continue;
    }
    ++count;
  }
  return count;
}

// The bytes before the first empty line, its line breaks as CR LF or LF.
std::string_view header_section(std::string_view message) {
  for (std::size_t pos = 0; pos < message.size();) {
    const std::size_t end = std::min(message.find('\n', pos), message.size());
    const std::size_t line_end = end > pos && message[end - 1] == '\r' ? end - 1 : end;
    if (line_end == pos) return message.substr(0, pos);
    pos = end + 1;
  }
  return message;
}

std::string unfolded(const char* raw) {
  std::string out;
  for (const char* c = raw; c && *c; ++c) {
    if (*c != '\r' && *c != '\n') out += *c;
  }
  return std::string(text::trim(out));
}

void add_headers(GMimeObject* object, RawMessage& out) {
  if (object == nullptr) return;
  GMimeHeaderList* list = g_mime_object_get_header_list(object);
  const int n = list ? g_mime_header_list_get_count(list) : 0;
  for (int i = 0; i < n; ++i) {
    GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
    const char* name = g_mime_header_get_name(h);
    out.headers.push_back({ascii_lower(name ? name : ""), unfolded(g_mime_header_get_raw_value(h))});
  }
}

}  // namespace

std::optional<RawMessage> read_raw_message(std::string_view bytes) {
  const auto lines = header_lines(bytes);
  if (!lines || *lines == 0) return std::nullopt;
  // The parser hands back header values as C strings: a NUL, or any other
  // control byte, in the header section hides what follows it.
  if (holds_control_byte(header_section(bytes), false)) return std::nullopt;
  ensure_gmime();
  Ref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
  Ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.p));
  Ref<GMimeMessage> message(g_mime_parser_construct_message(parser.p, nullptr));
  if (message.p == nullptr) return std::nullopt;

  RawMessage out;
  add_headers(GMIME_OBJECT(message.p), out);
  // The message's own Content-* headers sit on its top part.
  RawMessage top;
  add_headers(g_mime_message_get_mime_part(message.p), top);
  for (auto& h : top.headers) {
    if (h.name.starts_with("content-")) out.headers.push_back(std::move(h));
  }
  if (out.headers.size() != *lines) return std::nullopt;  // a line the parser skipped or split

  static constexpr std::array<std::string_view, 8> kMessageHeaders = {
      "to", "cc", "bcc", "from", "subject", "mime-version", "content-type", "date"};
  const bool known = std::any_of(out.headers.begin(), out.headers.end(), [](const RawMessage::Header& h) {
    return std::find(kMessageHeaders.begin(), kMessageHeaders.end(), h.name) != kMessageHeaders.end();
  });
  if (!known) return std::nullopt;
  PartWalk walk{&out};
  g_mime_message_foreach(message.p, read_part, &walk);
  return out;
}

}  // namespace qm::guardrails
