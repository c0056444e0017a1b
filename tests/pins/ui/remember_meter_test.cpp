// The remember meter: its value texts, its layers' widths and colours, the number format of both
// languages, and the two arrangements around 640 px.
#include "appearance/doz_palette.h"
#include "controls/fixture.h"
#include "l10n/l10n.h"
#include "widgets/colors.h"
#include "pins/ui/remember_meter.h"

#include <QTest>

#include <gtest/gtest.h>

namespace doz::test {
namespace {

// Each meter here is a 400 px wide child of a 600 px wide window. The two static helpers read back
// what was drawn: a layer is found by its object name, measured against its bar, and asked for its
// "colour" property. A layer that was not made is a result of its own, so a test can require its
// absence.
class RememberMeterTest : public WindowTest {
protected:
    RememberMeter *meter(RememberMeter::Inputs inputs)
    {
        // The window is sized first, and below 640 px, so a new meter starts with its bars
        // stacked. Events are processed before returning because the tests measure finished widths
        // and positions.
        window->resize(600, 300);
        auto *made = new RememberMeter(inputs, window.get());
        made->setGeometry(0, 0, 400, 60);
        made->show();
        QCoreApplication::processEvents();
        return made;
    }
    // The layer's share of its bar, or -1 when it is not there.
    static double share(RememberMeter::Meter *bar, const QString &key)
    {
        auto *layer = bar->findChild<QWidget *>(key);
        return layer ? double(layer->width()) / bar->bar()->width() : -1;
    }
    // Gives an invalid colour for a missing layer, which equals the empty braces in the case
    // table.
    static QColor colour(RememberMeter::Meter *bar, const QString &key)
    {
        auto *layer = bar->findChild<QWidget *>(key);
        return layer ? layer->property("colour").value<QColor>() : QColor();
    }
};

TEST_F(RememberMeterTest, TheValueAndLayersFollowUsedAddedAndTheLimit)
{
    const QColor violet = remember();
    QColor pale = violet;
    pale.setAlphaF(0.45f);
    const QColor rose = QColor::fromRgba(DozPalette::current().rose);
    struct Case {
        qint64 used, add, max;
        QString value;
        double addShare, usedShare;
        QColor addColour, usedColour;
    };
    // The add layer spans used plus added, the used layer only used: 3 + 1 of 10 gives 0.4 and
    // 0.3. Shares stop at 1.0, so 4,050 of 4,000 fills the bar while 3,900 stays at 0.975. Each
    // layer turns rose only when its own sum is above the limit. A limit of 0 fills both layers,
    // violet at 0 used and rose at 1.
    const QList<Case> cases = {
        {3, 1, 10, "3 → 4 / 10", 0.4, 0.3, pale, violet},
        {0, 0, 10, "0 / 10", -1, -1, {}, {}},
        {3900, 150, 4000, "3.900 → 4.050 / 4.000", 1.0, 0.975, rose, violet},
        {11, 0, 10, "11 / 10", 1.0, 1.0, rose, rose},
        {0, 0, 0, "0 / 0", 1.0, 1.0, pale, violet},
        {1, 0, 0, "1 / 0", 1.0, 1.0, rose, rose},
    };
    for (const Case &c : cases) {
        RememberMeter *m = meter({.usedCount = c.used, .addCount = c.add, .maxCount = c.max});
        RememberMeter::Meter *bar = m->countMeter();
        const QString at = QStringLiteral("(%1, %2, %3)").arg(c.used).arg(c.add).arg(c.max);
        EXPECT_EQ(bar->valueText(), c.value) << at.toStdString();
        EXPECT_NEAR(share(bar, "remember-meter-count-add"), c.addShare, 0.01) << at.toStdString();
        EXPECT_NEAR(share(bar, "remember-meter-count-used"), c.usedShare, 0.01) << at.toStdString();
        EXPECT_EQ(colour(bar, "remember-meter-count-add"), c.addColour) << at.toStdString();
        EXPECT_EQ(colour(bar, "remember-meter-count-used"), c.usedColour) << at.toStdString();
        // The window is the parent and would otherwise keep every case's meter until the test
        // ends.
        delete m;
    }
}

TEST_F(RememberMeterTest, NumbersAreGroupedByTheLanguageInForce)
{
    EXPECT_EQ(groupedNumber(1234567), "1.234.567");
    EXPECT_EQ(groupedNumber(-1000), "-1.000");
    EXPECT_EQ(groupedNumber(999), "999");
    EXPECT_EQ(meterValue(3900, 150, 4000), "3.900 → 4.050 / 4.000");
    setAppLanguage("en");
    EXPECT_EQ(groupedNumber(1234567), "1,234,567");
    EXPECT_EQ(meterValue(3900, 150, 4000), "3,900 → 4,050 / 4,000");
    // Puts back the language the dotted numbers in this file depend on.
    setAppLanguage("vi");
}

TEST_F(RememberMeterTest, TheBarsSitSideBySideFrom640PixelsAndWithoutLabelsShowOnlyTheBars)
{
    RememberMeter *m = meter({.usedChars = 100, .maxChars = 4000, .showLabels = false});
    EXPECT_FALSE(m->sideBySide());
    EXPECT_GT(m->charsMeter()->y(), m->countMeter()->y());
    EXPECT_FALSE(m->findChild<QWidget *>("remember-meter-count-value")->isVisibleTo(m));
    // Only the window reaches 640 px. The meter grows to just 500, so the threshold cannot be its
    // own width.
    window->resize(640, 300);
    m->resize(500, 60);
    QCoreApplication::processEvents();
    EXPECT_TRUE(m->sideBySide());
    EXPECT_EQ(m->charsMeter()->y(), m->countMeter()->y());
    EXPECT_GT(m->charsMeter()->x(), m->countMeter()->x());
}

} // namespace
} // namespace doz::test
