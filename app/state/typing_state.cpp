// Typing and activity: the other side's indications from "typing" events with their 1 s sweep,
// and the account's own activity in person chats, announced on the home live socket.

#include "state/typing_state.h"

#include "api/api.h"
#include "models/json_read.h"
#include "api/live_socket.h"
#include "state/origins_state.h"
#include "state/session.h"
#include "state/state.h"

#include <QJsonValue>
#include <QPointer>

namespace doz {

namespace {

const QString kCancel = QStringLiteral("cancel");

// A text key: "" when absent or null, else it must be a text.
QString textKey(const QJsonObject &frame, const char *key)
{
    return json::defaultedText(frame, key, QString());
}

} // namespace

TypingState::TypingState(AppState &app) : StateConcern(app) {}

// Missing entries have a meaning for the readers below: no status reads as "", no start time as
// none, and no turn entry as a running turn.
struct TypingState::Fields {
    QHash<qint64, QString> _workStatus;
    QHash<qint64, QDateTime> _workingSince;
    QHash<qint64, QList<WorkJob>> _workJobs;
    QHash<qint64, bool> _turnRunning;
};

TypingState::Fields &TypingState::_s()
{
    return _app.current().part<Fields>();
}

const TypingState::Fields &TypingState::_s() const
{
    return _app.current().part<Fields>();
}

QDateTime TypingState::_now() const
{
    return _app._clock();
}

bool TypingState::isTyping(qint64 chatId) const
{
    const auto until = _typingUntil.constFind(chatId);
    // Compares with the clock instead of trusting the sweep, so an indication ends on time even
    // while its entry still waits to be erased.
    return until != _typingUntil.cend() && *until > _now();
}

QString TypingState::typingKind(qint64 chatId) const
{
    // Expiry and cancel leave the kind in place, so it can describe an indication that is over;
    // isTyping tells whether it still shows.
    return _typingKind.value(chatId, QStringLiteral("typing"));
}

QString TypingState::workStatus(qint64 chatId) const
{
    return _s()._workStatus.value(chatId);
}

std::optional<QDateTime> TypingState::workingSince(qint64 chatId) const
{
    const auto since = _s()._workingSince.constFind(chatId);
    if (since == _s()._workingSince.cend())
        return std::nullopt;
    return *since;
}

QList<WorkJob> TypingState::workJobs(qint64 chatId) const
{
    return _s()._workJobs.value(chatId);
}

bool TypingState::turnRunning(qint64 chatId) const
{
    // True by default: a chat without live jobs has no entry, and its turn counts as running.
    return _s()._turnRunning.value(chatId, true);
}

// --- The other side ----------------------------------------------------------------------------

void TypingState::onTyping(const QJsonObject &frame)
{
    const qint64 chat = json::strictInt(frame, "bot_id");
    const QString action = json::defaultedText(frame, "action", QStringLiteral("typing"));
    // A person's frame takes the short path: it has no work to record and moves the tick instead
    // of notifying the whole state.
    if (frame.value(QLatin1String("kind")) == QJsonValue(QStringLiteral("person"))) {
        _personTyping(chat, action);
        return;
    }
    // Each event sets the end anew. One at 0 s shows until 6 s; another at 4 s moves that to 10 s.
    _typingUntil.insert(chat, _now().addMSecs(kTypingShowsMs));
    _scheduleTypingSweep();
    _typingKind.insert(chat, action);

    const QString name = textKey(frame, "from_name");
    const QString status = textKey(frame, "status");
    // A name "A" with the status "reading" gives "A · reading". If one of them is empty the other
    // stands alone without the separator, and if both are, "" is stored.
    if (name.isEmpty())
        _s()._workStatus.insert(chat, status);
    else if (status.isEmpty())
        _s()._workStatus.insert(chat, name);
    else
        _s()._workStatus.insert(chat, name + QStringLiteral(" · ") + status);

    // A start time outside the range of a time counts as none.
    _s()._workingSince.remove(chat);
    // The previous start time is removed first, so a frame without a usable one clears it instead
    // of leaving a stale time.
    if (const std::optional<qint64> started = json::intOrNone(frame.value(QLatin1String("started_at")))) {
        if (const std::optional<QDateTime> since = json::timeFromSeconds(*started))
            _s()._workingSince.insert(chat, since->toLocalTime());
    }

    const QList<WorkJob> jobs = WorkJob::listFrom(frame.value(QLatin1String("jobs")));
    if (!jobs.isEmpty()) {
        _s()._workJobs.insert(chat, jobs);
        // Only a literal false means the turn has ended; a missing or null key counts as running.
        _s()._turnRunning.insert(chat, frame.value(QLatin1String("turn")) != QJsonValue(false));
    } else {
        // Both go together, so turnRunning falls back to true once the jobs are gone.
        _s()._workJobs.remove(chat);
        _s()._turnRunning.remove(chat);
    }
    emit workChanged(chat);
    _app.notifyListeners();
}

void TypingState::_personTyping(qint64 chatId, const QString &action)
{
    if (action == kCancel) {
        // A cancel for a person who was not shown as typing changes nothing, so no listener is
        // woken.
        if (_typingUntil.remove(chatId) == 0)
            return;
    } else {
        _typingUntil.insert(chatId, _now().addMSecs(kTypingShowsMs));
        _typingKind.insert(chatId, action);
    }
    _scheduleTypingSweep();
    // Only the rows showing the person listen to this; the whole state is not rebuilt for it.
    ValueNotifier<int> &tick = _app.origins().typingChanged;
    tick.setValue(tick.value() + 1);
}

void TypingState::_typingEnded(qint64 chatId)
{
    _typingUntil.remove(chatId);
    // If that was the last entry, this stops the sweep.
    _scheduleTypingSweep();
}

void TypingState::_scheduleTypingSweep()
{
    Timer &sweep = _app.origins().typingSweep();
    if (_app.origins().homeSocket() && !_typingUntil.isEmpty()) {
        // A running sweep keeps its beat. Restarting it on each event would push the next tick
        // back, and frequent events could hold it off altogether.
        if (!sweep.isActive())
            sweep.startRepeating(kSweepMs, [this] { _sweep(); });
        return;
    }
    sweep.cancel();
}

void TypingState::_sweep()
{
    const QDateTime now = _now();
    QList<qint64> ended;
    for (auto it = _typingUntil.begin(); it != _typingUntil.end();) {
        // An entry whose end equals now stays until the next tick, though isTyping already reports
        // false for it.
        if (*it < now) {
            ended.append(it.key());
            it = _typingUntil.erase(it);
        } else {
            ++it;
        }
    }
    // Comes after the erasing, so a sweep that emptied the table stops its own timer.
    _scheduleTypingSweep();
    if (ended.isEmpty())
        return;
    for (qint64 chat : std::as_const(ended)) {
        // One ended chat that is not a person's is enough for the whole-state signal, and the tick
        // is then left alone. It moves only when all the ended chats are persons'.
        if (!_app.api->isPerson(chat)) {
            _app.notifyListeners();
            return;
        }
    }
    ValueNotifier<int> &tick = _app.origins().typingChanged;
    tick.setValue(tick.value() + 1);
}

// --- The account's own activity ----------------------------------------------------------------

void TypingState::noteTyping(qint64 chatId, const QString &action)
{
    if (!_app.api->isPerson(chatId))
        return;
    const QDateTime now = _now();
    if (action == kCancel) {
        const auto announced = _announcedAt.constFind(chatId);
        // Nothing was announced, so there is nothing to take back and no frame goes out.
        if (announced == _announcedAt.cend())
            return;
        // Copied before the erase, which ends the iterator. With an announcement at 0 s, a cancel
        // at 5 s is sent, while one at 6 s just clears the records.
        const QDateTime at = *announced;
        _announcedAt.erase(announced);
        _announcedAction.remove(chatId);
        // The other side has stopped showing it by itself.
        if (at.msecsTo(now) >= kTypingShowsMs)
            return;
    } else {
        const auto announced = _announcedAt.constFind(chatId);
        if (announced != _announcedAt.cend()) {
            // After "typing" at 0 s, "typing" again at 3 s is dropped and at 4 s passes; a
            // different action passes from 2 s on.
            const qint64 limit = _announcedAction.value(chatId) == action ? kRepeatSameMs : kRepeatOtherMs;
            if (announced->msecsTo(now) < limit)
                return;
        }
        // This record outlives a cancel, so an activity begun right after one still waits until 2
        // s have passed since the cancel frame. Cancels themselves are not held to the spacing.
        const auto last = _lastFrame.constFind(chatId);
        if (last != _lastFrame.cend() && last->msecsTo(now) < kFrameSpacingMs)
            return;
        _announcedAt.insert(chatId, now);
        _announcedAction.insert(chatId, action);
    }
    _lastFrame.insert(chatId, now);
    if (LiveSocket *socket = _app.origins().homeSocket()) {
        socket->send(QJsonObject{{QStringLiteral("type"), QStringLiteral("typing")},
                                 {QStringLiteral("chat_id"), chatId},
                                 {QStringLiteral("action"), action}});
    }
}

void TypingState::forgetNotice(qint64 chatId)
{
    _announcedAt.remove(chatId);
    _announcedAction.remove(chatId);
    // Must go as well, or the frame spacing would still hold back the next announcement for up to
    // 2 s.
    _lastFrame.remove(chatId);
}

std::function<void()> TypingState::personActivity(qint64 chatId, const QString &action)
{
    if (!_app.api->isPerson(chatId))
        return [] {};
    // The token tells apart two runs of the same action in one chat, so ending one leaves the
    // other.
    const quint64 token = ++_activityTokens;
    std::shared_ptr<Activities> &list = _activities[chatId];
    if (!list)
        list = std::make_shared<Activities>();
    list->append({token, action});
    noteTyping(chatId, action);
    if (_activityTimers.find(chatId) == _activityTimers.end()) {
        auto timer = std::make_unique<Timer>();
        // Offers the newest activity every second and leaves the rate to noteTyping, which lets an
        // unchanged one through after 4 s. An offer dropped by the limits is thus made up for by a
        // later one.
        timer->startRepeating(kActivityRepeatMs, [this, chatId] {
            const std::shared_ptr<Activities> running = _activities.value(chatId);
            if (running && !running->isEmpty())
                noteTyping(chatId, running->last().second);
        });
        _activityTimers.emplace(chatId, std::move(timer));
    }
    // Holds the state and the list weakly, so a late call finds them gone and does nothing. The
    // flag is shared because copies of a std::function must count as one ending.
    return [app = QPointer<AppState>(&_app), chatId, token, list = std::weak_ptr<Activities>(list),
            ended = std::make_shared<bool>(false)] {
        if (*ended || !app)
            return;
        *ended = true;
        TypingState &typing = app->typing();
        const std::shared_ptr<Activities> own = list.lock();
        if (!own)
            return;
        own->removeIf([token](const std::pair<quint64, QString> &entry) { return entry.first == token; });
        // Another activity still runs in this chat: the newest one left is announced in place of a
        // cancel, and the timer goes on.
        if (!own->isEmpty()) {
            typing.noteTyping(chatId, own->last().second);
            return;
        }
        if (typing._activities.value(chatId) == own)
            typing._activities.remove(chatId);
        typing._activityTimers.erase(chatId);
        typing.noteTyping(chatId, kCancel);
    };
}

} // namespace doz
