// The status marks: colours per status with a failure winning, the badge's ring, dot and cross
// drawn where and in the colour they belong, and the pill's word. Saves the marks of both palettes
// under review/plans for a person to look at.

#include "appearance/doz_palette.h"
#include "plans/ui/plan_status.h"
#include "widgets/colors.h"

#include <QDir>
#include <QHBoxLayout>
#include <QImage>
#include <QPainter>
#include <QWidget>

#include <gtest/gtest.h>

namespace doz::test {

namespace plan_status_test {

// The badge painted at twice its size on a transparent square.
QImage badge(PlanStatus status, bool failed)
{
    QImage image(56, 56, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    paintPlanStatusIcon(painter, QRectF(0, 0, 56, 56), status, failed);
    return image;
}

bool near(QColor a, QColor b)
{
    return std::abs(a.red() - b.red()) <= 2 && std::abs(a.green() - b.green()) <= 2
           && std::abs(a.blue() - b.blue()) <= 2 && a.alpha() >= 250;
}

} // namespace plan_status_test

using namespace plan_status_test;

TEST(PlanStatusMarks, AFailureWinsOverTheStatusColour)
{
    const struct {
        PlanStatus status;
        bool failed;
        QColor colour;
    } cases[] = {{PlanStatus::doing, true, rose()},           {PlanStatus::pending, false, muted()},
                 {PlanStatus::doing, false, teal()},          {PlanStatus::review, false, amber()},
                 {PlanStatus::deployed, false, stDeployed()}, {PlanStatus::done, false, stDone()},
                 {PlanStatus::cancelled, false, stCancel()}};
    for (const auto &c : cases)
        EXPECT_EQ(statusColor(c.status, c.failed), c.colour) << int(c.status) << c.failed;
}

TEST(PlanStatusMarks, TheBadgeDrawsTheRingTheDotAndTheCrossInTheirColours)
{
    for (const bool light : {false, true}) {
        DozPalette::setCurrent(light ? DozPalette::light() : DozPalette::dark());
        // The cross of a cancelled item is in its own text colour, over the tinted circle.
        const QImage cancelled = badge(PlanStatus::cancelled, false);
        EXPECT_TRUE(near(cancelled.pixelColor(28, 28), stCancelText())) << light;
        if (stCancel() != stCancelText()) // the light palette gives both the muted colour
            EXPECT_FALSE(near(cancelled.pixelColor(28, 28), stCancel())) << light;
        // Pending: a hollow 22-unit ring, nothing inside or outside it.
        const QImage pending = badge(PlanStatus::pending, false);
        EXPECT_EQ(pending.pixelColor(28, 28).alpha(), 0) << light;
        EXPECT_TRUE(near(pending.pixelColor(28, 28 - 21), muted())) << light;
        EXPECT_EQ(pending.pixelColor(28, 1).alpha(), 0) << light;
        // Doing: the 8-unit dot in the middle of the tinted circle.
        const QImage doing = badge(PlanStatus::doing, false);
        EXPECT_TRUE(near(doing.pixelColor(28, 28), teal())) << light;
        EXPECT_TRUE(near(doing.pixelColor(28 + 6, 28), teal())) << light;
        EXPECT_LT(doing.pixelColor(28 + 10, 28).alpha(), 60) << light << " only the tint outside the dot";
    }
    DozPalette::setCurrent(DozPalette::dark());
}

TEST(PlanStatusMarks, ThePillShowsTheStatusWord)
{
    EXPECT_EQ(PlanStatusChip(PlanStatus::doing, true).text(), "Lỗi");
    EXPECT_EQ(PlanStatusChip(PlanStatus::done, false).text(), "Xong");
    PlanStatusChip chip(PlanStatus::review, false);
    EXPECT_GT(chip.sizeHint().width(), chip.sizeHint().height());
}

TEST(PlanStatusMarks, Review)
{
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/plans");
    QDir().mkpath(folder);
    for (const bool light : {false, true}) {
        DozPalette::setCurrent(light ? DozPalette::light() : DozPalette::dark());
        QWidget row;
        row.setAutoFillBackground(true);
        QPalette palette = row.palette();
        palette.setColor(QPalette::Window, QColor::fromRgba(DozPalette::current().panel));
        row.setPalette(palette);
        auto *layout = new QHBoxLayout(&row);
        const std::pair<PlanStatus, bool> marks[] = {{PlanStatus::pending, false},  {PlanStatus::doing, false},
                                                     {PlanStatus::doing, true},     {PlanStatus::review, false},
                                                     {PlanStatus::deployed, false}, {PlanStatus::done, false},
                                                     {PlanStatus::cancelled, false}};
        for (const auto &[status, failed] : marks) {
            layout->addWidget(new PlanStatusIcon(status, failed, 28, &row));
            layout->addWidget(new PlanStatusChip(status, failed, &row));
        }
        row.adjustSize();
        EXPECT_TRUE(row.grab().save(folder + QStringLiteral("/marks-%1.png").arg(light ? "light" : "dark")));
    }
    DozPalette::setCurrent(DozPalette::dark());
}

} // namespace doz::test
