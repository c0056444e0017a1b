// The storage ring and quota bar: arcs, the tap test, the growth and figure runs, and the bar's
// colours and texts at the thresholds.
#include "controls/fixture.h"

#include "appearance/doz_palette.h"
#include "l10n/l10n.h"
#include "storage/storage_format.h"
#include "storage/ui/storage_ring.h"

#include <QDir>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace doz;
using namespace doz::test;

namespace {

// Feeds hand-made categories and summaries to the storage ring and the quota bar and reads back
// what they derive from them: arc angles, tapped keys, growth, fill, colours and texts. cat() and
// summaryAt() build the input, and at() turns ring coordinates into widget points. The growth and
// figure runs move with the fixture's clock, so the tests step it to see a run's start, middle and
// end. Texts are compared with Vietnamese literals, which is why the fixture sets the language
// first.
constexpr double kPi = std::numbers::pi;
constexpr double kDegree = kPi / 180;

// The count stays 1 even for zero bytes, so an arc that is left out here is left out because of
// its bytes.
StorageCategory cat(const QString &key, qint64 bytes)
{
    StorageCategory c;
    c.key = key;
    c.bytes = bytes;
    c.count = 1;
    return c;
}

// A point at a radius and a clockwise angle (radians from the +x axis) around the ring's centre.
QPointF at(double radius, double angle)
{
    // 78 is half the ring's fixed side of 156. Widget y grows downwards, so a growing angle turns
    // clockwise: at(70, kPi) is (8, 78) on the left, and at(70, -kPi / 2) is (78, 8) at the top.
    return {78 + radius * std::cos(angle), 78 + radius * std::sin(angle)};
}

StorageSummary summaryAt(double pct, qint64 quota = 10LL * 1024 * 1024 * 1024)
{
    StorageSummary s;
    s.quota = quota;
    // The cast drops the fraction of a byte, so pct is stored as given below instead of being
    // worked out again from used; the cases at 90 and 100 then sit exactly on their thresholds.
    s.used = qint64(double(quota) * pct / 100);
    // Above 100 % the difference is negative: at 130 % of 10 GB, 13 GB are used and free stays 0.
    s.free = std::max<qint64>(0, quota - s.used);
    s.pct = pct;
    s.categories = {cat("photo", s.used / 2), cat("video", s.used / 4), cat("voice", s.used / 8),
                    cat("file", s.used / 8)};
    return s;
}

class StorageViewsTest : public WindowTest {
protected:
    void SetUp() override
    {
        WindowTest::SetUp();
        setAppLanguage("vi");
    }
    void TearDown() override
    {
        // The current palette is shared by the whole process, and the picture test leaves the
        // light one set.
        DozPalette::setCurrent(DozPalette::dark());
        WindowTest::TearDown();
    }
};

} // namespace

TEST_F(StorageViewsTest, ArcsFillTheCircleFromJustAfterTheTop)
{
    // The empty category is dropped before the gaps are laid out. A single remaining arc has no
    // neighbour, so it starts exactly at the top and sweeps the full 360 degrees.
    const QList<StorageArc> one = storageArcs({cat("video", 0), cat("photo", 500)});
    ASSERT_EQ(one.size(), 1);
    EXPECT_EQ(one[0].key, "photo");
    EXPECT_DOUBLE_EQ(one[0].start, -kPi / 2);
    EXPECT_DOUBLE_EQ(one[0].sweep, 2 * kPi);

    // Two equal halves get 180 degrees each and give up one degree at both ends: the first runs
    // from -89 for 178 degrees, the second from 91 for 178. The tolerance absorbs rounding in the
    // sums.
    const QList<StorageArc> two = storageArcs({cat("photo", 300), cat("file", 300)});
    ASSERT_EQ(two.size(), 2);
    EXPECT_NEAR(two[0].start, -kPi / 2 + kDegree, 1e-12);
    EXPECT_NEAR(two[0].sweep, 178 * kDegree, 1e-12);
    EXPECT_NEAR(two[1].start, kPi / 2 + kDegree, 1e-12);
    EXPECT_NEAR(two[1].sweep, 178 * kDegree, 1e-12);

    EXPECT_TRUE(storageArcs({cat("photo", 0)}).isEmpty());
}

TEST_F(StorageViewsTest, TapsOpenTheArcUnderThemOnly)
{
    StorageRing ring(window.get());
    QStringList tapped;
    QObject::connect(&ring, &StorageRing::arcTapped, [&](const QString &key) { tapped.append(key); });
    ring.setCategories({cat("photo", 300), cat("file", 300)});
    ring.show();

    const double inPhoto = 0;    // the right side, inside the first arc
    const double gap = -kPi / 2; // straight up: the middle of the gap before the first arc
    struct Case {
        const char *name;
        QPointF point;
        std::optional<QString> key;
    };
    // The band covers radii 55 to 78 with both edges included, so 54 and 79 are the nearest whole
    // misses. The gap point lies between the second arc's end at 269 degrees, which is -91, and
    // the first arc's start at -89.
    const Case cases[] = {
        {"hole", at(54, inPhoto), std::nullopt},
        {"inner edge", at(55, inPhoto), QString("photo")},
        {"outer edge", at(78, inPhoto), QString("photo")},
        {"corner", at(79, inPhoto), std::nullopt},
        {"gap", at(70, gap), std::nullopt},
        {"second arc", at(70, kPi), QString("file")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ring.keyAt(c.point), c.key);
    }
    // The first click lands at (18, 78) on the left arc. The second hits the centre, which is the
    // hole, and must add nothing to the list.
    QTest::mouseClick(&ring, Qt::LeftButton, Qt::NoModifier, at(60, kPi).toPoint());
    QTest::mouseClick(&ring, Qt::LeftButton, Qt::NoModifier, QPoint(78, 78));
    EXPECT_EQ(tapped, QStringList{"file"});

    // The point tested next was inside the photo arc before, so this shows that old arcs do not
    // stay tappable. The widget keeps its size without any data.
    ring.setCategories({});
    EXPECT_EQ(ring.keyAt(at(70, inPhoto)), std::nullopt);
    EXPECT_EQ(ring.size(), QSize(156, 156));
}

TEST_F(StorageViewsTest, TheRingGrowsOnceAndTheFigureRuns)
{
    StorageRing ring;
    ring.setCategories({cat("photo", 1024)});
    ring.setUsed(1024);
    EXPECT_EQ(ring.centreText(), "1 KB"); // the first value at once
    ring.show();
    EXPECT_EQ(ring.progress(), 0.0);
    // Two steps of 150 ms cover the run. The middle is checked only as lying between the ends, so
    // the test does not depend on the easing curve.
    clock.advance(150);
    EXPECT_GT(ring.progress(), 0.0);
    EXPECT_LT(ring.progress(), 1.0);
    clock.advance(150);
    EXPECT_EQ(ring.progress(), 1.0);

    // A later value does not jump: the figure starts from the old one and needs the clock to move
    // before it changes.
    ring.setUsed(3072);
    EXPECT_EQ(ring.centreText(), "1 KB");
    clock.advance(150);
    EXPECT_NE(ring.centreText(), "1 KB");
    EXPECT_NE(ring.centreText(), "3 KB");
    clock.advance(150);
    EXPECT_EQ(ring.centreText(), "3 KB");

    ring.hide();
    ring.show();
    EXPECT_EQ(ring.progress(), 1.0); // grows only when it first appears
}

TEST_F(StorageViewsTest, TheBarTurnsAmberThenRoseAndSaysSo)
{
    const DozPalette &palette = DozPalette::dark();
    StorageQuotaBar bar(window.get());
    // The expected text goes through the same formatter as the bar's, so these cases test the
    // wording and the thresholds, not how a size is written.
    const auto freeOf = [](const StorageSummary &s) { return gbText(s.free); };
    struct Case {
        double pct;
        QRgb fill;
        QRgb text;
        QString freeTemplate; // "" when the full text stands alone
    };
    // Both thresholds are inclusive: 89.9 is still teal, 90 is amber and 100 is rose. Amber has a
    // separate colour for text, while rose serves for both.
    const Case cases[] = {
        {89.9, palette.teal, palette.text, "còn {free}"},
        {90, palette.amber, palette.amberText, "còn {free} · sắp đầy"},
        {100, palette.rose, palette.rose, ""},
        {130, palette.rose, palette.rose, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pct);
        const StorageSummary s = summaryAt(c.pct);
        bar.setSummary(s);
        EXPECT_EQ(bar.barColor(), QColor::fromRgba(c.fill));
        EXPECT_EQ(storageQuotaColor(c.pct, palette), QColor::fromRgba(c.fill));
        EXPECT_EQ(bar.quotaText(), QColor::fromRgba(c.text));
        EXPECT_EQ(bar.freeText(), c.freeTemplate.isEmpty() ? QString("Đã hết dung lượng")
                                                           : QString(c.freeTemplate).replace("{free}", freeOf(s)));
        EXPECT_EQ(bar.usedText(), gbText(s.used) + " / " + gbText(s.quota));
    }
    // The fill is a share from 0 to 1 and is capped, so 130 % fills the bar without running past
    // its end.
    bar.setSummary(summaryAt(130));
    EXPECT_EQ(bar.fill(), 1.0);
    bar.setSummary(summaryAt(50));
    EXPECT_DOUBLE_EQ(bar.fill(), 0.5);
    // Used bytes without a quota must leave the bar empty, as there is nothing to measure them
    // against.
    StorageSummary noQuota;
    noQuota.used = 10;
    bar.setSummary(noQuota);
    EXPECT_EQ(bar.fill(), 0.0);
    // findChild() looks at descendants only, so this name belongs to a widget inside the bar.
    EXPECT_TRUE(bar.findChild<QWidget *>("storage-quota-bar"));
}

TEST_F(StorageViewsTest, ReviewPicturesOfRingAndBar)
{
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/storage");
    QDir().mkpath(folder);
    for (const bool light : {false, true}) {
        // Set before the page is built, so that the background read below and the new widgets see
        // the same palette.
        DozPalette::setCurrent(light ? DozPalette::light() : DozPalette::dark());
        for (const double pct : {50.0, 90.0, 100.0}) {
            QWidget page;
            page.setAutoFillBackground(true);
            QPalette back = page.palette();
            back.setColor(QPalette::Window, QColor::fromRgba(DozPalette::current().ink));
            page.setPalette(back);
            auto *column = new QVBoxLayout(&page);
            column->setContentsMargins(24, 24, 24, 24);
            column->setSpacing(20);
            const StorageSummary s = summaryAt(pct);
            auto *ring = new StorageRing(&page);
            ring->setCategories(s.categories);
            ring->setUsed(s.used);
            column->addWidget(ring, 0, Qt::AlignHCenter);
            for (const bool stacked : {true, false}) {
                auto *bar = new StorageQuotaBar(&page);
                bar->setSummary(s);
                bar->setStacked(stacked);
                column->addWidget(bar);
            }
            page.resize(420, 360);
            page.show();
            // Runs the growth to its end; a picture taken right after show() would catch the ring
            // at progress 0.
            clock.advance(StorageRing::kRunMs);
            const QString name = QStringLiteral("%1/ring-bar-%2-%3.png")
                                     .arg(folder)
                                     .arg(int(pct))
                                     .arg(light ? QStringLiteral("light") : QStringLiteral("dark"));
            EXPECT_TRUE(page.grab().save(name));
        }
    }
}
