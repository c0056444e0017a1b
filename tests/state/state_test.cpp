// The change signal with its memo and hold, the language in force, and the open requests.

#include "state_fixture.h"

#include "l10n/l10n.h"
#include "support/test_helpers.h"
#include "state/chats_state.h"
#include "state/home_state.h"
#include "state/prefs_state.h"
#include "state/session_state.h"
#include "state/store_binding.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace doz::test {
namespace {

class StateTest : public ::testing::Test, public StateFixture {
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
};

TEST_F(StateTest, SignInShownOnlyWhenTheSignInScreenShows)
{
    EXPECT_FALSE(state->signInShown()); // booting
    state->session().booting = false;
    state->session().setRestoredOffline(true);
    EXPECT_FALSE(state->signInShown());
    state->session().setRestoredOffline(false);
    EXPECT_TRUE(state->signInShown());
    state->setUser(account(7));
    EXPECT_FALSE(state->signInShown());
    await(state->session()._forget());
    EXPECT_TRUE(state->signInShown());
}

TEST_F(StateTest, StartLanguageFollowsTheLocale)
{
    const std::pair<const char *, const char *> cases[] = {
        {"vi_VN", "vi"}, {"vi", "vi"}, {"VI_vn", "vi"}, {"en_US", "en"}, {"fr_FR", "en"}, {"C", "en"}, {"", "en"},
    };
    for (const auto &[locale, language] : cases) {
        chooseStartLanguage(QString::fromLatin1(locale));
        EXPECT_EQ(deviceLanguage(), QLatin1String(language)) << locale;
        EXPECT_EQ(appLanguage(), QLatin1String(language)) << locale;
    }
}

TEST_F(StateTest, LanguageGoesFromDeviceToAccountCopyToPreferences)
{
    setDeviceLanguage(QStringLiteral("en"));
    state->setUser(account(7));
    state->notifyListeners();
    EXPECT_EQ(appLanguage(), QStringLiteral("en")); // nothing else known yet

    store.put(QStringLiteral("zazazid.language.7"), QStringLiteral("vi"));
    await(state->preferences()._restoreLanguage(7));
    EXPECT_EQ(appLanguage(), QStringLiteral("vi")); // the account's device copy

    QString shown;
    QObject::connect(state.get(), &AppState::languageInForce, state.get(),
                     [&shown](const QString &language) { shown = language; });
    Prefs prefs;
    prefs.settings.language = QStringLiteral("en");
    state->preferences().setPrefs(prefs);
    state->preferences().setPrefsLoaded(true);
    state->notifyListeners();
    state->notifyListeners();
    EXPECT_EQ(appLanguage(), QStringLiteral("en")); // the server's preferences
    EXPECT_EQ(shown, QStringLiteral("en"));
    EXPECT_EQ(store.writes, QStringList{QStringLiteral("zazazid.language.7=en")}); // written once
}

TEST_F(StateTest, NoLanguageCopyWhileSignedOut)
{
    Prefs prefs;
    prefs.settings.language = QStringLiteral("en");
    state->preferences().setPrefs(prefs);
    state->preferences().setPrefsLoaded(true);
    state->notifyListeners();
    EXPECT_EQ(appLanguage(), QStringLiteral("en"));
    EXPECT_TRUE(store.writes.isEmpty());
}

TEST_F(StateTest, OpenRequestWaitsUntilTheHomeScreenListens)
{
    state->home().requestOpen(42);
    EXPECT_EQ(state->home().pendingOpen(), 42);

    QSignalSpy opens(&state->home(), &HomeState::openRequests);
    EXPECT_EQ(state->home().takePendingOpen(), 42);
    state->home().requestOpen(43);
    ASSERT_EQ(opens.count(), 1);
    EXPECT_EQ(opens.at(0).at(0).toLongLong(), 43);
    EXPECT_FALSE(state->home().pendingOpen().has_value());
}

TEST_F(StateTest, SettingsRequestNeedsAnAccount)
{
    QSignalSpy requests(&state->home(), &HomeState::settingsRequests);
    state->home().requestSettings();
    EXPECT_EQ(requests.count(), 0);
    state->setUser(account(7));
    state->home().requestSettings();
    EXPECT_EQ(requests.count(), 1);
}

} // namespace
} // namespace doz::test

namespace doz::test {
namespace {

TEST_F(StateTest, DiskFullWarningOncePerSession)
{
    QSignalSpy warned(state.get(), &AppState::warnings);
    state->storeBinding()._storeDiskFull(false);
    state->storeBinding()._storeDiskFull(true);
    state->storeBinding()._storeDiskFull(true);
    ASSERT_EQ(warned.count(), 1);
    EXPECT_EQ(warned.at(0).at(0).toString(), QStringLiteral("Máy gần hết chỗ trống, tin mới tạm không được lưu."));
    await(state->session()._forget());
    state->storeBinding()._storeDiskFull(true);
    EXPECT_EQ(warned.count(), 2);
}

} // namespace
} // namespace doz::test
