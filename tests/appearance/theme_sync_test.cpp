// The theme and wallpaper choices kept in step with the account's settings: the real theme
// controller over a theme file, the state object against the stand-in, live "prefs" echoes.

#include "appearance/theme_controller.h"
#include "appearance/wallpapers.h"
#include "engine/clock.h"
#include "models/user_settings.h"
#include "state/live_events.h"
#include "state/prefs_state.h"
#include "state/session_state.h"
#include "state/state.h"
#include "support/stand_in.h"
#include "support/stand_in_accounts.h"
#include "support/state_harness.h"
#include "support/test_helpers.h"

#include <QFile>
#include <QJsonArray>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace doz::test {
namespace {

class ThemeSyncTest : public ::testing::Test {
protected:
    void SetUp() override { bootThemes(AppTheme::dark); }
    void TearDown() override { DozPalette::setCurrent(DozPalette::dark()); }

    // A controller over the theme file holding that choice, linked to the state (a fresh start).
    void bootThemes(AppTheme stored)
    {
        QFile file(dir.filePath(QStringLiteral("appearance")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(storedWord(stored).toUtf8());
        // Closed before the controller boots, so the word is on disk and not still in the file's
        // buffer.
        file.close();
        controller = std::make_unique<ThemeController>(
            std::make_unique<FileThemeStore>(dir.filePath(QStringLiteral("appearance"))), &platform);
        controller->setRepaintsWidgets(false);
        controller->boot();
        // The state keeps a plain pointer, so it must be linked again whenever the controller is
        // replaced; the assignment above has just destroyed the old one.
        state.appearance = controller.get();
    }
    qint64 signIn(const QJsonObject &serverSettings = {})
    {
        // The account is reused when it exists, so cases in a loop share one id and therefore the
        // same device keys.
        qint64 id = accounts.idOf(QStringLiteral("an"));
        if (!id)
            id = accounts.add(QStringLiteral("an"), QStringLiteral("pw"));
        accounts.setSettings(id, serverSettings);
        Account user;
        user.id = id;
        user.username = QStringLiteral("an");
        state.setUser(user);
        parts.api->token = accounts.issueToken(id);
        return id;
    }
    // A missing key reads as an empty string, which differs from "{}", the text left once a choice
    // is settled.
    QString themeCopy() const { return store.value(state.preferences()._themeKey()).value_or(QString()); }
    QString wallpaperCopy() const { return store.value(state.preferences()._wallpaperKey()).value_or(QString()); }
    QList<QJsonObject> saves() const
    {
        QList<QJsonObject> bodies;
        for (const RecordedRequest &r : server.requests("PUT", "/api/v1/prefs/settings"))
            bodies << r.json().toObject();
        return bodies;
    }
    void echo(const QJsonObject &settings)
    {
        state.live().onEvent(QJsonObject{{"type", "prefs"}, {"settings", settings}});
    }
    // Lets every request the client has sent arrive and be answered.
    void settle()
    {
        spinUntilQuiet([this] { return int(server.requests().size()); }, 20);
    }
    // Returns a snapshot by value, so call it again after each step instead of keeping the result.
    PrefsState::ChoiceSync theme() const { return state.preferences().themeSync(); }
    PrefsState &prefs() { return state.preferences(); }
    QString choice() const { return storedWord(controller->choice()); }

    ManualClock clock;
    ScopedClock scoped{clock};
    QTemporaryDir dir;
    FixedBrightness platform;
    // Declared before the state parts, so the state that points to it is destroyed first.
    std::unique_ptr<ThemeController> controller;
    StandIn server;
    StandInAccounts accounts{server};
    StateParts parts{server.origin()};
    TestKeyring &store = parts.store;
    AppState &state = *parts.state;
};

TEST_F(ThemeSyncTest, TwoQuickChoicesAreSavedInOrderAndTheOlderEchoIsDropped)
{
    signIn(QJsonObject{{"theme", "dark"}});
    await(prefs().loadPrefs());
    server.replace("PUT", "/api/v1/prefs/settings").handle(accounts.savingSettings(), Fault::StallBeforeHeaders);

    auto light = prefs().chooseTheme(AppTheme::light);
    ASSERT_TRUE(server.waitForRequests("PUT", "/api/v1/prefs/settings", 1));
    EXPECT_EQ(choice(), "light"); // shown at once
    EXPECT_EQ(themeCopy(), R"({"theme":"light","base":"dark"})");
    // Saves go out one at a time. While "light" is unanswered this choice waits on the client, so
    // one request is seen even after settling; the first release() lets the second one go.
    auto dark = prefs().chooseTheme(AppTheme::dark);
    settle();
    ASSERT_EQ(saves().size(), 1);

    server.release();
    ASSERT_TRUE(server.waitForRequests("PUT", "/api/v1/prefs/settings", 2));
    EXPECT_TRUE(theme().pending); // until the second answer
    server.release();
    await(std::move(light));
    await(std::move(dark));
    EXPECT_EQ(saves(), (QList<QJsonObject>{{{"theme", "light"}}, {{"theme", "dark"}}}));
    EXPECT_FALSE(theme().pending);
    EXPECT_EQ(themeCopy(), "{}");

    // This echo is taken as the client's own earlier save and not as a change from another device,
    // so it is not applied. The list keeps "dark" until its own echo arrives, and neither echo
    // causes a third save.
    echo(QJsonObject{{"theme", "light"}}); // late: "dark" is still on its way back
    EXPECT_EQ(choice(), "dark");
    EXPECT_EQ(theme().echoes, QStringList{"dark"});
    echo(QJsonObject{{"theme", "dark"}});
    EXPECT_TRUE(theme().echoes.isEmpty());
    EXPECT_EQ(choice(), "dark");
    EXPECT_EQ(saves().size(), 2);
}

TEST_F(ThemeSyncTest, AChoiceMadeOfflineSurvivesARestart)
{
    struct Case {
        const char *name;
        QString copy;
        QString server;
        QList<QJsonObject> saved;
        QString shown;
        QString copyAfter;
    };
    // A pending copy is sent only if its base still equals the server's theme. With base "light"
    // and server "light", "dark" is saved; with base "light" and server "system", the copy is
    // emptied and "system" is shown.
    const QList<Case> cases{
        {"the server still has the base: the choice is saved",
         R"({"theme":"dark","base":"light"})",
         "light",
         {{{"theme", "dark"}}},
         "dark",
         "{}"},
        {"another device chose since: its theme wins",
         R"({"theme":"dark","base":"light"})",
         "system",
         {},
         "system",
         "{}"},
        // Nothing is pending, so nothing rewrites the stale copy; it stays ignored.
        {"a copy for another theme is ignored",
         R"({"theme":"light","base":"dark"})",
         "dark",
         {},
         "dark",
         R"({"theme":"light","base":"dark"})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The theme file says dark in each case, and a copy counts only if it names that same
        // theme. This is why the copy for "light" in the last case is passed over.
        bootThemes(AppTheme::dark);
        const qint64 id = signIn(QJsonObject{{"theme", c.server}});
        // Must be in place before loadPrefs(), which reads the copy.
        store.put(QStringLiteral("zazazid.theme.pending.%1").arg(id), c.copy);
        server.clearRequests();
        await(prefs().loadPrefs());
        // The fetch can finish while the save it started is still running, so wait for that before
        // counting requests.
        EXPECT_TRUE(spinUntil([&] { return !theme().saving; }));
        EXPECT_EQ(saves(), c.saved);
        EXPECT_EQ(choice(), c.shown);
        EXPECT_FALSE(theme().pending);
        EXPECT_EQ(themeCopy(), c.copyAfter);
        // Ends the session, so the next case reads its device copy anew although the account id is
        // the same.
        await(state.session()._forget());
    }
}

TEST_F(ThemeSyncTest, TheCopyIsRestoredPendingBeforeTheServerAnswers)
{
    const qint64 id = signIn(QJsonObject{{"theme", "light"}});
    store.put(QStringLiteral("zazazid.theme.pending.%1").arg(id), R"({"theme":"dark","base":"light"})");
    server.replace("GET", "/api/v1/prefs").handle(accounts.fetchingPrefs(), Fault::StallBeforeHeaders);
    auto load = prefs().loadPrefs();
    ASSERT_TRUE(server.waitForRequests("GET", "/api/v1/prefs", 1));
    // The fetch has no answer yet, so the pending flag and the base can only have come from the
    // device copy.
    EXPECT_TRUE(theme().pending);
    EXPECT_EQ(theme().base, QStringLiteral("light"));
    // Later fetches are answered at once; the one already stalled still needs the release() below.
    server.replace("GET", "/api/v1/prefs").handle(accounts.fetchingPrefs());
    server.release();
    await(std::move(load));
    ASSERT_TRUE(server.waitForRequests("PUT", "/api/v1/prefs/settings", 1));
    EXPECT_EQ(saves(), (QList<QJsonObject>{{{"theme", "dark"}}}));

    // Once per account and session: a second fetch does not read it again.
    store.holdReads = {QStringLiteral("zazazid.theme.pending.%1").arg(id)};
    await(prefs().loadPrefs());
    EXPECT_EQ(store.heldCount(), 0);
}

TEST_F(ThemeSyncTest, RefusedAndFailedSavesAreToldAsTheyShouldBe)
{
    struct Case {
        const char *name;
        int status;
        const char *message;
        int told;
        bool refused;
    };
    // A 400 marks the setting as refused and a 500 does not. The refusal saying that the setting
    // is unknown is kept silent, while the other two messages reach the user once.
    const QList<Case> cases{
        {"a server without the setting", 400, "unknown setting: theme", 0, true},
        {"another refusal", 400, "Không được.", 1, true},
        {"a server failure", 500, "Máy chủ đang bận.", 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The case before left its choice pending on the device: start from none.
        const qint64 id = signIn(QJsonObject{{"theme", "dark"}});
        store.put(QStringLiteral("zazazid.theme.pending.%1").arg(id), QStringLiteral("{}"));
        await(prefs().loadPrefs());
        server.replace("PUT", "/api/v1/prefs/settings").json(c.status, QJsonObject{{"error", c.message}});
        server.clearRequests();
        QSignalSpy notices(&state, &AppState::notices);

        await(prefs().chooseTheme(AppTheme::light));
        EXPECT_EQ(theme().refused, c.refused);
        EXPECT_TRUE(theme().pending);
        EXPECT_EQ(themeCopy(), R"({"theme":"light","base":"dark"})");

        // The server's echo of its old value: a refused setting is not sent again, a failed one is
        // retried without a word.
        echo(QJsonObject{{"theme", "dark"}});
        settle();
        EXPECT_EQ(saves().size(), c.refused ? 1 : 2);
        // A fresh fetch tries a refused setting again.
        await(prefs().loadPrefs());
        settle();
        // Refused: one save from the choice, none from the echo, one from the fetch, so 2. Failed:
        // the echo retries as well, so 3. The notice count stays at one or zero, so the retries
        // add none.
        EXPECT_EQ(saves().size(), c.refused ? 2 : 3);
        EXPECT_EQ(notices.count(), c.told);
        if (c.told) {
            EXPECT_EQ(notices.at(0).at(0).toString(), QString::fromUtf8(c.message));
        }
        // The pending choice outranks the "dark" that both the echo and the fetch brought from the
        // server.
        EXPECT_EQ(choice(), "light");
        await(state.session()._forget());
    }
}

TEST_F(ThemeSyncTest, TheLightPaletteSavesItsOwnWallpaperSlotOnly)
{
    const qint64 id = signIn(QJsonObject{{"wallpaper", "doodle"}, {"wallpaper_light", "waves"}});
    await(prefs().loadPrefs());
    // Goes straight to the controller, bypassing chooseTheme(); what matters here is that the
    // light palette is in force when the wallpaper is set.
    controller->choose(AppTheme::light);
    ASSERT_TRUE(controller->lightPalette());
    const QString darkCopy = wallpaperCopy();
    // Loading may itself have written the wallpaper copy. Clearing the log makes the later check
    // catch even a rewrite with identical content, which comparing the copies would miss.
    store.writes.clear();
    server.clearRequests();

    await(prefs().setWallpaper(QStringLiteral("stars")));
    EXPECT_EQ(saves(), (QList<QJsonObject>{{{"wallpaper_light", "stars"}}}));
    EXPECT_EQ(state.preferences().darkWallpaper(), QStringLiteral("doodle"));
    EXPECT_EQ(wallpaperCopy(), darkCopy);
    EXPECT_TRUE(store.writes.filter(QStringLiteral("zazazid.wallpaper.")).isEmpty());
    EXPECT_EQ(prefs().activeWallpaper(), QStringLiteral("stars"));

    await(prefs().setWallpaper(QStringLiteral("stars"))); // already set: nothing to send
    EXPECT_EQ(saves().size(), 1);
    EXPECT_EQ(accounts.settings(id).value("wallpaper"), QJsonValue("doodle"));
}

TEST_F(ThemeSyncTest, ADarkWallpaperIsKeptPendingBeforeItsSave)
{
    const qint64 id = signIn(QJsonObject{{"wallpaper", "doodle"}});
    await(prefs().loadPrefs());
    EXPECT_EQ(wallpaperCopy(), R"({"id":"doodle"})");
    server.replace("PUT", "/api/v1/prefs/settings").handle(accounts.savingSettings(), Fault::StallBeforeHeaders);

    auto save = prefs().setWallpaper(QStringLiteral("leaves"));
    ASSERT_TRUE(server.waitForRequests("PUT", "/api/v1/prefs/settings", 1));
    // The new id is stored as pending, with the server's value as its base, before the save is
    // answered. Once it succeeds, the copy shrinks to the id alone.
    EXPECT_EQ(wallpaperCopy(), R"({"id":"leaves","pending":true,"base":"doodle"})");
    EXPECT_EQ(prefs().activeWallpaper(), QStringLiteral("leaves"));
    server.release();
    await(std::move(save));
    EXPECT_EQ(saves(), (QList<QJsonObject>{{{"wallpaper", "leaves"}}}));
    EXPECT_EQ(wallpaperCopy(), R"({"id":"leaves"})");
    EXPECT_EQ(accounts.settings(id).value("wallpaper"), QJsonValue("leaves"));
}

TEST_F(ThemeSyncTest, TheWallpaperInUseFollowsThePalette)
{
    struct Case {
        AppTheme theme;
        const char *light;
        const char *dark;
        QString shown;
    };
    // An unknown id is treated differently by palette: in light it gives the empty id, in dark it
    // is passed through unchanged.
    const QList<Case> cases{
        {AppTheme::light, "waves", "doodle", "waves"},
        {AppTheme::light, "no-such", "doodle", ""}, // the default wallpaper
        {AppTheme::dark, "waves", "no-such", "no-such"},
    };
    for (const Case &c : cases) {
        signIn(QJsonObject{{"wallpaper", c.dark}, {"wallpaper_light", c.light}});
        await(prefs().loadPrefs());
        controller->choose(c.theme);
        EXPECT_EQ(prefs().activeWallpaper(), c.shown) << c.light << " " << c.dark;
        await(state.session()._forget());
    }
}

TEST_F(ThemeSyncTest, AFetchThatStartedBeforeAChoiceOrAnEchoKeepsItsOlderValues)
{
    for (const bool choice : {true, false}) {
        SCOPED_TRACE(choice ? "a choice" : "an echo");
        bootThemes(AppTheme::dark);
        signIn(QJsonObject{{"theme", "light"}, {"wallpaper", "waves"}});
        server.replace("GET", "/api/v1/prefs").handle(accounts.fetchingPrefs(), Fault::StallBeforeHeaders);
        auto load = prefs().loadPrefs();
        ASSERT_TRUE(server.waitForRequests("GET", "/api/v1/prefs", 1));
        server.clearRequests();
        if (choice) {
            await(prefs().chooseTheme(AppTheme::system));
            await(prefs().setWallpaper(QStringLiteral("stars")));
        } else {
            echo(QJsonObject{{"theme", "system"}, {"wallpaper", "stars"}});
        }
        server.release();
        await(std::move(load));
        settle();
        // The loop variable hides the fixture's method of the same name, hence the explicit this.
        EXPECT_EQ(this->choice(), "system");
        EXPECT_EQ(prefs().activeWallpaper(), QStringLiteral("stars"));
        // The fetch still counts as loaded, although the newer values were kept over its own.
        EXPECT_TRUE(prefs().prefsLoaded());
        await(state.session()._forget());
    }
}

TEST_F(ThemeSyncTest, AFetchWaitsForTheWallpaperAtMostFiveSeconds)
{
    const qint64 id = signIn(QJsonObject{{"wallpaper", "deco"}});
    // Storing the wallpaper copy now hangs, and loadPrefs() waits for that write up to its time
    // limit.
    store.holdWrites = {QStringLiteral("zazazid.wallpaper.%1").arg(id)};
    bool done = false;
    // The state and the flag are passed as parameters, not captured: the lambda object is gone at
    // the end of this statement, while the coroutine is still suspended and would be left with
    // dangling captures.
    auto load = [](PrefsState &prefs, bool &done) -> QCoro::Task<> {
        auto run = prefs.loadPrefs();
        co_await run;
        done = true;
    }(prefs(), done);
    // Wait until the write is really held; moving the clock earlier could spend the time before
    // the limit has started to run.
    ASSERT_TRUE(spinUntil([&] { return store.heldCount() == 1; }));
    clock.advance(4999);
    // Gives the event loop a turn, so a fetch that finished 1 ms too early would be noticed.
    spinOnce();
    EXPECT_FALSE(done);
    clock.advance(1);
    EXPECT_TRUE(spinUntil([&] { return done; }));
    store.release();
    // The wallpaper is in use even though its device copy had not been stored when the fetch
    // finished.
    EXPECT_EQ(prefs().activeWallpaper(), QStringLiteral("deco"));
}

} // namespace
} // namespace doz::test
