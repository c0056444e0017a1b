// The server-kept preferences against the stand-in: fetches shared or queued, drafts the device
// still owes laid over every answer, the language copy shown before the server answers, settings
// and privacy saves.

#include "state_fixture.h"

#include "api/api_endpoints.h"
#include "api/api_exception.h"
#include "engine/clock.h"
#include "l10n/l10n.h"
#include "models/user_settings.h"
#include "state/live_events.h"
#include "state/prefs_state.h"
#include "state/chats_state.h"
#include "state/store_binding.h"
#include "state/session_state.h"
#include "support/stand_in.h"
#include "support/stand_in_accounts.h"
#include "support/test_helpers.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace doz::test {
namespace {

constexpr qint64 kPerson = 100;
constexpr qint64 kOther = 101;
constexpr qint64 kGroup = -1'000'000'000'007;

class PrefsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setDeviceLanguage(QStringLiteral("vi"));
        setAppLanguage(QStringLiteral("vi"));
    }
    void TearDown() override
    {
        setDeviceLanguage(QStringLiteral("vi"));
        setAppLanguage(QStringLiteral("vi"));
    }

    // Signs the account in as the stand-in knows it, with a token it takes.
    qint64 signIn(const QString &name, bool groupFiles = false)
    {
        qint64 id = accounts.idOf(name);
        if (!id)
            id = accounts.add(name, QStringLiteral("pw"));
        Account user = account(id);
        user.features.groupFiles = groupFiles;
        state.setUser(user);
        parts.api->token = accounts.issueToken(id);
        return id;
    }
    void signOut() { await(state.session()._forget()); }
    int fetches() const { return int(server.requests("GET", "/api/v1/prefs").size()); }
    // Lets every request the client has sent arrive and be answered.
    void settle()
    {
        spinUntilQuiet([this] { return int(server.requests().size()); }, 20);
    }
    PrefsState &prefs() { return state.preferences(); }
    const PrefsState::OwedDrafts &owed() { return state.preferences().owedDrafts(); }

    ManualClock clock;
    ScopedClock scoped{clock};
    StandIn server;
    StandInAccounts accounts{server};
    StateParts parts{server.origin()};
    TestKeyring &store = parts.store;
    AppState &state = *parts.state;
};

TEST_F(PrefsTest, APlainLoadAsksAgainAfterTheRunningFetchAndASharingOneJoinsIt)
{
    signIn("an");
    server.replace("GET", "/api/v1/prefs").handle(accounts.fetchingPrefs(), Fault::StallBeforeHeaders);
    auto first = prefs().loadPrefs();
    auto second = prefs().loadPrefs();
    ASSERT_TRUE(server.waitForRequests("GET", "/api/v1/prefs", 1));
    auto shared = prefs().loadPrefs(true);
    settle();
    EXPECT_EQ(fetches(), 1); // the second waits for the first's answer

    server.release();
    ASSERT_TRUE(server.waitForRequests("GET", "/api/v1/prefs", 2));
    server.release();
    await(std::move(first));
    await(std::move(second));
    await(std::move(shared));
    settle();
    EXPECT_EQ(fetches(), 2);
    EXPECT_TRUE(prefs().prefsLoaded());
}

TEST_F(PrefsTest, AQueuedLoadNeverAsksOnceTheSessionEnded)
{
    signIn("an");
    server.replace("GET", "/api/v1/prefs").handle(accounts.fetchingPrefs(), Fault::StallBeforeHeaders);
    auto first = prefs().loadPrefs();
    auto second = prefs().loadPrefs();
    ASSERT_TRUE(server.waitForRequests("GET", "/api/v1/prefs", 1));
    signOut();
    server.release();
    await(std::move(first));
    await(std::move(second));
    settle();
    EXPECT_EQ(fetches(), 1);
    EXPECT_FALSE(prefs().prefsLoaded());
}

TEST_F(PrefsTest, OwedDraftsAreLaidOverEveryAnswer)
{
    struct Case {
        const char *name;
        bool fails;
        QJsonObject serverDrafts;
        QHash<qint64, std::pair<QString, QString>> owedBefore;
        QHash<qint64, QString> shownBefore;
        QHash<qint64, QString> shown;
        QHash<qint64, std::pair<QString, QString>> owedAfter;
    };
    const QJsonObject personMine{{"100", QJsonObject{{"text", "mine"}}}};
    const QList<Case> cases{
        {"a failed fetch shows the owed text",
         true,
         {},
         {{kPerson, {"", "mine"}}},
         {{kOther, "kept"}},
         {{kPerson, "mine"}, {kOther, "kept"}},
         {{kPerson, {"", "mine"}}}},
        {"a failed fetch without owed drafts changes nothing",
         true,
         {},
         {},
         {{kOther, "kept"}},
         {{kOther, "kept"}},
         {}},
        {"the server holds the owed text: the debt is paid",
         false,
         personMine,
         {{kPerson, {"", "mine"}}},
         {},
         {{kPerson, "mine"}},
         {}},
        {"both texts are kept",
         false,
         QJsonObject{{"100", QJsonObject{{"text", "theirs"}}}},
         {{kPerson, {"", "mine"}}},
         {},
         {{kPerson, "theirs\nmine"}},
         {}},
        {"an empty join removes the draft",
         false,
         QJsonObject{{"100", QJsonObject{{"text", "old"}}}},
         {{kPerson, {"old", ""}}},
         {},
         {},
         {}},
        {"a group draft stays as the device has it",
         false,
         QJsonObject{{QString::number(kGroup), QJsonObject{{"text", "server"}}}},
         {},
         {{kGroup, "device"}},
         {{kGroup, "device"}},
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const qint64 id = signIn("an");
        accounts.setDrafts(id, c.serverDrafts);
        Route &route = server.replace("GET", "/api/v1/prefs");
        if (c.fails)
            route.json(500, QJsonObject{{"error", "Lỗi."}});
        else
            route.handle(accounts.fetchingPrefs());
        Prefs before;
        before.drafts = c.shownBefore;
        prefs().setPrefs(before);
        state.preferences().setOwedDrafts(c.owedBefore);
        int changes = 0;
        const auto counting = QObject::connect(&state, &AppState::changed, [&changes] { ++changes; });

        await(prefs().loadPrefs());
        EXPECT_EQ(prefs().prefs().drafts, c.shown);
        if (!c.fails) {
            // What is still owed after the join goes to the server at once; the server then holds
            // the shown text.
            spinUntilQuiet([this] { return int(server.requests().size()); }, 200);
            EXPECT_EQ(accounts.drafts.value(id).value(kPerson), c.shown.value(kPerson));
        }
        EXPECT_EQ(owed(), c.owedAfter);
        EXPECT_EQ(prefs().prefsLoaded(), !c.fails);
        if (c.fails && c.owedBefore.isEmpty()) {
            EXPECT_EQ(changes, 0);
        }
        signOut();
        QObject::disconnect(counting);
    }
}

TEST_F(PrefsTest, TheLanguageCopyShowsBeforeTheServerAnswersAndIsNotReadAfter)
{
    const qint64 id = signIn("an");
    const QString key = QStringLiteral("zazazid.language.") + QString::number(id);
    store.put(key, QStringLiteral("en"));
    accounts.setSettings(id, QJsonObject{{"language", "vi"}});
    server.replace("GET", "/api/v1/prefs").handle(accounts.fetchingPrefs(), Fault::StallBeforeHeaders);
    auto load = prefs().loadPrefs();
    ASSERT_TRUE(server.waitForRequests("GET", "/api/v1/prefs", 1));
    EXPECT_EQ(appLanguage(), QStringLiteral("en")); // before the answer
    server.release();
    await(std::move(load));
    EXPECT_EQ(appLanguage(), QStringLiteral("vi"));

    // Once the preferences are in, the copy is not even read.
    store.holdReads = {key};
    await(prefs()._restoreLanguage());
    EXPECT_EQ(store.heldCount(), 0);
    EXPECT_EQ(appLanguage(), QStringLiteral("vi"));
}

TEST_F(PrefsTest, ASettingsSaveShowsARefusalAndHandsOtherFailuresToTheCaller)
{
    const qint64 id = signIn("an");
    QSignalSpy notices(&state, &AppState::notices);
    server.replace("PUT", "/api/v1/prefs/settings")
        .json(400, QJsonObject{{"error", "Giờ không hợp lệ."}})
        .reset()
        .handle(accounts.savingSettings());

    await(prefs().saveSettings(QJsonObject{{"night_start", "25:00"}}));
    ASSERT_EQ(notices.count(), 1);
    EXPECT_EQ(notices.at(0).at(0).toString(), QStringLiteral("Giờ không hợp lệ."));
    EXPECT_EQ(prefs().settings().nightStart, QStringLiteral("22:00"));
    EXPECT_FALSE(prefs().prefsLoaded());

    EXPECT_THROW(await(prefs().saveSettings(QJsonObject{{"sound", false}})), ApiException);
    EXPECT_EQ(notices.count(), 1);

    const int traySyncs = state.session().traySyncs;
    await(prefs().saveSettings(QJsonObject{{"sound", false}}));
    EXPECT_FALSE(prefs().settings().sound);
    EXPECT_TRUE(prefs().prefsLoaded());
    EXPECT_EQ(state.session().traySyncs, traySyncs + 1);
    EXPECT_EQ(accounts.settings(id).value("sound"), QJsonValue(false));
}

TEST_F(PrefsTest, ASettingsAnswerForAnEndedSessionLandsNowhere)
{
    const qint64 first = signIn("an");
    accounts.setDrafts(first, QJsonObject{{"100", QJsonObject{{"text", "của an"}}}});
    server.replace("PUT", "/api/v1/prefs/settings").handle(accounts.savingSettings(), Fault::StallBeforeHeaders);
    auto save = prefs().saveSettings(QJsonObject{{"language", "en"}});
    ASSERT_TRUE(server.waitForRequests("PUT", "/api/v1/prefs/settings", 1));
    const qint64 second = signIn("binh"); // another account meanwhile
    server.release();
    await(std::move(save));
    state.notifyListeners();

    EXPECT_FALSE(prefs().prefsLoaded());
    EXPECT_EQ(prefs().settings().language, QStringLiteral("vi"));
    EXPECT_EQ(prefs().draftFor(kPerson), QString());
    EXPECT_FALSE(store.writes.contains(QStringLiteral("zazazid.language.%1=en").arg(second)));
}

TEST_F(PrefsTest, ReadReceiptsOffZeroGroupMarksAndOnAgainRefreshesWithGroupFiles)
{
    for (const bool groupFiles : {true, false}) {
        SCOPED_TRACE(groupFiles ? "group files" : "no group files");
        signIn("an", groupFiles);
        ChatsState &chats = state.chatsState();
        chats._sawReads(kGroup, ReadState{0, 40, 0});
        chats._sawReads(kPerson, ReadState{0, 30, 0});
        ASSERT_EQ(chats.peerReadId(kGroup), groupFiles ? 40 : 0) << "a group's marks come with group files";
        state.storeBinding()._recordSummaries(); // the marks went to the device: no summary waits

        const Privacy off = await(prefs().putPrivacy(QJsonObject{{"read_receipts", false}}));
        EXPECT_FALSE(off.readReceipts);
        EXPECT_EQ(chats.peerReadId(kGroup), 0);
        EXPECT_EQ(chats.peerReadId(kPerson), 30);
        EXPECT_TRUE(state.storeBinding().dirtySummaries().contains(kGroup));
        EXPECT_FALSE(state.storeBinding().dirtySummaries().contains(kPerson));

        const int lists = int(server.requests("GET", "/api/v1/chats").size());
        const Privacy on = await(prefs().putPrivacy(QJsonObject{{"read_receipts", true}}));
        EXPECT_TRUE(on.readReceipts);
        EXPECT_EQ(int(server.requests("GET", "/api/v1/chats").size()) - lists, groupFiles ? 1 : 0);
        signOut();
    }
}

} // namespace
} // namespace doz::test
