// Work's stored creator grant and the grant of work a running turn creates.
#include "core/authority_grant.h"

#include <gtest/gtest.h>

#include <thread>

namespace qm {
namespace {

using Domains = std::vector<std::string>;

// A grant as work the model created carries it: one generation on.
AuthorityGrant made(AuthorityGrant g, std::vector<std::string> recipients = {}, std::uint32_t repeat_minutes = 0) {
  g.recipients = std::move(recipients);
  g.repeat_minutes = repeat_minutes;
  g.generation = 1;
  return g;
}

// A grant with the plain words of the turn that asked for the work.
AuthorityGrant asked_in(AuthorityGrant g, std::string words) {
  g.user_words = std::move(words);
  return g;
}

TEST(AuthorityGrantText, RoundTrips) {
  const AuthorityGrant cases[] = {
      AuthorityGrant::users_own(),
      AuthorityGrant::autonomy(),
      AuthorityGrant::autonomy({"PROMPT_INJECTION_OVERRIDE"}),
      {GrantBasis::UserTurn, Domains{}, {}},
      {GrantBasis::UserTurn, Domains{"contacts", "todos"}, {"A", "B"}},
      made({GrantBasis::UserTurn, Domains{"email.send_followup"}, {}}, {"bob@x.example", "dana@y.example"}, 1440),
      made(AuthorityGrant::autonomy({"X"})),
      asked_in({GrantBasis::UserTurn, Domains{"tasks.schedule"}, {}}, "check the weather for \"Dana Reyes\""),
  };
  AuthorityGrant acted = made({GrantBasis::UserTurn, Domains{"email.reply"}, {}}, {}, 60);
  acted.granted_at = 1'700'000'000;
  EXPECT_EQ(grant_from_text(grant_text(acted)), acted);
  for (const auto& g : cases) {
    const auto text = grant_text(g);
    EXPECT_EQ(grant_from_text(text), g) << text;
  }
  EXPECT_EQ(grant_text(AuthorityGrant::users_own()), R"({"authority":"user_turn","injection":[]})");
  EXPECT_EQ(grant_text({GrantBasis::UserTurn, Domains{"contacts"}, {"X"}}),
            R"({"authority":"user_turn","domains":["contacts"],"injection":["X"]})");
  EXPECT_EQ(grant_text(made({GrantBasis::UserTurn, Domains{"email.send_followup"}, {}}, {"bob@x.example"}, 1440)),
            R"({"authority":"user_turn","domains":["email.send_followup"],"generation":1,"injection":[],)"
            R"("recipients":["bob@x.example"],"repeat_minutes":1440})");
  EXPECT_EQ(grant_text(acted), R"({"authority":"user_turn","domains":["email.reply"],"generation":1,)"
                               R"("granted_at":1700000000,"injection":[],"repeat_minutes":60})");
  // Recipients and repetition belong to carried actions only.
  AuthorityGrant odd = AuthorityGrant::autonomy();
  odd.recipients = {"bob@x.example"};
  odd.repeat_minutes = 60;
  odd.granted_at = 5;
  EXPECT_EQ(grant_text(odd), R"({"authority":"autonomy","injection":[]})");
  // The asking words belong to carried actions only, and are stored beside them.
  EXPECT_EQ(grant_text(asked_in({GrantBasis::UserTurn, Domains{"contacts"}, {}}, "look up Dana")),
            R"({"authority":"user_turn","domains":["contacts"],"injection":[],"words":"look up Dana"})");
  EXPECT_EQ(grant_text(asked_in(AuthorityGrant::autonomy(), "look up Dana")), R"({"authority":"autonomy","injection":[]})");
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
      // Recipients that do not read bind sends to nobody; a generation that
      // does not read is work the model created.
      {R"({"authority":"user_turn","domains":["email.reply"],"recipients":"bob@x.example"})",
       {GrantBasis::UserTurn, Domains{"email.reply"}, {}}},
      {R"({"authority":"user_turn","domains":["email.reply"],"recipients":["bob@x.example",1],"repeats":"yes"})",
       {GrantBasis::UserTurn, Domains{"email.reply"}, {}}},
      // A schedule that does not read holds for one run; so does the older
      // "repeats" that names no period.
      {R"({"authority":"user_turn","domains":["email.reply"],"repeats":true})",
       {GrantBasis::UserTurn, Domains{"email.reply"}, {}}},
      {R"({"authority":"user_turn","domains":["email.reply"],"repeat_minutes":-5})",
       {GrantBasis::UserTurn, Domains{"email.reply"}, {}}},
      {R"({"authority":"user_turn","domains":["email.reply"],"repeat_minutes":"1440"})",
       {GrantBasis::UserTurn, Domains{"email.reply"}, {}}},
      {R"({"authority":"user_turn","domains":["email.reply"],"repeat_minutes":1e3})",
       {GrantBasis::UserTurn, Domains{"email.reply"}, {}}},
      {R"({"authority":"user_turn","domains":["email.reply"],"granted_at":5})",
       {GrantBasis::UserTurn, Domains{"email.reply"}, {}}},
      {R"({"authority":"autonomy","injection":[],"generation":-1})", made(AuthorityGrant::autonomy())},
      {R"({"authority":"autonomy","injection":[],"generation":"0"})", made(AuthorityGrant::autonomy())},
      // Asking words that do not read name nothing.
      {R"({"authority":"user_turn","domains":["contacts"],"words":["Dana"]})",
       {GrantBasis::UserTurn, Domains{"contacts"}, {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(grant_from_text(c.text), c.grant) << c.text;
}

TEST(CreatedWorkGrant, FollowsTheCreatingTurn) {
  struct Case {
    const char* what;
    AuthorityGrant turn;
    AuthorityGrant job, prompt;
  };
  AuthorityGrant bound{GrantBasis::UserTurn, Domains{"email.send_followup"}, {}};
  bound.recipients = {"dana@y.example", "bob@x.example", "bob@x.example"};
  bound.repeat_minutes = 1440;
  bound.granted_at = 7;  // a turn's own runs play no part in what it creates
  const Case cases[] = {
      {"user turn", {GrantBasis::UserTurn, Domains{"todos", "contacts"}, {}},
       made(AuthorityGrant::autonomy()), made({GrantBasis::UserTurn, Domains{"contacts", "todos"}, {}})},
      {"user turn with its words", asked_in({GrantBasis::UserTurn, Domains{"contacts"}, {}}, "look up Dana"),
       made(AuthorityGrant::autonomy()), made(asked_in({GrantBasis::UserTurn, Domains{"contacts"}, {}}, "look up Dana"))},
      {"user turn with recipients and a repetition", bound, made(AuthorityGrant::autonomy()),
       made({GrantBasis::UserTurn, Domains{"email.send_followup"}, {}}, {"bob@x.example", "dana@y.example"}, 1440)},
      {"user turn that asked for nothing", {GrantBasis::UserTurn, std::nullopt, {}},
       made(AuthorityGrant::autonomy()), made(AuthorityGrant::autonomy())},
      {"flagged user turn", {GrantBasis::UserTurn, Domains{"contacts"}, {"X"}},
       made(AuthorityGrant::autonomy({"X"})), made({GrantBasis::UserTurn, Domains{"contacts"}, {"X"}})},
      {"autonomy", AuthorityGrant::autonomy(), made(AuthorityGrant::autonomy()), made(AuthorityGrant::autonomy())},
      {"flagged autonomy", AuthorityGrant::autonomy({"Y"}), made(AuthorityGrant::autonomy({"Y"})),
       made(AuthorityGrant::autonomy({"Y"}))},
  };
  for (const auto& c : cases) {
    TurnGrantScope scope(c.turn);
    EXPECT_EQ(grant_for_created_work(CreatedWork::AgentJob), c.job) << c.what;
    EXPECT_EQ(grant_for_created_work(CreatedWork::ScheduledPrompt), c.prompt) << c.what;
  }
}

// A call allowed on anything but the user's own words still creates work
// with what the turn's user asked for, but enables work again only as
// autonomy with the turn's findings; outside a turn there is nothing to narrow.
TEST(CreatedWorkGrant, ACallNarrowsOnlyWhatItEnablesAgain) {
  {
    const CallGrantScope call(false);
    EXPECT_EQ(current_turn_grant(), nullptr);
    EXPECT_EQ(grant_for_reenabled_work(AuthorityGrant::users_own()), AuthorityGrant::users_own());
  }
  const AuthorityGrant turn{GrantBasis::UserTurn, std::vector<std::string>{"tasks.schedule"}, {"X"}};
  TurnGrantScope scope(turn);
  {
    const CallGrantScope call(true);
    const AuthorityGrant kept{GrantBasis::UserTurn, std::nullopt, {"X"}};
    EXPECT_EQ(grant_for_reenabled_work(AuthorityGrant::users_own()), kept);
  }
  {
    const CallGrantScope call(false);
    EXPECT_EQ(*current_turn_grant(), turn);
    EXPECT_EQ(grant_for_created_work(CreatedWork::ScheduledPrompt), made(turn));
    EXPECT_EQ(grant_for_reenabled_work(AuthorityGrant::users_own()), AuthorityGrant::autonomy({"X"}));
    {
      const CallGrantScope inner(true);
      EXPECT_EQ(grant_for_reenabled_work(AuthorityGrant::users_own()).basis, GrantBasis::UserTurn);
    }
    EXPECT_EQ(grant_for_reenabled_work(AuthorityGrant::users_own()), AuthorityGrant::autonomy({"X"}));
  }
}

// A stored grant acts for the user once, or, when the user's words gave a
// schedule, no more often than it: a run sooner acts as autonomy and leaves
// the stored grant as it is. Other grants act as stored.
TEST(CreatedWorkGrant, RunsActForTheUserNoMoreOftenThanTheUserAsked) {
  constexpr std::int64_t t = 1'700'000'000;
  const AuthorityGrant once = made({GrantBasis::UserTurn, Domains{"email.send_followup"}, {"X"}}, {"bob@x.example"});
  const AuthorityGrant spent = made(AuthorityGrant::autonomy({"X"}));
  const AuthorityGrant daily = made({GrantBasis::UserTurn, Domains{"email.send_followup"}, {"X"}}, {}, 1440);
  const auto at = [](AuthorityGrant g, std::int64_t when) {
    g.granted_at = when;
    return g;
  };
  struct Case {
    const char* what;
    AuthorityGrant stored;
    std::int64_t now;
    AuthorityGrant run;
    std::optional<AuthorityGrant> kept;
  };
  const Case cases[] = {
      {"one run", once, t, once, spent},
      {"a schedule's first run", daily, t, daily, at(daily, t)},
      {"a day on", at(daily, t), t + 86'400, at(daily, t), at(daily, t + 86'400)},
      {"a minute on", at(daily, t), t + 60, spent, std::nullopt},
      {"a second short of the day", at(daily, t), t + 86'399, spent, std::nullopt},
      {"a clock set back", at(daily, t), t - 86'400, spent, std::nullopt},
      {"the user's own text", AuthorityGrant::users_own(), t, AuthorityGrant::users_own(), std::nullopt},
      {"autonomy", AuthorityGrant::autonomy({"Y"}), t, AuthorityGrant::autonomy({"Y"}), std::nullopt},
      {"model-made autonomy", made(AuthorityGrant::autonomy()), t, made(AuthorityGrant::autonomy()), std::nullopt},
  };
  for (const auto& c : cases) {
    const RunGrant g = grant_for_run(c.stored, c.now);
    EXPECT_EQ(g.run, c.run) << c.what;
    EXPECT_EQ(g.stored, c.kept) << c.what;
  }
}

// All the work one turn creates or enables again on the user's grant shares
// its allowance: once spent, the rest acts as autonomy with the turn's codes.
// Jobs and autonomy turns draw nothing.
TEST(CreatedWorkGrant, OneTurnsWorkSharesItsAllowance) {
  const AuthorityGrant turn{GrantBasis::UserTurn, Domains{"email.send_followup", "tasks.schedule"}, {"X"}};
  const AuthorityGrant stored = made({GrantBasis::UserTurn, Domains{"email.send_followup"}, {}});
  for (std::uint32_t allowed : {1u, 2u}) {
    WorkAllowance allowance{allowed};
    const TurnGrantScope scope(turn, &allowance);
    EXPECT_EQ(grant_for_created_work(CreatedWork::AgentJob), made(AuthorityGrant::autonomy({"X"})));
    EXPECT_EQ(grant_for_created_work(CreatedWork::ScheduledPrompt).basis, GrantBasis::UserTurn) << allowed;
    if (allowed == 2) EXPECT_EQ(grant_for_reenabled_work(stored).basis, GrantBasis::UserTurn);
    EXPECT_EQ(grant_for_created_work(CreatedWork::ScheduledPrompt), made(AuthorityGrant::autonomy({"X"}))) << allowed;
    AuthorityGrant again = AuthorityGrant::autonomy({"X"});
    again.generation = 1;
    EXPECT_EQ(grant_for_reenabled_work(stored), again) << allowed;
    EXPECT_EQ(allowance.left, 0u);
  }
  WorkAllowance none{0};
  const TurnGrantScope scope(AuthorityGrant::autonomy(), &none);
  EXPECT_EQ(grant_for_created_work(CreatedWork::ScheduledPrompt), made(AuthorityGrant::autonomy()));
}

// One ask, one grant: a send on the user's word takes the ask's run, so work
// created after it is autonomy while more sends of the same run still go;
// work that drew the grant first leaves no send on the user's word.
TEST(CreatedWorkGrant, ASendOnTheUsersWordTakesTheAsksRun) {
  const AuthorityGrant turn{GrantBasis::UserTurn, Domains{"email.send_followup", "tasks.schedule"}, {}};
  {
    WorkAllowance allowance{2};
    const TurnGrantScope scope(turn, &allowance);
    EXPECT_TRUE(turn_may_send_for_user());
    turn_sends_for_user();
    EXPECT_TRUE(turn_may_send_for_user());
    EXPECT_EQ(grant_for_created_work(CreatedWork::ScheduledPrompt), made(AuthorityGrant::autonomy()));
  }
  {
    WorkAllowance allowance{1};
    const TurnGrantScope scope(turn, &allowance);
    EXPECT_EQ(grant_for_created_work(CreatedWork::ScheduledPrompt).basis, GrantBasis::UserTurn);
    EXPECT_FALSE(turn_may_send_for_user());
  }
  // Outside a turn's allowance nothing is counted.
  EXPECT_TRUE(turn_may_send_for_user());
  turn_sends_for_user();
  EXPECT_TRUE(turn_may_send_for_user());
}

TEST(CreatedWorkGrant, OnlyTurnsOfTheUserOrTheHeartbeatCreateWork) {
  EXPECT_TRUE(may_create_work(AuthorityGrant::users_own()));
  EXPECT_TRUE(may_create_work(AuthorityGrant::autonomy()));
  EXPECT_FALSE(may_create_work(made(AuthorityGrant::autonomy())));
  EXPECT_FALSE(may_create_work(made({GrantBasis::UserTurn, Domains{"tasks.schedule"}, {}})));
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
