// Outgoing files: the type rule, ranged reads from memory, from a reader and from real files,
// the preview, the release hook and the files of the open panel.
#include "api/file_ranges_io.h"
#include "api/incoming_file.h"
#include "files/picked_files_io.h"
#include "support/test_helpers.h"

#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace doz;
using doz::test::await;

namespace {

// The QFile closes as the function returns, so the bytes are on disk before a caller opens the
// path again. EXPECT_TRUE is used because the ASSERT macros return nothing and do not compile in a
// function with a result; a failed open marks the test and the path is still returned.
QString writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &bytes)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    return path;
}

// A reader-backed file whose reader counts its calls and answers with answer(start, end).
struct CountingSource {
    // Shared by the files made from one source, so two files add up here.
    int calls = 0;
    // Ranges are half open: the default reply for 3..7 is four bytes.
    std::function<QByteArray(qint64, qint64)> answer = [](qint64 start, qint64 end) {
        return QByteArray(end - start, 'r');
    };

    // The reader keeps a pointer to this struct, so the source must outlive its files and must not
    // be moved.
    IncomingFileRef file(const QString &name, qint64 size, const QString &mime = {})
    {
        return IncomingFile::fromSource(
            name, std::nullopt, mime, {},
            [this](qint64 start, qint64 end) -> QCoro::Task<QByteArray> {
                // Counted before answer runs, so a reader that throws still counts as a call.
                ++calls;
                co_return answer(start, end);
            },
            size);
    }
};

} // namespace

TEST(IncomingFile, TypeRuleAndPictureTest)
{
    struct Case {
        QString name;
        QString given;
        QString mime;
        bool image;
    };
    // A missing type, application/octet-stream or a text without "/" leaves the choice to the
    // name, in any letter case. The picture answer looks at the name first: photo.bin has an
    // ending that is no picture and stays false despite its image type, while scan has no ending
    // and its type makes it a picture.
    const Case cases[] = {
        {"REPORT.PDF", "application/octet-stream", "application/pdf", false},
        {"clip.mov", "", "application/octet-stream", false}, // videos get no guess
        {"a.x", "", "application/octet-stream", false},
        {"x", "", "application/octet-stream", false},   // shorter than any ending
        {"photo.bin", "IMAGE/PNG", "IMAGE/PNG", false}, // kept as given; the name decides the picture
        {"photo.PNG", "IMAGE/PNG", "IMAGE/PNG", true},
        {"shot.jpeg", "APPLICATION/OCTET-STREAM", "image/jpeg", true},
        {"voice.opus", "audio", "audio/ogg", false}, // no "/": guessed
        {"notes.MD", "", "text/plain", false},
        {"track.webm", "", "audio/webm", false},
        {"scan", "image/tiff", "image/tiff", true},
        {"movie.mp4", "video/mp4", "video/mp4", false},
    };
    for (const Case &c : cases) {
        IncomingFile file(c.name, QByteArray("x"), c.given);
        EXPECT_EQ(file.mime(), c.mime) << c.name.toStdString();
        EXPECT_EQ(file.isImage(), c.image) << c.name.toStdString();
    }
}

TEST(IncomingFile, RangesAreCheckedAndReadExactly)
{
    CountingSource failing;
    failing.answer = [](qint64, qint64) -> QByteArray { throw std::runtime_error("disk gone"); };
    IncomingFileRef broken = failing.file("a.bin", 12);
    EXPECT_EQ(await(broken->readRange(3, 3)), QByteArray()); // never asks the source
    EXPECT_EQ(failing.calls, 0);
    // The reader's own runtime_error must not leak out: callers handle one exception type for a
    // failed read.
    EXPECT_THROW(await(broken->readRange(0, 4)), IncomingFileReadException);

    CountingSource shortSource;
    // Ten bytes come back whatever was asked, so the range 0..12 is two short. That must be an
    // error, not a truncated result.
    shortSource.answer = [](qint64, qint64) { return QByteArray(10, 's'); };
    EXPECT_THROW(await(shortSource.file("a.bin", 12)->readRange(0, 12)), IncomingFileReadException);

    CountingSource good;
    IncomingFileRef file = good.file("a.bin", 12);
    // Against a size of 12: one byte past the end, a negative start, and an end before its start.
    for (auto [start, end] : {std::pair<qint64, qint64>{0, 13}, {-1, 2}, {5, 4}})
        EXPECT_THROW(await(file->readRange(start, end)), std::out_of_range) << start << ".." << end;
    // The bounds are checked before the reader runs, so the three bad ranges cost no call.
    EXPECT_EQ(good.calls, 0);
    EXPECT_EQ(await(file->readAsBytes()), QByteArray(12, 'r'));

    // With neither bytes nor a reader the file can still be built; only reading it fails, with the
    // same exception as a broken reader.
    auto noReader = IncomingFile::fromSource("n.bin", std::nullopt, "", {}, {}, 4);
    EXPECT_THROW(await(noReader->readRange(0, 4)), IncomingFileReadException);

    IncomingFile memory("m.txt", "hello world", "");
    EXPECT_EQ(memory.size(), 11);
    // The end is exclusive: 11 is one past the "d", and also the size, so it is the highest end
    // allowed.
    EXPECT_EQ(await(memory.readRange(6, 11)), QByteArray("world"));
    // EXPECT_EQ on two char pointers compares addresses, which is the point here. EXPECT_STREQ
    // would also pass for a copy.
    EXPECT_EQ(await(memory.readAsBytes()).constData(), memory.bytes().constData()); // the whole file: no copy
    EXPECT_THROW(await(memory.readRange(0, 12)), std::out_of_range);
}

TEST(IncomingFile, ConstructionAndBytes)
{
    // Written as try and catch because the message is checked too; ADD_FAILURE covers the case
    // where nothing is thrown.
    try {
        IncomingFile::fromSource("a", std::nullopt, "", {}, {}, -1);
        ADD_FAILURE() << "a negative size was taken";
    } catch (const std::invalid_argument &e) {
        EXPECT_NE(std::string(e.what()).find("size"), std::string::npos);
    }
    CountingSource source;
    // bytes() cannot wait for a reader, so it throws for such a file instead of returning an empty
    // array.
    IncomingFileRef file = source.file("a.bin", 3);
    try {
        (void)file->bytes();
        ADD_FAILURE() << "bytes of a reader-backed file";
    } catch (const std::logic_error &e) {
        EXPECT_STREQ(e.what(), "File bytes have not been read");
    }
    EXPECT_EQ(IncomingFile("p.png", "abc", "").bytes(), QByteArray("abc"));
}

TEST(IncomingFile, PlatformFilesReadTheirRangesTimeAndNames)
{
    QTemporaryDir dir;
    QByteArray content;
    // The letters repeat after 26 bytes, so a read from a wrong offset shows unless it is off by a
    // multiple of 26. The reads at 0, 50'000, 100'000 and 150'000 begin with a, c, e and g.
    for (int i = 0; i < 300'000; ++i)
        content.append(char('a' + i % 26));
    const QString path = writeFile(dir, "Bao cao.pdf", content);
    // A whole second, so a file system that keeps no milliseconds still gives the same time back.
    const QDateTime stamp = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000);
    {
        // setFileTime needs an open file, and the block closes it before the file under test is
        // read.
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(stamp, QFileDevice::FileModificationTime));
    }

    IncomingFileRef file = await(IncomingFile::fromXFile(XFile::fromPath(path)));
    EXPECT_EQ(file->name(), "Bao cao.pdf");
    EXPECT_EQ(file->size(), content.size());
    EXPECT_EQ(file->mime(), "application/pdf"); // the shared MIME database's answer by name
    ASSERT_TRUE(file->lastModified());
    EXPECT_EQ(file->lastModified()->toMSecsSinceEpoch(), stamp.toMSecsSinceEpoch());
    EXPECT_EQ(await(file->readRange(299'990, 300'000)), content.mid(299'990));
    EXPECT_EQ(await(file->readAsBytes()), content);

    // Several reads of one file at once, each with its own open file.
    QList<QByteArray> got(4);
    // The coroutines below write through references to these, so both must outlive the reads, and
    // got must not be resized meanwhile.
    bool done[4] = {};
    // Everything comes in as a parameter and so lives in the coroutine's frame; the file reference
    // taken by value keeps the file alive while the read is suspended.
    auto readInto = [](IncomingFileRef f, qint64 start, QByteArray &out, bool &flag) -> QCoro::Task<> {
        auto reading = f->readRange(start, start + 1000);
        out = co_await std::move(reading);
        flag = true;
    };
    // A QCoro task starts when it is called and goes on after its Task is dropped. Not awaiting
    // here is what lets the four reads overlap.
    for (int i = 0; i < 4; ++i)
        readInto(file, i * 50'000, got[i], done[i]);
    ASSERT_TRUE(doz::test::spinUntil([&] { return done[0] && done[1] && done[2] && done[3]; }));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(got[i], content.mid(i * 50'000, 1000));

    // A file that shrank after it was chosen reads short.
    QFile::resize(path, 100);
    // 0..200 lies within the 300'000 bytes noted when the file was chosen, so the range check
    // passes and the shortage shows only in the read itself.
    EXPECT_THROW(await(file->readRange(0, 200)), IncomingFileReadException);
    QFile::remove(path);
    EXPECT_THROW(await(file->readRange(0, 10)), IncomingFileReadException);
    // Without a file there is no size to read, so building the object already fails.
    EXPECT_THROW(await(IncomingFile::fromXFile(XFile::fromPath(path))), IncomingFileReadException);
}

TEST(IncomingFile, TimesAtTheEpochOrNotAskedForAreAbsent)
{
    QTemporaryDir dir;
    const QString path = writeFile(dir, "old.txt", "abc");
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(QDateTime::fromMSecsSinceEpoch(0), QFileDevice::FileModificationTime));
    }
    // A time of 0 ms since the epoch counts as unknown, so lastModified stays empty instead of
    // showing 1970.
    EXPECT_FALSE(await(IncomingFile::fromXFile(XFile::fromPath(path)))->lastModified());

    IncomingFile::XFileOptions options;
    options.readLastModified = false;
    options.name = "given.md";
    options.mime = "";
    // The file holds three bytes. The given size wins over the disk and bounds the reads, so
    // readAsBytes asks for 0..2 and gets "xy".
    options.size = 2;
    const QString fresh = writeFile(dir, "fresh.bin", "xyz");
    IncomingFileRef file = await(IncomingFile::fromXFile(XFile::fromPath(fresh), options));
    EXPECT_FALSE(file->lastModified());
    EXPECT_EQ(file->name(), "given.md");
    EXPECT_EQ(file->mime(), "text/plain"); // the empty type given is replaced by the rule
    EXPECT_EQ(file->size(), 2);
    EXPECT_EQ(await(file->readAsBytes()), QByteArray("xy"));
}

TEST(IncomingFile, PreviewOnlyForPicturesUpToEightMebibytesAndOnce)
{
    CountingSource big;
    // 9'000'000 is above 8 MiB, which is 8'388'608 bytes. Too big is an empty answer, not an
    // error.
    EXPECT_FALSE(await(big.file("big.png", 9'000'000)->previewBytes()));
    CountingSource pdf;
    EXPECT_FALSE(await(pdf.file("a.pdf", 100)->previewBytes()));
    EXPECT_EQ(big.calls + pdf.calls, 0);

    CountingSource small;
    // Exactly the limit is still allowed.
    IncomingFileRef picture = small.file("small.jpg", IncomingFile::kPreviewMaxBytes);
    EXPECT_EQ(await(picture->previewBytes())->size(), IncomingFile::kPreviewMaxBytes);
    EXPECT_TRUE(await(picture->previewBytes()));
    // The second preview came from the first one's result, without asking the reader again.
    EXPECT_EQ(small.calls, 1);

    CountingSource failing;
    failing.answer = [](qint64, qint64) -> QByteArray { throw std::runtime_error("gone"); };
    // A picture that qualifies but cannot be read throws, which keeps it apart from "no preview".
    EXPECT_THROW(await(failing.file("x.gif", 5)->previewBytes()), IncomingFileReadException);
}

TEST(IncomingFile, DisposeRunsTheHookOnceAndNeverFails)
{
    struct Case {
        const char *label;
        std::function<QCoro::Task<>(int &)> hook;
    };
    const Case cases[] = {
        {"quiet",
         [](int &runs) -> QCoro::Task<> {
             ++runs;
             co_return;
         }},
        {"fails later",
         [](int &runs) -> QCoro::Task<> {
             ++runs;
             throw std::runtime_error("busy");
             co_return; // a coroutine: the failure arrives with its future
         }},
    };
    for (const Case &c : cases) {
        int runs = 0;
        // The closure below takes its own copy of the hook, but runs by reference; runs is
        // declared before file and so outlives it.
        auto hook = c.hook;
        auto file = IncomingFile::fromSource(
            "a", std::nullopt, "", [&runs, hook] { return hook(runs); }, {}, 0);
        Pending first = file->dispose();
        Pending second = file->dispose();
        // Both calls hand out the same pending run, so a second caller waits for the first instead
        // of starting another.
        EXPECT_TRUE(first == second) << c.label;
        EXPECT_NO_THROW(await(first.wait())) << c.label;
        // Disposing again after the run has ended must also finish quietly and leave the count at
        // 1.
        EXPECT_NO_THROW(await(file->dispose().wait())) << c.label;
        EXPECT_EQ(runs, 1) << c.label;
    }
    // A hook that throws before it returns a future (no coroutine).
    int calls = 0;
    auto file = IncomingFile::fromSource(
        "a", std::nullopt, "",
        [&calls]() -> QCoro::Task<> {
            // Counted before the throw, so the final 1 shows that a failed hook is not tried
            // again.
            ++calls;
            throw std::runtime_error("sync");
        },
        {}, 0);
    EXPECT_NO_THROW(await(file->dispose().wait()));
    EXPECT_NO_THROW(await(file->dispose().wait()));
    EXPECT_EQ(calls, 1);
    IncomingFile plain("p.png", "x", "");
    EXPECT_NO_THROW(await(plain.dispose().wait()));
}

TEST(PickedFiles, KeepTheOrderAndReadMissingSizesFromDisk)
{
    QTemporaryDir dir;
    const QString a = writeFile(dir, "a.txt", "12345");
    const QString b = writeFile(dir, "b.png", "1234567");
    // Each entry is path, shown name and reported size. Sizes 0 and -1 both mean unknown and an
    // empty name falls back to the path's; a.txt is listed twice and stays two files.
    const QList<IncomingFileRef> files = await(
        incomingFilesFromPicked({{b, "b.png", 0}, {a, "shown.txt", 3}, {a, "", -1}}));
    ASSERT_EQ(files.size(), 3);
    EXPECT_EQ(files[0]->name(), "b.png");
    EXPECT_EQ(files[0]->size(), 7); // reported 0: read from the file
    EXPECT_EQ(files[1]->name(), "shown.txt");
    // The file has five bytes, but a positive size from the panel is taken without looking at the
    // disk.
    EXPECT_EQ(files[1]->size(), 3); // the panel's size
    EXPECT_EQ(files[2]->name(), "a.txt");
    EXPECT_EQ(files[2]->size(), 5);
    EXPECT_TRUE(files[0]->lastModified());
    // Picking reads no content: the bytes come only with readAsBytes.
    EXPECT_THROW((void)files[0]->bytes(), std::logic_error);
    EXPECT_EQ(await(files[0]->readAsBytes()), QByteArray("1234567"));
    EXPECT_TRUE(await(incomingFilesFromPicked({})).isEmpty());
}
