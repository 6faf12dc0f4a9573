// The CSV, OFX and CAMT statement readers and the decimal amount rule.
#include <gtest/gtest.h>

#include <limits>

#include "finance/statement_readers.h"

namespace {

using qm::finance::parse_camt_statement_import_records;
using qm::finance::parse_csv_statement_import_records;
using qm::finance::parse_decimal_to_minor;
using qm::finance::parse_ofx_statement_import_records;
using qm::finance::parse_statement_import_records;
using qm::finance::StatementLineImportRecord;
using Records = std::vector<StatementLineImportRecord>;

// A failed read is reported here and returned as an empty list. Callers therefore assert the size
// before they index into the records.
Records read_ok(std::string_view format, std::string_view raw) {
  auto r = parse_statement_import_records(format, raw);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display()) << "\n" << raw;
  return r.ok() ? std::move(r).value() : Records{};
}

// An unexpected success returns an empty string, which cannot equal any expected message, so the
// caller's comparison fails as well.
std::string read_error(std::string_view format, std::string_view raw) {
  auto r = parse_statement_import_records(format, raw);
  EXPECT_FALSE(r.ok()) << raw;
  return r.ok() ? std::string() : r.error().display();
}

TEST(StatementFormat, ChoosesTheReaderByTrimmedCaseFreeName) {
  const std::string csv = "amount_minor,currency\n5,USD\n";
  for (const char* format : {"CSV", "  csv ", "Csv"}) EXPECT_EQ(read_ok(format, csv).size(), 1u) << format;
  // The text itself is good CSV, so the format name alone causes the refusal. A blank name gets
  // the same message as an unknown one here, unlike in normalize_statement_source_format.
  for (const char* format : {"camt.053", "manual", "", "  "}) {
    EXPECT_EQ(read_error(format, csv), "runtime error: Unsupported statement source_format") << format;
  }
}

TEST(CsvReader, ReadsTheColumnsByHeaderName) {
  // Blank lines before, between and after the rows are skipped, and both line endings are
  // accepted. Header names are trimmed and matched without regard to case, and an unknown column
  // is ignored. The second row has 7 cells for 8 columns, which is fine because the missing one is
  // not required.
  const Records r = read_ok("csv",
                            "\n  \r\nLine_Ref , Amount_Minor,Currency,posted_at,description,tx_signature,raw_payload,extra\r\n"
                            "L1,+125,usd,1705320000, Coffee ,sig-1,{},ignored\r\n"
                            "\n"
                            ",-300,EUR,,,,\n\n");
  ASSERT_EQ(r.size(), 2u);
  // The currency stays "usd" as written; this reader does not bring it to upper case.
  EXPECT_EQ(r[0], (StatementLineImportRecord{"L1", 1705320000, 125, "usd", "Coffee", "sig-1", "{}"}));
  // Empty optional cells become nullopt, not empty strings or a zero time.
  EXPECT_EQ(r[1], (StatementLineImportRecord{std::nullopt, std::nullopt, -300, "EUR", std::nullopt, std::nullopt,
                                             std::nullopt}));
}

TEST(CsvReader, QuotedCellsFollowRfc4180) {
  // Blanks outside the quotes are dropped, a doubled quote stands for one, and a line break inside
  // quotes belongs to the cell. A quote that does not open the cell is ordinary text, as in the
  // last row.
  const Records r = read_ok("csv",
                            "\"description\",amount_minor,currency\n"
                            "\"Invoice 7, March\",1000,USD\n"
                            "  \"He said \"\"paid\"\"\"  ,2000,USD\n"
                            "\"two\nlines\",3000,USD\n"
                            "plain \"inner\" quotes,4000,USD\n");
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].description, "Invoice 7, March");
  EXPECT_EQ(r[0].amount_minor, 1000) << "a quoted comma must not shift the amount column";
  EXPECT_EQ(r[1].description, "He said \"paid\"");
  EXPECT_EQ(r[2].description, "two\nlines");
  EXPECT_EQ(r[3].description, "plain \"inner\" quotes");
  // The open quote takes in the comma and the line end, so the input runs out inside the cell.
  EXPECT_EQ(read_error("csv", "amount_minor,currency\n\"5,USD\n"),
            "runtime error: CSV statement has an unterminated quoted cell");
}

TEST(CsvReader, ALeadingByteOrderMarkIsIgnored) {
  // Left in place, the three bytes would stick to the first header name and amount_minor would not
  // be found. The literal is split because "a" is a hex digit and would otherwise be read as part
  // of the \xBF escape.
  const Records r = read_ok("csv", "\xEF\xBB\xBF" "amount_minor,currency\n7,USD\n");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].amount_minor, 7);
}

TEST(CsvReader, RefusesWithTheFirstFault) {
  // One bad row refuses the whole import, even after a good one. A cell that is absent and a cell
  // that is empty differ for the amount: the first is a missing field, the second is not an
  // integer. For the currency both count as missing. A number too large for 64 bits gets the same
  // message as text that is no integer.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "CSV statement is empty"},
      {" \n\r\n", "CSV statement is empty"},
      {"currency,amount\nUSD,5", "CSV header must include amount_minor"},
      {"amount_minor,cur\n5,USD", "CSV header must include currency"},
      {"amount_minor,currency\n", "CSV statement does not contain data rows"},
      {"amount_minor,currency\n100", "CSV row missing currency"},
      {"currency,amount_minor\nUSD", "CSV row missing amount_minor field"},
      {"amount_minor,currency\n12.50,USD", "CSV amount_minor must be an integer"},
      {"amount_minor,currency\n,USD", "CSV amount_minor must be an integer"},
      {"amount_minor,currency\n99999999999999999999,USD", "CSV amount_minor must be an integer"},
      {"amount_minor,currency\n5,  ", "CSV row missing currency"},
      {"amount_minor,currency,posted_at\n5,USD,yesterday", "CSV posted_at must be a unix timestamp"},
      {"amount_minor,currency\n5,USD\nx,USD", "CSV amount_minor must be an integer"},
  };
  for (const auto& [raw, message] : cases) EXPECT_EQ(read_error("csv", raw), "runtime error: " + message) << raw;
  // Values at the 64-bit limits still read.
  const Records r = read_ok("csv", "amount_minor,currency\n-9223372036854775808,USD\n9223372036854775807,USD");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].amount_minor, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(r[1].amount_minor, std::numeric_limits<std::int64_t>::max());
}

// The SGML form, where elements have no closing tag and a value ends at the line break. The second
// transaction has a date without a time, an empty MEMO and no FITID, to exercise the fallbacks.
constexpr const char* kOfxSgml = R"(OFXHEADER:100
<OFX><BANKMSGSRSV1><STMTTRNRS><STMTRS><CURDEF>eur
<BANKTRANLIST>
<STMTTRN>
<TRNTYPE>CREDIT
<DTPOSTED>20240115120000.000[-5:EST]
<TRNAMT>1,234.56
<FITID>F-1
<NAME>ACME Corp
<MEMO>qm:r2p:v1:42
</STMTTRN>
<STMTTRN>
<DTPOSTED>20240115
<TRNAMT>-12.50
<MEMO>
<NAME>Bank fee
</STMTTRN>
</BANKTRANLIST></STMTRS></STMTTRNRS></BANKMSGSRSV1></OFX>)";

TEST(OfxReader, ReadsEveryTransaction) {
  const Records r = read_ok("ofx", kOfxSgml);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].amount_minor, 123456);
  EXPECT_EQ(r[0].currency, "eur") << "CURDEF is kept as written";
  // Midnight UTC of that day is 1705276800, and 12 hours add 43200. Applying the offset of -5
  // would give 17:00 instead.
  EXPECT_EQ(r[0].posted_at, 1705320000) << "12:00 UTC, the offset ignored";
  EXPECT_EQ(r[0].line_ref, "F-1");
  EXPECT_EQ(r[0].description, "qm:r2p:v1:42") << "MEMO wins over NAME";
  EXPECT_EQ(r[0].tx_signature, std::nullopt);
  ASSERT_TRUE(r[0].raw_payload);
  // rfind with position 0 tests for a prefix: the payload is the inside of STMTTRN, without the
  // line break that follows the tag.
  EXPECT_EQ(r[0].raw_payload->rfind("<TRNTYPE>CREDIT", 0), 0u);
  EXPECT_EQ(r[1].amount_minor, -1250);
  EXPECT_EQ(r[1].posted_at, std::nullopt) << "a date without a time gives none";
  EXPECT_EQ(r[1].description, "Bank fee") << "an empty MEMO falls back to NAME";
  EXPECT_EQ(r[1].line_ref, std::nullopt);
}

TEST(OfxReader, XmlFormDefaultsAndFaults) {
  // Tag names match in either case, and closing tags are accepted. Without CURDEF the currency is
  // USD. An impossible date leaves posted_at empty but keeps the transaction, whereas a missing or
  // malformed amount refuses the import.
  const Records r = read_ok("ofx",
                            "<STMTTRN><trnamt>5</trnamt><DTPOSTED>20240230000000</DTPOSTED></STMTTRN>"
                            "<STMTTRN><TRNAMT>1e2</TRNAMT><DTPOSTED>20240115240000</DTPOSTED></STMTTRN>");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].currency, "USD");
  EXPECT_EQ(r[0].amount_minor, 500);
  EXPECT_EQ(r[0].posted_at, std::nullopt) << "30 February";
  EXPECT_EQ(r[1].amount_minor, 10000);
  EXPECT_EQ(r[1].posted_at, std::nullopt) << "hour 24";
  EXPECT_EQ(read_error("ofx", "<OFX></OFX>"), "runtime error: OFX statement does not contain STMTTRN entries");
  EXPECT_EQ(read_error("ofx", "<STMTTRN><NAME>x</STMTTRN>"), "runtime error: OFX STMTTRN missing TRNAMT");
  // A TRNAMT holding just a line break counts as missing, not as a malformed number.
  EXPECT_EQ(read_error("ofx", "<STMTTRN><TRNAMT>\n</STMTTRN>"), "runtime error: OFX STMTTRN missing TRNAMT");
  EXPECT_EQ(read_error("ofx", "<STMTTRN><TRNAMT>1.2.3</STMTTRN>"),
            "runtime error: statement amount is not a valid decimal");
}

// Both amounts are written without a sign; CdtDbtInd carries the direction, so the DBIT entry of
// 12.5 must come out as -1250.
constexpr const char* kCamt = R"(<?xml version="1.0"?>
<Document><BkToCstmrStmt><Stmt>
<Ntry>
  <NtryRef>E-1</NtryRef>
  <Amt Ccy="EUR">250.00</Amt>
  <CdtDbtInd>CRDT</CdtDbtInd>
  <BookgDt><Dt>2024-01-15</Dt></BookgDt>
  <NtryDtls><TxDtls><RmtInf><Ustrd>qm:r2p:v1:7</Ustrd></RmtInf></TxDtls></NtryDtls>
</Ntry>
<Ntry>
  <AcctSvcrRef>BANK-2</AcctSvcrRef>
  <Amt Ccy="EUR">12.5</Amt>
  <CdtDbtInd>DBIT</CdtDbtInd>
  <BookgDt><Dt>2024-01-15T10:00:00</Dt></BookgDt>
  <AddtlNtryInf>Service fee</AddtlNtryInf>
</Ntry>
</Stmt></BkToCstmrStmt></Document>)";

TEST(CamtReader, ReadsEntriesWithDebitsNegative) {
  const Records r = read_ok("camt", kCamt);
  ASSERT_EQ(r.size(), 2u);
  // The date alone is read as midnight UTC. raw_payload is compared with itself so that the other
  // fields can be checked in one go; its own check follows below.
  EXPECT_EQ(r[0], (StatementLineImportRecord{"E-1", 1705276800, 25000, "EUR", "qm:r2p:v1:7", std::nullopt,
                                             r[0].raw_payload}));
  ASSERT_TRUE(r[0].raw_payload);
  EXPECT_EQ(r[0].raw_payload->rfind("<NtryRef>", 0), 0u);
  EXPECT_EQ(r[1].amount_minor, -1250) << "money going out must not arrive positive";
  // AcctSvcrRef stands in when there is no NtryRef, and likewise AddtlNtryInf supplies the
  // description when there is no Ustrd.
  EXPECT_EQ(r[1].line_ref, "BANK-2");
  EXPECT_EQ(r[1].posted_at, std::nullopt) << "a date with a time is not read";
  EXPECT_EQ(r[1].description, "Service fee");
}

TEST(CamtReader, AmountElementForms) {
  struct Case {
    std::string amt;
    std::int64_t minor;
    std::string currency;
  };
  // The Ccy value has to be in capitals. An Amt that does not fit is passed over, so the last case
  // takes its amount of 200 and the default USD from the second element. Without CdtDbtInd the
  // written sign stands, as in -300. Amounts are in hundredths whatever the currency, including
  // USDC.
  const std::vector<Case> ok = {
      {"<Amt>10</Amt>", 1000, "USD"},
      {"<Amt  Ccy=\"USDC\" x=\"1\">1.005</Amt>", 100, "USDC"},
      {"<Amt\nCcy=\"GBP\">-3</Amt>", -300, "GBP"},
      {"<Amt Ccy=\"eur\">1</Amt><Amt>2</Amt>", 200, "USD"},
  };
  for (const auto& c : ok) {
    const Records r = read_ok("camt", "<Ntry>" + c.amt + "</Ntry>");
    ASSERT_EQ(r.size(), 1u) << c.amt;
    EXPECT_EQ(r[0].amount_minor, c.minor) << c.amt;
    EXPECT_EQ(r[0].currency, c.currency) << c.amt;
  }
  // Single quotes around Ccy and a code in small letters make the element count as absent, with no
  // fallback to USD.
  for (const char* bad : {"<Amt Ccy='EUR'>1</Amt>", "<Amt Ccy=\"eur\">1</Amt>", "<Amount>1</Amount>", ""}) {
    EXPECT_EQ(read_error("camt", std::string("<Ntry>") + bad + "</Ntry>"), "runtime error: CAMT Ntry missing Amt")
        << bad;
  }
  EXPECT_EQ(read_error("camt", "<Document/>"), "runtime error: CAMT statement does not contain Ntry entries");
  EXPECT_EQ(read_error("camt", "<Ntry><Amt>  </Amt></Ntry>"), "runtime error: CAMT Ntry missing Amt");
}

TEST(DecimalAmounts, HundredthsRoundedHalfAwayFromZero) {
  // This rule differs from parse_decimal_amount_minor: it has no currency scale, and 1.005 gives
  // 100 and not 101, since the nearest binary double lies just below it. Values out of range are
  // clamped to the 64-bit limits instead of refused, "nan" gives 0, and 1e-400 is too small for a
  // double and gives 0.
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"1,234.56", 123456}, {"-12.50", -1250}, {"0.125", 13},  {"-0.125", -13}, {"1.005", 100},
      {"1e2", 10000},       {"12,50", 125000}, {" +7. ", 700}, {".5", 50},      {"nan", 0},
      {"INF", std::numeric_limits<std::int64_t>::max()},         {"-1e300", std::numeric_limits<std::int64_t>::min()},
      {"1e-400", 0},
  };
  for (const auto& [text, minor] : cases) {
    auto r = parse_decimal_to_minor(text);
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_EQ(*r, minor) << text;
  }
  for (const char* empty : {"", "   "}) {
    EXPECT_EQ(parse_decimal_to_minor(empty).error().message(), "statement amount cannot be empty");
  }
  // The whole text must be a plain decimal. strtod would read "0x10" as 16 and take the 1 from
  // "1e"; both are refused here. Commas are dropped but an inner blank is not, so "1 000" fails.
  for (const char* bad : {"1.2.3", "abc", ".", "1e", "0x10", "+", "1 000", "12%"}) {
    EXPECT_EQ(parse_decimal_to_minor(bad).error().message(), "statement amount is not a valid decimal") << bad;
  }
}

}  // namespace
