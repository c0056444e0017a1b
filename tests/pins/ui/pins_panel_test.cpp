// The pins panel against the stand-in's pins through the real state: paging by 50 with the pull
// after the first frame, a pin repeated across pages, unpinning one and all, the filter chips and
// the remember line, what person chats, groups and plain members see, the remember switch and its
// refusals, failed pages, going to a pin in each form; and review pictures of the panel.
#include "appearance/doz_palette.h"
#include "controls/fixture.h"
#include "state/chats_state.h"
#include "state/state_fixture.h"
#include "state/state.h"
#include "support/stand_in.h"
#include "support/stand_in_deletions.h"
#include "support/state_harness.h"
#include "support/test_helpers.h"
#include "widgets/frame_clock.h"
#include "widgets/controls/dialog_route.h"
#include "widgets/controls/dialogs.h"
#include "pins/ui/pin_text.h"
#include "pins/ui/pins_panel.h"
#include "widgets/visible_list.h"

#include <QAbstractButton>
#include <QDir>
#include <QLabel>
#include <QMouseEvent>
#include <QJsonArray>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

namespace doz::test::pins_panel {
namespace {

constexpr qint64 kSelf = 1;
constexpr qint64 kBot = 11;
constexpr qint64 kPerson = 12;
// Group ids are negative and lie beyond the base. The 5 taken off here is the number in the
// group's request paths, "/api/v1/groups/5/pins".
constexpr qint64 kGroup = -kGroupIdBase - 5;

// Sets neither isPerson nor isGroup, so the result stands for a bot unless the caller sets one of
// them.
BotInfo chat(qint64 id, const QString &name)
{
    BotInfo info;
    info.id = id;
    info.username = QStringLiteral("c%1").arg(id);
    info.storedName = name;
    return info;
}

class PinsPanelTest : public WindowTest {
protected:
    // Teaches the state one partner of each kind before a panel is made, as the panel is given
    // only a chat id. The group lists a single member, 77, and gives the user the role "member";
    // the test of names and missing unpin buttons rests on both.
    void SetUp() override
    {
        WindowTest::SetUp();
        window->resize(420, 640);
        state->setUser(account(kSelf));
        state->chatsState().learnPartner(chat(kBot, "Trợ lý"));
        BotInfo person = chat(kPerson, "Lan");
        person.isPerson = true;
        state->chatsState().learnPartner(person);
        BotInfo group = chat(kGroup, "Nhóm dự án");
        group.isGroup = true;
        group.myRole = QStringLiteral("member");
        Member an;
        an.id = 77;
        an.name = QStringLiteral("An");
        group.members = {an};
        state->chatsState().learnPartner(group);
    }
    void TearDown() override
    {
        // Deleted before the base tears the window down, and while the state it refers to still
        // exists. If a test has already deleted the panel the pointer is null and this does
        // nothing.
        delete panel.data();
        WindowTest::TearDown();
    }
    // Pins from n down to 1, so pin 1 is the last one made and comes first in the list; tests rely
    // on that when they take items()[1] to be pin 2. The ids up to rememberedFirst are remembered:
    // seed(kBot, 4, 2) marks 1 and 2.
    void seed(qint64 chatId, int n, int rememberedFirst = 0)
    {
        for (int i = n; i >= 1; --i) {
            texts.insert(i, QStringLiteral("Ghi chú số %1").arg(i));
            deletions.pin(chatId, i, i <= rememberedFirst, texts.value(i));
        }
    }
    // Puts the new panel into the fixture's pointer without deleting an earlier one, so a test
    // that makes several deletes each before the next. The panel is also the context of both
    // connections, which therefore end with it.
    PinsPanel *make(qint64 chatId, PanelForm form = PanelForm::side)
    {
        panel = new PinsPanel(*state, chatId, form, window.get());
        QObject::connect(panel, &PinsPanel::goRequested, panel, [this](qint64 id) { went.append(id); });
        QObject::connect(panel, &PinsPanel::closeRequested, panel, [this] { ++closes; });
        panel->setGeometry(window->rect());
        panel->show();
        return panel;
    }
    // Also waits until nothing is being fetched, so it serves again after a filter change and not
    // just for the first page.
    bool loaded()
    {
        return spinUntil([this] { return panel->loaded() && !panel->loading(); });
    }
    // Gives the offsets of the list requests in the order received, with an "r" after those that
    // ask for remembered pins only: "0" and then "0r" is a first page followed by a filtered first
    // page.
    QStringList pageAsks(qint64 chatId = kBot)
    {
        QStringList asks;
        const QString path = chatId == kGroup ? QStringLiteral("/api/v1/groups/5/pins")
                                              : QStringLiteral("/api/v1/chats/%1/pins").arg(chatId);
        for (const RecordedRequest &r : server.requests("GET", path))
            asks.append(r.queryItem("offset") + (r.queryItem("remember_only") == "1" ? "r" : ""));
        return asks;
    }
    QWidget *child(const QString &key) const { return panel->findChild<QWidget *>(key); }
    // The painted card of a pin, and its parts by their key prefix.
    PinCardRow *card(qint64 id) const { return panel->cardRow(id); }
    // An empty rectangle means that the card does not paint the part. A card that is not there
    // gives false too, so a check for a missing part says something only once the pins are loaded.
    bool hasPart(qint64 id, const QString &prefix) const
    {
        PinCardRow *row = card(id);
        return row && !row->partRect(prefix + QString::number(id)).isEmpty();
    }
    // A click on a card's part, where the list shows it.
    void tap(qint64 id, const QString &prefix)
    {
        PinCardRow *row = card(id);
        ASSERT_TRUE(row) << id;
        const QRectF part = row->partRect(prefix + QString::number(id));
        ASSERT_FALSE(part.isEmpty()) << prefix.toStdString() << id;
        // Cards are painted and are no widgets, so the click goes to the list's viewport: the
        // card's corner there plus the centre of the part within the card.
        const QPoint at = panel->list()->rowRect(row).topLeft() + part.center().toPoint();
        QTest::mouseClick(panel->list()->viewport(), Qt::LeftButton, {}, at);
    }
    bool shown(const QString &key) const
    {
        // Asks for visibility relative to the panel, which does not depend on the window being on
        // screen. A widget that does not exist counts as hidden.
        QWidget *w = child(key);
        return w && w->isVisibleTo(panel);
    }
    QString textOf(const QString &key) const
    {
        auto *t = panel->findChild<PinText *>(key);
        return t ? t->text() : QString();
    }
    // The next request of the method and path is held until release(); it then does what the
    // server does: unpins, or pins with the remember flag sent.
    void releaseOnce(const QByteArray &method, qint64 chatId, qint64 id)
    {
        const Handler reply = [this, method, chatId, id](const RecordedRequest &r) {
            if (method == "DELETE")
                deletions.unpin(chatId, id);
            else
                deletions.pin(chatId, id, r.json().toObject().value("remember").toBool(), texts.value(id));
            return Reply::json(200, QJsonObject{{"ok", true}});
        };
        // The first handler stalls and the second answers at once, so a later request to the same
        // path is not held. The path is that of a chat, so this helper does not serve groups.
        server.replace(method, QStringLiteral("/api/v1/chats/%1/pins/%2").arg(chatId).arg(id))
            .handle(reply, Fault::StallBeforeHeaders)
            .handle(reply);
    }

    // Built in this order because the deletions and the state's origin need the server, and
    // destroyed in reverse, so the state goes before the server.
    StandIn server;
    QHash<qint64, QString> texts;
    StandInDeletions deletions{server,
                               {[this](qint64, qint64 id) { return texts.contains(id); }, [](qint64, qint64) {},
                                [](qint64) { return QList<qint64>(); },
                                [this](qint64, qint64 id) { return texts.value(id); }}};
    StateParts parts{server.origin()};
    std::unique_ptr<AppState> &state = parts.state;
    // Turns null when the panel is deleted, which lets tests delete it midway without TearDown()
    // deleting it twice.
    QPointer<PinsPanel> panel;
    QList<qint64> went;
    int closes = 0;
};

TEST_F(PinsPanelTest, FiftyPinsTakeOneRequestAndTheFiftyFirstComesRightAfterTheFirstFrame)
{
    seed(kBot, 50);
    make(kBot);
    ASSERT_TRUE(loaded());
    // Frames are pumped because the next page is pulled after the first one. Without them, the
    // single request expected below would prove nothing.
    FrameClock::pumpFrame();
    FrameClock::pumpFrame();
    EXPECT_EQ(pageAsks(), QStringList{"0"});
    EXPECT_EQ(panel->items().size(), 50);
    EXPECT_EQ(panel->more(), PinsPanel::More::none);
    delete panel.data();

    // 51: the second page is asked for at offset 50 once the end is within 200 px.
    server.clearRequests();
    seed(kBot, 51);
    make(kBot);
    ASSERT_TRUE(loaded());
    FrameClock::pumpFrame();
    QScrollBar *bar = panel->list()->verticalScrollBar();
    // Whether the first page reaches beyond the near-end distance depends on the card heights. If
    // it does, nothing more may have been asked for yet, and the scroll below brings it on; if
    // not, the panel pulls the second page by itself.
    if (bar->maximum() - bar->value() > PinsPanel::kNearEnd) {
        EXPECT_EQ(pageAsks(), QStringList{"0"}) << "the view is filled: nothing more yet";
        // Stops exactly kNearEnd before the end, so the distance itself has to count as near.
        bar->setValue(bar->maximum() - PinsPanel::kNearEnd);
    }
    ASSERT_TRUE(spinUntil([&] { return panel->items().size() == 51 && !panel->loading(); }))
        << pageAsks().join(",").toStdString() << " " << bar->maximum() << " " << panel->endCount();
    EXPECT_EQ(pageAsks(), (QStringList{"0", "50"}));
    delete panel.data();

    // A first page that does not fill the view pulls the next one right after the first frame.
    server.on("GET", "/api/v1/groups/5/pins").handle([](const RecordedRequest &r) {
        const qint64 offset = r.queryItem("offset").toLongLong();
        QJsonArray pins;
        // Offset 0 gives only pins 1 and 2, and offset 2 gives 3 to 51. The second request must
        // therefore start at the number of pins received, 2, and not at a full page of 50.
        for (qint64 id = offset + 1; id <= std::min<qint64>(51, offset == 0 ? 2 : 51); ++id)
            pins.append(
                QJsonObject{{"message", QJsonObject{{"id", id}, {"bot_id", kGroup}, {"text", "x"}, {"date", 1}}},
                            {"pinned_at", 1'700'000'000}});
        return Reply::json(200, QJsonObject{{"total", 51}, {"pins", pins}});
    });
    make(kGroup);
    // Waits for the first page alone: the pull of the next one is what the following frame has to
    // start.
    ASSERT_TRUE(spinUntil([&] { return panel->loaded(); }));
    FrameClock::pumpFrame();
    ASSERT_TRUE(spinUntil([&] { return panel->items().size() == 51 && !panel->loading(); }));
    EXPECT_EQ(pageAsks(kGroup), (QStringList{"0", "2"}));
}

TEST_F(PinsPanelTest, PinsArePaintedCardsOfOneListWithTheirPartsHitTested)
{
    seed(kBot, 30, 1);
    make(kBot);
    ASSERT_TRUE(loaded());
    FrameClock::pumpFrame();
    // One list paints every card: no widget per pin, whatever the count.
    for (QWidget *w : panel->findChildren<QWidget *>()) {
        EXPECT_FALSE(w->objectName().startsWith("pin-row-")) << w->objectName().toStdString();
        EXPECT_FALSE(w->objectName().startsWith("pins-go-")) << w->objectName().toStdString();
    }
    EXPECT_EQ(panel->list()->rowCount(), 30);
    // Rows are built as they come near the view, so the list knows of 30 cards while fewer exist.
    // A test that needs a certain card has to have it in or near the view.
    EXPECT_LT(panel->list()->liveRows().size(), 30) << "only the cards near the view are built";

    // A card at a fixed width: its parts in order, inside the card, the switch within its area.
    PinCardRow row(panel, {.item = panel->items().first(), .who = {7, "An", {}}, .bot = true, .manage = true});
    const qint64 id = panel->items().first().message.id;
    const QString n = QString::number(id);
    // This card belongs to no list, so it is laid out by hand; the part rectangles read below are
    // those for a width of 400.
    const int height = row.layout(400);
    for (const QString &part : {"pins-name-", "pins-when-", "pins-quote-", "pins-go-", "pins-unpin-", "pins-switch-"}) {
        const QRectF box = row.partRect(part + n);
        EXPECT_FALSE(box.isEmpty()) << part.toStdString();
        EXPECT_TRUE(QRectF(0, 0, 400, height).contains(box)) << part.toStdString();
    }
    // The mark is there exactly when the pin is remembered, unlike the parts in the loop above,
    // which this card must have either way.
    EXPECT_EQ(row.partRect("pins-mark-" + n).isEmpty(), !panel->items().first().remember);
    EXPECT_LT(row.partRect("pins-go-" + n).right(), row.partRect("pins-unpin-" + n).left());
    EXPECT_TRUE(row.partRect("pins-remember-area-" + n).contains(row.partRect("pins-switch-" + n)));
    // The hit area around the switch answers for it, so a tap that just misses the small switch
    // still counts.
    EXPECT_EQ(row.partAt(row.partRect("pins-switch-" + n).center()), "pins-remember-area-" + n);
    EXPECT_EQ(row.partAt(row.partRect("pins-quote-" + n).center()), "") << "the quote takes no taps";
    EXPECT_LE(row.quoteLines().size(), 3);

    // The keyboard reaches the cards: Enter goes to the focused pin.
    ASSERT_TRUE(panel->list()->focusFirst());
    // focusFirst() stands on the first card and Down moves to the second, which is why items()[1]
    // is expected.
    QTest::keyClick(panel->list(), Qt::Key_Down);
    QTest::keyClick(panel->list(), Qt::Key_Return);
    ASSERT_EQ(went.size(), 1);
    EXPECT_EQ(went.first(), panel->items()[1].message.id);

    // The pointer over an action marks it.
    PinCardRow *first = card(panel->items().first().message.id);
    ASSERT_TRUE(first);
    const QPoint over = panel->list()->rowRect(first).topLeft() + first->partRect("pins-go-" + n).center().toPoint();
    // The event is built by hand with no button pressed, so that it is a plain hover at a position
    // in the viewport.
    QMouseEvent move(QEvent::MouseMove, over, panel->list()->viewport()->mapToGlobal(over), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QCoreApplication::sendEvent(panel->list()->viewport(), &move);
    EXPECT_EQ(first->hovered(), "pins-go-" + n);
}

TEST_F(PinsPanelTest, APinRepeatedAcrossPagesShowsOnce)
{
    seed(kBot, 60);
    make(kBot);
    ASSERT_TRUE(loaded());
    // A pin added on the server before the second page shifts it by one.
    texts.insert(100, "Mới");
    deletions.pin(kBot, 100, false, "Mới");
    // After pin 100 goes on top, offset 50 starts with the pin that was fiftieth and is already
    // held. The page brings 11 pins, one of them a repeat, so 50 + 10 = 60 are shown. Pin 100
    // itself lies before the offset and does not appear.
    panel->_more();
    ASSERT_TRUE(spinUntil([&] { return !panel->loading(); }));
    QSet<qint64> ids;
    for (const PinListItem &item : panel->items())
        ids.insert(item.message.id);
    EXPECT_EQ(ids.size(), panel->items().size());
    EXPECT_EQ(panel->items().size(), 60);
}

TEST_F(PinsPanelTest, UnpinningTheLastHeldPinShowsTheEmptyTextAndASecondUnpinIsIgnored)
{
    seed(kBot, 1);
    make(kBot);
    ASSERT_TRUE(loaded());
    releaseOnce("DELETE", kBot, 1);
    // Copied, as the list loses the item while the second unpin still needs one to act on.
    const PinListItem item = panel->items().first();
    tap(1, "pins-unpin-");
    ASSERT_TRUE(spinUntil([&] { return !server.requests("DELETE", "/api/v1/chats/11/pins/1").isEmpty(); }));
    // Started while the first DELETE is still held, so it has to see that the pin is being
    // unpinned and return without a request.
    detach(panel->_unpin(item), "second unpin");
    QCoreApplication::processEvents();
    server.release();
    ASSERT_TRUE(spinUntil([&] { return panel->items().isEmpty() && !panel->loading(); }));
    EXPECT_EQ(server.requests("DELETE", "/api/v1/chats/11/pins/1").size(), 1) << "one DELETE";
    EXPECT_EQ(panel->endCount(), 0);
    EXPECT_EQ(panel->allTotal(), 0);
    EXPECT_TRUE(shown("pins-empty-badge"));
    EXPECT_EQ(textOf("pins-empty-text"), "Chưa có tin ghim");
    EXPECT_FALSE(TopNotice::current()) << "no failure is reported";
}

TEST_F(PinsPanelTest, TheRememberChipWithNoneRememberedKeepsTheRememberLine)
{
    seed(kBot, 3);
    make(kBot);
    ASSERT_TRUE(loaded());
    EXPECT_TRUE(shown("pins-chip-all"));
    QTest::mouseClick(child("pins-chip-remember"), Qt::LeftButton);
    ASSERT_TRUE(loaded());
    // The filter starts again from offset 0 and does not go on from the pins already held.
    EXPECT_EQ(pageAsks(), (QStringList{"0", "0r"}));
    EXPECT_EQ(textOf("pins-empty-text"), "Chưa có tin nào bot luôn nhớ");
    EXPECT_TRUE(shown("pins-remember-footer"));
    EXPECT_EQ(textOf("pins-remember-figures"), "0/10 tin · 0/4.000 chữ");
    EXPECT_EQ(panel->title(), "Tin đã ghim · 3") << "the header counts all pins under the filter";
    EXPECT_EQ(static_cast<QAbstractButton *>(child("pins-chip-all"))->text(), "Tất cả 3");
}

TEST_F(PinsPanelTest, PersonChatsAndGroupsShowNoRememberingAndPlainMembersCannotUnpin)
{
    seed(kPerson, 2);
    make(kPerson);
    ASSERT_TRUE(loaded());
    EXPECT_FALSE(shown("pins-chip-all"));
    EXPECT_FALSE(hasPart(1, "pins-switch-"));
    // The line must not exist at all here, which is stricter than shown() giving false: that would
    // also accept a hidden one.
    EXPECT_FALSE(child("pins-remember-footer"));
    EXPECT_TRUE(hasPart(1, "pins-unpin-"));
    EXPECT_TRUE(shown("pins-unpin-all"));
    delete panel.data();

    seed(kGroup, 2);
    // Pinned by 77, whom the group lists, and by 99, whom it does not. The second card falls back
    // to a general name, yet the pinner keeps the id 99.
    deletions.pinnedBy(kGroup, 1, false, 77);
    deletions.pinnedBy(kGroup, 2, false, 99);
    make(kGroup);
    ASSERT_TRUE(loaded());
    EXPECT_FALSE(shown("pins-chip-all"));
    EXPECT_FALSE(hasPart(1, "pins-switch-"));
    EXPECT_FALSE(hasPart(1, "pins-unpin-")) << "a plain member";
    EXPECT_FALSE(shown("pins-footer"));
    EXPECT_EQ(card(1)->look().who.name, "An");
    EXPECT_EQ(card(2)->look().who.name, "Thành viên nhóm");
    EXPECT_EQ(panel->_pinner(panel->items()[1]).id, 99);
}

TEST_F(PinsPanelTest, ASecondSwitchTapWhileOneRunsDoesNothingAndRefusalsAreToasted)
{
    seed(kBot, 2);
    make(kBot);
    ASSERT_TRUE(loaded());
    releaseOnce("PUT", kBot, 2);
    tap(2, "pins-switch-");
    ASSERT_TRUE(spinUntil([&] { return !server.requests("PUT", "/api/v1/chats/11/pins/2").isEmpty(); }));
    EXPECT_TRUE(panel->togglingIds().contains(2));
    EXPECT_FALSE(card(2)->switchEnabled());
    // items()[1] is pin 2, the one whose switch is waiting for its reply. The call goes around the
    // disabled switch and must be stopped by the set of running ids.
    detach(panel->_toggle(panel->items()[1]), "second tap");
    QCoreApplication::processEvents();
    server.release();
    ASSERT_TRUE(spinUntil([&] { return panel->togglingIds().isEmpty() && !panel->loading(); }));
    EXPECT_EQ(server.requests("PUT", "/api/v1/chats/11/pins/2").size(), 1);
    EXPECT_EQ(server.requests("PUT", "/api/v1/chats/11/pins/2").value(0).json().toObject().value("remember"),
              QJsonValue(true));

    // The server's quota is smaller than what it already holds: no characters are left.
    deletions.maxChars = 5;
    // The panel learns of the smaller quota by loading again. Pin 2 is remembered by now with the
    // 12 characters of "Ghi chú số 2", so 5 - 12 is below zero and the notice shows 0 left.
    panel->_reload();
    ASSERT_TRUE(spinUntil([&] { return !panel->loading() && panel->maxChars() == 5; }));
    ASSERT_GT(panel->rememberChars(), panel->maxChars());
    const PinListItem other = panel->items()[0].message.id == 1 ? panel->items()[0] : panel->items()[1];
    await(panel->_toggle(other));
    ASSERT_TRUE(TopNotice::current());
    EXPECT_EQ(TopNotice::current()->message(), "Tin này làm tổng vượt 4.000 chữ (còn 0 chữ).");
    EXPECT_TRUE(shown("pins-remember-figures"));
}

TEST_F(PinsPanelTest, FailedPagesOfferToTryAgain)
{
    server.on("GET", "/api/v1/chats/11/pins").json(500, QJsonObject{{"error", "boom"}});
    make(kBot);
    ASSERT_TRUE(spinUntil([&] { return panel->failed(); }));
    EXPECT_EQ(textOf("pins-error"), "Không tải được tin ghim.");
    EXPECT_TRUE(shown("pins-retry"));
    EXPECT_FALSE(shown("pins-chip-all"));
    delete panel.data();

    // The first page holds 50 of 60; every later page fails.
    server.on("GET", "/api/v1/groups/5/pins").handle([](const RecordedRequest &r) {
        // The first page succeeds and the later ones fail, which separates moreFailed(), where the
        // pins stay, from failed(), where there is nothing to show but the error.
        if (r.queryItem("offset") != "0")
            return Reply::json(500, QJsonObject{{"error", "boom"}});
        QJsonArray pins;
        for (qint64 id = 1; id <= 50; ++id)
            pins.append(
                QJsonObject{{"message", QJsonObject{{"id", id}, {"bot_id", kGroup}, {"text", "x"}, {"date", 1}}},
                            {"pinned_at", 1'700'000'000}});
        return Reply::json(200, QJsonObject{{"total", 60}, {"pins", pins}});
    });
    make(kGroup);
    ASSERT_TRUE(spinUntil([&] { return panel->loaded(); }));
    FrameClock::pumpFrame();
    // The frame may already have pulled the second page. Asking only when it has not keeps the
    // test independent of the panel's height.
    if (!panel->moreFailed() && !panel->loading())
        panel->_more();
    ASSERT_TRUE(spinUntil([&] { return panel->moreFailed(); }));
    EXPECT_EQ(panel->more(), PinsPanel::More::retry);
    EXPECT_EQ(panel->items().size(), 50);
}

TEST_F(PinsPanelTest, UnpinningAllAsksFirstAndSaysRememberedPinsGoToo)
{
    seed(kBot, 3, 1);
    make(kBot);
    ASSERT_TRUE(loaded());
    QTest::mouseClick(child("pins-unpin-all"), Qt::LeftButton);
    ConfirmDialog *ask = nullptr;
    // The dialog comes up some time after the click, so the condition looks for it again each time
    // and keeps what it finds in ask.
    ASSERT_TRUE(spinUntil([&] { return (ask = window->findChild<ConfirmDialog *>()) != nullptr; }));
    QStringList words;
    for (QLabel *label : ask->findChildren<QLabel *>())
        words << label->text();
    EXPECT_TRUE(words.contains("Bỏ ghim 3 tin?")) << words.join(" | ").toStdString();
    const QString body = ask->findChild<QLabel *>("confirm-message")->text();
    EXPECT_TRUE(body.contains("Tin vẫn còn trong chat, chỉ không còn trên thanh ghim. Tin bot luôn nhớ cũng bị bỏ."))
        << body.toStdString();
    QTest::mouseClick(ask->findChild<QWidget *>("confirm-ok"), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return panel->items().isEmpty() && !panel->loading(); }));
    EXPECT_TRUE(deletions.pinnedIn(kBot).isEmpty());
}

TEST_F(PinsPanelTest, GoingToAPinKeepsTheSideOpenAndClosesADialogFirst)
{
    seed(kBot, 2);
    make(kBot);
    ASSERT_TRUE(loaded());
    tap(2, "pins-go-");
    EXPECT_EQ(went, QList<qint64>{2});
    EXPECT_TRUE(panel);
    EXPECT_EQ(closes, 0);
    delete panel.data();

    // Stays empty if no jump is requested, so comparing it with false proves two things: the jump
    // was asked for, and the route was no longer open by then.
    std::optional<bool> openAtJump;
    QPointer<DialogRoute> held;
    // Made without a parent and kept out of the fixture's pointer, as the route built below takes
    // it as its content.
    auto *made = new PinsPanel(*state, kBot, PanelForm::dialog);
    QObject::connect(made, &PinsPanel::goRequested, made, [&](qint64) { openAtJump = held && held->isOpen(); });
    held = new DialogRoute(window.get(), made, [](const QSize &) { return QRect(0, 0, 420, 600); });
    made->_go(1);
    EXPECT_EQ(openAtJump, false) << "the dialog closes before the jump";
    // Destroys the closed route and its panel now, while the locals that the connected lambda
    // refers to still exist.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(PinsPanelTest, ReviewPictures)
{
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/pins");
    QDir().mkpath(folder);
    // Two of the four pins are remembered, so each picture shows cards with and without the mark.
    seed(kBot, 4, 2);
    for (const bool light : {false, true}) {
        DozPalette::setCurrent(light ? DozPalette::light() : DozPalette::dark());
        for (const PanelForm form : {PanelForm::side, PanelForm::fullScreen}) {
            window->resize(form == PanelForm::side ? 420 : 600, 720);
            make(kBot, form);
            ASSERT_TRUE(loaded());
            FrameClock::pumpFrame();
            panel->grab().save(folder
                               + QStringLiteral("/panel-%1-%2.png")
                                     .arg(form == PanelForm::side ? "side" : "page", light ? "light" : "dark"));
            // The next round needs a new panel, built at its own width and with its own palette.
            delete panel.data();
        }
    }
    DozPalette::setCurrent(DozPalette::dark());
}

} // namespace
} // namespace doz::test::pins_panel
