// Files to and from the desktop: the open panel, dropped files on their way to the server, the
// save panel and the folder picker, opening files and folders.
#include "api/api.h"
#include "api/incoming_file.h"
#include "files/ui/device_saver.h"
#include "widgets/file_panels.h"
#include "support/fake_file_panels.h"
#include "support/stand_in.h"
#include "support/test_helpers.h"
#include "widgets/controls/drop_area.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <stdexcept>

namespace doz::test {
namespace {

QString writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &bytes)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    return path;
}

// Asked from Qt instead of written out, so the expected paths follow the account the tests run
// under.
QString downloads()
{
    return QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
}

} // namespace

TEST(PickFiles, ACancelledPanelGivesNoFilesAndSizesComeFromDiskWhenMissing)
{
    // Must be in place before the first pick, or the real panel would be asked. With no answer
    // queued the fake acts as a cancelled panel.
    Installed<FakeFilePanels> panels;
    EXPECT_TRUE(await(pickIncomingFiles()).isEmpty());
    EXPECT_EQ(panels->openCalls, 1);

    QTemporaryDir dir;
    const QString a = writeFile(dir, "a.pdf", "%PDF-1.7");
    const QString b = writeFile(dir, "b.png", "png!");
    // The first size is reported as 0 and must come from disk, 4 bytes; the second is known and
    // matches its 8 bytes.
    panels->openAnswers.append({{b, "b.png", 0}, {a, "a.pdf", 8}});
    const QList<IncomingFileRef> files = await(pickIncomingFiles());
    ASSERT_EQ(files.size(), 2);
    EXPECT_EQ(files[0]->name(), "b.png");
    EXPECT_EQ(files[0]->size(), 4);
    EXPECT_TRUE(files[0]->isImage());
    EXPECT_EQ(files[1]->mime(), "application/pdf");
    EXPECT_THROW((void)files[1]->bytes(), std::logic_error);
}

TEST(DroppedFiles, ReachTheMultipartRouteAsFilePartsInOrder)
{
    QTemporaryDir dir;
    // The second name has a space and letters outside ASCII, to show that file names survive the
    // multipart headers unchanged.
    const QList<std::pair<QString, QByteArray>> dropped = {{"one.txt", "first file"},
                                                           {"hai ảnh.png", QByteArray(70'000, 'p')},
                                                           {"three.bin", "third"}};
    QList<IncomingFileRef> files;
    for (const auto &[name, bytes] : dropped) {
        const std::optional<DroppedFile> drop = DroppedFile::fromPath(writeFile(dir, name, bytes));
        ASSERT_TRUE(drop);
        // Awaited one at a time, so files keeps the order of dropped and the index checks below
        // can compare the two lists.
        files.append(await(IncomingFile::fromXFile(xFileOf(*drop))));
    }
    EXPECT_EQ(files[1]->mime(), "image/png");

    StandIn server;
    // The route has to exist before the request is sent. Its three messages are what sendFiles
    // returns, hence the size of 3.
    server.on("POST", "/api/v1/chats/5/files")
        .json(200, QJsonObject{{"messages",
                                QJsonArray{QJsonObject{{"id", 1}}, QJsonObject{{"id", 2}}, QJsonObject{{"id", 3}}}}});
    Api api(QUrl(server.origin()));
    EXPECT_EQ(await(api.sendFiles(5, files, "ba tệp")).size(), 3);

    const auto &sent = server.last();
    // These point into the request held by the server, so they are valid only while it stays
    // there. Parts with other names are passed over, leaving just the files to count.
    QList<const MultipartPart *> fileParts;
    for (const auto &part : sent.parts) {
        if (part.name == "file")
            fileParts.append(&part);
    }
    ASSERT_EQ(fileParts.size(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(fileParts[i]->filename, dropped[i].first);
        EXPECT_EQ(fileParts[i]->data, dropped[i].second);
    }
    EXPECT_EQ(fileParts[1]->contentType, "image/png");
    EXPECT_EQ(fileParts[2]->contentType, "application/octet-stream");
}

TEST(DeviceSaver, SavePanelNamesTypesAndAnswers)
{
    Installed<FakeFilePanels> panels;
    std::unique_ptr<DeviceSaver> saver = createDeviceSaver();
    const QString folder = downloads();

    // typed is the path the panel returns and expected what the saver makes of it; nullopt in both
    // is a cancelled panel.
    struct Case {
        QString name;
        std::optional<QString> typed;
        std::optional<QString> expected;
        QString suggested;
        QStringList filters;
    };
    // The extension is added only when the typed path has none: "/final" becomes "/final.pdf"
    // while "/final.txt" stays. It keeps the spelling of the name, ".Docx", though the filter is
    // lower case. For "../../.bashrc" it fits the cleaned name "_.._.bashrc", where ".bashrc" is
    // no longer a leading dot.
    const Case cases[] = {
        {"report.pdf", folder + "/final", folder + "/final.pdf", "report.pdf", {"PDF (*.pdf)"}},
        {"report.pdf", folder + "/final.txt", folder + "/final.txt", "report.pdf", {"PDF (*.pdf)"}},
        {"Báo cáo.Docx", "/elsewhere/x", "/elsewhere/x.Docx", "Báo cáo.Docx", {"DOCX (*.docx)"}},
        {"README", folder + "/notes", folder + "/notes", "README", {}},
        {"../../.bashrc", folder + "/kept", folder + "/kept.bashrc", "_.._.bashrc", {"BASHRC (*.bashrc)"}},
        {"report.pdf", std::nullopt, std::nullopt, "report.pdf", {"PDF (*.pdf)"}},
    };
    for (const Case &c : cases) {
        panels->saveAnswers = {c.typed};
        // Emptied for each row, so the count of 1 below proves that this call asked the panel
        // exactly once.
        panels->saveRequests.clear();
        EXPECT_EQ(await(saver->askSavePath(c.name)), c.expected) << c.name.toStdString();
        ASSERT_EQ(panels->saveRequests.size(), 1);
        const SavePanelRequest &asked = panels->saveRequests.first();
        EXPECT_EQ(asked.suggestedName, c.suggested);
        EXPECT_EQ(asked.filters, c.filters) << c.name.toStdString();
        // The Downloads folder is offered again even after the row that saved to /elsewhere: the
        // last choice is not carried over.
        EXPECT_EQ(asked.folder.value_or(QString()), folder);
    }
}

TEST(DeviceSaver, FolderPickerAndOpening)
{
    Installed<FakeFilePanels> panels;
    Installed<RecordingOpener> opener;
    std::unique_ptr<DeviceSaver> saver = createDeviceSaver();

    // Used up in order: the first call gets the folder, the second a cancelled picker.
    panels->folderAnswers = {QString("/home/me/Lưu"), std::nullopt};
    EXPECT_EQ(await(saver->askFolder()), QString("/home/me/Lưu"));
    EXPECT_FALSE(await(saver->askFolder()));
    EXPECT_EQ(panels->folderRequests.first().value_or(QString()), downloads());

    // The parent folder is opened, not the file, and the path needs no real file behind it here.
    await(saver->openFolderOf("/home/me/Lưu/a b.pdf"));
    ASSERT_EQ(opener->opened.size(), 1);
    EXPECT_EQ(opener->opened.first(), QUrl::fromLocalFile("/home/me/Lưu"));

    // The string is taken by value, so it lives in the coroutine's frame and not in the caller's
    // temporary.
    auto path = [](QString p) -> QCoro::Task<QString> { co_return p; };
    // The "#" must stay part of the name: parsed as plain URL text, "#1.pdf" would become a
    // fragment and the path would end at "x ".
    await(openFileLink(path("/tmp/x #1.pdf")));
    EXPECT_EQ(opener->opened.last(), QUrl::fromLocalFile("/tmp/x #1.pdf"));
    EXPECT_TRUE(opener->opened.last().isLocalFile());

    // From here the opener reports failure, which openFileLink has to turn into an exception.
    opener->succeeds = false;
    EXPECT_THROW(await(openFileLink(path("/tmp/y.pdf"))), OpenFileFailed);

    // The co_return after the throw is never reached but makes this a coroutine, so the error
    // arrives through the task, as from a failed download.
    auto failing = []() -> QCoro::Task<QString> {
        throw std::runtime_error("download failed");
        co_return QString();
    };
    // Compared with a count taken here, so it does not matter whether the refused opening above
    // was recorded. A failed path must reach the caller unchanged and open nothing.
    const int before = int(opener->opened.size());
    EXPECT_THROW(await(openFileLink(failing())), std::runtime_error);
    EXPECT_EQ(opener->opened.size(), before);
}

TEST(DeviceSaver, TheAppWideSaverCanBeReplaced)
{
    // Taken before the fake goes in, so the last check can tell that the same object is back, not
    // merely another desktop saver.
    DeviceSaver *desktop = &deviceSaver();
    {
        // The block's end removes the fake. A test that kept it installed would hand it on to the
        // tests after it.
        Installed<RecordingSaver> fake;
        fake->pathAnswers = {QString("/x/y.pdf")};
        EXPECT_EQ(&deviceSaver(), &*fake);
        EXPECT_EQ(await(deviceSaver().askSavePath("y.pdf")), QString("/x/y.pdf"));
        EXPECT_EQ(fake->askedNames, QStringList{"y.pdf"});
    }
    EXPECT_EQ(&deviceSaver(), desktop);
}

} // namespace doz::test
