// The storage delete confirmation: when it wants an acknowledgement, its default texts, the bottom
// sheet's pull, every way to say no, and the one answer.
#include "controls/fixture.h"

#include "l10n/l10n.h"
#include "storage/storage_format.h"
#include "storage/ui/storage_confirm.h"
#include "widgets/controls/buttons.h"
#include "widgets/controls/swipe_route.h"

#include <QCheckBox>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

namespace storage_confirm_test {

using namespace doz;
using namespace doz::test;
using doz::Route;

namespace {

// Opens confirmations over the window of WindowTest and collects their answers. Time comes from
// the test clock, so drags and route transitions take exactly as long as a test says.
class StorageConfirmTest : public WindowTest {
protected:
    void SetUp() override
    {
        WindowTest::SetUp();
        setAppLanguage("vi");
    }
    void TearDown() override
    {
        // The palette is shared by the whole process and the picture test ends on the light one.
        DozPalette::setCurrent(DozPalette::dark());
        WindowTest::TearDown();
    }

    // Uses the test window when no context is given. The answer is recorded through the signal, so
    // a layer that answers twice would show up as two entries.
    StorageConfirm *open(qint64 bytes, qint64 count, StorageConfirmOptions options = {}, QWidget *context = nullptr)
    {
        StorageConfirm *layer = StorageConfirm::open(context ? context : window.get(), bytes, {}, count, options);
        if (layer)
            QObject::connect(layer, &StorageConfirm::answered, [this](bool yes) { answers.append(yes); });
        return layer;
    }
    // Delivers the key straight to the given widget, whatever has the focus, and can mark it as an
    // auto-repeat.
    void key(QWidget *to, int key, bool repeat = false)
    {
        QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier, QString(), repeat);
        QApplication::sendEvent(to, &event);
    }
    // An answered layer is destroyed through a deferred delete, which takes effect only when these
    // events are delivered.
    void settle() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }
    // A drag on the card: press, one move of dy after ms, release at once.
    void drag(StorageConfirm *layer, int dy, qint64 ms)
    {
        QWidget *card = layer->card();
        const QPoint from(card->width() / 2, 4);
        QTest::mousePress(card, Qt::LeftButton, Qt::NoModifier, from);
        // Advanced between press and move, so the speed is dy / ms: 30 pixels in 20 ms make 1.5
        // pixels per ms.
        clock.advance(ms);
        // Built by hand so that it carries the left button as held down, and sent directly to the
        // card.
        QMouseEvent move(QEvent::MouseMove, QPointF(from + QPoint(0, dy)),
                         card->mapToGlobal(QPointF(from + QPoint(0, dy))), Qt::NoButton, Qt::LeftButton,
                         Qt::NoModifier);
        QApplication::sendEvent(card, &move);
        QTest::mouseRelease(card, Qt::LeftButton, Qt::NoModifier, from + QPoint(0, dy));
    }

    // In order, across all layers opened in a test, so a test with several cases clears it between
    // them.
    QList<bool> answers;
};

} // namespace

TEST_F(StorageConfirmTest, ALargePermanentDeletionWantsTheAcknowledgementFirst)
{
    struct Case {
        const char *name;
        qint64 bytes;
        qint64 count;
        bool irreversible;
        bool ack;
    };
    // Either limit is enough by itself: 100 items of 10 bytes, or 1,073,741,824 bytes in one item.
    // One below both, 99 items and one byte less, asks for nothing, and neither does a deletion
    // that can be undone, however large.
    const Case cases[] = {
        {"99 items under 1 GB", 1'073'741'823, 99, true, false},
        {"100 items", 10, 100, true, true},
        {"1 GB", 1'073'741'824, 1, true, true},
        {"not irreversible", 5'000'000'000, 500, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        answers.clear();
        QPointer<StorageConfirm> layer = open(c.bytes, c.count, {.irreversible = c.irreversible});
        ASSERT_TRUE(layer);
        // Null in the cases that need no acknowledgement, so it is used only inside the c.ack
        // branch.
        auto *ack = layer->findChild<QCheckBox *>("storage-ack");
        auto *remove = layer->findChild<QPushButton *>("storage-confirm-delete");
        EXPECT_EQ(bool(ack), c.ack);
        EXPECT_EQ(bool(layer->findChild<QWidget *>("storage-confirm-summary")), c.irreversible);
        EXPECT_EQ(remove->isEnabled(), !c.ack);
        if (c.ack) {
            EXPECT_EQ(ack->text(), "Tôi hiểu, không khôi phục được");
            // Before the tick, neither Enter nor a click on the disabled button may give an
            // answer.
            key(layer, Qt::Key_Return);
            EXPECT_TRUE(answers.isEmpty());
            QTest::mouseClick(remove, Qt::LeftButton);
            EXPECT_TRUE(answers.isEmpty());
            // Clicks 4 pixels from the right edge, away from the box itself, to show that the
            // whole width ticks it.
            QTest::mouseClick(ack, Qt::LeftButton, Qt::NoModifier, QPoint(ack->width() - 4, ack->height() / 2));
            EXPECT_TRUE(remove->isEnabled());
            layer->setFocus(); // the tick took it; Enter counts only on the card itself
        }
        key(layer, Qt::Key_Return, true); // a repeat is swallowed
        EXPECT_TRUE(answers.isEmpty());
        key(layer, Qt::Key_Return);
        EXPECT_EQ(answers, QList<bool>{true});
        // The layer deletes itself after answering; the QPointer is null once the deferred delete
        // has run.
        settle();
        EXPECT_FALSE(layer);
    }
}

TEST_F(StorageConfirmTest, DefaultTextsNameWhatGoes)
{
    // The category picks the noun, "ảnh", and 2 * 1024 * 1024 bytes read as "2 MB" in the title,
    // the button and the summary alike.
    StorageConfirm *layer = open(2 * 1024 * 1024, 3, {.category = QStringLiteral("photo")});
    EXPECT_EQ(layer->findChild<QLabel *>("storage-confirm-title")->text(), "Xoá 3 ảnh (2 MB)?");
    EXPECT_EQ(layer->findChild<QPushButton *>("storage-confirm-delete")->text(), "Xoá 2 MB");
    EXPECT_EQ(layer->findChild<QPushButton *>("storage-confirm-cancel")->text(), "Huỷ");
    EXPECT_TRUE(layer->findChild<QLabel *>("storage-confirm-body")->text().contains("xoá vĩnh viễn khỏi máy chủ"));
    EXPECT_TRUE(layer->findChild<QWidget *>("storage-confirm-summary")->accessibleName() == "3 ảnh · 2 MB");
    layer->finish(false);

    StorageConfirm *plain = open(10, 1, {.title = QStringLiteral("T"), .body = QStringLiteral("B")});
    EXPECT_FALSE(plain->findChild<QLabel *>("storage-confirm-body"));
    // Without a category the items are counted with the general word "tệp". The summary stays
    // although the caller gave its own texts.
    EXPECT_EQ(plain->findChild<QWidget *>("storage-confirm-summary")->accessibleName(), "1 tệp · 10 B");
    plain->finish(false);
}

TEST_F(StorageConfirmTest, TheNarrowSheetClosesOnAPullOrAFlingAndSnapsBackOtherwise)
{
    // Set before opening: at this width the layer is a bottom sheet, at the 800 used below a
    // centred dialog.
    window->resize(420, 700);
    struct Case {
        const char *name;
        int dy;
        qint64 ms;
        QList<bool> expected;
    };
    // 70 pixels in 200 ms is only 0.35 pixels per ms and closes by distance. 30 pixels in 20 ms,
    // 1.5 per ms, closes by speed. The same 30 pixels in 1000 ms, 0.03 per ms, meet neither
    // condition.
    const Case cases[] = {
        {"a long pull", 70, 200, {false}},
        {"a fling", 30, 20, {false}},
        {"a slow short pull", 30, 1000, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        answers.clear();
        QPointer<StorageConfirm> layer = open(10, 1);
        ASSERT_FALSE(layer->wide());
        EXPECT_TRUE(layer->findChild<QWidget *>("storage-confirm-handle")->isVisible());
        const int bottom = layer->card()->geometry().bottom();
        drag(layer, c.dy, c.ms);
        EXPECT_EQ(answers, c.expected);
        if (c.expected.isEmpty()) {
            EXPECT_EQ(layer->pull(), 0.0);
            EXPECT_EQ(layer->card()->geometry().bottom(), bottom);
            // The sheet that snapped back is still open, so it is answered here before the next
            // case opens its own.
            layer->finish(false);
        }
        settle();
    }

    window->resize(800, 600);
    answers.clear();
    StorageConfirm *wide = open(10, 1);
    ASSERT_TRUE(wide->wide());
    EXPECT_LE(wide->card()->width(), StorageConfirm::kDialogWidth);
    const QRect before = wide->card()->geometry();
    // Longer than the long pull and faster than the fling, so either would have closed the narrow
    // sheet.
    drag(wide, 90, 20);
    EXPECT_TRUE(answers.isEmpty()); // the wide dialog ignores drags
    EXPECT_EQ(wide->pull(), 0.0);
    EXPECT_EQ(wide->card()->geometry(), before);
    wide->finish(false);
}

TEST_F(StorageConfirmTest, EveryWayOutSaysNoAndGivesTheFocusBack)
{
    auto *field = new QLineEdit(window.get());
    field->show();
    field->setFocus();
    ASSERT_TRUE(field->hasFocus());
    enum class Way { scrim, escape, mouseBack };
    for (const Way way : {Way::scrim, Way::escape, Way::mouseBack}) {
        answers.clear();
        QPointer<StorageConfirm> layer = open(10, 1);
        EXPECT_TRUE(layer->hasFocus());
        switch (way) {
        case Way::scrim:
            // The corner lies outside the card, so the press lands on the scrim.
            QTest::mouseClick(layer, Qt::LeftButton, Qt::NoModifier, QPoint(3, 3));
            break;
        case Way::escape:
            // Sent to the cancel button rather than to the layer, to show that Escape works from a
            // child of the card too.
            key(layer->findChild<QPushButton *>("storage-confirm-cancel"), Qt::Key_Escape);
            break;
        case Way::mouseBack:
            // Pressed on the card itself, where a left click would not close anything.
            QTest::mousePress(layer->card(), Qt::BackButton, Qt::NoModifier, QPoint(10, 10));
            break;
        }
        EXPECT_EQ(answers, QList<bool>{false});
        // Checked before settle(), so the focus is back with the answer and does not wait for the
        // layer's deletion.
        EXPECT_TRUE(field->hasFocus());
        settle();
        EXPECT_FALSE(layer);
    }
}

TEST_F(StorageConfirmTest, TheRoutesBackClosesTheCardOnlyAndTwoFinishesAnswerOnce)
{
    auto *layout = new QHBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    auto *navigator = new RouteNavigator;
    layout->addWidget(navigator);
    QCoreApplication::processEvents();
    // A route underneath, so that popping the page later has something to go back to.
    navigator->push(new Route(new QWidget));
    auto *page = new QWidget;
    auto *route = new SwipeBackRoute(page);
    navigator->push(route);
    // Ends the push transition, so that the page is at rest before a card opens on it.
    clock.advance(Route::kTransitionMs);

    // Opened with the page as context, the card adds an entry to the route's local history.
    // maybePop then uses up that entry instead of the route, and so closes only the card.
    open(10, 1, {}, page);
    EXPECT_TRUE(route->hasLocalHistory());
    EXPECT_TRUE(navigator->maybePop());
    EXPECT_EQ(answers, QList<bool>{false});
    EXPECT_TRUE(route->isCurrent()); // the page stays
    EXPECT_FALSE(route->hasLocalHistory());

    // A button press and the route going away at the same moment: one answer.
    answers.clear();
    StorageConfirm *layer = open(10, 1, {}, page);
    QTest::mouseClick(layer->findChild<QPushButton *>("storage-confirm-delete"), Qt::LeftButton);
    // The answered layer has not been deleted yet when its route goes, so this is where a second
    // answer could arise.
    navigator->pop();
    clock.advance(Route::kTransitionMs);
    settle();
    EXPECT_EQ(answers, QList<bool>{true});

    // A route that goes away while the card is open answers no.
    answers.clear();
    auto *other = new SwipeBackRoute(new QWidget);
    navigator->push(other);
    clock.advance(Route::kTransitionMs);
    open(10, 1, {}, other->page());
    navigator->pop();
    clock.advance(Route::kTransitionMs);
    settle();
    EXPECT_EQ(answers, QList<bool>{false});
}

TEST_F(StorageConfirmTest, TheAwaitableFormAnswersOnce)
{
    bool done = false;
    // Starts as true, so that the false at the end shows an answer was really written.
    bool yes = true;
    auto run = [](QWidget *context, bool &finished, bool &answer) -> QCoro::Task<> {
        // A local of the coroutine, so the list lives in its frame for as long as the confirmation
        // is awaited.
        const QStringList chats{QStringLiteral("Nhóm A")};
        answer = co_await showStorageConfirm(context, 2048, chats, 1);
        finished = true;
    }(window.get(), done, yes);
    // Found without running any events: the call above runs at once up to its co_await, and by
    // then the layer is open.
    auto *layer = window->findChild<StorageConfirm *>();
    ASSERT_TRUE(layer);
    EXPECT_EQ(layer->findChild<QWidget *>("storage-confirm-chats")->accessibleName(), "Nhóm A");
    layer->finish(false);
    // Comes after the answer has been given and must not change it to yes.
    layer->finish(true);
    // Lets the event loop run, so that the waiting coroutine has resumed before its results are
    // read.
    QTest::qWait(1);
    QCoreApplication::processEvents();
    EXPECT_TRUE(done);
    EXPECT_FALSE(yes);
}

TEST_F(StorageConfirmTest, ReviewPictures)
{
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/storage");
    QDir().mkpath(folder);
    for (const bool light : {false, true}) {
        DozPalette::setCurrent(light ? DozPalette::light() : DozPalette::dark());
        for (const bool wide : {true, false}) {
            window->resize(wide ? 900 : 420, 640);
            // Paints the window in the palette's ink colour, so each picture has a background that
            // fits its theme.
            QPalette back = window->palette();
            back.setColor(QPalette::Window, QColor::fromRgba(DozPalette::current().ink));
            window->setPalette(back);
            window->setAutoFillBackground(true);
            // 1,610,612,736 bytes are 1.5 GB and 120 items are over 100, so the pictures include
            // the acknowledgement box.
            StorageConfirm *layer = StorageConfirm::open(window.get(), 1'610'612'736, {QStringLiteral("Nhóm gia đình")},
                                                         120, {.category = QStringLiteral("video")});
            QCoreApplication::processEvents();
            const QString name = QStringLiteral("%1/confirm-%2-%3.png")
                                     .arg(folder, wide ? QStringLiteral("wide") : QStringLiteral("narrow"),
                                          light ? QStringLiteral("light") : QStringLiteral("dark"));
            EXPECT_TRUE(window->grab().save(name));
            // Answered and deleted before the next resize, so that each picture holds exactly one
            // card.
            layer->finish(false);
            settle();
        }
    }
}

} // namespace storage_confirm_test
