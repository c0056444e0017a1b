// The main of every test program, with the user's folders pointed at a fresh temporary place so no
// test touches the real ones. Programs that test widgets get a QApplication on the offscreen
// platform (unless DOZ_TEST_PLATFORM names another); data-side programs get a QCoreApplication and link no part of Qt
// Gui.
#ifdef DOZ_TEST_WIDGETS
#include <QApplication>
using TestApplication = QApplication;
#else
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
    return RUN_ALL_TESTS();
}
