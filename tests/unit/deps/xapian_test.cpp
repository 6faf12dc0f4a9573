// Xapian as the search index uses it: an on-disk database, the query parser,
// deletion by term and facet counts.
#include <xapian.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

TEST(Xapian, IndexWriteSearchAndDelete) {
  qm::test::TempDir tmp;
  const std::string path = (tmp.path() / "index").string();
  {
    // The block closes this writer before the database is opened again below, since Xapian allows
    // one writer at a time.
    Xapian::WritableDatabase db(path, Xapian::DB_CREATE_OR_OPEN);
    Xapian::TermGenerator gen;
    gen.set_stemmer(Xapian::Stem("en"));
    const std::pair<const char*, const char*> docs[] = {
        {"todo:1", "Renew the passport before travelling"}, {"deal:2", "Passport photo studio contract"},
        {"todo:3", "Water the plants"}};
    for (const auto& [id, text] : docs) {
      Xapian::Document doc;
      gen.set_document(doc);
      gen.index_text(text);
      doc.add_boolean_term(std::string("Q") + id);
      doc.add_value(0, std::string(id).substr(0, std::string(id).find(':')));
      doc.set_data(id);
      // Replaces whatever document carries this unique term, or adds a new one.
      db.replace_document(std::string("Q") + id, doc);
    }
    db.commit();
  }
  Xapian::WritableDatabase db(path, Xapian::DB_OPEN);
  Xapian::QueryParser parser;
  parser.set_stemmer(Xapian::Stem("en"));
  parser.set_stemming_strategy(Xapian::QueryParser::STEM_SOME);
  Xapian::Enquire enquire(db);
  enquire.set_query(parser.parse_query("passports"));
  Xapian::ValueCountMatchSpy spy(0);
  enquire.add_matchspy(&spy);
  // The third argument has at least 100 documents checked, which makes the facet counts exact for
  // this small index.
  Xapian::MSet mset = enquire.get_mset(0, 10, 100);
  EXPECT_EQ(mset.size(), 2u);
  std::map<std::string, Xapian::doccount> facets;
  for (auto it = spy.values_begin(); it != spy.values_end(); ++it) facets[*it] = it.get_termfreq();
  EXPECT_EQ(facets, (std::map<std::string, Xapian::doccount>{{"deal", 1}, {"todo", 1}}));

  // The id term finds the document without its internal number.
  db.delete_document("Qtodo:1");
  db.commit();
  enquire.set_query(parser.parse_query("passport"));
  mset = enquire.get_mset(0, 10);
  ASSERT_EQ(mset.size(), 1u);
  EXPECT_EQ(mset.begin().get_document().get_data(), "deal:2");
}

}  // namespace
