// Private device files: mode 0600, whole after every write, merged writes that land newest last,
// and the key-value store over one file that a new program reads back.

#include "keyring/private_file.h"
#include "support/test_helpers.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <vector>

using namespace doz;

namespace {

TEST(PrivateTextFile, WritesArePrivateMergedWhileOneIsOnDiskAndARemovalDeletes)
{
    QTemporaryDir dir;
    const QString path = QDir(dir.path()).filePath(QStringLiteral("a/b/outbox.json"));
    PrivateTextFile file(path);
    std::vector<QCoro::Task<bool>> writes;
    for (int i = 0; i < 20; ++i)
        writes.push_back(file.write(QStringLiteral("v%1").arg(i)));
    for (auto &w : writes)
        EXPECT_TRUE(test::await(std::move(w)));
    EXPECT_EQ(test::await(file.read()), "v19");
    // The first went alone; the nineteen asked while it was on disk went as one.
    EXPECT_EQ(file.diskWrites(), 2);
    EXPECT_EQ(QFile(path).permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
              QFileDevice::Permissions());
    EXPECT_FALSE(QFile::exists(path + QStringLiteral(".new")));

    EXPECT_TRUE(test::await(file.write(QString())));
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_EQ(test::await(file.read()), std::nullopt);
}

TEST(PrivateTextFile, ARefusedWriteKeepsThePreviousFileAndTheNextWriteGoesOn)
{
    QTemporaryDir dir;
    const QString path = QDir(dir.path()).filePath(QStringLiteral("outbox.json"));
    PrivateTextFile file(path);
    ASSERT_TRUE(test::await(file.write(QStringLiteral("kept"))));
    // The sibling cannot be made: a folder stands where it would go.
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("outbox.json.new")));
    EXPECT_FALSE(test::await(file.write(QStringLiteral("lost"))));
    EXPECT_EQ(test::await(file.read()), "kept");
    ASSERT_TRUE(QDir(dir.path()).rmdir(QStringLiteral("outbox.json.new")));
    EXPECT_TRUE(test::await(file.write(QStringLiteral("next"))));
    EXPECT_EQ(test::await(file.read()), "next");
}

TEST(PrivateFileStore, KeepsKeysInOneFileThatTheNextProgramReadsAndDropsOldUploadRecords)
{
    QTemporaryDir dir;
    FolderDeviceFiles files(dir.path());
    const QString legacy = QStringLiteral("zazazid.store_upload.") + QString(64, QLatin1Char('a'));
    LocalStore &mine = files.account(QStringLiteral("https://doz.example"), 7);
    EXPECT_EQ(&mine, &files.account(QStringLiteral("https://doz.example"), 7));
    test::await(mine.write(QStringLiteral("texts"), QStringLiteral("[1]")));
    test::await(mine.write(legacy, QStringLiteral("{}")));
    test::await(mine.write(QStringLiteral("gone"), QStringLiteral("x")));
    test::await(mine.write(QStringLiteral("gone"), QString()));
    test::await(mine.removeLegacyUploads());
    test::await(files.cache().write(QStringLiteral("catalogue"), QStringLiteral("{}")));

    FolderDeviceFiles next(dir.path()); // the next start
    LocalStore &again = next.account(QStringLiteral("https://doz.example"), 7);
    EXPECT_EQ(test::await(again.read(QStringLiteral("texts"))), "[1]");
    EXPECT_EQ(test::await(again.read(QStringLiteral("gone"))), std::nullopt);
    EXPECT_EQ(test::await(again.read(legacy)), std::nullopt);
    EXPECT_EQ(test::await(next.account(QStringLiteral("https://doz.example"), 8).read(QStringLiteral("texts"))),
              std::nullopt);
    EXPECT_EQ(test::await(next.cache().read(QStringLiteral("catalogue"))), "{}");
    const QString path = next.accountPath(QStringLiteral("https://doz.example"), 7);
    EXPECT_TRUE(path.startsWith(dir.path()));
    EXPECT_EQ(QFile(path).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFileDevice::Permissions());
}

} // namespace
