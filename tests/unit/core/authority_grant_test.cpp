// Work's stored creator grant and the grant of work a running turn creates.
#include "core/authority_grant.h"

#include <gtest/gtest.h>

#include <thread>

namespace qm {
namespace {

using Domains = std::vector<std::string>;

TEST(AuthorityGrantText, RoundTrips) {
  const AuthorityGrant cases[] = {
      AuthorityGrant::users_own(),
      AuthorityGrant::autonomy(),
      AuthorityGrant::autonomy({"PROMPT_INJECTION_OVERRIDE"}),
      {GrantBasis::UserTurn, Domains{}, {}},
      {GrantBasis::UserTurn, Domains{"contacts", "todos"}, {"A", "B"}},
  };
  for (const auto& g : cases) {
    const auto text = grant_text(g);
    EXPECT_EQ(grant_from_text(text), g) << text;
  }
  EXPECT_EQ(grant_text(AuthorityGrant::users_own()), R"({"authority":"user_turn","injection":[]})");
  EXPECT_EQ(grant_text({GrantBasis::UserTurn, Domains{"contacts"}, {"X"}}),
            R"({"authority":"user_turn","domains":["contacts"],"injection":["X"]})");
}

// Nothing in a stored text that does not read cleanly widens what the work may do.
TEST(AuthorityGrantText, UnreadableTextsGrantNoMore) {
  struct Case {
    const char* text;
    AuthorityGrant grant;
  };
  const Case cases[] = {
      {"", AuthorityGrant::autonomy()},
      {"not json", AuthorityGrant::autonomy()},
      {"[]", AuthorityGrant::autonomy()},
      {R"({})", AuthorityGrant::autonomy()},
      {R"({"authority":"USER_TURN"})", AuthorityGrant::autonomy()},
      {R"({"authority":"owner","injection":["X"]})", AuthorityGrant::autonomy({"X"})},
      {R"({"authority":1})", AuthorityGrant::autonomy()},
      {R"({"authority":"user_turn","injection":"X"})", AuthorityGrant::autonomy()},
      {R"({"authority":"user_turn","injection":[1]})", AuthorityGrant::autonomy()},
      {R"({"authority":"user_turn","domains":"contacts"})", {GrantBasis::UserTurn, Domains{}, {}}},
      {R"({"authority":"user_turn","domains":["contacts",2]})", {GrantBasis::UserTurn, Domains{}, {}}},
      {R"({"authority":"user_turn","domains":null})", {GrantBasis::UserTurn, Domains{}, {}}},
      {R"({"authority":"user_turn"})", AuthorityGrant::users_own()},
  };
  for (const auto& c : cases) EXPECT_EQ(grant_from_text(c.text), c.grant) << c.text;
}

TEST(CreatedWorkGrant, FollowsTheCreatingTurn) {
  struct Case {
    const char* what;
    AuthorityGrant turn;
    AuthorityGrant job, prompt;
  };
  const Case cases[] = {
      {"user turn", {GrantBasis::UserTurn, Domains{"todos", "contacts"}, {}},
       AuthorityGrant::autonomy(), {GrantBasis::UserTurn, Domains{"contacts", "todos"}, {}}},
      {"user turn that asked for nothing", {GrantBasis::UserTurn, std::nullopt, {}},
       AuthorityGrant::autonomy(), {GrantBasis::UserTurn, Domains{}, {}}},
      {"flagged user turn", {GrantBasis::UserTurn, Domains{"contacts"}, {"X"}},
       AuthorityGrant::autonomy({"X"}), {GrantBasis::UserTurn, Domains{"contacts"}, {"X"}}},
      {"autonomy", AuthorityGrant::autonomy(), AuthorityGrant::autonomy(), AuthorityGrant::autonomy()},
      {"flagged autonomy", AuthorityGrant::autonomy({"Y"}), AuthorityGrant::autonomy({"Y"}),
       AuthorityGrant::autonomy({"Y"})},
  };
  for (const auto& c : cases) {
    TurnGrantScope scope(c.turn);
    EXPECT_EQ(grant_for_created_work(CreatedWork::AgentJob), c.job) << c.what;
    EXPECT_EQ(grant_for_created_work(CreatedWork::ScheduledPrompt), c.prompt) << c.what;
  }
}

// A call allowed on anything but the user's own words narrows the turn's
// grant to autonomy with its findings while it runs; outside a turn there is
// nothing to narrow.
TEST(CreatedWorkGrant, ACallNarrowsTheTurnsGrantToItsOwnBasis) {
  {
    const CallGrantScope call(false);
    EXPECT_EQ(current_turn_grant(), nullptr);
  }
  const AuthorityGrant turn{GrantBasis::UserTurn, std::vector<std::string>{"tasks.schedule"}, {"X"}};
  TurnGrantScope scope(turn);
  {
    const CallGrantScope call(true);
    EXPECT_EQ(*current_turn_grant(), turn);
  }
  {
    const CallGrantScope call(false);
    EXPECT_EQ(*current_turn_grant(), AuthorityGrant::autonomy({"X"}));
    EXPECT_EQ(grant_for_created_work(CreatedWork::ScheduledPrompt), AuthorityGrant::autonomy({"X"}));
    EXPECT_EQ(grant_for_reenabled_work(AuthorityGrant::users_own()), AuthorityGrant::autonomy({"X"}));
  }
  EXPECT_EQ(*current_turn_grant(), turn);
}

// Work enabled again keeps its grant only for a turn of the user's own
// words, and then only the stored actions this turn's user asked for.
TEST(CreatedWorkGrant, WorkEnabledAgainKeepsOnlyWhatThisTurnAskedFor) {
  const AuthorityGrant stored{GrantBasis::UserTurn, Domains{"email.send_followup", "tasks.schedule"}, {}};
  struct Case {
    const char* what;
    AuthorityGrant turn;
    AuthorityGrant want;
  };
  const Case cases[] = {
      {"the same asks", {GrantBasis::UserTurn, Domains{"tasks.schedule", "email.send_followup"}, {}}, stored},
      {"another ask", {GrantBasis::UserTurn, Domains{"tasks.schedule"}, {"X"}},
       {GrantBasis::UserTurn, Domains{"tasks.schedule"}, {"X"}}},
      {"an ask for nothing", {GrantBasis::UserTurn, Domains{}, {}}, {GrantBasis::UserTurn, Domains{}, {}}},
      {"autonomy", AuthorityGrant::autonomy(), AuthorityGrant::autonomy()},
  };
  for (const auto& c : cases) {
    TurnGrantScope scope(c.turn);
    EXPECT_EQ(grant_for_reenabled_work(stored), c.want) << c.what;
    EXPECT_EQ(grant_for_reenabled_work(AuthorityGrant::autonomy()), AuthorityGrant::autonomy(c.turn.injection_codes))
        << c.what;
  }
  EXPECT_EQ(grant_for_reenabled_work(stored), stored);  // outside a turn: the user's own request
}

TEST(CreatedWorkGrant, ScopesNestAndStayOnTheirThread) {
  EXPECT_EQ(current_turn_grant(), nullptr);
  EXPECT_EQ(grant_for_created_work(CreatedWork::ScheduledPrompt), AuthorityGrant::autonomy());
  {
    TurnGrantScope outer(AuthorityGrant::users_own());
    {
      TurnGrantScope inner(AuthorityGrant::autonomy({"X"}));
      EXPECT_EQ(*current_turn_grant(), AuthorityGrant::autonomy({"X"}));
      const AuthorityGrant* elsewhere = current_turn_grant();
      std::thread([&] { elsewhere = current_turn_grant(); }).join();
      EXPECT_EQ(elsewhere, nullptr);
    }
    EXPECT_EQ(*current_turn_grant(), AuthorityGrant::users_own());
  }
  EXPECT_EQ(current_turn_grant(), nullptr);
}

}  // namespace
}  // namespace qm
