// The own QR page: the code decodes to the profile link, its size, where its modules end and that
// neighbours meet without a seam; sharing the link, a refused clipboard, no repaint for the same
// account.

#include "people/ui/privacy_fixture.h"

#include "people/ui/my_qr.h"
#include "screens/new_message/new_message_screen.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

namespace doz::test {
namespace my_qr_test {

// The smallest version whose byte capacity at level M holds that many bytes.
int smallestVersion(qsizetype bytes)
{
    // Indexed by version minus one. A link of 27 bytes is too long for 14 and 26 but fits 42, so
    // the answer is version 3. Above 213 bytes the function returns 0, which is no QR version, and
    // the comparison in the test fails.
    static const int capacity[] = {14, 26, 42, 62, 84, 106, 122, 152, 180, 213};
    for (int v = 1; v <= 10; ++v)
        if (bytes <= capacity[v - 1])
            return v;
    return 0;
}

// The tests change the signed-in account under a page that is already shown, and then look at its
// painter, its pixels, the clipboard and its paint count.
class MyQrTest : public PrivacyTest {
protected:
    void named(const QString &username)
    {
        // Works on a copy of the account, so everything but the username stays. The listeners are
        // told and the events run before returning, so the page has had its chance to rebuild.
        Account changed = *state->user();
        changed.username = username;
        state->setUser(changed);
        state->notifyListeners();
        pump();
    }
    static QString decode(const QImage &image)
    {
        // zbarimg is a separate program, so the picture has to pass through a file; the temporary
        // folder goes away on return. The two texts in angle brackets can never equal a link, so a
        // failed save or a missing program shows up as a readable mismatch.
        QTemporaryDir dir;
        const QString path = dir.filePath("code.png");
        if (!image.save(path))
            return "<not saved>";
        QProcess zbar;
        zbar.start("zbarimg", {"--raw", "-q", path});
        if (!zbar.waitForFinished(20000))
            return "<no answer>";
        // zbarimg ends its output with a line break, which is not part of the link.
        return QString::fromUtf8(zbar.readAllStandardOutput()).trimmed();
    }
};

TEST_F(MyQrTest, TheCodeReadsAsTheLinkAndFillsItsSquare)
{
    auto *screen = place(new MyQrScreen(*state));
    // One page serves all three names, so each pass also checks that the code follows a change of
    // account.
    for (const QString &name : {QString("an"), QString("nguyen_van_a"), QString("abcdefghijklmnopqrstuvwxyzabcdef")}) {
        SCOPED_TRACE(name.toStdString());
        named(name);
        const QString link = myPersonLink(name);
        const QrModulesPainter &painter = screen->code()->painter();
        ASSERT_EQ(painter.text(), link);
        EXPECT_EQ(painter.version(), smallestVersion(link.toUtf8().size()));
        // Version 3, for example, has 4 * 3 + 17 = 29 modules a side.
        EXPECT_EQ(painter.size(), 4 * painter.version() + 17);

        // The plate is decoded instead of the bare code, because a QR reader needs a light margin
        // and the code's own modules run right to its edge, as checked below.
        const QImage plate = find("my-qr-plate")->grab().toImage().convertToFormat(QImage::Format_RGB32);
        EXPECT_EQ(decode(plate), link);

        const QImage code = screen->code()->grab().toImage().convertToFormat(QImage::Format_RGB32);
        // The checks below use pixel positions worked out from kCode, so they hold only if the
        // picture has exactly that width.
        ASSERT_EQ(code.width(), MyQrScreen::kCode);
        const int n = painter.size();
        const double cell = double(MyQrScreen::kCode) / n;
        // The finder pattern's corner module of the last column is dark and reaches the edge.
        ASSERT_TRUE(painter.dark(0, n - 1));
        EXPECT_EQ(code.pixel(MyQrScreen::kCode - 1, 0), qRgb(0, 0, 0));
        // Between two dark neighbours no light pixel shows, in either direction.
        int pairs = 0;
        for (int r = 0; r < n; ++r)
            for (int c = 0; c + 1 < n; ++c) {
                if (painter.dark(r, c) && painter.dark(r, c + 1)) {
                    // The boundary usually falls inside a pixel. With 29 modules on 200 pixels a
                    // cell is about 6.9 wide, so the first boundary gives x = 6, and pixels 5 and
                    // 6 are read. The other coordinate is the middle of the row, away from its own
                    // edges.
                    const int x = int((c + 1) * cell);
                    for (int dx : {-1, 0}) {
                        ASSERT_EQ(code.pixel(x + dx, int((r + 0.5) * cell)), qRgb(0, 0, 0)) << r << "," << c;
                    }
                    ++pairs;
                }
                // The same loop with the roles swapped: here c runs down the rows and r is the
                // column.
                if (painter.dark(c, r) && painter.dark(c + 1, r)) {
                    const int y = int((c + 1) * cell);
                    for (int dy : {-1, 0})
                        ASSERT_EQ(code.pixel(int((r + 0.5) * cell), y + dy), qRgb(0, 0, 0)) << c << "," << r;
                }
            }
        // Without a single pair the loop would have passed without comparing anything.
        EXPECT_GT(pairs, 0);
    }
    named("nguyen_van_a");
    review("my-qr");
}

TEST_F(MyQrTest, SharingCopiesTheLink)
{
    named("");
    auto *screen = place(new MyQrScreen(*state));
    EXPECT_FALSE(find<QAbstractButton>("my-qr-share")->isEnabled());
    EXPECT_FALSE(shown("my-qr-username"));

    named("nguyen_van_a");
    const QString link = myPersonLink("nguyen_van_a");
    EXPECT_EQ(find<QLabel>("my-qr-username")->text(), "@nguyen_van_a");
    EXPECT_EQ(find("my-qr-plate")->accessibleName(), "Mã QR của liên kết " + link);
    click("my-qr-share");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), link);
    EXPECT_EQ(notice(), "Đã sao chép liên kết");
    EXPECT_FALSE(TopNotice::current()->warning());

    // A clipboard that does not keep what it was given.
    TopNotice::clear();
    // The notice is cleared and the clipboard emptied first, so nothing left by the successful
    // copy can stand in for the result of the second one.
    QClipboard *clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    // Clearing emits dataChanged again; the check for an empty text ends that recursion.
    auto refuse = QObject::connect(clipboard, &QClipboard::dataChanged, [clipboard] {
        if (!clipboard->text().isEmpty())
            clipboard->clear();
    });
    screen->share();
    // The connection has no receiver to end it, so if left in place it would go on emptying the
    // clipboard after this test.
    QObject::disconnect(refuse);
    EXPECT_EQ(notice(), "Có lỗi ngoài dự kiến, anh/chị thử lại.");
    EXPECT_TRUE(TopNotice::current()->warning());
}

TEST_F(MyQrTest, ARebuildForTheSameAccountDoesNotRepaint)
{
    auto *screen = place(new MyQrScreen(*state));
    // Forces a paint now, so the count taken below is not raised later by a first paint still
    // waiting.
    screen->code()->repaint();
    pump();
    const int painted = screen->code()->paints();
    state->notifyListeners();
    pump();
    EXPECT_EQ(screen->code()->paints(), painted);
    // The counterpart: a different username must raise the count, which shows that the counter
    // does notice repaints.
    named("binh");
    pump();
    EXPECT_GT(screen->code()->paints(), painted);
}

} // namespace my_qr_test
} // namespace doz::test
