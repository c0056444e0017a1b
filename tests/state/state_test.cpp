// The change signal with its memo and hold, the language in force, and the open requests.

#include "state_fixture.h"

#include "l10n/l10n.h"
#include "support/test_helpers.h"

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

TEST_F(StateTest, HeldSignalClearsTheMemoButReachesNobody)
{
    QSignalSpy spy(state.get(), &AppState::changed);
    state->_memo<int>({QStringLiteral("n"), {}}, [] { return 1; });
    state->_holdNotify = true;
    state->notifyListeners();
    EXPECT_EQ(spy.count(), 0);
    EXPECT_EQ(state->memoSize(), 0);

    state->_holdNotify = false;
    state->notifyListeners();
    EXPECT_EQ(spy.count(), 1);
}

TEST_F(StateTest, MemoKeepsOneObjectPerKeyUntilTheNextSignal)
{
    int computed = 0;
    auto make = [&computed] {
        ++computed;
        return QList<qint64>{1, 2, 3};
    };
    const MemoKey bot{QStringLiteral("badge"), {qint64(HomeTab::bot)}};
    const MemoKey people{QStringLiteral("badge"), {qint64(HomeTab::people)}};
    const auto *first = &state->_memo<QList<qint64>>(bot, make);
    EXPECT_EQ(&state->_memo<QList<qint64>>(MemoKey{QStringLiteral("badge"), {qint64(HomeTab::bot)}}, make), first);
    state->_memo<QList<qint64>>(people, make);
    EXPECT_EQ(computed, 2);

    state->notifyListeners();
    state->_memo<QList<qint64>>(bot, make);
    EXPECT_EQ(computed, 3);

    // Replacing the chats or the preferences also drops what was derived from them.
    state->setChats({});
    state->_memo<QList<qint64>>(bot, make);
    state->setPrefs(Prefs{});
    state->_memo<QList<qint64>>(bot, make);
    EXPECT_EQ(computed, 5);
}

TEST_F(StateTest, SignInShownOnlyWhenTheSignInScreenShows)
{
    EXPECT_FALSE(state->signInShown()); // booting
    state->booting = false;
    state->restoredOffline = true;
    EXPECT_FALSE(state->signInShown());
    state->restoredOffline = false;
    EXPECT_TRUE(state->signInShown());
    state->setUser(account(7));
    EXPECT_FALSE(state->signInShown());
    await(state->_forget());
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

    store.values.insert(QStringLiteral("zazazid.language.7"), QStringLiteral("vi"));
    await(state->_restoreLanguage(7));
    EXPECT_EQ(appLanguage(), QStringLiteral("vi")); // the account's device copy

    QString shown;
    state->showLanguage = [&shown](const QString &language) { shown = language; };
    Prefs prefs;
    prefs.settings.language = QStringLiteral("en");
    state->setPrefs(prefs);
    state->_prefsLoaded = true;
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
    state->setPrefs(prefs);
    state->_prefsLoaded = true;
    state->notifyListeners();
    EXPECT_EQ(appLanguage(), QStringLiteral("en"));
    EXPECT_TRUE(store.writes.isEmpty());
}

TEST_F(StateTest, OpenRequestWaitsUntilTheHomeScreenListens)
{
    state->requestOpen(42);
    EXPECT_EQ(state->_pendingOpen, 42);

    QSignalSpy opens(state.get(), &AppState::_openRequests);
    EXPECT_EQ(state->takePendingOpen(), 42);
    state->requestOpen(43);
    ASSERT_EQ(opens.count(), 1);
    EXPECT_EQ(opens.at(0).at(0).toLongLong(), 43);
    EXPECT_FALSE(state->_pendingOpen.has_value());
}

TEST_F(StateTest, SettingsRequestNeedsAnAccount)
{
    QSignalSpy requests(state.get(), &AppState::_settingsRequests);
    state->requestSettings();
    EXPECT_EQ(requests.count(), 0);
    state->setUser(account(7));
    state->requestSettings();
    EXPECT_EQ(requests.count(), 1);
}

} // namespace
} // namespace doz::test

namespace doz::test {
namespace {

TEST_F(StateTest, DiskFullWarningOncePerSession)
{
    QSignalSpy warned(state.get(), &AppState::warnings);
    state->_storeDiskFull(false);
    state->_storeDiskFull(true);
    state->_storeDiskFull(true);
    ASSERT_EQ(warned.count(), 1);
    EXPECT_EQ(warned.at(0).at(0).toString(), QStringLiteral("Máy gần hết chỗ trống, tin mới tạm không được lưu."));
    await(state->_forget());
    state->_storeDiskFull(true);
    EXPECT_EQ(warned.count(), 2);
}

} // namespace
} // namespace doz::test
