/*
 * Feeds scripted events and hand-moved time into a VoiceChatSession and compares the commands it
 * emits with expected lists. The fixture logs commands as they are emitted; run() and advance()
 * then empty that log as short text lines, so an expectation normally covers just what its own
 * step caused. The last view and the texts spoken are kept apart from the log and outlast the
 * emptying. Steps within a test build on each other, so their order and the milliseconds between
 * them are part of the scenario. Message ids matter too, since the session orders answers and
 * drops repeats by them.
 */
#include "voice_chat/voice_chat_session.h"

#include "engine/clock.h"
#include "models/chat_message.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <optional>
#include <vector>

using namespace doz;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Texts in failure messages as texts.
void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace {

// The session is created for this id and botMessage() stamps it on its messages; kChat + 1 serves
// as a foreign chat.
constexpr qint64 kChat = 77;
constexpr qint64 kMinute = 60'000;

QString stateName(VoiceChatState s)
{
    // Indexed by the enum's numeric value, so the names must stand in the order of VoiceChatState,
    // and a state added there needs its name at the same position here.
    static const char *names[] = {"idle",     "listening", "capturing", "sending", "waitingBot",
                                  "speaking", "paused",    "offline",   "ended"};
    return QString::fromLatin1(names[int(s)]);
}

QString cueName(VoiceCue c)
{
    return c == VoiceCue::sent ? QStringLiteral("sent") : c == VoiceCue::waiting ? QStringLiteral("waiting") : "tick";
}

// One short line per command, so that a script's commands read as a list.
QString describe(const VoiceChatCommand &command)
{
    // std::visit needs one return type for all alternatives, hence the explicit QString: some
    // branches return plain literals, others a built string.
    return std::visit(
        [](const auto &c) -> QString {
            using C = std::decay_t<decltype(c)>;
            // The final else takes whatever alternative is left and reads its view, so a new
            // command type without such a member does not compile until it gets a branch of its
            // own.
            if constexpr (std::is_same_v<C, StartMic>)
                return "StartMic";
            else if constexpr (std::is_same_v<C, StopMic>)
                return "StopMic";
            else if constexpr (std::is_same_v<C, SendClip>)
                return "SendClip";
            else if constexpr (std::is_same_v<C, DiscardClip>)
                return "DiscardClip";
            else if constexpr (std::is_same_v<C, Speak>)
                return QStringLiteral("Speak %1@%2").arg(c.messageId).arg(c.offset);
            else if constexpr (std::is_same_v<C, PauseSpeaking>)
                return "PauseSpeaking";
            else if constexpr (std::is_same_v<C, ResumeSpeaking>)
                return "ResumeSpeaking";
            else if constexpr (std::is_same_v<C, StopSpeaking>)
                return "StopSpeaking";
            else if constexpr (std::is_same_v<C, PlayCue>)
                return "Cue " + cueName(c.cue);
            else if constexpr (std::is_same_v<C, FlushOutbox>)
                return "FlushOutbox";
            else if constexpr (std::is_same_v<C, IdleEnded>)
                return "IdleEnded";
            else
                return "View " + stateName(c.view.state);
        },
        command);
}

// Builds a message that the session accepts as an answer to read. Tests change a single field of
// it to check that the message is then left unread.
ChatMessage botMessage(qint64 id, const QString &text)
{
    ChatMessage m;
    m.id = id;
    m.botId = kChat;
    m.fromBot = true;
    m.text = text;
    return m;
}

class VoiceChatSessionTest : public ::testing::Test {
protected:
    // The scope is set up from the clock before fresh() builds the session, so the session's
    // timers run on the manual clock from the start.
    VoiceChatSessionTest() : scope(clock) { fresh(); }

    // A new session in place of the last one.
    void fresh()
    {
        // The speech source reads the member at the time of the call, so a test can set it after
        // the session exists. The log, the last view and the spoken texts are not reset here;
        // live() empties the log.
        session = std::make_unique<VoiceChatSession>(kChat, true, [this] { return speech; });
        // The direct connection runs the handler inside the emit, so the log is complete when
        // handle() returns and no event loop is needed. With the session as context, the
        // connection goes away together with it.
        QObject::connect(
            session.get(), &VoiceChatSession::command, session.get(),
            [this](const VoiceChatCommand &c) {
                log.push_back(c);
                if (const auto *show = std::get_if<ShowOverlayState>(&c))
                    shown = show->view;
                if (const auto *speak = std::get_if<Speak>(&c))
                    spoken << speak->text;
            },
            Qt::DirectConnection);
    }

    // Started and out of the first hold, with the microphone on.
    void live()
    {
        // start() alone leaves the session paused; the end of the hold is what turns the
        // microphone on. The commands of both steps are dropped, so that a test's first
        // expectation sees only its own.
        session->start();
        session->handle(InterruptionEnded{});
        log.clear();
    }

    // Returns the commands logged since the last emptying. Commands from direct calls to handle()
    // or clock.advance() stay in the log and show up in the next take(), run() or advance().
    QStringList take()
    {
        QStringList out;
        for (const VoiceChatCommand &c : log)
            out << describe(c);
        log.clear();
        return out;
    }
    // All events are handled before the log is read, so one list covers the whole batch.
    QStringList run(const std::vector<VoiceChatEvent> &events)
    {
        for (const VoiceChatEvent &e : events)
            session->handle(e);
        return take();
    }
    // Timers that fall due within these milliseconds fire inside clock.advance(), so their
    // commands are part of the returned list.
    QStringList advance(qint64 ms)
    {
        clock.advance(ms);
        return take();
    }
    // Starts reading a message and forgets the commands.
    void reading(qint64 id, const QString &text = QStringLiteral("Xin chào"))
    {
        // The message is read at once only when nothing else is being read or captured, so call
        // this on a listening or waiting session. A failed ASSERT leaves this helper but not the
        // calling test.
        session->handle(BotMessage{botMessage(id, text)});
        ASSERT_EQ(session->state(), VoiceChatState::speaking);
        log.clear();
    }

    // The declaration order matters: the scope is built from the clock, and the session, declared
    // after both, is destroyed before them.
    ManualClock clock;
    ScopedClock scope;
    // Speech length in milliseconds that the session falls back on when a barge-in's VadEnd brings
    // none. It stays empty unless a test sets it.
    std::optional<int> speech;
    std::unique_ptr<VoiceChatSession> session;
    std::vector<VoiceChatCommand> log;
    std::optional<VoiceChatView> shown; // the last view sent
    QStringList spoken;                 // every text read so far
};

TEST_F(VoiceChatSessionTest, BeforeStartOnlyEndCountsAndAfterTheEndNothingIsHandled)
{
    const std::vector<VoiceChatEvent> events{VadStart{}, BargeIn{900},        BotMessage{botMessage(5, "Chào")},
                                             Sent{3},    NetworkLost{},       InterruptionEnded{},
                                             Minimize{}, TranscriptText{"x"}, Tap{}};
    EXPECT_THAT(run(events), IsEmpty());
    EXPECT_EQ(session->state(), VoiceChatState::idle);

    // The microphone was never turned on, so ending gives no StopMic.
    EXPECT_THAT(run({End{}}), ElementsAre("View ended"));
    // Whatever start() emitted would still be in the log, so the empty list below also proves that
    // an ended session cannot be started again.
    session->start();
    EXPECT_THAT(run(events), IsEmpty());
    EXPECT_EQ(session->state(), VoiceChatState::ended);
    EXPECT_EQ(clock.armedCount(), 0);
}

TEST_F(VoiceChatSessionTest, StartsPausedAndTheEndOfTheHoldOpensTheMicrophoneOnce)
{
    session->start();
    EXPECT_THAT(take(), ElementsAre("View paused"));
    // The second end of the hold and a NetworkBack without a loss before it must not give another
    // StartMic or a FlushOutbox.
    EXPECT_THAT(run({InterruptionEnded{}, InterruptionEnded{}, NetworkBack{}}),
                ElementsAre("StartMic", "View listening"));

    EXPECT_THAT(run({End{}, VadStart{}}), ElementsAre("StopMic", "View ended"));
}

TEST_F(VoiceChatSessionTest, DisposeEndsALiveSessionAndLetsGoOfItsListeners)
{
    live();
    reading(4);
    session->dispose();
    EXPECT_THAT(take(), ElementsAre("StopSpeaking", "StopMic", "View ended"));
    session->handle(End{});
    // Thirty minutes go past the 20-minute idle limit, so a surviving idle timer would show here.
    // The list also covers the End handled just before.
    EXPECT_THAT(advance(30 * kMinute), IsEmpty());
    EXPECT_EQ(clock.armedCount(), 0);
}

TEST_F(VoiceChatSessionTest, ABargeInShorterThan600MsResumesTheReadingALongerOneStopsItAndSends)
{
    live();
    reading(5);
    // Puts a second answer in the queue, so that the queued count of 0 further down proves that
    // stopping drops the waiting answers too.
    run({BotMessage{botMessage(6, "Câu sau")}});
    EXPECT_THAT(run({BargeIn{300}}), ElementsAre("PauseSpeaking", "View capturing"));
    EXPECT_THAT(run({VadEnd{599, true}}), ElementsAre("DiscardClip", "ResumeSpeaking", "View speaking"));

    // The length in VadEnd decides, not the 300 in BargeIn: 599 resumed the reading, 600 stops it.
    // The second "View capturing" is there because the notice and the reading changed while the
    // state did not. The clip waits, since this speech end lets more speech join for 1500 ms.
    EXPECT_THAT(run({BargeIn{300}, VadEnd{600, true}}),
                ElementsAre("PauseSpeaking", "View capturing", "StopSpeaking", "View capturing"));
    const VoiceChatView view = *shown;
    EXPECT_EQ(view.notice, VoiceChatNotice::stopped);
    EXPECT_EQ(view.queued, 0);
    EXPECT_EQ(view.readingId, std::nullopt);
    EXPECT_THAT(advance(1500), ElementsAre("SendClip", "View sending"));
}

TEST_F(VoiceChatSessionTest, TheSpeechSourceMeasuresABargeInWithoutALength)
{
    live();
    reading(5);
    speech = 650;
    // VadEnd has no length, so the source's 650 counts; it reaches 600 and the reading stops. The
    // false rules out joining, so the clip goes out in the same step.
    EXPECT_THAT(run({BargeIn{100}, VadEnd{std::nullopt, false}}),
                ElementsAre("PauseSpeaking", "View capturing", "StopSpeaking", "SendClip", "View sending"));
}

TEST_F(VoiceChatSessionTest, AReadingThatEndsDuringABargeInStaysUntilTheBargeInIsDiscarded)
{
    live();
    reading(5);
    run({BargeIn{200}});
    // The end of the reading is only noted while the user speaks: no cue, no new view, and the
    // capture goes on.
    EXPECT_THAT(run({SpeechDone{5, true, false}}), IsEmpty());
    EXPECT_EQ(session->state(), VoiceChatState::capturing);

    // With the reading already over there is nothing to resume, so a discarded barge-in leads back
    // to listening instead of speaking.
    EXPECT_THAT(run({VadEnd{300, true}}), ElementsAre("DiscardClip", "View listening"));
    EXPECT_EQ(shown->readingId, std::nullopt);
}

TEST_F(VoiceChatSessionTest, SpeechJoinsTheClipWithin1500MsOfTheSpeechEnd)
{
    live();
    run({VadStart{}, VadEnd{std::nullopt, true}});
    EXPECT_THAT(advance(1400), IsEmpty());
    // 1400 ms is inside the window, so the speech continues the same clip. The window must not
    // send while that speech lasts, which the 10 seconds below check.
    EXPECT_THAT(run({VadStart{}}), IsEmpty());
    EXPECT_THAT(advance(10'000), IsEmpty());
    // Noise after the joined speech: the window goes on from the first speech end, long passed.
    EXPECT_THAT(run({VadDiscard{}}), ElementsAre("SendClip", "View sending"));

    session->handle(Sent{1});
    take();
    // Now nobody speaks again: at exactly 1500 ms the clip is sent, and the next VadStart opens a
    // new capture instead of joining.
    run({VadStart{}, VadEnd{std::nullopt, true}});
    EXPECT_THAT(advance(1500), ElementsAre("SendClip", "View sending"));
    EXPECT_THAT(run({VadStart{}}), ElementsAre("View capturing"));
}

TEST_F(VoiceChatSessionTest, SpeechEndsThatSendAtOnce)
{
    struct Case {
        const char *name;
        std::vector<VoiceChatEvent> before;
        VadEnd end;
        QStringList expected;
    };
    // In the second case the speech end would allow joining, but offline there is no waiting for
    // more: the clip is handed over and the microphone, kept on for the capture, stops.
    const std::vector<Case> cases{
        {"may not join", {VadStart{}}, VadEnd{800, false}, {"SendClip", "View sending"}},
        {"offline", {VadStart{}, NetworkLost{}}, VadEnd{800, true}, {"SendClip", "StopMic"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        live();
        run(c.before);
        EXPECT_EQ(run({c.end}), c.expected);
        // 20 seconds outlast both the 1500 ms join window and the 15-second limit on an offline
        // capture, so neither may send the clip a second time.
        EXPECT_THAT(advance(20'000), IsEmpty());
    }
}

TEST_F(VoiceChatSessionTest, TwoMinutesOfSpeechAreSentAnyway)
{
    live();
    run({VadStart{}});
    // 119,999 + 1 ms make the two minutes; the clip goes out with no VadEnd at all.
    EXPECT_THAT(advance(119'999), IsEmpty());
    EXPECT_THAT(advance(1), ElementsAre("SendClip", "View sending"));
}

TEST_F(VoiceChatSessionTest, CutReading)
{
    const auto a = [](int n) { return QString(n, u'a'); };
    struct Case {
        const char *name;
        QString text;
        int cut;
    };
    // The cut is a character count, looked for between 300 and 600. It falls after a sentence mark
    // (mark at index 450, cut 451) or before a space (index 550, cut 550), and is 600 when the
    // range has neither. A mark followed by a letter is no sentence end: ".b" at 500 is passed
    // over for the space at 400. In the fourth case the closing "?" is at index 602, out of reach,
    // so the "!" at 350 gives 351.
    const std::vector<Case> cases{
        {"short", a(600), 600},
        {"full stop at 599", a(599) + ". " + a(100), 600},
        {"ellipsis at 450", a(450) + "… " + a(300), 451},
        {"end as the last character", a(350) + "! " + a(250) + "?", 351},
        {"space at 550", a(550) + " " + a(200), 550},
        {"nothing from 300 to 600", a(200) + " " + a(500), 600},
        {"an end before a letter", a(400) + " " + a(99) + ".b" + a(200), 400},
        {"an end before the range", a(298) + ". " + a(500), 600},
    };
    for (const Case &c : cases)
        EXPECT_EQ(cutReading(c.text), c.cut) << c.name;
}

TEST_F(VoiceChatSessionTest, AnAnswerOf1200CharactersIsReadWholeALongerOneIsCut)
{
    live();
    // 1199 + 1 make exactly 1200 characters. The asterisks around it would make 1204, so the
    // length must be taken after the markup is removed.
    const QString whole = QString(1199, u'a') + ".";
    // 500 + 2 + 699 make 1201, one over the limit even without the trailing spaces. The full stop
    // at index 500 puts the cut at 501.
    const QString longer = QString(500, u'a') + ". " + QString(699, u'b');
    run({BotMessage{botMessage(1, "**" + whole + "**")}, SpeechDone{1, true, false},
         BotMessage{botMessage(2, longer + "  ")}});
    EXPECT_THAT(spoken, ElementsAre(whole, QString(500, u'a') + "."));
}

TEST_F(VoiceChatSessionTest, EditsSettle1500MsAfterTheLastAndReadOnlyWhatTheyAdd)
{
    live();
    reading(12, "Xin");
    run({SpeechDone{12, true, false}});
    // Each edit restarts the 1500 ms: by the end of the loop 2000 ms have passed since the first
    // edit, but only 1000 since the last.
    for (const QString &text : {QStringLiteral("Xin chào"), QStringLiteral("Xin chào bạn")}) {
        session->handle(BotEdited{botMessage(12, text)});
        EXPECT_THAT(advance(1000), IsEmpty());
    }
    session->handle(BotEdited{botMessage(12, "Xin chào bạn nhé")});
    EXPECT_THAT(advance(1499), IsEmpty());
    clock.advance(1);
    // "Xin" was already read, so the reading goes on from offset 3, and the space at that offset
    // is not part of the spoken text.
    EXPECT_THAT(spoken, ElementsAre("Xin", "chào bạn nhé"));
    EXPECT_THAT(take(), ElementsAre("Speak 12@3", "View speaking"));

    // Shorter or no longer: nothing new to read.
    run({SpeechDone{12, true, false}, BotEdited{botMessage(12, "Xin chào")},
         BotEdited{botMessage(12, "Xin chào bạn nhá")}});
    EXPECT_THAT(advance(2000), IsEmpty());
}

TEST_F(VoiceChatSessionTest, AnEditOfAQueuedAnswerChangesItsReading)
{
    live();
    reading(11);
    run({BotMessage{botMessage(12, "Một")}, BotEdited{botMessage(12, "Một hai")}});
    advance(1500);
    // The settled edit replaces the queued text in place: the count stays at 1 rather than growing
    // to 2.
    EXPECT_EQ(shown->queued, 1);
    // Nothing of message 12 was spoken before, so it starts at offset 0 with the new text. The
    // tick comes only after the last reading, not between two.
    EXPECT_THAT(run({SpeechDone{11, true, false}, SpeechDone{12, true, false}}),
                ElementsAre("Speak 12@0", "View speaking", "Cue tick", "View listening"));
    EXPECT_THAT(spoken, ElementsAre("Xin chào", "Một hai"));
}

TEST_F(VoiceChatSessionTest, AnswersAreReadOldestFirstAndOnce)
{
    live();
    reading(20);
    // 15 arrives before 12, yet 12 is read first: the lower id counts as older. The repeated 12 is
    // dropped here while queued, and again below after it was read.
    run({BotMessage{botMessage(15, "Mười lăm")}, BotMessage{botMessage(12, "Mười hai")},
         BotMessage{botMessage(12, "Mười hai")}});
    run({SpeechDone{20, true, false}, SpeechDone{12, true, false}, SpeechDone{15, true, false}});
    run({BotMessage{botMessage(12, "Mười hai")}});
    EXPECT_THAT(spoken, ElementsAre("Xin chào", "Mười hai", "Mười lăm"));
}

TEST_F(VoiceChatSessionTest, MessagesThatAreNotTheBotsAnswersAreNotRead)
{
    live();
    // Makes 40 the id of the user's own sent clip, so the message with that id is not read
    // although it is marked as the bot's. It also starts the wait that the wordless message 45
    // ends.
    session->handle(Sent{40});
    ChatMessage otherChat = botMessage(41, "Chào");
    otherChat.botId = kChat + 1;
    ChatMessage mine = botMessage(42, "Chào");
    mine.fromBot = false;
    ChatMessage pending = botMessage(43, "Chào");
    pending.pending = true;
    ChatMessage card = botMessage(44, "Chào");
    card.kindHint = "plan";
    for (const ChatMessage &m :
         {botMessage(40, "Bản ghi của tôi"), otherChat, mine, pending, card, botMessage(45, "** **")}) {
        session->handle(BotMessage{m});
        session->handle(BotEdited{m});
    }
    // Longer than the 1500 ms an edit needs to settle, so none of the edits may lead to a reading
    // either.
    advance(2000);
    EXPECT_EQ(session->state(), VoiceChatState::listening) << "an answer without words still ends the wait";
    EXPECT_THAT(spoken, IsEmpty());
}

TEST_F(VoiceChatSessionTest, SendCounts)
{
    live();
    // A failure with no clip under way shows its notice but must not push the count of clips below
    // zero or change the state.
    run({SendFailed{}});
    EXPECT_EQ(shown->notice, VoiceChatNotice::sendFailed);
    EXPECT_EQ(session->state(), VoiceChatState::listening);

    run({VadStart{}, VadEnd{800, false}, VadStart{}, VadEnd{800, false}});
    EXPECT_EQ(shown->notice, VoiceChatNotice::sentMore);
    // Two clips are under way. The failure takes off one, and the true in Sent marks the clip
    // already counted as failed, so one is left and the state stays sending until Sent{2}.
    run({SendFailed{}, Sent{1, true}});
    EXPECT_EQ(session->state(), VoiceChatState::sending) << "a clip counted as failed is not counted twice";
    run({Sent{2}});
    EXPECT_EQ(session->state(), VoiceChatState::waitingBot);

    // A clip sent while the bot is already answering also brings the notice, and it is still in
    // the last view after the answer has arrived.
    run({BotStatus{"Đang trả lời"}, VadStart{}, VadEnd{800, false}, Sent{3}, BotMessage{botMessage(9, "Đây")}});
    EXPECT_EQ(shown->notice, VoiceChatNotice::sentMore);
}

TEST_F(VoiceChatSessionTest, TheWaitingCuePlays12sIntoTheWaitThenTicksEvery30s)
{
    live();
    EXPECT_THAT(run({Sent{1}}), ElementsAre("Cue sent", "View waitingBot"));
    EXPECT_EQ(shown->waitingSince, clock.now());
    EXPECT_THAT(advance(11'999), IsEmpty());
    // Counted from the start of the wait, the cues fall at 12, 42 and 72 seconds. The answer then
    // ends them.
    EXPECT_THAT(advance(1), ElementsAre("Cue waiting"));
    EXPECT_THAT(advance(30'000), ElementsAre("Cue tick"));
    EXPECT_THAT(advance(30'000), ElementsAre("Cue tick"));
    run({BotMessage{botMessage(2, "Đây")}});
    EXPECT_THAT(advance(60'000), IsEmpty());
}

TEST_F(VoiceChatSessionTest, AWaitingCueDueDuringACapturePlaysOnceWhenTheWaitIsBack)
{
    live();
    run({Sent{1}});
    advance(5000);
    run({VadStart{}});
    // 5000 + 7000 ms reach the 12 seconds during the capture: the cue stays silent but remains
    // owed until the session waits again.
    EXPECT_THAT(advance(7000), IsEmpty());
    EXPECT_THAT(run({VadEnd{900, false}}), ElementsAre("SendClip", "View sending"));
    EXPECT_THAT(run({Sent{2}}), ElementsAre("Cue sent", "Cue waiting", "View waitingBot"));

    // The owed cue has been played, so another round of sending in the same wait gives no second
    // one.
    run({VadStart{}, VadEnd{900, false}});
    EXPECT_THAT(run({Sent{3}}), ElementsAre("Cue sent", "View waitingBot"));
    // The ticks keep the first wait's pace, and only while waiting.
    run({VadStart{}});
    EXPECT_THAT(advance(30'000), IsEmpty()) << "the tick 42 s into the wait falls in a capture";
    run({VadDiscard{}});
    // The next tick comes at 42 + 30 = 72 seconds. Unlike the waiting cue, the tick missed during
    // the capture is not made up for.
    EXPECT_THAT(advance(30'000), ElementsAre("Cue tick"));
}

TEST_F(VoiceChatSessionTest, ATickFollowsAReadingThatEndedNormallyOnly)
{
    struct Case {
        const char *name;
        VoiceChatEvent end;
        QStringList expected;
    };
    // An end without an id counts for whatever is being read, whereas one with a foreign id, 99
    // below, is ignored. Only the first case is a reading heard to its end, so only it gets the
    // tick.
    const std::vector<Case> cases{
        {"heard", SpeechDone{std::nullopt, true, false}, {"Cue tick", "View listening"}},
        {"dropped", SpeechDone{7, false, true}, {"View listening"}},
        {"stopped", Tap{}, {"StopSpeaking", "View listening"}},
    };
    live();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reading(7);
        EXPECT_EQ(run({SpeechDone{99, true, false}}), QStringList{}) << "another message's end";
        EXPECT_EQ(run({c.end}), c.expected);
        // The same answer would be one seen before: each case has a session of its own.
        fresh();
        live();
    }
}

TEST_F(VoiceChatSessionTest, AHoldSendsTheUtteranceAndReadsTheAnswerAgainWhenItEnds)
{
    live();
    run({VadStart{}});
    // A hold sends the unfinished utterance instead of discarding it, before the microphone stops.
    EXPECT_THAT(run({InterruptionBegan{}}), ElementsAre("SendClip", "StopMic", "View paused"));
    run({Sent{1}, BotMessage{botMessage(2, "Đây")}});
    EXPECT_THAT(spoken, IsEmpty()) << "nothing is read during a hold";
    EXPECT_THAT(run({InterruptionEnded{}}), ElementsAre("StartMic", "Speak 2@0", "View speaking"));
    // Unlike a long barge-in, a hold keeps the interrupted answer: it is read again from offset 0
    // once the hold ends.
    EXPECT_THAT(run({InterruptionBegan{}}), ElementsAre("StopSpeaking", "StopMic", "View paused"));
    EXPECT_THAT(run({InterruptionEnded{}}), ElementsAre("StartMic", "Speak 2@0", "View speaking"));
}

TEST_F(VoiceChatSessionTest, TwentyIdleMinutesEndTheChat)
{
    live();
    EXPECT_THAT(advance(20 * kMinute - 1), IsEmpty());
    // IdleEnded comes ahead of the usual commands for ending, and afterwards no timer may stay
    // armed.
    EXPECT_THAT(advance(1), ElementsAre("IdleEnded", "StopMic", "View ended"));
    EXPECT_EQ(clock.armedCount(), 0);
}

TEST_F(VoiceChatSessionTest, ACaptureOrAReadingAtTheIdleCheckPostponesTheEnd)
{
    live();
    advance(19 * kMinute);
    run({VadStart{}});
    // The idle check at 20 minutes finds a capture and puts the end off by a full 20 minutes.
    advance(kMinute);
    run({VadDiscard{}});
    EXPECT_THAT(advance(20 * kMinute - 1), IsEmpty());
    EXPECT_THAT(advance(1), ElementsAre("IdleEnded", "StopMic", "View ended"));

    fresh();
    live();
    reading(3);
    EXPECT_THAT(advance(20 * kMinute), IsEmpty());
    advance(5 * kMinute);
    run({SpeechDone{3, false, false}});
    // The reading ends at minute 25, but the end comes at minute 40: the new 20 minutes run from
    // the check at minute 20 (5 + 15), not from the end of the reading.
    EXPECT_THAT(advance(15 * kMinute - 1), IsEmpty());
    EXPECT_THAT(advance(1), ElementsAre("IdleEnded", "StopMic", "View ended"));
}

TEST_F(VoiceChatSessionTest, LosingTheConnectionInTheJoinWindowSendsAndStopsTheMicrophone)
{
    live();
    run({VadStart{}, VadEnd{900, true}});
    // The speech is already over, so the clip goes out at once instead of waiting for the rest of
    // the 1500 ms.
    EXPECT_THAT(run({NetworkLost{}}), ElementsAre("SendClip", "StopMic", "View offline"));
    EXPECT_EQ(shown->notice, VoiceChatNotice::offline);
}

TEST_F(VoiceChatSessionTest, LosingTheConnectionDuringACaptureSendsAfter15s)
{
    live();
    run({VadStart{}, NetworkLost{}});
    // Speech still going on when the connection is lost may continue for 15 seconds, counted from
    // the loss; then the clip is sent without a VadEnd.
    EXPECT_THAT(advance(14'999), IsEmpty());
    EXPECT_THAT(advance(1), ElementsAre("SendClip", "StopMic"));
    EXPECT_THAT(run({VadStart{}}), IsEmpty()) << "no capture while offline";
}

TEST_F(VoiceChatSessionTest, OfflineAReadingIsStoppedAndReadAgainFromItsStartWhenBack)
{
    live();
    reading(12, "Một hai ba");
    EXPECT_THAT(run({NetworkLost{}}), ElementsAre("StopSpeaking", "StopMic", "View offline"));
    // The stopped reading goes back into the queue, which is why it is read a second time after
    // NetworkBack.
    EXPECT_EQ(shown->queued, 1);
    EXPECT_THAT(run({NetworkBack{}}), ElementsAre("FlushOutbox", "StartMic", "Speak 12@0", "View speaking"));
    EXPECT_EQ(shown->notice, VoiceChatNotice::none);
    EXPECT_THAT(spoken, ElementsAre("Một hai ba", "Một hai ba"));
}

TEST_F(VoiceChatSessionTest, AViewIsSentOnlyWhenItChanged)
{
    live();
    // Five events give three views: the repeated Minimize and the repeated transcript change
    // nothing and stay silent.
    EXPECT_THAT(run({Minimize{}, Minimize{}, TranscriptText{"Xin chào"}, TranscriptText{"Xin chào"}, Restore{}}),
                ElementsAre("View listening", "View listening", "View listening"));
    run({Sent{1}});
    run({End{}});
    // The session ended in the middle of a wait. An hour covers the waiting cue, its ticks and the
    // idle limit, and none of them may fire.
    EXPECT_THAT(advance(60 * kMinute), IsEmpty());
    EXPECT_EQ(clock.armedCount(), 0);
}

TEST(VoiceChatView, EqualityAndHashCoverEveryField)
{
    const VoiceChatView base;
    // Each entry differs from the default in one field. A field added to the view needs an entry
    // here, and the 8 and the 9 below grow with it.
    std::vector<VoiceChatView> changed(8, base);
    changed[0].state = VoiceChatState::speaking;
    changed[1].minimized = true;
    changed[2].transcript = "a";
    changed[3].botStatus = "b";
    changed[4].notice = VoiceChatNotice::stopped;
    // An id of 0 must differ from having no id, so equality and hash have to tell an empty
    // optional from a zero.
    changed[5].readingId = 0;
    changed[6].waitingSince = QDateTime::fromMSecsSinceEpoch(0);
    changed[7].queued = 1;
    QSet<size_t> hashes{qHash(base)};
    for (const VoiceChatView &v : changed) {
        EXPECT_NE(v, base);
        hashes.insert(qHash(v));
    }
    // The base and 8 variants: a field left out of the hash would make two values coincide and the
    // set smaller.
    EXPECT_EQ(hashes.size(), 9);
    VoiceChatView same = changed[2];
    EXPECT_EQ(same, changed[2]);
    EXPECT_EQ(qHash(same), qHash(changed[2]));
}

} // namespace
