/*
 * Reads a whole statement text in CSV, OFX or CAMT form into import records, or refuses all of it
 * at the first line it cannot use. parse_statement_import_records picks the reader by the format
 * word. CSV goes through a cell splitter and a header lookup; OFX and CAMT are scanned for tags,
 * each transaction being cut out first and its fields searched inside that piece. A missing or
 * unreadable amount refuses the import, while missing optional fields stay absent. The pieces are
 * views into the caller's text, which must outlive the call; the records hold their own copies.
 */
#include "finance/statement_readers.h"

#include <clocale>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <locale.h>

#include "core/text.h"

namespace qm::finance {
namespace {

using Records = std::vector<StatementLineImportRecord>;

// UTF-8 byte order mark. Left in place it would stick to the first CSV header name, and that
// column would not be found.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

Error fail(std::string message) { return Error::refusal(std::move(message)); }

std::string_view without_bom(std::string_view s) { return s.substr(0, kBom.size()) == kBom ? s.substr(kBom.size()) : s; }

// Optional fields pass through here, so a field of blanks comes out absent and not as an empty
// string.
std::optional<std::string> non_blank(std::string_view s) {
  const std::string_view t = text::trim(s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Changes ASCII letters only and depends on no locale, so the bytes of multi-byte characters
// compare as they are.
char ascii_lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Case-insensitive (ASCII) search for `needle` from `from`.
std::size_t find_ascii_nocase(std::string_view hay, std::string_view needle, std::size_t from = 0) {
  if (needle.size() > hay.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size() && ascii_lower_char(hay[i + k]) == ascii_lower_char(needle[k])) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

// A whole number: optional sign, then one or more ASCII digits, fitting 64 bits.
std::optional<std::int64_t> parse_whole(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Accumulate negatively so the smallest value fits.
  std::int64_t v = 0;
  // The test asks, before multiplying, whether v * 10 - d would fall below the minimum. At v =
  // -922337203685477580 a further 8 lands exactly on the minimum and passes, while a 9 is refused.
  for (char c : s) {
    const int d = c - '0';
    if (v < (std::numeric_limits<std::int64_t>::min() + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!negative) {
    // 9223372036854775808 without a minus sign was accumulated without overflow but has no
    // positive 64-bit value, so it is refused before the negation.
    if (v == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    v = -v;
  }
  return v;
}

// Seconds since 1970-01-01 for a date and time taken as UTC; 1970-01-02 00:01:00 gives 86460.
// Dates that do not exist, such as 30 February, give none, and so does a leap second written as
// 60.
std::optional<std::int64_t> unix_seconds(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s) {
  using namespace std::chrono;
  const year_month_day ymd{year{y}, month{mo}, day{d}};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  return sys_days(ymd).time_since_epoch().count() * 86400 + h * 3600 + mi * 60 + s;
}

// Needs ASCII digits only, and few enough to fit an unsigned. The callers test the characters
// first and pass at most four.
unsigned digits_value(std::string_view s) {
  unsigned v = 0;
  for (char c : s) v = v * 10 + static_cast<unsigned>(c - '0');
  return v;
}

// --- CSV -----------------------------------------------------------------

struct CsvCell {
  std::string text;
  // Tells a quoted empty cell from no cell at all, so a row holding just "" is neither skipped as
  // blank nor lost at the end of the text.
  bool quoted = false;
  // Trims the content of quoted cells as well; `text` keeps the blanks.
  std::string value() const { return std::string(text::trim(text)); }
};
using CsvRow = std::vector<CsvCell>;

// Splits the text into rows of cells by RFC 4180: a cell whose first
// non-blank character is a double quote runs to the matching quote, with a
// doubled quote standing for one and commas and line breaks inside it kept.
Result<std::vector<CsvRow>> csv_rows(std::string_view s) {
  // One pass with one cell and one row under construction. The input a,"x ""y"", z" gives two
  // cells: a, and x "y", z.
  std::vector<CsvRow> rows;
  CsvRow row;
  CsvCell cell;
  bool in_quotes = false;
  bool closed = false;  // the quoted part of this cell has ended
  auto end_cell = [&] {
    row.push_back(std::move(cell));
    // Reset by hand, because the content of a moved-from object is not specified; the row is
    // cleared below for the same reason.
    cell = CsvCell{};
    closed = false;
  };
  auto end_row = [&] {
    end_cell();
    rows.push_back(std::move(row));
    row.clear();
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_quotes) {
      if (c != '"') {
        cell.text += c;
      } else if (i + 1 < s.size() && s[i + 1] == '"') {
        cell.text += '"';
        // Steps over the second quote of the pair, which would otherwise be read as the end of the
        // quoted part.
        ++i;
      } else {
        in_quotes = false;
        closed = true;
      }
      continue;
    }
    if (c == ',') {
      end_cell();
    } else if (c == '\n') {
      // A CRLF line end leaves its \r on the last cell. Line breaks inside quotes are taken by the
      // branch above and do not come here.
      if (!cell.text.empty() && cell.text.back() == '\r') cell.text.pop_back();
      end_row();
    } else if (c == '"' && !closed && !cell.quoted && text::trim(cell.text).empty()) {
      // Blanks before the opening quote are dropped. A quote after other text does not come here
      // and is kept as an ordinary character, so ab"c stays as written.
      cell.text.clear();
      cell.quoted = true;
      in_quotes = true;
    } else {
      cell.text += c;
    }
  }
  if (in_quotes) return fail("CSV statement has an unterminated quoted cell");
  // A last line without a line break still has to be flushed. After a final line break all three
  // tests are false, so no extra row appears.
  if (!cell.text.empty() || cell.quoted || !row.empty()) end_row();
  return rows;
}

// An empty line arrives as one unquoted blank cell. A line of commas has several cells and is not
// blank, so it reaches csv_record and is refused there for its amount.
bool blank_row(const CsvRow& row) { return row.size() == 1 && !row[0].quoted && text::trim(row[0].text).empty(); }

// Position of each known column as found in the header, unset when the header lacks it. Only
// amount_minor and currency are required.
struct CsvColumns {
  std::optional<std::size_t> line_ref, posted_at, description, amount_minor, currency, tx_signature, raw_payload;
};

CsvColumns csv_columns(const CsvRow& header) {
  CsvColumns cols;
  const std::pair<std::string_view, std::optional<std::size_t>*> names[] = {
      {"line_ref", &cols.line_ref},         {"posted_at", &cols.posted_at}, {"description", &cols.description},
      {"amount_minor", &cols.amount_minor}, {"currency", &cols.currency},   {"tx_signature", &cols.tx_signature},
      {"raw_payload", &cols.raw_payload}};
  // Columns may stand in any order, and header names not listed are ignored. When a name appears
  // twice the first column wins.
  for (const auto& [name, slot] : names) {
    for (std::size_t i = 0; i < header.size(); ++i) {
      if (text::ascii_lower(header[i].value()) == name) {
        *slot = i;
        break;
      }
    }
  }
  return cols;
}

// The cell's value, absent for a missing column, a short row or a blank value.
std::optional<std::string> csv_field(const CsvRow& row, const std::optional<std::size_t>& col) {
  if (!col || *col >= row.size()) return std::nullopt;
  return non_blank(row[*col].value());
}

// Needs cols.amount_minor to be set, as it is dereferenced without a test;
// parse_csv_statement_import_records checks the header before it calls this.
Result<StatementLineImportRecord> csv_record(const CsvRow& row, const CsvColumns& cols) {
  StatementLineImportRecord r;
  if (*cols.amount_minor >= row.size()) return fail("CSV row missing amount_minor field");
  // The column already holds minor units: "1250" is taken as it is, and "12.50" is refused rather
  // than rounded.
  const auto amount = parse_whole(row[*cols.amount_minor].value());
  if (!amount) return fail("CSV amount_minor must be an integer");
  r.amount_minor = *amount;
  auto currency = csv_field(row, cols.currency);
  if (!currency) return fail("CSV row missing currency");
  r.currency = std::move(*currency);
  // A missing or blank posted_at is accepted, but one that is present and not a whole number
  // refuses the row.
  if (auto posted = csv_field(row, cols.posted_at)) {
    const auto seconds = parse_whole(*posted);
    if (!seconds) return fail("CSV posted_at must be a unix timestamp");
    r.posted_at = *seconds;
  }
  r.line_ref = csv_field(row, cols.line_ref);
  r.description = csv_field(row, cols.description);
  r.tx_signature = csv_field(row, cols.tx_signature);
  r.raw_payload = csv_field(row, cols.raw_payload);
  return r;
}

// --- tag scanning ----------------------------------------------------------

// Bodies between `open` and the next `close`, left to right, case-sensitive.
std::vector<std::string_view> element_bodies(std::string_view s, std::string_view open, std::string_view close) {
  // The views point into `s`. The search resumes behind each closing tag, so bodies do not
  // overlap; an element that is not closed ends the scan and is left out.
  std::vector<std::string_view> bodies;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t start = s.find(open, pos);
    if (start == std::string_view::npos) break;
    const std::size_t body = start + open.size();
    const std::size_t end = s.find(close, body);
    if (end == std::string_view::npos) break;
    bodies.push_back(s.substr(body, end - body));
    pos = end + close.size();
  }
  return bodies;
}

bool ofx_stop(char c) { return c == '<' || c == '\r' || c == '\n'; }

// The text after the first opening tag (any case) that has at least one
// character before the next "<" or line break, up to that character.
std::optional<std::string> ofx_field(std::string_view body, std::string_view tag) {
  // OFX in its SGML form leaves field tags unclosed, so the value ends at the next tag or line
  // break and no closing tag is looked for. A tag followed directly by either is passed over for a
  // later one. The first tag with text decides, and if that text is only blanks the field is
  // absent.
  const std::string open = "<" + std::string(tag) + ">";
  for (std::size_t pos = find_ascii_nocase(body, open); pos != std::string_view::npos;
       pos = find_ascii_nocase(body, open, pos + 1)) {
    const std::size_t begin = pos + open.size();
    std::size_t end = begin;
    while (end < body.size() && !ofx_stop(body[end])) ++end;
    if (end > begin) return non_blank(body.substr(begin, end - begin));
  }
  return std::nullopt;
}

std::optional<std::int64_t> ofx_posted_at(std::string_view value) {
  std::size_t n = 0;
  while (n < value.size() && value[n] >= '0' && value[n] <= '9') ++n;
  // All fourteen digits of YYYYMMDDhhmmss are needed, so a date without a time gives none.
  // 20240102030405 is read as 2024-01-02 03:04:05 and gives 1704164645; what follows the
  // fourteenth digit is not read.
  if (n < 14) return std::nullopt;
  return unix_seconds(static_cast<int>(digits_value(value.substr(0, 4))), digits_value(value.substr(4, 2)),
                      digits_value(value.substr(6, 2)), digits_value(value.substr(8, 2)),
                      digits_value(value.substr(10, 2)), digits_value(value.substr(12, 2)));
}

// One currency serves all transactions of the text. Fewer than three letters after the tag send
// the search on to the next one, reading stops after ten, and without a usable tag the answer is
// USD. The letters keep their case.
std::string ofx_currency(std::string_view s) {
  constexpr std::string_view open = "<CURDEF>";
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  for (std::size_t pos = find_ascii_nocase(s, open); pos != std::string_view::npos;
       pos = find_ascii_nocase(s, open, pos + 1)) {
    const std::size_t begin = pos + open.size();
    std::size_t end = begin;
    while (end < s.size() && end - begin < 10 && letter(s[end])) ++end;
    if (end - begin >= 3) return std::string(s.substr(begin, end - begin));
  }
  return "USD";
}

// The trimmed text between the first <tag> and the next </tag>, case-sensitive.
std::optional<std::string> camt_field(std::string_view entry, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  // An opening tag with attributes does not match this exact form, which is why camt_amount scans
  // for its element itself.
  const std::size_t start = entry.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t end = entry.find(close, start + open.size());
  if (end == std::string_view::npos) return std::nullopt;
  return non_blank(entry.substr(start + open.size(), end - start - open.size()));
}

// Unlike std::isspace it depends on no locale and accepts any char value.
bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Ccy="..." inside an opening tag's attributes; the last usable one wins.
std::optional<std::string_view> camt_ccy(std::string_view attrs) {
  constexpr std::string_view key = "Ccy=\"";
  std::optional<std::string_view> found;
  for (std::size_t pos = attrs.find(key); pos != std::string_view::npos; pos = attrs.find(key, pos + 1)) {
    const std::size_t begin = pos + key.size();
    std::size_t end = begin;
    while (end < attrs.size() && ((attrs[end] >= 'A' && attrs[end] <= 'Z') || (attrs[end] >= '0' && attrs[end] <= '9'))) {
      ++end;
    }
    const std::size_t len = end - begin;
    // Usable means 3 to 10 capitals or digits with the closing quote right behind them. A value
    // such as "eur" is passed over and leaves an earlier find in place.
    if (end < attrs.size() && attrs[end] == '"' && len >= 3 && len <= 10) found = attrs.substr(begin, len);
  }
  return found;
}

struct CamtAmount {
  std::string text;
  std::string currency;
};

// An <Amt ...Ccy="XXX"...>amount</Amt> element, else a bare <Amt>amount</Amt> in USD.
std::optional<CamtAmount> camt_amount(std::string_view entry) {
  constexpr std::string_view open = "<Amt";
  constexpr std::string_view close = "</Amt>";
  for (std::size_t pos = entry.find(open); pos != std::string_view::npos; pos = entry.find(open, pos + 1)) {
    const std::size_t attrs = pos + open.size();
    // Requiring a blank after the name keeps out longer names that start the same way, such as
    // AmtDtls, and also the bare form, which is tried after the loop.
    if (attrs >= entry.size() || !ascii_space(entry[attrs])) continue;
    const std::size_t tag_end = entry.find('>', attrs);
    if (tag_end == std::string_view::npos) break;
    const auto ccy = camt_ccy(entry.substr(attrs, tag_end - attrs));
    if (!ccy) continue;
    const std::size_t text_begin = tag_end + 1;
    const std::size_t text_end = entry.find('<', text_begin);
    if (text_end == std::string_view::npos || text_end == text_begin) continue;
    // The amount has to run straight to its own closing tag; an element with children inside is
    // passed over and the search goes on.
    if (entry.substr(text_end, close.size()) != close) continue;
    return CamtAmount{std::string(entry.substr(text_begin, text_end - text_begin)), std::string(*ccy)};
  }
  // Tried last, so an amount that names its currency is preferred even when a bare one stands
  // before it.
  if (auto bare = camt_field(entry, "Amt")) return CamtAmount{std::move(*bare), "USD"};
  return std::nullopt;
}

std::optional<std::int64_t> camt_date(std::string_view value) {
  // YYYY-M(M)-D(D), nothing else.
  auto digits = [](std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  };
  const std::size_t a = value.find('-');
  // The first hyphen has to follow exactly four characters, which also refuses a leading minus
  // sign. "2024-1-5" passes and gives midnight UTC, 1704412800; a time after the date is refused
  // by the digit test on the day.
  if (a != 4) return std::nullopt;
  const std::size_t b = value.find('-', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  const std::string_view y = value.substr(0, a), m = value.substr(a + 1, b - a - 1), d = value.substr(b + 1);
  if (!digits(y) || !digits(m) || !digits(d) || m.size() > 2 || d.size() > 2) return std::nullopt;
  return unix_seconds(static_cast<int>(digits_value(y)), digits_value(m), digits_value(d), 0, 0, 0);
}

// Stands in front of strtod, which on its own would also take hexadecimal numbers and stop quietly
// at trailing text. "5.", ".5" and "1e3" pass, while "." and "1e" do not. The words for infinity
// and not-a-number pass too, and parse_decimal_to_minor gives them a value.
bool decimal_grammar(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::string word = text::ascii_lower(s.substr(i));
  if (word == "inf" || word == "infinity" || word == "nan") return true;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

}  // namespace

// Reads the amount as a double and scales it to hundredths: "1,234.56" loses its comma and gives
// 123456. std::round takes halves away from zero, so "0.125" gives 13 and "-0.125" gives -13.
Result<std::int64_t> parse_decimal_to_minor(std::string_view input) {
  const std::string_view trimmed = text::trim(input);
  if (trimmed.empty()) return fail("statement amount cannot be empty");
  std::string s;
  for (char c : trimmed) {
    // Every comma counts as grouping and none as a decimal sign.
    if (c != ',') s += c;
  }
  if (!decimal_grammar(s)) return fail("statement amount is not a valid decimal");
  // strtod in the "C" locale: the decimal point is always ".", and an
  // overflow comes back as an infinity, which saturates below.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  const double value = strtod_l(s.c_str(), nullptr, c_locale);
  // Has to come before the limit tests: a NaN fails both comparisons and would reach the cast,
  // whose result is undefined for it.
  if (std::isnan(value)) return 0;
  const double scaled = std::round(value * 100.0);
  // The largest 64-bit integer has no exact double, but 2^63 has. Comparing with >= against it
  // keeps every value that does not fit away from the cast.
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (scaled >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (scaled <= -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(scaled);
}

Result<std::vector<StatementLineImportRecord>> parse_csv_statement_import_records(std::string_view raw) {
  auto parsed = csv_rows(without_bom(raw));
  if (!parsed.ok()) return std::move(parsed).error();
  const std::vector<CsvRow>& rows = *parsed;
  // Blank lines before the header are skipped; the first other row is taken as the header,
  // whatever it holds.
  std::size_t i = 0;
  while (i < rows.size() && blank_row(rows[i])) ++i;
  if (i == rows.size()) return fail("CSV statement is empty");
  const CsvColumns cols = csv_columns(rows[i]);
  if (!cols.amount_minor) return fail("CSV header must include amount_minor");
  if (!cols.currency) return fail("CSV header must include currency");
  Records out;
  for (++i; i < rows.size(); ++i) {
    if (blank_row(rows[i])) continue;
    auto record = csv_record(rows[i], cols);
    // One bad row ends the import with its error, and the records read before it are dropped.
    if (!record.ok()) return std::move(record).error();
    out.push_back(std::move(record).value());
  }
  // A header alone is refused, so a successful result holds at least one record; the two readers
  // below keep the same rule.
  if (out.empty()) return fail("CSV statement does not contain data rows");
  return out;
}

Result<std::vector<StatementLineImportRecord>> parse_ofx_statement_import_records(std::string_view raw) {
  const std::string_view s = without_bom(raw);
  const std::string currency = ofx_currency(s);
  Records out;
  // The transaction tags are matched in capitals only, while the field tags inside them are found
  // in any letter case.
  for (std::string_view body : element_bodies(s, "<STMTTRN>", "</STMTTRN>")) {
    const auto amount_text = ofx_field(body, "TRNAMT");
    if (!amount_text) return fail("OFX STMTTRN missing TRNAMT");
    auto amount = parse_decimal_to_minor(*amount_text);
    if (!amount.ok()) return std::move(amount).error();
    StatementLineImportRecord r;
    // The sign is taken from the amount text itself; no other field is asked for the direction.
    r.amount_minor = *amount;
    // A date that cannot be read leaves posted_at absent and does not refuse the line, unlike in
    // the CSV reader.
    if (auto posted = ofx_field(body, "DTPOSTED")) r.posted_at = ofx_posted_at(*posted);
    r.line_ref = ofx_field(body, "FITID");
    r.description = ofx_field(body, "MEMO");
    // NAME is read only when MEMO is missing or blank.
    if (!r.description) r.description = ofx_field(body, "NAME");
    r.currency = currency;
    r.raw_payload = non_blank(body);
    out.push_back(std::move(r));
  }
  if (out.empty()) return fail("OFX statement does not contain STMTTRN entries");
  return out;
}

Result<std::vector<StatementLineImportRecord>> parse_camt_statement_import_records(std::string_view raw) {
  Records out;
  for (std::string_view entry : element_bodies(without_bom(raw), "<Ntry>", "</Ntry>")) {
    auto amt = camt_amount(entry);
    if (!amt) return fail("CAMT Ntry missing Amt");
    auto amount = parse_decimal_to_minor(amt->text);
    if (!amount.ok()) return std::move(amount).error();
    StatementLineImportRecord r;
    // ISO 20022 writes the amount unsigned and the direction apart: money out is negative.
    const auto indicator = camt_field(entry, "CdtDbtInd");
    // A missing indicator, or one with any other text, leaves the amount as written.
    const bool debit = indicator && *indicator == "DBIT";
    // Only a positive amount is turned: 100.00 with DBIT becomes 10000 and then -10000. A debit
    // already written with a minus sign stays negative instead of turning into money in.
    r.amount_minor = debit && *amount > 0 ? (*amount == std::numeric_limits<std::int64_t>::min() ? *amount : -*amount)
                                          : *amount;
    r.currency = std::move(amt->currency);
    // Takes the first Dt of the entry, whichever element holds it.
    if (auto date = camt_field(entry, "Dt")) r.posted_at = camt_date(*date);
    // Reference and description each have a second choice, tried only when the first is missing or
    // blank.
    r.line_ref = camt_field(entry, "NtryRef");
    if (!r.line_ref) r.line_ref = camt_field(entry, "AcctSvcrRef");
    r.description = camt_field(entry, "Ustrd");
    if (!r.description) r.description = camt_field(entry, "AddtlNtryInf");
    r.raw_payload = non_blank(entry);
    out.push_back(std::move(r));
  }
  if (out.empty()) return fail("CAMT statement does not contain Ntry entries");
  return out;
}

Result<std::vector<StatementLineImportRecord>> parse_statement_import_records(std::string_view source_format,
                                                                              std::string_view raw_statement) {
  // Trimmed and lower-cased here, so callers may pass the word as it was written. "manual", which
  // normalize_statement_source_format accepts, has no reader here and is refused.
  const std::string format = text::ascii_lower(text::trim(source_format));
  if (format == "csv") return parse_csv_statement_import_records(raw_statement);
  if (format == "ofx") return parse_ofx_statement_import_records(raw_statement);
  if (format == "camt") return parse_camt_statement_import_records(raw_statement);
  return fail("Unsupported statement source_format");
}

}  // namespace qm::finance
