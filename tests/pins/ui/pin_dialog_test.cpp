// The pin dialog: what counts as blank for the server, the local limits that lock the remember
// box, the server's refusals that keep it open, editing, dismissal and the busy dialog, against
// the stand-in's pins through the real state.
#include "appearance/doz_palette.h"
#include "controls/fixture.h"
#include "state/chats_state.h"
#include "state/state_fixture.h"
#include "state/state.h"
#include "support/stand_in.h"
#include "support/stand_in_deletions.h"
#include "support/state_harness.h"
#include "support/test_helpers.h"
#include "widgets/controls/dialog_route.h"
#include "pins/ui/pin_dialog.h"
#include "pins/ui/remember_meter.h"

#include <QAccessible>
#include <QDir>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace doz::test::pin_dialog {
namespace {

// The request paths in the tests below spell this id out as "/api/v1/chats/11/pins/", so a new
// value here has to be carried into those strings too.
constexpr qint64 kBot = 11;

// The conversation's requests for a bot chat's message, going to the stand-in.
class BotPin : public PinRequest {
public:
    BotPin(AppState &state, qint64 id) : _state(state), _id(id) {}
    // Gives no remember value, while remember() passes one on. The tests tell the two calls apart
    // by whether the PUT body has a "remember" key, which rememberSent() reads.
    QCoro::Task<> pin() override { return _state.chatsState().pinMessage(kBot, _id); }
    QCoro::Task<> remember(bool on) override { return _state.chatsState().pinMessage(kBot, _id, on); }

private:
    // Held by reference: the state has to outlive the dialog that shares this request.
    AppState &_state;
    qint64 _id;
};

ChatMessage message(qint64 id, const QString &text)
{
    ChatMessage m;
    m.id = id;
    m.botId = kBot;
    m.text = text;
    return m;
}

// Count and characters are given apart from the listed pins and need not agree with them:
// remembered(10, 100) reports ten remembered messages while listing none, so its total is 0.
PinSnapshot remembered(qint64 count, qint64 chars, QList<PinEntry> pins = {})
{
    PinSnapshot s;
    s.rememberCount = count;
    s.rememberChars = chars;
    s.pins = std::move(pins);
    // Read from the member, as the parameter has just been moved from.
    s.total = s.pins.size();
    return s;
}

// With result empty and threw false the dialog is still open. A finished one sets exactly one of
// the two: result true after a pin, false when nothing was pinned, or threw when the dialog ended
// in an exception.
struct Outcome {
    std::optional<bool> result;
    bool threw = false;
};

// Takes the inputs and the record by value, so the coroutine frame keeps both alive while it is
// suspended, after open() has returned and even after a later open() has put a new record in the
// fixture.
QCoro::Task<> run(QWidget *context, PinDialogInputs inputs, std::shared_ptr<Outcome> out)
{
    // The outcome goes through locals: it is written to the record after the try.
    bool threw = false;
    bool result = false;
    try {
        // Inside the try together with the co_await, so an exception from starting the dialog is
        // recorded like one raised while waiting for its answer.
        auto dialog = showPinDialog(context, std::move(inputs));
        const bool answer = co_await std::move(dialog);
        result = answer;
    } catch (...) {
        threw = true;
    }
    if (threw)
        out->threw = true;
    else
        out->result = result;
}

class PinDialogTest : public WindowTest {
protected:
    // The base goes first, as the window is used right after it. Text 5 is 29 characters long, a
    // number the editing snapshot and the accessible value "Chữ 0 → 29 / 4.000" below depend on,
    // so changing the text means changing those.
    void SetUp() override
    {
        WindowTest::SetUp();
        window->resize(900, 700);
        state->setUser(account(1));
        texts.insert(5, QStringLiteral("Luôn trả lời bằng tiếng Việt."));
        texts.insert(6, QStringLiteral("Dùng đơn vị mét."));
    }
    // The inputs the conversation gives for a bot chat's message, its calls going to the stand-in.
    PinDialogInputs inputs(const ChatMessage &m, std::optional<PinSnapshot> snapshot = std::nullopt)
    {
        AppState *s = state.get();
        // With no snapshot the dialog counts from zero, which the accessible value "Tin 0 / 10,
        // Chữ 0 / 4.000" shows. The refusal test needs this gap: the dialog lets the box be ticked
        // and the server is the one to object.
        return PinDialogInputs{
            .botName = "Trợ lý",
            .message = m,
            .request = std::make_shared<BotPin>(*s, m.id),
            .rememberApplies = true,
            .senderName = "Trợ lý",
            .snapshot = std::move(snapshot),
        };
    }
    // Starts the dialog detached and hands back the widget found in the window, or null if none
    // appeared. The deferred deletes are sent first because findChild() could otherwise return the
    // previous dialog, which is closed but not yet destroyed.
    PinDialog *open(PinDialogInputs in)
    {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); // a closed dialog goes first
        // A fresh record for each dialog, so the answer of an earlier one cannot satisfy closed()
        // for this one.
        outcome = std::make_shared<Outcome>();
        detach(run(window.get(), std::move(in), outcome), "pin dialog");
        QCoreApplication::processEvents();
        return window->findChild<PinDialog *>();
    }
    // Returns as soon as the click is delivered. The request it starts is still under way, so
    // callers wait for closed() or for a recorded request before they check results.
    void press(PinDialog *dialog)
    {
        QTest::mouseClick(dialog->findChild<QPushButton *>("pin-dialog-ok"), Qt::LeftButton);
    }
    bool closed()
    {
        // The optional is tested for holding an answer, not for its value: a false answer ends the
        // wait just as a true one does.
        return spinUntil([this] { return outcome->result || outcome->threw; });
    }
    // Reads the body of the PUT at the given index, counted from 0 in the order received. An
    // undefined value means the key was not sent. An index past the recorded requests does not
    // fail either, so the tests wait for the dialog to close before they take undefined as proof.
    QJsonValue rememberSent(qint64 id, int index = 0)
    {
        return server.requests("PUT", QStringLiteral("/api/v1/chats/11/pins/%1").arg(id))
            .value(index)
            .json()
            .toObject()
            .value("remember");
    }

    // The order of these members matters. The deletions and the state's origin are built from the
    // server, so it comes first; destruction runs in reverse, so the state is gone before the
    // server it talks to.
    StandIn server;
    QHash<qint64, QString> texts;
    // The callbacks look into texts when they are called, not when they are built: a message
    // exists while its id is a key there. Tests can therefore add a message in their body, as long
    // as they do so before pinning it.
    StandInDeletions deletions{server,
                               {[this](qint64, qint64 id) { return texts.contains(id); }, [](qint64, qint64) {},
                                [](qint64) { return QList<qint64>(); },
                                [this](qint64, qint64 id) { return texts.value(id); }}};
    StateParts parts{server.origin()};
    std::unique_ptr<AppState> &state = parts.state;
    std::shared_ptr<Outcome> outcome;
};

TEST_F(PinDialogTest, BlankIsWhatTheServerCountsAsWhiteSpace)
{
    struct Case {
        QString text;
        bool blank;
    };
    // The no-break space, em space, ideographic space, line separator and next-line character are
    // all white space in Unicode. The zero width space is not, although it shows nothing, so a
    // message made of it alone is not blank.
    const QList<Case> cases = {
        {"", true},
        {QStringLiteral(" \n\u00A0"), true},
        {QStringLiteral("\t\u2003\u3000\u2028\u0085"), true},
        {QStringLiteral("\u200B"), false},
        {QStringLiteral(" a "), false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(blankForServer(c.text), c.blank) << c.text.toStdString();
}

TEST_F(PinDialogTest, LocalLimitsLockTheBoxWithTheirReason)
{
    const QString code101 = QString(101, QLatin1Char('x'));
    const QString code100 = QString(100, QLatin1Char('x'));
    const QString emoji = QStringLiteral("\U0001F600");
    const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467"); // 5 code points
    struct Case {
        QString name;
        ChatMessage message;
        PinSnapshot snapshot;
        QString lock;
        qint64 baseCount;
    };
    // The limits are 10 messages and 4.000 characters, counted in code points. 3900 + 100 = 4000
    // still fits and 3900 + 101 = 4001 does not. A message already remembered is taken out of the
    // base, 10 - 1 = 9, so it does not block itself. At 4100 the room left would be -100 and is
    // shown as 0. 99 letters and an emoji make 100, though QString stores the emoji as two units;
    // 96 letters and the family make 101.
    const QList<Case> cases = {
        {"ten remembered", message(5, "a"), remembered(10, 100),
         "Đã đủ 10 tin bot nhớ. Bỏ nhớ bớt một tin trong “Tất cả tin ghim” rồi thử lại.", 10},
        {"this one listed", message(5, "a"), remembered(10, 100, {PinEntry{5, true, "a", "text"}}), "", 9},
        {"101 over", message(5, code101), remembered(1, 3900), "Tin này làm tổng vượt 4.000 chữ (còn 100 chữ).", 1},
        {"100 fits", message(5, code100), remembered(1, 3900), "", 1},
        {"server past the limit", message(5, "a"), remembered(1, 4100), "Tin này làm tổng vượt 4.000 chữ (còn 0 chữ).",
         1},
        {"an emoji is one", message(5, code100.left(99) + emoji), remembered(1, 3900), "", 1},
        {"a joined sequence counts each", message(5, code100.left(96) + family), remembered(1, 3900),
         "Tin này làm tổng vượt 4.000 chữ (còn 100 chữ).", 1},
    };
    for (const Case &c : cases) {
        // Built directly, without showPinDialog(): the lock text, the base count and the state of
        // the box have to be right as soon as the constructor is done.
        PinDialog dialog(inputs(c.message, c.snapshot), std::make_shared<std::exception_ptr>());
        EXPECT_EQ(dialog.lockText(), c.lock) << c.name.toStdString();
        EXPECT_EQ(dialog.baseCount(), c.baseCount) << c.name.toStdString();
        EXPECT_EQ(dialog.rememberBox()->isEnabled(), c.lock.isEmpty()) << c.name.toStdString();
    }
    PinDialog fits(inputs(message(5, code100), remembered(1, 3900)), std::make_shared<std::exception_ptr>());
    // Ticking turns each meter from a plain figure into before → after, here 3900 + 100 = 4000
    // characters and 1 + 1 = 2 messages, which lands exactly on the character limit.
    fits.toggle();
    EXPECT_TRUE(fits.ticked());
    EXPECT_EQ(fits.meter()->charsMeter()->valueText(), "3.900 → 4.000 / 4.000");
    EXPECT_EQ(fits.meter()->countMeter()->valueText(), "1 → 2 / 10");
}

TEST_F(PinDialogTest, APhotoWithoutCaptionIsLockedAndPinsWithoutTheOption)
{
    ChatMessage photo = message(7, QString());
    photo.file = ChatFile{};
    photo.file->kind = QStringLiteral("photo");
    photo.file->name = QStringLiteral("anh.jpg");
    texts.insert(7, QString());
    PinDialog *dialog = open(inputs(photo));
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->lockText(), "Tin không có chữ nên bot không nhớ được.");
    EXPECT_FALSE(dialog->rememberBox()->isEnabled());
    QTest::mouseClick(dialog->rememberBox(), Qt::LeftButton);
    EXPECT_FALSE(dialog->ticked()) << "a locked box does not tick";
    // The lock covers the remember box alone: OK still works and pins the message.
    press(dialog);
    ASSERT_TRUE(closed());
    EXPECT_EQ(outcome->result, true);
    EXPECT_TRUE(rememberSent(7).isUndefined()) << "pinned without the option";
    EXPECT_EQ(deletions.pinnedIn(kBot), QList<qint64>{7});
}

TEST_F(PinDialogTest, TheServersRefusalKeepsTheDialogOpenUntickedAndLocked)
{
    deletions.maxChars = 10; // the server knows more than the snapshot: the message is too long
    PinDialog *dialog = open(inputs(message(5, texts[5])));
    ASSERT_TRUE(dialog);
    dialog->toggle();
    ASSERT_TRUE(dialog->ticked());
    press(dialog);
    // Waits for the refusal and not for closed(), since a refused dialog gives no answer.
    ASSERT_TRUE(spinUntil([&] { return dialog->refusal() == "remember_chars"; }));
    EXPECT_FALSE(outcome->result) << "the dialog stays";
    EXPECT_FALSE(dialog->busy());
    EXPECT_FALSE(dialog->ticked());
    EXPECT_FALSE(dialog->rememberBox()->isEnabled());
    // Compares the start of the sentence alone and leaves the figure in its brackets open.
    EXPECT_TRUE(dialog->lockText().startsWith("Tin này làm tổng vượt 4.000 chữ"));
    EXPECT_EQ(rememberSent(5), QJsonValue(true));

    press(dialog);
    ASSERT_TRUE(closed());
    EXPECT_EQ(outcome->result, true);
    EXPECT_TRUE(rememberSent(5, 1).isUndefined()) << "the next press pins without the option";
}

TEST_F(PinDialogTest, AnotherFailureClosesTheDialogAndIsRaisedAgain)
{
    // Unlike "remember_chars" in the test before, this error is no refusal the dialog can show
    // beside the box, so it ends the dialog and reaches whoever awaited it.
    server.on("PUT", "/api/v1/chats/11/pins/5").json(500, QJsonObject{{"error", "boom"}});
    PinDialog *dialog = open(inputs(message(5, texts[5])));
    dialog->toggle();
    press(dialog);
    ASSERT_TRUE(closed());
    EXPECT_TRUE(outcome->threw);
    // A closed dialog may still exist until its deferred delete runs. The check accepts that, as
    // long as the widget no longer belongs to a route.
    EXPECT_FALSE(window->findChild<PinDialog *>() && DialogRoute::of(window->findChild<PinDialog *>()));
}

TEST_F(PinDialogTest, SavingUntickedWhileEditingSendsNothing)
{
    // The snapshot lists message 5 as the one remembered pin, and its 29 characters are the length
    // of that message's own text.
    PinDialogInputs in = inputs(message(5, texts[5]), remembered(1, 29, {PinEntry{5, true, "x", "text"}}));
    in.editing = true;
    PinDialog *dialog = open(in);
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(dialog->ticked()) << "editing starts ticked";
    EXPECT_EQ(dialog->findChild<QPushButton *>("pin-dialog-ok")->text(), "Lưu");
    QTest::mouseClick(dialog->rememberBox(), Qt::LeftButton);
    EXPECT_FALSE(dialog->ticked());
    press(dialog);
    ASSERT_TRUE(closed());
    // The same answer a dismissal gives, so the awaiting side sees that nothing was pinned.
    EXPECT_EQ(outcome->result, false);
    EXPECT_TRUE(server.requests("PUT", "/api/v1/chats/11/pins/5").isEmpty());
}

TEST_F(PinDialogTest, AClickOutsideGivesFalseButNotWhileBusy)
{
    PinDialog *dialog = open(inputs(message(5, texts[5])));
    auto *route = DialogRoute::of(dialog);
    ASSERT_TRUE(route);
    // The route takes the clicks that miss the card; the point near its corner lies outside the
    // card.
    QTest::mouseClick(route, Qt::LeftButton, {}, QPoint(3, 3));
    ASSERT_TRUE(closed());
    EXPECT_EQ(outcome->result, false);

    // The pin request hangs until released: Escape and the outside do nothing meanwhile.
    const Handler answer = [](const RecordedRequest &) { return Reply::json(200, QJsonObject{{"ok", true}}); };
    server.replace("PUT", "/api/v1/chats/11/pins/6").handle(answer, Fault::StallBeforeHeaders);
    dialog = open(inputs(message(6, texts[6])));
    // The second dialog has a route of its own; the one found earlier belongs to the closed
    // dialog.
    route = DialogRoute::of(dialog);
    press(dialog);
    // A recorded request proves that the pin is under way and its reply held back, so the busy
    // checks below do not race with the click.
    ASSERT_TRUE(spinUntil([&] { return !server.requests("PUT", "/api/v1/chats/11/pins/6").isEmpty(); }));
    EXPECT_TRUE(dialog->busy());
    EXPECT_FALSE(dialog->findChild<QPushButton *>("pin-dialog-ok")->isEnabled());
    EXPECT_FALSE(dialog->findChild<QPushButton *>("pin-dialog-cancel")->isEnabled());
    QTest::keyClick(route, Qt::Key_Escape);
    QTest::mouseClick(route, Qt::LeftButton, {}, QPoint(3, 3));
    // Gives a close that was wrongly accepted the chance to run before the route is checked.
    QCoreApplication::processEvents();
    EXPECT_TRUE(route->isOpen());
    EXPECT_FALSE(outcome->result);
    server.release();
    ASSERT_TRUE(closed());
    EXPECT_EQ(outcome->result, true);
}

TEST_F(PinDialogTest, TheCardIs350WideBelow640PixelsAnd460From)
{
    PinDialog *dialog = open(inputs(message(5, texts[5])));
    ASSERT_TRUE(dialog);
    // 640 is the first width with the wider card. The rectangle that placeIn() returns is 48
    // pixels wider than the card in both cases.
    EXPECT_EQ(dialog->placeIn(QSize(639, 700)).width(), 350 + 48);
    EXPECT_EQ(dialog->placeIn(QSize(640, 700)).width(), 460 + 48);
    EXPECT_TRUE(dialog->findChild<QWidget *>("pin-dialog-scroll")) << "the content scrolls with the box";
    // Fetched once and asked again after the toggle, so its value and checked state have to follow
    // the box and not be fixed when the interface is made.
    QAccessibleInterface *box = QAccessible::queryAccessibleInterface(dialog->rememberBox());
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(QAccessible::Name), "Bot luôn nhớ tin này");
    EXPECT_EQ(box->text(QAccessible::Value), "Tin 0 / 10, Chữ 0 / 4.000");
    dialog->toggle();
    EXPECT_TRUE(box->state().checked);
    EXPECT_EQ(box->text(QAccessible::Value), "Tin 0 → 1 / 10, Chữ 0 → 29 / 4.000");
    EXPECT_TRUE(box->text(QAccessible::Description).startsWith("Ở mọi lượt"));
}

// Compares no pixels: it saves the free and the locked dialog and the locked meter in both themes
// for people to look at.
TEST_F(PinDialogTest, ReviewPictures)
{
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/pins");
    QDir().mkpath(folder);
    for (const bool light : {false, true}) {
        DozPalette::setCurrent(light ? DozPalette::light() : DozPalette::dark());
        const QString theme = light ? "light" : "dark";
        PinDialog *free = open(inputs(message(5, texts[5]), remembered(2, 180)));
        free->toggle();
        QCoreApplication::processEvents();
        window->grab().save(folder + QStringLiteral("/dialog-free-%1.png").arg(theme));
        // Ends the dialog as a dismissal would. Waiting for closed() afterwards lets its coroutine
        // finish before the next open() changes the record.
        DialogRoute::of(free)->pop(false);
        ASSERT_TRUE(closed());
        PinDialog *locked = open(inputs(message(6, texts[6]), remembered(10, 900)));
        QCoreApplication::processEvents();
        window->grab().save(folder + QStringLiteral("/dialog-locked-%1.png").arg(theme));
        locked->meter()->grab().save(folder + QStringLiteral("/meter-%1.png").arg(theme));
        DialogRoute::of(locked)->pop(false);
        ASSERT_TRUE(closed());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // The palette is shared by the whole process, so the dark one is put back for the tests that
    // run after this one.
    DozPalette::setCurrent(DozPalette::dark());
}

} // namespace
} // namespace doz::test::pin_dialog
