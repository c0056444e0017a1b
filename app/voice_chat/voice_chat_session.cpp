/*
 * Runs a spoken conversation with a bot as one state machine: handle() takes speech, bot, network,
 * interruption and user events, updates flags, and answers with emitted commands to play, record,
 * send or show. Speech goes from _beginSentence, perhaps through a short join wait, to
 * _finishSentence or _discardSentence. Bot answers go through a sorted queue to _pump, which
 * starts one reading at a time. state() derives the visible state from the flags, and _refresh
 * compares it with the last one to play cues and publish the view. _pump runs before _refresh, and
 * a timer callback has to make these calls itself. start() leaves the session paused, so the
 * microphone waits for InterruptionEnded.
 */
#include "voice_chat/voice_chat_session.h"

#include "models/plain_text.h"

#include <QHashFunctions>

#include <algorithm>
#include <type_traits>
#include <utility>

namespace doz {

namespace {

constexpr qint64 kWaitCueMs = 12'000;
constexpr qint64 kWaitTickMs = 30'000;
// Caps one utterance, joined pieces included: the timer is armed in _beginSentence and is not
// armed again when speech resumes.
constexpr qint64 kUtteranceMs = 120'000;
constexpr qint64 kJoinMs = 1'500;
constexpr qint64 kOfflineSendMs = 15'000;
constexpr qint64 kIdleEndMs = 20 * 60'000;
constexpr qint64 kEditSettleMs = 1'500;
// Speech over a reading shorter than this was a cough or an echo, not the user taking the turn.
constexpr int kBargeInMs = 600;
// A text of up to 1200 characters is read whole; one of 1201 is cut to somewhere between 300 and
// 600.
constexpr int kWholeReading = 1200;
constexpr int kCutMost = 600;
constexpr int kCutLeast = 300;

bool isSentenceEnd(QChar c)
{
    return c == u'.' || c == u'!' || c == u'?' || c == u'…';
}

bool isSpaceAt(const QString &text, qsizetype i)
{
    return isWhiteSpace(text.at(i).unicode());
}

QString trimStart(const QString &text)
{
    qsizetype start = 0;
    while (start < text.size() && isSpaceAt(text, start))
        ++start;
    return text.mid(start);
}

} // namespace

// Optional fields add has_value beside their value, so a missing reading and a reading with id 0
// feed different input to the hash.
size_t qHash(const VoiceChatView &view, size_t seed)
{
    return qHashMulti(seed, int(view.state), view.minimized, view.transcript, view.botStatus, int(view.notice),
                      view.readingId.has_value(), view.readingId.value_or(0), view.waitingSince.has_value(),
                      view.waitingSince ? view.waitingSince->toMSecsSinceEpoch() : 0, view.queued);
}

// Returns how many characters to keep. A long text is cut after the last sentence end in range,
// else at the last space, else hard at 600. A full stop at index 450 followed by a space gives
// 451, so the stop is kept.
int cutReading(const QString &text)
{
    const int n = int(text.size());
    if (n <= kCutMost)
        return n;
    for (int i = kCutMost - 1; i >= kCutLeast; --i) {
        // The following space is required so that the dot in "3.5" does not count as a sentence
        // end.
        if (isSentenceEnd(text.at(i)) && (i + 1 == n || isSpaceAt(text, i + 1)))
            return i + 1;
    }
    for (int i = kCutMost; i >= kCutLeast; --i) {
        if (isSpaceAt(text, i))
            return i;
    }
    return kCutMost;
}

// Reading offsets and the lengths in _taken are measured on this text, not on the raw message, so
// the two must not be mixed.
QString speakableWords(const QString &text)
{
    return trimSpace(plainText(text));
}

VoiceChatSession::VoiceChatSession(qint64 botChatId, bool bargeInAllowed, std::function<std::optional<int>()> speechMs,
                                   QObject *parent)
    : QObject(parent), _clock(Clock::current()), _clockSerial(_clock.serial()), _botChatId(botChatId),
      _bargeInAllowed(bargeInAllowed), _speechSource(std::move(speechMs)), _lastActive(_clock.nowMs())
{
}

VoiceChatSession::~VoiceChatSession()
{
    // The timers die with their context anyway; a test's clock may already be gone.
    if (!Clock::alive(&_clock, _clockSerial))
        return;
    for (TimerId *t : {&_waitTimer, &_tickTimer, &_utteranceTimer, &_joinTimer, &_offlineTimer, &_idleTimer})
        _cancel(*t);
    _cancelEdits();
}

TimerId VoiceChatSession::_after(qint64 ms, std::function<void()> fn)
{
    return _clock.singleShot(ms, this, std::move(fn));
}

// Zeroing the id lets it double as an "armed" flag and makes a second call do nothing. A one-shot
// callback that clears its own id keeps the same rule.
void VoiceChatSession::_cancel(TimerId &timer)
{
    if (timer)
        _clock.cancel(timer);
    timer = 0;
}

void VoiceChatSession::_active()
{
    _lastActive = _clock.nowMs();
}

void VoiceChatSession::start()
{
    if (_started || _ended)
        return;
    _started = true;
    _active();
    _idleTimer = _after(kIdleEndMs, [this] { _idleCheck(); });
    // Starting paused keeps the microphone off and holds readings back until InterruptionEnded
    // clears the flag.
    _paused = true;
    _refresh();
}

// The order of the tests is the priority: a pause hides being offline, and capturing hides a
// reading that a barge-in has only paused. The wait for the bot comes last, so it shows only when
// nothing else is going on.
VoiceChatState VoiceChatSession::state() const
{
    if (_ended)
        return VoiceChatState::ended;
    if (!_started)
        return VoiceChatState::idle;
    if (_paused)
        return VoiceChatState::paused;
    if (_offline)
        return VoiceChatState::offline;
    if (_capturing)
        return VoiceChatState::capturing;
    if (_current)
        return VoiceChatState::speaking;
    if (_pendingSends > 0)
        return VoiceChatState::sending;
    if (!_waitingForBot && _botStatus.isEmpty())
        return VoiceChatState::listening;
    return VoiceChatState::waitingBot;
}

void VoiceChatSession::handle(const VoiceChatEvent &event)
{
    if (_ended)
        return;
    // Before start() only End has an effect; other events are dropped, not kept for later.
    if (!_started) {
        if (std::holds_alternative<End>(event))
            _end();
        return;
    }
    // These events count as the user being present and push back the idle end. Bot messages and
    // network changes do not, while a finished reading counts only if it was heard.
    if (std::holds_alternative<VadStart>(event) || std::holds_alternative<VadEnd>(event)
        || std::holds_alternative<BargeIn>(event) || std::holds_alternative<Tap>(event)
        || std::holds_alternative<Minimize>(event) || std::holds_alternative<Restore>(event)
        || std::holds_alternative<Sent>(event))
        _active();

    std::visit(
        [this](const auto &e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, VadStart>) {
                if (_paused || _offline)
                    return;
                // Speech resumed within the join wait, so the same clip goes on. Only the start
                // time moves, so the clock fallback in _speechMs measures the new piece alone.
                if (_joinWait) {
                    _joinWait = false;
                    _cancel(_joinTimer);
                    _utteranceStart = _clock.nowMs();
                } else if (!_capturing && !_current) {
                    // While a reading is playing, plain speech onset is ignored; only BargeIn may
                    // take the turn from it.
                    _beginSentence(0);
                }
            } else if constexpr (std::is_same_v<E, VadEnd>) {
                if (!_capturing)
                    return;
                const int length = e.speechMs ? *e.speechMs : _speechMs();
                // A barge-in of 599 ms is discarded and the reading resumes; one of 600 ms stops
                // the reading for good.
                if (_bargedIn && length < kBargeInMs) {
                    _discardSentence();
                    return;
                }
                // Must come before _finishSentence: it clears _bargedIn, which would otherwise
                // have the speech measured again and perhaps discarded.
                if (_bargedIn)
                    _stopReading();
                if (!e.mayJoin || _paused || _offline) {
                    _finishSentence();
                } else {
                    // _capturing stays true during the join wait, which keeps _pump from starting
                    // a reading over a sentence that may go on.
                    _mayJoin = true;
                    _speechEndAt = _clock.nowMs();
                    _waitToJoin();
                }
            } else if constexpr (std::is_same_v<E, VadDiscard>) {
                if (!_capturing)
                    return;
                // With _mayJoin set, only the resumed sound was noise and the earlier speech still
                // deserves sending, so the join wait continues instead of the clip being dropped.
                if (!_mayJoin || _bargedIn)
                    _discardSentence();
                else
                    _waitToJoin();
            } else if constexpr (std::is_same_v<E, BargeIn>) {
                if (!_current || _capturing || !_bargeInAllowed || _paused || _offline)
                    return;
                // The reading is paused, not stopped, until the length of the speech decides
                // between _stopReading and ResumeSpeaking.
                _bargedIn = true;
                _emit(PauseSpeaking{});
                _beginSentence(e.speechMs);
            } else if constexpr (std::is_same_v<E, SpeechDone>) {
                if (!_current || (e.messageId && *e.messageId != _current->messageId))
                    return;
                // The end of the reading is held while the barge-in is undecided; _discardSentence
                // applies it later, and _stopReading drops it.
                if (_bargedIn) {
                    _heldDone = e;
                    return;
                }
                if (e.heard)
                    _active();
                // Marks the reading as cut short, so _refresh does not play the tick that follows
                // a completed one.
                if (e.dropped)
                    _readingStopped = true;
                _current.reset();
            } else if constexpr (std::is_same_v<E, BotStatus>) {
                const bool cleared = e.status.isEmpty() && !_botStatus.isEmpty();
                _botStatus = e.status;
                // A status that goes away with nothing queued and no edit settling means no answer
                // is on its way, so the wait ends.
                if (cleared && _queue.isEmpty() && _edits.empty())
                    _waitingForBot = false;
            } else if constexpr (std::is_same_v<E, BotMessage>) {
                _botMessage(e.message);
            } else if constexpr (std::is_same_v<E, BotEdited>) {
                _botEdited(e.message);
            } else if constexpr (std::is_same_v<E, TranscriptText>) {
                _transcript = e.text;
            } else if constexpr (std::is_same_v<E, Sent>) {
                // A send that failed before was already taken off the count by SendFailed;
                // subtracting it again would hide another clip still on its way.
                if (!e.failedBefore)
                    _pendingSends = std::max(0, _pendingSends - 1);
                // _fromTheBot checks these ids, so the user's own message is not read back as an
                // answer.
                _ownIds.insert(e.messageId);
                _waitingForBot = true;
                // The cue is skipped while a sentence is being captured.
                if (!_capturing)
                    _emit(PlayCue{VoiceCue::sent});
            } else if constexpr (std::is_same_v<E, SendFailed>) {
                _pendingSends = std::max(0, _pendingSends - 1);
                _notice = VoiceChatNotice::sendFailed;
            } else if constexpr (std::is_same_v<E, NetworkLost>) {
                _networkLost();
            } else if constexpr (std::is_same_v<E, NetworkBack>) {
                if (!_offline)
                    return;
                _offline = false;
                _cancel(_offlineTimer);
                if (_notice == VoiceChatNotice::offline)
                    _notice = VoiceChatNotice::none;
                _emit(FlushOutbox{});
                // If a sentence was still being captured the microphone never went off, and _mic
                // does nothing.
                if (!_paused)
                    _mic(true);
            } else if constexpr (std::is_same_v<E, InterruptionBegan>) {
                if (_paused)
                    return;
                _paused = true;
                // Order matters here. A long enough barge-in stops the reading first, so
                // _holdReading finds nothing to requeue. A shorter one leaves the reading to be
                // held, and _finishSentence then discards the speech without a ResumeSpeaking,
                // because _current is already empty.
                if (_bargedIn && _speechMs() >= kBargeInMs)
                    _stopReading();
                _holdReading();
                if (_capturing)
                    _finishSentence();
                _mic(false);
            } else if constexpr (std::is_same_v<E, InterruptionEnded>) {
                if (!_paused)
                    return;
                _active();
                _paused = false;
                if (!_offline)
                    _mic(true);
            } else if constexpr (std::is_same_v<E, Tap>) {
                if (_current)
                    _stopReading();
            } else if constexpr (std::is_same_v<E, Minimize>) {
                _minimized = true;
            } else if constexpr (std::is_same_v<E, Restore>) {
                _minimized = false;
            } else if constexpr (std::is_same_v<E, End>) {
                _end();
            }
        },
        event);

    if (std::holds_alternative<End>(event))
        return;
    // Pumping first lets a finished reading pass straight to the next one. _refresh then sees
    // speaking both times and plays no tick between them.
    _pump();
    _refresh();
}

// _end runs while receivers are still connected, so they get the closing commands; only then is
// the command signal cut off.
void VoiceChatSession::dispose()
{
    if (_disposed)
        return;
    if (!_ended)
        _end();
    _disposed = true;
    disconnect(this, &VoiceChatSession::command, nullptr, nullptr);
}

// Utterances.

void VoiceChatSession::_beginSentence(int initialSpeechMs)
{
    _active();
    _capturing = true;
    _mayJoin = false;
    _joinWait = false;
    // Backdated by the speech already heard: a barge-in reported after 250 ms starts with 250 ms
    // on the clock.
    _utteranceStart = _clock.nowMs() - initialSpeechMs;
    _speechEndAt.reset();
    _cancel(_joinTimer);
    _cancel(_utteranceTimer);
    _utteranceTimer = _after(kUtteranceMs, [this] {
        _utteranceTimer = 0;
        if (_ended || !_capturing)
            return;
        // Speech that reaches the cap is a real turn, so the paused reading is stopped before the
        // sentence is sent.
        if (_bargedIn)
            _stopReading();
        _finishSentence();
        _pump();
        _refresh();
    });
}

// Prefers the speech length given by the source; without one it falls back to the time since
// _utteranceStart, silence included.
int VoiceChatSession::_speechMs() const
{
    if (_speechSource) {
        if (const std::optional<int> ms = _speechSource())
            return *ms;
    }
    return int(_clock.nowMs() - _utteranceStart);
}

void VoiceChatSession::_waitToJoin()
{
    _joinWait = true;
    _cancel(_joinTimer);
    // Counted from the end of the last real speech, not from now. If speech ended at 0 and a later
    // noise is discarded at 1400 ms, 100 ms remain; if it is discarded at 1600 ms, the sentence is
    // finished at once.
    const qint64 remaining = kJoinMs - (_clock.nowMs() - _speechEndAt.value_or(_clock.nowMs()));
    if (remaining <= 0) {
        _finishSentence();
        return;
    }
    _joinTimer = _after(remaining, [this] {
        _joinTimer = 0;
        if (_ended || !_joinWait || !_capturing)
            return;
        _finishSentence();
        _pump();
        _refresh();
    });
}

// Sends the captured clip, unless it is a barge-in still under the minimum, which goes to
// _discardSentence. Callers outside handle() must refresh afterwards.
void VoiceChatSession::_finishSentence()
{
    if (_bargedIn && _speechMs() < kBargeInMs) {
        _discardSentence();
        return;
    }
    _bargedIn = false;
    _active();
    _mayJoin = false;
    _joinWait = false;
    _capturing = false;
    _cancel(_utteranceTimer);
    _cancel(_joinTimer);
    _cancel(_offlineTimer);
    // Tested before _pendingSends grows, so this clip does not count itself as an earlier one
    // still waiting.
    if (_waitingForBot || _pendingSends > 0 || !_botStatus.isEmpty())
        _notice = VoiceChatNotice::sentMore;
    else if (_notice != VoiceChatNotice::offline)
        _notice = VoiceChatNotice::none;
    ++_pendingSends;
    _emit(SendClip{});
    // Offline, the microphone was left on only to let this sentence end.
    if (_offline)
        _mic(false);
}

// Drops the clip and, after a barge-in, gives the turn back to the reading: it resumes, or ends if
// its SpeechDone arrived meanwhile.
void VoiceChatSession::_discardSentence()
{
    _mayJoin = false;
    _joinWait = false;
    _capturing = false;
    _cancel(_utteranceTimer);
    _cancel(_joinTimer);
    _cancel(_offlineTimer);
    _emit(DiscardClip{});
    if (_bargedIn) {
        _bargedIn = false;
        if (_heldDone) {
            // The reading finished under the noise: it ends now, as it would have then.
            const SpeechDone done = *std::exchange(_heldDone, std::nullopt);
            if (done.heard)
                _active();
            _current.reset();
        } else if (_current) {
            _emit(ResumeSpeaking{});
        }
    }
    if (_offline)
        _mic(false);
}

// Readings.

bool VoiceChatSession::_fromTheBot(const ChatMessage &message) const
{
    return message.botId == _botChatId && message.fromBot && !message.pending && message.kindHint.isEmpty()
           && !_ownIds.contains(message.id);
}

bool VoiceChatSession::_readable(const ChatMessage &message) const
{
    return _fromTheBot(message) && !speakableWords(message.text).isEmpty();
}

void VoiceChatSession::_botMessage(const ChatMessage &message)
{
    if (!_fromTheBot(message))
        return;
    // An answer without words still ends the wait.
    _waitingForBot = false;
    // A message delivered twice is read once; later changes to its text come through _botEdited.
    if (!_readable(message) || _taken.contains(message.id))
        return;
    const QString words = speakableWords(message.text);
    _content();
    // The full length is recorded even when _reading cuts the text, so a later edit does not bring
    // back the part left unread.
    _taken.insert(message.id, int(words.size()));
    _enqueue(_reading(message.id, words, 0));
}

// Each new edit restarts the 1.5 s wait and replaces the stored message, so a text that grows in
// quick steps is handled once, in its latest form. The old timer is cancelled before its id is
// overwritten.
void VoiceChatSession::_botEdited(const ChatMessage &message)
{
    if (!_readable(message))
        return;
    const auto it = _edits.find(message.id);
    if (it != _edits.end())
        _cancel(it->second.timer);
    const qint64 id = message.id;
    PendingEdit &edit = _edits[id];
    edit.message = message;
    edit.timer = _after(kEditSettleMs, [this, id] { _settled(id); });
}

// Applies an edit once it is quiet. An answer not yet begun gets its whole text replaced;
// otherwise only what goes beyond the length already taken is queued. With 40 characters taken and
// 65 now, the last 25 are read; an edit that is no longer than before adds nothing.
void VoiceChatSession::_settled(qint64 messageId)
{
    const auto it = _edits.find(messageId);
    if (_ended || it == _edits.end())
        return;
    // Copied because erasing the entry destroys the original.
    const ChatMessage message = it->second.message;
    _edits.erase(it);
    const QString words = speakableWords(message.text);
    const auto queued = std::find_if(_queue.begin(), _queue.end(),
                                     [&](const Reading &r) { return r.messageId == messageId && r.offset == 0; });
    if (queued != _queue.end()) {
        queued->text = _reading(messageId, words, 0).text;
        _taken.insert(messageId, int(words.size()));
    } else {
        const int from = _taken.value(messageId, 0);
        if (from < words.size()) {
            const QString rest = trimStart(words.mid(from));
            _taken.insert(messageId, int(words.size()));
            if (!rest.isEmpty()) {
                _content();
                _enqueue(_reading(messageId, rest, from));
            }
        }
    }
    _pump();
    _refresh();
}

void VoiceChatSession::_content()
{
    _waitingForBot = false;
    _cancelWait();
}

VoiceChatSession::Reading VoiceChatSession::_reading(qint64 messageId, const QString &text, int offset)
{
    // The rest of a very long answer is left to the screen.
    const QString spoken = text.size() <= kWholeReading ? text : trimEnd(text.left(cutReading(text)));
    return Reading{messageId, spoken, offset};
}

// Keeps the queue sorted by message id, then offset. A held reading of message 7 thus returns
// ahead of 8 and 9, and the tail of an edited answer follows its beginning.
void VoiceChatSession::_enqueue(const Reading &reading)
{
    const auto at = std::upper_bound(_queue.begin(), _queue.end(), reading, [](const Reading &a, const Reading &b) {
        return std::pair(a.messageId, a.offset) < std::pair(b.messageId, b.offset);
    });
    _queue.insert(at, reading);
}

// Starts the next reading if nobody has the turn. Calling it at any time is harmless, since each
// blocking condition makes it return.
void VoiceChatSession::_pump()
{
    if (_current || _capturing || _paused || _offline || _ended || _queue.isEmpty())
        return;
    // An edit of the next answer settles before it is read.
    if (_edits.count(_queue.first().messageId))
        return;
    _current = _queue.takeFirst();
    _readingStopped = false;
    _emit(Speak{_current->messageId, _current->text, _current->offset});
}

// Ends the whole turn of the bot: the current reading, the queued ones and edits still settling.
// Clearing _bargedIn also turns a capture in progress into an ordinary sentence.
void VoiceChatSession::_stopReading()
{
    _bargedIn = false;
    _heldDone.reset();
    _readingStopped = true;
    _emit(StopSpeaking{});
    _current.reset();
    _queue.clear();
    _cancelEdits();
    _notice = VoiceChatNotice::stopped;
}

// Puts the current reading back in the queue with its full text, so after a pause or a lost
// network it starts again from its beginning.
void VoiceChatSession::_holdReading()
{
    if (!_current)
        return;
    _emit(StopSpeaking{});
    _heldDone.reset();
    _enqueue(*std::exchange(_current, std::nullopt));
}

void VoiceChatSession::_cancelEdits()
{
    for (auto &[id, edit] : _edits)
        _cancel(edit.timer);
    _edits.clear();
}

// Cues and the view.

void VoiceChatSession::_refresh()
{
    const VoiceChatState now = state();
    if (now != _lastState) {
        // A wait already running is kept when the state leaves waitingBot and returns, for example
        // through capturing, so its time goes on counting.
        if (now == VoiceChatState::waitingBot && !_waitTimer)
            _startWait();
        if (now == VoiceChatState::listening || now == VoiceChatState::ended)
            _cancelWait();
        // The cue fell due while another state had the floor, so it plays once on the return to
        // waiting.
        if (now == VoiceChatState::waitingBot && _waitCueDue) {
            _waitCueDue = false;
            _emit(PlayCue{VoiceCue::waiting});
        }
        // The tick tells the user that the bot has finished and it is their turn; a stopped or
        // dropped reading gets none.
        if (_lastState == VoiceChatState::speaking && now == VoiceChatState::listening && !_readingStopped)
            _emit(PlayCue{VoiceCue::tick});
        _lastState = now;
    }
    const VoiceChatView view{now,           _minimized,
                             _transcript,   _botStatus,
                             _notice,       _current ? std::optional<qint64>(_current->messageId) : std::nullopt,
                             _waitingSince, int(_queue.size())};
    // Events that change nothing visible publish no view.
    if (_lastView == view)
        return;
    _lastView = view;
    _emit(ShowOverlayState{view});
}

void VoiceChatSession::_startWait()
{
    _cancelWait();
    _waitingSince = _clock.now();
    _waitCueDue = false;
    _waitTimer = _after(kWaitCueMs, [this] {
        // The id stays until the wait is cancelled: one wait plays one waiting cue.
        if (_ended)
            return;
        if (state() == VoiceChatState::waitingBot)
            _emit(PlayCue{VoiceCue::waiting});
        else
            _waitCueDue = true;
        // The first tick comes 42 s into the wait, 12 plus 30. Ticks that fall in another state
        // are skipped, not saved up.
        _tickTimer = _clock.repeating(kWaitTickMs, this, [this] {
            if (!_ended && state() == VoiceChatState::waitingBot)
                _emit(PlayCue{VoiceCue::tick});
        });
    });
}

void VoiceChatSession::_cancelWait()
{
    _cancel(_waitTimer);
    _cancel(_tickTimer);
    _waitCueDue = false;
    _waitingSince.reset();
}

// Network, microphone, idle end.

void VoiceChatSession::_networkLost()
{
    if (_offline)
        return;
    // Set before the steps below, because _finishSentence turns the microphone off only when it
    // sees _offline.
    _offline = true;
    _notice = VoiceChatNotice::offline;
    _holdReading();
    if (_joinWait) {
        _finishSentence();
    } else if (_capturing) {
        // A sentence in progress gets up to 15 s to end by itself before it is finished as it
        // stands; NetworkBack cancels this limit.
        _cancel(_offlineTimer);
        _offlineTimer = _after(kOfflineSendMs, [this] {
            _offlineTimer = 0;
            if (_ended || !_capturing)
                return;
            _finishSentence();
            _refresh();
        });
    } else {
        _mic(false);
    }
}

// Emits only on a change, so callers may ask for the same state repeatedly without sending
// StartMic or StopMic twice.
void VoiceChatSession::_mic(bool on)
{
    if (on == _micOn)
        return;
    _micOn = on;
    if (on)
        _emit(StartMic{});
    else
        _emit(StopMic{});
}

// Activity only updates _lastActive and leaves the timer alone; the check works out what is left
// and arms itself again. With the last activity at minute 15, the check at minute 20 waits 15
// more.
void VoiceChatSession::_idleCheck()
{
    _idleTimer = 0;
    if (_ended)
        return;
    // A long capture or reading in progress counts as activity at the moment of the check.
    if (_capturing || _current)
        _active();
    const qint64 remaining = kIdleEndMs - (_clock.nowMs() - _lastActive);
    if (remaining > 0) {
        _idleTimer = _after(remaining, [this] { _idleCheck(); });
        return;
    }
    _emit(IdleEnded{});
    _end();
}

void VoiceChatSession::_end()
{
    // These commands depend on _current and _capturing, so they go out before the flags are
    // cleared.
    if (_current)
        _emit(StopSpeaking{});
    if (_capturing)
        _emit(DiscardClip{});
    _mic(false);
    _current.reset();
    _heldDone.reset();
    _mayJoin = false;
    _joinWait = false;
    _bargedIn = false;
    _capturing = false;
    _queue.clear();
    _cancelEdits();
    _cancelWait();
    for (TimerId *t : {&_utteranceTimer, &_joinTimer, &_offlineTimer, &_idleTimer})
        _cancel(*t);
    // Set before the last _refresh, which then publishes the ended state; from here on handle()
    // ignores events.
    _ended = true;
    _refresh();
}

} // namespace doz
