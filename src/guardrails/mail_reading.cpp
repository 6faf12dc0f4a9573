#include "guardrails/mail_reading.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <array>
#include <mutex>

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

// ---- the plain scan ----

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_local_char(char c) {
  return is_ascii_alnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool is_domain_char(char c) {
  return is_ascii_alnum(c) || c == '.' || c == '-' || static_cast<unsigned char>(c) >= 0x80;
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
    if (std::string_view("%\\&\xEF").find(raw[i]) == std::string_view::npos) {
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

// The atoms of an address list outside comments, quoted strings and domain
// literals: each must stand in what the reader read, else text was left over
// ("a@x.example; eve" reads as a@x.example alone). Encoded words are
// decoded into names, so they are not compared.
std::vector<std::string> atoms(std::string_view text) {
  static constexpr std::string_view kSpecials = "()<>[]:;@\\,.\"";
  std::vector<std::string> out;
  std::size_t i = 0;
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
  };
  while (i < text.size()) {
    const char c = text[i];
    if (c == '(') {
      skip_to(')', true);
    } else if (c == '"') {
      skip_to('"', false);
    } else if (c == '[') {
      skip_to(']', false);
    } else if (kSpecials.find(c) != std::string_view::npos || static_cast<unsigned char>(c) <= ' ') {
      ++i;
    } else {
      const std::size_t start = i;
      while (i < text.size() && kSpecials.find(text[i]) == std::string_view::npos &&
             static_cast<unsigned char>(text[i]) > ' ') {
        ++i;
      }
      const std::string_view atom = text.substr(start, i - start);
      if (!(atom.starts_with("=?") && atom.ends_with("?="))) out.emplace_back(ascii_lower(atom));
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> scan_addresses(std::string_view raw) {
  const std::string text = with_plain_at(raw);
  std::vector<std::string> out;
  for (auto at = text.find('@'); at != std::string::npos; at = text.find('@', at + 1)) {
    std::size_t begin = at;
    if (at > 0 && text[at - 1] == '"') {
      // A quoted local part: back to its opening quote.
      const auto open = at >= 2 ? text.rfind('"', at - 2) : std::string::npos;
      if (open != std::string::npos) begin = open;
    } else {
      while (begin > 0 && is_local_char(text[begin - 1])) --begin;
      while (begin < at && text[begin] == '.') ++begin;
    }
    std::size_t end = at + 1;
    if (end < text.size() && text[end] == '[') {
      // An address literal: to its closing bracket.
      const auto close = text.find(']', end);
      if (close != std::string::npos) end = close + 1;
    } else {
      while (end < text.size() && is_domain_char(text[end])) ++end;
      while (end > at + 1 && (text[end - 1] == '.' || text[end - 1] == '-')) --end;
    }
    if (begin == at || end == at + 1) continue;
    out.push_back(ascii_lower(std::string_view(text).substr(begin, end - begin)));
  }
  return out;
}

AddressList read_address_list(std::string_view raw) {
  AddressList out;
  const auto doubt = [&] { out.unreadable = out.in_doubt = true; };
  const std::string_view text = text::trim(raw);
  for (auto& a : scan_addresses(text)) out.addresses.insert(std::move(a));
  if (text.empty()) return out;
  // A NUL ends the text for the list reader but not for every receiving side.
  if (text.find('\0') != std::string_view::npos) {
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
  // A receiving side that decodes encoded words before it reads the list
  // finds the addresses they hide.
  if (owned.find("=?") != std::string::npos) {
    if (char* decoded = g_mime_utils_header_decode_text(nullptr, owned.c_str())) {
      for (auto& a : scan_addresses(decoded)) out.addresses.insert(std::move(a));
      g_free(decoded);
    }
  }

  std::size_t ats_read = 0;
  std::string taken;  // every name and address read, for the left-over test
  for (const auto& [name, addr] : read.mailboxes) {
    const auto at = addr.rfind('@');
    if (addr.find("=?") != std::string::npos || (at != std::string::npos && (at == 0 || at + 1 == addr.size()))) {
      doubt();  // an undecoded word, half an address
    } else if (at == std::string::npos) {
      out.unreadable = true;  // a bare name or a local user: someone, but not by address
      ++out.bare;
    } else {
      out.mailboxes.push_back(ascii_lower(addr));
      out.addresses.insert(ascii_lower(addr));
    }
    for (auto& a : scan_addresses(name)) out.addresses.insert(std::move(a));
    ats_read += count_at(addr) + count_at(name);
    taken += ascii_lower(name) + ' ' + ascii_lower(addr) + ' ';
  }
  for (const auto& name : read.group_names) {
    ats_read += count_at(name);
    taken += ascii_lower(name) + ' ';
  }
  if (count_at(with_plain_at(text)) > ats_read) doubt();
  for (const auto& atom : atoms(text)) {
    if (taken.find(atom) == std::string::npos) doubt();
  }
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
