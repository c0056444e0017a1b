/*
 * Turns one pointer gesture into calls on the voice session. The start point is the gesture's
 * state: press sets it, and locking, cancelling, releasing or losing the pointer clears it, so
 * later events of that gesture do nothing. The session is asked as well, since its recording can
 * end or change chats by itself.
 */
#include "conversation/ui/hold_to_record.h"

#include "base/detach.h"
#include "parts/ui/composer_voice.h"
#include "engine/clock.h"
#include "l10n/l10n.h"

#include <QPointer>

#include <utility>

namespace doz {

HoldToRecord::HoldToRecord(ComposerVoice &voice, qint64 chatId, Actions actions, QObject *parent)
    : QObject(parent), _voice(voice), _chatId(chatId), _actions(std::move(actions)),
      _hintTimer(std::make_unique<Timer>())
{
}

HoldToRecord::~HoldToRecord() = default;

bool HoldToRecord::_mine() const
{
    return _voice.recordingChat() == _chatId && _voice.phase() == RecPhase::holding;
}

QCoro::Task<> HoldToRecord::press(QPointF at)
{
    QPointer<HoldToRecord> self(this);
    _setHint(std::nullopt);
    _from = at;
    const bool started = co_await _voice.start(_chatId, false);
    if (self && !started)
        _from.reset();
}

void HoldToRecord::move(QPointF at, qreal width)
{
    if (!_from || !_mine())
        return;
    const QPointF moved = at - *_from;
    // From y 300, reaching 236 is a lift of 64 and locks. This is tested before the leftward drag,
    // so a diagonal move that meets both locks.
    if (-moved.y() >= kLockLift) {
        _from.reset();
        _voice.lock();
        return;
    }
    if (-moved.x() > width / 2) {
        _from.reset();
        if (_actions.cancel)
            detach(_actions.cancel(), "hold cancel");
    }
}

QCoro::Task<> HoldToRecord::release()
{
    if (!_from)
        co_return;
    _from.reset();
    if (!_mine())
        co_return;
    QPointer<HoldToRecord> self(this);
    const bool dropped = co_await _voice.releasedEarly();
    if (!self)
        co_return;
    if (dropped) {
        _setHint(tr("Giữ để ghi âm, thả để gửi"));
        _hintTimer->start(kHintMs, [this] { _setHint(std::nullopt); });
        co_return;
    }
    if (_actions.send)
        co_await _actions.send();
}

void HoldToRecord::pointerCancelled()
{
    if (!_from)
        return;
    _from.reset();
    if (_mine())
        _voice.stopToReview();
}

void HoldToRecord::_setHint(std::optional<QString> hint)
{
    if (hint == _hint)
        return;
    // Stops the pending timer, which could otherwise wipe a later hint too soon.
    if (!hint)
        _hintTimer->cancel();
    _hint = std::move(hint);
    emit hintChanged();
}

} // namespace doz
