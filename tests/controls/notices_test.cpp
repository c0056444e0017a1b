/*
 * Checks the notices that slide in at the top of a window and the dialog that asks for a yes or
 * no, on the fixture's manual clock, so motions and waiting times are exact to the millisecond.
 * One notice is current at a time and is reached through TopNotice::current(), so a test that
 * shows several clears each or lets it run out or be replaced. The dialog gives its answer through
 * a signal, which the dialog fixture gathers in a list, or through a task that can be awaited.
 * Some tests also save pictures under review/controls to be looked at.
 */
#include "fixture.h"

#include "appearance/doz_palette.h"
#include "l10n/l10n.h"
#include "support/test_helpers.h"
#include "widgets/controls/dialogs.h"

#include <QClipboard>
#include <QDir>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>

#include <set>
#include <vector>

using namespace doz;
using namespace Qt::StringLiterals;
using doz::test::WindowTest;

namespace {

class NoticeTest : public WindowTest {};

// Returns null both without a notice and for a notice without an action, so the caller must check
// that a notice exists before reading null as "no button".
QPushButton *actionOf(TopNoticeView *notice)
{
    return notice ? notice->findChild<QPushButton *>("top-notice-action") : nullptr;
}

} // namespace

// The times add up from 260 ms sliding in, 2,600 ms staying and 260 ms sliding out: leaving starts
// at 2,860 and ends at 3,120.
TEST_F(NoticeTest, DefaultNoticeStartsLeavingAt2860AndIsGoneAt3120)
{
    toast(window.get(), "Đã chép", ToastKind::success);
    TopNoticeView *notice = TopNotice::current();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->objectName(), "top-notice");
    EXPECT_EQ(notice->parentWidget(), window.get()); // an overlay of the window, not a window of its own
    EXPECT_FALSE(notice->isWindow());
    EXPECT_EQ(notice->message(), "Đã chép");
    EXPECT_FALSE(actionOf(notice));

    clock.advance(260);
    EXPECT_DOUBLE_EQ(notice->curvedValue(), 1.0);
    QDir().mkpath(DOZ_BINARY_DIR "/review/controls");
    window->grab().save(DOZ_BINARY_DIR "/review/controls/top-notice.png");
    // The card's rectangle is relative to the notice, so the notice's own top has to be added to
    // get a distance from the window's top.
    EXPECT_EQ(notice->geometry().top() + notice->cardRect().top(), 10); // card top 10 px below the window top
    EXPECT_LE(notice->cardRect().width(), 440);

    clock.advance(2599); // 2,859 ms
    EXPECT_FALSE(notice->isLeaving());
    clock.advance(1); // 2,860 ms
    EXPECT_TRUE(notice->isLeaving());
    // Halfway through the 260 ms of leaving. The test asks only for a value strictly between the
    // ends, so the curve may change.
    clock.advance(130);
    EXPECT_GT(notice->curvedValue(), 0.0);
    EXPECT_LT(notice->curvedValue(), 1.0);
    clock.advance(129); // 3,119 ms
    EXPECT_EQ(TopNotice::current(), notice);
    clock.advance(1); // 3,120 ms
    // From here the notice pointer must not be used, because the notice may be deleted.
    EXPECT_EQ(TopNotice::current(), nullptr);
}

TEST_F(NoticeTest, AShortMessageStaysOnOneLine)
{
    for (const QString &text : {u"Đã chép"_s, u"Đã huỷ tải"_s, u"Đã lưu: report.pdf"_s, u"Không có liên kết."_s}) {
        toast(window.get(), text, ToastKind::notice);
        // Waits until the card has slid in, so the label is measured in its settled place.
        clock.advance(260);
        auto *label = TopNotice::current()->findChild<QLabel *>("top-notice-message");
        ASSERT_TRUE(label);
        // A wrapped text needs at least two line spacings. Staying under that allows for some
        // padding but not for a second line.
        EXPECT_LT(label->height(), 2 * label->fontMetrics().lineSpacing()) << text.toStdString();
    }
    TopNotice::clear();
}

TEST_F(NoticeTest, UndoNoticeStaysFiveSecondsWithItsLabel)
{
    int undone = 0;
    undoToast(window.get(), "Đã xoá", [&] { ++undone; });
    TopNoticeView *notice = TopNotice::current();
    ASSERT_TRUE(actionOf(notice));
    EXPECT_EQ(actionOf(notice)->text(), doz::tr("Hoàn tác"));
    // Sliding in takes 260 ms and the stay 5,000, so 5,259 is the last millisecond before it
    // leaves. Another 260 ms after 5,260 it is gone.
    clock.advance(5259);
    EXPECT_FALSE(notice->isLeaving());
    clock.advance(1);
    EXPECT_TRUE(notice->isLeaving());
    clock.advance(260);
    EXPECT_EQ(TopNotice::current(), nullptr);
    // Letting the notice run out must not count as pressing its button.
    EXPECT_EQ(undone, 0);
}

TEST_F(NoticeTest, SecondToastReplacesTheFirstAtOnce)
{
    int firstRan = 0;
    toast(window.get(), "một", ToastKind::success, ToastAction{"A", [&] { ++firstRan; }});
    // Held in a QPointer because the second toast may delete the first at once or only hide it,
    // and the check below accepts both.
    QPointer<TopNoticeView> first = TopNotice::current();
    // At 100 ms the first notice is still sliding in, so the replacement also has to cut off an
    // entry motion.
    clock.advance(100);
    toast(window.get(), "hai", ToastKind::success);
    EXPECT_TRUE(!first || !first->isVisible()); // gone without a leaving motion
    ASSERT_TRUE(TopNotice::current());
    EXPECT_EQ(TopNotice::current()->message(), "hai");
    // findChildren() lists hidden children as well, so the replaced notice has to be out of the
    // window's tree and not merely invisible.
    EXPECT_EQ(window->findChildren<TopNoticeView *>().size(), 1);
    // Counted from the second toast, which gets its full time whatever the first had used up.
    clock.advance(3120);
    EXPECT_EQ(TopNotice::current(), nullptr);
    EXPECT_EQ(firstRan, 0);
}

TEST_F(NoticeTest, ActionRunsOnceAndRemovesTheNoticeWithoutMotion)
{
    int ran = 0;
    toast(window.get(), "Không gửi được", ToastKind::refusal, ToastAction{"Thử lại", [&] { ++ran; }});
    TopNoticeView *notice = TopNotice::current();
    ASSERT_TRUE(notice->warning());
    clock.advance(260);
    QPushButton *action = actionOf(notice);
    ASSERT_TRUE(action);
    QTest::mouseClick(action, Qt::LeftButton);
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(TopNotice::current(), nullptr);
    // The button can still be clicked because the removed card is deleted later and not on the
    // spot. Deferred deletions must not be run before this line.
    action->click(); // the removed card cannot run it again
    clock.advance(5000);
    EXPECT_EQ(ran, 1);
}

TEST_F(NoticeTest, ClickLetsItSlideAwayAndOnlyAnUpwardFlingDismisses)
{
    toast(window.get(), "một", ToastKind::success);
    TopNoticeView *notice = TopNotice::current();
    clock.advance(260);
    // A click starts the ordinary 260 ms exit, unlike the action button, which removes the notice
    // at once.
    QTest::mouseClick(notice, Qt::LeftButton, {}, notice->cardRect().center());
    EXPECT_TRUE(notice->isLeaving());
    clock.advance(260);
    EXPECT_EQ(TopNotice::current(), nullptr);

    struct Case {
        int dy;
        bool leaves;
    };
    // Each drag covers 30 px while the clock moves 50 ms, or 600 px per second, so the two cases
    // differ only in direction.
    for (const Case c : {Case{-30, true}, Case{30, false}}) {
        toast(window.get(), "hai", ToastKind::success);
        notice = TopNotice::current();
        clock.advance(260);
        const QPoint start = notice->cardRect().center();
        QTest::mousePress(notice, Qt::LeftButton, {}, start);
        clock.advance(50);
        QTest::mouseMove(notice, start + QPoint(0, c.dy));
        QTest::mouseRelease(notice, Qt::LeftButton, {}, start + QPoint(0, c.dy));
        EXPECT_EQ(notice->isLeaving(), c.leaves) << c.dy;
        // The downward case leaves its notice showing, so it is removed here before the next round
        // or test.
        TopNotice::clear();
    }
}

// A notice wears the mark of what it says: only a success gets the check.
TEST_F(NoticeTest, LookFollowsTheKind)
{
    // Taken from the same window that noticeLook() gets below, so both sides of the comparison use
    // one palette.
    const DozPalette &palette = DozPalette::of(window.get());
    struct Case {
        ToastKind kind;
        NoticeGlyph glyph;
        QRgb colour;
    };
    // Holds the pixels of each icon. Equal pictures would fall together in the set, so three
    // entries at the end mean that all three differ.
    std::set<QByteArray> marks;
    for (const Case c : {Case{ToastKind::success, NoticeGlyph::check, palette.teal},
                         Case{ToastKind::refusal, NoticeGlyph::error, palette.rose},
                         Case{ToastKind::notice, NoticeGlyph::info, palette.muted}}) {
        const NoticeLook look = noticeLook(c.kind, window.get());
        EXPECT_EQ(look.glyph, c.glyph) << int(c.kind);
        EXPECT_EQ(look.colour, rgba(c.colour)) << int(c.kind);

        toast(window.get(), "Tin này không còn nữa", c.kind);
        clock.advance(260);
        TopNoticeView *notice = TopNotice::current();
        ASSERT_TRUE(notice);
        EXPECT_EQ(notice->kind(), c.kind);
        EXPECT_EQ(notice->warning(), c.kind == ToastKind::refusal);
        auto *icon = notice->findChild<QWidget *>("top-notice-icon");
        ASSERT_TRUE(icon);
        // Converted to one fixed format so that the bytes stored further down are laid out alike
        // for each kind.
        const QImage mark = icon->grab().toImage().convertToFormat(QImage::Format_ARGB32);
        // The stroke's solid pixels are the look's colour.
        int solid = 0;
        for (int y = 0; y < mark.height(); ++y) {
            for (int x = 0; x < mark.width(); ++x) {
                const QColor px = mark.pixelColor(x, y);
                // Being less than 8 off in each channel lets small rounding differences through
                // but leaves out the blended pixels along the stroke's edges.
                if (std::abs(px.red() - look.colour.red()) < 8 && std::abs(px.green() - look.colour.green()) < 8
                    && std::abs(px.blue() - look.colour.blue()) < 8)
                    ++solid;
            }
        }
        EXPECT_GT(solid, 10) << int(c.kind);
        // This QByteArray constructor copies the bytes, so the entry stays valid after the image
        // goes at the end of the round.
        marks.insert(QByteArray(reinterpret_cast<const char *>(mark.constBits()), int(mark.sizeInBytes())));
        QDir().mkpath(DOZ_BINARY_DIR "/review/controls");
        window->grab(notice->geometry())
            .save(QStringLiteral(DOZ_BINARY_DIR "/review/controls/top-notice-kind-%1.png").arg(int(c.kind)));
        TopNotice::clear();
    }
    EXPECT_EQ(marks.size(), 3u); // three different marks
}

TEST_F(NoticeTest, NoticeWithoutAWindowDoesNothing)
{
    TopNotice::show(nullptr, "x");
    EXPECT_EQ(TopNotice::current(), nullptr);
    // The QPointer turns null when the widget is deleted, which is the position of a caller whose
    // window closed before its notice was due.
    QPointer<QWidget> gone = new QWidget;
    delete gone.data();
    TopNotice::showOn(gone, "x");
    EXPECT_EQ(TopNotice::current(), nullptr);
}

TEST_F(NoticeTest, CopyTextPutsPlainTextOnTheClipboard)
{
    copyText("xin chào");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "xin chào");
}

// ------------------------------------------------------------------------------ confirmation

namespace {

// Gathers the answers of all dialogs a test opens in one list, in the order they come. TearDown()
// deletes the window and its dialogs while the list still exists, so a late answer has somewhere
// to go.
class ConfirmTest : public WindowTest {
protected:
    ConfirmDialog *open(ConfirmOptions options = {})
    {
        ConfirmDialog *dialog = ConfirmDialog::open(window.get(), "Xoá tin nhắn?", "Không hoàn tác được.", "Xoá",
                                                    options);
        // The dialog is also the connection's context, so the connection ends with it.
        QObject::connect(dialog, &ConfirmDialog::answered, dialog, [this](bool answer) { answers.append(answer); });
        return dialog;
    }
    QList<bool> answers;
};

// Builds the event by hand because QTest's key helpers cannot mark a press as an automatic repeat.
// sendEvent() delivers it before returning, so an answer is already in the list afterwards, and
// the event may live on the stack.
void sendKey(QWidget *to, int key, Qt::KeyboardModifiers mods, bool repeat = false,
             QEvent::Type type = QEvent::KeyPress)
{
    QKeyEvent event(type, key, mods, QString(), repeat);
    QApplication::sendEvent(to, &event);
}

} // namespace

TEST_F(ConfirmTest, EnterAndItsVariants)
{
    struct Case {
        const char *name;
        int key;
        Qt::KeyboardModifiers mods;
        bool repeat;
        bool enterConfirms;
        QList<bool> expected;
    };
    // An empty list means that the key gives no answer and the dialog stays open. Only an
    // unmodified first press confirms; the keypad flag does not count as a modifier.
    const Case cases[] = {
        {"Enter", Qt::Key_Return, Qt::NoModifier, false, true, {true}},
        {"numpad Enter", Qt::Key_Enter, Qt::KeypadModifier, false, true, {true}},
        {"Shift+Enter", Qt::Key_Return, Qt::ShiftModifier, false, true, {}},
        {"Control+Enter", Qt::Key_Return, Qt::ControlModifier, false, true, {}},
        {"Alt+Enter", Qt::Key_Return, Qt::AltModifier, false, true, {}},
        {"Meta+Enter", Qt::Key_Return, Qt::MetaModifier, false, true, {}},
        {"a repeat", Qt::Key_Return, Qt::NoModifier, true, true, {}},
        {"enterConfirms off", Qt::Key_Return, Qt::NoModifier, false, false, {}},
        {"Escape", Qt::Key_Escape, Qt::NoModifier, false, true, {false}},
        {"another key", Qt::Key_A, Qt::NoModifier, false, true, {}},
    };
    for (const Case &c : cases) {
        answers.clear();
        // An answered dialog may be deleted while the round goes on, so the pointer has to be one
        // that notices.
        QPointer<ConfirmDialog> dialog = open({.enterConfirms = c.enterConfirms});
        ASSERT_TRUE(dialog);
        // The focus is on the dialog itself and not on one of its buttons, so Enter is decided by
        // the dialog's own rule.
        ASSERT_EQ(QApplication::focusWidget(), dialog.data()) << c.name;
        EXPECT_TRUE(popupOnTop());
        sendKey(dialog, c.key, c.mods, c.repeat);
        // As vectors: Qt 6.4 compares two empty QList<bool>s with memcmp on null pointers, which UBSan rejects.
        EXPECT_EQ(std::vector<bool>(answers.begin(), answers.end()),
                  std::vector<bool>(c.expected.begin(), c.expected.end()))
            << c.name;
        // Closes the dialogs whose key gave no answer. Dismissing counts as a No, but that comes
        // after the comparison and is cleared when the next round starts.
        if (dialog)
            dialog->dismiss();
        // Carries out the pending deletion, so each round starts without a dialog from the one
        // before.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_FALSE(popupOnTop()) << c.name;
    }
}

TEST_F(ConfirmTest, HeldEnterConfirmsOnce)
{
    ConfirmDialog *dialog = open();
    sendKey(dialog, Qt::Key_Return, Qt::NoModifier);
    // The two repeats and the release stand for a key kept down. The first press has answered
    // already, so they must add nothing.
    sendKey(dialog, Qt::Key_Return, Qt::NoModifier, true);
    sendKey(dialog, Qt::Key_Return, Qt::NoModifier, true);
    sendKey(dialog, Qt::Key_Return, Qt::NoModifier, false, QEvent::KeyRelease);
    EXPECT_EQ(answers, QList<bool>{true});
}

TEST_F(ConfirmTest, EnterOnAFocusedButtonIsTheButtonsBusiness)
{
    ConfirmDialog *dialog = open();
    auto *cancel = dialog->findChild<QPushButton *>("confirm-cancel");
    cancel->setFocus();
    sendKey(cancel, Qt::Key_Return, Qt::NoModifier);
    // Both outcomes pass: the focused button may leave Enter alone or take it as a press, which is
    // a cancel.
    EXPECT_TRUE(answers.isEmpty() || answers == QList<bool>{false}); // never a confirmation
}

TEST_F(ConfirmTest, ButtonsOutsideClickAndLabels)
{
    // enterConfirms concerns the key only, so the button must still confirm with it off.
    ConfirmDialog *dialog = open({.enterConfirms = false});
    window->grab().save(DOZ_BINARY_DIR "/review/controls/confirm.png");
    auto *cancel = dialog->findChild<QPushButton *>("confirm-cancel");
    auto *ok = dialog->findChild<QPushButton *>("confirm-ok");
    EXPECT_EQ(cancel->text(), doz::tr("Huỷ"));
    EXPECT_EQ(ok->text(), "Xoá");
    QTest::mouseClick(ok, Qt::LeftButton);
    EXPECT_EQ(answers, QList<bool>{true});
    // The button outlives the answer because the dialog's deletion is deferred, so a second click
    // can reach it and must not answer again.
    ok->click(); // answered once
    EXPECT_EQ(answers, QList<bool>{true});

    answers.clear();
    // A label given in the options replaces the translated default checked above.
    dialog = open({.cancel = QString("Thôi")});
    EXPECT_EQ(dialog->findChild<QPushButton *>("confirm-cancel")->text(), "Thôi");
    // The point is in the dialog's own coordinates. The dialog reaches beyond its card, and a
    // press out there is a No.
    QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(3, 3)); // outside the card
    EXPECT_EQ(answers, QList<bool>{false});

    answers.clear();
    dialog = open();
    QTest::mouseClick(dialog->findChild<QPushButton *>("confirm-cancel"), Qt::LeftButton);
    EXPECT_EQ(answers, QList<bool>{false});
}

TEST_F(ConfirmTest, ButtonUnderAnotherDialogDoesNothing)
{
    ConfirmDialog *lower = open();
    ConfirmDialog *upper = open();
    // The lower dialog is still open and its button works, but a press is ignored as long as
    // another dialog lies on top.
    lower->findChild<QPushButton *>("confirm-ok")->click();
    EXPECT_TRUE(answers.isEmpty());
    upper->dismiss();
    EXPECT_EQ(answers, QList<bool>{false});
    // The ignored press was not kept: the lower dialog answers only now, so the list holds the
    // upper one's No and then this Yes.
    lower->findChild<QPushButton *>("confirm-ok")->click();
    EXPECT_EQ(answers, (QList<bool>{false, true}));
}

TEST_F(ConfirmTest, AwaitableFormAnswersAndWindowLossMeansNo)
{
    auto task = confirmInApp(window.get(), "Đăng xuất?", "", "Đăng xuất", {.danger = true});
    // The dialog is there as soon as confirmInApp() returns, so opening it does not depend on
    // anyone awaiting the task.
    auto *dialog = window->findChild<ConfirmDialog *>();
    ASSERT_TRUE(dialog);
    sendKey(dialog, Qt::Key_Return, Qt::NoModifier);
    EXPECT_TRUE(doz::test::await(std::move(task)));

    {
        // The task is dropped at the closing brace while its dialog may still be open. Answering
        // that dialog afterwards must not touch the task.
        auto dropped = confirmInApp(window.get(), "Báo cáo?", "", "Gửi"); // nobody waits for it
    }
    for (auto *open : window->findChildren<ConfirmDialog *>()) {
        // The dialog answered above may still be a child waiting for its deletion, so only visible
        // ones are pressed.
        if (open->isVisible())
            open->findChild<QPushButton *>("confirm-ok")->click();
    }
    QCoreApplication::processEvents();

    auto second = confirmInApp(window.get(), "Chặn?", "", "Chặn");
    // Deleting the window takes the open dialog with it, and the task has to finish with false, or
    // await() would wait for an answer that cannot come. TearDown() then finds the window pointer
    // empty, which reset() accepts.
    window.reset(); // the window goes with the dialog open
    EXPECT_FALSE(doz::test::await(std::move(second)));
}
