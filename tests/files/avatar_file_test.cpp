// The avatar file cache in the app's cache folder.
#include "base/app_paths.h"
#include "files/avatar_file_io.h"
#include "support/test_helpers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace doz;
using doz::test::await;

namespace {

// Uses lstat, so a link reports its own mode rather than its target's. A path that isn't there
// gives -1, which equals no real mode, so a missing file fails the mode checks.
int modeOf(const QString &path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

// Every entry below the cache folder, hidden ones included.
QStringList everything()
{
    QStringList all;
    QDir root(appCacheDir());
    for (const QFileInfo &info :
         root.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
        all << info.fileName();
    QDir avatars(avatarCacheDir());
    for (const QFileInfo &info :
         avatars.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
        all << "avatars/" + info.fileName();
    // Directory order is not fixed, so the sort is what lets two listings be compared with ==.
    all.sort();
    return all;
}

} // namespace

TEST(AvatarFiles, WriteReadAndPath)
{
    EXPECT_EQ(avatarCacheDir(), appCacheDir() + "/avatars");
    EXPECT_FALSE(await(readAvatarFile("never-written_64")));
    EXPECT_FALSE(await(avatarFilePath("never-written_64")));

    await(writeAvatarFile("ab12_64", "PNG one"));
    EXPECT_EQ(await(avatarFilePath("ab12_64")), avatarCacheDir() + "/ab12_64");
    EXPECT_EQ(await(readAvatarFile("ab12_64")), QByteArray("PNG one"));
    await(writeAvatarFile("ab12_64", "PNG two")); // replaces the older entry
    EXPECT_EQ(await(readAvatarFile("ab12_64")), QByteArray("PNG two"));

    EXPECT_EQ(modeOf(avatarCacheDir()), 0700);
    EXPECT_EQ(modeOf(avatarCacheDir() + "/ab12_64"), 0600); // never executable, never shared
    for (const QString &entry : everything())
        EXPECT_FALSE(entry.endsWith(".part")) << entry.toStdString();
}

TEST(AvatarFiles, ADeletedFolderIsMadeAgain)
{
    await(writeAvatarFile("first", "1"));
    ASSERT_TRUE(QDir(avatarCacheDir()).removeRecursively());
    // With the folder gone the read comes back empty instead of throwing.
    EXPECT_FALSE(await(readAvatarFile("first")));
    // The write makes the folder itself, and the mode check below shows that it is again 0700 and
    // not whatever the umask would leave.
    await(writeAvatarFile("second", "2"));
    EXPECT_EQ(await(readAvatarFile("second")), QByteArray("2"));
    EXPECT_EQ(modeOf(avatarCacheDir()), 0700);
}

TEST(AvatarFiles, NamesThatLeaveTheFolderWriteAndReadNothing)
{
    await(writeAvatarFile("kept", "k"));
    // This is the very file that "../x" would reach from the avatars folder, so a read that
    // followed the name would return its bytes.
    QFile outside(appCacheDir() + "/x");
    ASSERT_TRUE(outside.open(QIODevice::WriteOnly));
    outside.write("not an avatar");
    outside.close();
    // Taken once "kept" and "x" both exist, so that any difference at the end comes from the
    // refused names alone.
    const QStringList before = everything();

    // Covers climbing out, a subfolder, hidden names, the empty name, a backslash, and a NUL, at
    // which a C path would end early.
    const QString refused[] = {"../x", "a/b", ".x", "", QString("a") + QChar(0) + "b", "a\\b", "..", ".kept"};
    for (const QString &name : refused) {
        EXPECT_FALSE(isAvatarFileName(name)) << name.toStdString();
        await(writeAvatarFile(name, "evil"));
        EXPECT_FALSE(await(readAvatarFile(name))) << name.toStdString();
        EXPECT_FALSE(await(avatarFilePath(name))) << name.toStdString();
    }
    EXPECT_EQ(everything(), before);
    // The listing compares names only, so an overwritten "x" would go unnoticed without reading it
    // back.
    QFile check(appCacheDir() + "/x");
    ASSERT_TRUE(check.open(QIODevice::ReadOnly));
    EXPECT_EQ(check.readAll(), QByteArray("not an avatar"));
    QFile::remove(appCacheDir() + "/x");
}
