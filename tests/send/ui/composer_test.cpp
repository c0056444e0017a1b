// The composer's send flow driven in a small host window over a signed-in state on the stand-in:
// texts, consent, picks, replies, edits, file sends (through the composer's file-send calls) and
// the command and mention suggestions.

#include "send/send_fixture.h"

#include "api/api_exception.h"
#include "l10n/l10n.h"
#include "conversation/ui/composer.h"
#include "state/blocks_state.h"
#include "state/prefs_state.h"
#include "widgets/controls/dialogs.h"

#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextCursor>

#include <qcoro/qcorosignal.h>

#include <gtest/gtest.h>

#include <memory>

namespace doz::test {
namespace {

// The composer's file-send calls held until the test answers them, failing as the state's
// file sends fail: with an ApiException.
struct HeldFileSends : ComposerFileSends {
    // One recorded file send. The list and the suspended coroutine share it, so a test may clear
    // the list while a send is still finishing.
    struct Call {
        qint64 chat = 0;
        QList<IncomingFileRef> files;
        QString caption;
        std::optional<qint64> replyTo;
        bool retried = false;
        std::optional<ApiException> failure;
        // Each call has its own signal, so answering one send leaves the others waiting.
        ValueSignal answered;
    };
    QList<std::shared_ptr<Call>> calls;
    // What canRetryFiles answers. Tests set it before sending, to choose between a send handed
    // over for retrying and one the composer waits on.
    bool retry = false;

    bool canRetryFiles(qint64) const override { return retry; }
    QCoro::Task<> sendFiles(qint64 chat, QList<IncomingFileRef> files, QString caption, std::optional<qint64> replyTo,
                            bool retried, QPointer<const QObject>) override
    {
        auto call = std::make_shared<Call>();
        call->chat = chat;
        call->files = files;
        call->caption = caption;
        call->replyTo = replyTo;
        call->retried = retried;
        calls.append(call);
        // Suspends until answer() emits the signal. The call is appended before this, so a test
        // that waits for calls.size() finds the arguments already filled in.
        co_await qCoro(&call->answered, &ValueSignal::changed);
        if (call->failure)
            throw *call->failure;
    }
    // Counts the whole list as unsent, so a send that fails for good gives back every file.
    QList<IncomingFileRef> unsentFiles(qint64, QList<IncomingFileRef> files) const override { return files; }
    // The composer's calls, to these held sends (which outlive it).
    std::shared_ptr<ComposerFileSends> calls_() { return {std::shared_ptr<void>(), this}; }
    void answer(int index, std::optional<ApiException> failure = std::nullopt)
    {
        // The outcome has to be in place before the signal, since sendFiles reads it as soon as it
        // resumes.
        calls[index]->failure = std::move(failure);
        emit calls[index]->answered.changed();
        // The composer reacts to the finished send in further coroutine steps; a few turns of the
        // loop let it settle before the test looks.
        for (int i = 0; i < 4; ++i)
            spinOnce();
    }
};

class ComposerTest : public SendTest {
protected:
    ~ComposerTest() override
    {
        // A test that stopped early can leave its dialog open, and the next test would find it as
        // the top popup.
        if (auto *dialog = qobject_cast<ConfirmDialog *>(topPopup()))
            dialog->dismiss();
        TopNotice::clear();
        host.reset();
        // Finishes deletions queued by the widgets while the state in the base fixture is still
        // alive.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    Composer &open(qint64 chat, bool signedIn = true)
    {
        // Tests that open several composers in turn sign in once themselves and pass false; those
        // that send nothing may skip the sign-in altogether.
        if (signedIn)
            signIn();
        host = std::make_unique<QWidget>();
        host->resize(640, 520);
        edit = new QPlainTextEdit(host.get());
        // The plain edit as the composer's field.
        struct EditField : ComposerField {
            explicit EditField(QPlainTextEdit *e) : e(e) {}
            ComposerValue value() const override { return {e->toPlainText(), e->textCursor().position()}; }
            void setValue(const ComposerValue &value) override
            {
                e->setPlainText(value.text);
                // Setting plain text moves the caret to the start, so the caret is placed
                // afterwards. textCursor() returns a copy, which takes effect only through
                // setTextCursor().
                QTextCursor cursor = e->textCursor();
                cursor.setPosition(value.caret);
                e->setTextCursor(cursor);
            }
            void focus() override { e->setFocus(); }
            QPlainTextEdit *e;
        };
        composer = new Composer(*state, chat, host.get(), std::make_shared<EditField>(edit));
        // Put in place before the first send, so that file sends land in the held calls and not in
        // the state.
        composer->fileSends = files.calls_();
        host->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(host.get()));
        return *composer;
    }
    // Replaces what the field holds instead of adding to it: in the edit test, typing over "cũ"
    // saves just the new text.
    void type(const QString &text) { composer->_askAbout(text); }
    QString typed() const { return edit->toPlainText(); }
    static ConfirmDialog *dialog() { return qobject_cast<ConfirmDialog *>(topPopup()); }
    static bool waitDialog()
    {
        return spinUntil([] { return dialog() != nullptr; });
    }
    // Needs an open dialog and a button of that object name, as neither lookup is checked. The
    // loop then runs a few turns so the waiting send can act on the answer.
    static void press(const char *button)
    {
        dialog()->findChild<QPushButton *>(button)->click();
        for (int i = 0; i < 6; ++i)
            spinOnce();
    }
    static QString toastText() { return TopNotice::current() ? TopNotice::current()->message() : QString(); }
    static QString dialogText()
    {
        QStringList texts;
        for (const QLabel *label : dialog()->findChildren<QLabel *>())
            texts.append(label->text());
        return texts.join('\n');
    }
    // Sends and waits until the consent check has been answered or asks the user.
    void send(std::optional<QString> text = std::nullopt)
    {
        // Not awaited: the send stays suspended while the consent dialog is open, and the test
        // itself has to answer that dialog.
        detach(composer->_send(std::move(text)), "test send");
        // Returns after at most three seconds, without reporting a timeout; callers that need the
        // dialog check it with waitDialog().
        spinUntil([this] { return !composer->consenting() || dialog(); }, 3000);
        settle();
    }
    int posted(qint64 chat) const { return server.requests("POST", textPath(chat)).size(); }
    // Sets only the answer to the question whether consent is needed. A test that agrees also sets
    // up the PUT that records it.
    void needsConsent(qint64 bot, bool needed = true)
    {
        server.on("GET", QStringLiteral("/api/v1/consents/%1").arg(bot)).json(200, QJsonObject{{"needed", needed}});
    }

    // A bot message asking a question, with its options as buttons and as a choice card.
    ChatMessage question(qint64 chat, qint64 id, const QStringList &labels)
    {
        ChatMessage m;
        m.id = id;
        m.botId = chat;
        m.fromBot = true;
        m.text = QStringLiteral("Câu hỏi %1").arg(id);
        ChoiceInfo choice;
        for (int i = 0; i < labels.size(); ++i) {
            // The data names message and position, so option 1 of message 300 is "clpick:300:1".
            // The card keeps the bare label "Bún" while the button shows "2. Bún", and texts sent
            // from picks use the bare one.
            const QString data = QStringLiteral("clpick:%1:%2").arg(id).arg(i);
            choice.options.append({data, labels[i]});
            m.buttons.append({ChatButton{QStringLiteral("%1. %2").arg(i + 1).arg(labels[i]), data, std::nullopt}});
        }
        m.choice = choice;
        return m;
    }
    void seed(qint64 chat, const QList<ChatMessage> &list)
    {
        // Loads the messages straight into the state and announces the change, without any request
        // to the server.
        state->chatsState().putWindow(chat, list, true);
        state->notifyListeners();
    }
    // question() gives every option a row of its own, so the row number is the option number.
    static ChatButton option(const ChatMessage &m, int i) { return m.buttons[i].first(); }
    static IncomingFileRef file(const QString &name)
    {
        return std::make_shared<IncomingFile>(name, QByteArray("bytes"), QStringLiteral("image/png"));
    }

    std::unique_ptr<QWidget> host;
    QPlainTextEdit *edit = nullptr;
    Composer *composer = nullptr;
    // A member of the fixture, while the host goes in the destructor's body: the composer's
    // unowned pointer to these sends therefore stays valid for as long as the composer lives.
    HeldFileSends files;
};

TEST_F(ComposerTest, APlainTextShowsAtOnceAndARefusedConsentPutsItBackAheadOfNewTyping)
{
    needsConsent(kBot);
    Composer &c = open(kBot);
    type(QStringLiteral("xin chào"));
    send();
    ASSERT_TRUE(waitDialog());
    // The staged copy is in the conversation while the dialog asks.
    ASSERT_TRUE(pendingIn(kBot));
    EXPECT_EQ(pendingIn(kBot)->text, "xin chào");
    // The field empties as soon as the text is staged, leaving room to write on during the
    // question.
    EXPECT_EQ(typed(), "");
    EXPECT_EQ(dialogText().count("Chia sẻ tin nhắn với bot này?"), 1);
    // Enter does not agree.
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    // Delivered straight to the dialog, so the result can be read on the next line.
    QCoreApplication::sendEvent(dialog(), &enter);
    EXPECT_FALSE(dialog()->hasAnswered());
    // A second send while the dialog is open is dropped.
    send();
    // Written while the question is open. The refused text must come back in front of it on a line
    // of its own, giving "xin chào\nthêm", with neither lost.
    type(QStringLiteral("thêm"));
    press("confirm-cancel");

    EXPECT_FALSE(pendingIn(kBot));
    EXPECT_EQ(typed(), "xin chào\nthêm");
    EXPECT_EQ(toastText(), "Chưa gửi: cần đồng ý thì mới nhắn được cho bot này.");
    EXPECT_EQ(posted(kBot), 0);
    EXPECT_FALSE(c.consenting());
}

TEST_F(ComposerTest, AgreeingRecordsTheConsentThenSendsAndAnUnknownBotIsCalledThisBot)
{
    constexpr qint64 kStranger = 9; // no record of it anywhere
    needsConsent(kStranger);
    // Agreeing is recorded on the server before the text goes out, so this route has to answer.
    server.on("PUT", "/api/v1/consents/9").json(200, QJsonObject{});
    open(kStranger);
    type(QStringLiteral("chào bot"));
    send();
    ASSERT_TRUE(waitDialog());
    EXPECT_TRUE(dialogText().contains("gửi cho bot này sẽ do chủ bot"));
    EXPECT_EQ(dialog()->findChild<QPushButton *>("confirm-ok")->text(), "Đồng ý");
    EXPECT_EQ(dialog()->findChild<QPushButton *>("confirm-cancel")->text(), "Không");
    press("confirm-ok");
    ASSERT_TRUE(server.waitForRequests("POST", textPath(kStranger), 1));
    // Exactly one record is made, and the text typed before the question goes out without being
    // typed again.
    EXPECT_EQ(server.requests("PUT", "/api/v1/consents/9").size(), 1);
    EXPECT_EQ(server.requests("POST", textPath(kStranger)).first().json()["text"].toString(), "chào bot");
}

TEST_F(ComposerTest, ANewSignInDuringTheDialogSendsAndRestoresNothing)
{
    needsConsent(kBot);
    server.on("PUT", "/api/v1/consents/5").json(200, QJsonObject{});
    open(kBot);
    type(QStringLiteral("bí mật"));
    send();
    ASSERT_TRUE(waitDialog());
    // The dialog stays open across the sign-out and the new sign-in. Its answer belongs to the
    // former session, so agreeing now must not send the text.
    await(state->session().signOut());
    signInTestState(*state, accounts, "an", "pw");
    settle();
    press("confirm-ok");
    settle();
    EXPECT_EQ(posted(kBot), 0);
    EXPECT_EQ(typed(), "");
    // Nor may the old text turn up as the new session's draft, the place where withdrawn text goes
    // when there is no field.
    EXPECT_EQ(state->preferences().draftFor(kBot), "");
    EXPECT_FALSE(pendingIn(kBot));
}

TEST_F(ComposerTest, WithTheScreenGoneAWithdrawnTextGoesIntoTheChatsDraft)
{
    needsConsent(kBot);
    open(kBot);
    type(QStringLiteral("chưa gửi"));
    send();
    ASSERT_TRUE(waitDialog());
    composer_seams::saveDraft(*state, kBot, QStringLiteral("nháp cũ")); // written on another device meanwhile
    host.reset();                                                       // the window goes; the dialog answers no
    settle();
    // Same order as in the field: the withdrawn text first, the newer draft after it on its own
    // line.
    EXPECT_EQ(state->preferences().draftFor(kBot), "chưa gửi\nnháp cũ");
    EXPECT_FALSE(pendingIn(kBot));
    EXPECT_EQ(posted(kBot), 0);
}

TEST_F(ComposerTest, AConsentRequiredAnswerMakesTheNextSendAskAgain)
{
    server.on("GET", "/api/v1/consents/5").json(200, QJsonObject{{"needed", false}});
    // The consent check says none is needed, yet the message itself is refused with the code
    // consent_required.
    server.on("POST", textPath(kBot)).json(403, QJsonObject{{"error", "Cần đồng ý."}, {"code", "consent_required"}});
    open(kBot);
    type(QStringLiteral("một"));
    send();
    ASSERT_TRUE(server.waitForRequests("POST", textPath(kBot), 1));
    // Lets the composer take in the refusal before the next send, which depends on it.
    settle();
    EXPECT_FALSE(dialog());
    type(QStringLiteral("hai"));
    send();
    EXPECT_TRUE(waitDialog()); // asked again, although the server said no consent was needed
    // Still one check for two sends: after the refusal the composer asks the user without putting
    // the question to the server again.
    EXPECT_EQ(server.requests("GET", "/api/v1/consents/5").size(), 1);
}

TEST_F(ComposerTest, GroupConsentListsTheBotsAndAUsernameLessBotByNameAlone)
{
    const QString consents = QStringLiteral("/api/v1/groups/7/consents");
    // The first bot has an empty username and must appear as "Trợ lý" alone, with no empty "(@)";
    // the second appears as "Tin (@tinbot)".
    server.on("GET", consents)
        .json(200, QJsonObject{{"bots", QJsonArray{QJsonObject{{"id", 41}, {"username", ""}, {"name", "Trợ lý"}},
                                                   QJsonObject{{"id", 42}, {"username", "tinbot"}, {"name", "Tin"}}}}});
    server.on("PUT", consents).json(200, QJsonObject{{"bots", QJsonArray{}}});
    open(kGroup);
    type(QStringLiteral("chào nhóm"));
    send();
    ASSERT_TRUE(waitDialog());
    EXPECT_TRUE(dialogText().contains("Chia sẻ tin nhắn với các bot trong nhóm?"));
    EXPECT_TRUE(dialogText().contains("các bot sau xử lý: Trợ lý, Tin (@tinbot) — do chủ bot"));
    press("confirm-cancel");
    EXPECT_EQ(toastText(), "Chưa gửi: cần đồng ý thì mới nhắn được vào nhóm này.");
    // The refused text is back in the field, so the send below needs no typing.
    EXPECT_EQ(typed(), "chào nhóm");

    send();
    ASSERT_TRUE(waitDialog());
    press("confirm-ok");
    ASSERT_TRUE(server.waitForRequests("POST", "/api/v1/groups/7/messages", 1));
    // Agreeing covers all the bots the dialog listed, including the one without a username.
    EXPECT_EQ(server.requests("PUT", consents).first().json()["bot_ids"].toArray(), (QJsonArray{41, 42}));
}

TEST_F(ComposerTest, BusyNoticesNameWhatRunsAndNoneForTheSameText)
{
    // Each case starts one direct piece of work that the stand-in holds, then sends "/khác".
    struct Case {
        // The start function runs after open() in each round, so it works on that round's
        // composer.
        const char *name;
        std::function<void()> start;
        QString notice;
    };
    const ChatMessage asked = question(kBot, 300, {"Phở", "Bún"});
    const Case cases[] = {
        {"text",
         [this] {
             // Replaces the route because the rounds share one server; the request now hangs until
             // release().
             server.replace("POST", textPath(kBot)).stall();
             send(QStringLiteral("/dài"));
         },
         "Đang gửi /dài — gửi xong rồi bấm lại."},
        {"choice",
         [this, asked] {
             server.replace("POST", "/api/v1/chats/5/callback").stall();
             // A pick with no text goes out as a button press, so the callback route is the one to
             // hold.
             composer->_chooseOption(asked, option(asked, 0));
             send();
         },
         "Đang gửi lựa chọn — gửi xong rồi bấm lại."},
        {"edit",
         [this] {
             server.replace("PUT", "/api/v1/chats/5/messages/90").stall();
             ChatMessage own;
             own.id = 90;
             own.botId = kBot;
             own.text = QStringLiteral("cũ");
             composer->_startEdit(own);
             type(QStringLiteral("mới"));
             send();
         },
         "Đang lưu tin đã sửa — xong rồi bấm lại."},
        {"files",
         [this] {
             // With retrying on, the composer hands the files over and is free again at once. This
             // work shows in fileSendsRunning() and not in sending(), hence the two conditions in
             // the wait below.
             files.retry = true;
             composer->stageFiles({file("a.png")});
             send();
         },
         "Đang gửi tệp — gửi xong rồi bấm lại."},
    };
    needsConsent(kBot, false);
    signIn();
    for (const Case &c : cases) {
        open(kBot, false);
        seed(kBot, {asked});
        c.start();
        ASSERT_TRUE(spinUntil([&] { return composer->sending() || composer->fileSendsRunning() > 0; })) << c.name;
        // Removes notices from the first piece of work, so that only the second send can cause the
        // one compared.
        TopNotice::clear();
        send(QStringLiteral("/khác"));
        EXPECT_TRUE(spinUntil([] { return !toastText().isEmpty(); }, 2000)) << c.name;
        EXPECT_EQ(toastText(), c.notice) << c.name;
        if (QString(c.name) == "text") {
            TopNotice::clear();
            // Sending the very text that is already under way is taken as a repeated press and
            // passes silently.
            send(QStringLiteral("/dài"));
            settle();
            EXPECT_EQ(toastText(), "") << "the same text";
        }
        server.release();
        // Only the file round has recorded calls; in the others this loop does nothing.
        for (int i = 0; i < files.calls.size(); ++i)
            files.answer(i);
        settle();
        files.calls.clear();
        files.retry = false;
        // Puts the normal answer back for later rounds, as the first one left this route stalled.
        server.replace("POST", textPath(kBot)).handle(messages.handler());
        host.reset();
    }
}

TEST_F(ComposerTest, OnePickAloneIsPressedAsTheButtonAndWithTextGoesAsOneMessage)
{
    server.on("POST", "/api/v1/chats/5/callback").json(200, QJsonObject{});
    Composer &c = open(kBot);
    const ChatMessage asked = question(kBot, 300, {"Phở", "Bún"});
    seed(kBot, {asked});

    c._chooseOption(asked, option(asked, 1));
    // Options count from 0 in the code and from 1 on the chip, so option 1 reads "Phương án 2".
    EXPECT_EQ(c._chipTitle(c._choices().first()), "Đã chọn · Phương án 2");
    send();
    ASSERT_TRUE(server.waitForRequests("POST", "/api/v1/chats/5/callback", 1));
    const QJsonValue body = server.requests("POST", "/api/v1/chats/5/callback").first().json();
    EXPECT_EQ(body["message_id"].toInteger(), 300);
    EXPECT_EQ(body["data"].toString(), "clpick:300:1");
    // The pick alone made no message; only the callback went out.
    EXPECT_EQ(posted(kBot), 0);
    EXPECT_TRUE(c._choices().isEmpty());

    c._chooseOption(asked, option(asked, 0));
    type(QStringLiteral("hi"));
    send();
    ASSERT_TRUE(server.waitForRequests("POST", textPath(kBot), 1));
    // With text beside it, the pick's label comes first, then a blank line, then the text, all in
    // one message. The callback count below stays at one.
    EXPECT_EQ(server.requests("POST", textPath(kBot)).first().json()["text"].toString(), "Phở\n\nhi");
    EXPECT_EQ(server.requests("POST", "/api/v1/chats/5/callback").size(), 1);
    EXPECT_EQ(typed(), "");
}

TEST_F(ComposerTest, TwoPicksGoAsALineEachAndChoosingAgainUnpicksOrReplaces)
{
    Composer &c = open(kBot);
    const ChatMessage first = question(kBot, 300, {"Phở", "Bún"});
    const ChatMessage second = question(kBot, 301, {"Trà", "Cà phê"});
    seed(kBot, {first, second});

    // Picked in reverse on purpose: the message with the higher id comes first, yet the list and
    // the sent text follow the ids.
    c._chooseOption(second, option(second, 1));
    c._chooseOption(first, option(first, 0));
    c._chooseOption(first, option(first, 0)); // the picked option again: unpicked
    EXPECT_EQ(c._choices().size(), 1);
    // After the unpicking only message 301 has a pick. This adds "Bún" for message 300 and the
    // next line swaps it for "Phở", so two picks remain, not three.
    c._chooseOption(first, option(first, 1));
    c._chooseOption(first, option(first, 0)); // another option of the same message replaces it
    ASSERT_EQ(c._choices().size(), 2);
    EXPECT_EQ(c._choices().first().message.id, 300); // by message id

    send();
    ASSERT_TRUE(server.waitForRequests("POST", textPath(kBot), 1));
    // Picks are joined by single line breaks; no blank line follows, because nothing was typed.
    EXPECT_EQ(server.requests("POST", textPath(kBot)).first().json()["text"].toString(), "Phở\nCà phê");
    EXPECT_TRUE(c._choices().isEmpty());
}

TEST_F(ComposerTest, AGroupHoldsOnePickAtMost)
{
    Composer &c = open(kGroup, false);
    const ChatMessage first = question(kGroup, 300, {"A", "B"});
    const ChatMessage second = question(kGroup, 301, {"C", "D"});
    c._chooseOption(first, option(first, 0));
    // In a bot chat this would make two picks. In a group the pick on message 301 drives out the
    // one on message 300.
    c._chooseOption(second, option(second, 1));
    ASSERT_EQ(c._choices().size(), 1);
    EXPECT_EQ(c._choices().first().message.id, 301);
    // Picking the same option again still unpicks it, so a group can go back to none.
    c._chooseOption(second, option(second, 1));
    EXPECT_TRUE(c._choices().isEmpty());
}

TEST_F(ComposerTest, AMissingReplyOnAFileSendDropsOnlyTheReplyAndSendAgainGoesWithoutIt)
{
    Composer &c = open(kBot);
    const ChatMessage asked = question(kBot, 300, {"Phở", "Bún"});
    // A copy with its own id, so that the message replied to and the one picked from are
    // different.
    ChatMessage quoted = asked;
    quoted.id = 299;
    seed(kBot, {quoted, asked});
    c._startReply(quoted);
    c._chooseOption(asked, option(asked, 0));
    c.stageFiles({file("a.png")});
    type(QStringLiteral("chú thích"));
    send();
    ASSERT_TRUE(spinUntil([&] { return files.calls.size() == 1; }));
    EXPECT_EQ(files.calls[0]->replyTo, 299);
    EXPECT_FALSE(files.calls[0]->retried); // sends with picks are not retried
    // The caption is built like a text message: the pick, a blank line, then what was typed.
    EXPECT_EQ(files.calls[0]->caption, "Phở\n\nchú thích");
    EXPECT_EQ(c.inFlight().size(), 1);
    // The code, not the 404 alone, says that the reply's target is missing.
    files.answer(0, ApiException(404, "Không còn.", "reply_not_found"));

    EXPECT_EQ(toastText(), "Tin được trả lời không còn nữa — bấm Gửi để gửi không kèm trả lời.");
    // The reply is the only thing dropped. Files, pick and text stay, so pressing send again
    // repeats the message without it.
    EXPECT_FALSE(c.replyTo());
    EXPECT_EQ(c.staged().size(), 1);
    EXPECT_EQ(c._choices().size(), 1);
    EXPECT_EQ(typed(), "chú thích");
    EXPECT_TRUE(c.inFlight().isEmpty());

    send();
    ASSERT_TRUE(spinUntil([&] { return files.calls.size() == 2; }));
    EXPECT_EQ(files.calls[1]->replyTo, std::nullopt);
    // A pick made during the send stays; the one that went out goes.
    const ChatMessage later = question(kBot, 302, {"X", "Y"});
    c._chooseOption(later, option(later, 0));
    // On success the composer clears what this send carried. The pick on message 302 was made
    // after the send began and was not part of it, so it has to survive.
    files.answer(1);
    ASSERT_EQ(c._choices().size(), 1);
    EXPECT_EQ(c._choices().first().message.id, 302);
    EXPECT_TRUE(c.staged().isEmpty());
    EXPECT_EQ(typed(), "");
}

TEST_F(ComposerTest, ARetriedFileSendThatFailsFinallyGivesBackFilesAndTextAfterNewTyping)
{
    struct Case {
        const char *name;
        ApiException failure;
        // True where the failure ends the send and the composer must get everything back.
        bool final;
    };
    const Case cases[] = {
        {"final", ApiException(400, "Không gửi được."), true},
        {"temporary", ApiException(503, "Bận."), false},
    };
    signIn();
    for (const Case &c : cases) {
        Composer &composer = open(kBot, false);
        // Makes the composer hand the files over, so they leave the staging list before any
        // answer.
        files.retry = true;
        const IncomingFileRef picture = file("a.png");
        composer.stageFiles({picture});
        type(QStringLiteral("ảnh"));
        send();
        ASSERT_TRUE(spinUntil([&] { return files.calls.size() == 1; })) << c.name;
        EXPECT_TRUE(files.calls[0]->retried);
        // Handed over: the composer is free at once.
        EXPECT_TRUE(composer.staged().isEmpty());
        EXPECT_FALSE(composer.sending());
        EXPECT_EQ(typed(), "");
        type(QStringLiteral("mới"));
        files.answer(0, c.failure);
        if (c.final) {
            ASSERT_EQ(composer.staged().size(), 1) << c.name;
            // The same file object returns, not a copy.
            EXPECT_EQ(composer.staged().first(), picture);
            // Text given back here goes behind the new typing, "mới\nảnh", the reverse of a
            // refused consent.
            EXPECT_EQ(typed(), "mới\nảnh");
        } else {
            EXPECT_TRUE(composer.staged().isEmpty()) << c.name;
            // After a 503 nothing returns to the composer, so the user's new text stands alone.
            EXPECT_EQ(typed(), "mới");
        }
        // The running count drops after either kind of failure; left standing, it would keep the
        // busy notice coming.
        EXPECT_EQ(composer.fileSendsRunning(), 0);
        files.calls.clear();
        host.reset();
    }
}

TEST_F(ComposerTest, AFailedSavedNoteComesBackAfterNewTypingOrIntoTheDraftWithTheScreenGone)
{
    signIn();
    // The chat whose id is the user's own holds the saved notes.
    const qint64 saved = state->user()->id;
    for (const bool gone : {false, true}) {
        // The request hangs first and gets the 400 at release(), which leaves time to type on or
        // to close the window.
        server.replace("POST", textPath(saved)).stall(Reply::json(400, QJsonObject{{"error", "Không lưu được."}}));
        open(saved, false);
        type(QStringLiteral("ghi chú"));
        send();
        // The server's list of requests grows over both rounds, so the second round waits for two.
        ASSERT_TRUE(server.waitForRequests("POST", textPath(saved), gone ? 2 : 1));
        EXPECT_EQ(typed(), "");
        if (gone) {
            // With the window gone there is no field to return to. The note is added behind this
            // draft, giving "nháp\nghi chú".
            composer_seams::saveDraft(*state, saved, QStringLiteral("nháp"));
            host.reset();
        } else {
            type(QStringLiteral("tiếp"));
        }
        server.release();
        if (gone) {
            EXPECT_TRUE(spinUntil([&] { return state->preferences().draftFor(saved) == "nháp\nghi chú"; }))
                << state->preferences().draftFor(saved).toStdString();
        } else {
            EXPECT_TRUE(spinUntil([&] { return typed() == "tiếp\nghi chú"; })) << typed().toStdString();
            EXPECT_EQ(toastText(), "Không lưu được.");
        }
        EXPECT_FALSE(pendingIn(saved));
    }
}

TEST_F(ComposerTest, EditsKeepModeOnBlanksSaveWithANoticeAndEndWhenAnOptionIsPicked)
{
    ChatMessage own;
    own.id = 90;
    own.botId = kBot;
    own.text = QStringLiteral("cũ");
    Composer &c = open(kBot);
    seed(kBot, {own});
    type(QStringLiteral("đang viết"));
    c._startEdit(own);
    EXPECT_EQ(typed(), "cũ");
    type(QStringLiteral("   "));
    // A blank edit neither saves nor ends the editing, so a cleared message is not lost by a stray
    // send.
    send();
    EXPECT_TRUE(c.editing());
    EXPECT_TRUE(server.requests("PUT", "/api/v1/chats/5/messages/90").isEmpty());

    type(QStringLiteral("đã sửa"));
    send();
    ASSERT_TRUE(spinUntil([&] { return !c.editing(); }));
    EXPECT_EQ(toastText(), "Đã sửa tin");
    // The text that was being written when the edit began was set aside, and comes back once the
    // edit is saved.
    EXPECT_EQ(typed(), "đang viết");
    EXPECT_EQ(server.requests("PUT", "/api/v1/chats/5/messages/90").first().json()["text"].toString(), "đã sửa");

    const ChatMessage asked = question(kBot, 300, {"Phở", "Bún"});
    c._startEdit(own);
    // Picking an option also leaves the edit. The pick is kept and the text set aside returns,
    // though nothing was saved.
    c._chooseOption(asked, option(asked, 0));
    EXPECT_FALSE(c.editing());
    EXPECT_EQ(typed(), "đang viết");
    EXPECT_EQ(c._choices().size(), 1);
}

TEST_F(ComposerTest, ReplyingToAnAlbumPictureRepliesToTheAlbumsFirstLoadedMessage)
{
    Composer &c = open(kBot, false);
    QList<ChatMessage> album;
    for (qint64 id : {50, 51, 52}) {
        ChatMessage m;
        m.id = id;
        m.botId = kBot;
        m.fromBot = true;
        m.album = QStringLiteral("al");
        album.append(m);
    }
    seed(kBot, album);
    // Replies to the last picture, id 52, and expects 50, the album's first message in the window.
    c._startReply(album[2]);
    ASSERT_TRUE(c.replyTo());
    EXPECT_EQ(c.replyTo()->id, 50);
}

TEST_F(ComposerTest, SuggestionsOfCommandsAndMentions)
{
    Composer &bot = open(kBot);
    BotInfo record;
    record.id = kBot;
    record.username = QStringLiteral("bot5");
    record.commands = {{"start", "Bắt đầu"}, {"help", "Trợ giúp"}, {"stop", "Dừng"}};
    // Suggestions come from what the state knows of the chat partner, so both records are entered
    // before the first question.
    state->chatsState().learnPartner(record);
    BotInfo group;
    group.id = kGroup;
    group.isGroup = true;
    group.members = {Member{1, "abu", "Lan", false}, Member{2, "zed", "ABBA", true}, Member{3, "cu", "Cường", false}};
    state->chatsState().learnPartner(group);
    const auto titles = [](const QList<ComposerHint> &hints) {
        QStringList out;
        for (const ComposerHint &h : hints)
            out.append(h.title);
        return out;
    };
    EXPECT_EQ(titles(bot._suggestionsFor("/")), (QStringList{"/start", "/help", "/stop"}));
    // Upper and lower case are alike, and the matches keep the order of the bot's own list:
    // "/start", then "/stop".
    EXPECT_EQ(titles(bot._suggestionsFor("/ST")), (QStringList{"/start", "/stop"}));
    // A blank ends the command word, so there is nothing left to complete.
    EXPECT_EQ(titles(bot._suggestionsFor("/ab x")), QStringList{});
    EXPECT_EQ(titles(bot._suggestionsFor("@ab")), QStringList{}); // not a group

    // Built with neither parent nor field: suggestions are worked out from the text passed in.
    Composer saved(*state, state->user()->id, nullptr, {});
    EXPECT_EQ(titles(saved._suggestionsFor("/")), QStringList{});

    Composer g(*state, kGroup, nullptr, {});
    EXPECT_EQ(titles(g._suggestionsFor("/")), QStringList{});
    // "Ab" matches the start of the username "abu" and, for "zed", the start of the name "ABBA". A
    // member can thus be found by either, but the title is the username.
    EXPECT_EQ(titles(g._suggestionsFor("chào @Ab")), (QStringList{"@abu", "@zed"}));
    EXPECT_EQ(g._suggestionsFor("chào @Ab")[1].subtitle, "ABBA · bot");
    EXPECT_EQ(titles(g._suggestionsFor("@a@b")), QStringList{});
    EXPECT_EQ(titles(g._suggestionsFor("@ab ")), QStringList{});
    // A bare "@" offers all the members.
    EXPECT_EQ(titles(g._suggestionsFor("@")).size(), 3);

    // Completing replaces the typed word; a command completes with a blank.
    Composer &mentions = open(kGroup, false);
    type(QStringLiteral("chào @Ab"));
    // Set to a later row to show that completing puts the selection back to the first.
    mentions._hintIndex = 2;
    mentions.completeHint(mentions._suggestionsFor(typed()).first());
    EXPECT_EQ(typed(), "chào @abu ");
    // The caret ends up behind the added blank, ready for the next word.
    EXPECT_EQ(edit->textCursor().position(), typed().size());
    EXPECT_EQ(mentions._hintIndex, 0);
    // This call replaces the host window, so the composer opened before it must not be used from
    // here on.
    Composer &commands = open(kBot, false);
    commands.completeHint(commands._suggestionsFor("/he").first());
    EXPECT_EQ(typed(), "/help ");
}

TEST_F(ComposerTest, CommandTokensAddressTheRightBot)
{
    open(kBot);
    BotInfo record;
    record.id = kBot;
    record.username = QStringLiteral("Bot5");
    record.commands = {{"Menu", ""}};
    state->chatsState().learnPartner(record);
    const auto knownBot = [&](qint64 id, const QString &username) {
        BotInfo b;
        b.id = id;
        b.username = username;
        b.commands = {{"c", ""}};
        state->chatsState().learnPartner(b);
    };
    // Only alpha and beta get a command list. gamma is a member of the group whose commands are
    // not known, which the cases below depend on.
    knownBot(41, "alpha");
    knownBot(42, "beta");
    BotInfo group;
    group.id = kGroup;
    group.isGroup = true;
    group.members = {Member{41, "alpha", "A", true}, Member{42, "beta", "B", true}, Member{43, "gamma", "G", true}};
    state->chatsState().learnPartner(group);

    Composer botChat(*state, kBot, nullptr, {});
    Composer groupChat(*state, kGroup, nullptr, {});
    ChatMessage fromBeta;
    fromBeta.fromBot = true;
    fromBeta.from = MessageSender{42, "beta", "B", true, {}};
    ChatMessage fromGamma = fromBeta;
    fromGamma.from = MessageSender{43, "gamma", "G", true, {}};
    const ChatMessage none;
    using R = std::optional<QString>;
    // Without a username the command takes the spelling of the bot's list, "Menu". With one, as on
    // the next line, it stays as written: "/menu@bot5".
    EXPECT_EQ(botChat._commandFor(none, "menu", std::nullopt), R("/Menu"));
    EXPECT_EQ(botChat._commandFor(none, "menu", QString("bot5")), R("/menu@bot5"));
    EXPECT_EQ(botChat._commandFor(none, "menu", QString("other")), std::nullopt);
    EXPECT_EQ(botChat._commandFor(none, "nope", std::nullopt), std::nullopt);
    // In a group the command is addressed to the bot that wrote the message, if it is known to
    // have that command.
    EXPECT_EQ(groupChat._commandFor(fromBeta, "c", std::nullopt), R("/c@beta"));
    // gamma's commands are not known, so the command goes out without an address.
    EXPECT_EQ(groupChat._commandFor(fromGamma, "c", std::nullopt), R("/c"));
    // A named bot counts over the sender. alpha is found regardless of case, and the written form
    // "ALPHA" is kept.
    EXPECT_EQ(groupChat._commandFor(fromGamma, "c", QString("ALPHA")), R("/c@ALPHA"));
    // Naming gamma outright gives nothing, unlike the case without a name, because the command
    // cannot be matched to it.
    EXPECT_EQ(groupChat._commandFor(fromGamma, "c", QString("gamma")), std::nullopt);

    Member blocked;
    blocked.id = kBot;
    // Adds to the list already there instead of replacing it. The bot still has its command, but a
    // blocked bot's command no longer yields anything to send.
    state->blocks().putBlockList(state->blocks().blockList() + QList<Member>{blocked});
    EXPECT_EQ(botChat._commandFor(none, "menu", std::nullopt), std::nullopt);
}

} // namespace
} // namespace doz::test
