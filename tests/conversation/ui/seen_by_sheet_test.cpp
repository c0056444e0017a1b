// Who has seen a group message: when the entry is offered, the dialog or bottom sheet, the readers
// shown, the reloads after live reads, the read-receipts setting, and losing the session, against
// the stand-in on the manual clock.
#include "base/detach.h"
#include "appearance/doz_palette.h"
#include "controls/fixture.h"
#include "models/account.h"
#include "models/chat_summary.h"
#include "state/blocks_state.h"
#include "state/chats_state.h"
#include "state/session_state.h"
#include "state/live_events.h"
#include "state/state.h"
#include "state/state_fixture.h"
#include "support/stand_in.h"
#include "support/stand_in_seen.h"
#include "support/state_harness.h"
#include "support/test_helpers.h"
#include "widgets/controls/dialog_route.h"
#include "messages/ui/seen_by_sheet.h"
#include "widgets/visible_list.h"

#include <QDir>
#include <QJsonArray>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

namespace doz::test {
namespace {

constexpr qint64 kSelf = 1;
constexpr qint64 kGroup = -kGroupIdBase - 5;
constexpr qint64 kMessage = 40;
// The path carries the bare group number 5 and message 40, while the app's chat id is
// -kGroupIdBase - 5. Change these constants together, or the request waits will look for a path
// the sheet does not ask for.
const QString kSeenPath = QStringLiteral("/api/v1/groups/5/messages/40/seen");

QJsonObject person(qint64 id, const QString &name)
{
    return {{"id", id}, {"username", name.toLower()}, {"name", name}};
}

// People get ids from 100 and bots from 900, so the two do not collide in these tests. The member
// count is passed separately so that a case can claim more members than its list holds.
ChatSummary groupRow(qint64 chat, int people, int bots, qint64 memberCount)
{
    ChatSummary row;
    row.chat.id = chat;
    row.chat.isGroup = true;
    row.chat.storedName = QStringLiteral("Nhóm");
    for (int i = 0; i < people; ++i)
        row.chat.members.append(Member{100 + i, QStringLiteral("p%1").arg(i), QStringLiteral("P%1").arg(i), false});
    for (int i = 0; i < bots; ++i)
        row.chat.members.append(Member{900 + i, QStringLiteral("b%1").arg(i), QStringLiteral("B%1").arg(i), true});
    row.chat.memberCount = memberCount;
    return row;
}

// Runs the sheet against a local server whose answers come either from recorded reads or from a
// reply a test sets for the path. Tests act on the server or the state first, then open the sheet,
// wait with loaded() and look at its labels and rows.
class SeenBySheetTest : public WindowTest {
protected:
    // The base goes first because it prepares the window the sheets are placed in. The group has 3
    // people and 1 bot with a count of 4, so its list is complete, and the group files feature is
    // on; the entry needs both.
    void SetUp() override
    {
        WindowTest::SetUp();
        Account me = account(kSelf);
        me.features.groupFiles = true;
        state->setUser(me);
        state->chatsState().setChats({groupRow(kGroup, 3, 1, 4)});
        seen.member(kGroup, person(kSelf, "Me"));
        seen.member(kGroup, person(7, "An"));
        seen.member(kGroup, person(8, "Bình"));
    }
    // The sheet goes before the state it refers to, then open requests are aborted and one turn of
    // the event loop lets them finish. Deleting is harmless when a test opened no sheet or already
    // deleted it, since the pointer is then null.
    void TearDown() override
    {
        delete sheet.data();
        state->api->abortRequests();
        spinOnce();
        WindowTest::TearDown();
    }
    // The window is the parent, and the guarded pointer becomes null once the sheet is deleted. A
    // test that opens a second sheet deletes the first itself, because this call only overwrites
    // the pointer.
    SeenBySheet *open()
    {
        sheet = new SeenBySheet(*state, kGroup, kMessage, window.get());
        sheet->resize(420, 460);
        sheet->show();
        return sheet;
    }
    // The number is the total of requests since the test began, not those of the current sheet: a
    // second sheet waits for 2. After that any outcome counts as loaded: readers, an error or
    // receipts off. A reload of a sheet that already has readers meets this at once, so such tests
    // wait for the reader's row instead.
    bool loaded(int requests)
    {
        return server.waitForRequests("GET", kSeenPath, requests)
               && spinUntil([this] { return sheet->readers() || sheet->loadError() || sheet->off(); });
    }
    // Visibility is asked relative to the sheet, so the answer does not depend on the window being
    // shown. Labels that are present but hidden are passed over, and no visible label gives an
    // empty text.
    QString message() const
    {
        for (QLabel *label : sheet->findChildren<QLabel *>(QStringLiteral("seen-message"))) {
            if (label->isVisibleTo(sheet))
                return label->text();
        }
        return QString();
    }
    // A missing and a hidden label both give an empty text, which keeps "no count" apart from a
    // count of "0".
    QString count() const
    {
        auto *label = sheet->findChild<QLabel *>(QStringLiteral("seen-count"));
        return label && !label->isHidden() ? label->text() : QString();
    }
    // Listeners are told by hand so that an open sheet reacts to the changed setting.
    void setReceipts(bool on)
    {
        state->session().setReadReceipts(on);
        state->notifyListeners();
    }

    // Declared before the recorded reads and the state, which are built from it. Members are
    // destroyed in reverse order, so the server also outlives them.
    StandIn server;
    StandInSeen seen{server};
    StateParts parts{server.origin()};
    std::unique_ptr<AppState> &state = parts.state;
    QPointer<SeenBySheet> sheet;
};

TEST_F(SeenBySheetTest, TheEntryIsOfferedForACompleteGroupOfAtMost50People)
{
    struct Case {
        const char *what;
        ChatSummary row;
        bool groupFiles;
        bool offered;
    };
    ChatSummary person;
    person.chat.id = 3000;
    person.chat.isPerson = true;
    // The limit counts people only: 50 people and 5 bots make 55 members and are still offered,
    // while 51 people are not. A list of 3 under a count of 4 is incomplete, so the entry is
    // withheld.
    const Case cases[] = {
        {"50 people and bots, complete", groupRow(kGroup, 50, 5, 55), true, true},
        {"51 people", groupRow(kGroup, 51, 0, 51), true, false},
        {"a list shorter than the member count", groupRow(kGroup, 3, 0, 4), true, false},
        {"no members listed", groupRow(kGroup, 0, 0, 0), true, false},
        {"without group files", groupRow(kGroup, 3, 0, 3), false, false},
        {"not a group", person, true, false},
    };
    // Every case sets both the account and the chat, so no case leans on the one before it.
    for (const Case &c : cases) {
        Account me = account(kSelf);
        me.features.groupFiles = c.groupFiles;
        state->setUser(me);
        state->chatsState().setChats({c.row});
        EXPECT_EQ(canShowSeenBy(*state, c.row.chat.id), c.offered) << c.what;
    }
    EXPECT_FALSE(canShowSeenBy(*state, -kGroupIdBase - 99)) << "an unknown chat";
    // Comes last because the checks above need a signed-in user; the group id alone must not be
    // enough.
    state->setUser(std::nullopt);
    EXPECT_FALSE(canShowSeenBy(*state, kGroup)) << "signed out";
}

TEST_F(SeenBySheetTest, From640PixelsADialogBelowABottomSheet)
{
    // 640 is the first width that gets a dialog and 639 the last that gets a bottom sheet.
    for (const int width : {640, 639}) {
        window->resize(width, 700);
        spinOnce();
        // Detached so that the test can go on while the sheet is open.
        detach(showSeenBy(window.get(), *state, kGroup, kMessage), "seen by");
        SeenBySheet *found = nullptr;
        // The sheet closed in the first round may still be a child of the window; only the open
        // one has a route.
        for (SeenBySheet *each : window->findChildren<SeenBySheet *>()) {
            if (DialogRoute::of(each))
                found = each;
        }
        ASSERT_TRUE(found);
        DialogRoute *route = DialogRoute::of(found);
        const QRect placed = route->content()->geometry();
        if (width == 640) {
            EXPECT_EQ(placed.size(), QSize(SeenBySheet::kDialogWidth, SeenBySheet::kDialogHeight));
        } else {
            EXPECT_EQ(placed.width(), width);
            EXPECT_EQ(placed.height(), qRound(700 * SeenBySheet::kSheetHeight));
            // QRect's bottom is top + height - 1, so 699 means the sheet touches the lower edge of
            // a 700 pixel window.
            EXPECT_EQ(placed.bottom(), 699);
        }
        ASSERT_TRUE(server.waitForRequests("GET", kSeenPath, width == 640 ? 1 : 2));
        found->findChild<QPushButton *>(QStringLiteral("seen-close"))->click();
        // Waits for the route to go, or the next round could pick up the sheet that is still
        // closing.
        EXPECT_TRUE(spinUntil([&] { return !DialogRoute::of(found); }));
    }
}

TEST_F(SeenBySheetTest, TheUserAndBlockedMembersAreNeitherShownNorCounted)
{
    // All three have read past message 40 (up to 50, 45 and 41), so each would be a reader by
    // position alone. Leaving out the user and the blocked member 8 leaves only 7.
    seen.read(kGroup, kSelf, 50, false);
    seen.read(kGroup, 7, 45, false);
    seen.read(kGroup, 8, 41, false);
    state->blocks()._sawBlocks({Member{8, "binh", "Bình", false}});
    open();
    ASSERT_TRUE(loaded(1));
    VisibleListView *list = sheet->readerList();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->rowCount(), 1);
    // The list lays its rows out on its next turn; a loaded machine may not have run it yet.
    list->relayout();
    EXPECT_TRUE(sheet->readerRow(7));
    EXPECT_FALSE(sheet->readerRow(8));
    EXPECT_FALSE(sheet->readerRow(kSelf));
    EXPECT_EQ(count(), "1");
}

TEST_F(SeenBySheetTest, ReadersArePaintedRowsOfOneListWithoutAWidgetEach)
{
    // Ids 200 to 239 make 40 readers, more than the view needs rows for at once, so the last row
    // has to be scrolled to.
    for (qint64 id = 200; id < 240; ++id) {
        seen.member(kGroup, person(id, QStringLiteral("Người đọc %1").arg(id)));
        seen.read(kGroup, id, 45, false);
    }
    open();
    ASSERT_TRUE(loaded(1));
    VisibleListView *list = sheet->readerList();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->rowCount(), 40);
    EXPECT_EQ(count(), "40");
    // The readers are rows of the list, not widgets: the sheet holds as many widgets as with one.
    const qsizetype widgets = sheet->findChildren<QWidget *>().size();
    for (QWidget *child : sheet->findChildren<QWidget *>())
        EXPECT_FALSE(child->objectName().startsWith("seen-reader-")) << child->objectName().toStdString();
    // With 40 readers, fewer than 40 widgets in the whole sheet rules out one widget per reader.
    EXPECT_LT(widgets, 40);
    // The list lays its rows out on its next turn; a loaded machine may not have run it yet.
    list->relayout();
    ASSERT_TRUE(sheet->readerRow(200));
    EXPECT_EQ(sheet->readerRow(200)->name(), "seen-reader-200");
    // Scrolling to the end builds the last reader's row.
    list->setScrollOffset(list->contentHeight());
    // Lays out at once, as the new offset would otherwise wait for the list's next turn.
    list->relayout();
    EXPECT_TRUE(sheet->readerRow(239));
}

TEST_F(SeenBySheetTest, AReaderRowLaysOutItsAvatarNameAndUsernameAtAWidth)
{
    // The name has 420 - 72 - 20 = 328 pixels at most, far too little for 80 wide letters, so it
    // must be cut.
    const QString longName(80, QLatin1Char('W'));
    struct Case {
        SeenEntry entry;
        bool usernameLine;
        bool nameCut;
    };
    const Case cases[] = {
        {{7, "an", "An", {}}, true, false},
        {{8, {}, "Bình", {}}, false, false},
        {{9, "dai", longName, {}}, true, true},
    };
    for (const Case &c : cases) {
        SeenReaderRow row(c.entry);
        const int height = row.layout(420);
        // The avatar is centred in the row's height: a row 61 high puts it at (61 - 40) / 2.0 =
        // 10.5. Dividing by 2.0 keeps that half pixel.
        EXPECT_EQ(row.avatarRect(), QRectF(20, (height - 40) / 2.0, 40, 40)) << c.entry.id;
        EXPECT_GE(height, 40 + 2 * SeenReaderRow::kPadY);
        // Left padding 20, avatar 40 and gap 12 put the name at 72.
        EXPECT_EQ(row.nameRect().left(), 20 + 40 + 12);
        EXPECT_LE(row.nameRect().right(), 420 - 20);
        // An empty username drops its whole line, not just the text, so the rectangle below must
        // be empty too.
        EXPECT_EQ(row.shownUsername(), c.usernameLine ? "@" + c.entry.username : QString());
        EXPECT_EQ(row.usernameRect().isEmpty(), !c.usernameLine);
        EXPECT_EQ(row.shownName() != c.entry.name, c.nameCut);
        // A cut name must end in the single ellipsis character, not three points.
        if (c.nameCut)
            EXPECT_TRUE(row.shownName().endsWith(QChar(0x2026)));
    }
}

TEST_F(SeenBySheetTest, NobodyYetShowsItsLineAndZero)
{
    open();
    ASSERT_TRUE(loaded(1));
    EXPECT_EQ(message(), "Chưa ai xem");
    // An empty answer is still an answer: the count shows "0" and is not hidden as it is before
    // loading or after an error.
    EXPECT_EQ(count(), "0");
}

TEST_F(SeenBySheetTest, MatchingReadEventsWithin500msMakeOneReloadAndOthersNone)
{
    open();
    ASSERT_TRUE(loaded(1));
    emit state->live().peerReads(-kGroupIdBase - 6, 50); // another chat
    emit state->live().peerReads(kGroup, kMessage - 1);  // below the message
    EXPECT_FALSE(sheet->reloadPending());
    // Recorded before the events, so the one reload brings back a new reader whose row can be
    // waited for.
    seen.read(kGroup, 7, 45, false);
    // The events fall at 0, 150 and 300 ms and the loop ends at 450 ms, still with one request.
    // The 50 ms below complete 500 ms from the first event, so later events must join the pending
    // reload and not restart its wait.
    for (int i = 0; i < 3; ++i) {
        emit state->live().peerReads(kGroup, kMessage + i);
        clock.advance(150);
    }
    EXPECT_EQ(server.requests("GET", kSeenPath).size(), 1);
    clock.advance(50);
    ASSERT_TRUE(server.waitForRequests("GET", kSeenPath, 2));
    ASSERT_TRUE(spinUntil([this] { return sheet->readerRow(7); }));
    // Another full second shows that the second and third events left no reload of their own
    // behind.
    clock.advance(1000);
    spinOnce();
    EXPECT_EQ(server.requests("GET", kSeenPath).size(), 2);
}

TEST_F(SeenBySheetTest, ReceiptsOffShowTheHintWithoutAskingAndTurningThemOnLoads)
{
    // Turned off before opening, so the sheet knows without a request and the server must see
    // none.
    setReceipts(false);
    open();
    spinOnce();
    EXPECT_TRUE(sheet->off());
    EXPECT_EQ(message(), "Bật \"Đã xem\" trong Quyền riêng tư để thấy ai đã xem");
    EXPECT_TRUE(sheet->findChild<QPushButton *>(QStringLiteral("seen-privacy")));
    EXPECT_TRUE(server.requests("GET", kSeenPath).isEmpty());
    EXPECT_EQ(count(), "");

    // The privacy page turns them on; the list loads at once.
    struct TurnsThemOn : PrivacyPage {
        QCoro::Task<> open(QWidget *, AppState &) const override
        {
            opened = true;
            // Switches the setting while the page is still open, so the list has to load from the
            // state's notice.
            turnOn();
            co_return;
        }
        std::function<void()> turnOn;
        // Mutable because open() is const but has to note that it ran.
        mutable bool opened = false;
    } page;
    page.turnOn = [this] { setReceipts(true); };
    // The page is set for all sheets through a static call, while this one is a local object. It
    // is taken back right after the click so that no pointer to it outlives the test.
    SeenBySheet::setPrivacyPage(&page);
    sheet->findChild<QPushButton *>(QStringLiteral("seen-privacy"))->click();
    SeenBySheet::setPrivacyPage(nullptr);
    const bool pageOpened = page.opened;
    EXPECT_TRUE(pageOpened);
    ASSERT_TRUE(loaded(1));
    EXPECT_EQ(message(), "Chưa ai xem");
}

TEST_F(SeenBySheetTest, TheServersReceiptsOffAndOtherFailures)
{
    // Here the app's own setting is on and only the server refuses, so the sheet turns off after
    // one request, not before it.
    seen.receiptsOff = true;
    open();
    ASSERT_TRUE(loaded(1));
    EXPECT_TRUE(sheet->off());
    EXPECT_TRUE(sheet->findChild<QPushButton *>(QStringLiteral("seen-privacy")));
    delete sheet.data();

    seen.receiptsOff = false;
    server.on("GET", kSeenPath).json(500, QJsonObject{{"error", "Máy chủ bận."}});
    open();
    // The second sheet's request is the second in total.
    ASSERT_TRUE(loaded(2));
    EXPECT_EQ(message(), "Máy chủ bận.");
    auto *retry = sheet->findChild<QPushButton *>(QStringLiteral("seen-retry"));
    ASSERT_TRUE(retry);
    // Replaces the failing answer, so the retry succeeds and has to clear the error as well as
    // show the reader.
    server.replace("GET", kSeenPath).json(200, QJsonObject{{"seen", QJsonArray{person(7, "An")}}});
    retry->click();
    ASSERT_TRUE(server.waitForRequests("GET", kSeenPath, 3));
    ASSERT_TRUE(spinUntil([this] { return sheet->readerRow(7); }));
    EXPECT_FALSE(sheet->loadError());
}

TEST_F(SeenBySheetTest, SigningOutWhileOpenShowsTheSourceIsGoneAndDropsALateAnswer)
{
    seen.read(kGroup, 7, 45, false);
    // The answer is held back until release(), so the sign-out happens while the request is under
    // way.
    server.on("GET", kSeenPath).stall(Reply::json(200, QJsonObject{{"seen", QJsonArray{person(7, "An")}}}));
    open();
    ASSERT_TRUE(server.waitForRequests("GET", kSeenPath, 1));
    state->setUser(std::nullopt);
    state->notifyListeners();
    EXPECT_EQ(message(), "Tin gốc không còn");
    server.release();
    // The late answer should change nothing, so there is no change to wait for. The test waits
    // instead until the number of requests stays still, which gives the answer time to arrive and
    // be dropped.
    spinUntilQuiet([this] { return int(server.requests().size()); }, 200);
    EXPECT_FALSE(sheet->readers());
    EXPECT_EQ(message(), "Tin gốc không còn");
    EXPECT_EQ(count(), "");
}

// Saves the sheet's states, settled, in the dark and the light palette under review/saved.
TEST_F(SeenBySheetTest, ReviewPictures)
{
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/saved");
    QDir().mkpath(folder);
    // Each state is made by the server's answer alone, a status and a body, so the pictures go
    // through the real loading path. The 403 with the code receipts_off leads to the hint and the
    // 500 to the error line.
    const std::pair<const char *, std::pair<int, QJsonObject>> states[] = {
        {"seen-readers", {200, QJsonObject{{"seen", QJsonArray{person(7, "An"), person(8, "Bình")}}}}},
        {"seen-nobody", {200, QJsonObject{{"seen", QJsonArray()}}}},
        {"seen-receipts-off", {403, QJsonObject{{"error", "off"}, {"code", "receipts_off"}}}},
        {"seen-error", {500, QJsonObject{{"error", "Máy chủ bận."}}}},
    };
    // Runs on through both palettes because loaded() counts all requests of the test; it ends at
    // 8.
    int requests = 0;
    for (const bool light : {false, true}) {
        DozPalette::setCurrent(light ? DozPalette::light() : DozPalette::dark());
        for (const auto &[name, answer] : states) {
            // Replaced and not added, so the state before cannot answer again.
            server.replace("GET", kSeenPath).json(answer.first, answer.second);
            QPalette palette = window->palette();
            palette.setColor(QPalette::Window, QColor::fromRgba(DozPalette::current().panel));
            window->setPalette(palette);
            window->setAutoFillBackground(true);
            open();
            ASSERT_TRUE(loaded(++requests));
            spinOnce();
            sheet->grab().save(folder + QStringLiteral("/%1-%2.png").arg(name, light ? "light" : "dark"));
            // Makes room for the next open(), which overwrites the pointer.
            delete sheet.data();
        }
    }
    // The palette is shared by the process, so later tests would otherwise start in the light one.
    DozPalette::setCurrent(DozPalette::dark());
}

} // namespace
} // namespace doz::test
