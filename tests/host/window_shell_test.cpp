// The real window as a user meets it: the main window with the root view and the sign-in screen,
// driven by keys and clicks through the window, in both palettes.
#include "accounts/ui/account_card.h"
#include "accounts/ui/auth_screen.h"
#include "main.h"
#include "appearance/doz_palette.h"
#include "appearance/paced.h"
#include "appearance/theme_controller.h"
#include "desktop/mac_bridge.h"
#include "desktop/desktop_presence.h"
#include "engine/clock.h"
#include "host/app_delegate.h"
#include "host/mac_native.h"
#include "host/main_window.h"
#include "host/window_set_up.h"
#include "host/window_manager.h"
#include "l10n/l10n.h"
#include "people/ui/safety.h"
#include "state/accounts_state.h"
#include "state/prefs_state.h"
#include "state/session_state.h"
#include "state/state.h"
#include "support/state_harness.h"
#include "support/test_helpers.h"
#include "widgets/navigator.h"
#include "ui/root_gate.h"
#include "ui/zaz_azid_app.h"
#include "widgets/controls/brand_mark.h"
#include "widgets/controls/buttons.h"
#include "widgets/controls/dialogs.h"
#include "widgets/controls/gradient_button.h"
#include "widgets/controls/text_fields.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

using namespace doz;

namespace {

// Builds one sign-in card's data. The last-used time falls as the id grows, so lower ids count as
// more recent: id 11 gives 989 and id 12 gives 988. Cards made with ids in rising order are
// therefore already listed newest first.
RememberedAccount remembered(qint64 id, const QString &username, const QString &displayName = {})
{
    RememberedAccount account;
    account.userId = id;
    account.username = username;
    account.displayName = displayName;
    account.lastUsedAt = 1000.0 - double(id);
    return account;
}

QColor rgba(QRgb value)
{
    // Keeps the alpha channel of the palette value, which the QColor constructor taking a QRgb
    // would drop. The scrim check below reads alphaF() and would see a fully opaque colour
    // otherwise.
    return QColor::fromRgba(value);
}

// Colours closer than this per channel count as the same (antialiasing, blending).
bool near(const QColor &a, const QColor &b, int slack = 6)
{
    // Each channel is compared alone and the limit is included: with slack 6, reds of 100 and 106
    // match while 100 and 107 do not. Alpha is left out, so a transparent and an opaque colour can
    // count as the same.
    return std::abs(a.red() - b.red()) <= slack && std::abs(a.green() - b.green()) <= slack
           && std::abs(a.blue() - b.blue()) <= slack;
}

// Gives each case its own state, theme controller, hand-driven clock and shown main window. Tests
// act through key(), QTest clicks or a flow function, call settle() to let the result land, then
// look widgets up by object name or sample a grabbed picture. Widgets belong to the current
// window, so pointers to them must not be kept across open().
class ShellTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Must come before open(): with booting still true the root shows the start gate and
        // screen() finds no sign-in screen.
        state->session().booting = false;
        open();
    }
    void TearDown() override
    {
        // The window goes first, while the state and themes its widgets use are still alive. It
        // takes the root view with it, so the raw pointer is cleared next, and the pending
        // deferred deletes are flushed before the members are destroyed.
        window.reset();
        app = nullptr;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // The current palette and the language are read globally, not through this fixture, so a
        // case that changed them would leak into the next one. Dark and Vietnamese are the values
        // each case leaves behind.
        themes.choose(AppTheme::dark);
        setAppLanguage(QStringLiteral("vi"));
        resetPacedClockForTests();
    }

    // A fresh main window over the state, in the language and at the size given.
    void open(QSize size = host::MainWindow::kMinimumSize)
    {
        // Lets a test call open() again after changing the state. The old window and whatever it
        // queued for deletion are gone before the new one is built, so two root views never listen
        // to the state at once.
        window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        window = std::make_unique<host::MainWindow>();
        app = new ZazAzidApp(*state);
        // The window takes ownership of the root view here; app stays as a plain pointer and is
        // valid only until the next window.reset().
        window->setCentralWidget(app);
        window->resize(size);
        window->show();
        window->activateWindow();
        // Keyboard focus needs an active window. Without this wait, keys could be sent before Qt
        // has a focus widget to give them to.
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        settle();
    }
    void settle()
    {
        // One pass is not enough, because handling an event can queue a deletion and a deletion
        // can queue more events. Deferred deletes are sent explicitly, since processEvents()
        // called outside a running loop does not deliver them. The manual clock does not move
        // here, so animations stay where they are.
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); // closed dialogs go
        }
    }
    // Looked up anew on each call because open() replaces the window. It is null when no sign-in
    // screen exists, as under the start gate.
    AuthScreen *screen() const { return window->findChild<AuthScreen *>(); }
    template<typename T = QWidget>
    T *find(const QString &key = {}) const
    {
        // A null key matches a child of any name, so find<ConfirmDialog>() searches by type alone.
        // With several matches Qt returns just one, which is why tests close one dialog before
        // opening another of the same name.
        return window->findChild<T *>(key);
    }
    void key(Qt::Key k)
    {
        // Sent to the native window handle and not to a widget, so Qt picks the receiver by focus
        // as it does for a real key press. That routing is part of what the Escape and Tab tests
        // check.
        QTest::keyClick(window->windowHandle(), k);
        settle();
    }
    // Switches the theme as the settings do and lets the cross-fade finish.
    void choose(const DozPalette *palette)
    {
        // The first settle() lets the switch start its fade. The fade then runs on the manual
        // clock, so the clock has to be pushed past its end before the last settle(); a picture
        // taken earlier could hold blended colours.
        themes.choose(palette->isLight() ? AppTheme::light : AppTheme::dark);
        settle();
        clock.advance(1000);
        settle();
    }
    void setRemembered(const QList<RememberedAccount> &cards)
    {
        // Writes the list directly and so bypasses any notification, which is why the listeners
        // are called by hand. Without that call the screen would keep showing its old view.
        state->accounts()._remembered = cards;
        state->notifyListeners();
        settle();
    }
    QImage picture() const { return window->grab().toImage(); }
    // The colour of a widget's pixel at a point of the widget, as the window shows it.
    QColor pixel(const QImage &image, const QWidget *widget, QPoint at) const
    {
        // Widget positions are logical while the grabbed image holds device pixels. On a display
        // with ratio 2, the point (3, 3) of the window is read at (6, 6) of the image.
        const QPoint p = widget->mapTo(window.get(), at) * image.devicePixelRatio();
        return image.pixelColor(p);
    }

    // The members from here on are initialised in this order and destroyed in reverse, so the
    // order matters: the scoped override refers to the clock, the state refers to the parts and
    // themes, and the window refers to the state.
    ManualClock clock;
    ScopedClock scoped{clock};
    FixedBrightness platform;
    ThemeController themes{std::make_unique<MemoryThemeStore>(), &platform};
    test::StateParts parts;
    std::unique_ptr<AppState> state = [this] {
        // The themes are booted before the state receives them, inside the initialiser, since this
        // runs ahead of SetUp().
        themes.boot();
        return std::make_unique<AppState>(parts.api.get(), &parts.store, &themes);
    }();
    std::unique_ptr<host::MainWindow> window;
    ZazAzidApp *app = nullptr;
};

// ------------------------------------------------------------------------------------ Escape

TEST_F(ShellTest, EscapeUnderAConfirmationAnswersNoAndClosesIt)
{
    // The flow starts now but its answer is still open; it resolves only when the dialog closes.
    // settle() gives the dialog its chance to appear.
    auto answer = confirmInApp(app, QStringLiteral("Quên tài khoản này?"), QStringLiteral("…"), QStringLiteral("Quên"),
                               {.danger = true});
    settle();
    ASSERT_TRUE(popupOnTop());
    key(Qt::Key_Escape);
    EXPECT_FALSE(popupOnTop());
    // Awaiting also proves that Escape finished the flow: a dialog that vanished without answering
    // would leave this waiting.
    EXPECT_FALSE(test::await(std::move(answer)));
}

TEST_F(ShellTest, EscapeUnderTheReportDialogClosesIt)
{
    auto flow = reportFlow(app, *state, std::nullopt, QStringLiteral("Kẻ Xấu"), QStringLiteral("Báo cáo Kẻ Xấu"));
    settle();
    ASSERT_TRUE(find(QStringLiteral("report-dialog")));
    key(Qt::Key_Escape);
    EXPECT_FALSE(popupOnTop());
    test::await(std::move(flow));
}

TEST_F(ShellTest, EscapeWithAPageUnderADialogPopsNothingThenPopsThePage)
{
    // The root page counts as one, so this push makes the depth 2. The dialog then lies on top of
    // a page that a misdirected Escape could pop.
    app->navigator()->push(new QWidget);
    auto answer = confirmInApp(app, QStringLiteral("T"), QStringLiteral("M"), QStringLiteral("OK"));
    settle();
    key(Qt::Key_Escape);
    EXPECT_FALSE(test::await(std::move(answer)));
    EXPECT_EQ(app->navigator()->depth(), 2); // the dialog took the key, the page stays
    key(Qt::Key_Escape);
    EXPECT_EQ(app->navigator()->depth(), 1);
}

TEST_F(ShellTest, EscapeInATextFieldGoesBackOnce)
{
    // Two pushes make the depth 3. One Escape must leave 2; a key handled by both the field and
    // the root, or handled twice, would leave 1.
    app->navigator()->push(new QWidget);
    auto *page = new QWidget;
    auto *field = new QLineEdit(page);
    app->navigator()->push(page);
    settle();
    field->setFocus();
    key(Qt::Key_Escape); // the field does not use it: it reaches the root and pops one page
    EXPECT_EQ(app->navigator()->depth(), 2);
}

// ---------------------------------------------------------------------------------- keyboard

TEST_F(ShellTest, TabFollowsReadingOrderAndReturnPressesTheFocusedButton)
{
    // The first name is repeated at the end to check that Tab wraps from the last link back to the
    // username field. Nine presses are made, one for each entry.
    const QStringList expected{"username",    "password",   "show-password", "remember-me", "submit",
                               "switch-mode", "auth-terms", "auth-privacy",  "username"};
    screen()->setFocus(); // where the screen puts the focus when it opens
    QStringList visited;
    for (int i = 0; i < expected.size(); ++i) {
        key(Qt::Key_Tab);
        visited << QApplication::focusWidget()->objectName();
    }
    EXPECT_EQ(visited, expected);

    // Shift+Tab walks back; Return on the focused "Đăng nhập" submits (the empty fields complain).
    QTest::keyClick(window->windowHandle(), Qt::Key_Backtab, Qt::ShiftModifier);
    // The nine Tabs ended on the username field, so the four steps back go to auth-privacy,
    // auth-terms, switch-mode and submit. They call QTest directly because key() takes no
    // modifier.
    QTest::keyClick(window->windowHandle(), Qt::Key_Backtab, Qt::ShiftModifier);
    QTest::keyClick(window->windowHandle(), Qt::Key_Backtab, Qt::ShiftModifier);
    QTest::keyClick(window->windowHandle(), Qt::Key_Backtab, Qt::ShiftModifier);
    settle();
    ASSERT_EQ(QApplication::focusWidget()->objectName(), QStringLiteral("submit"));
    key(Qt::Key_Return);
    EXPECT_TRUE(find<QLabel>(QStringLiteral("username-error"))->isVisible());
    EXPECT_TRUE(find<QLabel>(QStringLiteral("password-error"))->isVisible());
}

TEST_F(ShellTest, TheFocusedControlDrawsItsRing)
{
    auto *submit = find<GradientButton>(QStringLiteral("submit"));
    auto *link = find<DozButton>(QStringLiteral("switch-mode"));
    // Taken before the focus moves, so the check below can show that the colour at the sampled
    // point comes from the ring and was not there already.
    const QImage before = picture();
    // The focus is given with the reason a real Tab press carries, since widgets can treat
    // keyboard focus differently from a click.
    submit->setFocus(Qt::TabFocusReason);
    settle();
    const QImage withSubmit = picture();
    // A point on the ring at the middle of the top edge, 4 pixels down. The comparisons use a
    // slack of 40 because a thin, antialiased line seldom reaches its pure colour.
    const QPoint ringTop(submit->width() / 2, 4);
    EXPECT_TRUE(near(pixel(withSubmit, submit, ringTop), rgba(DozPalette::current().onTeal), 40));
    EXPECT_FALSE(near(pixel(before, submit, ringTop), rgba(DozPalette::current().onTeal), 40));

    link->setFocus(Qt::TabFocusReason);
    settle();
    const QColor teal = rgba(DozPalette::current().teal);
    EXPECT_TRUE(near(pixel(picture(), link, QPoint(link->width() / 2, 1)), teal, 40));

    key(Qt::Key_Space); // the keyboard's own press flips the mode like a click
    EXPECT_TRUE(screen()->signUpMode());
}

TEST_F(ShellTest, ShowPasswordIsReachedByKeyboard)
{
    auto *eye = find<QAbstractButton>(QStringLiteral("show-password"));
    auto *field = find<QLineEdit>(QStringLiteral("password"));
    field->setFocus();
    key(Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), eye);
    key(Qt::Key_Return);
    // Normal echo mode means the typed characters are shown. The tooltip must change along with
    // it, as the button now offers to hide the password.
    EXPECT_EQ(field->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(eye->toolTip(), doz::tr("Ẩn mật khẩu"));
}

// ------------------------------------------------------------------------------ theme switch

TEST_F(ShellTest, SwitchingThePaletteRepaintsPageCardTextAndFields)
{
    // Remembered accounts bring up the list view in place of the form. One has a display name and
    // one has only a username.
    setRemembered({remembered(11, "an_nguyen", "An Nguyễn"), remembered(12, "binh")});
    // Fetched once and used after both switches, so the theme change has to repaint the existing
    // card; a card rebuilt by the switch would leave this pointer dangling.
    auto *card = find<AccountCard>(QStringLiteral("account-card-11"));
    ASSERT_TRUE(card);
    // The list view, then the form view, each sampled after a switch with the screen shown.
    for (const DozPalette *palette : {&DozPalette::light(), &DozPalette::dark()}) {
        choose(palette);
        const QImage image = picture();
        auto *page = screen();
        auto *authCard = find(QStringLiteral("auth-card"));
        auto *title = card->findChild<QWidget *>(QStringLiteral("account-title"));
        // The sample points avoid text and borders: the window corner for the page, the left
        // padding for the big card, and just under the top edge for the account card. In the
        // palette, ink is the page's ground and text is the colour of the writing.
        EXPECT_TRUE(near(pixel(image, page, QPoint(3, 3)), rgba(palette->ink))) << palette->isLight();
        EXPECT_TRUE(near(pixel(image, authCard, QPoint(10, authCard->height() / 2)), rgba(palette->panelHigh)));
        EXPECT_TRUE(near(pixel(image, card, QPoint(card->width() / 2, 4)), rgba(palette->panel)));
        // The title's darkest (dark palette: lightest) pixel is the palette's text colour.
        const QRect box(title->mapTo(window.get(), QPoint(0, 0)), title->size());
        // Most pixels of the title are background or blended glyph edges, so no fixed point can be
        // trusted to show the text colour. The scan starts from a corner and keeps the pixel
        // furthest towards dark in the light palette, or towards light in the dark one.
        QColor extreme = image.pixelColor(box.topLeft());
        for (int y = box.top(); y <= box.bottom(); ++y)
            for (int x = box.left(); x <= box.right(); ++x) {
                const QColor c = image.pixelColor(x, y);
                if (palette->isLight() ? c.lightness() < extreme.lightness() : c.lightness() > extreme.lightness())
                    extreme = c;
            }
        EXPECT_TRUE(near(extreme, rgba(palette->text), 40)) << extreme.name().toStdString();
    }

    // Leaves the list for the sign-in form, which holds the username field sampled next.
    QTest::mouseClick(find<QAbstractButton>(QStringLiteral("other-account")), Qt::LeftButton);
    settle();
    for (const DozPalette *palette : {&DozPalette::light(), &DozPalette::dark()}) {
        choose(palette);
        auto *field = find<QLineEdit>(QStringLiteral("username"));
        EXPECT_TRUE(
            near(pixel(picture(), field, QPoint(field->width() / 2, field->height() - 6)), rgba(palette->panel)))
            << palette->isLight();
    }
}

// ------------------------------------------------------------------------------ text fits

TEST_F(ShellTest, EveryTextOfTheVietnameseSignUpFormFitsAtTheMinimumSize)
{
    // Guards the premise: if the desktop gave the window a larger size, texts could fit here and
    // still be cut off at the real minimum.
    ASSERT_EQ(window->size(), host::MainWindow::kMinimumSize);
    QTest::mouseClick(find<QAbstractButton>(QStringLiteral("switch-mode")), Qt::LeftButton);
    settle();
    ASSERT_TRUE(screen()->signUpMode());
    // The error box and the fields' messages as well: the longest texts the form shows.
    QTest::mouseClick(find<QAbstractButton>(QStringLiteral("submit")), Qt::LeftButton);
    settle();
    int checked = 0;
    for (QWidget *widget : screen()->findChildren<QWidget *>()) {
        if (!widget->isVisible())
            continue;
        const QString name = widget->objectName();
        // Only labels and buttons with text are measured. A wrapping label may grow in height, so
        // the height needed at its present width is compared; other texts sit on one line and need
        // their full hint width.
        if (auto *label = qobject_cast<QLabel *>(widget); label && !label->text().isEmpty()) {
            ++checked;
            if (label->wordWrap())
                EXPECT_LE(label->heightForWidth(label->width()), label->height()) << label->text().toStdString();
            else
                EXPECT_LE(label->sizeHint().width(), label->width()) << label->text().toStdString();
        } else if (auto *button = qobject_cast<QAbstractButton *>(widget); button && !button->text().isEmpty()) {
            ++checked;
            EXPECT_LE(button->sizeHint().width(), button->width()) << button->text().toStdString();
        }
        // Nothing reaches past the card's right edge or out of the window.
        EXPECT_LE(widget->mapTo(window.get(), QPoint(widget->width(), 0)).x(), window->width()) << name.toStdString();
    }
    // Keeps the test from passing on an empty or hidden form, where the loop would compare
    // nothing.
    EXPECT_GE(checked, 10);
    auto *scroll = find<QScrollArea>(QStringLiteral("auth-scroll"));
    EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible());
}

TEST_F(ShellTest, TheCardStaysPutWhenAnErrorAppears)
{
    open(QSize(900, 800));
    // Read before the error exists. A card centred by its height would move up by half of any
    // growth, so a 30 pixel message would shift it by 15; the top must not change at all.
    const int top = screen()->cardTop();
    QTest::mouseClick(find<QAbstractButton>(QStringLiteral("submit")), Qt::LeftButton);
    settle();
    ASSERT_TRUE(find<QLabel>(QStringLiteral("username-error"))->isVisible());
    EXPECT_EQ(screen()->cardTop(), top);
}

// ---------------------------------------------------------------------------------- dialogs

TEST_F(ShellTest, DialogsAreRoundedPanelsOverThePaletteScrim)
{
    for (const DozPalette *palette : {&DozPalette::light(), &DozPalette::dark()}) {
        choose(palette);
        // The window without the dialog, needed below to work out what the dimmed ground should
        // look like.
        const QImage under = picture();
        auto flow = reportFlow(app, *state, 9, QStringLiteral("Kẻ Xấu"), QStringLiteral("Báo cáo Kẻ Xấu"));
        settle();
        auto *dialog = find<SafetyDialog>(QStringLiteral("report-dialog"));
        ASSERT_TRUE(dialog);
        QWidget *card = dialog->card();
        const QImage image = picture();
        // Inside the card: the panel colour; at its very corner: the dimmed window, not a square.
        EXPECT_TRUE(near(pixel(image, card, QPoint(card->width() / 2, 8)), rgba(palette->panel))) << palette->isLight();
        // The slack is tight at 3 because the dimmed page may come close to the panel colour, and
        // a wider one could mistake a rounded corner for a square one.
        EXPECT_FALSE(near(pixel(image, card, QPoint(1, 1)), rgba(palette->panel), 3));
        // Outside: the window under the palette's scrim.
        QColor scrim = rgba(palette->scrim);
        const QColor ground = pixel(under, window.get(), QPoint(3, 3));
        // Ordinary alpha blending for each channel. A black scrim at alpha 0.5 over a ground of
        // 200 gives 0 * 0.5 + 200 * 0.5 = 100. The cast to int cuts off fractions, which the slack
        // of 8 absorbs.
        const double a = scrim.alphaF();
        const QColor expected(int(scrim.red() * a + ground.red() * (1 - a)),
                              int(scrim.green() * a + ground.green() * (1 - a)),
                              int(scrim.blue() * a + ground.blue() * (1 - a)));
        EXPECT_TRUE(near(pixel(image, window.get(), QPoint(3, 3)), expected, 8));
        // The destructive button's words read at 4.5:1 or better.
        auto *send = find<DozButton>(QStringLiteral("report-send"));
        EXPECT_GE(contrastRatio(send->inkColour(), send->fillColour()), 4.5);
        // The dialog is closed, its flow awaited and its widgets deleted before the next palette,
        // or find() could return the old report-dialog.
        dialog->dismiss();
        test::await(std::move(flow));
        settle();
    }
}

TEST_F(ShellTest, TheConfirmationUsesItsFullTextWidth)
{
    open(QSize(1000, 700));
    auto answer = confirmInApp(app, QStringLiteral("Quên tài khoản này?"),
                               QStringLiteral("Thẻ của @an_nguyen và đăng nhập nhanh trên máy này sẽ bị xoá. Tài khoản "
                                              "vẫn còn, đăng nhập lại bằng mật khẩu lúc nào cũng được."),
                               QStringLiteral("Quên"), {.danger = true});
    settle();
    auto *dialog = find<ConfirmDialog>();
    ASSERT_TRUE(dialog);
    EXPECT_GE(dialog->card()->width(), 420 + 48);
    auto *ok = find<DozButton>(QStringLiteral("confirm-ok"));
    EXPECT_GE(contrastRatio(ok->inkColour(), ok->fillColour()), 4.5);
    dialog->dismiss();
    // Ends the flow while the window it was opened in still exists; TearDown destroys that window.
    test::await(std::move(answer));
}

// ------------------------------------------------------------------------------ the window

TEST_F(ShellTest, WindowHasTheMarkAMinimumAndAStartSizeOnTheScreen)
{
    // The icon the App gives the window draws the mark at the size a desktop asks for.
    const QIcon icon = host::appIcon();
    EXPECT_FALSE(icon.isNull());
    // QImage equality also depends on the format, so the icon's picture is converted to the same
    // format as the drawn mark first.
    EXPECT_EQ(icon.pixmap(QSize(64, 64)).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied),
              BrandMark::render(64));
    EXPECT_EQ(window->minimumSize(), host::MainWindow::kMinimumSize);
    // Covers the three outcomes: a large screen gets the preferred size, a smaller one gets its
    // own size less 32 in width and 40 in height (1024 x 600 becomes 992 x 560), and a tiny one
    // still gets the minimum size.
    EXPECT_EQ(host::MainWindow::startSize(QRect(0, 0, 1920, 1080)), host::MainWindow::kStartSize);
    EXPECT_EQ(host::MainWindow::startSize(QRect(0, 0, 1024, 600)), QSize(992, 560));
    EXPECT_EQ(host::MainWindow::startSize(QRect(0, 0, 300, 300)), host::MainWindow::kMinimumSize);

    // The launcher's icon file is the same mark.
    QImage shipped(QStringLiteral(DOZ_SOURCE_DIR "/assets/icons/doz-chat.png"));
    const QImage drawn = BrandMark::render(256);
    QDir().mkpath(QStringLiteral(DOZ_BINARY_DIR "/review"));
    // Saved before the comparisons, so the drawn mark can be looked at even when they fail.
    drawn.save(QStringLiteral(DOZ_BINARY_DIR "/review/window-icon-256.png"));
    // A file that cannot be loaded gives a null image of size 0 x 0, so the test stops here before
    // any pixel is read.
    ASSERT_EQ(shipped.size(), drawn.size());
    shipped = shipped.convertToFormat(drawn.format());
    int differing = 0;
    // Every fourth pixel in both directions gives 64 * 64 = 4096 samples. Fewer than 40 may
    // differ, which is under one percent and leaves room for small differences along edges.
    for (int y = 0; y < 256; y += 4)
        for (int x = 0; x < 256; x += 4)
            differing += !near(shipped.pixelColor(x, y), drawn.pixelColor(x, y), 8);
    EXPECT_LT(differing, 40);
}

TEST_F(ShellTest, TheStartGateShowsTheMarkAboveItsLine)
{
    // SetUp already opened a window with booting false, so the flag is raised and the window built
    // again to start at the gate.
    state->session().booting = true;
    open();
    auto *mark = find(QStringLiteral("brand-mark"));
    auto *line = find<QLabel>(QStringLiteral("gate-reconnecting"));
    ASSERT_TRUE(mark && line);
    EXPECT_EQ(mark->size(), QSize(72, 72));
    // Compares the mark's bottom edge with the line's top edge, both in window coordinates, so
    // even an overlap of the two fails.
    EXPECT_LT(mark->mapTo(window.get(), QPoint(0, mark->height())).y(), line->mapTo(window.get(), QPoint()).y());
    // The mark is painted (not an empty box): its middle is not the page colour.
    EXPECT_FALSE(near(pixel(picture(), mark, QPoint(36, 36)), rgba(DozPalette::current().ink), 3));
}

// Runs without the fixture, as it wires its own window, manager, presence and delegate and needs
// the application's real event loop. Closing the window emits quitRequested, the delegate ends the
// loop, and the exit code tells a proper quit from a timeout.
TEST(WindowClose, ClosingTheWindowOnTheSignInScreenQuitsWithZero)
{
    host::MainWindow window;
    host::WindowManager manager(&window);
    MacBridge bridge;
    DesktopPresence presence;
    presence.setBridge(&bridge);
    bindWindowPresence(presence, &manager);
    host::AppDelegate delegate(host::MacNative::shared());
    QObject::connect(&window, &host::MainWindow::quitRequested, &delegate, &host::AppDelegate::requestQuit);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    // The delegate's own ending: QCoreApplication::exit(0), which ends the application's loop with
    // 0. The application's loop, not a nested one: only its end clears the exit for later cases.
    QTimer bound;
    // If the close never leads to a quit, this ends the loop after five seconds with code 1, so
    // the test fails and does not hang.
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    bound.start(5000);
    // Queued so that the close happens once exec() is running; an exit requested before the loop
    // starts has no effect.
    QTimer::singleShot(0, &window, [&] { window.close(); });
    const int code = QCoreApplication::exec();
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(delegate.quitReady());
    resetPacedClockForTests();
    // After the application's exit every event loop started later ends at once, until the
    // application's own loop has run again: run it for one pass so later cases get working loops.
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    QCoreApplication::exec();
}

TEST(WindowPresenceClock, AHiddenWindowStopsTheSpinner)
{
    // Clears what earlier cases left in the shared paced clock before the manual one is installed.
    resetPacedClockForTests();
    ManualClock clock;
    ScopedClock scoped(clock);
    MacBridge bridge;
    DesktopPresence presence;
    presence.setBridge(&bridge);
    bindWindowPresence(presence, nullptr);

    QWidget window;
    auto *button = new GradientButton(QStringLiteral("Đăng nhập"), &window);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    button->setBusy(true);
    // The check counts wake-ups of the clock, not drawn frames: a spinner that went on waking up
    // while hidden would be noticed even if it painted nothing.
    quint64 before = clock.fired();
    clock.advance(1000);
    EXPECT_GT(clock.fired(), before); // the ring turns

    presence.hiddenByProgram();
    before = clock.fired();
    // Ten times the span used while visible, so that even a slowed-down timer would have fired at
    // least once.
    clock.advance(10'000);
    EXPECT_EQ(clock.fired(), before); // not one wake-up while hidden

    presence.shown();
    before = clock.fired();
    clock.advance(1000);
    EXPECT_GT(clock.fired(), before);
    // Stops the ring while the clock and the presence still exist, and then clears the shared
    // paced clock for the cases that follow.
    button->setBusy(false);
    resetPacedClockForTests();
}

} // namespace

namespace {

// Pictures of the real window for a person to look at; nothing is compared. Every view of the
// sign-in screen and every safety dialog, in both languages and both palettes.
TEST_F(ShellTest, PicturesOfTheWindowForReview)
{
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/window");
    QDir().mkpath(folder);
    // Names carry the view, language and palette, as in signin-vi-dark.png, so no round overwrites
    // another. Passing false for wait skips settle(), which could otherwise let a pending answer
    // arrive before the picture is taken.
    auto save = [&](const QString &name, const DozPalette *palette, bool wait = true) {
        if (wait)
            settle();
        const QString path =
            QStringLiteral("%1/%2-%3-%4.png").arg(folder, name, appLanguage(), palette->isLight() ? "light" : "dark");
        EXPECT_TRUE(window->grab().save(path)) << path.toStdString();
    };
    // Settles before the click as well, so a button in a dialog that was only just requested
    // exists by the time it is looked up.
    auto click = [&](const QString &key) {
        settle();
        QTest::mouseClick(find<QAbstractButton>(key), Qt::LeftButton);
        settle();
    };
    // Two languages and two palettes make four rounds of eleven pictures each, 44 in all.
    for (const QString &language : {QStringLiteral("vi"), QStringLiteral("en")}) {
        for (const DozPalette *palette : {&DozPalette::dark(), &DozPalette::light()}) {
            setAppLanguage(language);
            state->preferences().setLanguageCopy(language); // the language in force at every change
            // The previous round ends with three cards and both notes set. They are cleared before
            // open(), or the new window would start on the list and not on the sign-in form.
            state->accounts()._remembered.clear();
            state->session()._sessionEnded = false;
            state->session()._keychainProblem.clear();
            choose(palette);
            open(QSize(900, 760));
            save("signin", palette);
            click("switch-mode");
            save("signup", palette);
            click("submit");
            save("signup-errors", palette);
            click("switch-mode");
            find<QLineEdit>(QStringLiteral("username"))->setText(QStringLiteral("an_nguyen"));
            find<QLineEdit>(QStringLiteral("password"))->setText(QStringLiteral("mat-khau-dai"));
            // Does not use click(), because its closing settle() could process the reply and the
            // busy state would be gone before the picture.
            QTest::mouseClick(find<QAbstractButton>(QStringLiteral("submit")), Qt::LeftButton);
            save("signin-busy", palette, false); // before the answer comes
            test::spinUntil([&] { return !screen()->busy(); });
            save("signin-server-error", palette);
            // A sign-in starts a new session, which forgets the language copy: give it back.
            state->preferences().setLanguageCopy(language);
            setAppLanguage(language);

            // Set without notifying anyone; the window opened next is built from the state and
            // picks both up.
            state->session()._keychainProblem = QStringLiteral("read");
            state->session()._sessionEnded = true;
            open(QSize(900, 760));
            setRemembered({remembered(11, "an_nguyen", "An Nguyễn"), remembered(12, "binh"),
                           remembered(13, "chi_tran", "Chi Trần")});
            save("list-notes", palette);
            QTest::mouseClick(find(QStringLiteral("account-card-11")), Qt::LeftButton, {}, QPoint(120, 20));
            save("card", palette);

            auto forget = confirmInApp(app, doz::tr("Quên tài khoản này?"),
                                       doz::trf("Thẻ của @{name} và đăng nhập nhanh trên máy này sẽ bị xoá. Tài khoản "
                                                "vẫn còn, đăng nhập lại bằng mật khẩu lúc nào cũng được.",
                                                {{QStringLiteral("name"), QStringLiteral("an_nguyen")}}),
                                       doz::tr("Quên"), {.danger = true});
            // save() settles first, which is what brings the dialog up; the lookup on the next
            // line relies on it being there.
            save("dialog-forget", palette);
            find<ConfirmDialog>()->dismiss();
            test::await(std::move(forget));

            auto report = reportFlow(app, *state, 9, QStringLiteral("Kẻ Xấu"),
                                     doz::trf("Báo cáo {name}", {{QStringLiteral("name"), QStringLiteral("Kẻ Xấu")}}));
            click("reason-spam");
            save("dialog-report", palette);
            find<SafetyDialog>(QStringLiteral("report-dialog"))->dismiss();
            test::await(std::move(report));

            auto block = toggleBlock(app, *state, 9, false, QStringLiteral("Kẻ Xấu"), true);
            save("dialog-block", palette);
            find<ConfirmDialog>()->dismiss();
            test::await(std::move(block));

            // The flow is only opened, pictured and dismissed. Awaiting it, as with the dialogs
            // above, makes sure it has ended before the next round replaces the window.
            auto deletion = deleteAccountFlow(app, *state);
            save("dialog-delete", palette);
            find<SafetyDialog>(QStringLiteral("delete-dialog"))->dismiss();
            test::await(std::move(deletion));
        }
    }
}

} // namespace
