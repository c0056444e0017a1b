/*
 * Drives the small controls of the settings one at a time: the about text, the password dialog,
 * the silence slider, the time chip, the copyable id and the switch row. A test builds a control
 * on the fixture's base widget, acts on it with mouse, keys or inserted text, and then reads
 * labels, the requests that reached the scripted server, or the account held in state. Saving is
 * asynchronous, so answers are arranged before the click and results are awaited by spinning the
 * event loop. The slider, the chip and the switch report a wish by signal and keep showing the
 * stored value until their owner sets a new one.
 */
#include "fixture.h"

#include "l10n/l10n.h"
#include "screens/settings/settings_controls.h"
#include "widgets/controls/text_fields.h"

#include <QClipboard>
#include <QFrame>
#include <QJsonObject>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSlider>
#include <QSpinBox>

namespace settings_controls_test {

using namespace doz;

namespace {

// Counts the events of one type that reach an object.
class EventCounter : public QObject {
public:
    // The counter is owned by its parent, while count is borrowed and has to outlive the watched
    // object.
    EventCounter(QObject *parent, QEvent::Type type, int *count) : QObject(parent), _type(type), _count(count) {}
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == _type)
            ++*_count;
        // False passes the event on, so counting does not change what the watched object receives.
        return false;
    }

private:
    QEvent::Type _type;
    int *_count;
};

// Two UTF-16 units but one code point, which is the difference the about limit is tested on.
const QString kGrin = QString::fromUcs4(U"\U0001F600");

// A failure that is no server error. (Kept free of parameters: GCC mishandles the parameters of a
// coroutine that throws before it first suspends.)
QCoro::Task<> failing(const char *what)
{
    throw std::runtime_error(what);
    // Not reached, but its presence makes the function a coroutine. The exception is therefore
    // kept in the returned task and thrown where the task is awaited, not at the call.
    co_return;
}

class SettingsControlsTest : public doz::test::PanelTest {
protected:
    void SetUp() override
    {
        PanelTest::SetUp();
        // Comes after the base set-up, which has to have run before state is used. Tests below
        // read state->user() without a check and rely on this account.
        state->setUser(doz::test::account(42));
    }
    // Gives an empty string when no notice is up, so tests can compare the text without a null
    // check.
    QString notice() const { return TopNotice::current() ? TopNotice::current()->message() : QString(); }
    // False for a disabled button and also when no button has this key.
    bool enabled(const QString &key) const
    {
        auto *button = find<QAbstractButton>(key);
        return button && button->isEnabled();
    }
    // A hidden label reads as empty, whatever text it still holds. Waiting for a non-empty error
    // label therefore waits until the error is really on screen.
    QString label(const QString &key) const
    {
        auto *shown = find<QLabel>(key);
        return shown && shown->isVisible() ? shown->text() : QString();
    }
    void typeLine(const QString &key, const QString &text)
    {
        auto *line = find<QLineEdit>(key);
        // A fatal failure leaves this helper alone and the calling test goes on. ASSERT also needs
        // a function that returns void, which is why the helper gives nothing back.
        ASSERT_TRUE(line) << key.toStdString();
        line->setFocus();
        // Inserts at the caret without key events, so Vietnamese letters need no key mapping.
        line->insert(text);
    }
    QPlainTextEdit *aboutField() const { return find<QPlainTextEdit>("about-field"); }
    void waitIdle()
    {
        ASSERT_TRUE(doz::test::spinUntil([&] { return server.stalledCount() == 0; }));
        for (int i = 0; i < 5; ++i)
            doz::test::spinOnce();
    }
};

} // namespace

// ------------------------------------------------------------------------------------- about

TEST_F(SettingsControlsTest, TheAboutFieldRefusesThe141stCodePointAndCountsAnEmojiAsOne)
{
    auto *tile = new AboutTile(*state, base);
    tile->show();
    QTest::mouseClick(tile, Qt::LeftButton);
    ASSERT_TRUE(aboutField());
    EXPECT_TRUE(aboutField()->hasFocus());
    // 139 letters and one emoji are 140 code points but 141 UTF-16 units. A limit that counted
    // units would refuse the emoji, and the counter would not reach 140/140 in this way.
    aboutField()->insertPlainText(QString(139, 'a'));
    aboutField()->insertPlainText(kGrin);
    EXPECT_EQ(label("about-field-counter"), "140/140");
    QTest::keyClick(aboutField(), Qt::Key_B);
    EXPECT_EQ(aboutField()->toPlainText(), QString(139, 'a') + kGrin);
    EXPECT_EQ(label("about-field-counter"), "140/140");
    // Unlike the password dialog, this one drops a typed text on Escape without asking.
    escape(); // closes without saving
    EXPECT_FALSE(openDialog());
    settle();
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(SettingsControlsTest, SpacesAloneAreSentAsTypedAndTheAccountTakesTheStoredText)
{
    // The answer repeats the three spaces, so a trim on the way out would show in the request and
    // a trim on the way in would show in the account.
    server.on("PUT", "/api/v1/me/about").json(200, QJsonObject{{"about", "   "}});
    auto *tile = new AboutTile(*state, base);
    tile->show();
    QTest::mouseClick(tile, Qt::LeftButton);
    aboutField()->insertPlainText("   ");
    click("about-save");
    ASSERT_TRUE(server.waitForRequests(1));
    EXPECT_EQ(server.last().json().toObject().value("about").toString(), "   ");
    // The dialog closes after the answer has been handled, so the account is read once it is gone.
    ASSERT_TRUE(doz::test::spinUntil([&] { return !openDialog(); }));
    EXPECT_EQ(state->user()->about, "   ");
    settle();
}

TEST_F(SettingsControlsTest, AboutFailuresStayInTheDialogWithTheirTexts)
{
    struct Case {
        const char *name;
        std::function<void()> arrange;
        QString error;
    };
    // The refusal carries a text of its own, which is shown word for word. A dropped connection
    // has none and gets the fixed connection text.
    const QList<Case> cases{
        {"refusal",
         [&] {
             server.replace("PUT", "/api/v1/me/about").json(400, QJsonObject{{"error", "Nội dung không hợp lệ."}});
         },
         "Nội dung không hợp lệ."},
        {"no connection", [&] { server.replace("PUT", "/api/v1/me/about").reset(); }, "Không kết nối được máy chủ."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        // Puts the old text back for this round, so the check after the failure proves that the
        // failed save left the account alone.
        state->setUser(state->user()->withAbout("Cũ"));
        DialogRoute *route = AboutDialog::open(base, "Cũ",
                                               [this](QString text) { return state->accounts().saveAbout(text); });
        // Goes in at the caret, which stands after the opening text: "Cũ" and " mới" make "Cũ
        // mới".
        aboutField()->insertPlainText(" mới");
        click("about-save");
        // Read before the answer is waited for: while a save runs, neither saving again nor
        // cancelling is offered.
        EXPECT_FALSE(enabled("about-save"));
        EXPECT_FALSE(enabled("about-cancel"));
        ASSERT_TRUE(doz::test::spinUntil([&] { return !label("about-error").isEmpty(); }));
        EXPECT_EQ(label("about-error"), c.error);
        EXPECT_TRUE(route->isOpen());
        EXPECT_EQ(aboutField()->toPlainText(), "Cũ mới"); // the text is kept
        EXPECT_TRUE(enabled("about-save"));
        EXPECT_EQ(state->user()->about, "Cũ");
        route->pop();
        settle();
    }
}

TEST_F(SettingsControlsTest, AnyOtherAboutFailureSaysTheConnectionTextAndCancelClosesWithoutSaving)
{
    int calls = 0;
    // The saver is a parameter of the dialog, so a failure that does not come from the server can
    // be put in its place. Its own message, "disk", does not reach the label.
    DialogRoute *route = AboutDialog::open(base, "", [&](QString) {
        ++calls;
        return failing("disk");
    });
    // The text is still the empty one the dialog opened with, and the saver is called all the
    // same. The count of 1 at the end covers this click and shows that Cancel made no call.
    click("about-save");
    ASSERT_TRUE(doz::test::spinUntil([&] { return !label("about-error").isEmpty(); }));
    EXPECT_EQ(label("about-error"), "Không kết nối được máy chủ.");
    click("about-cancel");
    EXPECT_FALSE(route->isOpen());
    EXPECT_EQ(calls, 1);
    settle();
}

// ---------------------------------------------------------------------------------- password

TEST_F(SettingsControlsTest, PasswordInputErrorsSendNothing)
{
    struct Case {
        const char *next;
        const char *again;
        const char *error;
    };
    // The length is tested before the match: the second pair is both too short and different, and
    // gets the length text. Seven characters are one too few, while the third pair has eight and
    // so reaches the comparison.
    const QList<Case> cases{
        {"1234567", "1234567", "Mật khẩu mới cần ít nhất 8 ký tự."},
        {"1234567", "khác hẳn", "Mật khẩu mới cần ít nhất 8 ký tự."},
        {"12345678", "12345679", "Hai lần nhập mật khẩu mới không khớp."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.next);
        DialogRoute *route = ChangePasswordDialog::open(base, *state);
        typeLine("pw-current", "cũ-cũ-cũ");
        typeLine("pw-new", c.next);
        typeLine("pw-again", c.again);
        click("pw-save");
        doz::test::spinOnce();
        EXPECT_EQ(label("pw-error"), c.error);
        EXPECT_TRUE(route->isOpen());
        route->pop();
        settle();
    }
    // Checked after the loop, so it covers all three rounds: input errors are found before
    // anything is sent.
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(SettingsControlsTest, AWrongCurrentPasswordShowsTheServerTextAndEnablesTheButtonsAgain)
{
    // The answer is ready but held back until release(), which leaves time to look at the dialog
    // while it is busy.
    server.on("POST", "/api/v1/password")
        .stall(doz::test::Reply::json(400, QJsonObject{{"error", "Mật khẩu hiện tại không đúng."}}));
    DialogRoute *route = ChangePasswordDialog::open(base, *state);
    typeLine("pw-current", "sai-sai-sai");
    typeLine("pw-new", "mới-mới-mới");
    typeLine("pw-again", "mới-mới-mới");
    click("pw-save");
    ASSERT_TRUE(server.waitForRequests(1));
    const QJsonObject sent = server.last().json().toObject();
    EXPECT_EQ(sent.value("current").toString(), "sai-sai-sai");
    EXPECT_EQ(sent.value("new").toString(), "mới-mới-mới");
    EXPECT_FALSE(enabled("pw-save"));
    EXPECT_FALSE(enabled("pw-cancel"));
    escape(); // refused while busy
    EXPECT_TRUE(route->isOpen());
    // While busy, Escape does not even bring up the question about dropping the typed texts,
    // though all three fields are filled.
    EXPECT_FALSE(find<ConfirmDialog>("confirm-dialog"));
    server.release();
    ASSERT_TRUE(doz::test::spinUntil([&] { return !label("pw-error").isEmpty(); }));
    EXPECT_EQ(label("pw-error"), "Mật khẩu hiện tại không đúng.");
    EXPECT_TRUE(enabled("pw-save"));
    EXPECT_TRUE(enabled("pw-cancel"));
    route->pop();
    settle();
}

TEST_F(SettingsControlsTest, AChangedPasswordClosesWithTrue)
{
    server.on("POST", "/api/v1/password").json(200, QJsonObject());
    // A QCoro task starts running at the call, so the dialog is already up when the lines below
    // type into it. The task is kept and awaited at the end for its result.
    auto run = ChangePasswordDialog::run(base, *state);
    typeLine("pw-current", "cũ-cũ-cũ");
    typeLine("pw-new", "12345678");
    typeLine("pw-again", "12345678");
    click("pw-save");
    EXPECT_TRUE(doz::test::await(std::move(run)));
    EXPECT_FALSE(openDialog());
    settle();
}

TEST_F(SettingsControlsTest, AFailureOtherThanTheServersClearsBusyWithTheUnexpectedText)
{
    // The third argument stands in for the call that changes the password. QPointer is used
    // because the route may be deleted once it closes, and the wait at the end accepts either a
    // null pointer or a closed route.
    QPointer<DialogRoute> route = ChangePasswordDialog::open(base, *state,
                                                             [](QString, QString) { return failing("keychain"); });
    typeLine("pw-current", "cũ-cũ-cũ");
    typeLine("pw-new", "12345678");
    typeLine("pw-again", "12345678");
    click("pw-save");
    ASSERT_TRUE(doz::test::spinUntil([&] { return !label("pw-error").isEmpty(); }));
    EXPECT_EQ(label("pw-error"), "Có lỗi ngoài dự kiến, anh/chị thử lại.");
    EXPECT_TRUE(enabled("pw-save"));
    EXPECT_TRUE(enabled("pw-cancel"));
    // No longer stuck: Escape asks about the typed texts, and "Bỏ" closes.
    escape();
    // Lets the question come up before its button is clicked.
    doz::test::spinOnce();
    click("confirm-ok");
    ASSERT_TRUE(doz::test::spinUntil([&] { return !route || !route->isOpen(); }));
    settle();
}

TEST_F(SettingsControlsTest, EscapeClosesAnEmptyDialogAtOnceAndAsksBeforeDroppingTypedTexts)
{
    auto empty = ChangePasswordDialog::run(base, *state);
    escape();
    // False means that the password was not changed. Dropping typed texts further down ends in the
    // same result.
    EXPECT_FALSE(doz::test::await(std::move(empty)));
    EXPECT_FALSE(openDialog());
    settle();

    auto typed = ChangePasswordDialog::run(base, *state);
    // One filled field out of three is enough to make Escape ask.
    typeLine("pw-new", "nửa chừng");
    escape();
    doz::test::spinOnce();
    auto *question = find<ConfirmDialog>("confirm-dialog");
    ASSERT_TRUE(question);
    EXPECT_EQ(find<QLabel>("confirm-title")->text(), "Bỏ thay đổi?");
    EXPECT_EQ(find<QAbstractButton>("confirm-ok")->text(), "Bỏ");
    EXPECT_EQ(find<QAbstractButton>("confirm-cancel")->text(), "Ở lại");
    click("confirm-cancel");
    settle();
    // Staying closes the question alone. The dialog is still open with its text, and the task in
    // typed is still waiting.
    ASSERT_TRUE(openDialog());
    EXPECT_EQ(find<QLineEdit>("pw-new")->text(), "nửa chừng");

    // A click outside the card is refused the same way: it asks.
    QTest::mouseClick(openDialog(), Qt::LeftButton, {}, QPoint(5, 5));
    doz::test::spinOnce();
    ASSERT_TRUE(find<ConfirmDialog>("confirm-dialog"));
    click("confirm-ok");
    // The same task outlived the first question and ends now that the second one was answered with
    // "Bỏ".
    EXPECT_FALSE(doz::test::await(std::move(typed)));
    EXPECT_FALSE(openDialog());
    settle();
}

// ------------------------------------------------------------------------ slider and time chip

TEST_F(SettingsControlsTest, TheSliderWritesTheReleasedValueRoundedToAHundredAndNothingAtItsStart)
{
    QList<int> written;
    auto *slider = new SilenceSlider(1200, base);
    // Collects the reported values in order, so a report too many shows up as an extra entry.
    QObject::connect(slider, &SilenceSlider::changeRequested, [&](int ms) { written << ms; });
    slider->show();
    EXPECT_EQ(slider->labelText(), "Ngừng nói 1,2 giây là gửi");
    QSlider *bar = slider->slider();
    // Setting the slider down and up again stands for press and release, so the label can be read
    // in the middle of the drag.
    bar->setSliderDown(true);
    // 1840 rounds to 1800, which the label shows as 1,8 during the drag and which is reported on
    // release.
    bar->setSliderPosition(1840);
    EXPECT_EQ(slider->labelText(), "Ngừng nói 1,8 giây là gửi");
    bar->setSliderDown(false);
    EXPECT_EQ(written, QList<int>({1800}));
    EXPECT_EQ(slider->labelText(), "Ngừng nói 1,2 giây là gửi"); // the stored value until the answer
    // Plays the owner's part: the stored value changes here, not through the release.
    slider->setValueMs(1800);
    EXPECT_EQ(slider->labelText(), "Ngừng nói 1,8 giây là gửi");

    bar->setSliderDown(true);
    // 1760 rounds to 1800, the value already stored, so the release reports nothing.
    bar->setSliderPosition(1760); // rounds back to where it started
    bar->setSliderDown(false);
    EXPECT_EQ(written, QList<int>({1800}));

    // A keyboard step is a drag that ends at once.
    bar->setFocus();
    QTest::keyClick(bar, Qt::Key_Right);
    doz::test::spinOnce();
    // The key moves on from the stored 1800 and is reported at once, with no release to wait for.
    EXPECT_EQ(written, QList<int>({1800, 1900}));
}

TEST(SilenceSeconds, OneDecimalWithACommaInVietnamese)
{
    EXPECT_EQ(silenceSeconds(1200), "1,2 giây");
    // A value under one second keeps its leading zero.
    EXPECT_EQ(silenceSeconds(600), "0,6 giây");
    EXPECT_EQ(doz::trf("Ngừng nói {s} là gửi", {{"s", silenceSeconds(1200)}}), "Ngừng nói 1,2 giây là gửi");
}

TEST_F(SettingsControlsTest, TheChipWritesThePickedTimeWithTwoDigitsAndABadValueOpensNothing)
{
    QStringList written;
    auto *chip = new TimeChip("Từ", "22:30", base);
    QObject::connect(chip, &TimeChip::changeRequested, [&](const QString &value) { written << value; });
    chip->show();
    EXPECT_EQ(chip->toolTip(), "Từ");
    QTest::mouseClick(chip, Qt::LeftButton);
    ASSERT_TRUE(find<TimePicker>("time-picker"));
    EXPECT_EQ(find<QSpinBox>("time-picker-hour")->value(), 22);
    EXPECT_EQ(find<QSpinBox>("time-picker-minute")->value(), 30);
    EXPECT_EQ(find<TimePicker>("time-picker")->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(find<QLabel>("time-picker-title")->text(), "Từ");
    find<QSpinBox>("time-picker-hour")->setValue(7);
    find<QSpinBox>("time-picker-minute")->setValue(5);
    EXPECT_EQ(find<QSpinBox>("time-picker-minute")->text(), "05");
    click("time-picker-ok");
    ASSERT_TRUE(doz::test::spinUntil([&] { return !written.isEmpty(); }));
    // Hour 7 and minute 5 are padded to the same form the chip was given, HH:MM.
    EXPECT_EQ(written, QStringList({"07:05"}));
    settle();

    // "7h" does not read as hours and minutes, so the click opens no picker and the list of
    // written values stays at one entry.
    chip->setValue("7h");
    QTest::mouseClick(chip, Qt::LeftButton);
    doz::test::spinOnce();
    EXPECT_FALSE(openDialog());
    EXPECT_EQ(written.size(), 1);
}

// ------------------------------------------------------------------------------- copyable id

TEST_F(SettingsControlsTest, APressNearTheIdInsideTheRegionCopiesItAndOutsideNever)
{
    // A known text in the clipboard makes it visible later whether a press copied anything.
    QGuiApplication::clipboard()->setText("trước");
    auto *card = new QFrame;
    card->setObjectName("account-card");
    card->setFixedSize(360, 120);
    int cardPresses = 0;
    // Qt runs the filter installed last first. This one is installed before the region is made, so
    // it counts the presses that later filters on the card let through.
    card->installEventFilter(new EventCounter(card, QEvent::MouseButtonPress, &cardPresses));
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(16, 16, 16, 16);
    column->addWidget(new QLabel("An Nguyễn", card));
    auto *id = new CopyableId(42, card);
    column->addWidget(id);
    column->addStretch(1);
    auto *region = new CopyableIdHitRegion(card, base);
    auto *outside = new QFrame(base);
    outside->setGeometry(0, 200, 360, 60);
    region->setGeometry(0, 0, 360, 120);
    region->show();
    outside->show();
    // The layout has to be applied first, or the position of the id measured below would not be
    // its real one.
    QCoreApplication::processEvents();
    EXPECT_EQ(id->ink()->toolTip(), "Bấm để chép ID");

    const QRect ink(id->ink()->mapTo(card, QPoint(0, 0)), id->ink()->size());
    // 10 px below the visible id is still inside its hit area, so the press copies although it
    // misses the text itself.
    QTest::mouseClick(card, Qt::LeftButton, {}, QPoint(ink.center().x(), ink.bottom() + 10));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "42");
    EXPECT_EQ(notice(), "Đã chép ID");
    EXPECT_EQ(cardPresses, 0); // the press went to the id, not the card

    TopNotice::clear();
    // Both traces of the first copy are wiped, so the checks below can fail if one of the next two
    // presses copies.
    QGuiApplication::clipboard()->setText("trước");
    QTest::mouseClick(card, Qt::LeftButton, {}, QPoint(ink.center().x(), ink.bottom() + 40)); // beyond 44 × 44
    // This press lands on another widget, so the card's count of 1 comes from the press before it.
    QTest::mouseClick(outside, Qt::LeftButton, {}, QPoint(ink.center().x(), 5));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "trước");
    EXPECT_EQ(notice(), "");
    EXPECT_EQ(cardPresses, 1);
}

// ------------------------------------------------------------------------- heading and switch

TEST_F(SettingsControlsTest, TheSwitchShowsTheGivenValueAndOnlyReportsTheClick)
{
    auto *heading = new SectionHeading("Thông báo", base);
    EXPECT_EQ(heading->text(), "THÔNG BÁO");
    EXPECT_EQ(heading->font().pixelSize(), 12);

    QList<bool> asked;
    auto *row = new SwitchRow("set-notifications", QIcon(), "Thông báo", "Khi có tin nhắn mới", false, base);
    QObject::connect(row, &SwitchRow::changeRequested, [&](bool on) { asked << on; });
    row->resize(360, 68);
    row->show();
    QTest::mouseClick(row, Qt::LeftButton);
    // The signal carries the opposite of the value shown: a row that is off asks for true.
    EXPECT_EQ(asked, QList<bool>({true}));
    EXPECT_FALSE(row->value()); // the server's answer sets it, not the click
    // Setting the value from code is not reported: the next check finds two entries, both from
    // clicks.
    row->setValue(true);
    QTest::mouseClick(row, Qt::LeftButton);
    EXPECT_EQ(asked, QList<bool>({true, false}));

    row->setEnabled(false); // nothing to change: disabled, the value still shown
    EXPECT_FALSE(row->isEnabled());
    EXPECT_TRUE(row->value());
    QTest::mouseClick(row, Qt::LeftButton);
    EXPECT_EQ(asked.size(), 2);
}

TEST_F(SettingsControlsTest, TheAboutRowShowsTheTextOrTheHintAndFollowsTheAccount)
{
    auto *tile = new AboutTile(*state, base);
    EXPECT_EQ(tile->subtitle(), "");
    // The account is changed while the same tile stays up, so the new subtitle comes from
    // following the state and not from building the tile again.
    state->setUser(state->user()->withAbout("Thích đọc sách."));
    state->notifyListeners();
    EXPECT_EQ(tile->subtitle(), "Thích đọc sách.");
    EXPECT_EQ(tile->objectName(), "set-about");
}

} // namespace settings_controls_test
