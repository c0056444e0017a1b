// The clip files: ids, paths, reads and writes, a deletion that outlives a stubborn file through its
// marker, and the start-up sweep of marked and old clips, on real files in the test's own folder.

#include "voice/clip_files.h"

#include "base/debug_log.h"
#include "engine/clock.h"
#include "support/test_helpers.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>

namespace doz {
namespace clip_files_test {

using test::await;

// Runs the clip functions on a real folder while the test controls the clock and the act of
// removing a file. The fixture empties the folder before and after each test, so a test can also
// check that the folder is not there yet. Retries wait on the manual clock and go on only when a
// test advances it and turns the event loop. A sweep called by hand plays the part of the next
// start. Printed lines gather in one static list, which the fixture clears, so a test can prove
// silence as well as a message.
QStringList &printedLines()
{
    static QStringList lines;
    return lines;
}

class ClipFilesTest : public ::testing::Test {
public:
    ClipFilesTest() : scope(clock)
    {
        // Also clears what an aborted earlier run left behind, since its destructor may not have
        // run.
        QDir(voiceClipDir()).removeRecursively();
        printedLines().clear();
        setDebugPrintSink([](const QString &line) { printedLines() << line; });
    }
    ~ClipFilesTest() override
    {
        // An empty remover brings real removal back. It is process-wide, so a test's own remover,
        // which refers to that test's locals, must not outlive it.
        setVoiceClipRemover({});
        setDebugPrintSink(nullptr);
        QDir(voiceClipDir()).removeRecursively();
    }
    QStringList printed()
    {
        // Flushes first, so the list is complete before a test counts lines or expects none.
        flushDebugPrint();
        return printedLines();
    }
    // A clip of a few bytes, last modified ageMs before the test clock's now.
    QString clip(const QString &name, qint64 ageMs = 0)
    {
        // Asking for the path creates the folder, so a clip can be written although the
        // constructor has just removed it.
        const QString path = await(voiceClipPath(name, QStringLiteral("m4a")));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("clip");
        file.flush(); // a write after the time is set would set it again
        EXPECT_TRUE(
            file.setFileTime(QDateTime::fromMSecsSinceEpoch(clock.nowMs() - ageMs), QFileDevice::FileModificationTime));
        return path;
    }

    // Must stay declared before the scope: members are built in declaration order and destroyed in
    // reverse, so the clock exists for as long as the scope refers to it.
    ManualClock clock;
    ScopedClock scope;
};

TEST_F(ClipFilesTest, IdsAreThirtyTwoLowerCaseHexDigitsAndPathsMakeTheFolder)
{
    const QString a = newVoiceClipId();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(a).hasMatch()) << a.toStdString();
    EXPECT_NE(a, newVoiceClipId());
    // Has to be checked before the path is asked for: making ids leaves the disk alone, and only
    // the next call creates the folder.
    EXPECT_FALSE(QFileInfo::exists(voiceClipDir()));
    const QString path = await(voiceClipPath(a, QStringLiteral("wav")));
    EXPECT_EQ(path, voiceClipDir() + QLatin1Char('/') + a + QStringLiteral(".wav"));
    EXPECT_TRUE(QFileInfo(voiceClipDir()).isDir());
    // Group and others must have no read permission on the folder that holds the recordings.
    EXPECT_EQ(QFile::permissions(voiceClipDir()) & (QFileDevice::ReadOther | QFileDevice::ReadGroup), 0);
}

TEST_F(ClipFilesTest, WritesReadBackAndSizesAreMinusOneOnAnyError)
{
    const QString path = await(voiceClipPath(newVoiceClipId(), QStringLiteral("wav")));
    EXPECT_EQ(await(voiceClipSize(path)), -1) << "missing";
    // The first write is longer on purpose: writing 4 bytes over 8 without truncating would leave
    // the old tail, and both the content and the size checks would fail.
    await(writeVoiceClip(path, QByteArray("RIFF....")));
    await(writeVoiceClip(path, QByteArray("RIFF")));
    EXPECT_EQ(await(readVoiceClip(path)), QByteArray("RIFF")) << "a write replaces the file";
    EXPECT_EQ(await(voiceClipSize(path)), 4);
    EXPECT_EQ(await(voiceClipSize(voiceClipDir())), -1) << "a folder is no clip";
    // Reads and writes report a failure by throwing, unlike the size, which answers -1.
    EXPECT_THROW(await(readVoiceClip(path + QStringLiteral(".gone"))), std::runtime_error);
    EXPECT_THROW(await(writeVoiceClip(voiceClipDir() + QStringLiteral("/no/such/folder.wav"), "x")),
                 std::runtime_error);
}

TEST_F(ClipFilesTest, DeletingAMissingClipSaysNothingAndLeavesNoMarker)
{
    // Only the path is made here, not the file, so the deletion finds nothing to remove.
    const QString path = await(voiceClipPath(newVoiceClipId(), QStringLiteral("m4a")));
    await(deleteVoiceClip(path));
    EXPECT_FALSE(QFileInfo::exists(path + QStringLiteral(".delete")));
    EXPECT_TRUE(printed().isEmpty()) << printed().join(QLatin1Char('\n')).toStdString();

    const QString present = clip(QStringLiteral("present"));
    await(deleteVoiceClip(present));
    EXPECT_FALSE(QFileInfo::exists(present));
    EXPECT_TRUE(printed().isEmpty());
}

TEST_F(ClipFilesTest, AClipThatWillNotGoIsTriedThreeTimesThenMarkedAndTheNextSweepTakesBoth)
{
    const QString path = clip(QStringLiteral("stubborn"));
    QList<qint64> tries;
    // Notes the test time of each try and answers with an errno value without touching the file,
    // so the clip stays on disk.
    setVoiceClipRemover([&](const QString &) {
        tries << clock.nowMs();
        return EBUSY;
    });
    bool finished = false;
    // The path and the flag are parameters, not captures: a coroutine keeps its parameters in its
    // own frame, while captures would die with the temporary lambda at the end of this statement.
    auto deleting = [](QString p, bool *done) -> QCoro::Task<> {
        co_await deleteVoiceClip(p);
        *done = true;
    }(path, &finished);
    const qint64 began = clock.nowMs();
    QCoreApplication::processEvents();
    EXPECT_EQ(tries.size(), 1);
    // One millisecond short of the first wait, to show that the second try does not come early.
    // The waits are 50 ms and then 100 ms, which puts the tries at 0, 50 and 150 ms.
    clock.advance(49);
    QCoreApplication::processEvents();
    EXPECT_EQ(tries.size(), 1);
    clock.advance(1);
    ASSERT_TRUE(test::spinUntil([&] { return tries.size() == 2; }));
    clock.advance(100);
    ASSERT_TRUE(test::spinUntil([&] { return finished; }));
    EXPECT_EQ(tries, QList<qint64>({began, began + 50, began + 150}));
    EXPECT_TRUE(QFileInfo::exists(path));
    EXPECT_TRUE(QFileInfo::exists(path + QStringLiteral(".delete")));
    // The marker is empty: its name, the clip's path plus ".delete", is all the sweep needs to
    // find the clip.
    EXPECT_EQ(QFileInfo(path + QStringLiteral(".delete")).size(), 0);
    // Three failed tries print one line, not three.
    EXPECT_EQ(printed().filter(QStringLiteral("voice clips: delete failed (%1): ").arg(path)).size(), 1);

    // The next start: the file system lets go now.
    setVoiceClipRemover({});
    await(sweepVoiceClips());
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_FALSE(QFileInfo::exists(path + QStringLiteral(".delete")));
}

TEST_F(ClipFilesTest, TheSweepTakesLoneMarkersAndClipsOlderThanADay)
{
    // 23 and 25 hours lie on either side of the one-day limit, counted from the test clock and not
    // from real time.
    const QString fresh = clip(QStringLiteral("fresh"), 23 * 3'600'000LL);
    const QString old = clip(QStringLiteral("old"), 25 * 3'600'000LL);
    // A marker whose clip is already gone, as when the file vanished by other means.
    const QString lone = voiceClipDir() + QStringLiteral("/gone.m4a.delete");
    QFile marker(lone);
    ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
    marker.close();
    ASSERT_TRUE(QDir(voiceClipDir()).mkdir(QStringLiteral("sub")));

    await(sweepVoiceClips());
    EXPECT_TRUE(QFileInfo::exists(fresh));
    EXPECT_FALSE(QFileInfo::exists(old));
    EXPECT_FALSE(QFileInfo::exists(lone));
    EXPECT_TRUE(QFileInfo(voiceClipDir() + QStringLiteral("/sub")).isDir()) << "folders are not the sweep's";
    EXPECT_TRUE(printed().isEmpty()) << printed().join(QLatin1Char('\n')).toStdString();
}

TEST_F(ClipFilesTest, TheSweepWithoutAClipFolderMakesNothing)
{
    await(sweepVoiceClips());
    EXPECT_FALSE(QFileInfo::exists(voiceClipDir()));
}

} // namespace clip_files_test
} // namespace doz
