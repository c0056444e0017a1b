// Where the file panels open: the folder the last panel ended in while it still exists, else the
// home folder (never the folder the program happened to start in).
#include "widgets/file_panels.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace file_panels_test {

TEST(FilePanelStart, TheLastFolderWhileItExistsElseHome)
{
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const QString kept = scratch.filePath(QStringLiteral("ảnh"));
    ASSERT_TRUE(QDir().mkpath(kept));
    const QString file = scratch.filePath(QStringLiteral("note.txt"));
    QFile made(file);
    ASSERT_TRUE(made.open(QIODevice::WriteOnly));
    made.close();
    const struct {
        QString lastUsed;
        QString start;
    } cases[] = {
        {kept, kept},
        {scratch.filePath(QStringLiteral("gone")), QDir::homePath()},
        {file, QDir::homePath()},
        {QString(), QDir::homePath()},
    };
    for (const auto &c : cases)
        EXPECT_EQ(doz::panelStartFolder(c.lastUsed), c.start) << c.lastUsed.toStdString();
}

} // namespace file_panels_test
