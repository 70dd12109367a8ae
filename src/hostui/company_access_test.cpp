#include "hostui/company_access.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "hostui/account.h"

namespace qv::hostui {
namespace {

// No client, no session: the account's row is offline and idle.
class IdleHost final : public AccountHost {
 public:
  std::optional<AccountClient> CurrentAccountClient() override { return client; }
  bool SessionBusy() override { return false; }
  bool Quitting() override { return false; }
  std::string Language() override { return "en"; }
  std::shared_ptr<Effects> WindowEffects() override { return nullptr; }
  void Reconnect() override {}
  void Changed() override { ++changes; }
  void Spawn(std::function<void(std::stop_token)>) override {}
  std::optional<AccountClient> client;
  int changes = 0;
};

TEST(CompanyAccessTest, EveryPathAnswersAsThisPlatformDoes) {
  IdleHost host;
  AccountOptions o;
  o.server_url = "wss://svc.example/ws";
  Account account(host, o);
  CompanyAccess access(account);

  EXPECT_EQ(access.Caps(), (AccessCaps{.temporary = false, .binding = false}));
  EXPECT_FALSE(access.KeepRunningOnClose());
  EXPECT_FALSE(access.PermanentAccessOn());
  EXPECT_FALSE(access.JoinedNow());

  const struct {
    const char* name;
    std::function<Result<void>()> call;
    const Error* want;  // null: succeeds
    std::string text;
  } kCases[] = {
      {"join", [&] { return access.Launch("join", std::nullopt); }, &ErrCompanyAccessUnavailable(),
       "hostui: company access unavailable here"},
      {"own without join data", [&] { return access.Launch("own", std::nullopt); },
       &ErrCompanyAccessUnavailable(), "hostui: company access unavailable here"},
      {"join with join data",
       [&] {
         return access.Launch("join", OwnJoinData{"f", 1, "h", "n", "a", "x"});
       },
       &ErrCompanyAccessUnavailable(), "hostui: company access unavailable here"},
      {"an action outside the list", [&] { return access.Launch("format", std::nullopt); },
       &ErrCompanyAccessUnavailable(), "hostui: company access unavailable here"},
      {"receipt dismissal", [&] { return access.DismissReceipt(); }, &ErrCompanyAccessUnavailable(),
       "hostui: company access unavailable here"},
      {"helper cancel", [&] { return access.CancelHelper(); }, nullptr, ""},
      {"set-up join", [&] { return access.LaunchSetupJoin(); }, &ErrCompanyAccessUnavailable(),
       "hostui: company access unavailable here"},
      {"set-up",
       [&]() -> Result<void> {
         auto step = access.StartPermanentSetup();
         if (step) return {};
         return Fail(step.error());
       },
       &ErrPermanentSetupUnavailable(),
       "hostui: permanent access set-up is not available now (unavailable)"},
      {"sign-in from the card without a linking", [&] { return access.StartPermanentLink(false); },
       &ErrPermanentSetupUnavailable(), "hostui: permanent access set-up is not available now"},
      {"copy from the card without a linking", [&] { return access.StartPermanentLink(true); },
       &ErrPermanentSetupUnavailable(), "hostui: permanent access set-up is not available now"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = c.call();
    ASSERT_EQ(got.has_value(), c.want == nullptr);
    if (c.want) {
      EXPECT_TRUE(Is(got.error(), *c.want));
      EXPECT_EQ(got.error().Text(), c.text);
    }
  }
  EXPECT_EQ(access.Note(), "host.access.perm.openFailed");
  // With a client the card's refusal reads "busy" and shows in the
  // account row, in place of its note.
  signaling::ComputerStatePayload linked;
  linked.enrolled = true;
  linked.owner_label = "Ann";
  host.client =
      AccountClient{.id = &host, .state = linked, .enroll_modes = {"loopback"}, .proven_kfp = ""};
  EXPECT_FALSE(access.StartPermanentLink(false));
  const auto row = account.View();
  EXPECT_TRUE(row.refusal);
  EXPECT_EQ(row.note, "Another action is in progress. Try again in a moment.");

  const auto [visible, err] = access.UacPromptOpen();
  EXPECT_FALSE(visible);
  EXPECT_EQ(err.Text(), "hostui: no UAC prompt on this system");
  for (const char* a : {"join", "own", "leave", "manage"}) EXPECT_TRUE(IsAccessAction(a));
  EXPECT_FALSE(IsAccessAction("install"));
  const auto refused = SetupRefused("busy");
  ASSERT_NE(As<SetupRefusal>(refused), nullptr);
  EXPECT_EQ(As<SetupRefusal>(refused)->reason, "busy");
}

}  // namespace
}  // namespace qv::hostui
