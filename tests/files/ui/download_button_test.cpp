// The download button and the download ring against a progress holder: what each phase shows,
// what a tap does, the cancel confirmation of large files, and the check mark's two seconds.

#include "appearance/doz_palette.h"
#include "appearance/paced.h"
#include "controls/fixture.h"
#include "l10n/l10n.h"
#include "state/state.h"
#include "support/test_helpers.h"
#include "files/ui/download_button.h"

#include <QAbstractButton>
#include <QDir>
#include <QLabel>
#include <QPainter>
#include <QTest>

#include <gtest/gtest.h>

namespace doz::test {
namespace {

constexpr qint64 kMiB = 1'048'576;

DownloadProgress progress(DownloadPhase phase, qint64 received = 0, qint64 total = 0)
{
    return DownloadProgress{.phase = phase, .received = received, .total = total};
}

class DownloadButtonTest : public WindowTest {
protected:
    // Builds a shown button whose two signals feed the counters, so tests can tell a download
    // request from a cancel request. The window is its parent and owns it.
    DownloadButton *button(ValueNotifier<DownloadProgress> *holder, qint64 size)
    {
        auto *made = new DownloadButton(holder, size, window.get());
        QObject::connect(made, &DownloadButton::downloadAsked, [this] { ++downloads; });
        QObject::connect(made, &DownloadButton::cancelAsked, [this] { ++cancels; });
        made->move(20, 20);
        made->show();
        return made;
    }
    QWidget *dialog() const { return window->findChild<QWidget *>("confirm-dialog"); }
    // Gives an empty string when no dialog is open or the label is missing, so a failed lookup
    // shows as a text mismatch and not as a crash.
    QString dialogText(const char *name) const
    {
        auto *label = dialog() ? dialog()->findChild<QLabel *>(name) : nullptr;
        return label ? label->text() : QString();
    }
    QString buttonText(const char *name) const
    {
        auto *b = dialog() ? dialog()->findChild<QAbstractButton *>(name) : nullptr;
        return b ? b->text() : QString();
    }
    // Answers the open dialog and clears it away: click, wait until the button no longer counts as
    // confirming, move the clock on by 1000 ms and deliver the pending deletes. Without the last
    // steps the old dialog could still be found by name when the next tap is checked.
    void answer(DownloadButton *button, const char *name)
    {
        QWidget *open = dialog();
        ASSERT_TRUE(open);
        auto *b = open->findChild<QAbstractButton *>(name);
        ASSERT_TRUE(b);
        b->click();
        ASSERT_TRUE(spinUntil([button] { return !button->confirming(); }));
        clock.advance(1000);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    ValueNotifier<DownloadProgress> holder{progress(DownloadPhase::cancelled)};
    int downloads = 0;
    int cancels = 0;
};

TEST_F(DownloadButtonTest, WithoutAHolderItOffersTheDownload)
{
    // A null holder is allowed and reads as idle, so the button needs no progress object before a
    // first download.
    DownloadButton *b = button(nullptr, 10 * kMiB);
    EXPECT_EQ(b->size(), QSize(36, 36));
    EXPECT_FALSE(b->active());
    EXPECT_FALSE(b->showsCheck());
    EXPECT_EQ(b->label(), "Tải xuống");
    EXPECT_EQ(b->toolTip(), "Tải xuống");
    QTest::mouseClick(b, Qt::LeftButton, {}, QPoint(18, 18));
    EXPECT_EQ(downloads, 1);
    EXPECT_EQ(cancels, 0);
}

TEST_F(DownloadButtonTest, WaitingTurnsWithoutAPercentAndASmallFileCancelsAtOnce)
{
    holder.setValue(progress(DownloadPhase::waiting));
    // 10 MiB is below the size that needs a confirmation, so the tap below cancels without a
    // dialog.
    DownloadButton *b = button(&holder, 10 * kMiB);
    EXPECT_TRUE(b->active());
    EXPECT_TRUE(b->waiting());
    EXPECT_EQ(b->toolTip(), "Đang chờ");
    EXPECT_EQ(b->label(), "Huỷ tải");
    EXPECT_EQ(b->percentText(), "");
    b->tap();
    EXPECT_EQ(cancels, 1);
    EXPECT_EQ(dialog(), nullptr);
}

TEST_F(DownloadButtonTest, ALargeDownloadAsksBeforeItCancels)
{
    // 37.4 % of 209,715,200 bytes is 78,433,484.8, rounded to 78,433,485. The button shows that as
    // "37%", and the dialog's message repeats the number.
    holder.setValue(progress(DownloadPhase::running, std::llround(200 * kMiB * 0.374), 200 * kMiB));
    DownloadButton *b = button(&holder, 200 * kMiB);
    EXPECT_EQ(b->percentText(), "37%");
    EXPECT_EQ(b->toolTip(), "Huỷ tải");

    // Kept: nothing is cancelled.
    b->tap();
    ASSERT_TRUE(dialog());
    EXPECT_EQ(dialogText("confirm-title"), "Huỷ tải?");
    EXPECT_TRUE(dialogText("confirm-message").contains("Tệp đã tải được 37% sẽ bị bỏ."));
    EXPECT_EQ(buttonText("confirm-ok"), "Huỷ tải");
    EXPECT_EQ(buttonText("confirm-cancel"), "Tiếp tục tải");
    b->tap(); // a second tap while it is open does nothing
    EXPECT_EQ(window->findChildren<QWidget *>("confirm-dialog").size(), 1);
    answer(b, "confirm-cancel");
    EXPECT_EQ(cancels, 0);
    EXPECT_FALSE(b->confirming());

    // Confirmed while it runs: cancelled.
    b->tap();
    answer(b, "confirm-ok");
    EXPECT_EQ(cancels, 1);

    // Confirmed after the download finished meanwhile: nothing to cancel.
    b->tap();
    ASSERT_TRUE(dialog());
    // The download ends while the dialog is still open. The phase is therefore looked at again
    // when the answer comes, and OK no longer sends a cancel.
    holder.setValue(progress(DownloadPhase::done, 200 * kMiB, 200 * kMiB));
    answer(b, "confirm-ok");
    EXPECT_EQ(cancels, 1);
}

// The limit is 50 × 1,048,576 = 52,428,800 bytes. Exactly that size still cancels at once, and one
// byte more opens the dialog.
TEST_F(DownloadButtonTest, TheConfirmationStartsAboveFiftyMebibytes)
{
    const struct {
        qint64 size;
        bool asks;
    } cases[] = {{52'428'800, false}, {52'428'801, true}};
    for (const auto &c : cases) {
        cancels = 0;
        holder.setValue(progress(DownloadPhase::running, 1000, c.size));
        DownloadButton *b = button(&holder, c.size);
        b->tap();
        EXPECT_EQ(dialog() != nullptr, c.asks) << c.size;
        EXPECT_EQ(cancels, c.asks ? 0 : 1) << c.size;
        if (dialog())
            answer(b, "confirm-cancel");
        // The cases share one holder, so the old button goes before the next case sets a new value
        // that it would otherwise follow too.
        delete b;
    }
}

TEST_F(DownloadButtonTest, TheCheckMarkFollowsADoneDownloadForTwoSecondsOnly)
{
    holder.setValue(progress(DownloadPhase::running, 10, 100));
    DownloadButton *b = button(&holder, 100);
    // The check mark needs this change from running to done while the button is watching.
    holder.setValue(progress(DownloadPhase::done, 100, 100));
    EXPECT_TRUE(b->showsCheck());
    EXPECT_EQ(b->label(), "Tải xuống");
    // At 1999 ms the mark is still there and 1 ms later it is gone, which pins the end at exactly
    // 2000 ms.
    clock.advance(1999);
    EXPECT_TRUE(b->showsCheck());
    clock.advance(1);
    EXPECT_FALSE(b->showsCheck());

    // A failure shows the arrow at once, and so does a new holder.
    holder.setValue(progress(DownloadPhase::running, 10, 100));
    holder.setValue(progress(DownloadPhase::failed, 10, 100));
    EXPECT_FALSE(b->showsCheck());
    EXPECT_FALSE(b->active());
    holder.setValue(progress(DownloadPhase::running, 10, 100));
    // The mark is brought up once more, so that the swap to another holder has something to remove
    // before its two seconds are over.
    holder.setValue(progress(DownloadPhase::done, 100, 100));
    ValueNotifier<DownloadProgress> other{progress(DownloadPhase::cancelled)};
    b->setProgress(&other);
    EXPECT_FALSE(b->showsCheck());
}

// Paints the ring alone on a transparent image with fixed size and colour, so two images are equal
// exactly when the ring drew the same pixels.
QImage paintedDownloadRing(const std::optional<DownloadProgress> &value)
{
    QImage image(28, 28, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    paintDownloadRing(painter, QRectF(0, 0, 28, 28), value, Qt::white);
    return image;
}

TEST_F(DownloadButtonTest, TheRingShowsTheFileIconUntilADownloadWaitsOrRuns)
{
    enum class Look { file, endless, fraction };
    const struct {
        DownloadProgress value;
        // Judged against two reference images: file equals the idle picture, endless equals the
        // waiting one, and fraction must differ from both. A running download with total 0 has no
        // known share, so it looks like waiting.
        Look look;
    } cases[] = {
        {progress(DownloadPhase::cancelled), Look::file},
        {progress(DownloadPhase::waiting), Look::endless},
        {progress(DownloadPhase::running, 5, 0), Look::endless},
        {progress(DownloadPhase::running, 5, 10), Look::fraction},
        {progress(DownloadPhase::done, 10, 10), Look::file},
        {progress(DownloadPhase::failed, 5, 10), Look::file},
    };
    const QImage file = paintedDownloadRing(std::nullopt);
    const QImage endless = paintedDownloadRing(progress(DownloadPhase::waiting));
    // If the two references were alike, the comparisons in the loop could not tell the looks
    // apart.
    ASSERT_NE(file, endless);
    for (const auto &c : cases) {
        const QImage shown = paintedDownloadRing(c.value);
        EXPECT_EQ(shown == file, c.look == Look::file) << int(c.value.phase) << " " << c.value.total;
        EXPECT_EQ(shown == endless, c.look == Look::endless) << int(c.value.phase) << " " << c.value.total;
    }
}

TEST_F(DownloadButtonTest, ReviewPictures)
{
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/files");
    QDir().mkpath(folder);
    for (const bool light : {false, true}) {
        DozPalette::setCurrent(light ? DozPalette::light() : DozPalette::dark());
        const DozPalette &palette = DozPalette::current();
        QWidget sheet;
        // 224 px for four buttons on a 56 px pitch, 80 px for two rings and 16 px to spare make a
        // sheet 320 px wide.
        sheet.setFixedSize(4 * 56 + 2 * 40 + 16, 64);
        sheet.setAutoFillBackground(true);
        QPalette page = sheet.palette();
        page.setColor(QPalette::Window, QColor::fromRgba(palette.ink));
        sheet.setPalette(page);
        // Over a dark picture: arrow, waiting, 37 %, check.
        auto *picture = new QLabel(&sheet);
        QPixmap dark(4 * 56, 64);
        dark.fill(QColor(0x2b, 0x3a, 0x4a));
        picture->setPixmap(dark);
        picture->setGeometry(0, 0, 4 * 56, 64);
        // The last state starts as running and turns to done only after its button exists, because
        // a button created on a finished download has seen no change to mark with a check.
        ValueNotifier<DownloadProgress> states[] = {
            ValueNotifier<DownloadProgress>{progress(DownloadPhase::cancelled)},
            ValueNotifier<DownloadProgress>{progress(DownloadPhase::waiting)},
            ValueNotifier<DownloadProgress>{progress(DownloadPhase::running, 374, 1000)},
            ValueNotifier<DownloadProgress>{progress(DownloadPhase::running, 10, 1000)},
        };
        for (int i = 0; i < 4; ++i) {
            auto *b = new DownloadButton(&states[i], 200 * kMiB, &sheet);
            b->move(10 + i * 56, 14);
        }
        states[3].setValue(progress(DownloadPhase::done, 1000, 1000));
        QImage shot = sheet.grab().toImage();
        {
            // The file rows' rings beside the buttons: idle and 60 %.
            const QColor ink = QColor::fromRgba(light ? 0xFF1B1E22 : 0xFFFFFFFF);
            // Draws on the grabbed image. The block ends the painter before the image is saved and
            // read.
            QPainter painter(&shot);
            paintDownloadRing(painter, QRectF(4 * 56 + 8, 18, 28, 28), states[0].value(), ink);
            paintDownloadRing(painter, QRectF(4 * 56 + 48, 18, 28, 28), progress(DownloadPhase::running, 600, 1000),
                              ink);
        }
        EXPECT_TRUE(shot.save(folder + (light ? "/download-button-light.png" : "/download-button-dark.png")));
        // The button's circle is black at 45 % over the picture.
        const QColor middle = shot.pixelColor(10 + 4, 14 + 18);
        EXPECT_LT(middle.lightness(), QColor(0x2b, 0x3a, 0x4a).lightness());
    }
    // The palette is global to the process, so the dark one is put back for the tests that follow.
    DozPalette::setCurrent(DozPalette::dark());
}

} // namespace
} // namespace doz::test
