// The account's about text: sent as typed, taken from the server's answer, and dropped when the
// account changed while it was on its way.
#include "accounts_fixture.h"

#include "api/api_exception.h"
#include "state/accounts_state.h"

#include <gtest/gtest.h>

using namespace doz;
using namespace doz::test;

TEST(About, SentAsTypedAndTheAccountTakesTheServersText)
{
    struct Case {
        const char *name;
        QJsonObject answer;
        QString kept;
    };
    const QList<Case> cases{
        {"stored text", QJsonObject{{"about", "Xin chào"}}, "Xin chào"},
        {"no text in the answer", QJsonObject{}, "Xin chào"}, // the trimmed text
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AccountsFixture f;
        f.server.on("PUT", "/api/v1/me/about").json(200, c.answer);
        f.signIn(5);
        int told = 0;
        QObject::connect(f.state.get(), &AppState::changed, [&] { ++told; });
        await(f.state->accounts().saveAbout("  Xin chào  "));
        EXPECT_EQ(f.server.last().json().toObject(), (QJsonObject{{"about", "  Xin chào  "}}));
        EXPECT_EQ(f.state->user()->about, c.kept);
        EXPECT_EQ(told, 1);
    }
}

TEST(About, ARefusalReachesTheCallerAndAnAnswerForAnotherAccountIsDropped)
{
    AccountsFixture f;
    f.server.on("PUT", "/api/v1/me/about")
        .json(400, QJsonObject{{"error", "Quá dài."}})
        .stall(Reply::json(200, QJsonObject{{"about", "của 5"}}));
    f.signIn(5);
    try {
        await(f.state->accounts().saveAbout("x"));
        ADD_FAILURE() << "no failure";
    } catch (const ApiException &e) {
        EXPECT_EQ(e.message, "Quá dài.");
    }
    EXPECT_EQ(f.state->user()->about, "");

    auto save = f.state->accounts().saveAbout("của 5");
    ASSERT_TRUE(f.server.waitForRequests(2));
    f.signIn(6); // another account meanwhile
    f.server.release();
    await(std::move(save));
    EXPECT_EQ(f.state->user()->id, 6);
    EXPECT_EQ(f.state->user()->about, "");
}
