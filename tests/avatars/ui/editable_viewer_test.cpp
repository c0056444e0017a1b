// The avatar with the edit badge, and the large avatar viewer.
#include "avatar_ui_fixture.h"

#include "avatars/ui/avatar.h"
#include "avatars/ui/avatar_viewer.h"
#include "avatars/ui/editable_avatar.h"
#include "state/state_fixture.h"
#include "widgets/navigator.h"
#include "ui/zaz_azid_app.h"

#include "widgets/controls/dialogs.h"

#include <QPointer>
#include <QTest>

using namespace doz;
using namespace doz::test;

namespace {

// The picture server and clean caches come from the first base, and the state object that the app
// test needs comes from the second.
class ViewerTest : public AvatarViewTest, public StateFixture {};

// showAvatarViewer hands back only a task, so the viewer is looked up by its object name among the
// window's children. The result is null when there is none.
AvatarViewer *openViewer(QWidget *window)
{
    return window->findChild<AvatarViewer *>("avatar-viewer");
}

} // namespace

TEST_F(AvatarViewTest, TheEditBadgeScalesWithTheAvatarAndSitsJustOutsideIt)
{
    EXPECT_EQ(EditableAvatar::badgeDiameter(40), 18);
    EXPECT_DOUBLE_EQ(EditableAvatar::badgeDiameter(100), 38);
    EditableAvatar editable(3, "An", "", 100);
    // The badge starts at 64 and is 38 wide, so it ends at 102, two pixels past the avatar's 100.
    // The widget is 102 square to make room for it.
    EXPECT_EQ(editable.badgeRect(), QRectF(64, 64, 38, 38));
    EXPECT_EQ(editable.size(), QSize(102, 102));
    EXPECT_EQ(editable.avatar()->objectName(), "avatar-3-");
    EXPECT_EQ(editable.cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(editable.toolTip(), QStringLiteral("Đổi ảnh đại diện"));
    EXPECT_EQ(editable.accessibleName(), QStringLiteral("Đổi ảnh đại diện"));
    EditableAvatar group(-1'000'000'000'005, "Nhóm", "", 40, true);
    EXPECT_EQ(group.toolTip(), QStringLiteral("Đổi ảnh nhóm"));
    // The badge: accent inside a ring of the raised surface, over the avatar's edge.
    const QImage image = editable.grab().toImage();
    // The badge's centre is (83, 83) and its radius 19. The first point is 14 above the centre,
    // inside the accent; the second is 18 above it, on the thin ring, where blending calls for the
    // wide tolerance of 40.
    EXPECT_TRUE(near(image.pixel(83, 69), DozPalette::dark().brand, 8)) << hex(image.pixel(83, 69));
    EXPECT_TRUE(near(image.pixel(83, 65), DozPalette::dark().panelHigh, 40)) << hex(image.pixel(83, 65));
}

TEST_F(AvatarViewTest, AClickOnTheAvatarOrTheBadgeRunsTheActionOnce)
{
    int taps = 0;
    EditableAvatar editable(3, "An", "", 40);
    QObject::connect(&editable, &QAbstractButton::clicked, [&] { ++taps; });
    editable.show();
    QTest::mouseClick(&editable, Qt::LeftButton, {}, QPoint(20, 20));
    EXPECT_EQ(taps, 1);
    // This click lands where the badge lies over the avatar. The count may rise by one only, so
    // the two areas must act as a single button.
    QTest::mouseClick(&editable, Qt::LeftButton, {}, editable.badgeRect().center().toPoint());
    EXPECT_EQ(taps, 2);
    // The point is about 28 pixels from the avatar's centre at (20, 20), well past its radius of
    // 20, and the badge sits at the opposite corner.
    QTest::mouseClick(&editable, Qt::LeftButton, {}, QPoint(1, 41)); // outside both circles
    EXPECT_EQ(taps, 2);
}

TEST_F(ViewerTest, TheViewerFitsTheWindowUpTo360AndClosesOnAClick)
{
    QWidget window;
    window.resize(400, 300);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    bool done = false;
    // The flag is set only once the awaited task ends, so it tells whether the caller of
    // showAvatarViewer has been let go. Window and flag come in as parameters, which the
    // coroutine's frame keeps across the wait.
    auto run = [](QWidget *w, bool &d) -> QCoro::Task<> {
        auto shown = showAvatarViewer(w, "", 6, "Vy");
        co_await shown;
        d = true;
    };
    auto task = run(&window, done);
    // No event loop turn is needed first: a QCoro task runs at once up to its first real wait, and
    // by then the viewer exists.
    AvatarViewer *viewer = openViewer(&window);
    ASSERT_TRUE(viewer);
    EXPECT_EQ(viewer->geometry(), window.rect());
    // The shorter side decides, less 24 on each edge: 300 - 48 = 252. Centred in a width of 400
    // that leaves (400 - 252) / 2 = 74 on the left.
    EXPECT_EQ(viewer->avatar()->diameter(), 252);
    EXPECT_EQ(viewer->avatar()->geometry(), QRect(74, 24, 252, 252));
    EXPECT_EQ(QApplication::focusWidget(), viewer);
    EXPECT_TRUE(popupOnTop());
    const QImage shot = window.grab().toImage();
    const QRgb dimmed = shot.pixel(5, 5); // the near-black barrier over the window
    EXPECT_LT(qRed(dimmed) + qGreen(dimmed) + qBlue(dimmed), 3 * 40) << hex(dimmed);
    window.resize(1000, 800);
    // The window would now allow 800 - 48 = 752, so the upper limit of 360 applies. The viewer
    // must follow its window's size while open.
    EXPECT_EQ(viewer->avatar()->diameter(), 360);
    QTest::mouseClick(viewer, Qt::LeftButton, {}, QPoint(10, 10));
    // The viewer counts as closed straight after the click, while the waiting coroutine may need
    // turns of the event loop to finish.
    EXPECT_FALSE(viewer->isOpen());
    EXPECT_FALSE(popupOnTop());
    EXPECT_TRUE(spinUntil([&] { return done; }));
}

TEST_F(ViewerTest, EscapeClosesAndAKeyLearntWhileOpenReplacesThePicture)
{
    avatars.addPicture("K-512.jpg", jpeg(kRed, 512));
    avatars.addPicture("L-512.jpg", jpeg(kBlue, 512));
    QWidget window;
    window.resize(500, 500);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // The guarded pointer turns null if closing deletes the viewer, so the last check can read it
    // either way.
    QPointer<AvatarViewer> viewer = new AvatarViewer(&window, "K", 11, "Khoa");
    Avatar *avatar = viewer->avatar();
    EXPECT_EQ(avatar->objectName(), "avatar-11-K");
    EXPECT_EQ(avatar->variant(), 512);
    // The window allows 500 - 48 = 452, which is cut to 360, so that is the decoded size to wait
    // for. The centre pixel read below is half of it.
    ASSERT_TRUE(settled(avatarImage("K", 512), 360));
    spinOnce();
    EXPECT_TRUE(near(avatar->grab().toImage().pixel(180, 180), kRed, 12));
    AvatarBook::instance().learn(11, "L");
    EXPECT_EQ(avatar->objectName(), "avatar-11-L");
    ASSERT_TRUE(settled(avatarImage("L", 512), 360));
    spinOnce();
    EXPECT_TRUE(near(avatar->grab().toImage().pixel(180, 180), kBlue, 12));

    QTest::keyClick(viewer, Qt::Key_Escape);
    // Either outcome passes: the viewer is already deleted, or it still exists and is closed.
    EXPECT_FALSE(viewer && viewer->isOpen());
}

TEST_F(ViewerTest, AGroupWithoutPictureShowsItsLetterTileLarge)
{
    QWidget window;
    window.resize(300, 300);
    // The viewer is on the stack with the window as its parent, so it must be declared after the
    // window. It is then destroyed first and leaves the parent's list before the parent deletes
    // its children.
    AvatarViewer viewer(&window, "", -1'000'000'000'002, "Nhóm bạn");
    EXPECT_EQ(viewer.avatar()->face(), AvatarFace::Kind::letter);
    EXPECT_EQ(viewer.avatar()->diameter(), 252);
    // The id keeps its minus sign in the object name, which gives two dashes in a row after
    // "letter".
    EXPECT_TRUE(viewer.avatar()->findChild<QWidget *>(QStringLiteral("avatar-letter-%1").arg(-1'000'000'000'002)));
}

TEST_F(ViewerTest, TheWheelZoomsUpToSixTimesAroundThePointer)
{
    QWidget window;
    window.resize(400, 400);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    AvatarViewer viewer(&window, "", 6, "Vy");
    const QPointF centre(200, 200);
    // Each call sends one wheel event at the middle of the viewer and returns once it is handled.
    // A delta of 120 is one notch of an ordinary wheel.
    auto wheel = [&](int delta) {
        QWheelEvent event(centre, viewer.mapToGlobal(centre), {}, QPoint(0, delta), Qt::NoButton, {}, Qt::NoScrollPhase,
                          false);
        QApplication::sendEvent(&viewer, &event);
    };
    wheel(120);
    EXPECT_NEAR(viewer.scale(), 1.2, 1e-9);
    // The pointer is at the window's centre, so zooming around it must leave the picture centred.
    // Both sides go through QRect::center(), which rounds them alike.
    EXPECT_EQ(viewer.avatar()->geometry().center(), QRect(0, 0, 400, 400).center());
    // At 1.2 times a notch, 21 notches would reach about 46 times, so the scale has to stop at its
    // limit. The thirty notches back likewise go far beyond what is needed to return to 1.
    for (int i = 0; i < 20; ++i)
        wheel(120);
    EXPECT_DOUBLE_EQ(viewer.scale(), AvatarViewer::kMaxScale);
    for (int i = 0; i < 30; ++i)
        wheel(-120);
    EXPECT_DOUBLE_EQ(viewer.scale(), 1.0);
    // Back at scale 1 the picture has its first geometry again, 400 - 48 = 352 with a margin of
    // 24, so no offset from zooming is left over.
    EXPECT_EQ(viewer.avatar()->geometry(), QRect(24, 24, 352, 352));
    // A drag pans and does not close.
    wheel(240);
    // Press, move and release travel 40 by 20 pixels. The release must not be taken for the click
    // that closes the viewer.
    QTest::mousePress(&viewer, Qt::LeftButton, {}, QPoint(200, 200));
    QTest::mouseMove(&viewer, QPoint(240, 220));
    QTest::mouseRelease(&viewer, Qt::LeftButton, {}, QPoint(240, 220));
    EXPECT_TRUE(viewer.isOpen());
}

TEST_F(ViewerTest, OneMouseBackPressClosesTheViewerAndNothingBeneathIt)
{
    ZazAzidApp app(*state);
    app.resize(400, 300);
    // The pushed page makes the depth 2, so a back press that reached the navigator would show as
    // a depth of 1.
    app.navigator()->push(new QWidget);
    app.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app));
    QPointer<AvatarViewer> viewer = new AvatarViewer(&app, "", 6, "Vy");

    // The press goes to the native window rather than to a widget, so it takes the route of a real
    // mouse press and the app decides who gets it.
    QTest::mouseClick(app.windowHandle(), Qt::BackButton, {}, QPoint(200, 150));
    QCoreApplication::processEvents(); // the root's turn
    EXPECT_TRUE(!viewer || !viewer->isOpen());
    EXPECT_EQ(app.navigator()->depth(), 2);

    // With the viewer gone, the same press now goes to the navigator and pops the page. This shows
    // that the first press was used up by the viewer and that back presses do work here.
    QTest::mouseClick(app.windowHandle(), Qt::BackButton, {}, QPoint(200, 150));
    QCoreApplication::processEvents();
    EXPECT_EQ(app.navigator()->depth(), 1);
}
