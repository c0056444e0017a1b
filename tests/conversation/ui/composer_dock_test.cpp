// The composer dock inside the conversation screen: the hint table, the field's keys, the cards,
// the staged-file tray, the buttons, and recording voice messages from the composer over a voice
// session that fails the way the real one does.

#include "api/api.h"
#include "api/api_exception.h"
#include "appearance/doz_palette.h"
#include "conversation/ui/chat_screen.h"
#include "conversation/ui/composer.h"
#include "engine/clock.h"
#include "l10n/l10n.h"
#include "models/chat_message.h"
#include "models/chat_summary.h"
#include "state/blocks_state.h"
#include "state/chats_state.h"
#include "state/prefs_state.h"
#include "state/state.h"
#include "state/state_fixture.h"
#include "support/stand_in_files.h"
#include "support/state_harness.h"
#include "support/test_helpers.h"
#include "widgets/frame_clock.h"
#include "conversation/ui/composer_choices.h"
#include "conversation/ui/composer_dock.h"
#include "messages/ui/pictures.h"
#include "parts/ui/composer_voice.h"
#include "widgets/controls/dialogs.h"
#include "widgets/controls/text_fields.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QHBoxLayout>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <qcoro/qcorosignal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace composer_dock_test {

using namespace doz;
using doz::test::account;

namespace {

constexpr qint64 kBot = 11;
constexpr qint64 kPerson = 21;
constexpr qint64 kOther = 22;
// Group ids are negative and lie beyond kGroupIdBase; this one is five past it.
constexpr qint64 kGroup = -kGroupIdBase - 5;
// The user's own id is also the id of the chat with oneself, which the hint test opens for its
// "Ghi chú cho chính mình…" cases.
constexpr qint64 kSelf = 1;

// The record bar as the voice side draws one, over the fake session: cancel, pause or resume while
// recording, send; its mode ("on", "paused", "held") follows the session at each sync.
class FakeRecordBar : public RecordBarView {
public:
    // Keeps a reference to the session, not a copy, so the session has to outlive the bar. The
    // fixture sees to that by destroying the screens first.
    FakeRecordBar(const ComposerVoice &voice, qint64 chatId) : _voice(voice), _chatId(chatId)
    {
        setObjectName(QStringLiteral("record-bar"));
        auto *row = new QHBoxLayout(this);
        // The key serves as caption and object name, and the click is passed straight on as one of
        // RecordBarView's signals. The bar changes nothing in the session itself; whoever listens
        // to the signals does.
        const auto button = [this, row](const char *key, void (RecordBarView::*asked)()) {
            auto *made = new QPushButton(QString::fromLatin1(key), this);
            made->setObjectName(QString::fromLatin1(key));
            QObject::connect(made, &QPushButton::clicked, this, asked);
            row->addWidget(made);
            return made;
        };
        button("record-cancel", &RecordBarView::cancelAsked);
        _pause = button("record-pause", &RecordBarView::pauseAsked);
        _resume = button("record-resume", &RecordBarView::resumeAsked);
        button("record-send", &RecordBarView::sendAsked);
        // Sets the first mode and hides one of pause and resume. It must come after both buttons
        // exist, because sync dereferences them.
        sync(false);
    }
    void sync(bool wide) override
    {
        // A recording running in another chat does not count here: this bar then shows its own
        // chat's clip as "held".
        const bool recording = _voice.recordingChat() == _chatId && _voice.phase() != RecPhase::none;
        const bool paused = recording && _voice.phase() == RecPhase::paused;
        // Published as dynamic properties, so a test can read the state without knowing this
        // class.
        setProperty("mode", !recording ? "held" : paused ? "paused" : "on");
        setProperty("wide", wide);
        _pause->setVisible(recording && !paused);
        _resume->setVisible(paused);
    }

private:
    const ComposerVoice &_voice;
    qint64 _chatId;
    QPushButton *_pause;
    QPushButton *_resume;
};

// The recording session as the voice subsystem runs it, on the manual clock: a recording under
// 500 ms gives no clip (and its file is gone), a new recording stops another chat's for review, the
// bin keeps a clip 5 s, and a send fails with what the test sets.
class FakeVoice : public ComposerVoice {
public:
    explicit FakeVoice(ManualClock &clock) : clock(clock) {}

    std::optional<qint64> recordingChat() const override { return recording; }
    // Without a recording chat the phase is none whatever _phase still holds. This lets a test end
    // a recording with recording.reset() alone.
    RecPhase phase() const override { return recording ? _phase : RecPhase::none; }
    bool holdsClip(qint64 chatId) const override { return held.contains(chatId); }
    QCoro::Task<bool> start(qint64 chatId, bool locked) override
    {
        // Counts every call, including one for the chat already recording, so a test can tell that
        // a key or a press did not get this far.
        ++starts;
        // A second start in the same chat keeps the running recording and its start time.
        if (recording == chatId)
            co_return true;
        // Must run before the fields below are overwritten: stopToReview files the old clip under
        // the old chat, with a length taken from the old startedAt.
        if (recording)
            stopToReview();
        recording = chatId;
        // Locked goes on without a finger or button held down; holding is the phase that lock()
        // can turn into locked.
        _phase = locked ? RecPhase::locked : RecPhase::holding;
        startedAt = clock.nowMs();
        emit changed();
        co_return true;
    }
    // Hands the clip to the caller and keeps no copy. The result is empty when nothing was
    // recording or the recording was under 500 ms.
    QCoro::Task<std::optional<RecordedClip>> finish() override
    {
        const std::optional<RecordedClip> clip = stop();
        emit changed();
        co_return clip;
    }
    std::optional<RecordedClip> takeHeld(qint64 chatId) override
    {
        if (!held.contains(chatId))
            return std::nullopt;
        // Taken out of the map, not copied, so a clip is either held for review or in the caller's
        // hands, not both.
        const RecordedClip clip = held.take(chatId);
        emit changed();
        return clip;
    }
    // The way back for a clip whose send failed: it is held again under its chat and the bar
    // returns for another try.
    void putBack(qint64 chatId, RecordedClip clip) override
    {
        held.insert(chatId, clip);
        emit changed();
    }
    void bin(qint64 chatId, RecordedClip clip) override
    {
        binned.insert(chatId, clip);
        // There is one timer for all chats. Binning again replaces it, so the 5 s count from the
        // latest call.
        binTimer = std::make_unique<Timer>(&clock);
        binTimer->start(5000, [this, chatId] {
            binned.remove(chatId);
            ++deleted;
        });
    }
    // Works while the clip is still in the bin. Once the timer has removed it the answer is false
    // and nothing is announced.
    bool undoBin(qint64 chatId) override
    {
        if (!binned.contains(chatId))
            return false;
        held.insert(chatId, binned.take(chatId));
        emit changed();
        return true;
    }
    QCoro::Task<> pause() override
    {
        // Only a locked recording can be paused. From another phase the phase stays as it is,
        // though changed is still emitted.
        if (_phase == RecPhase::locked)
            _phase = RecPhase::paused;
        emit changed();
        co_return;
    }
    QCoro::Task<> resume() override
    {
        if (_phase == RecPhase::paused)
            _phase = RecPhase::locked;
        emit changed();
        co_return;
    }
    // Needs a running recording, since the chat id is read without a check; start() calls it only
    // when there is one.
    void stopToReview() override
    {
        // Copied out first, because stop() clears the recording and with it the id under which the
        // clip is held.
        const qint64 chat = *recording;
        if (std::optional<RecordedClip> clip = stop())
            held.insert(chat, *clip);
        emit changed();
    }
    void lock() override
    {
        if (_phase == RecPhase::holding)
            _phase = RecPhase::locked;
        emit changed();
    }
    QCoro::Task<bool> releasedEarly() override
    {
        // Exactly 500 ms already counts as a real recording. For example, 499 ms ends here with
        // true, while 500 ms leaves the recording running.
        if (!recording || clock.nowMs() - startedAt >= 500)
            co_return false;
        // The result needs no look: below 500 ms stop() returns no clip and counts the file as
        // deleted.
        stop();
        emit changed();
        co_return true;
    }
    std::optional<MicFault> fault() const override { return faultShown; }
    std::optional<qint64> faultChat() const override { return faultIn; }
    // Clears the fault together with its chat and announces it, so that the card over the composer
    // goes away at the next rebuild.
    void clearFault() override
    {
        faultShown.reset();
        faultIn.reset();
        emit changed();
    }
    bool voiceChatBusy() const override { return busy; }
    // The bar is created without a parent, so the caller has to take it over. The second argument
    // is ignored: the bar begins as not wide and learns the width through sync.
    RecordBarView *makeRecordBar(qint64 chatId, bool) override { return new FakeRecordBar(*this, chatId); }
    void pausePlayback() override {}
    void stopVoicePreview() override {}
    QCoro::Task<std::shared_ptr<const OutboxEntry>> sendVoiceClip(qint64 chatId, RecordedClip clip,
                                                                  std::optional<qint64> replyTo, bool) override
    {
        // Noted before the failures below, so sent counts attempts: a send that throws is in the
        // list as well.
        sent.append({chatId, replyTo});
        // Thrown inside a coroutine, the exception reaches the caller when it awaits the task, not
        // at the call itself.
        if (failWith)
            throw *failWith;
        if (failPlain)
            throw std::runtime_error("recorder gone");
        Q_UNUSED(clip);
        // The entry is shared: the caller sees it as const, while the test keeps a writable
        // pointer in entries. The test then marks it finished or failed and emits entriesChanged
        // to play the server's answer.
        auto entry = std::make_shared<OutboxEntry>();
        entries.append(entry);
        co_return entry;
    }

    ManualClock &clock;
    // The state is public so that tests can set a situation directly. Where an open screen should
    // notice the change, the test emits changed itself.
    std::optional<qint64> recording;
    RecPhase _phase = RecPhase::none;
    // Clock time in milliseconds at the start. The length of the clip and its file name both come
    // from it.
    qint64 startedAt = 0;
    QHash<qint64, RecordedClip> held;
    QHash<qint64, RecordedClip> binned;
    std::unique_ptr<Timer> binTimer;
    // Counts clips whose file would be gone: recordings that were too short, and clips whose time
    // in the bin ran out.
    int deleted = 0;
    int starts = 0;
    bool busy = false;
    // An error as the API reports it. When both failures are set, this one is thrown first.
    std::optional<ApiException> failWith;
    bool failPlain = false;
    std::optional<MicFault> faultShown;
    std::optional<qint64> faultIn;
    // The chat and the replied-to message of each attempt, oldest first.
    QList<std::pair<qint64, std::optional<qint64>>> sent;
    QList<std::shared_ptr<OutboxEntry>> entries;

private:
    // The common end of a recording for finish, stopToReview and releasedEarly. It clears the
    // state without emitting changed: the callers do that once their own bookkeeping is complete.
    std::optional<RecordedClip> stop()
    {
        if (!recording)
            return std::nullopt;
        // Measured from the start to now, so time spent paused is part of the length.
        const qint64 length = clock.nowMs() - startedAt;
        recording.reset();
        _phase = RecPhase::none;
        if (length < 500) {
            ++deleted;
            return std::nullopt;
        }
        // The path is a mere name; no file is written. A recording from 1000 to 2200 ms gives
        // /tmp/clip-1000.m4a with a length of 1200.
        return RecordedClip{QStringLiteral("/tmp/clip-%1.m4a").arg(startedAt), int(length)};
    }
};

// Builds a chat of one of three kinds: a person, a group, or a bot when both flags are false.
ChatSummary row(qint64 id, const QString &name, bool person, bool group = false)
{
    ChatSummary summary;
    summary.chat.id = id;
    summary.chat.username = name.toLower();
    summary.chat.storedName = name;
    summary.chat.isPerson = person;
    summary.chat.isGroup = group;
    if (!person && !group) {
        // All three commands begin with "he", so "/he" lists three rows. "/hel" leaves help and
        // hello, with help first.
        summary.chat.commands = {{QStringLiteral("help"), QStringLiteral("Trợ giúp")},
                                 {QStringLiteral("hello"), QStringLiteral("Chào")},
                                 {QStringLiteral("hex"), QStringLiteral("Mã")}};
    }
    if (person) {
        PersonInfo info;
        info.id = id;
        info.name = name;
        summary.chat.person = info;
    }
    if (group) {
        // The usernames are minh0 and minh1, so "@mi" finds two members and the highlight has
        // somewhere to move.
        for (int i = 0; i < 2; ++i) {
            Member member;
            member.id = 100 + i;
            member.username = QStringLiteral("minh%1").arg(i);
            member.name = QStringLiteral("Minh %1").arg(i);
            summary.chat.members.append(member);
        }
    }
    return summary;
}

// The chat's id goes into botId for people and groups too. With fromBot false the message is the
// user's own, as the edit cases need it.
ChatMessage message(qint64 chat, qint64 id, const QString &text, bool fromBot = true)
{
    ChatMessage m;
    m.id = id;
    m.botId = chat;
    m.fromBot = fromBot;
    m.text = text;
    return m;
}

// A message with one button per label, for picking answers. The message id is part of the data, so
// picks from two questions stay apart.
ChatMessage question(qint64 chat, qint64 id, const QStringList &labels)
{
    ChatMessage m = message(chat, id, QStringLiteral("Câu hỏi %1").arg(id));
    ChoiceInfo choice;
    for (int i = 0; i < labels.size(); ++i) {
        // The same string goes into the option and its button, which ties a pressed button to its
        // label. Option 1 of message 3 is "clpick:3:1".
        const QString data = QStringLiteral("clpick:%1:%2").arg(id).arg(i);
        choice.options.append({data, labels[i]});
        // Each button is a row of its own, so buttons[1].first() is the second option. Its caption
        // is numbered, "2. Không", while the option's label is plain "Không".
        m.buttons.append({ChatButton{QStringLiteral("%1. %2").arg(i + 1).arg(labels[i]), data, std::nullopt}});
    }
    m.choice = choice;
    return m;
}

// A file that claims a size but reads as empty, so even one above 50 MiB costs no memory. The
// optional counter goes up each time the file is disposed of.
IncomingFileRef sized(const QString &name, qint64 size, std::shared_ptr<int> disposed = {})
{
    return IncomingFile::fromSource(
        name, std::nullopt, QStringLiteral("application/pdf"),
        [disposed]() -> QCoro::Task<> {
            // Most callers pass no counter, and the pointer is then null.
            if (disposed)
                ++*disposed;
            co_return;
        },
        [](qint64, qint64) -> QCoro::Task<QByteArray> { co_return QByteArray(); }, size);
}

// File sends that wait until the test lets them end.
struct HeldSends : ComposerFileSends {
    // Every sendFiles call waits for this signal. Emitting changed once lets all the waiting sends
    // end.
    ValueSignal answered;
    bool failed = false;
    bool canRetryFiles(qint64) const override { return false; }
    QCoro::Task<> sendFiles(qint64, QList<IncomingFileRef>, QString, std::optional<qint64>, bool,
                            QPointer<const QObject>) override
    {
        co_await qCoro(&answered, &ValueSignal::changed);
    }
    QList<IncomingFileRef> unsentFiles(qint64, QList<IncomingFileRef> files) const override { return files; }
    // The same share for every file. While fraction is empty no progress is known, and the row is
    // expected to read "0%".
    std::optional<double> sendProgress(const IncomingFile *) const override { return fraction; }
    std::optional<double> fraction;
    // The composer's calls, to this test's sends (which outlive it).
    std::shared_ptr<ComposerFileSends> calls() { return {std::shared_ptr<void>(), this}; }
};

// Opens real chat screens over a test state and the fake voice session, with time moved by hand.
// The screens live in a list, so a case can have several open and close them early.
class ComposerDockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before a screen is opened, because open() hands conversation to each ChatScreen it
        // builds.
        conversation.voice = &voice;
        state->setUser(account(kSelf));
        // The test API is told which ids are people, to match the rows given to the chat list
        // below.
        state->api->people->insert(kPerson);
        state->api->people->insert(kOther);
        state->chatsState().setChats({row(kBot, "Alpha", false), row(kPerson, "An", true), row(kOther, "Bình", true),
                                      row(kGroup, "Đọc sách", false, true)});
        // Each chat starts with two messages: 1 from the user, for edits, and 2 from the other
        // side, for replies. The cases that expect a window size of 2 rely on this.
        for (qint64 chat : {kBot, kPerson, kOther, kGroup}) {
            state->chatsState().putWindow(
                chat, {message(chat, 1, QStringLiteral("tin 1"), false), message(chat, 2, QStringLiteral("tin 2"))},
                true);
        }
    }
    // The screens go first, then the deletions they have left behind, while the state and the
    // voice session they refer to still exist.
    void TearDown() override
    {
        TopNotice::clear();
        screens.clear();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Language and palette belong to the whole process. Both are put back so that the next
        // case does not inherit them.
        setAppLanguage(QStringLiteral("vi"));
        DozPalette::setCurrent(DozPalette::dark());
    }

    // The screen stays owned by the list, so the returned reference is dead after screens.clear().
    // The default width of 700 is wide enough for the long hints, which begin at 600.
    ChatScreen &open(qint64 chatId, int width = 700)
    {
        auto screen = std::make_unique<ChatScreen>(*state, chatId, false, conversation);
        screen->resize(width, 640);
        screen->show();
        // EXPECT and not ASSERT: the latter returns without a value, which a function returning a
        // reference cannot do.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(screen.get()));
        pump();
        screens.push_back(std::move(screen));
        return *screens.back();
    }
    // Lets the screen settle after a change: frame work and events in turn, several rounds,
    // because handling one round can ask for another frame.
    static void pump()
    {
        for (int i = 0; i < 3; ++i) {
            FrameClock::pumpFrame();
            QCoreApplication::processEvents();
        }
        // processEvents called from a test does not carry out deleteLater. Without this line
        // findChild would still return widgets that have been replaced.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // Searches at any depth and gives null when there is no such child. Hidden widgets are found
    // as well, so questions about visibility go through shown().
    template<typename T = QWidget>
    static T *find(const QWidget &screen, const QString &key)
    {
        return screen.findChild<T *>(key);
    }
    static bool shown(const QWidget &screen, const QString &key)
    {
        const QWidget *widget = find(screen, key);
        // Asks whether the widget would be visible if the screen were, so the answer does not hang
        // on the window itself. A missing widget counts as not shown.
        return widget && widget->isVisibleTo(&screen);
    }
    static QString labelText(const QWidget &screen, const QString &key)
    {
        const auto *label = find<QLabel>(screen, key);
        // The accessible name comes first, since a label that shortens its text for display can
        // keep the full text there. A missing label gives an empty string.
        return label ? label->accessibleName().isEmpty() ? label->text() : label->accessibleName() : QString();
    }
    static QString hint(ChatScreen &screen) { return screen.composer()->textEdit()->placeholderText(); }
    // Presses a key in the field and lets the screen settle. Cases that must look before any
    // further event is handled call QTest::keyClick themselves.
    static void key(ChatScreen &screen, int code, Qt::KeyboardModifiers mods = Qt::NoModifier)
    {
        QTest::keyClick(screen.composer()->editor(), Qt::Key(code), mods);
        pump();
    }
    static void type(ChatScreen &screen, const QString &text)
    {
        screen.composer()->editor()->setFocus();
        QTest::keyClicks(screen.composer()->editor(), text);
        pump();
    }
    // Hands Escape to the screen's own handler, past the field, and returns whether the screen
    // took it.
    static bool escapeOf(ChatScreen &screen)
    {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        return screen.escapeKey(press);
    }
    static QString toastText() { return TopNotice::current() ? TopNotice::current()->message() : QString(); }
    // Changes one setting in a copy of the preferences and stores the whole, then notifies, so
    // that screens already open read the new value.
    void enterSends(bool on)
    {
        Prefs prefs = state->preferences().prefs();
        prefs.settings.enterSends = on;
        state->preferences().setPrefs(std::move(prefs));
        state->notifyListeners();
    }
    // Switches whether groups may carry files. On this depend the attach button, the microphone
    // and the record bar in a group.
    void groupFiles(bool on)
    {
        state->api->groupFiles = on;
        state->notifyListeners();
    }

    // Comes first because scoped and voice are built from it. Members are destroyed in reverse
    // order, so the clock outlasts both.
    ManualClock clock;
    ScopedClock scoped{clock};
    FakeVoice voice{clock};
    ConversationParts conversation; // the composer records through the fake
    doz::test::StateParts parts;
    // A shorter name for the state owned by parts. It must stand after parts to be bound to a live
    // object.
    std::unique_ptr<AppState> &state = parts.state;
    // Declared last and so destroyed first, before the state and the voice session the screens
    // point to.
    std::vector<std::unique_ptr<ChatScreen>> screens;
};

} // namespace

TEST_F(ComposerDockTest, TheHintFollowsTheChatTheWidthAndTheEnterSetting)
{
    const QString savedOn = "Ghi chú cho chính mình…  (Enter gửi, Shift+Enter xuống dòng, dán hoặc thả ảnh vào đây)";
    const QString savedOff = "Ghi chú cho chính mình…  (Ctrl+Enter gửi, Enter xuống dòng, dán hoặc thả ảnh vào đây)";
    const QString botOn = "Nhắn cho bot…  (Enter gửi, Shift+Enter xuống dòng, dán hoặc thả ảnh vào đây)";
    const QString botOff = "Nhắn cho bot…  (Ctrl+Enter gửi, Enter xuống dòng, dán hoặc thả ảnh vào đây)";
    const QString group = "Nhắn vào nhóm…  (gõ @ để gọi một thành viên)";
    const qint64 saved = kSelf;
    // The chat with oneself is not among those set up for every case, so it gets its own window
    // here, with no messages.
    state->chatsState().putWindow(saved, {}, true);
    struct Case {
        qint64 chat;
        int width;
        bool enter;
        QString expected;
    };
    // 600 is the first width with the long form; at 599 the key help is left out and the Enter
    // setting no longer matters. The hints for groups and people depend on neither.
    const QList<Case> cases = {
        {saved, 600, true, savedOn},
        {saved, 600, false, savedOff},
        {saved, 599, true, "Ghi chú cho chính mình…"},
        {saved, 599, false, "Ghi chú cho chính mình…"},
        {kBot, 600, true, botOn},
        {kBot, 600, false, botOff},
        {kBot, 599, true, "Nhắn cho bot…"},
        {kBot, 599, false, "Nhắn cho bot…"},
        {kGroup, 600, true, group},
        {kGroup, 599, false, group},
        {kPerson, 600, true, "Nhắn tin"},
        {kPerson, 599, false, "Nhắn tin"},
    };
    for (const Case &c : cases) {
        enterSends(c.enter);
        ChatScreen &screen = open(c.chat, c.width);
        EXPECT_EQ(hint(screen), c.expected) << c.chat << " " << c.width << " " << c.enter;
        // Closes the screen before the next row changes the setting, so each row starts with a new
        // screen.
        screens.clear();
    }

    // Narrowing the window shortens the hint at once.
    enterSends(true);
    ChatScreen &bot = open(kBot, 700);
    EXPECT_EQ(hint(bot), botOn);
    bot.resize(599, 640);
    pump();
    EXPECT_EQ(hint(bot), "Nhắn cho bot…");

    // Editing, then picks, then files come before the chat's own hint.
    Composer &flow = bot.composerFlow();
    // The three states are added from the weakest to the strongest without ending the earlier ones
    // in between, so each hint has to displace the one before it.
    flow.stageFiles({sized("a.pdf", 10)});
    EXPECT_EQ(hint(bot), "Ghi chú cho tệp (không bắt buộc)");
    const ChatMessage asked = question(kBot, 3, {"Có", "Không"});
    flow._chooseOption(asked, asked.buttons[0].first());
    EXPECT_EQ(hint(bot), "Thêm lời nhắn (không bắt buộc) — Enter để gửi");
    bot.startEdit(message(kBot, 1, "tin 1", false));
    pump();
    EXPECT_EQ(hint(bot), "Sửa tin — Enter để lưu, ✕ để thôi");
}

TEST_F(ComposerDockTest, SuggestionKeysMoveRunCompleteAndClose)
{
    ChatScreen &screen = open(kBot);
    Composer &flow = screen.composerFlow();
    type(screen, "/he");
    ASSERT_TRUE(shown(screen, "command-suggestions"));
    ASSERT_NE(find(screen, "command-suggestion-2"), nullptr);
    // The first row is highlighted as soon as the list opens, so Enter or Tab works without an
    // arrow key.
    EXPECT_EQ(flow._hintIndex, 0);
    key(screen, Qt::Key_Up); // from the first to the last
    EXPECT_EQ(flow._hintIndex, 2);
    EXPECT_TRUE(find<QPushButton>(screen, "command-suggestion-2")->isChecked());
    EXPECT_NE(find(*find(screen, "command-suggestion-2"), "command-suggestion-enter"), nullptr);
    key(screen, Qt::Key_Down); // from the last to the first
    EXPECT_EQ(flow._hintIndex, 0);
    // From row 0 to row 1, which is hello.
    key(screen, Qt::Key_Down);
    key(screen, Qt::Key_Tab); // completes the highlighted row
    // Completing adds a blank after the command. The text is then no longer a command being typed,
    // so the list closes.
    EXPECT_EQ(screen.composer()->text(), "/hello ");
    EXPECT_FALSE(shown(screen, "command-suggestions"));
    EXPECT_TRUE(shown(screen, "command-suggestions-none"));

    // Escape with suggestions clears the text and keeps the reply.
    flow._startReply(message(kBot, 2, "tin 2"));
    screen.composer()->setText("/h");
    pump();
    key(screen, Qt::Key_Escape);
    EXPECT_EQ(screen.composer()->text(), "");
    EXPECT_TRUE(shown(screen, "reply-card"));
    // Without, it drops the reply and keeps the text.
    type(screen, "xin");
    key(screen, Qt::Key_Escape);
    EXPECT_EQ(screen.composer()->text(), "xin");
    EXPECT_FALSE(flow.replyTo().has_value());
    EXPECT_FALSE(shown(screen, "reply-card"));

    // Enter runs the highlighted command instead of sending the text: the field empties and the
    // command goes to the send flow, which asks for the bot's consent first.
    screen.composer()->setText("/hel");
    pump();
    // Pressed without pump(), so the checks below see what the key did directly.
    QTest::keyClick(screen.composer()->editor(), Qt::Key_Return);
    EXPECT_EQ(screen.composer()->text(), "");
    // A bot's first message needs consent. The command is waiting for it, which proves that Enter
    // ran the row.
    EXPECT_TRUE(flow.consenting());
    EXPECT_EQ(state->chatsState().window(kBot).size(), 2) << "no text was staged";
}

TEST_F(ComposerDockTest, AMovedHighlightIsScrolledIntoViewWithinTheListsHeight)
{
    ChatSummary many = row(kBot, "Alpha", false);
    many.chat.commands.clear();
    for (int i = 0; i < 12; ++i)
        many.chat.commands.append({QStringLiteral("lenh%1").arg(i), QStringLiteral("Lệnh số %1").arg(i)});
    // Replaces the whole chat list, so this bot has the twelve commands and not the usual three.
    state->chatsState().setChats({many});
    ChatScreen &screen = open(kBot);
    type(screen, "/");
    auto *list = find(screen, "command-suggestions");
    ASSERT_TRUE(shown(screen, "command-suggestion-11"));
    // One pixel of tolerance on the maximum height.
    EXPECT_LE(list->height(), ComposerDock::kSuggestionsMaxHeight + 1);
    QScrollBar *bar = nullptr;
    for (auto *scroll : list->findChildren<QScrollArea *>())
        bar = scroll->verticalScrollBar();
    ASSERT_NE(bar, nullptr);
    ASSERT_GT(bar->maximum(), 0) << "twelve rows overflow the list";
    EXPECT_EQ(bar->value(), 0);

    // Up from the first wraps to the last, which comes into view over 120 ms after the next frame.
    key(screen, Qt::Key_Up);
    EXPECT_EQ(screen.composerFlow()._hintIndex, 11);
    // Halfway through the movement the list has to stand between its two ends. A jump would
    // already be at the maximum.
    clock.advance(ComposerDock::kRevealHintMs / 2);
    pump();
    EXPECT_GT(bar->value(), 0);
    EXPECT_LT(bar->value(), bar->maximum());
    // Together with the half before, this is one and a half times the duration, so the movement
    // has surely ended.
    clock.advance(ComposerDock::kRevealHintMs);
    pump();
    EXPECT_EQ(bar->value(), bar->maximum());
    const QWidget *last = find(screen, "command-suggestion-11");
    EXPECT_NE(find(*last, "command-suggestion-enter"), nullptr);
    // The enter mark moved with the highlight: one row carries it, and the first row has lost its
    // own.
    EXPECT_EQ(screen.findChildren<QLabel *>("command-suggestion-enter").size(), 1);

    // A rebuild of the screen for anything else leaves the list where it stands.
    state->notifyListeners();
    pump();
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_TRUE(find<QPushButton>(screen, "command-suggestion-11")->isChecked());

    // A row already in view does not move the list; down from the last wraps back to the top.
    key(screen, Qt::Key_Up);
    clock.advance(ComposerDock::kRevealHintMs);
    pump();
    EXPECT_EQ(bar->value(), bar->maximum());
    // The first press goes from 10 to 11, the second wraps from 11 to 0.
    key(screen, Qt::Key_Down);
    key(screen, Qt::Key_Down);
    EXPECT_EQ(screen.composerFlow()._hintIndex, 0);
    clock.advance(ComposerDock::kRevealHintMs);
    pump();
    EXPECT_EQ(bar->value(), 0);
}

TEST_F(ComposerDockTest, EnterOnAMentionCompletesIt)
{
    ChatScreen &screen = open(kGroup);
    type(screen, "chao @mi");
    ASSERT_TRUE(shown(screen, "command-suggestion-1"));
    // From minh0 to minh1. Only the part from "@" on is replaced, and "chao " before it stays.
    key(screen, Qt::Key_Down);
    key(screen, Qt::Key_Return); // a mention row has no run: Enter completes it
    EXPECT_EQ(screen.composer()->text(), "chao @minh1 ");
    // Still the two messages from the setup: Enter completed the name and did not send the text.
    EXPECT_EQ(state->chatsState().window(kGroup).size(), 2);
}

TEST_F(ComposerDockTest, EnterSendsOrBreaksTheLineByTheSetting)
{
    // A person's chat, because in a bot's chat the send would first stop at the question of
    // consent.
    const qint64 chat = kPerson;
    struct Case {
        bool setting;
        Qt::KeyboardModifiers mods;
        bool sends;
    };
    // With the setting on, plain Enter sends and Shift breaks the line; with it off, plain Enter
    // breaks the line. Ctrl+Enter sends in both.
    const QList<Case> cases = {{true, Qt::NoModifier, true},      {true, Qt::ShiftModifier, false},
                               {true, Qt::ControlModifier, true}, {false, Qt::NoModifier, false},
                               {false, Qt::ShiftModifier, false}, {false, Qt::ControlModifier, true}};
    for (const Case &c : cases) {
        enterSends(c.setting);
        ChatScreen &screen = open(chat);
        screen.composer()->clear(); // a text of an earlier case that failed may come back as the draft
        type(screen, "ab");
        // Counted anew for each row, since messages sent by earlier rows stay in the chat's
        // window.
        const qsizetype before = state->chatsState().window(chat).size();
        // The text is staged at once, before any answer of the server.
        QTest::keyClick(screen.composer()->editor(), Qt::Key_Return, c.mods);
        EXPECT_EQ(state->chatsState().window(chat).size(), before + (c.sends ? 1 : 0))
            << c.setting << " " << int(c.mods);
        // A key that does not send has to leave the text and add the line break, not merely do
        // nothing.
        EXPECT_EQ(screen.composer()->text(), c.sends ? "" : "ab\n") << c.setting << " " << int(c.mods);
        screens.clear();
    }
}

TEST_F(ComposerDockTest, OnePickShowsAChipAndASecondTheChoicesCard)
{
    ChatScreen &screen = open(kBot);
    Composer &flow = screen.composerFlow();
    const ChatMessage first = question(kBot, 3, {"Có", "Không"});
    const ChatMessage second = question(kBot, 4, {"Sáng", "Chiều"});
    flow._chooseOption(first, first.buttons[1].first());
    pump();
    ASSERT_TRUE(shown(screen, "choice-chip"));
    // The chip shows the option's label, not the button's caption "2. Không".
    EXPECT_EQ(labelText(screen, "choice-chip-text"), "Không");
    auto *clear = find<QPushButton>(screen, "choice-chip-clear");
    ASSERT_NE(clear, nullptr);
    EXPECT_EQ(clear->toolTip(), "Bỏ chọn");
    // One pick is enough to send, so the send button replaces the microphone though the field is
    // empty.
    EXPECT_FALSE(shown(screen, "mic"));
    EXPECT_TRUE(find<QPushButton>(screen, "send")->isEnabled());

    flow._chooseOption(second, second.buttons[0].first());
    pump();
    EXPECT_FALSE(shown(screen, "choice-chip"));
    ASSERT_TRUE(shown(screen, "choices-card"));
    EXPECT_EQ(find<QLabel>(screen, "choices-card-title")->text(), "Đã chọn 2 phương án");
    // The number in the name is the id of the question's message. Dropping the pick of message 3
    // leaves one, so the card gives way to the chip again.
    find<QPushButton>(screen, "choices-row-clear-3")->click();
    pump();
    EXPECT_EQ(flow._choices().size(), 1);
    EXPECT_TRUE(shown(screen, "choice-chip"));
    find<QPushButton>(screen, "choice-chip-clear")->click();
    pump();
    EXPECT_TRUE(flow._choices().isEmpty());
    EXPECT_FALSE(shown(screen, "choice-chip"));
}

TEST_F(ComposerDockTest, AReplyToAStrangersPhotoShowsTheIconNotTheThumbnail)
{
    BotInfo stranger = row(kPerson, "An", true).chat;
    // Only the chat's partner is marked here. The second half of the case removes this mark and
    // nothing else.
    stranger.person->stranger = true;
    state->chatsState().learnPartner(stranger);
    ChatScreen &screen = open(kPerson);
    ChatMessage photo = message(kPerson, 2, QString());
    photo.from = MessageSender{kPerson, QStringLiteral("an"), QStringLiteral("An")};
    ChatFile file;
    file.id = QStringLiteral("f1");
    file.kind = QStringLiteral("photo");
    file.name = QStringLiteral("a.jpg");
    // Stays true for both replies, so the thumbnail that appears later is owed to what is known of
    // the partner, not to the file.
    file.fromStranger = true;
    photo.file = file;
    screen.composerFlow()._startReply(photo);
    pump();
    ASSERT_TRUE(shown(screen, "reply-card"));
    EXPECT_EQ(find<QLabel>(screen, "reply-card-title")->accessibleName(), "Trả lời An");
    // The thumbnail must not even exist as a hidden widget, so the test looks for it with find and
    // not with shown.
    EXPECT_EQ(find(screen, "reply-card-thumb"), nullptr);
    const QWidget *icon = find(screen, "reply-card-icon");
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->property("icon").toString(), "picture");

    // From someone known, the same photo shows its thumbnail.
    state->chatsState().learnPartner(row(kPerson, "An", true).chat);
    // The reply is started again so that the card is built with the partner as now known.
    screen.composerFlow()._startReply(photo);
    pump();
    EXPECT_NE(find(screen, "reply-card-thumb"), nullptr);
}

TEST_F(ComposerDockTest, LargeFilesInFlightShowTheirUploadShare)
{
    HeldSends held;
    ChatScreen &screen = open(kPerson);
    Composer &flow = screen.composerFlow();
    flow.fileSends = held.calls();
    // The limit itself is outside: a file has to be larger than kProgressFromBytes to get a row.
    // The second file is one byte over.
    const IncomingFileRef exact = sized("exact.bin", ComposerDock::kProgressFromBytes);
    const IncomingFileRef larger = sized("larger.bin", ComposerDock::kProgressFromBytes + 1);
    flow.stageFiles({exact, larger});
    pump();
    EXPECT_EQ(labelText(screen, "pending-tray-label"), "2 tệp sẽ gửi thành một album");
    // Started without waiting for its end: the coroutine stops inside HeldSends and the test goes
    // on while the send is in flight.
    detach(flow._send(), "test send");
    pump();
    ASSERT_TRUE(flow.sending());
    const QList<QLabel *> rows = screen.findChildren<QLabel *>("file-upload-progress");
    ASSERT_EQ(rows.size(), 1) << "the file of exactly 50 MiB shows no row";
    EXPECT_EQ(rows.first()->text(), "0%");
    // 36.5 % is shown rounded, as 37 %.
    held.fraction = 0.365;
    // The fraction is a plain field that announces nothing, so the composer has to be told to read
    // it again.
    flow.stateChanged();
    pump();
    EXPECT_EQ(screen.findChild<QLabel *>("file-upload-progress")->text(), "37%");

    // While the send runs the tiles' remove buttons do nothing.
    find<QPushButton>(screen, "pending-remove")->click();
    pump();
    EXPECT_EQ(flow.staged().size(), 2);
    // Lets the waiting send end while held still exists, for held is a local and the coroutine
    // waits on its signal.
    emit held.answered.changed();
    pump();
}

TEST_F(ComposerDockTest, TheTrayLabelsItsFilesAndRemovingOneReleasesIt)
{
    ChatScreen &screen = open(kBot);
    Composer &flow = screen.composerFlow();
    // Shared with the file's dispose function, so the count can still be read after the tray has
    // let the file go.
    auto disposed = std::make_shared<int>(0);
    const IncomingFileRef doc = sized("báo cáo.pdf", 2'500'000, disposed);
    flow.stageFiles({doc});
    pump();
    ASSERT_TRUE(shown(screen, "pending-tray"));
    EXPECT_EQ(labelText(screen, "pending-tray-label"), "Tệp sẽ gửi kèm tin này");
    // 2 500 000 / 1 048 576 is about 2.38, shown with one decimal.
    EXPECT_EQ(find<QLabel>(screen, "pending-tile-size")->text(), "2.4 MB");
    EXPECT_TRUE(shown(screen, "send"));
    EXPECT_FALSE(shown(screen, "mic"));
    find<QPushButton>(screen, "pending-remove")->click();
    pump();
    EXPECT_TRUE(flow.staged().isEmpty());
    // Exactly once: not leaked, and not disposed of twice.
    EXPECT_EQ(*disposed, 1);
    EXPECT_FALSE(shown(screen, "pending-tray"));
    EXPECT_TRUE(shown(screen, "mic"));
}

// The staged picture's corners are painted smooth: along the arc some pixels are partly covered,
// which a mask (all or nothing per pixel) never leaves.
TEST_F(ComposerDockTest, AStagedPictureHasSmoothRoundedCorners)
{
    // A format without transparency, so any transparency in the shot below comes from the way the
    // tile is painted.
    QImage red(200, 200, QImage::Format_RGB32);
    red.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    red.save(&buffer, "PNG");
    ChatScreen &screen = open(kBot);
    screen.composerFlow().stageFiles({std::make_shared<IncomingFile>("red.png", png, "image/png")});
    pump();
    auto *tile = screen.findChild<IncomingImage *>("pending-tile-image");
    ASSERT_NE(tile, nullptr);
    // Decoding ends some time after the tile appears, hence the wait of at most 2 s. Painting
    // earlier would show no picture.
    test::spinUntil([&] { return tile->decoded(); }, 2000);
    ASSERT_TRUE(tile->decoded());
    QImage shot(tile->size(), QImage::Format_ARGB32_Premultiplied);
    shot.fill(Qt::transparent);
    // Without DrawWindowBackground the tile paints no background of its own, so the corners
    // outside the arc stay transparent in the shot.
    tile->render(&shot, QPoint(), QRegion(), QWidget::DrawChildren);
    EXPECT_EQ(qAlpha(shot.pixel(0, 0)), 0);
    EXPECT_EQ(shot.pixelColor(33, 33), QColor(Qt::red));
    int blended = 0;
    for (int y = 0; y < 10; ++y) {
        for (int x = 0; x < 10; ++x) {
            const int alpha = qAlpha(shot.pixel(x, y));
            // Leaves out pixels that are almost empty or almost full. What remains is partly
            // covered, as smoothing along the arc leaves it.
            if (alpha > 10 && alpha < 245)
                ++blended;
        }
    }
    EXPECT_GE(blended, 5);
}

// A flat picture with a one-bit palette shows its own colours in the tray, not dithered noise.
TEST_F(ComposerDockTest, AStagedOneBitPalettePictureShowsItsColours)
{
    // 400 by 400 at one bit per pixel with two colours, sampled below as a blue left half and an
    // orange right half.
    const QByteArray png = test::palettePngBytes(400, 400, 1, {0x3366cc, 0xee8833});
    ChatScreen &screen = open(kBot);
    screen.composerFlow().stageFiles({std::make_shared<IncomingFile>("flat.png", png, "image/png")});
    pump();
    auto *tile = screen.findChild<IncomingImage *>("pending-tile-image");
    ASSERT_NE(tile, nullptr);
    ASSERT_TRUE(test::spinUntil([&] { return tile->decoded(); }, 2000));
    QImage shot(tile->size(), QImage::Format_ARGB32_Premultiplied);
    shot.fill(Qt::transparent);
    tile->render(&shot, QPoint(), QRegion(), QWidget::DrawChildren);
    // A tolerance of 12 per channel allows for scaling. Dithering would mix in the other colour,
    // which is much further away.
    const auto near = [](QColor a, QColor b) {
        return std::abs(a.red() - b.red()) <= 12 && std::abs(a.green() - b.green()) <= 12
               && std::abs(a.blue() - b.blue()) <= 12;
    };
    // Keeps 12 px from the top and bottom edges, and checks every fourth line at a quarter and at
    // three quarters of the width.
    for (int y = 12; y < tile->height() - 12; y += 4) {
        EXPECT_TRUE(near(shot.pixelColor(tile->width() / 4, y), QColor(0x3366cc))) << y;
        EXPECT_TRUE(near(shot.pixelColor(tile->width() * 3 / 4, y), QColor(0xee8833))) << y;
    }
}

// A long name shows in at most two whole lines, the second cut with an ellipsis: no line starts
// with an accent torn from its letter and the label is as tall as its lines. Composed and
// decomposed Vietnamese alike; a short name stays whole.
TEST_F(ComposerDockTest, ALongStagedNameShowsInTwoWholeLinesCutWithAnEllipsis)
{
    const QString composed = QStringLiteral("Báo cáo tổng kết hoạt động quý bốn của phòng kế hoạch và đầu tư năm "
                                            "hai nghìn không trăm hai mươi sáu.pdf");
    // The second name is the first in decomposed form, where an accent is a character of its own
    // and could be cut from its letter. The third has no blanks, so it cannot be broken between
    // words.
    const struct {
        QString name;
        bool cut;
    } cases[] = {
        {composed, true},
        {composed.normalized(QString::NormalizationForm_D), true},
        {QStringLiteral("Ảnh_chụp_màn_hình_lúc_mười_giờ_sáng_ngày_hai_mươi_tháng_mười_hai_năm_nay_được_lưu.docx"),
         true},
        {QStringLiteral("ghi chú.txt"), false},
    };
    ChatScreen &screen = open(kBot);
    Composer &flow = screen.composerFlow();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        flow.stageFiles({sized(c.name, 2'500'000)});
        pump();
        const auto *label = find<QLabel>(screen, "pending-tile-name");
        ASSERT_NE(label, nullptr);
        // The breaks are part of the label's text, so each line can be checked by itself.
        const QStringList lines = label->text().split('\n');
        ASSERT_LE(lines.size(), 2);
        EXPECT_EQ(label->text().endsWith(QStringLiteral("…")), c.cut);
        // However much is cut from view, the accessible name stays whole and exactly as given.
        EXPECT_EQ(label->accessibleName(), c.name);
        QString shown = lines.join(QString());
        if (c.cut)
            shown.chop(1);
        // A break can take the place of a blank, so both sides are compared without blanks. What
        // is shown must be the beginning of the name, with no letter lost at the break.
        EXPECT_TRUE(QString(c.name).remove(' ').startsWith(shown.remove(' '))) << label->text().toStdString();
        for (const QString &line : lines) {
            ASSERT_FALSE(line.isEmpty());
            // A combining mark at the start of a line would mean that the cut went through a
            // letter and its accent.
            EXPECT_FALSE(line.front().isMark()) << line.toStdString();
            EXPECT_LE(label->fontMetrics().horizontalAdvance(line), label->contentsRect().width());
        }
        EXPECT_GE(label->height(), lines.size() * label->fontMetrics().lineSpacing());
        // One name is enough for the pictures. They are written for people to look at and compared
        // with nothing; the test only requires that saving works.
        if (c.name == composed) {
            const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/composer");
            ASSERT_TRUE(QDir().mkpath(folder));
            for (const DozPalette *palette : {&DozPalette::dark(), &DozPalette::light()}) {
                DozPalette::setCurrent(*palette);
                pump();
                const QString path = QStringLiteral("%1/tray-long-name-%2.png")
                                         .arg(folder, palette == &DozPalette::dark() ? "dark" : "light");
                EXPECT_TRUE(screen.grab().save(path)) << path.toStdString();
            }
        }
        // Empties the tray, so that the lookup by name in the next round finds the new tile.
        find<QPushButton>(screen, "pending-remove")->click();
        pump();
        ASSERT_TRUE(flow.staged().isEmpty());
    }
}

TEST_F(ComposerDockTest, SendOrMicrophoneAttachAndCommandsByTheChat)
{
    // A bot chat: attach, commands, and the microphone while nothing is typed.
    ChatScreen &bot = open(kBot);
    EXPECT_TRUE(shown(bot, "attach"));
    EXPECT_TRUE(shown(bot, "commands"));
    EXPECT_TRUE(shown(bot, "mic"));
    EXPECT_EQ(find(bot, "mic")->toolTip(), "Ghi âm (Ctrl+Shift+M)");
    EXPECT_FALSE(shown(bot, "send"));
    // The button does no more than put "/" in the field, and the list opens from there as if it
    // had been typed.
    find<QPushButton>(bot, "commands")->click();
    pump();
    EXPECT_EQ(bot.composer()->text(), "/");
    EXPECT_TRUE(shown(bot, "command-suggestions"));
    bot.composer()->clear();

    // Editing a blank text: send shown and disabled, never the microphone.
    bot.startEdit(message(kBot, 1, "tin 1", false));
    pump();
    // An edit begins with the old text in the field, so the text has to be removed to get the
    // blank case.
    bot.composer()->clear();
    pump();
    EXPECT_TRUE(shown(bot, "send"));
    EXPECT_FALSE(find<QPushButton>(bot, "send")->isEnabled());
    EXPECT_FALSE(shown(bot, "mic"));
    screens.clear();

    // A group without group files: no attach, no recording bar, send in place of the microphone.
    groupFiles(false);
    // A clip is waiting, so the bar is missing below because of the group's setting and not for
    // want of something to show.
    voice.held.insert(kGroup, RecordedClip{QStringLiteral("/tmp/g.m4a"), 2000});
    ChatScreen &group = open(kGroup);
    EXPECT_FALSE(shown(group, "attach"));
    EXPECT_FALSE(shown(group, "commands"));
    EXPECT_FALSE(shown(group, "record-bar"));
    EXPECT_TRUE(shown(group, "send"));
    EXPECT_FALSE(find<QPushButton>(group, "send")->isEnabled());
    EXPECT_FALSE(shown(group, "mic"));
    screens.clear();
    // Nothing changes but the setting, and the same held clip now brings up the bar.
    groupFiles(true);
    ChatScreen &allowed = open(kGroup);
    EXPECT_TRUE(shown(allowed, "record-bar"));
    EXPECT_FALSE(shown(allowed, "attach")) << "the bar takes the input row's place";
    screens.clear();
    voice.held.remove(kGroup);
    EXPECT_TRUE(shown(open(kGroup), "attach"));
}

TEST_F(ComposerDockTest, TheEditCardStepsAsideWhileThisChatRecordsAndCancellingItWaitsForASave)
{
    ChatScreen &screen = open(kBot);
    screen.startEdit(message(kBot, 1, "dòng một\ndòng hai", false));
    pump();
    ASSERT_TRUE(shown(screen, "edit-bar"));
    EXPECT_EQ(find<QPushButton>(screen, "edit-cancel")->toolTip(), "Thôi sửa");
    // Sets the session's state directly and announces it, as the session would after stopping a
    // recording for review.
    voice.held.insert(kBot, RecordedClip{QStringLiteral("/tmp/b.m4a"), 2000});
    emit voice.changed();
    pump();
    EXPECT_FALSE(shown(screen, "edit-bar"));
    EXPECT_TRUE(shown(screen, "record-bar"));
    voice.held.clear();
    emit voice.changed();
    pump();
    // The edit was hidden and not ended: the card comes back by itself once there is no clip left.
    EXPECT_TRUE(shown(screen, "edit-bar"));
    find<QPushButton>(screen, "edit-cancel")->click();
    pump();
    EXPECT_FALSE(screen.editing().has_value());
    EXPECT_FALSE(shown(screen, "edit-bar"));
}

TEST_F(ComposerDockTest, TheChordStartsThenSendsAndIsLeftAloneWhereVoiceIsNotAllowed)
{
    ChatScreen &screen = open(kBot);
    const Qt::KeyboardModifiers chord = Qt::ControlModifier | Qt::ShiftModifier;
    key(screen, Qt::Key_M, chord);
    EXPECT_EQ(voice.recording, kBot);
    EXPECT_TRUE(shown(screen, "record-bar"));
    EXPECT_FALSE(find(screen, "composer")->isVisibleTo(&screen));
    // Well over 500 ms, so the second chord finds a clip worth sending.
    clock.advance(1500);
    key(screen, Qt::Key_M, chord);
    EXPECT_FALSE(voice.recording.has_value());
    ASSERT_EQ(voice.sent.size(), 1);
    EXPECT_EQ(voice.sent.first().first, kBot);
    EXPECT_FALSE(shown(screen, "record-bar"));
    screens.clear();

    // Only the exact chord counts, and a held chord's repeats neither send nor start.
    struct Press {
        Qt::KeyboardModifiers mods;
        bool repeat;
        bool taken;
    };
    // Each row is one press, whether it is an automatic repeat, and whether the dock should take
    // it. An extra Alt spoils the chord, a missing key does too, and Meta may stand in for Ctrl.
    const QList<Press> presses = {
        {Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier, false, false},
        {Qt::ShiftModifier, false, false},
        {Qt::ControlModifier, false, false},
        {chord, true, false},
        {Qt::MetaModifier | Qt::ShiftModifier, false, true},
    };
    ChatScreen &again = open(kBot);
    for (const Press &p : presses) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_M, p.mods, QStringLiteral("m"), p.repeat);
        // Asks the dock directly, since the return value tells whether the key is consumed or left
        // to others.
        EXPECT_EQ(again.composerDock()->_voiceKey(press), p.taken) << int(p.mods) << " " << p.repeat;
    }
    pump();
    EXPECT_EQ(voice.recording, kBot) << "Meta+Shift+M started a recording";
    // Ends the recording without a clip or a signal, so that nothing is held for the next part.
    voice.recording.reset();
    screens.clear();

    // Not consumed in a blocked chat or in a group without group files.
    groupFiles(false);
    Member blocked;
    blocked.id = kPerson;
    // Adds to the present block list, because putBlockList is given the whole list.
    state->blocks().putBlockList(state->blocks().blockList() + QList<Member>{blocked});
    for (qint64 chat : {kGroup, kPerson}) {
        ChatScreen &other = open(chat);
        QKeyEvent press(QEvent::KeyPress, Qt::Key_M, chord);
        EXPECT_FALSE(other.composerDock()->_voiceKey(press)) << chat;
        // The two starts are the first chord and Meta+Shift+M above, so neither of these chats has
        // added one.
        EXPECT_EQ(voice.starts, 2) << chat;
        screens.clear();
    }
}

TEST_F(ComposerDockTest, StartingInAnotherChatHoldsTheFirstForReview)
{
    ChatScreen &a = open(kPerson);
    ChatScreen &b = open(kOther);
    detach(a.composerDock()->_voiceStart(true), "start a");
    // Longer than 500 ms. With less, the first recording would be dropped and there would be
    // nothing to review.
    clock.advance(800);
    detach(b.composerDock()->_voiceStart(true), "start b");
    pump();
    EXPECT_EQ(voice.recording, kOther);
    EXPECT_TRUE(voice.held.contains(kPerson));
    EXPECT_TRUE(shown(a, "record-bar"));
    // The bar of the first chat stays but changes its mode, because the session now records
    // elsewhere.
    EXPECT_EQ(find(a, "record-bar")->property("mode").toString(), "held");
}

TEST_F(ComposerDockTest, CancelBinsWithUndoAndAShortRecordingIsDroppedQuietly)
{
    ChatScreen &screen = open(kBot);
    ComposerDock &dock = *screen.composerDock();
    detach(dock._voiceStart(true), "start");
    // Under 500 ms there is no clip, so there is nothing to bin and no undo to offer.
    clock.advance(300);
    find<QPushButton>(screen, "record-cancel")->click();
    pump();
    EXPECT_TRUE(voice.binned.isEmpty());
    EXPECT_EQ(voice.deleted, 1);
    EXPECT_EQ(toastText(), "");
    EXPECT_FALSE(shown(screen, "record-bar"));

    detach(dock._voiceStart(true), "start");
    clock.advance(2000);
    // Escape cancels a running recording just as the bar's cancel button does.
    EXPECT_TRUE(escapeOf(screen));
    pump();
    EXPECT_TRUE(voice.binned.contains(kBot));
    EXPECT_EQ(toastText(), "Đã huỷ bản ghi");
    auto *undo = TopNotice::current()->findChild<QPushButton *>("top-notice-action");
    ASSERT_NE(undo, nullptr);
    EXPECT_EQ(undo->text(), "Hoàn tác");
    undo->click();
    clock.advance(TopNotice::kMotionMs + 40); // the undo runs once the notice has left
    pump();
    EXPECT_TRUE(voice.held.contains(kBot));
    EXPECT_TRUE(shown(screen, "record-bar"));

    // After 5 s the undo finds nothing and the clip's file is gone.
    find<QPushButton>(screen, "record-cancel")->click();
    pump();
    clock.advance(5000);
    EXPECT_FALSE(voice.undoBin(kBot));
    // One for the 300 ms recording and one for the clip whose time in the bin has run out.
    EXPECT_EQ(voice.deleted, 2);
}

TEST_F(ComposerDockTest, HidingTheWindowKeepsTheRecordingForReview)
{
    ChatScreen &screen = open(kBot);
    detach(screen.composerDock()->_voiceStart(true), "start");
    clock.advance(1000);
    // Hiding must stop the recording without losing it. After 1000 ms there is a clip, and it is
    // held, not sent.
    screen.hide();
    pump();
    EXPECT_FALSE(voice.recording.has_value());
    EXPECT_TRUE(voice.held.contains(kBot));
}

TEST_F(ComposerDockTest, AVoiceReplyKeepsItsCardUntilDeliveredAndAFailedSendHoldsTheClipAgain)
{
    ChatScreen &screen = open(kPerson);
    Composer &flow = screen.composerFlow();
    ComposerDock &dock = *screen.composerDock();
    flow._startReply(message(kPerson, 2, "tin 2"));
    detach(dock._voiceStart(true), "start");
    clock.advance(1200);
    find<QPushButton>(screen, "record-send")->click();
    pump();
    ASSERT_EQ(voice.sent.size(), 1);
    // The reply goes with the voice message: 2 is the message chosen above.
    EXPECT_EQ(voice.sent.first().second, std::optional<qint64>(2));
    // The send has returned an entry but nothing is delivered yet, so the reply could still be
    // needed.
    EXPECT_TRUE(shown(screen, "reply-card"));
    // Plays the delivery: the entry is changed first and announced afterwards, since the composer
    // looks at the entry when the signal comes.
    voice.entries.first()->finished = true;
    emit voice.entriesChanged();
    pump();
    EXPECT_FALSE(flow.replyTo().has_value());
    EXPECT_FALSE(shown(screen, "reply-card"));

    // The replied-to message gone meanwhile: the reply is dropped and the user told after the frame.
    flow._startReply(message(kPerson, 2, "tin 2"));
    detach(dock._voiceStart(true), "start");
    clock.advance(1200);
    find<QPushButton>(screen, "record-send")->click();
    pump();
    ASSERT_EQ(voice.entries.size(), 2);
    EXPECT_TRUE(shown(screen, "reply-card"));
    // The entry fails after the send itself went through, unlike the exception tried further down.
    voice.entries.last()->failureCode = QStringLiteral("reply_not_found");
    emit voice.entriesChanged();
    pump();
    EXPECT_FALSE(flow.replyTo().has_value());
    EXPECT_EQ(toastText(), "Tin được trả lời không còn nữa — bấm Gửi để gửi không kèm trả lời.");
    TopNotice::clear();

    // A failed send: the clip is held again and the user is told.
    voice.failPlain = true;
    detach(dock._voiceStart(true), "start");
    clock.advance(1200);
    find<QPushButton>(screen, "record-send")->click();
    pump();
    // The clip left the session when it was finished. After the exception it has to be put back,
    // or the recording would be lost.
    EXPECT_TRUE(voice.held.contains(kPerson));
    EXPECT_EQ(toastText(), "Chưa gửi được tin thoại — thử lại");
    EXPECT_TRUE(shown(screen, "record-bar"));
}

TEST_F(ComposerDockTest, PausingEndsTheRecordingNoticeAndResumingStartsANewOne)
{
    ChatScreen &screen = open(kPerson);
    ComposerDock &dock = *screen.composerDock();
    // A person's chat, where the other side is told that a recording is running.
    detach(dock._voiceStart(true), "start");
    pump();
    EXPECT_TRUE(dock.recordingNoticeRunning());
    find<QPushButton>(screen, "record-pause")->click();
    pump();
    EXPECT_FALSE(dock.recordingNoticeRunning());
    find<QPushButton>(screen, "record-resume")->click();
    pump();
    EXPECT_TRUE(dock.recordingNoticeRunning());
    // A bot chat announces nothing.
    screens.clear();
    // Screens are closed first and the recording is then ended by hand, so the start in the bot's
    // chat is not taken as a switch from another chat.
    voice.recording.reset();
    ChatScreen &bot = open(kBot);
    detach(bot.composerDock()->_voiceStart(true), "start");
    pump();
    EXPECT_FALSE(bot.composerDock()->recordingNoticeRunning());
}

// Draws the composer's main states in both palettes into the build folder. The pictures are for
// looking at; the test fails only if one cannot be saved.
TEST_F(ComposerDockTest, ReviewPictures)
{
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/composer");
    ASSERT_TRUE(QDir().mkpath(folder));
    for (const DozPalette *palette : {&DozPalette::dark(), &DozPalette::light()}) {
        DozPalette::setCurrent(*palette);
        const QString look = palette == &DozPalette::dark() ? "dark" : "light";
        // Lets the screen settle before the shot, so each picture shows the change just made. The
        // palette's name ends the file name, which keeps dark and light apart.
        const auto save = [&](ChatScreen &screen, const QString &name) {
            pump();
            const QString path = QStringLiteral("%1/%2-%3.png").arg(folder, name, look);
            EXPECT_TRUE(screen.grab().save(path)) << path.toStdString();
        };
        ChatScreen &bot = open(kBot);
        save(bot, "empty");
        bot.composer()->setText("/he");
        save(bot, "suggestions");
        bot.composer()->clear();
        Composer &flow = bot.composerFlow();
        flow._startReply(message(kBot, 2, "tin 2"));
        const ChatMessage first = question(kBot, 3, {"Có", "Không"});
        const ChatMessage second = question(kBot, 4, {"Sáng", "Chiều"});
        flow._chooseOption(first, first.buttons[1].first());
        flow._chooseOption(second, second.buttons[0].first());
        // The image file has no bytes, so its tile is drawn without a decoded picture, next to a
        // document tile.
        flow.stageFiles({sized("báo cáo quý.pdf", 2'500'000),
                         std::make_shared<IncomingFile>("a.png", QByteArray(), QStringLiteral("image/png"))});
        save(bot, "cards");
        // Started with the reply, the picks and the files still in place, so the picture shows the
        // bar together with them.
        detach(bot.composerDock()->_voiceStart(true), "start");
        save(bot, "recording");
        // Clears the recording directly, so the next palette begins without one.
        voice.recording.reset();
        screens.clear();
    }
}

TEST_F(ComposerDockTest, APressOnTheMicrophoneStartsNothingUntilTheClick)
{
    ChatScreen &screen = open(kBot);
    auto *mic = find<QPushButton>(screen, "mic");
    // Press and release are sent separately, to look at the moment between them.
    QTest::mousePress(mic, Qt::LeftButton);
    pump();
    EXPECT_EQ(voice.starts, 0) << "the desktop offers no hold to record";
    QTest::mouseRelease(mic, Qt::LeftButton);
    pump();
    EXPECT_EQ(voice.starts, 1);
    // A click starts a locked recording, which goes on after the button is released.
    EXPECT_EQ(voice.phase(), RecPhase::locked);
}

// Qt moves the focus of a control that hides on to the window's next control (a header button):
// the dock keeps it in the composer while the bar replaces the field and gives it back after.
TEST_F(ComposerDockTest, RecordingKeepsTheFocusInTheComposer)
{
    ChatScreen &screen = open(kBot);
    screen.activateWindow();
    // A widget gets the focus only in the active window, so without this the focus checks below
    // would mean nothing.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&screen));
    ComposerDock &dock = *screen.composerDock();
    QWidget *field = screen.composer()->editor();
    field->setFocus();
    pump();
    ASSERT_EQ(QApplication::focusWidget(), field);
    QTest::mouseClick(find<QPushButton>(screen, "mic"), Qt::LeftButton);
    pump();
    ASSERT_TRUE(shown(screen, "record-bar"));
    // Which control has the focus is left open; it has to be inside the dock.
    EXPECT_TRUE(dock.isAncestorOf(QApplication::focusWidget()));

    // A failed send holds the clip again: the bar stays, and so does the focus.
    voice.failPlain = true;
    // Past 500 ms, so that the send below has a clip and can fail with it.
    clock.advance(1200);
    QTest::mouseClick(find<QPushButton>(screen, "record-send"), Qt::LeftButton);
    pump();
    ASSERT_TRUE(shown(screen, "record-bar"));
    EXPECT_TRUE(dock.isAncestorOf(QApplication::focusWidget()));
    // Sent again: the field is back, and the next letters land in it.
    voice.failPlain = false;
    // Sends the held clip, as no recording is running any more. With it gone the bar closes.
    QTest::mouseClick(find<QPushButton>(screen, "record-send"), Qt::LeftButton);
    pump();
    ASSERT_FALSE(shown(screen, "record-bar"));
    EXPECT_EQ(QApplication::focusWidget(), field);
    // The keys go to whatever has the focus, not to the field by name, so the text proves where
    // typing lands.
    QTest::keyClicks(QApplication::focusWidget(), "ok");
    EXPECT_EQ(screen.composer()->text(), "ok");
}

TEST_F(ComposerDockTest, TheMicrophoneFaultShowsAboveTheComposerOfItsChat)
{
    ChatScreen &screen = open(kBot);
    ChatScreen &other = open(kPerson);
    EXPECT_FALSE(shown(screen, "mic-fault"));
    // Fault and chat are set together before the signal. Both screens hear it, and only the one of
    // that chat may show the card.
    voice.faultShown = MicFault::lost;
    voice.faultIn = kBot;
    emit voice.changed();
    pump();
    ASSERT_TRUE(shown(screen, "mic-fault"));
    EXPECT_FALSE(shown(other, "mic-fault"));
    const QWidget *card = find(screen, "mic-fault");
    // Both points are brought into the screen's coordinates: the card's lower edge must not pass
    // the dock's upper edge. The + 1 lets them touch.
    EXPECT_LT(card->mapTo(&screen, QPoint(0, card->height())).y(),
              screen.composerDock()->mapTo(&screen, QPoint(0, 0)).y() + 1)
        << "the card stands above the composer";
    find<QPushButton>(screen, "mic-fault-close")->click();
    pump();
    // Closing the card clears the fault in the session itself, so it does not return at the next
    // rebuild.
    EXPECT_FALSE(voice.fault());
    EXPECT_FALSE(shown(screen, "mic-fault"));
}

} // namespace composer_dock_test
