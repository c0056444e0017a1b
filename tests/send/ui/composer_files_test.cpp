// Files reaching the composer: the staging step's group permission and limits, and the paste
// shortcut with copied files, pictures and plain text on the clipboard.

#include "send/send_fixture.h"

#include "conversation/ui/attachments.h"
#include "conversation/ui/composer.h"
#include "widgets/controls/dialogs.h"

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTextCursor>
#include <QUrl>

#include <gtest/gtest.h>

#include <memory>

namespace doz::test {
namespace {

// Feeds made-up files and real clipboard contents into a composer in a small host window, then
// checks what was staged, which notice appeared and which files were released. The limit tests
// call the composer's _addFiles directly; the paste tests reach the same method through a listener
// reacting to Ctrl+V. Account limits are set before open(), because open() signs in. The notice
// and the clipboard are shared by the whole process, so the fixture empties both after each test.
constexpr qint64 kMiB = 1'048'576;

class ComposerFilesTest : public SendTest {
protected:
    ~ComposerFilesTest() override
    {
        TopNotice::clear();
        QGuiApplication::clipboard()->clear();
        host.reset();
    }

    Composer &open(qint64 chat)
    {
        signIn();
        host = std::make_unique<QWidget>();
        host->resize(480, 320);
        // The host owns the edit as its parent, so this raw pointer is valid until host.reset().
        edit = new QPlainTextEdit(host.get());
        // The plain edit as the composer's field.
        struct EditField : ComposerField {
            explicit EditField(QPlainTextEdit *e) : e(e) {}
            ComposerValue value() const override { return {e->toPlainText(), e->textCursor().position()}; }
            // Only the text is taken over; the caret in the value is ignored, which is enough here
            // because no test in this fixture looks at the caret.
            void setValue(const ComposerValue &value) override { e->setPlainText(value.text); }
            void focus() override { e->setFocus(); }
            QPlainTextEdit *e;
        };
        composer = new Composer(*state, chat, host.get(), std::make_shared<EditField>(edit));
        host->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(host.get()));
        edit->setFocus();
        return *composer;
    }
    // A file of that size read from nowhere; its releases are counted.
    IncomingFileRef file(const QString &name, qint64 size)
    {
        // The release function keeps its own reference to the counting map instead of the fixture,
        // so a release that runs late still has a map to write to.
        auto released = this->released;
        return IncomingFile::fromSource(
            name, std::nullopt, QStringLiteral("application/octet-stream"),
            [released, name]() -> QCoro::Task<> {
                (*released)[name] += 1;
                co_return;
            },
            [](qint64, qint64) -> QCoro::Task<QByteArray> { co_return QByteArray(); }, size);
    }
    QStringList stagedNames() const
    {
        QStringList names;
        for (const IncomingFileRef &f : composer->staged())
            names.append(f->name());
        return names;
    }
    // No notice and a notice without text both give an empty string, so isEmpty() serves as
    // "nothing was said".
    static QString toastText() { return TopNotice::current() ? TopNotice::current()->message() : QString(); }

    // Counted by file name, so files within a test need different names. A file never released has
    // no entry and reads as 0.
    std::shared_ptr<QHash<QString, int>> released = std::make_shared<QHash<QString, int>>();
    std::unique_ptr<QWidget> host;
    QPlainTextEdit *edit = nullptr;
    Composer *composer = nullptr;
};

TEST_F(ComposerFilesTest, TheTenthFileEndsTheBatchAndTheRestIsReleasedOnce)
{
    Composer &c = open(kBot);
    QList<IncomingFileRef> nine;
    for (int i = 0; i < 9; ++i)
        nine.append(file(QStringLiteral("f%1").arg(i), 10));
    // Nine files stay under the limit of ten. The next batch has room for "a" only: "b" and "c"
    // are refused and must be released, while the staged "a" must not be.
    c._addFiles(nine);
    EXPECT_TRUE(toastText().isEmpty());
    c._addFiles({file("a", 10), file("b", 10), file("c", 10)});
    EXPECT_EQ(c.staged().size(), 10);
    EXPECT_EQ(stagedNames().last(), "a");
    EXPECT_EQ(toastText(), "Một lần gửi tối đa 10 tệp.");
    // The releases are coroutines, so the event loop gets a turn before they are counted.
    spinOnce();
    EXPECT_EQ(released->value("b"), 1);
    EXPECT_EQ(released->value("c"), 1);
    EXPECT_EQ(released->value("a"), 0);
}

TEST_F(ComposerFilesTest, AFileOverTheLimitIsSkippedAndTheOthersOfTheBatchStay)
{
    Composer &c = open(kBot);
    // The big file is one byte over: 50 × 1,048,576 + 1 = 52,428,801. It stands in the middle to
    // show that a size refusal skips one file, whereas the count limit ends the batch.
    c._addFiles({file("nho.txt", 10), file("big.bin", 50 * kMiB + 1), file("nho2.txt", 10)});
    EXPECT_EQ(stagedNames(), (QStringList{"nho.txt", "nho2.txt"}));
    EXPECT_EQ(toastText(), "\"big.bin\" lớn quá 50 MB.");
    spinOnce();
    EXPECT_EQ(released->value("big.bin"), 1);
}

TEST_F(ComposerFilesTest, TheAccountsOwnFileLimitIsNamedInMegabytes)
{
    // Must be set before open(), whose sign-in brings the limits into the state.
    accounts.limits = QJsonObject{{"file_bytes", 20 * kMiB}};
    Composer &c = open(kBot);
    c._addFiles({file("to.bin", 20 * kMiB + 1)});
    EXPECT_TRUE(c.staged().isEmpty());
    EXPECT_EQ(toastText(), "\"to.bin\" lớn quá 20 MB.");
}

TEST_F(ComposerFilesTest, WithoutAFileStoreOneSendHoldsAtMost95Megabytes)
{
    // With 100 MiB allowed per file, no single file here is too big, so only the total can refuse
    // one.
    accounts.limits = QJsonObject{{"file_bytes", 100 * kMiB}};
    Composer &c = open(kBot);
    c._addFiles({file("a", 45 * kMiB), file("b", 45 * kMiB)});
    // 45 + 45 = 90 MiB are staged and "c" would make 100, over the 95. The one byte of "d" would
    // still fit but is not staged either: the total limit ends the batch.
    c._addFiles({file("c", 10 * kMiB), file("d", 1)});
    EXPECT_EQ(stagedNames(), (QStringList{"a", "b"}));
    EXPECT_EQ(toastText(), "Một lần gửi tối đa 95 MB, anh/chị gửi phần còn lại ở lượt sau.");
}

TEST_F(ComposerFilesTest, WithAFileStoreTheSendTotalIsNotLimited)
{
    accounts.limits = QJsonObject{{"file_bytes", 100 * kMiB}, {"store", QJsonObject{{"url", server.url("/store")}}}};
    Composer &c = open(kBot);
    // Makes sure the store entry was read from the account; without it the 100 MiB staged below
    // would meet the total limit.
    ASSERT_TRUE(state->user()->limits.store);
    c._addFiles({file("a", 45 * kMiB), file("b", 45 * kMiB)});
    c._addFiles({file("c", 10 * kMiB)});
    EXPECT_EQ(c.staged().size(), 3);
    EXPECT_TRUE(toastText().isEmpty());
}

TEST_F(ComposerFilesTest, AGroupWithoutFilesRefusesTheWholeBatch)
{
    Composer &c = open(kGroup);
    c._addFiles({file("a", 10), file("b", 10)});
    EXPECT_TRUE(c.staged().isEmpty());
    EXPECT_EQ(toastText(), "Nhóm chưa gửi được ảnh, video hay tệp.");
    // Refused files are released as well, once each, even though none of the batch was staged.
    spinOnce();
    EXPECT_EQ(released->value("a"), 1);
    EXPECT_EQ(released->value("b"), 1);
}

// ---- Paste ----------------------------------------------------------------------------------------

class PasteTest : public ComposerFilesTest {
protected:
    void listen()
    {
        listener = std::make_unique<AttachmentListener>();
        // Pasted files take the same way in as the direct calls above. The composer pointer is
        // read when the signal comes, so open() has to run before a paste.
        QObject::connect(listener.get(), &AttachmentListener::filesPasted, listener.get(),
                         [this](QList<IncomingFileRef> files) { composer->_addFiles(std::move(files)); });
        listener->start();
    }
    void paste(QClipboard &clipboard, QMimeData *data)
    {
        // The clipboard takes ownership of the data, which is why each paste needs a new object
        // and nobody deletes it here.
        clipboard.setMimeData(data);
        QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
    }
    static QByteArray encoded(const char *format)
    {
        QImage image(6, 4, QImage::Format_RGB32);
        image.fill(Qt::red);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, format);
        return bytes;
    }
    // As a member of the derived class it is destroyed before the base destructor runs, so no
    // listener is left when that clears the clipboard and drops the host.
    std::unique_ptr<AttachmentListener> listener;
};

TEST_F(PasteTest, APictureIsStagedAsPngAndCopiedFilesWinOverIt)
{
    open(kBot);
    listen();
    QClipboard &clipboard = *QGuiApplication::clipboard();

    const QByteArray png = encoded("PNG");
    auto *data = new QMimeData;
    data->setData("image/png", png);
    paste(clipboard, data);
    // Staging a picture may finish after the key press returns, so the test waits for the count.
    ASSERT_TRUE(spinUntil([&] { return composer->staged().size() == 1; }));
    EXPECT_EQ(composer->staged()[0]->bytes(), png) << "PNG bytes are kept as they came";

    data = new QMimeData;
    data->setData("image/jpeg", encoded("JPEG"));
    paste(clipboard, data);
    ASSERT_TRUE(spinUntil([&] { return composer->staged().size() == 2; }));
    const IncomingFileRef pasted = composer->staged()[1];
    EXPECT_TRUE(pasted->name().startsWith("anh-dan-") && pasted->name().endsWith(".png"))
        << pasted->name().toStdString();
    EXPECT_EQ(pasted->mime(), "image/png");
    EXPECT_TRUE(pasted->bytes().startsWith("\x89PNG"));
    // The signature checked above is only the first bytes; decoding shows that the whole picture
    // was converted.
    EXPECT_FALSE(QImage::fromData(pasted->bytes(), "PNG").isNull());

    QTemporaryDir dir;
    QFile copied(dir.filePath("ghi-chu.txt"));
    ASSERT_TRUE(copied.open(QIODevice::WriteOnly));
    // "chữ" is five bytes in UTF-8, one each for c and h and three for ữ, which is the size
    // expected below.
    copied.write("chữ");
    copied.close();
    data = new QMimeData;
    data->setUrls({QUrl::fromLocalFile(copied.fileName())});
    // Both forms are offered at once; the third staged entry must be the text file, not another
    // picture.
    data->setData("image/png", png);
    paste(clipboard, data);
    ASSERT_TRUE(spinUntil([&] { return composer->staged().size() == 3; }));
    EXPECT_EQ(composer->staged()[2]->name(), "ghi-chu.txt");
    EXPECT_EQ(composer->staged()[2]->size(), 5);
}

TEST_F(PasteTest, TextOrUndecodableBytesStageNothingAndTheFieldPastesTheText)
{
    open(kBot);
    listen();
    QClipboard &clipboard = *QGuiApplication::clipboard();
    auto *data = new QMimeData;
    data->setText("chào");
    paste(clipboard, data);
    data = new QMimeData;
    data->setData("image/jpeg", QByteArray("not a picture at all"));
    paste(clipboard, data);
    // The undecodable bytes fail on the worker; the test ends only after it did.
    ASSERT_TRUE(spinUntil([] { return pastedPicturesConverting() == 0; }));
    // The counter can reach zero before a result is delivered, so one more turn gives a wrongly
    // staged file the chance to show.
    spinOnce();
    EXPECT_TRUE(composer->staged().isEmpty());
    // Exactly one "chào" also shows that the second paste put nothing into the field.
    EXPECT_EQ(edit->toPlainText(), "chào");
}

TEST(ClipboardPicture, PngPassesUnchangedAndOtherBytesDecodeOrFail)
{
    // Eight signature bytes plus twelve of filler make the 20 given as length. The filler is no
    // picture, so getting it back unchanged proves that nothing was decoded.
    const QByteArray header("\x89PNG\r\n\x1a\n-not-checked", 20);
    EXPECT_EQ(clipboardPictureToPng(header), header) << "a PNG header is taken at its word";
    EXPECT_FALSE(clipboardPictureToPng(QByteArray("\x89PNG", 4))) << "too short for a PNG";
    EXPECT_FALSE(clipboardPictureToPng(QByteArray("garbage bytes here")));
}

} // namespace
} // namespace doz::test
