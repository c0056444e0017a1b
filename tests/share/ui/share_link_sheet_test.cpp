// The share-link sheet against the stand-in's share routes: album counts and titles, the password
// rule, the address box, the close questions, expiry chips, error lines under their controls, the
// busy guard, alerts, ended links and the turn-off with a typed password. Pictures of the main
// states go to build/review/share/.

#include "appearance/doz_palette.h"
#include "base/detach.h"
#include "saved/ui/saved.h"
#include "share/ui/message_share.h"
#include "share/share_password.h"
#include "state/share_state.h"
#include "share/ui/share_link_sheet.h"
#include "state/state_fixture.h"
#include "support/chat_fixture.h"
#include "support/stand_in.h"
#include "support/stand_in_files.h"
#include "support/stand_in_shares.h"
#include "widgets/controls/dialog_route.h"
#include "widgets/controls/dialogs.h"
#include "widgets/controls/text_fields.h"

#include <QAbstractButton>
#include <QClipboard>
#include <QGuiApplication>
#include <QScrollBar>
#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QJsonDocument>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QScrollArea>
#include <QApplication>
#include <QTest>

namespace doz::test {
namespace share_link_sheet_test {

QString decomposedE()
{
    return QStringLiteral("e") + QChar(0x301);
}

class ShareSheetTest : public ::testing::Test {
public:
    // The account has sharing switched on, and the window is tall enough for most sheets; tests
    // that need scrolling make it lower.
    void SetUp() override
    {
        Account me = account(kOwnId);
        me.features.raw = QJsonObject{{"share_links", true}};
        state->setUser(me);
        window.resize(800, 760);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    void TearDown() override
    {
        // Closes popups from the top down, since a question can lie over the sheet. What is not a
        // DialogRoute is dismissed by method name, so that method must stay reachable through Qt's
        // meta-object system.
        while (QWidget *popup = topPopup()) {
            if (auto *route = qobject_cast<DialogRoute *>(popup))
                route->pop();
            else
                QMetaObject::invokeMethod(popup, "dismiss");
            // Lets the closed popup go before the next one on top is looked up.
            spinOnce();
        }
        // Frees closed sheets while the window, the state and the server still exist.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    ChatFile file(const QString &id, const QString &kind = QStringLiteral("document"), qint64 size = 2048)
    {
        ChatFile f = fixtureFile(kBotChat, id, kind);
        f.size = size;
        return f;
    }
    // Goes through the real parser, so fields left out get its defaults. Text that is not valid
    // JSON gives an empty object and not an error, so a typing mistake here shows up only as
    // missing values.
    static ShareLink linkOf(const char *json)
    {
        return ShareLink::fromJson(QJsonDocument::fromJson(QByteArray(json)).object());
    }
    // A live link expiring that many seconds from the test clock's now.
    ShareLink expiringIn(qint64 seconds)
    {
        ShareLink link = linkOf(R"({"id": 7, "url": "https://doz.chat/s/7", "status": "active", "file_id": "f1",
                                    "bot_id": 11})");
        // Counted from the manual clock, so the remaining time is exact and does not shrink while
        // the test runs.
        link.expiresAt = ShareInstant(std::chrono::milliseconds(clock.nowMs() + seconds * 1000));
        return link;
    }

    // Opens the sheet and lets its lookup end.
    ShareLinkSheet *open(std::optional<ShareLink> link, ChatFile f, bool album = false, int count = 0,
                         std::optional<qint64> bytes = std::nullopt, std::optional<ChatMessage> message = {})
    {
        // Detached so that the test can go on while the sheet is open. The callback only counts
        // how often the chat would have been opened.
        detach(showShareLinkSheet(
                   &window, *state, album, std::move(link), std::move(f), [this] { ++chatsOpened; }, count, bytes,
                   std::move(message)),
               "test sheet");
        // No wait is needed before this: the coroutine runs up to its first suspension inside the
        // call, and the sheet is on screen by then.
        ShareLinkSheet *opened = sheet();
        EXPECT_NE(opened, nullptr);
        // The sheet is busy during its lookup, and clicks made before it ends could be ignored.
        EXPECT_TRUE(spinUntil([&] { return !opened->busy(); }));
        return opened;
    }
    ShareLinkSheet *sheet() const
    {
        for (ShareLinkSheet *s : window.findChildren<ShareLinkSheet *>()) {
            // A closed sheet can remain a child of the window until its deferred deletion, so only
            // one that still sits in a route counts as open.
            if (DialogRoute::of(s))
                return s;
        }
        return nullptr;
    }
    bool sheetOpen() const { return sheet() != nullptr; }
    // A widget of the sheet as it is drawn now (earlier drawings wait for deletion).
    template<typename T = QWidget>
    T *part(const QString &key) const
    {
        // Each redraw puts a new body into the scroll area. Searching from the current body keeps
        // the lookup from finding a control of the same name in an older drawing, and pointers
        // from before a redraw must not be kept.
        ShareLinkSheet *s = sheet();
        QWidget *body = s ? s->findChild<QScrollArea *>("share-sheet-scroll")->widget() : nullptr;
        return body ? body->findChild<T *>(key) : nullptr;
    }
    // Gives the same empty text for a missing label and an empty one; tests of absence compare
    // part() with nullptr instead.
    QString text(const QString &key) const
    {
        auto *label = part<QLabel>(key);
        return label ? label->text() : QString();
    }
    void click(const QString &key)
    {
        auto *button = part<QAbstractButton>(key);
        // A failed assertion here leaves only this helper; the test itself goes on.
        ASSERT_NE(button, nullptr) << key.toStdString();
        QTest::mouseClick(button, Qt::LeftButton);
    }
    void type(const QString &password)
    {
        auto *field = part<AppTextField>("share-password-field");
        ASSERT_NE(field, nullptr);
        field->setText(password);
    }
    // Null unless the confirm dialog is the topmost popup, so a question hidden under something
    // else does not count.
    ConfirmDialog *question() const { return qobject_cast<ConfirmDialog *>(topPopup()); }
    QString questionTitle() const
    {
        ConfirmDialog *q = question();
        auto *title = q ? q->findChild<QLabel *>("confirm-title") : nullptr;
        return title ? title->text() : QString();
    }
    // Presses the dialog's real button and waits until the question is gone, so the caller can
    // look at the sheet straight away.
    void answer(bool yes)
    {
        ASSERT_NE(question(), nullptr);
        QTest::mouseClick(question()->findChild<QAbstractButton *>(yes ? "confirm-ok" : "confirm-cancel"),
                          Qt::LeftButton);
        spinUntil([&] { return !question(); });
    }
    // The widget that the sheet shows right after the given one, in the same column.
    QWidget *after(const QString &key) const
    {
        // The control has to sit directly in the column's layout. A missing control, one nested
        // deeper and the last item all give nullptr; since two nulls compare equal, callers check
        // the error's text as well.
        QWidget *control = part(key);
        QLayout *column = control ? control->parentWidget()->layout() : nullptr;
        if (!column)
            return nullptr;
        const int at = column->indexOf(control);
        QLayoutItem *next = at >= 0 ? column->itemAt(at + 1) : nullptr;
        return next ? next->widget() : nullptr;
    }
    int requests(const QByteArray &method, const QString &path) const
    {
        return int(server.requests(method, path).size());
    }
    void review(const QString &name)
    {
        const QString dir = QStringLiteral(DOZ_BINARY_DIR "/review/share");
        QDir().mkpath(dir);
        // Lets pending layout and painting finish, so the picture shows the current state.
        spinOnce();
        window.grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
    }

    // Members are destroyed from the last to the first: the window with its sheets goes before the
    // state they refer to, then the server, then the clock.
    ManualClock clock;
    ScopedClock scoped{clock};
    StandIn server;
    StandInShares links{server};
    StateParts parts{server.origin()};
    std::unique_ptr<AppState> &state = parts.state;
    QWidget window;
    int chatsOpened = 0;
};

TEST_F(ShareSheetTest, AlbumCountsComeFromTheLoadedAlbumUnlessItIsAmbiguous)
{
    // Builds album messages that differ in id, file, album and size, so the counts below can be
    // traced to single messages.
    const auto message = [this](qint64 id, const QString &fileId, const QString &album, bool fromBot, qint64 size) {
        ChatMessage m = fixtureMessage(kBotChat, id, fromBot);
        m.file = file(fileId, "photo", size);
        m.album = album;
        return m;
    };
    // The file is in two albums: without the album message nothing can be told apart.
    state->chatsState().putWindow(kBotChat,
                                  {message(1, "f1", "B", true, 100), message(5, "f1", "A", true, 100),
                                   message(6, "f2", "A", true, 200), message(7, "f3", "A", true, 300)},
                                  true);
    // The caller's 5 files and 999 bytes are dropped as well: a count that could belong to either
    // album is not shown.
    EXPECT_EQ(shareAlbumCounts(*state, file("f1"), 5, 999, std::nullopt), (ShareAlbumCounts{0, std::nullopt}));
    // With the album message: its three loaded files, though the caller counted 2.
    const ChatMessage bots = message(5, "f1", "A", true, 100);
    // Album A holds messages 5, 6 and 7, which gives 3 files and 100 + 200 + 300 = 600 bytes in
    // place of the caller's 2 and 50.
    EXPECT_EQ(shareAlbumCounts(*state, file("f1"), 2, 50, bots), (ShareAlbumCounts{3, 600}));
    // An older album message while a newer album holds the file: ambiguous again.
    EXPECT_EQ(shareAlbumCounts(*state, file("f1"), 2, 50, message(1, "f1", "B", true, 100)),
              (ShareAlbumCounts{0, std::nullopt}));
    // The caller counted more than are loaded: its values stay.
    EXPECT_EQ(shareAlbumCounts(*state, file("f1"), 10, 5000, bots), (ShareAlbumCounts{10, 5000}));

    // The caller passes 2 files and 50 bytes, so a title with 3 files shows that the sheet uses
    // the corrected counts.
    ShareLinkSheet *sheet = open(std::nullopt, file("f1"), true, 2, 50, bots);
    EXPECT_EQ(text("share-sheet-title"), "Album · 3 tệp");
    EXPECT_EQ(text("share-sheet-subtitle"), sizeLabel(600));
    // The lookup must ask for the album's link, not for a link of the single file.
    EXPECT_EQ(server.last().queryItem("album"), "1");
    review("album-create");
    detach(sheet->_close(), "test close");
    ASSERT_TRUE(spinUntil([&] { return !sheetOpen(); }));

    // Without the album message the file is ambiguous again, so the title has no number and no
    // size line is drawn.
    open(std::nullopt, file("f1"), true, 5, 999);
    EXPECT_EQ(text("share-sheet-title"), "Album");
    EXPECT_EQ(part("share-sheet-subtitle"), nullptr);
}

TEST_F(ShareSheetTest, TitlesOfAnAlbumLinkAndOfASinglePhoto)
{
    // The server's title gives the count; it differs from the caller's, so no size shows.
    ShareLinkSheet *sheet = open(linkOf(R"({"id": 3, "kind": "album", "title": "Album · 12 tệp", "status": "active",
                                           "url": "https://doz.chat/s/3"})"),
                                 file("f1"), false, 10, 4096);
    // The sheet was opened with album set to false: the kind of the given link decides.
    EXPECT_TRUE(sheet->albumTarget());
    EXPECT_EQ(text("share-sheet-title"), "Album · 12 tệp");
    // The title says 12 files and the caller counted 10, so its 4096 bytes may belong to another
    // set of files.
    EXPECT_EQ(part("share-sheet-subtitle"), nullptr);
    EXPECT_EQ(requests("GET", "/api/v1/share-links/for"), 0); // the link was given
    detach(sheet->_close(), "test close");
    ASSERT_TRUE(spinUntil([&] { return !sheetOpen(); }));

    // 1572864 bytes are 1.5 × 1024 × 1024, which the subtitle shows as 1.5 MB.
    ChatFile photo = file("p1", "photo", 1572864);
    photo.name = QStringLiteral("bien.jpg");
    open(std::nullopt, photo);
    EXPECT_EQ(text("share-sheet-title"), "bien.jpg");
    EXPECT_EQ(text("share-sheet-subtitle"), "Ảnh · 1.5 MB");
    EXPECT_NE(part("share-create"), nullptr); // no link yet: create mode, no error
    EXPECT_EQ(part("share-error"), nullptr);
}

TEST_F(ShareSheetTest, TheHeaderShowsTheThumbnailElseTheFileIcon)
{
    QImage red(40, 30, QImage::Format_RGB32);
    red.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    // The same PNG bytes serve as the file and as its thumbnail, so a red middle can only come
    // from a picture that was loaded and drawn.
    red.save(&buffer, "PNG");
    StandInFiles files(server);
    files.add("p1", png, "image/png", png);
    files.add("p2", png, "image/png", png);
    // The server refuses p2, so its sheet has to fall back to the icon.
    files.fail("p2", 404);
    const auto redMiddle = [this] {
        QWidget *thumb = part("share-sheet-thumb");
        const QColor middle = thumb ? thumb->grab().toImage().pixelColor(24, 24) : QColor();
        // The bounds are loose because scaling may change the colour slightly; a missing thumbnail
        // gives an invalid colour and fails the first test.
        return middle.red() > 200 && middle.green() < 60;
    };
    const struct {
        const char *id;
        bool gone;
        bool picture;
    } cases[] = {{"p1", false, true}, {"p1", true, false}, {"p2", false, false}};
    // The gone p1 comes after a p1 that was shown, so a picture loaded earlier must not appear for
    // it either.
    for (const auto &c : cases) {
        ChatFile photo = file(c.id, "photo");
        photo.hasThumb = true;
        photo.gone = c.gone;
        // The link is given, so the sheet makes no lookup, and a further request could only be for
        // the picture.
        const int asked = int(server.requests().size());
        ShareLinkSheet *s = open(linkOf(R"({"id": 3, "status": "active"})"), photo);
        // Where no picture is expected, the wait is meant to run out: 200 ms give a wrong picture
        // time to appear.
        spinUntil(redMiddle, c.picture ? 5000 : 200);
        EXPECT_EQ(redMiddle(), c.picture) << c.id << c.gone;
        if (c.gone) // a gone file's picture is not even asked for
            EXPECT_EQ(int(server.requests().size()), asked);
        detach(s->_close(), "test close");
        ASSERT_TRUE(spinUntil([&] { return !sheetOpen(); }));
    }
}

TEST_F(ShareSheetTest, ChoosingAPasswordPutsTheFocusInItsField)
{
    window.activateWindow();
    // Qt reports a focus widget only for an active window, so the focus checks depend on this.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    open(std::nullopt, file("f1"));
    click("share-audience-password");
    auto *field = part<AppTextField>("share-password-field");
    ASSERT_TRUE(field);
    EXPECT_EQ(QApplication::focusWidget(), field->lineEdit());
    // The keys go to whichever widget has the focus, so the text proves that typing works without
    // a click into the field.
    QTest::keyClicks(QApplication::focusWidget(), "abcd"); // the next letters land in the field
    EXPECT_EQ(field->lineEdit()->text(), "abcd");
    click("share-audience-public");
    // The field goes away with this choice, so the focus has to move to a widget that stays, the
    // sheet.
    EXPECT_EQ(QApplication::focusWidget(), sheet());
}

TEST_F(ShareSheetTest, ThePasswordCountsAfterCompositionAndGoesOutAsTyped)
{
    open(std::nullopt, file("f1"));
    click("share-audience-password");
    type("abc");
    // The hint counts the characters so far against the minimum of 4.
    EXPECT_EQ(text("share-password-hint"), "3/4 ký tự");
    // The label exists all the time and is only shown or hidden. isVisibleTo asks about its own
    // state below the sheet, whatever the window's state is.
    EXPECT_TRUE(part("share-password-hint")->isVisibleTo(sheet()));
    EXPECT_FALSE(part("share-create")->isEnabled());
    type("abcd");
    EXPECT_FALSE(part("share-password-hint")->isVisibleTo(sheet()));
    EXPECT_TRUE(part("share-create")->isEnabled());
    type(QString(64, QLatin1Char('x')));
    // Both limits belong to the allowed range: 4 and 64 characters pass, 3 and 65 do not.
    EXPECT_TRUE(part("share-create")->isEnabled());
    EXPECT_FALSE(part("share-password-error")->isVisibleTo(sheet()));
    type(QString(65, QLatin1Char('x')));
    EXPECT_FALSE(part("share-create")->isEnabled());
    EXPECT_TRUE(part("share-password-error")->isVisibleTo(sheet()));
    EXPECT_EQ(text("share-password-error"), "Mật khẩu phải có từ 4 đến 64 ký tự.");
    review("create-password-too-long");

    // Four e + combining acute count 4 and are sent as typed, not composed.
    const QString typed = decomposedE().repeated(4);
    // Eight UTF-16 units that count as 4 characters: a plain size() would accept two such pairs,
    // which are only 2 characters.
    type(typed);
    EXPECT_EQ(sharePasswordLength(typed), 4);
    EXPECT_TRUE(part("share-create")->isEnabled());
    auto *field = part<AppTextField>("share-password-field");
    EXPECT_EQ(field->lineEdit()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(part("share-password-eye")->toolTip(), "Hiện mật khẩu");
    click("share-password-eye");
    EXPECT_EQ(field->lineEdit()->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(part("share-password-eye")->toolTip(), "Ẩn mật khẩu");
    // Showing the password changes only the echo mode; the typed text stays as it is.
    EXPECT_EQ(field->text(), typed);
    click("share-password-eye");
    // Checked after hiding the password again, so the hints against learning and predicting it
    // have survived both switches.
    EXPECT_TRUE(field->lineEdit()->inputMethodHints() & Qt::ImhSensitiveData);
    EXPECT_TRUE(field->lineEdit()->inputMethodHints() & Qt::ImhNoPredictiveText);
    // With no link yet, the chip sends nothing by itself; its 7 days go out with the create
    // request.
    click("share-expiry-7");
    click("share-create");
    // Waits for both: the link alone does not show that the action has ended.
    ASSERT_TRUE(spinUntil([&] { return sheet()->link().has_value() && !sheet()->busy(); }));
    const QJsonObject body = server.requests("POST", "/api/v1/share-links").last().json().toObject();
    // QString compares unit by unit, so a composed password would fail here although it looks the
    // same.
    EXPECT_EQ(body.value("password").toString(), typed);
    EXPECT_EQ(body.value("expires_days").toInt(), 7);
    EXPECT_EQ(text("share-audience-line-text"), "Cần mật khẩu");
    EXPECT_EQ(part<AppTextField>("share-password-field"), nullptr); // emptied and put away
    EXPECT_FALSE(sheet()->hasUnsavedPassword());

    // "Lưu" of a live link's new password follows the same rule.
    click("share-password-toggle");
    type(QString(65, QLatin1Char('y')));
    // The new password of a live link has the same upper limit of 64 as in create mode.
    EXPECT_FALSE(part("share-password-save")->isEnabled());
    type(QStringLiteral("pass"));
    EXPECT_TRUE(part("share-password-save")->isEnabled());
}

TEST_F(ShareSheetTest, ALongAddressIsShortenedInTheMiddle)
{
    const QString address = QStringLiteral("https://doz.chat/s/") + QString(181, QLatin1Char('a'))
                            + QStringLiteral("z");
    ASSERT_EQ(address.size(), 201);
    // Cutting off the last character leaves 200, made of the 19 of the prefix and 181 times the
    // letter a.
    const QString two = address.left(200);
    // At a width of 240 there is room for 29 characters: 14 from each end and the ellipsis between
    // them.
    EXPECT_EQ(shortShareAddress(two, 240), two.left(14) + QChar(0x2026) + two.right(14));
    EXPECT_EQ(shortShareAddress(QStringLiteral("https://doz.chat/s/1"), 240), "https://doz.chat/s/1");
    // The shortest form is 4 characters, the ellipsis and 4 more, even where the width allows
    // less.
    EXPECT_EQ(shortShareAddress(two, 10).size(), 9); // never fewer than 9

    ShareLink link = linkOf(R"({"id": 3, "status": "active"})");
    link.url = two;
    open(link, file("f1"));
    QWidget *box = part("share-address");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->toolTip(), two);
    // The drawn text is shortened, so the full address has to be in the tooltip and in the name
    // for screen readers.
    EXPECT_EQ(box->accessibleName(), two);
    review("live-public-link");

    // The copy button says so for two seconds.
    click("share-copy");
    // The clipboard gets the full address, not the shortened text of the box.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), two);
    EXPECT_EQ(part<QAbstractButton>("share-copy")->text(), "Đã chép");
    // One millisecond before the end the label must still be there, and the next one brings the
    // old label back. Reading the button anew each time allows for a redraw in between.
    clock.advance(ShareLinkSheet::kCopiedMs - 1);
    EXPECT_EQ(part<QAbstractButton>("share-copy")->text(), "Đã chép");
    clock.advance(1);
    EXPECT_EQ(part<QAbstractButton>("share-copy")->text(), "Sao chép");
}

TEST_F(ShareSheetTest, ClosingWithATypedPasswordAsksFirst)
{
    ShareLink live = linkOf(R"({"id": 3, "status": "active", "url": "https://doz.chat/s/3"})");
    // Each way of closing runs on a live link, with an empty password field and with a typed
    // password.
    const struct {
        const char *name;
        // Each entry gets the fixture when it is called, since the sheet it acts on is opened
        // later, inside the loop. The barrier tap lands at (3, 3) of the route, outside the sheet.
        std::function<void(ShareSheetTest &)> close;
        bool opensChat;
    } ways[] = {
        {"escape", [](ShareSheetTest &t) { QTest::keyClick(t.sheet(), Qt::Key_Escape); }, false},
        {"close button", [](ShareSheetTest &t) { t.click("share-sheet-close"); }, false},
        {"mouse back", [](ShareSheetTest &t) { QTest::mouseClick(t.sheet(), Qt::BackButton); }, false},
        {"barrier tap",
         [](ShareSheetTest &t) { QTest::mouseClick(DialogRoute::of(t.sheet()), Qt::LeftButton, {}, QPoint(3, 3)); },
         false},
        {"open chat", [](ShareSheetTest &t) { t.click("share-open-chat"); }, true},
    };
    for (const auto &way : ways) {
        SCOPED_TRACE(way.name);
        // Reset before each half, since the counter would otherwise carry over from the way
        // before.
        chatsOpened = 0;
        // Empty: closes at once.
        open(live, file("f1"));
        way.close(*this);
        ASSERT_TRUE(spinUntil([&] { return !sheetOpen(); }));
        // With nothing typed there is nothing to lose, so no question may be in the way.
        EXPECT_EQ(question(), nullptr);
        EXPECT_EQ(chatsOpened, way.opensChat ? 1 : 0);

        chatsOpened = 0;
        open(live, file("f1"));
        click("share-password-toggle");
        type(QStringLiteral("bí mật"));
        way.close(*this);
        ASSERT_TRUE(spinUntil([&] { return question() != nullptr; }));
        EXPECT_EQ(questionTitle(), "Bỏ thay đổi?");
        // Staying must keep the sheet, the typed text and the chat as they were, so the callback
        // may run only after the close is agreed to.
        answer(false); // "Ở lại"
        spinOnce();
        ASSERT_TRUE(sheetOpen());
        EXPECT_EQ(part<AppTextField>("share-password-field")->text(), "bí mật");
        EXPECT_EQ(chatsOpened, 0);
        // The same way must ask again: an earlier refusal to leave is not remembered as an answer.
        way.close(*this);
        ASSERT_TRUE(spinUntil([&] { return question() != nullptr; }));
        if (std::string(way.name) == "escape")
            review("discard-question");
        answer(true); // "Bỏ"
        ASSERT_TRUE(spinUntil([&] { return !sheetOpen(); }));
        EXPECT_EQ(chatsOpened, way.opensChat ? 1 : 0);
        // Frees the closed sheet now, so sheets do not pile up under the window over the rounds.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

TEST_F(ShareSheetTest, ExpiryChipsFollowTheLinkAndSendOnlyAChange)
{
    // The chip is derived from the time that is left. The one-day chip holds until just under 25
    // hours: 24 h 59 min gives 1 day and 25 h already gives 7. A link past its end gives 1.
    const struct {
        qint64 seconds;
        const char *chip;
    } derived[] = {
        {24 * 3600 + 59 * 60, "share-expiry-1"},
        {25 * 3600, "share-expiry-7"},
        {-3600, "share-expiry-1"},
        {30 * 86400, "share-expiry-30"},
    };
    for (const auto &d : derived) {
        ShareLinkSheet *s = open(expiringIn(d.seconds), file("f1"));
        // Takes the number after the second dash: share-expiry-30 gives 30.
        EXPECT_EQ(s->expiryDays(), QString::fromLatin1(d.chip).section('-', 2).toInt()) << d.chip;
        detach(s->_close(), "test close");
        ASSERT_TRUE(spinUntil([&] { return !sheetOpen(); }));
    }

    // The server must know link 7 too, or the changes sent further down would find nothing to
    // update.
    links.add({.id = 7, .chat = kBotChat, .file = "f1", .expiresDays = 30});
    open(expiringIn(30 * 86400), file("f1"));
    EXPECT_NE(part("share-expires-at"), nullptr);
    click("share-expiry-30");
    spinOnce();
    // The chip that is already chosen sends nothing, so a stray click does not move the end of the
    // link.
    EXPECT_EQ(requests("PATCH", "/api/v1/share-links/7"), 0);

    click("share-expiry-none");
    ASSERT_TRUE(spinUntil([&] { return requests("PATCH", "/api/v1/share-links/7") == 1 && !sheet()->busy(); }));
    // No expiry goes out as an explicit null, and no other field is sent along, so the password is
    // not touched.
    EXPECT_EQ(server.last().json().toObject(), QJsonObject({{"expires_days", QJsonValue()}}));
    EXPECT_EQ(sheet()->expiryDays(), std::nullopt);
    // The line with the end of the link goes away together with the expiry.
    EXPECT_EQ(part("share-expires-at"), nullptr);

    // A failed change keeps the chip chosen before, with its error under the chips.
    server.replace("PATCH", "/api/v1/share-links/7").json(400, QJsonObject{{"code", "bad_expiry"}});
    click("share-expiry-7");
    ASSERT_TRUE(spinUntil([&] { return sheet()->error().has_value(); }));
    // The chip from before the failure was the one for no expiry, so the sheet must not keep the 7
    // that was clicked.
    EXPECT_EQ(sheet()->expiryDays(), std::nullopt);
    EXPECT_EQ(text("share-error"), "Hạn liên kết không hợp lệ.");
    EXPECT_EQ(sheet()->errorAction(), ShareSheetAction::expiry);
}

TEST_F(ShareSheetTest, ErrorsShowUnderTheControlThatStartedThem)
{
    // The link is protected, so the password controls of a live link with a password are shown.
    links.add({.id = 5, .chat = kBotChat, .file = "f1", .password = QStringLiteral("abcd")});
    open(std::nullopt, file("f1"));
    ASSERT_TRUE(sheet()->link());

    // 429 on a password save, whatever its code.
    links.limited = true;
    click("share-password-toggle");
    type(QStringLiteral("newpass"));
    click("share-password-save");
    // Waits for the end of the action as well, so the lines below see the final drawing.
    ASSERT_TRUE(spinUntil([&] { return sheet()->error().has_value() && !sheet()->busy(); }));
    EXPECT_EQ(text("share-error"), "Tạo liên kết quá nhiều lần. Thử lại sau.");
    // The error is the next item below the button that started the action, not a line at the foot
    // of the sheet.
    EXPECT_EQ(after("share-password-save"), part("share-error"));
    EXPECT_EQ(part<AppTextField>("share-password-field")->text(), "newpass"); // the editor stays open
    review("password-save-limited");

    // The ban on turning off shows under "Tắt liên kết", and starting it cleared the first error.
    links.limited = false;
    // Holds the refusal back so that the state in between, busy and without an error, can be
    // checked.
    server.replace("DELETE", "/api/v1/share-links/5").stall(Reply::json(403, QJsonObject{{"code", "share_banned"}}));
    click("share-turn-off");
    ASSERT_TRUE(spinUntil([&] { return question() != nullptr; }));
    EXPECT_EQ(questionTitle(), "Tắt liên kết?");
    answer(true);
    ASSERT_TRUE(server.waitForRequests("DELETE", "/api/v1/share-links/5", 1));
    EXPECT_TRUE(sheet()->busy());
    // The error of the password save has to go when a new action starts, not when its answer
    // arrives.
    EXPECT_EQ(sheet()->error(), std::nullopt);
    EXPECT_EQ(part("share-error"), nullptr);
    server.release();
    // Waits for the action that owns the error, so an error left from the password save cannot end
    // the wait.
    ASSERT_TRUE(spinUntil([&] { return sheet()->errorAction() == ShareSheetAction::turnOff && !sheet()->busy(); }));
    EXPECT_EQ(text("share-error"), "Tài khoản đã bị cấm tạo liên kết do vi phạm.");
    EXPECT_EQ(after("share-turn-off"), part("share-error"));
    EXPECT_TRUE(sheet()->link()->active()); // still open on the live link
}

TEST_F(ShareSheetTest, ACreateRefusedForTheBanShowsUnderItsButton)
{
    links.banned = true;
    // With so little height the create button and its error lie below the visible part.
    window.resize(800, 330); // the sheet scrolls
    open(std::nullopt, file("f1"));
    click("share-audience-password");
    type(QStringLiteral("abcd"));
    click("share-create");
    ASSERT_TRUE(spinUntil([&] { return sheet()->error().has_value() && !sheet()->busy(); }));
    EXPECT_EQ(text("share-error"), "Tài khoản đã bị cấm tạo liên kết do vi phạm.");
    EXPECT_EQ(after("share-create"), part("share-error"));
    // The error line is scrolled into view once it is laid out.
    auto *scroll = sheet()->findChild<QScrollArea *>("share-sheet-scroll");
    // Scrolling can happen only after the new line has a place in the layout, so the bar moves
    // some time after the error is set.
    ASSERT_TRUE(spinUntil([&] { return scroll->verticalScrollBar()->value() > 0; }));
    // The line's position is taken relative to the viewport, so the check that follows demands
    // that it is visible in full, not merely in part.
    const QRect line(part("share-error")->mapTo(scroll->viewport(), QPoint()), part("share-error")->size());
    EXPECT_TRUE(scroll->viewport()->rect().contains(line));
    review("create-banned-scrolled");
    // Choosing an audience clears it.
    click("share-audience-password");
    EXPECT_EQ(part("share-error"), nullptr);
}

TEST_F(ShareSheetTest, AnOfflineLookupShowsAtTheFoot)
{
    // Made without a server origin, so its requests cannot succeed and the lookup fails with
    // something other than a known code.
    StateParts offline;
    Account me = account(kOwnId);
    me.features.raw = QJsonObject{{"share_links", true}};
    // This state is separate from the fixture's, so it needs its own account with sharing switched
    // on.
    offline.state->setUser(me);
    detach(showShareLinkSheet(&window, *offline.state, false, std::nullopt, file("f1"), [] {}), "test sheet");
    ASSERT_TRUE(spinUntil([&] { return sheet() && sheet()->error().has_value() && !sheet()->busy(); }));
    EXPECT_EQ(text("share-error"), "Có lỗi ngoài dự kiến, anh/chị thử lại.");
    EXPECT_EQ(sheet()->errorAction(), ShareSheetAction::lookup);
    // A failed lookup must not lock the user out: creating a link is still offered.
    EXPECT_NE(part("share-create"), nullptr); // the create controls, the error at the foot
    review("lookup-offline");
    // The sheet refers to the offline state, a local of this test, so it has to be closed before
    // the test returns.
    detach(sheet()->_close(), "test close");
    ASSERT_TRUE(spinUntil([&] { return !sheetOpen(); }));
}

TEST_F(ShareSheetTest, OneCreateForADoubleClickAndNothingForACancelledQuestion)
{
    open(std::nullopt, file("f1"));
    auto *create = part<QAbstractButton>("share-create");
    create->click();
    create->click(); // the first create runs: this one is ignored
    // Looks the button up again, because starting the first create may have drawn the sheet anew.
    QTest::mouseDClick(part<QAbstractButton>("share-create"), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return sheet()->link().has_value() && !sheet()->busy(); }));
    spinOnce();
    // Four presses in all, two from click() and two from the double click, make a single request.
    EXPECT_EQ(requests("POST", "/api/v1/share-links"), 1);
    // Compares the whole body: a public link without an end sends both optional fields as explicit
    // nulls.
    EXPECT_EQ(server.requests("POST", "/api/v1/share-links").last().json().toObject(),
              QJsonObject({{"bot_id", kBotChat},
                           {"file_id", "f1"},
                           {"album", false},
                           {"password", QJsonValue()},
                           {"expires_days", QJsonValue()}}));
    const qint64 id = sheet()->link()->id;

    // A protected link: "Xoá mật khẩu", then "Huỷ", sends nothing.
    links.links.last().password = QStringLiteral("abcd");
    detach(sheet()->_close(), "test close");
    ASSERT_TRUE(spinUntil([&] { return !sheetOpen(); }));
    open(std::nullopt, file("f1"));
    click("share-password-remove");
    ASSERT_TRUE(spinUntil([&] { return question() != nullptr; }));
    EXPECT_EQ(questionTitle(), "Xoá mật khẩu?");
    answer(false);
    spinOnce();
    // The question comes before the request, so cancelling leaves nothing to undo.
    EXPECT_EQ(requests("PATCH", QStringLiteral("/api/v1/share-links/%1").arg(id)), 0);
    review("live-protected-link");

    // A turn-off closes the sheet without opening the chat.
    click("share-turn-off");
    ASSERT_TRUE(spinUntil([&] { return question() != nullptr; }));
    answer(true);
    ASSERT_TRUE(spinUntil([&] { return !sheetOpen(); }));
    EXPECT_EQ(requests("DELETE", QStringLiteral("/api/v1/share-links/%1").arg(id)), 1);
    // The sheet closes by itself here, and that way must not run the open-chat callback.
    EXPECT_EQ(chatsOpened, 0);
}

TEST_F(ShareSheetTest, ADailyCapIsShownAndAcknowledgedOnce)
{
    links.add({.id = 9, .chat = kBotChat, .file = "f1", .alert = "daily_cap"});
    // Every answer repeats the alert, the seen request's answer aside.
    server.replace("POST", "/api/v1/share-links/9/seen").json(200, QJsonObject{});
    open(std::nullopt, file("f1"));
    EXPECT_EQ(text("share-alert-text"), "Đã tải quá 100 GB hôm nay — tạm dừng tới 0:00.");
    // The answer to this change carries the alert again and would cause a second seen request if
    // the sheet did not remember the first.
    click("share-expiry-7");
    ASSERT_TRUE(spinUntil([&] { return requests("PATCH", "/api/v1/share-links/9") == 1 && !sheet()->busy(); }));
    spinOnce();
    // The spin before this gives a wrong second request time to go out.
    EXPECT_EQ(requests("POST", "/api/v1/share-links/9/seen"), 1);
    // Acknowledging tells the server only; the person looking at the sheet still sees the alert.
    EXPECT_NE(part("share-alert"), nullptr);
    review("daily-cap");

    // The lock-out with its end.
    ShareLink locked = linkOf(R"({"id": 10, "status": "active", "alert": "password"})");
    // The server gave no end for the lock, so the text falls back to the fixed one hour.
    EXPECT_EQ(locked.lockedUntil, std::nullopt);
    detach(sheet()->_close(), "test close");
    ASSERT_TRUE(spinUntil([&] { return !sheetOpen(); }));
    open(locked, file("f1"));
    EXPECT_EQ(text("share-alert-text"), "Có người nhập sai mật khẩu nhiều lần — đã khoá 1 giờ");
}

TEST_F(ShareSheetTest, EndedLinksSayWhyAndOfferANewOneWhenTheyMay)
{
    // The reason goes before the plain status: account_locked has its own text, while a link
    // turned off by its owner says only that it is off.
    open(linkOf(R"({"id": 4, "status": "off", "off_reason": "account_locked", "url": "https://doz.chat/s/4"})"),
         file("f1"));
    EXPECT_EQ(text("share-ended"), "Tài khoản đã bị khoá");
    EXPECT_EQ(part("share-turn-off"), nullptr);
    EXPECT_EQ(part("share-expiry-1"), nullptr);
    review("ended-account-locked");
    // Taken before the click to show that starting anew is local: the sheet drops the ended link
    // and goes back to create mode, and nothing is sent until the create button is pressed.
    const int before = int(server.requests().size());
    click("share-recreate");
    EXPECT_EQ(sheet()->link(), std::nullopt);
    EXPECT_NE(part("share-create"), nullptr);
    spinOnce();
    EXPECT_EQ(int(server.requests().size()), before);
    detach(sheet()->_close(), "test close");
    ASSERT_TRUE(spinUntil([&] { return !sheetOpen(); }));

    open(linkOf(R"({"id": 5, "status": "off", "off_reason": "banned", "url": "https://doz.chat/s/5"})"), file("f1"));
    auto *ended = part<QLabel>("share-ended");
    ASSERT_NE(ended, nullptr);
    EXPECT_EQ(ended->text(), "Đã bị tắt do vi phạm");
    // A violation is drawn in the palette's danger colour, compared through the palette so that it
    // follows the theme.
    EXPECT_EQ(ended->palette().color(QPalette::WindowText), rgba(DozPalette::of(ended).danger));
    // After a ban on the link there is no way to make a new one from here, unlike after a locked
    // account.
    EXPECT_EQ(part("share-recreate"), nullptr);
    review("ended-banned");
}

TEST_F(ShareSheetTest, TurningOffWithATypedPasswordAsksAndStaysOnTheEndedLink)
{
    links.add({.id = 6, .chat = kBotChat, .file = "f1"});
    open(std::nullopt, file("f1"));
    click("share-password-toggle");
    type(QStringLiteral("draft"));
    click("share-turn-off");
    ASSERT_TRUE(spinUntil([&] { return question() != nullptr; }));
    // Agrees to the turn-off only. The typed draft has not been asked about yet.
    answer(true);
    // The link is off; the pop is refused for the typed text and asks instead.
    ASSERT_TRUE(spinUntil([&] { return questionTitle() == "Bỏ thay đổi?"; }));
    // The link is already off when the second question shows, so its answer decides only about the
    // sheet.
    EXPECT_EQ(requests("DELETE", "/api/v1/share-links/6"), 1);
    answer(false);
    spinOnce();
    ASSERT_TRUE(sheetOpen());
    // Staying shows the link as it is now, ended, without the password controls the draft was
    // typed into.
    EXPECT_EQ(sheet()->link()->status, ShareStatus::off);
    EXPECT_EQ(text("share-ended"), "Đã tắt");
    EXPECT_EQ(part("share-turn-off"), nullptr);
    EXPECT_EQ(part("share-password-toggle"), nullptr);
    EXPECT_NE(part("share-recreate"), nullptr);
}

TEST_F(ShareSheetTest, TheBubblesShareEntryOpensTheSheetAndItsOpenChatFindsTheMessage)
{
    state->chatsState().setChats({fixtureChat(kBotChat, "Bot", false)});
    links.add({.id = 21, .chat = kBotChat, .file = "f1", .message = 7});
    ChatMessage m = fixtureMessage(kBotChat, 7, true);
    m.file = file("f1");
    // No part is passed here, unlike in the tests with a recorded sheet, so the real sheet opens.
    detach(showMessageShare(&window, state.get(), {m}), "test share");
    // The message carries no link, so link 21 can only come from the sheet's lookup by file.
    ASSERT_TRUE(spinUntil([&] { return sheet() && sheet()->link().has_value(); }));
    EXPECT_EQ(sheet()->link()->id, 21);
    click("share-open-chat");
    ASSERT_TRUE(spinUntil([&] { return !sheetOpen(); }));
    // Shows that the action goes on after the sheet has closed: it asks the server where the
    // link's message is.
    ASSERT_TRUE(server.waitForRequests("GET", "/api/v1/share-links/21/where", 1));
}

TEST_F(ShareSheetTest, AnAnswerAfterTheSheetClosedIsDropped)
{
    open(std::nullopt, file("f1"));
    // The refusal is held back until the sheet is gone. A ban is a case that would show an error
    // line if the sheet were still open.
    server.replace("POST", "/api/v1/share-links").stall(Reply::json(403, QJsonObject{{"code", "share_banned"}}));
    click("share-create");
    ASSERT_TRUE(server.waitForRequests("POST", "/api/v1/share-links", 1));
    click("share-sheet-close"); // closing is never held by a running action
    ASSERT_TRUE(spinUntil([&] { return !sheetOpen(); }));
    // Deletes the sheet before the answer is released, so the waiting action has to notice that
    // its sheet no longer exists.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(window.findChild<ShareLinkSheet *>(), nullptr);
    server.release();
    // Nothing visible is expected, so there is no condition to wait for; the loop runs until the
    // number of requests stays unchanged.
    spinUntilQuiet([&] { return int(server.requests().size()); }, 50);
    EXPECT_EQ(topPopup(), nullptr);
    EXPECT_EQ(TopNotice::current(), nullptr); // no toast either
}

} // namespace share_link_sheet_test
} // namespace doz::test
