// Bot consent: which chats ask the server, what is remembered for the session, and the 5 s limit.
#include "accounts_fixture.h"

#include "engine/clock.h"
#include "models/chat_summary.h"
#include "state/accounts_state.h"
#include "state/session_state.h"

#include <gtest/gtest.h>

using namespace doz;
using namespace doz::test;

namespace {

constexpr qint64 kOwn = 5;
constexpr qint64 kPerson = 42;
constexpr qint64 kBot = 77;
constexpr qint64 kGroup = -1'000'000'000'005;
const QString kBotPath = QStringLiteral("/api/v1/consents/77");
const QString kGroupPath = QStringLiteral("/api/v1/groups/5/consents");

// The bot directory as far as the group's bots go.
class GroupDirectory : public AccountParts {
public:
    GroupDirectory(AppState &app, const QList<Member> &bots) : AccountParts(app), _bots(bots) {}
    std::optional<BotInfo> botInfo(qint64 id) const override
    {
        if (id != kGroup)
            return std::nullopt;
        BotInfo info;
        info.id = kGroup;
        info.isGroup = true;
        info.members = _bots;
        info.members.append(Member{.id = 9, .username = "person"});
        return info;
    }

private:
    const QList<Member> &_bots;
};

struct Consent : AccountsFixture {
    QList<Member> groupBots{bot(77), bot(78)};

    Consent()
    {
        signIn(kOwn);
        api->people->insert(kPerson);
        state->accounts()._useParts(std::make_unique<GroupDirectory>(*state, groupBots));
    }
    static Member bot(qint64 id)
    {
        return Member{.id = id, .username = QStringLiteral("bot%1").arg(id), .isBot = true};
    }
    int asked(const QByteArray &method, const QString &path) { return int(server.requests(method, path).size()); }
};

} // namespace

TEST(Consent, OnlyBotChatsAskTheServer)
{
    Consent f;
    f.server.on("GET", "/api/v1/consents/*").json(200, QJsonObject{{"needed", true}});
    const QList<std::pair<const char *, qint64>> quiet{{"Saved", kOwn}, {"group", kGroup}, {"person", kPerson}};
    for (const auto &[name, chat] : quiet) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(await(f.state->accounts().consentNeeded(chat)));
    }
    EXPECT_TRUE(f.server.requests().isEmpty());
    EXPECT_TRUE(await(f.state->accounts().consentNeeded(kBot)));
    EXPECT_EQ(f.server.last().path, kBotPath);
}

TEST(Consent, AnswersAndWhatIsRemembered)
{
    struct Case {
        const char *name;
        Reply reply;
        bool needed;
        bool askedAgain;
    };
    const QList<Case> cases{
        {"needed", Reply::json(200, QJsonObject{{"needed", true}}), true, true},
        {"not needed", Reply::json(200, QJsonObject{{"needed", false}}), false, false},
        {"odd answer", Reply::json(200, QJsonObject{{"needed", "yes"}}), false, false},
        {"server error", Reply::json(500, QJsonObject{}), false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Consent f;
        f.server.on("GET", kBotPath).reply(c.reply);
        EXPECT_EQ(await(f.state->accounts().consentNeeded(kBot)), c.needed);
        EXPECT_EQ(await(f.state->accounts().consentNeeded(kBot)), c.needed);
        EXPECT_EQ(f.asked("GET", kBotPath), c.askedAgain ? 2 : 1);
    }
}

TEST(Consent, SilentServerCountsAsNoConsentAfterFiveSeconds)
{
    ManualClock clock;
    ScopedClock scoped(clock);
    Consent f;
    f.server.on("GET", kBotPath)
        .stall(Reply::json(200, QJsonObject{{"needed", false}}))
        .json(200, QJsonObject{{"needed", true}});
    std::optional<bool> answer;
    auto run = [](AppState &s, std::optional<bool> &out) -> QCoro::Task<> {
        out = co_await s.accounts().consentNeeded(kBot);
    }(*f.state, answer);
    ASSERT_TRUE(f.server.waitForRequests(1));
    clock.advance(4999);
    spinOnce();
    EXPECT_FALSE(answer);
    clock.advance(1);
    ASSERT_TRUE(spinUntil([&] { return answer.has_value(); }));
    EXPECT_FALSE(*answer);
    f.server.release();
    EXPECT_TRUE(await(f.state->accounts().consentNeeded(kBot))) << "a time-out is not remembered";
}

TEST(Consent, RefusedRequestAsksBeforeTheNextMessage)
{
    Consent f;
    f.server.on("GET", kBotPath).json(200, QJsonObject{{"needed", false}});
    f.server.on("PUT", kBotPath).json(500, QJsonObject{}).json(200, QJsonObject{});
    EXPECT_FALSE(await(f.state->accounts().consentNeeded(kBot)));

    f.state->accounts().forgetConsent(kBot); // a bot request failed with "consent_required"
    EXPECT_TRUE(await(f.state->accounts().consentNeeded(kBot)));
    EXPECT_EQ(f.asked("GET", kBotPath), 1) << "answered without asking";

    EXPECT_THROW(await(f.state->accounts().giveConsent(kBot)), ApiException);
    EXPECT_TRUE(await(f.state->accounts().consentNeeded(kBot)));
    await(f.state->accounts().giveConsent(kBot));
    EXPECT_FALSE(await(f.state->accounts().consentNeeded(kBot)));
    EXPECT_EQ(f.asked("GET", kBotPath), 1);

    await(f.state->session()._forget()); // a new session asks again
    f.signIn(kOwn);
    EXPECT_FALSE(await(f.state->accounts().consentNeeded(kBot)));
    EXPECT_EQ(f.asked("GET", kBotPath), 2);
}

TEST(Consent, GroupsAreAskedAgainWhenTheirBotsChange)
{
    Consent f;
    f.server.on("GET", kGroupPath)
        .json(200, QJsonObject{{"bots", QJsonArray{QJsonObject{{"id", 78}}}}})
        .json(200, QJsonObject{{"bots", QJsonArray{}}});
    f.server.on("PUT", kGroupPath).json(200, QJsonObject{{"bots", QJsonArray{}}});

    const QList<Member> needing = await(f.state->accounts().groupConsentNeeded(kGroup));
    ASSERT_EQ(needing.size(), 1);
    EXPECT_EQ(needing[0].id, 78);
    EXPECT_TRUE(needing[0].isBot);

    await(f.state->accounts().giveGroupConsent(kGroup, needing));
    EXPECT_EQ(f.server.last().json().toObject(), (QJsonObject{{"bot_ids", QJsonArray{78}}}));
    EXPECT_TRUE(await(f.state->accounts().groupConsentNeeded(kGroup)).isEmpty());
    EXPECT_EQ(f.asked("GET", kGroupPath), 1) << "confirmed for the same bots";

    f.groupBots.append(Consent::bot(79));
    EXPECT_TRUE(await(f.state->accounts().groupConsentNeeded(kGroup)).isEmpty());
    EXPECT_EQ(f.asked("GET", kGroupPath), 2);
    EXPECT_TRUE(await(f.state->accounts().groupConsentNeeded(kGroup)).isEmpty());
    EXPECT_EQ(f.asked("GET", kGroupPath), 2) << "an empty answer is remembered for these bots";

    f.state->accounts().forgetConsent(kGroup);
    EXPECT_TRUE(await(f.state->accounts().groupConsentNeeded(kGroup)).isEmpty());
    EXPECT_EQ(f.asked("GET", kGroupPath), 3);
}
