/*
 * Checks safe file replacement, queued writes, folder permissions and throttled debug printing
 * against the real file system. The write tests read their result back from a temporary directory
 * that goes away with the test. Printed lines are caught through a sink set by a free function, so
 * the test that installs it also takes it out again.
 */
#include "base/app_paths.h"
#include "base/debug_log.h"
#include "base/safe_file.h"
#include "support/test_helpers.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>

namespace files_test {

using namespace doz;

namespace {

// A file that cannot be opened reads as empty too, so only a comparison with non-empty text proves
// that the file is there.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST(SafeFile, ReplacesTheTargetAndLeavesNoSibling)
{
    QTemporaryDir dir;
    // Nothing here creates "sub", so the first write has to make the parent folder itself.
    const QString path = dir.filePath("sub/appearance");
    ASSERT_TRUE(writeFileSafely(path, "dark", QStringLiteral(".new")));
    ASSERT_TRUE(writeFileSafely(path, "light", QStringLiteral(".new")));
    EXPECT_EQ(readAll(path), QByteArray("light"));
    EXPECT_FALSE(QFile::exists(path + ".new"));
}

TEST(SafeFile, AFailedWriteKeepsTheOldFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("f");
    ASSERT_TRUE(writeFileSafely(path, "old"));
    QDir().mkpath(path + ".tmp/blocker"); // the sibling cannot be opened as a file
    QString error;
    EXPECT_FALSE(writeFileSafely(path, "new", QStringLiteral(".tmp"), &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(readAll(path), QByteArray("old"));
}

TEST(SafeFile, ChainedWritesLandInOrder)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("chain.json");
    FileWriteChain chain;
    std::vector<QCoro::Task<bool>> writes;
    for (int i = 0; i < 20; ++i)
        writes.push_back(chain.write(path, QByteArray::number(i)));
    // All twenty writes are handed over before the first is awaited, so they overlap unless the
    // chain orders them.
    for (auto &w : writes)
        EXPECT_TRUE(test::await(std::move(w)));
    EXPECT_EQ(readAll(path), QByteArray("19"));
}

TEST(AppPaths, FoldersArePrivate)
{
    for (const QString &dir : {appSupportDir(), privateTempDir()}) {
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(dir).constData(), &st), 0) << dir.toStdString();
        // The mask drops the file type bits and leaves the permissions: 0700 gives group and
        // others nothing.
        EXPECT_EQ(st.st_mode & 0777, 0700u) << dir.toStdString();
        EXPECT_TRUE(QDir::isAbsolutePath(dir));
    }
}

QStringList g_lines;
void capture(const QString &line)
{
    g_lines << line;
}

TEST(DebugPrint, PrefixesAndThrottlesWithoutLosingLines)
{
    g_lines.clear();
    setDebugPrintSink(&capture);
    zlog(QStringLiteral("store boot"), QStringLiteral("opened"));
    EXPECT_EQ(g_lines.value(0), QStringLiteral("zazazid: store boot: opened"));
    const QString big(1000, QLatin1Char('x'));
    for (int i = 0; i < 40; ++i)
        debugPrint(big);
    // One zlog line and 40 big ones make 41, so a smaller count means that some are held back.
    EXPECT_LT(g_lines.size(), 41); // the rest waits for the next second
    flushDebugPrint();
    EXPECT_EQ(g_lines.size(), 41);
    setDebugPrintSink(nullptr);
}

} // namespace

} // namespace files_test
