// The main of every test program, with the user's folders pointed at a fresh temporary place so no
// test touches the real ones. Programs that test widgets get a QApplication on the offscreen
// platform (unless DOZ_TEST_PLATFORM names another); data-side programs get a QCoreApplication and link no part of Qt
// Gui.
#ifdef DOZ_TEST_WIDGETS
#include <QApplication>
#include <QCursor>
#include <QPoint>
using TestApplication = QApplication;
#else
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif
#include <QByteArray>
#include <QEvent>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

// A program runs all its cases in one process. Each case starts as it would in a fresh one: what an
// earlier case deleted later is gone, and the pointer rests where a new process has it.
class FreshStart : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo &) override
    {
#ifdef DOZ_TEST_WIDGETS
        QCursor::setPos(QPoint(0, 0));
#endif
    }
    void OnTestEnd(const ::testing::TestInfo &) override
    {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

} // namespace

int main(int argc, char **argv)
{
    // DOZ_TEST_PLATFORM runs the widgets on another platform, such as xcb on a virtual display for
    // what the offscreen one cannot draw (OpenGL views).
    const QByteArray platform = qgetenv("DOZ_TEST_PLATFORM");
    qputenv("QT_QPA_PLATFORM", platform.isEmpty() ? QByteArray("offscreen") : platform);
    // The app's default stores keep nothing on disk here; a test that wants files passes its own.
    qputenv("DOZ_TEST_RUNNER", "1");
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
    qputenv("XDG_CACHE_HOME", (home.path() + "/cache").toUtf8());
    qputenv("XDG_RUNTIME_DIR", (home.path() + "/run").toUtf8());
    QDir().mkpath(home.path() + "/run");
    QFile::setPermissions(home.path() + "/run", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    TestApplication app(argc, argv);
    TestApplication::setApplicationName(QStringLiteral("doz-chat-tests"));
    ::testing::InitGoogleMock(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshStart);
    return RUN_ALL_TESTS();
}
