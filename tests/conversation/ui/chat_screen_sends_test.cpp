// Sends as the open conversation shows them, against the stand-in on the manual clock: a large file
// going up turns its row's ring and the composer's percentage, a picture shows its own bytes
// before the server has it, and a text that fails for five minutes turns into "Chưa gửi được" on
// screen, from which "Gửi lại" sends it once.

#include "send/send_fixture.h"

#include "base/detach.h"
#include "conversation/ui/chat_screen.h"
#include "conversation/ui/composer.h"
#include "api/incoming_file.h"
#include "messages/ui/message_list.h"
#include "messages/ui/message_row_element.h"
#include "messages/ui/message_row_elements.h"
#include "support/stand_in_uploads.h"
#include "widgets/frame_clock.h"
#include "widgets/controls/text_fields.h"
#include "widgets/jump_list.h"

#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <iostream>
#include <memory>

namespace chat_screen_sends_test {

using namespace doz;
using namespace doz::test;

namespace {

class ChatScreenSendsTest : public SendTest {
protected:
    ~ChatScreenSendsTest() override
    {
        uploads.release();
        server.release();
        screen.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    ChatScreen &open(qint64 chat)
    {
        // The chat's history is all here: the screen asks the server for none.
        state->chatsState().putWindow(chat, {}, true);
        screen = std::make_unique<ChatScreen>(*state, chat, false);
        screen->resize(600, 640);
        screen->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(screen.get()));
        pump();
        return *screen;
    }
    static void pump()
    {
        for (int i = 0; i < 3; ++i)
            FrameClock::pumpFrame();
        settle();
    }
    // Stored uploads on, 8 MiB a step, for files up to 100 MiB.
    void storeOn()
    {
        Account account = *state->user();
        account.limits.store = QJsonObject{{"chunk", 8'388'608}};
        account.limits.fileBytes = 104'857'600;
        state->setUser(account);
        uploads.keepBytes = false;
    }
    static IncomingFileRef bigFile(const QString &name, qint64 size)
    {
        return IncomingFile::fromSource(
            name, std::nullopt, QStringLiteral("application/zip"), []() -> QCoro::Task<> { co_return; },
            [](qint64 start, qint64 end) -> QCoro::Task<QByteArray> { co_return QByteArray(end - start, 'z'); }, size);
    }
    static IncomingFileRef picture(const QString &name)
    {
        QImage image(240, 160, QImage::Format_RGB32);
        image.fill(QColor(0x2e, 0x8b, 0x57));
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        return std::make_shared<IncomingFile>(name, bytes, QStringLiteral("image/png"));
    }
    // The row of the screen's list that holds the message, as the screen last painted it (nothing
    // here makes it paint: what it shows is what the screen's own updates drew).
    const MessageElement *rowOf(qint64 messageId) const
    {
        ChatMessageList *list = screen->messageList();
        const auto *rows = dynamic_cast<const ElementRowPainter *>(&list->rowPainter());
        if (!rows)
            return nullptr;
        for (const MessageRow &row : list->rows())
            for (const ChatMessage &m : row.messages)
                if (m.id == messageId)
                    return rows->elementOf(row.key());
        return nullptr;
    }
    QString lookOf(qint64 messageId) const
    {
        const MessageElement *element = rowOf(messageId);
        return element ? element->look() : QString();
    }
    void review(const QString &name) const
    {
        const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/sending");
        ASSERT_TRUE(QDir().mkpath(folder));
        pump();
        const QString path = folder + QLatin1Char('/') + name + QStringLiteral(".png");
        EXPECT_TRUE(screen->grab().save(path)) << path.toStdString();
    }
    void send(Composer &flow, const QList<IncomingFileRef> &files)
    {
        flow.stageFiles(files);
        detach(flow._send(), "test send");
        settle();
    }

    StandInUploads uploads{server};
    std::unique_ptr<ChatScreen> screen;
};

} // namespace

TEST_F(ChatScreenSendsTest, AFileGoingUpTurnsItsRingAndAPictureShowsItsOwnBytesBeforeTheServersCopy)
{
    signIn();
    storeOn();
    ChatScreen &chat = open(kPerson);
    Composer &flow = chat.composerFlow();
    uploads.stallPut(1); // the second 8 MiB step of the large file waits

    send(flow, {bigFile(QStringLiteral("bản ghi cuộc họp.zip"), 60'000'000)});
    send(flow, {picture(QStringLiteral("ảnh chụp.png"))}); // on the chat's chain behind the file
    const QList<ChatMessage> staged = [&] {
        QList<ChatMessage> out;
        for (const ChatMessage &m : window(kPerson))
            if (m.pending)
                out.append(m);
        return out;
    }();
    ASSERT_EQ(staged.size(), 2);
    const ChatMessage &file = staged[0];
    const ChatMessage &shot = staged[1];

    // The ring follows the upload as the state tells it, without anything else redrawing the row.
    ASSERT_TRUE(spinUntil([&] {
        const std::optional<double> fraction = sends().fileSendProgress(file);
        return fraction && *fraction > 0.1;
    }));
    pump();
    const int percent = int(std::lround(*sends().fileSendProgress(file) * 100));
    ASSERT_GT(percent, 0);
    ASSERT_LT(percent, 100);
    const QString look = lookOf(file.id);
    EXPECT_TRUE(look.contains(QStringLiteral("file bản ghi cuộc họp.zip 57.2 MB sending %1%").arg(percent)))
        << look.toStdString();
    EXPECT_TRUE(look.contains(QStringLiteral("share %1%").arg(percent))) << look.toStdString();
    const RowMediaLive &live = rowOf(file.id)->mediaLive();
    ASSERT_EQ(live.files.size(), 1);
    ASSERT_TRUE(live.files[0] && live.files[0]->fraction());
    EXPECT_NEAR(*live.files[0]->fraction(), *sends().fileSendProgress(file), 0.001);

    // The picture waits behind it and shows its own bytes meanwhile.
    ASSERT_TRUE(spinUntil([&] { return lookOf(shot.id).contains(QStringLiteral("staged ảnh chụp.png preview")); }))
        << lookOf(shot.id).toStdString();
    review(QStringLiteral("file-ring-part-way"));

    // Both arrive; the server's copies replace the staged rows.
    uploads.release();
    ASSERT_TRUE(spinUntil(
        [&] {
            uploads.release();
            return !pendingIn(kPerson);
        },
        60'000));
    EXPECT_EQ(messages.madeIn(kPerson), 2);
}

TEST_F(ChatScreenSendsTest, AFileTooSmallToReportItsShareTurnsItsRingUntilTheServersCopyArrives)
{
    signIn();
    storeOn();
    ChatScreen &chat = open(kPerson);
    Composer &flow = chat.composerFlow();
    uploads.stallPut(1); // the second 8 MiB step waits

    send(flow, {bigFile(QStringLiteral("bản vẽ nhà.zip"), 40'000'000)});
    const std::optional<ChatMessage> file = pendingIn(kPerson);
    ASSERT_TRUE(file);
    ASSERT_TRUE(spinUntil([&] { return uploads.puts() >= 2; }));
    pump();

    // No share is told for a file of this size, yet its ring turns: frame after frame it is drawn
    // at a new angle, by the paced clock alone.
    EXPECT_EQ(sends().fileSendProgress(*file), std::nullopt);
    const QString look = lookOf(file->id);
    EXPECT_TRUE(look.contains(QStringLiteral("file bản vẽ nhà.zip 38.1 MB sending"))) << look.toStdString();
    EXPECT_FALSE(look.contains(QLatin1Char('%'))) << look.toStdString();
    QList<double> angles;
    for (int frame = 0; frame < 3; ++frame) {
        if (frame > 0)
            clock.advance(150);
        pump();
        const RowMediaLive &live = rowOf(file->id)->mediaLive();
        ASSERT_EQ(live.files.size(), 1);
        ASSERT_TRUE(live.files[0]);
        EXPECT_EQ(live.files[0]->phase, DownloadPhase::waiting);
        angles << live.spin;
        review(QStringLiteral("file-ring-turning-%1").arg(frame + 1));
    }
    EXPECT_NE(angles[0], angles[1]);
    EXPECT_NE(angles[1], angles[2]);

    // It arrives: the server's copy replaces the staged row, which no longer turns.
    uploads.release();
    ASSERT_TRUE(spinUntil(
        [&] {
            uploads.release();
            return !pendingIn(kPerson);
        },
        60'000));
    EXPECT_EQ(messages.madeIn(kPerson), 1);
}

TEST_F(ChatScreenSendsTest, TheComposerShowsTheShareOfALargeFileItSendsItself)
{
    signIn();
    storeOn();
    // The Saved chat's sends are not kept for retries: the composer holds the file while it goes.
    ChatScreen &saved = open(state->user()->id);
    Composer &flow = saved.composerFlow();
    uploads.stallPut(1);
    send(flow, {bigFile(QStringLiteral("sao lưu.zip"), 60'000'000)});
    ASSERT_EQ(flow.inFlight().size(), 1);
    ASSERT_TRUE(spinUntil([&] {
        const auto fraction = flow.fileSends->sendProgress(*flow.inFlight().cbegin());
        return fraction && *fraction > 0.1;
    }));
    pump();
    const auto fraction = flow.fileSends->sendProgress(*flow.inFlight().cbegin());
    const auto *label = saved.findChild<QLabel *>(QStringLiteral("file-upload-progress"));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), QString::number(std::lround(*fraction * 100)) + QLatin1Char('%'));
    EXPECT_NE(label->text(), "0%");
    review(QStringLiteral("composer-upload-share"));

    uploads.release();
    ASSERT_TRUE(spinUntil(
        [&] {
            uploads.release();
            return flow.inFlight().isEmpty();
        },
        60'000));
    EXPECT_EQ(saved.findChild<QLabel *>(QStringLiteral("file-upload-progress")), nullptr);
}

// A text refused with 503 for five minutes, by an origin known to keep client ids (so a lost
// answer may be asked again): the open chat shows the send's state as it changes, "Chưa gửi được"
// with "Gửi lại" and "Xoá" by the deadline at the latest, and "Gửi lại" sends it once more.
TEST_F(ChatScreenSendsTest, ATextFailingForFiveMinutesShowsAsNotSentInTheOpenChatAndRetryingSendsItOnce)
{
    signIn();
    server.on("GET", QStringLiteral("/api/v1/consents/%1").arg(kBot)).json(200, QJsonObject{{"needed", false}});
    ChatScreen &chat = open(kBot);
    const auto enter = [&](const QString &text) {
        chat.composer()->setText(text);
        QTest::keyClick(chat.composer()->editor(), Qt::Key_Return);
        settle();
    };
    enter(QStringLiteral("trước cơn bão"));
    ASSERT_TRUE(spinUntil([&] { return messages.madeIn(kBot) == 1 && !pendingIn(kBot); }));

    server.replace("POST", textPath(kBot)).json(503, QJsonObject{{"error", "Máy chủ bận."}});
    enter(QStringLiteral("gửi qua cơn bão"));
    const std::optional<ChatMessage> staged = pendingIn(kBot);
    ASSERT_TRUE(staged);
    pump();
    ASSERT_NE(rowOf(staged->id), nullptr);

    // Second by second the row shows what the sending state says.
    const QString failedLook = QStringLiteral("meta failed\nfailed Chưa gửi được | Gửi lại | Xoá");
    qint64 failedAt = -1;
    for (qint64 second = 1; second <= 301; ++second) {
        advance(1'000, 1'000);
        pump();
        const bool failed = sends().sendProblem(*staged).has_value();
        ASSERT_EQ(lookOf(staged->id).contains(failedLook), failed)
            << second << " s: " << lookOf(staged->id).toStdString();
        EXPECT_EQ(lookOf(staged->id).contains("pending"), !failed) << second << " s";
        if (failed && failedAt < 0)
            failedAt = second;
    }
    ASSERT_EQ(sends().sendProblem(*staged), "Chưa gửi được");
    std::cout << "[ figures  ] the text showed as not sent after " << failedAt << " s, after "
              << requests("POST", textPath(kBot)) - 1 << " attempts\n";
    review(QStringLiteral("text-not-sent"));

    // "Gửi lại": one more request, answered this time.
    const int before = requests("POST", textPath(kBot));
    server.replace("POST", textPath(kBot)).handle(messages.handler());
    const MessageElement *failed = rowOf(staged->id);
    ASSERT_NE(failed, nullptr);
    ChatMessageList *list = chat.messageList();
    QWidget *view = list->view()->viewport();
    int position = -1;
    for (int i = 0; i < list->rows().size(); ++i)
        if (list->rows()[i].messages.first().id == staged->id)
            position = i;
    ASSERT_GE(position, 0);
    const JumpItemRef item = list->view()->itemAt(list->indexOfRow(position));
    ASSERT_TRUE(item);
    const QPoint rowTopLeft = view->mapFromGlobal(list->view()->globalRectOf(*item)->topLeft().toPoint());
    const QRect retry = failed->partRect(RowHit::Part::retry).translated(rowTopLeft);
    ASSERT_FALSE(retry.isEmpty());
    chat.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&chat));
    QWidget *typing = chat.composer()->editor();
    typing->setFocus();
    QTest::mouseClick(view, Qt::LeftButton, {}, retry.center());
    QTest::mouseClick(view, Qt::LeftButton, {}, retry.center()); // a second press while it runs
    ASSERT_TRUE(spinUntil([&] { return !pendingIn(kBot); }));
    advance(10'000);
    pump();
    // The press leaves the focus where the user types.
    EXPECT_EQ(QApplication::focusWidget(), typing)
        << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "none");
    EXPECT_EQ(requests("POST", textPath(kBot)), before + 1);
    EXPECT_EQ(messages.madeIn(kBot), 2);
    EXPECT_EQ(window(kBot).last().text, "gửi qua cơn bão");
}

} // namespace chat_screen_sends_test
