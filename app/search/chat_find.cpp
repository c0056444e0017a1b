/*
 * Holds a find's query and its folded words, and tells listeners through changed() until the find
 * is closed.
 */
#include "search/chat_find.h"

#include "search/fold.h"

namespace doz {

ChatFindController::ChatFindController(AppState &state, qint64 chatId,
                                       std::function<QCoro::Task<bool>(qint64 messageId)> jump,
                                       std::function<void(const QString &text)> notice, QObject *parent)
    : QObject(parent), _state(state), _chatId(chatId), _jump(std::move(jump)), _notice(std::move(notice))
{
}

ChatFindController::~ChatFindController() = default;

void ChatFindController::setQuery(const QString &text)
{
    // The raw text is compared, so going from "da" to "DA" still emits although the words stay
    // equal.
    if (_closed || text == _query)
        return;
    _query = text;
    _words = foldWords(text);
    emit changed();
}

void ChatFindController::close()
{
    _closed = true;
}

void ChatFindController::dispose()
{
    close();
    // Cuts off every listener of changed() at once; the object itself goes later, from the event
    // loop.
    disconnect(this, &ChatFindController::changed, nullptr, nullptr);
    deleteLater();
}

} // namespace doz
