// CRM maintenance over in-memory deal and contact stores: users of either
// store are visited, due follow-ups move forward by the SLA, stale deals are
// announced once per stale period, and store failures end or skip as they should.
#include <gtest/gtest.h>

#include "contacts/statements.h"
#include "contacts/store.h"
#include "jobs/crm_contact_source.h"
#include "jobs/crm_maintenance_job.h"
#include "unit/jobs/jobs_fixture.h"

namespace {

using namespace qm;
using namespace qm::jobs;

struct FakeCrm {
  struct Deal {
    std::string user;
    CrmDeal deal;
  };
  struct Contact {
    std::string user;
    std::int32_t id;
    std::optional<std::int64_t> followup;
    bool merged = false;
  };
  std::vector<Deal> deals;
  std::vector<Contact> contacts;
  std::int64_t now = 0;  // the stores' own clock
  std::set<std::string> failing_users;
  bool fail_deal_users = false;
  bool fail_open_deals = false;
  int contact_opens = 0;
  std::vector<std::pair<std::int32_t, std::int64_t>> rescheduled;
};

class Deals : public CrmDealSource {
 public:
  explicit Deals(FakeCrm& crm) : crm_(crm) {}
  Result<std::vector<std::string>> list_user_ids(std::int64_t) override {
    if (crm_.fail_deal_users) return Error::runtime("deal users failed");
    std::vector<std::string> out;
    for (const auto& d : crm_.deals) out.push_back(d.user);
    return out;
  }
  Result<std::vector<CrmDeal>> list_stale_deals(const std::string& user, std::int64_t days, std::int64_t limit) override {
    if (crm_.failing_users.contains(user)) return Error::runtime("stale failed");
    std::vector<CrmDeal> out;
    for (const auto& d : crm_.deals) {
      if (d.user != user || d.deal.stage == "closed_won" || d.deal.stage == "closed_lost") continue;
      if (d.deal.updated_at <= crm_.now - days * 86400) out.push_back(d.deal);
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.updated_at < b.updated_at; });
    if (static_cast<std::int64_t>(out.size()) > limit) out.resize(static_cast<std::size_t>(limit));
    return out;
  }

 private:
  FakeCrm& crm_;
};

class Contacts : public CrmContactSource {
 public:
  explicit Contacts(FakeCrm& crm) : crm_(crm) {}
  Result<std::vector<std::string>> list_user_ids(std::int64_t) override {
    std::vector<std::string> out;
    for (const auto& c : crm_.contacts) out.push_back(c.user);
    return out;
  }
  Result<std::vector<CrmContact>> list_followups_due(const std::string& user, std::int64_t now,
                                                     std::int64_t limit) override {
    std::vector<const FakeCrm::Contact*> due;
    for (const auto& c : crm_.contacts) {
      if (c.user == user && !c.merged && c.followup && *c.followup <= now) due.push_back(&c);
    }
    std::sort(due.begin(), due.end(), [](auto* a, auto* b) { return *a->followup < *b->followup; });
    std::vector<CrmContact> out;
    for (auto* c : due) {
      if (static_cast<std::int64_t>(out.size()) == limit) break;
      out.push_back({c->id});
    }
    return out;
  }
  Result<void> set_followup_due_at(std::int32_t id, std::int64_t at) override {
    crm_.rescheduled.emplace_back(id, at);
    for (auto& c : crm_.contacts) {
      if (c.id == id) c.followup = at;
    }
    if (id == 666) return Error::runtime("update failed");
    return {};
  }

 private:
  FakeCrm& crm_;
};

class CrmMaintenanceTest : public ::testing::Test {
 protected:
  CrmMaintenanceJob job(CrmSettings settings = {}) {
    CrmStoreOpeners openers;
    openers.deals = [this](const std::string&) -> Result<std::shared_ptr<CrmDealSource>> {
      if (crm.fail_open_deals) return Error::runtime("deals cannot open");
      return std::shared_ptr<CrmDealSource>(std::make_shared<Deals>(crm));
    };
    openers.contacts = [this](const std::string&) -> Result<std::shared_ptr<CrmContactSource>> {
      ++crm.contact_opens;
      return std::shared_ptr<CrmContactSource>(std::make_shared<Contacts>(crm));
    };
    return CrmMaintenanceJob("db", std::chrono::seconds(60), events.sender, settings, std::move(openers),
                             [this] { return crm.now; });
  }
  std::vector<std::string> dumps() {
    std::vector<std::string> out;
    for (const auto& e : events.take()) {
      out.push_back(e.event_type + " " + e.user_id + " " + e.tool + " " + e.status + " " + e.payload.dump() + " " +
                    std::to_string(e.timestamp));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  FakeCrm crm;
  test::EventCapture events;
};

TEST_F(CrmMaintenanceTest, AnnouncesStaleDealsAndReschedulesDueFollowups) {
  const std::int64_t day = 86400;
  crm.now = 100 * day;
  crm.deals = {{"dealer", {1, "qualified", 100 * day - 14 * day}},   // exactly at the threshold: stale
               {"dealer", {2, "proposal", 100 * day - 14 * day + 1}},  // one second short
               {"dealer", {3, "closed_won", 0}},
               {"dealer", {4, "closed_lost", 0}}};
  crm.contacts = {{"networker", 10, 100 * day}, {"networker", 11, std::nullopt}, {"networker", 12, 1, true},
                  {"networker", 13, 100 * day + 3600}};
  auto maintenance = job();
  ASSERT_TRUE(maintenance.run().ok());
  const std::string t = std::to_string(crm.now);
  const std::int64_t next = crm.now + 48 * 3600;
  EXPECT_EQ(dumps(), (std::vector<std::string>{
                         "deal_stale_detected dealer dealflow stale "
                         R"({"deal_id":1,"last_updated_at":)" + std::to_string(86 * day) +
                             R"(,"stage":"qualified","stale_after_days":14} )" + t,
                         "followup_scheduled networker contacts scheduled "
                         R"({"contact_id":10,"scheduled_for":)" + std::to_string(next) + R"(,"sla_hours":48} )" + t}));
  EXPECT_EQ(crm.rescheduled, (std::vector<std::pair<std::int32_t, std::int64_t>>{{10, next}}));

  // A minute later: the rescheduled contact is not due and deal 1 is not announced again; deal 2
  // has gone stale meanwhile.
  crm.now += 60;
  ASSERT_TRUE(maintenance.run().ok());
  const auto second = dumps();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0].find(R"({"deal_id":2,)"), std::string::npos);
  // One stale period after its announcement it is announced again.
  crm.now = 100 * day + 14 * day;
  ASSERT_TRUE(maintenance.run().ok());
  auto again = dumps();
  EXPECT_EQ(std::count_if(again.begin(), again.end(), [](const auto& l) { return l.find("\"deal_id\":1,") != std::string::npos; }), 1);
  // A deal that changed and went stale again is announced at once.
  crm.deals[0].deal.updated_at += 10;
  crm.now += 60;
  ASSERT_TRUE(maintenance.run().ok());
  again = dumps();
  EXPECT_EQ(std::count_if(again.begin(), again.end(), [](const auto& l) { return l.find("\"deal_id\":1,") != std::string::npos; }), 1);
}

TEST_F(CrmMaintenanceTest, LimitTakesTheOldestFirstPerUser) {
  crm.now = 1000 * 86400;
  crm.deals = {{"u", {1, "a", 50}}, {"u", {2, "a", 10}}, {"v", {3, "a", 10}}};
  crm.contacts = {{"u", 7, 300}, {"u", 8, 200}};
  auto maintenance = job({1, 1, 1});
  ASSERT_TRUE(maintenance.run().ok());
  const auto lines = dumps();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(R"("deal_id":2,)"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("deal_id":3,)"), std::string::npos);
  EXPECT_NE(lines[2].find(R"("contact_id":8,)"), std::string::npos);
  EXPECT_NE(lines[2].find(R"("sla_hours":1})"), std::string::npos);
}

TEST_F(CrmMaintenanceTest, FailuresEndTheRunOrSkipOneList) {
  crm.now = 1000 * 86400;
  crm.deals = {{"bad", {1, "a", 0}}, {"good", {2, "a", 0}}};
  crm.contacts = {{"bad", 666, 5}, {"good", 9, 5}};
  crm.failing_users = {"bad"};
  ASSERT_TRUE(job().run().ok());
  const auto lines = dumps();
  // bad's stale list is skipped, and its follow-up, failing to save, is not announced.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("deal_stale_detected good"), std::string::npos);
  EXPECT_NE(lines[1].find(R"(followup_scheduled good contacts scheduled {"contact_id":9,)"), std::string::npos);

  crm.fail_deal_users = true;
  EXPECT_FALSE(job().run().ok());
  EXPECT_TRUE(dumps().empty());

  crm.fail_open_deals = true;
  const int opens = crm.contact_opens;
  EXPECT_FALSE(job().run().ok());
  EXPECT_EQ(crm.contact_opens, opens);  // the contact store is not opened after the deal store failed
}

TEST_F(CrmMaintenanceTest, EmptyStoresAndHugeSlaStayQuiet) {
  ASSERT_TRUE(job().run().ok());
  EXPECT_TRUE(dumps().empty());
  crm.now = 1000;
  crm.contacts = {{"u", 1, 5}};
  ASSERT_TRUE(job({1, INT64_MAX, 10}).run().ok());
  EXPECT_EQ(crm.rescheduled, (std::vector<std::pair<std::int32_t, std::int64_t>>{{1, INT64_MAX}}));
}

// The contact store as the job's only source: due follow-ups of every user
// move forward and are announced, without any deal store.
TEST(CrmMaintenanceContactStore, ReschedulesDueFollowupsInTheRealStore) {
  const std::string path = test::own_db_path();
  auto store = contacts::ContactStore::open(path).value();
  std::vector<std::int32_t> ids;
  for (const char* user : {"ann", "bob"}) {
    auto c = store.conn();
    contacts::NewContact n;
    n.user_id = user;
    n.full_name = "Due";
    n.followup_due_at = 50;
    n.created_at = n.updated_at = 1;
    ids.push_back(contacts::sql::insert_contact(c->get(), n).value());
  }
  test::EventCapture events;
  CrmStoreOpeners openers;
  openers.contacts = open_crm_contact_source;
  CrmMaintenanceJob job(path, std::chrono::seconds(60), events.sender, CrmSettings{}, std::move(openers),
                        [] { return std::int64_t{1000}; });
  ASSERT_TRUE(job.run().ok());
  const auto sent = events.take();
  ASSERT_EQ(sent.size(), 2u);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(store.get_contact(ids[i]).value().followup_due_at, 1000 + 48 * 3600);
  }
  EXPECT_EQ(sent[0].event_type, "followup_scheduled");
  EXPECT_EQ(sent[0].tool, "contacts");
}

TEST_F(CrmMaintenanceTest, AStoreWithoutAnOpenerIsLeftOut) {
  crm.now = 100 * 86400;
  crm.deals = {{"dealer", {1, "lead", 0}}};
  crm.contacts = {{"dealer", 10, 5}};
  CrmStoreOpeners deals_only;
  deals_only.deals = [this](const std::string&) -> Result<std::shared_ptr<CrmDealSource>> {
    return std::shared_ptr<CrmDealSource>(std::make_shared<Deals>(crm));
  };
  CrmMaintenanceJob job("db", std::chrono::seconds(60), events.sender, {}, std::move(deals_only), [this] { return crm.now; });
  ASSERT_TRUE(job.run().ok());
  const auto lines = dumps();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("deal_stale_detected dealer"), std::string::npos);
  EXPECT_TRUE(crm.rescheduled.empty());
}

}  // namespace
