// Steps that the chat lists and the history window ask of parts of the client not bound yet: the
// pin bar, playback of deleted messages and a person's profile; the staged sends come from the sending concern. Each
// does the least for now and notes that it was asked.

#include "state/chats_state.h"

#include "models/chat_message.h"
#include "state/sends_state.h"
#include "state/session_data.h"
#include "state/state.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QSet>

namespace doz {

QCoro::Task<> ChatsState::loadPinBar(qint64 chatId)
{
    listSeamCalls.append(QStringLiteral("loadPinBar %1").arg(chatId));
    const int asked = _ask(pinAsks, chatId);
    if (!_fetchPinBar)
        co_return;
    auto check = _app.guard();
    std::optional<QJsonObject> bar;
    try {
        auto fetch = _fetchPinBar(chatId);
        bar = co_await fetch;
    } catch (...) {
        if (check && pinAsks.value(chatId) == asked)
            _app._session().pins.failed.insert(chatId);
        co_return;
    }
    if (check && bar)
        _tookPinBar(chatId, asked, *bar);
}

void ChatsState::_tookPinBar(qint64 chatId, int asked, const QJsonObject &bar)
{
    if (pinAsks.value(chatId) != asked)
        return;
    PinsFields &pins = _app._session().pins;
    const QJsonObject chatPins = bar.value(QLatin1String("pins")).toObject();
    pins.snapshots.insert(chatId, chatPins);
    pins.failed.remove(chatId);
    if (chatPins.value(QLatin1String("pins")).toArray().isEmpty())
        pins.none.insert(chatId);
    else
        pins.none.remove(chatId);
    _app.notifyListeners();
}

void ChatsState::_dropInUse(qint64 chatId, const QSet<qint64> &)
{
    listSeamCalls.append(QStringLiteral("dropInUse %1").arg(chatId));
}

bool ChatsState::_hasPinSnapshot(qint64 chatId) const
{
    return _app.sessionData().pins.snapshots.contains(chatId);
}

bool ChatsState::_pinsHidden(qint64) const
{
    return false;
}

void ChatsState::_refreshPerson(qint64 chatId)
{
    listSeamCalls.append(QStringLiteral("refreshPerson %1").arg(chatId));
}

QList<ChatMessage> ChatsState::_stagedSends(qint64 chatId) const
{
    return _app.sends()._stagedOf(chatId);
}

} // namespace doz
