// The settings screen over the state against the stand-in: its rows and their gates, switches that
// write one key and show only the server's answer, sub-pages in the dialog's place or as pages,
// and the computer's card.

#include "fixture.h"
#include "support/recording_host.h"
#include "support/stand_in_shares.h"

#include "appearance/app_theme_data.h"
#include "appearance/doz_palette.h"
#include "home/ui/home_seams.h"
#include "l10n/l10n.h"
#include "models/account.h"
#include "models/chat_summary.h"
#include "screens/settings/desktop_cards.h"
#include "screens/settings/settings_controls.h"
#include "screens/settings/settings_screen.h"
#include "share/ui/shared_links_screen.h"
#include "state/blocks_state.h"
#include "state/home_state.h"
#include "state/notify_state.h"
#include "state/prefs_state.h"
#include "state/self_update_state.h"
#include "state/share_state.h"
#include "base/detach.h"
#include "state/state.h"
#include "models/user_settings.h"
#include "parts/ui/app_parts.h"
#include "voice/ui/audio_devices_section.h"
#include "voice/ui/voice_parts.h"
#include "avatars/ui/avatar.h"
#include "avatars/ui/editable_avatar.h"
#include "widgets/controls/dialogs.h"
#include "widgets/page_kit.h"
#include "widgets/panel.h"

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QSignalSpy>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>

#include <optional>

namespace settings_screen_test {

using namespace doz;

class SettingsScreenTest : public doz::test::PanelTest {
protected:
    void SetUp() override
    {
        PanelTest::SetUp();
        setAppLanguage(QStringLiteral("vi"));
        // The id comes first, because the stored settings and the token both belong to it. Signing
        // in follows, and the preferences are loaded last and awaited, so a screen built by a test
        // starts from the stored values.
        accountId = accounts.add(QStringLiteral("an"), QStringLiteral("pw"));
        accounts.setSettings(accountId, QJsonObject{{"notifications", true}, {"sound", true}});
        api->token = accounts.issueToken(accountId);
        signIn([](ServerFeatures &f) { f.peopleChat = true; });
        doz::test::await(state->preferences().loadPrefs());
    }
    void TearDown() override
    {
        if (panel)
            panel->deleteLater();
        PanelTest::TearDown();
    }

    // Starts from a fresh account at each call, so features switched on by an earlier call are not
    // carried over. A test that wants two features has to set both in one call.
    void signIn(const std::function<void(ServerFeatures &)> &features)
    {
        Account me = doz::test::account(accountId);
        features(me.features);
        state->setUser(me);
    }
    // The settings as the home opens them: a dialog from 640 px, else a page.
    SettingsScreen *open()
    {
        // The lambda captures nothing and takes its values as parameters: a coroutine copies its
        // parameters into its own frame, while captures would be gone with the temporary lambda.
        // The task is detached because the panel stays open after this function returns.
        detach([](QWidget *context, PanelBuilder builder) -> QCoro::Task<> { co_await showPanel(context, builder); }(
                                                              base, settingsBuilder(*state, {})),
               "settings test");
        settle();
        auto *screen = window->findChild<SettingsScreen *>(QStringLiteral("settings-screen"));
        return screen;
    }
    // Pushes the screen as a page whatever the width of the window, so the tests that use it need
    // not care about the dialog. They close it with navigator->pop().
    SettingsScreen *plain()
    {
        auto *screen = new SettingsScreen(*state, true);
        navigator->push(new SwipeBackRoute(screen));
        settle();
        return screen;
    }
    SwitchRow *row(const QString &key) const { return find<SwitchRow>(key); }
    QString notice() const { return TopNotice::current() ? TopNotice::current()->message() : QString(); }
    // The bodies of the settings writes in the order of the recorded requests. clearRequests() on
    // the server starts the list afresh.
    QList<QJsonObject> puts() const
    {
        QList<QJsonObject> bodies;
        for (const auto &request : server.requests("PUT", QStringLiteral("/api/v1/prefs/settings")))
            bodies << request.json().toObject();
        return bodies;
    }
    void saveReview(QWidget *widget, const QString &name)
    {
        const QString dir = QStringLiteral(DOZ_BINARY_DIR "/review/settings");
        QDir().mkpath(dir);
        const QString tone = DozPalette::current().isLight() ? QStringLiteral("light") : QStringLiteral("dark");
        // The tone is part of the file name, so the dark and the light picture of one screen do
        // not overwrite each other, as in settings-page-dark.png.
        EXPECT_TRUE(widget->grab().save(dir + QLatin1Char('/') + name + QLatin1Char('-') + tone + ".png"));
    }
    void enableSharing()
    {
        Account me = doz::test::account(accountId);
        me.features.peopleChat = true;
        // The sharing flag is set in the raw map and not through a field of its own. The account
        // is built anew here, so this also replaces the features of an earlier signIn().
        me.features.raw = QJsonObject{{"share_links", true}};
        state->setUser(me);
    }

    qint64 accountId = 0;
    QPointer<QWidget> panel;
};

TEST_F(SettingsScreenTest, NotificationsOffKeepsTheThreeSwitchesStoredAndUnchangeable)
{
    accounts.setSettings(accountId, QJsonObject{{"notifications", false}, {"sound", false}, {"previews", true}});
    // SetUp() has already loaded the preferences, so settings changed on the server afterwards
    // need another load before the screen is built.
    doz::test::await(state->preferences().loadPrefs());
    plain();
    EXPECT_FALSE(row("set-notifications")->value());
    // The main switch is off, yet the three rows show their own values: sound as stored off,
    // previews as stored on, and the people row as on although nothing was stored for it.
    for (const auto &[key, stored] :
         {std::pair{"set-sound", false}, {"set-previews", true}, {"set-people-notifications", true}}) {
        SwitchRow *r = row(key);
        ASSERT_TRUE(r) << key;
        EXPECT_EQ(r->value(), stored) << key;
        EXPECT_FALSE(r->isEnabled()) << key;
    }
    QTest::mouseClick(row("set-sound"), Qt::LeftButton);
    // Gives a request time to arrive, so the empty list is not just a matter of looking too early.
    settle();
    EXPECT_TRUE(puts().isEmpty());
}

TEST_F(SettingsScreenTest, FeatureGatesChooseTheRows)
{
    struct Case {
        const char *name;
        std::function<void(ServerFeatures &)> features;
        QStringList shown;
        QStringList hidden;
    };
    // The two speech features gate different rows: stt alone brings the automatic text, tts alone
    // brings the voice and its rate. Blocking stays listed without the people feature, while the
    // about text, the QR code and privacy go.
    const QList<Case> cases{
        {"people",
         [](ServerFeatures &f) { f.peopleChat = true; },
         {"set-about", "set-my-qr", "set-people-notifications", "set-privacy", "set-blocked"},
         {"set-voice", "set-tts-rate", "set-voice-auto-text", "set-voice-autoread"}},
        {"no people",
         [](ServerFeatures &) {},
         {"set-blocked", "set-notifications", "set-storage", "mac-notify"},
         {"set-about", "set-my-qr", "set-people-notifications", "set-privacy", "set-shared-links"}},
        {"only stt",
         [](ServerFeatures &f) { f.stt = true; },
         {"set-voice-auto-text"},
         {"set-voice", "set-tts-rate", "set-voice-autoread", "set-voice-barge-in"}},
        {"only tts", [](ServerFeatures &f) { f.tts = true; }, {"set-voice", "set-tts-rate"}, {"set-voice-auto-text"}},
    };
    for (const Case &c : cases) {
        // The features have to be in place before the screen is built in this round.
        signIn(c.features);
        SettingsScreen *screen = plain();
        for (const QString &key : c.shown)
            EXPECT_TRUE(find(key) && find(key)->isVisibleTo(screen)) << c.name << " " << key.toStdString();
        // A row passes as hidden when it was not built at all and also when it exists but is not
        // visible.
        for (const QString &key : c.hidden)
            EXPECT_FALSE(find(key) && find(key)->isVisibleTo(screen)) << c.name << " " << key.toStdString();
        bool heading = false;
        // The heading is looked for both as written and in capitals, since a section heading may
        // change its text to upper case.
        for (QLabel *label : screen->findChildren<QLabel *>())
            if (label->text() == doz::tr("Giọng nói").toUpper() || label->text() == doz::tr("Giọng nói"))
                heading = label->isVisibleTo(screen);
        // The function is set in all four cases, even in the one whose body is empty, so the name
        // decides: the heading is expected in the two cases that begin with "only".
        EXPECT_EQ(heading, c.features ? QString(c.name).startsWith("only") : false) << c.name;
        navigator->pop();
        settle();
    }
}

TEST_F(SettingsScreenTest, ASwitchSendsOneKeyAndShowsOnlyTheServersAnswer)
{
    plain();
    // Held: the old value stays until the answer.
    server.replace("PUT", "/api/v1/prefs/settings").stall();
    QTest::mouseClick(row("set-sound"), Qt::LeftButton);
    ASSERT_TRUE(server.waitForRequests("PUT", "/api/v1/prefs/settings", 1));
    // The body holds the one changed key and not the whole set of settings, so a write does not
    // touch the others.
    EXPECT_EQ(puts().first(), (QJsonObject{{"sound", false}}));
    // The request is out but unanswered, and the row still shows the old value.
    EXPECT_TRUE(row("set-sound")->value());
    server.replace("PUT", "/api/v1/prefs/settings").handle(accounts.savingSettings());
    server.release();
    settle();
    // A refusal keeps it.
    server.clearRequests();
    // The recorded requests were just cleared, so the first body below belongs to this click. The
    // 400 leaves previews on, as it was.
    server.replace("PUT", "/api/v1/prefs/settings").json(400, QJsonObject{{"detail", "no"}});
    QTest::mouseClick(row("set-previews"), Qt::LeftButton);
    ASSERT_TRUE(server.waitForRequests("PUT", "/api/v1/prefs/settings", 1));
    settle();
    EXPECT_EQ(puts().first(), (QJsonObject{{"previews", false}}));
    EXPECT_TRUE(row("set-previews")->value());
    // An answer puts the new value in.
    server.clearRequests();
    server.replace("PUT", "/api/v1/prefs/settings").handle(accounts.savingSettings());
    QTest::mouseClick(row("set-enter"), Qt::LeftButton);
    ASSERT_TRUE(doz::test::spinUntil([&] { return !row("set-enter")->value(); }));
    // Compares the whole list, which also proves that the click made a single request.
    EXPECT_EQ(puts(), (QList<QJsonObject>{QJsonObject{{"enter_sends", false}}}));
}

TEST_F(SettingsScreenTest, TheRateAndLanguageControls)
{
    // The rate buttons depend on tts, so the feature is set before the screen is built.
    signIn([](ServerFeatures &f) { f.tts = true; });
    accounts.setSettings(accountId, QJsonObject{{"tts_rate", 1.0}});
    doz::test::await(state->preferences().loadPrefs());
    plain();
    auto *one = find<QAbstractButton>("set-tts-rate-1.0");
    ASSERT_TRUE(one);
    EXPECT_TRUE(one->isChecked());
    EXPECT_EQ(one->text(), "1×");
    // The decimal sign follows the language: 0.8 is written with a comma in Vietnamese, and 1.0
    // loses its decimal. The keys keep the point in both.
    EXPECT_EQ(find<QAbstractButton>("set-tts-rate-0.8")->text(), "0,8×");
    EXPECT_FALSE(find<QAbstractButton>("set-tts-rate-0.8")->isChecked());
    // English writes "en"; the labels are never translated.
    auto *english = find<QAbstractButton>("set-language-en");
    EXPECT_EQ(english->text(), "English");
    EXPECT_EQ(find<QAbstractButton>("set-language-vi")->text(), "Tiếng Việt");
    auto *scroll = find<QScrollArea>("settings-scroll");
    // Half-way down, so a list that jumped to its top or its end after the rebuild would be
    // noticed.
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum() / 2);
    const int scrolled = scroll->verticalScrollBar()->value();
    english->setFocus();
    // Turns null when the button is deleted, which shows later that the rows were replaced and not
    // just given new texts.
    const QPointer<QAbstractButton> oldEnglish(english);
    QTest::mouseClick(english, Qt::LeftButton);
    ASSERT_TRUE(server.waitForRequests("PUT", "/api/v1/prefs/settings", 1));
    EXPECT_EQ(puts().first(), (QJsonObject{{"language", "en"}}));
    // Once the account's language is English every row is made again in it, where the reader was.
    ASSERT_TRUE(doz::test::spinUntil([&] {
        // Looked up again on each turn of the wait, because the row found before the rebuild is
        // deleted by it. The English subtitle is the sign that the new rows are there.
        auto *blocked = find<SettingsLinkRow>("set-blocked");
        return blocked && blocked->subtitle() == "No one blocked";
    }));
    settle();
    EXPECT_TRUE(find<QAbstractButton>("set-language-en")->isChecked());
    // The focus has moved to the new button with the same key, so someone using the keyboard keeps
    // their place.
    EXPECT_TRUE(find<QAbstractButton>("set-language-en")->hasFocus());
    EXPECT_EQ(find<QScrollArea>("settings-scroll")->verticalScrollBar()->value(), scrolled);
    EXPECT_TRUE(oldEnglish.isNull()); // the old rows are gone
    // The language is set for the application, not for this screen, so it is put back for tests
    // that run later in the same process.
    setAppLanguage(QStringLiteral("vi"));
}

TEST_F(SettingsScreenTest, BlockedRowVersionAndUpdateAnswers)
{
    SettingsScreen *screen = plain();
    auto *blocked = find<SettingsLinkRow>("set-blocked");
    EXPECT_EQ(blocked->subtitle(), "Chưa chặn ai");
    QList<Member> three;
    for (int i = 1; i <= 3; ++i)
        three << Member{.id = 100 + i, .username = QStringLiteral("u%1").arg(i)};
    state->blocks().putBlockList(three);
    // Read through the pointer taken before the change: the row follows the block list without
    // being built again.
    EXPECT_EQ(blocked->subtitle(), "3 người và bot");
    EXPECT_EQ(find<SettingsLinkRow>("set-version")->trailing(), "0.0.86");
    // The account's own picture is edited from its card.
    EXPECT_TRUE(find("settings-avatar") && find("settings-avatar")->isEnabled());

    // A record that does not read, the running release, a newer one.
    state->updates().runningVersion = QStringLiteral("0.0.86+37");
    struct Answer {
        QJsonObject record;
        QString toast;
    };
    // The number 86 where a string belongs does not read as a version. 0.0.86 equals the running
    // 0.0.86+37, as the part after the plus is not compared, and 0.0.90 is newer.
    const QList<Answer> answers{
        {QJsonObject{{"version", 86}}, "Chưa kiểm tra được bản mới, anh/chị thử lại sau."},
        {QJsonObject{{"version", "0.0.86"}}, "Đang dùng bản mới nhất."},
        {QJsonObject{{"version", "0.0.90"}, {"url", server.url("/release")}}, "Có bản mới."},
    };
    for (const Answer &a : answers) {
        server.replace("GET", "/api/v1/desktop/linux").json(200, a.record);
        doz::test::await(screen->checkUpdate());
        EXPECT_EQ(notice(), a.toast);
        // Clears the notice so the next round cannot pass on the text of this one.
        TopNotice::clear();
    }
}

TEST_F(SettingsScreenTest, SavedClosesTheSettingsBeforeItsChatOpens)
{
    open();
    ASSERT_TRUE(openDialog());
    // Empty until a request comes, so a chat that was not asked for can be told apart from one
    // asked for with the dialog closed.
    std::optional<bool> dialogOpenAtRequest;
    // Looks at the dialog at the moment of the signal. A check after settle() would not show which
    // of the two came first.
    QObject::connect(&state->home(), &HomeState::openRequests, window.get(),
                     [&](qint64) { dialogOpenAtRequest = openDialog() != nullptr; });
    click("settings-saved");
    settle();
    ASSERT_TRUE(dialogOpenAtRequest);
    EXPECT_FALSE(*dialogOpenAtRequest);
}

TEST_F(SettingsScreenTest, ACancelledDeletionLeavesTheSettingsOpenAndSilent)
{
    open();
    click("set-delete-account");
    ASSERT_TRUE(doz::test::spinUntil([&] { return shown("delete-cancel"); }));
    click("delete-cancel");
    // Time for a late notice or a late close to happen before both are ruled out.
    settle();
    EXPECT_TRUE(find("settings-screen") && find("settings-screen")->isVisible());
    EXPECT_TRUE(notice().isEmpty());
}

TEST_F(SettingsScreenTest, SubPagesOpenInTheDialogsPlaceAndAsPagesWhenNarrow)
{
    open();
    // Taken before the first sub-page opens, as the size that the frame has to keep there and on
    // the way back.
    const QSize settingsSize = frameSize();
    for (const char *key : {"set-blocked", "set-privacy", "set-my-qr", "set-wallpaper"}) {
        click(key);
        settle();
        ASSERT_TRUE(openDialog()) << key;
        // The settings are hidden and not destroyed while a sub-page is in their place, so the
        // screen can still be found and comes back on Escape.
        EXPECT_FALSE(find("settings-screen")->isVisible()) << key;
        EXPECT_EQ(frameSize(), settingsSize) << key; // none of them is a storage screen
        escape();
        settle();
        ASSERT_TRUE(openDialog()) << key;
        EXPECT_TRUE(find("settings-screen")->isVisible()) << key;
        EXPECT_EQ(frameSize(), settingsSize) << key;
    }
    // On the settings themselves Escape closes the dialog, where on a sub-page it went one step
    // back.
    escape();
    settle();
    EXPECT_FALSE(openDialog());
    // At 639 px the settings are a page and so are their sub-pages.
    resizeWindow(639, 900);
    open();
    EXPECT_FALSE(openDialog());
    // Measured with the settings page already open, so the one added below is the sub-page.
    const int depth = navigator->depth();
    click("set-blocked");
    settle();
    EXPECT_EQ(navigator->depth(), depth + 1);
    EXPECT_FALSE(openDialog());
}

TEST_F(SettingsScreenTest, TheVoicePickersCloseShutsTheSettingsToo)
{
    signIn([](ServerFeatures &f) { f.tts = true; });
    open();
    DialogRoute *settings = openDialog();
    ASSERT_TRUE(settings);
    click("set-voice");
    settle();
    auto *close = find<HeaderButton>(QStringLiteral("voices-close"));
    ASSERT_TRUE(close);
    // The close button of the picker ends the whole dialog, unlike Escape on a sub-page, which
    // returns to the settings.
    QTest::mouseClick(close, Qt::LeftButton);
    settle();
    EXPECT_FALSE(openDialog());
}

TEST_F(SettingsScreenTest, TheSharedLinksRowCarriesADotWhileALinkHasAnAlert)
{
    enableSharing();
    SettingsScreen *screen = plain();
    ASSERT_TRUE(find("set-shared-links") && find("set-shared-links")->isVisibleTo(screen));
    // Passes when the dot was not built and also when it is hidden. The check after the event
    // needs it both present and visible.
    EXPECT_FALSE(find("shared-links-alert") && find("shared-links-alert")->isVisibleTo(screen));
    // The event is handed to the state directly, with the screen already open, so the dot has to
    // appear without a rebuild.
    state->shares().onEvent(QJsonObject{{"type", "share_alert"}, {"link_id", 6}, {"alert", "daily_cap"}});
    ASSERT_TRUE(state->shares().hasAlert());
    EXPECT_TRUE(find("shared-links-alert") && find("shared-links-alert")->isVisibleTo(screen));
}

// A link's go-to-chat whose answer comes after a sign-out opens nothing.
TEST_F(SettingsScreenTest, GoToChatAfterASignOutOpensNothing)
{
    doz::test::StandInShares links(server);
    links.add({.id = 5, .chat = 200, .file = "f5", .message = 41});
    enableSharing();
    int opened = 0;
    QObject::connect(&state->home(), &HomeState::openRequests, window.get(), [&](qint64) { ++opened; });
    open();
    click("set-shared-links");
    SharedLinksScreen *list = nullptr;
    // The list is filled by a request of its own, so its rows have to arrive before the first one
    // can be used.
    ASSERT_TRUE(doz::test::spinUntil([&] {
        list = window->findChild<SharedLinksScreen *>();
        return list && !list->rows().isEmpty();
    }));
    // Emits the signal of the list itself, which opens the link without a click on a row whose
    // place would have to be known.
    emit list->linkOpened(list->rows().first());
    ASSERT_TRUE(doz::test::spinUntil([&] { return shown("share-open-chat"); }));
    server.replace("GET", "/api/v1/share-links/5/where")
        .stall(doz::test::Reply::json(200, QJsonObject{{"bot_id", 200}, {"message_id", 41}}));
    click("share-open-chat");
    ASSERT_TRUE(server.waitForRequests("GET", "/api/v1/share-links/5/where", 1));
    // The order makes the case: the request is already out, the session ends, and the answer is
    // let go after that. A sign-out before the request would test something else.
    state->setUser(std::nullopt);
    server.release();
    // With the session still in force the same answer opens the chat within a few ms.
    doz::test::spinUntilQuiet([&] { return opened; }, 50);
    EXPECT_EQ(opened, 0);
}

TEST_F(SettingsScreenTest, TheAccountCardFollowsTheAccountWhileOpen)
{
    plain();
    auto *name = find<QLabel>("settings-name");
    ASSERT_TRUE(name);
    EXPECT_EQ(name->text(), doz::test::account(accountId).name);
    Account me = doz::test::account(accountId);
    me.name = QStringLiteral("Bình mới");
    me.username = QStringLiteral("binhmoi");
    me.avatar = QStringLiteral("av-new");
    state->setUser(me);
    // The same label as before the change, so the card was updated in place. Name, user name and
    // picture are checked apart because they sit in different widgets.
    EXPECT_EQ(name->text(), "Bình mới");
    EXPECT_EQ(find<QLabel>("settings-username")->text(), "@binhmoi");
    auto *picture = find<EditableAvatar>("settings-avatar");
    EXPECT_EQ(picture->avatar()->spec().key, "av-new");
    EXPECT_EQ(picture->avatar()->spec().name, "Bình mới");
}

// The screen and its sub-pages as the app paints them, dark and light.
TEST_F(SettingsScreenTest, Review)
{
    for (const DozPalette *palette : {&DozPalette::dark(), &DozPalette::light()}) {
        // The palette and the theme are set before the screen is opened, so its widgets are made
        // in the tone that the picture is named after.
        DozPalette::setCurrent(*palette);
        applyAppTheme(buildAppTheme(*palette), window.get());
        open();
        ASSERT_TRUE(frame());
        saveReview(frame(), "settings-dialog");
        for (const char *key : {"set-blocked", "set-privacy", "set-my-qr", "set-wallpaper"}) {
            click(key);
            settle();
            saveReview(frame(), QString::fromLatin1(key));
            escape();
            settle();
        }
        escape();
        settle();
        // The same screen once more as a page, for which the whole window is saved instead of the
        // dialog's frame.
        plain();
        saveReview(window.get(), "settings-page");
        navigator->pop();
        settle();
    }
    // Palette and theme reach beyond this test, so the dark ones are put back after the light
    // round.
    DozPalette::setCurrent(DozPalette::dark());
    applyAppTheme(buildAppTheme(DozPalette::dark()), window.get());
}

TEST_F(SettingsScreenTest, TheNotificationCardReadsEachStatus)
{
    struct Case {
        std::optional<QString> status;
        std::optional<NotifyStyle> style;
        QString line;
        bool explained;
        bool settings;
    };
    // No status yet means still checking. Permission alone is not enough when the style is known
    // to hide banners, which gets its own line, an explanation and the settings button. With
    // permission given and no style known, the card reads as on.
    const QList<Case> cases{
        {std::nullopt, std::nullopt, "Đang kiểm tra…", false, false},
        {QStringLiteral("denied"), std::nullopt, "Đang tắt", true, true},
        {QStringLiteral("granted"), NotifyStyle{false, true}, "Không hiện banner", true, true},
        {QStringLiteral("granted"), NotifyStyle{true, true}, "Đã bật", false, false},
        {QStringLiteral("granted"), std::nullopt, "Đã bật", false, false},
    };
    for (const Case &c : cases) {
        const NotifyCardLook look = notifyCardLook(c.status, c.style);
        EXPECT_EQ(look.status, c.line);
        EXPECT_EQ(!look.explanation.isEmpty(), c.explained) << c.line.toStdString();
        EXPECT_EQ(look.offersSettings, c.settings) << c.line.toStdString();
    }
    EXPECT_EQ(notifyCardLook(QStringLiteral("denied"), std::nullopt).explanation,
              "Máy tính này chưa có dịch vụ thông báo nên DOZ Chat không báo được tin mới.");
    // The host as the notification tests script it (its answers come through the event loop): no
    // answer yet shows the line alone; "denied"
    // its button only where a settings program can be opened; granted "Đã bật". One read per card.
    doz::test::RecordingHost host;
    host.answers[QStringLiteral("notificationStatus")] = QStringLiteral("denied");
    // A state of its own, so the count of status reads below is not mixed with a status already
    // known to the fixture's state.
    auto fresh = std::make_unique<AppState>(api.get(), &store, nullptr);
    auto *card = new NotifyCard(*fresh, base);
    card->show();
    auto *status = card->findChild<QLabel *>("mac-notify-status");
    auto *button = card->findChild<QWidget *>("mac-notify-open-settings");
    // Read before the event loop has run, so the host's answer cannot have arrived.
    EXPECT_EQ(status->text(), "Đang kiểm tra…");
    EXPECT_FALSE(button->isVisibleTo(card));
    EXPECT_TRUE(doz::test::spinUntil([&] { return status->text() == "Đang tắt"; }));
    // Whether a settings program can be opened depends on the machine running the test, so the
    // expected value is asked for and not fixed.
    EXPECT_EQ(button->isVisibleTo(card), NotifyState::canOpenNotifySettings());
    EXPECT_EQ(host.callsOf(QStringLiteral("notificationStatus")).size(), 1);
    delete card;
    host.answers[QStringLiteral("notificationStatus")] = QStringLiteral("granted");
    // A new card asks again: with the same state it shows the granted answer and not the earlier
    // denial.
    card = new NotifyCard(*fresh, base);
    status = card->findChild<QLabel *>("mac-notify-status");
    EXPECT_TRUE(doz::test::spinUntil([&] { return status->text() == "Đã bật"; }));
    delete card;
    // No tray: the card alone in its section.
    plain();
    EXPECT_TRUE(find("mac-notify"));
    EXPECT_EQ(find("set-close-to-tray"), nullptr);
    EXPECT_EQ(find("set-autostart"), nullptr);
}

// The audio section sits among the rows; until it is live, opening the settings loads neither the
// video library nor GStreamer (skipped where an earlier case of the same process loaded them).
TEST_F(SettingsScreenTest, OpeningTheSettingsMapsNeitherLibmpvNorGStreamer)
{
    const auto mapped = [](const char *name) {
        // On Linux this file lists what is mapped into the process, with paths, so a loaded shared
        // library shows up by its name. If the file cannot be opened, the result is false.
        QFile maps(QStringLiteral("/proc/self/maps"));
        return maps.open(QIODevice::ReadOnly) && maps.readAll().contains(name);
    };
    // A library loaded by an earlier test stays mapped, and the checks below could not tell that
    // from a load caused by this screen.
    if (mapped("libmpv") || mapped("libgstreamer"))
        GTEST_SKIP() << "an earlier case of this process loaded them";
    AppParts parts;
    // Fills in the parts that are handed to the screen below, through which the audio section gets
    // among its rows.
    addVoiceParts(*state, parts);
    // A short window: the section lies below the fold, not live.
    resizeWindow(1400, 500);
    auto *screen = new SettingsScreen(*state, true, parts.home.settings);
    navigator->push(new SwipeBackRoute(screen));
    settle();
    auto *audio = screen->findChild<AudioDevicesSection *>();
    ASSERT_TRUE(audio);
    // The precondition of the two checks that follow: they speak about a section that exists but
    // has not become live.
    ASSERT_FALSE(audio->live());
    EXPECT_FALSE(mapped("libmpv"));
    EXPECT_FALSE(mapped("libgstreamer"));
    navigator->pop();
    settle();
}

} // namespace settings_screen_test
