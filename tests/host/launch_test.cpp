// The launcher's own parts: the first frame it shows before the App is loaded, and the hand-over
// of a later launch to the running program.
#include "host/first_frame.h"
#include "host/instance_hand_over.h"
#include "host/main_window.h"
#include "host/single_instance.h"

#include "appearance/window_ink.h"
#include "desktop/ui/window_size.h"
#include "support/test_helpers.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <thread>

using namespace doz;
using namespace doz::host;

namespace {

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// The user's data home for the length of a test.
class DataHome {
public:
    DataHome() : _was(qgetenv("XDG_DATA_HOME")) { qputenv("XDG_DATA_HOME", dir.path().toUtf8()); }
    ~DataHome() { qputenv("XDG_DATA_HOME", _was); }
    QString themeFile() const { return dir.path() + QStringLiteral("/doz-chat/appearance"); }
    QTemporaryDir dir;

private:
    QByteArray _was;
};

const QString kNoPortal = QStringLiteral("org.doz.NoPortalHere");

} // namespace

TEST(FirstFrame, TheColourIsTheBackgroundOfTheThemeTheAppStartsIn)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("appearance"));
    EXPECT_EQ(firstFrameColour(file, kNoPortal), QColor::fromRgba(kDarkInk)) << "no file";
    const struct {
        QByteArray stored;
        QRgb ink;
    } cases[] = {
        {"dark", kDarkInk},  {"light\n", kLightInk}, {"system", kDarkInk}, // no portal answers: dark, as the App
        {"Light", kDarkInk},                                               // not a word the App writes
        {"", kDarkInk},
    };
    for (const auto &c : cases) {
        writeFile(file, c.stored);
        EXPECT_EQ(firstFrameColour(file, kNoPortal), QColor::fromRgba(c.ink)) << c.stored.constData();
    }
}

TEST(FirstFrame, TheWindowShowsAtItsStartSizeAndPlaceInTheThemesColour)
{
    DataHome home;
    writeFile(home.themeFile(), "light");
    MainWindow window;
    showFirstFrame(window, {});
    ASSERT_TRUE(window.isVisible());
    ASSERT_TRUE(window.centralWidget());
    EXPECT_EQ(window.centralWidget()->objectName(), QStringLiteral("first-frame"));
    EXPECT_EQ(window.size(), fitWindowSize(_screen()));
    const QRect available = window.screen()->availableGeometry();
    // Placed before it was shown, as the desktop start places a window not yet shown: centred but
    // for the frame the desktop added.
    const QSize frame = window.frameGeometry().size() - window.size();
    EXPECT_LE((window.geometry().center() - available.center()).manhattanLength(), frame.width() + frame.height() + 2);
    const QImage shot = window.grab().toImage();
    EXPECT_EQ(shot.pixelColor(shot.width() / 2, shot.height() / 2), QColor::fromRgba(kLightInk));
    window.hide();
}

TEST(FirstFrame, AStartInTheTrayShowsNothing)
{
    DataHome home;
    MainWindow window;
    showFirstFrame(window, {QStringLiteral("--hidden")});
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(window.centralWidget(), nullptr);
}

TEST(InstanceHandOver, ALaterLaunchHandsReopenToTheRunningOne)
{
    QTemporaryDir dir;
    const QString socket = dir.path() + QStringLiteral("/run/doz-chat/instance");
    SingleInstance running(socket);
    ASSERT_EQ(running.claim(), SingleInstance::Role::Primary);
    QSignalSpy reopened(&running, &SingleInstance::reopenRequested);
    bool handed = false;
    // The running one answers on this thread's event loop while the hand-over waits for its close.
    std::thread later([&] { handed = handOverToRunning(socket, 3000); });
    EXPECT_TRUE(test::spinUntil([&] { return reopened.count() == 1; }, 3000));
    later.join();
    EXPECT_TRUE(handed);
}

TEST(InstanceHandOver, NothingIsHandedWhereNobodyRunsOrTheFolderIsNotPrivate)
{
    QTemporaryDir dir;
    const QString socket = dir.path() + QStringLiteral("/run/doz-chat/instance");
    EXPECT_FALSE(handOverToRunning(socket, 500)) << "no folder";
    SingleInstance running(socket);
    ASSERT_EQ(running.claim(), SingleInstance::Role::Primary);
    QSignalSpy reopened(&running, &SingleInstance::reopenRequested);
    // Another user could listen in a folder that others may enter.
    const QString folder = QFileInfo(socket).absolutePath();
    QFile::setPermissions(folder, QFile::permissions(folder) | QFile::ReadOther | QFile::ExeOther);
    EXPECT_FALSE(handOverToRunning(socket, 500));
    QTest::qWait(50);
    EXPECT_EQ(reopened.count(), 0);
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // A socket file left by a crash: refused.
    const QString stale = dir.path() + QStringLiteral("/run/doz-chat/stale");
    writeFile(stale, "");
    EXPECT_FALSE(handOverToRunning(stale, 500));
}
