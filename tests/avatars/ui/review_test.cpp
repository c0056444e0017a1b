// Pictures of the avatar views for a person to look at, dark and light, at pixel ratios 1 and 2;
// nothing is compared.
#include "avatar_ui_fixture.h"

#include "avatars/ui/avatar_paint.h"
#include "avatars/ui/avatar_viewer.h"
#include "avatars/ui/editable_avatar.h"

#include <QDir>
#include <QPainter>

using namespace doz;
using namespace doz::test;

namespace {

// Everything on one sheet: tiles, pictures, groups, editable avatars, at 24, 44 and 96 px.
QImage sheet(double ratio)
{
    const DozPalette &palette = DozPalette::current();
    // The specs cover the awkward names (leading blanks, an emoji first, none at all), pictures
    // from the assets and from the server, and a group with no key beside one whose picture cannot
    // be loaded.
    const QList<AvatarSpec> specs{
        {.id = 1, .name = "An Nguyễn"},
        {.id = 3, .name = "  ánh"},
        {.id = 12, .name = "😀 Vui"},
        {.id = 7, .name = "", .key = ""},
        {.id = 21, .name = "Cáo", .key = "p-fox"},
        {.id = 22, .name = "Gấu", .key = "p-bear"},
        {.id = 23, .name = "Ảnh", .key = "K"},
        {.id = -1'000'000'000'004, .name = "Nhóm bạn", .group = true},
        {.id = -1'000'000'000'005, .name = "Nhóm lỗi", .key = "gone", .group = true},
    };
    const double sizes[] = {24, 44, 96};
    // Each of the nine specs gets a column of 112, so the sheet is 16 + 9 * 112 = 1024 wide. The
    // extra 120 in the height is an empty strip that the test fills with editable avatars.
    const int width = 16 + int(specs.size()) * 112;
    QImage image(int(width * ratio), int((16 + 3 * 112 + 120) * ratio), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(QColor::fromRgba(palette.panel));
    QPainter painter(&image);
    for (int row = 0; row < 3; ++row)
        for (int i = 0; i < specs.size(); ++i)
            paintAvatar(painter, QRectF(16 + i * 112, 16 + row * 112, sizes[row], sizes[row]), specs[i]);
    painter.end();
    return image;
}

} // namespace

TEST_F(AvatarViewTest, AvatarPicturesForReview)
{
    // The two sizes of K differ in colour, so the sheet shows which file was drawn. At ratio 2 the
    // 96 px avatar needs 192 device pixels and turns blue, while the one of 44 px needs 88 and
    // stays green.
    avatars.addPicture("K-128.jpg", jpeg(kGreen, 128));
    avatars.addPicture("K-512.jpg", jpeg(kBlue, 512));
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/avatars");
    // The folder has to exist beforehand, since saving an image does not create it.
    QDir().mkpath(folder);
    for (const DozPalette *palette : {&DozPalette::dark(), &DozPalette::light()}) {
        DozPalette::setCurrent(*palette);
        const QString tone = palette->isLight() ? "light" : "dark";
        for (double ratio : {1.0, 2.0}) {
            sheet(ratio); // starts the loads
            // The first sheet is drawn with tiles where pictures are still missing, and is thrown
            // away. Once no load is running, the second one finds the pictures held.
            spinUntil([] { return AvatarPictures::instance().loadsRunning() == 0; });
            QImage done = sheet(ratio);
            // The editable avatars at the bottom, drawn by the widget itself.
            QPainter painter(&done);
            int x = 16;
            for (double size : {40.0, 72.0, 100.0}) {
                // The sizes also choose the content: 40 shows a letter, 72 a picture, and 100 a
                // picture with the group flag set.
                EditableAvatar editable(21, "Cáo", size > 50 ? "p-fox" : "", size, size > 90);
                // Drawing without the window background flag leaves the sheet's panel colour
                // visible around the avatar. The offset 16 + 3 * 112 = 352 is the top of the free
                // strip.
                editable.render(&painter, QPoint(x, 16 + 3 * 112), QRegion(), QWidget::DrawChildren);
                x += int(size) + 40;
            }
            painter.end();
            const QString path = QStringLiteral("%1/views-%2-x%3.png").arg(folder, tone).arg(int(ratio));
            EXPECT_TRUE(done.save(path)) << path.toStdString();
        }
        QWidget window;
        window.resize(480, 400);
        auto *viewer = new AvatarViewer(&window, "p-fox", 21, "Cáo");
        // The viewer has started its own load by now, and the extra turn after it lets the picture
        // reach the view. The window is never shown, as grab() renders it anyway.
        spinUntil([] { return AvatarPictures::instance().loadsRunning() == 0; });
        spinOnce();
        Q_UNUSED(viewer);
        const QString path = QStringLiteral("%1/viewer-%2.png").arg(folder, tone);
        EXPECT_TRUE(window.grab().save(path)) << path.toStdString();
    }
}
