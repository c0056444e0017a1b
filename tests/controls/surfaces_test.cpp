/*
 * Checks the drawn and interactive controls of the app, partly by rendering them and comparing
 * pixels, partly by sending keys, clicks and drag events and recording the signals that come back.
 * The palette and the glass settings belong to the whole process; tests switch them freely and
 * SurfaceTest puts the defaults back after each one. The brand mark and gradient button tests also
 * save their renderings as PNG files in a review folder under the build directory.
 */
#include "fixture.h"

#include "appearance/doz_palette.h"
#include "l10n/l10n.h"
#include "widgets/controls/brand_mark.h"
#include "widgets/controls/drop_area.h"
#include "widgets/controls/glass.h"
#include "widgets/controls/gradient_button.h"
#include "widgets/controls/text_fields.h"

#include <QAccessible>
#include <QDir>
#include <QDragEnterEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTemporaryDir>

using namespace doz;
using doz::test::WindowTest;

namespace {

class SurfaceTest : public WindowTest {
protected:
    // Runs even when a test stops at a failed ASSERT, so a light palette or plain glass can't leak
    // into the next test.
    void TearDown() override
    {
        DozPalette::setCurrent(DozPalette::dark());
        GlassSettings::instance().setPlatformAccessibility(false, false);
        WindowTest::TearDown();
    }
};

// Compares each channel by itself, alpha included, and a difference equal to the tolerance still
// passes. With 0xFF0A1022 and 12, red may be 0 to 22, green 4 to 28 and blue 22 to 46.
bool near(QRgb a, QRgb b, int tolerance)
{
    return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance
           && std::abs(qBlue(a) - qBlue(b)) <= tolerance && std::abs(qAlpha(a) - qAlpha(b)) <= tolerance;
}

} // namespace

// ------------------------------------------------------------------------------- brand mark

TEST_F(SurfaceTest, BrandMarkScalesItsGridAndIsSavedForReview)
{
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/controls");
    // QImage::save doesn't create folders, and mkpath also succeeds when the path already exists.
    QDir().mkpath(folder);
    for (int edge : {64, 60, 72, 86}) {
        const QImage image = BrandMark::render(edge);
        ASSERT_EQ(image.size(), QSize(edge, edge));
        ASSERT_TRUE(image.save(QStringLiteral("%1/brand-mark-%2.png").arg(folder).arg(edge)));
        // The mark is laid out on a 64 × 64 grid, and the sample points below are given in grid
        // units. At edge 86 one unit is 1.34375 px, so (32, 60) reads pixel (43, 80) after
        // truncation.
        const double unit = edge / 64.0;
        auto at = [&](double gx, double gy) { return image.pixel(int(gx * unit), int(gy * unit)); };
        EXPECT_EQ(qAlpha(at(0.2, 0.2)), 0) << edge;            // the rounded corner is empty
        EXPECT_TRUE(near(at(32, 60), 0xFF0A1022, 12)) << edge; // dark tile below the bubble
        EXPECT_TRUE(near(at(10, 20), 0xFF2FDCC3, 24)) << edge; // teal end of the bubble
        EXPECT_TRUE(near(at(48, 42), 0xFF7071F9, 20)) << edge << " " << std::hex << at(48, 42); // towards violet
        EXPECT_TRUE(near(at(32, 28.5), 0xFF0B1226, 10)) << edge;   // the initial's diagonal
        EXPECT_TRUE(near(at(32, 17.5), 0xFF0B1226, 10)) << edge;   // its top bar
        // Comparing two points is enough here: the bubble's colours carry far more blue than the
        // dark tile.
        EXPECT_GT(qBlue(at(14.5, 51)), qBlue(at(40, 56))) << edge; // the tail points down left
    }
    // A non-square area takes the width's scale on both axes.
    QImage wide(128, 64, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, and the exact comparison below needs a clean
    // transparent start.
    wide.fill(Qt::transparent);
    QPainter painter(&wide);
    // A width of 64 gives a unit of 1, so the left half must equal render(64) pixel for pixel.
    // Taking the scale from the height would double it.
    BrandMark::paint(painter, QSizeF(64, 128));
    painter.end();
    EXPECT_EQ(wide.copy(0, 0, 64, 64), BrandMark::render(64));
}

TEST_F(SurfaceTest, BrandMarkIsAPictureNamedForAccessibility)
{
    auto *mark = new BrandMark(60, window.get());
    EXPECT_EQ(mark->size(), QSize(60, 60));
    QAccessibleInterface *node = QAccessible::queryAccessibleInterface(mark);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->role(), QAccessible::Graphic);
    EXPECT_EQ(node->text(QAccessible::Name), "DOZ Chat");
    // The node obtained earlier is asked again: hiding the mark empties its name while the node
    // itself stays in use.
    mark->setAccessibleHidden(true);
    EXPECT_EQ(node->text(QAccessible::Name), "");
}

// ------------------------------------------------------------------------------------ glass

TEST_F(SurfaceTest, GlassTurnsPlainOnRequestAndBack)
{
    // Either setting alone is enough to make the glass plain. The last case repeats the first to
    // show that the change can be undone.
    struct Case {
        bool highContrast;
        bool animationsOff;
        bool plain;
    };
    for (const Case c :
         {Case{false, false, false}, Case{true, false, true}, Case{false, true, true}, Case{false, false, false}}) {
        GlassSettings::instance().setPlatformAccessibility(c.highContrast, c.animationsOff);
        EXPECT_EQ(glassPlain(), c.plain);
        // Plain glass is nearly opaque at 0.94, while normal glass keeps the alpha of its palette
        // colour. The tolerance leaves room for an alpha rounded to 8 bits, such as 240 / 255 =
        // 0.9412.
        EXPECT_NEAR(glassFill(DozPalette::dark().glass, glassPlain()).alphaF(),
                    c.plain ? 0.94 : QColor::fromRgba(DozPalette::dark().glass).alphaF(), 0.002);
    }
    EXPECT_EQ(GlassSurface(12, true).blurSigma(), 22.0);
    EXPECT_EQ(GlassSurface(12).blurSigma(), 18.0);
    GlassBand band(40);
    EXPECT_EQ(band.height(), 58);
}

TEST_F(SurfaceTest, GlassBlursWhatLiesBehindUnlessPlain)
{
    // A backdrop split red | blue under a glass panel across the split.
    class Split : public QWidget {
        void paintEvent(QPaintEvent *) override
        {
            QPainter p(this);
            p.fillRect(QRect(0, 0, width() / 2, height()), Qt::red);
            // Takes the rest of the width rather than half of it, so an odd width leaves no
            // unpainted column.
            p.fillRect(QRect(width() / 2, 0, width() - width() / 2, height()), Qt::blue);
        }
    };
    auto *back = new Split;
    back->setParent(window.get());
    back->setGeometry(0, 0, 200, 100);
    back->show();
    // Created after the backdrop, and later siblings are stacked on top, so the panel covers the
    // split.
    auto *glass = new GlassSurface(14, false, window.get());
    glass->setGeometry(40, 20, 120, 60);
    glass->show();
    // Eight pixels from x = 96 to 103, well inside the panel. The split lies at x = 100, so pixel
    // 0 is over red and pixel 7 over blue.
    auto sample = [&] { return window->grab(QRect(96, 50, 8, 1)).toImage(); };
    const QImage blurred = sample();
    // High contrast switches the same panel to its plain fill, so the two samples differ in
    // nothing but the glass mode.
    GlassSettings::instance().setPlatformAccessibility(true, false);
    const QImage plain = sample();
    // Plain: the fill hides the split almost completely, so both sides look alike; with blur
    // the colours bleed across the split and differ from the plain fill.
    EXPECT_TRUE(near(plain.pixel(0, 0), plain.pixel(7, 0), 30));
    EXPECT_FALSE(near(blurred.pixel(0, 0), plain.pixel(0, 0), 4));
    EXPECT_GT(qRed(blurred.pixel(7, 0)), 0); // red reached across the split
}

// ----------------------------------------------------------------------------- drop area

TEST_F(SurfaceTest, DropDeliversReadableFilesInOrder)
{
    QTemporaryDir dir;
    QStringList paths;
    for (const char *name : {"a.txt", "b.png", "c.pdf"}) {
        // The file object is destroyed at the end of each pass, which closes the file and writes
        // its five bytes out before the drop reads the size.
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("12345");
        paths << file.fileName();
    }
    QList<QList<DroppedFile>> deliveries;
    auto *area = new DropArea(new QLabel("chat"), window.get());
    QObject::connect(area, &DropArea::filesDropped, area,
                     [&](const QList<DroppedFile> &files) { deliveries.append(files); });
    area->resize(300, 200);
    area->show();
    // Returns a raw pointer that the caller must own. Drag events only refer to their data, so the
    // unique_ptr has to outlive the events built on it.
    auto mime = [](const QStringList &files) {
        auto *data = new QMimeData;
        QList<QUrl> urls;
        for (const QString &f : files)
            urls << QUrl::fromLocalFile(f);
        data->setUrls(urls);
        return data;
    };
    std::unique_ptr<QMimeData> data(mime(paths));

    // Hover and leave: the overlay comes and goes, nothing is delivered.
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(area, &enter);
    EXPECT_TRUE(area->overlay()->isVisible());
    // The overlay covers the area, so it must let pointer events through to what lies below.
    EXPECT_TRUE(area->overlay()->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_EQ(area->findChild<QLabel *>("drop-label")->text(), doz::tr("Thả tệp vào đây để gửi"));
    QDragLeaveEvent leave;
    QApplication::sendEvent(area, &leave);
    EXPECT_FALSE(area->overlay()->isVisible());
    EXPECT_TRUE(deliveries.isEmpty());

    // Three files, the second gone by the time of the drop.
    ASSERT_TRUE(QFile::remove(paths[1]));
    // The leave ended the first hover, so the drag has to enter again before it can drop.
    QApplication::sendEvent(area, &enter);
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(area, &drop);
    EXPECT_FALSE(area->overlay()->isVisible());
    ASSERT_EQ(deliveries.size(), 1);
    // The missing file is skipped without losing the drop, and the other two keep their order.
    ASSERT_EQ(deliveries[0].size(), 2);
    EXPECT_EQ(deliveries[0][0].name, "a.txt");
    EXPECT_EQ(deliveries[0][1].name, "c.pdf");
    EXPECT_EQ(deliveries[0][0].size, 5);
    // The content is just digits, so the type has to come from the file name.
    EXPECT_EQ(deliveries[0][1].mime, "application/pdf");
    EXPECT_TRUE(deliveries[0][0].lastModified.has_value());

    // Only unreadable items: the overlay goes, nothing is delivered.
    std::unique_ptr<QMimeData> gone(mime({paths[1], dir.path()}));
    QDragEnterEvent enterGone(QPoint(10, 10), Qt::CopyAction, gone.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(area, &enterGone);
    QDropEvent dropGone(QPointF(10, 10), Qt::CopyAction, gone.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(area, &dropGone);
    EXPECT_FALSE(area->hovering());
    EXPECT_EQ(deliveries.size(), 1);
}

// ----------------------------------------------------------------------- fields and button

TEST_F(SurfaceTest, ObscuredFieldShowsBulletsAndKeepsWhatWasTyped)
{
    // fieldKey becomes the object name of the inner editor, which is how the test finds it.
    auto *field = new AppTextField({.fieldKey = "delete-password", .obscure = true}, window.get());
    field->show();
    QLineEdit *edit = window->findChild<QLineEdit *>("delete-password");
    ASSERT_EQ(edit, field->lineEdit());
    // Dashes and a quote are typed because text correction could replace them; a password must
    // come back exactly as entered. Its five characters show as five bullets.
    QTest::keyClicks(edit, "a--\"b");
    EXPECT_EQ(field->text(), "a--\"b");
    EXPECT_EQ(edit->displayText(), QString(5, QChar(0x2022)));
    EXPECT_TRUE(edit->inputMethodHints() & Qt::ImhHiddenText);
}

TEST_F(SurfaceTest, MultilineFieldGrowsToItsMaximum)
{
    QString submitted;
    auto *single = new AppTextField({.fieldKey = "search"}, window.get());
    QObject::connect(single, &AppTextField::submitted, single, [&](const QString &t) { submitted = t; });
    EXPECT_FALSE(single->editor()->inputMethodHints() & Qt::ImhMultiLine);
    QTest::keyClicks(single->editor(), "meo");
    // In a single-line field Return submits the text, and the input hints don't offer several
    // lines.
    QTest::keyClick(single->editor(), Qt::Key_Return);
    EXPECT_EQ(submitted, "meo");

    auto *field = new AppTextField({.fieldKey = "composer", .maxLines = 4, .minLines = 1}, window.get());
    field->resize(300, field->sizeHint().height());
    field->show();
    EXPECT_TRUE(field->editor()->inputMethodHints() & Qt::ImhMultiLine);
    EXPECT_EQ(field->visibleLines(), 1);
    // Measured with one line after the field is shown, as the base for the growth check.
    const int oneLine = field->editor()->height();
    field->setText("một\nhai");
    EXPECT_EQ(field->visibleLines(), 2);
    EXPECT_GT(field->editor()->height(), oneLine);
    // Six lines of text stop at maxLines, so the field shows four of them.
    field->setText("1\n2\n3\n4\n5\n6");
    EXPECT_EQ(field->visibleLines(), 4);
}

TEST_F(SurfaceTest, OnlyTheUsersEditsAreTextEdits)
{
    auto *field = new AppTextField({.fieldKey = "search"}, window.get());
    QStringList edits;
    QStringList changes;
    // textEdited reports typing only, while textChanged also reports setText. Code that reacts to
    // the user should listen to the first, or its own setText calls would trigger it. Each signal
    // carries the whole text so far, so typing "ab" gives "a" and then "ab".
    QObject::connect(field, &AppTextField::textEdited, field, [&](const QString &t) { edits << t; });
    QObject::connect(field, &AppTextField::textChanged, field, [&](const QString &t) { changes << t; });
    QTest::keyClicks(field->editor(), "ab");
    field->setText("xyz");
    EXPECT_EQ(edits, QStringList({"a", "ab"}));
    EXPECT_EQ(changes, QStringList({"a", "ab", "xyz"}));
}

TEST_F(SurfaceTest, FormFieldShowsItsErrorOnlyWhenValidated)
{
    // Returns a message for a bad value and nullopt for a good one. One checker serves both
    // fields, so they show the same message.
    struct NotEmpty : FieldCheck {
        std::optional<QString> problem(const QString &, const QString &t) const override
        {
            return t.isEmpty() ? std::optional<QString>("Nhập tên đăng nhập") : std::nullopt;
        }
    } validator;
    auto *name = new AppTextFormField({.fieldKey = "username", .autofillHints = {"username"}, .check = &validator},
                                      window.get());
    auto *other = new AppTextFormField({.fieldKey = "password", .obscure = true, .check = &validator}, window.get());
    // The field is already empty and so invalid, but it stays quiet until it is validated.
    EXPECT_EQ(name->errorText(), "");
    // The result is false if any field fails, yet the check doesn't stop at the first failure, or
    // the second field would show no error.
    EXPECT_FALSE(AppTextFormField::validateAll({name, other}));
    EXPECT_EQ(name->errorText(), "Nhập tên đăng nhập");
    EXPECT_EQ(other->errorText(), "Nhập tên đăng nhập"); // every field shows its error
    name->setText("an");
    other->setText("x");
    // A passing validation also clears the message left by the failed one.
    EXPECT_TRUE(AppTextFormField::validateAll({name, other}));
    EXPECT_EQ(name->errorText(), "");
    EXPECT_EQ(other->lineEdit()->echoMode(), QLineEdit::Password);
}

TEST_F(SurfaceTest, GradientButtonBusyIsInertAndDimmed)
{
    int pressed = 0;
    auto *button = new GradientButton("Đăng nhập", window.get());
    QObject::connect(button, &GradientButton::triggered, button, [&] { ++pressed; });
    button->setFixedWidth(300);
    button->show();
    EXPECT_EQ(button->height(), 50);
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(pressed, 1);

    // A click is completed by the release, so a button that turns busy in between must drop a
    // press it has already accepted.
    QTest::mousePress(button, Qt::LeftButton);
    button->setBusy(true); // busy while the press is under way
    QTest::mouseRelease(button, Qt::LeftButton);
    EXPECT_EQ(pressed, 1);
    QTest::mouseClick(button, Qt::LeftButton);
    // Space activates a focused button, so the keyboard has to be blocked as well as the mouse.
    QTest::keyClick(button, Qt::Key_Space);
    EXPECT_EQ(pressed, 1);
    EXPECT_DOUBLE_EQ(button->drawOpacity(), 0.6);
    EXPECT_EQ(button->cursor().shape(), Qt::ArrowCursor);
    // Leaving the busy state must bring back both the full opacity and the hand cursor.
    button->setBusy(false);
    EXPECT_DOUBLE_EQ(button->drawOpacity(), 1.0);
    EXPECT_EQ(button->cursor().shape(), Qt::PointingHandCursor);
}

TEST_F(SurfaceTest, GradientButtonFill)
{
    auto *button = new GradientButton("Tiếp tục", window.get());
    button->setFixedWidth(300);
    button->show();
    button->setAttribute(Qt::WA_UnderMouse, false); // no hover tint from an earlier pointer
    const QImage dark = button->grab().toImage();
    // Both points lie 12 px in from an end of the 300 px button, at half its height of 50, clear
    // of the rounded corners.
    EXPECT_FALSE(near(dark.pixel(12, 25), dark.pixel(288, 25), 20)); // a gradient across
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/controls");
    QDir().mkpath(folder);
    dark.save(folder + "/gradient-button-dark.png");

    // The existing button is drawn again under the new palette, so its fill has to follow the
    // current palette and not the one it was created with.
    DozPalette::setCurrent(DozPalette::light());
    QImage light(button->size(), QImage::Format_ARGB32);
    light.fill(Qt::transparent);
    // DrawChildren alone leaves out the window background, which would otherwise fill the corners;
    // that keeps the corner pixel transparent for the last check.
    button->render(&light, QPoint(), QRegion(), QWidget::DrawChildren);
    light.save(folder + "/gradient-button-light.png");
    EXPECT_TRUE(near(light.pixel(12, 25), DozPalette::light().brand, 2))
        << std::hex << light.pixel(12, 25) << " " << DozPalette::light().brand; // solid brand
    EXPECT_TRUE(near(light.pixel(288, 25), DozPalette::light().brand, 2));
    EXPECT_EQ(qAlpha(light.pixel(0, 0)), 0); // rounded corner
}
