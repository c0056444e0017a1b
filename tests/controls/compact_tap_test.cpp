// Small buttons take presses within a 48 px square inside a compact tap-target region.

#include "fixture.h"

#include "widgets/compact_tap.h"

#include <QAbstractButton>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>

using namespace doz;
using doz::test::WindowTest;

namespace {

// A bare button of a fixed size that counts its clicks.
class TestButton : public QAbstractButton {
public:
    explicit TestButton(int side) : _side(side)
    {
        connect(this, &QAbstractButton::clicked, [this] { ++clicks; });
    }
    QSize sizeHint() const override { return {_side, _side}; }
    QSize minimumSizeHint() const override { return {0, 0}; }
    int clicks = 0;

protected:
    void paintEvent(QPaintEvent *) override {}

private:
    int _side;
};

// Takes every press that reaches it (a popup anchored to a tile).
class Catcher : public QWidget {
public:
    using QWidget::QWidget;
    int presses = 0;

protected:
    void mousePressEvent(QMouseEvent *event) override
    {
        ++presses;
        event->accept();
    }
};

class CompactTapTest : public WindowTest {
protected:
    void SetUp() override
    {
        WindowTest::SetUp();
        content = new QWidget;
        region = new CompactTapTargets(content, false, window.get());
        region->setGeometry(0, 0, 400, 200);
        region->show();
    }
    // A target at rect inside parent (the region's content by default).
    TestButton *button(const QRect &rect, QWidget *parent = nullptr)
    {
        auto *b = new TestButton(rect.width());
        auto *target = new CompactTapTarget(b, parent ? parent : content);
        target->setGeometry(rect);
        target->show();
        return b;
    }
    // A click at a point of the region, delivered through the window as a real one is.
    void click(QPoint at)
    {
        QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, region->mapTo(window.get(), at));
    }

    QWidget *content = nullptr;
    CompactTapTargets *region = nullptr;
};

TEST_F(CompactTapTest, ASmallButtonTakesPressesWithinItsSquare)
{
    TestButton *close = button({100, 50, 34, 34}); // x 100..133, centre 117
    struct Case {
        int x;
        int clicks;
    };
    // 6 px outside either edge is inside the 48 px square; 8 px is not.
    const Case cases[] = {{117, 1}, {139, 1}, {94, 1}, {141, 0}, {92, 0}};
    for (const Case &c : cases) {
        close->clicks = 0;
        click({c.x, 67});
        EXPECT_EQ(close->clicks, c.clicks) << c.x;
    }
}

TEST_F(CompactTapTest, TheNearerCentreWinsAndTheFirstRegisteredOnATie)
{
    TestButton *right = button({144, 50, 34, 34}); // centre 161, registered first
    TestButton *left = button({100, 50, 34, 34});  // centre 117; 10 px between the two
    struct Case {
        int x;
        int left;
        int right;
    };
    const Case cases[] = {{138, 1, 0}, {140, 0, 1}, {139, 0, 1}};
    for (const Case &c : cases) {
        left->clicks = right->clicks = 0;
        click({c.x, 67});
        EXPECT_EQ(left->clicks, c.left) << c.x;
        EXPECT_EQ(right->clicks, c.right) << c.x;
    }
}

TEST_F(CompactTapTest, TheSquareShiftsInsideTheRegionAndBigTargetsGainNothing)
{
    TestButton *edge = button({366, 10, 34, 34}); // flush with the region's right edge
    click({355, 27});                             // 11 px left of it: only a square moved left holds this
    EXPECT_EQ(edge->clicks, 1);
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, region->mapTo(window.get(), QPoint(402, 27)));
    EXPECT_EQ(edge->clicks, 1); // outside the region

    TestButton *big = button({100, 100, 60, 60});
    click({98, 130});
    click({130, 162});
    EXPECT_EQ(big->clicks, 0);
}

TEST_F(CompactTapTest, WidenedHitsAreRefusedWhereTheTargetCannotBeReached)
{
    // A scrolled list whose visible top edge cuts through the button's square.
    auto *area = new QScrollArea(content);
    area->setFrameShape(QFrame::NoFrame);
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setGeometry(0, 60, 150, 100);
    auto *list = new QWidget;
    list->resize(150, 600);
    area->setWidget(list);
    area->show();
    TestButton *listed = button({60, 200, 34, 34}, list);
    area->verticalScrollBar()->setValue(195); // the button shows 5 px below the list's top
    click({77, 59});                          // above the list, inside the square
    EXPECT_EQ(listed->clicks, 0);
    click({55, 77}); // beside it inside the list
    EXPECT_EQ(listed->clicks, 1);

    // Mouse-transparent, disabled or hidden ancestor.
    auto *glass = new QWidget(content);
    glass->setGeometry(200, 0, 100, 100);
    glass->show();
    TestButton *behind = button({30, 30, 34, 34}, glass);
    glass->setAttribute(Qt::WA_TransparentForMouseEvents);
    click({200 + 25, 47});
    glass->setAttribute(Qt::WA_TransparentForMouseEvents, false);
    glass->setEnabled(false);
    click({200 + 25, 47});
    glass->setEnabled(true);
    glass->hide();
    click({200 + 25, 47});
    glass->show();
    EXPECT_EQ(behind->clicks, 0);
    click({200 + 25, 47});
    EXPECT_EQ(behind->clicks, 1); // the same press reaches it again once nothing stands in the way

    // A round card clips the button in its corner.
    auto *card = new QWidget(content);
    card->setGeometry(300, 100, 80, 80);
    card->show();
    QPainterPath round;
    round.addRoundedRect(QRectF(0, 0, 80, 80), 30, 30);
    CompactTapTargets::setClipShape(card, round);
    TestButton *corner = button({40, 40, 34, 34}, card);
    click({300 + 78, 100 + 78}); // inside the square and the card, outside its rounded corner
    EXPECT_EQ(corner->clicks, 0);
    click({300 + 36, 100 + 57}); // inside the rounded shape
    EXPECT_EQ(corner->clicks, 1);
}

TEST_F(CompactTapTest, ZeroSizeAndHiddenTargetsAreSkipped)
{
    TestButton *real = button({100, 50, 34, 34});
    TestButton *empty = button({140, 67, 0, 0});
    TestButton *hidden = button({141, 50, 34, 34});
    hidden->parentWidget()->hide();
    click({139, 67}); // nearest to both skipped ones
    EXPECT_EQ(real->clicks, 1);
    EXPECT_EQ(empty->clicks + hidden->clicks, 0);
}

TEST_F(CompactTapTest, AnAnchoredPopupWinsOnlyWithFollowersFirst)
{
    TestButton *tile = button({100, 50, 34, 34});
    auto *popup = new Catcher(content);
    popup->setGeometry(136, 40, 80, 60);
    popup->show();
    CompactTapTargets::setFollower(popup);

    region->setFollowersFirst(true);
    click({138, 67});
    EXPECT_EQ(popup->presses, 1);
    EXPECT_EQ(tile->clicks, 0);

    region->setFollowersFirst(false);
    click({138, 67});
    EXPECT_EQ(popup->presses, 1);
    EXPECT_EQ(tile->clicks, 1);
}

} // namespace
