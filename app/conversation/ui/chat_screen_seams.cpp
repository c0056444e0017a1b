#include "conversation/ui/chat_screen_seams.h"

#include "models/chat_message.h"
#include "state/session_data.h"
#include "state/state.h"

#include <QScrollBar>

namespace doz::chat_seams {

PlainMessageList::PlainMessageList(QWidget *parent) : QListWidget(parent)
{
    setObjectName(QStringLiteral("chat-scroller"));
    setFrameShape(QFrame::NoFrame);
    setWordWrap(true);
    setSelectionMode(QAbstractItemView::NoSelection);
    setFocusPolicy(Qt::NoFocus);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setViewportMargins(12, 12, 12, 8); // the message list's padding
    setSpacing(3);
    setAttribute(Qt::WA_TranslucentBackground);
    viewport()->setAutoFillBackground(false);
}

void PlainMessageList::setMessages(const QList<ChatMessage> &messages)
{
    QList<qint64> ids;
    ids.reserve(messages.size());
    for (const ChatMessage &message : messages)
        ids.append(message.id);
    if (ids == _ids && count() == messages.size()) {
        // Same messages: only their texts may have changed (an edit), the place stays.
        for (int i = 0; i < messages.size(); ++i)
            item(i)->setText(messages[i].text);
        return;
    }
    QScrollBar *bar = verticalScrollBar();
    const bool atEnd = _ids.isEmpty() || bar->value() >= bar->maximum();
    const int kept = bar->value();
    _ids = std::move(ids);
    clear();
    for (const ChatMessage &message : messages) {
        auto *row = new QListWidgetItem(message.text, this);
        // The other side's messages on the left, the user's own on the right.
        row->setTextAlignment(message.fromBot ? Qt::AlignLeft | Qt::AlignVCenter : Qt::AlignRight | Qt::AlignVCenter);
        row->setData(Qt::UserRole, message.id);
    }
    doItemsLayout();
    if (atEnd)
        scrollToBottom();
    else
        bar->setValue(kept);
}

QString draftFor(const AppState &state, qint64 chatId)
{
    const auto &owed = state.sessionData().prefs._owedDrafts;
    const auto found = owed.constFind(chatId);
    if (found != owed.cend())
        return found->second;
    return state.sessionData().prefs._prefs.drafts.value(chatId);
}

bool clearRunning(const AppState &state, qint64 chatId)
{
    return state.sessionData().lists._pendingClears.contains(chatId);
}

} // namespace doz::chat_seams
