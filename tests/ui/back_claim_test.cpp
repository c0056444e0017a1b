// One press of the mouse's back button acts once: the innermost overlay that asks takes it, and the
// root's back navigation only acts on presses nobody took.

#include "state/state_fixture.h"

#include "widgets/navigator.h"
#include "ui/zaz_azid_app.h"
#include "widgets/back_claim.h"
#include "widgets/controls/dialog_route.h"

#include <QMouseEvent>
#include <QPointer>
#include <QPointingDevice>
#include <QTest>

#include <gtest/gtest.h>

namespace doz::test {
namespace {

const QPointingDevice *touchScreen()
{
    static QPointingDevice device(QStringLiteral("test touch"), 4242, QInputDevice::DeviceType::TouchScreen,
                                  QPointingDevice::PointerType::Finger, QInputDevice::Capability::Position, 1, 0);
    return &device;
}

TEST(BackClaim, OnePressIsClaimedOnce)
{
    struct Press {
        const char *what;
        Qt::MouseButton button;
        Qt::MouseButtons buttons;
        quint64 timestamp;
        const QPointingDevice *device;
        QPointF local; // where the listener sees it: copies of one press differ only here
        bool claimed;
    };
    const QPointingDevice *mouse = QPointingDevice::primaryPointingDevice();
    // Time stamps far from anything a real press of this process could have.
    const Press presses[] = {
        {"back press, viewer", Qt::BackButton, Qt::BackButton, 900001, mouse, {5, 5}, true},
        {"same press, root", Qt::BackButton, Qt::BackButton, 900001, mouse, {305, 205}, false},
        {"primary press", Qt::LeftButton, Qt::LeftButton, 900002, mouse, {5, 5}, false},
        {"touch with the back bit", Qt::BackButton, Qt::BackButton, 900003, touchScreen(), {5, 5}, false},
        {"first press again", Qt::BackButton, Qt::BackButton, 900001, mouse, {5, 5}, false},
        {"second back press", Qt::BackButton, Qt::BackButton, 900004, mouse, {5, 5}, true},
        {"primary with back held", Qt::LeftButton, Qt::LeftButton | Qt::BackButton, 900005, mouse, {5, 5}, true},
        {"that press, outer layer", Qt::LeftButton, Qt::LeftButton | Qt::BackButton, 900005, mouse, {9, 9}, false},
    };
    for (const Press &p : presses) {
        QMouseEvent event(QEvent::MouseButtonPress, p.local, p.local, QPointF(500, 400), p.button, p.buttons,
                          Qt::NoModifier, p.device);
        event.setTimestamp(p.timestamp);
        EXPECT_EQ(claimOverlayMouseBack(event), p.claimed) << p.what;
    }
}

// A layer over the page that closes on the mouse's back button, as the picture viewer does.
class Overlay : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void mousePressEvent(QMouseEvent *event) override
    {
        event->accept();
        if (claimOverlayMouseBack(*event))
            deleteLater();
    }
};

class BackClaimWindow : public ::testing::Test, public StateFixture {};

TEST_F(BackClaimWindow, OnePressClosesOnlyTheOverlayThenTheNextPopsOnce)
{
    ZazAzidApp app(*state);
    app.resize(400, 300);
    app.navigator()->push(new QWidget);
    auto *page = new QWidget;
    app.navigator()->push(page);
    app.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app));
    QPointer<Overlay> overlay = new Overlay(page);
    overlay->setGeometry(page->rect());
    overlay->show();
    const QPoint at = page->mapTo(&app, page->rect().center());

    QTest::mouseClick(app.windowHandle(), Qt::BackButton, {}, at);
    QCoreApplication::processEvents(); // the root's turn
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(overlay);
    EXPECT_EQ(app.navigator()->depth(), 3);

    QTest::mouseClick(app.windowHandle(), Qt::BackButton, {}, at);
    QCoreApplication::processEvents();
    EXPECT_EQ(app.navigator()->depth(), 2);
}

TEST_F(BackClaimWindow, APressOnADialogClosesOnlyTheDialog)
{
    ZazAzidApp app(*state);
    app.resize(400, 300);
    app.navigator()->push(new QWidget);
    app.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app));
    QPointer<DialogRoute> dialog = new DialogRoute(&app, new QWidget, [](QSize) { return QRect(100, 100, 200, 100); });

    QTest::mouseClick(app.windowHandle(), Qt::BackButton, {}, QPoint(150, 150)); // on the dialog's content
    QCoreApplication::processEvents();
    EXPECT_TRUE(!dialog || !dialog->isOpen());
    EXPECT_EQ(app.navigator()->depth(), 2);
}

} // namespace
} // namespace doz::test
