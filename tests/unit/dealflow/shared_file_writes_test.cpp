// The contact and deal stores write through their file's write group: behind
// a write that holds the file longer than the engine's bounded lock wait
// (a long log restart, a large group) they queue in the process, and none
// of them is refused with "database is locked".
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "contacts/store.h"
#include "db/pool.h"
#include "db/sqlcipher.h"
#include "dealflow_env.h"

namespace qm::dealflow {
namespace {

using namespace std::chrono_literals;
using test::ok;

contacts::NewContact person(const std::string& user, const std::string& name) {
  contacts::NewContact n;
  n.user_id = user;
  n.full_name = name;
  return n;
}

// The write's error, or nothing once it succeeded.
template <class F>
std::future<std::string> start(F write) {
  return std::async(std::launch::async, [write] {
    auto r = write();
    return r ? std::string() : r.error().display();
  });
}

TEST(SharedFileWrites, CrmWritesQueueBehindALongWriteInsteadOfFailing) {
  const std::string path = test::dealflow_env().db_path("long-write.db");
  const auto people = ok(contacts::ContactStore::open(path));
  const auto deals = ok(DealflowStore::open(path));
  const std::string u = "held-up";
  const contacts::Contact kept = ok(people.create_contact(person(u, "Kept")));
  const Deal deal = ok(deals.create_deal(u, "Held", {}));

  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread holder([&] {
    (void)db::Pool::for_path(path)->write([&](db::Connection&) -> Result<void> {
      entered.set_value();
      released.wait();
      return {};
    });
  });
  entered.get_future().wait();

  contacts::sql::ContactChange change;
  change.company = "Later";
  DealFields points;
  points.story_points = 5;
  std::vector<std::future<std::string>> writes;
  writes.push_back(start([&] { return people.create_contact(person(u, "Queued")); }));
  writes.push_back(start([&] { return people.update_contact(kept.id, change); }));
  writes.push_back(start([&] { return people.add_contact_note(u, kept.id, "waited", std::nullopt); }));
  writes.push_back(start([&] { return deals.create_deal(u, "Queued", {}); }));
  writes.push_back(start([&] { return deals.update_deal(deal.id, points); }));
  writes.push_back(start([&] { return deals.add_deal_note(deal.id, u, "waited", std::nullopt); }));
  writes.push_back(start([&] { return deals.attach_contact_to_deal(deal.id, kept.id, "primary"); }));

  // Longer than any wait for the file's lock may last.
  std::this_thread::sleep_for(db::kBusyTimeout + 500ms);
  for (auto& w : writes) EXPECT_EQ(w.wait_for(0s), std::future_status::timeout) << "finished before the long write";
  release.set_value();
  holder.join();
  for (auto& w : writes) EXPECT_EQ(w.get(), "");

  EXPECT_EQ(ok(people.get_contact(kept.id)).company, "Later");
  EXPECT_EQ(ok(deals.get_deal(deal.id)).story_points, 5);
  EXPECT_EQ(ok(deals.list_deal_contacts(deal.id)).size(), 1u);
  EXPECT_EQ(ok(people.list_contacts(u, 10)).size(), 2u);
}

}  // namespace
}  // namespace qm::dealflow
