#include "conversation/ui/chat_screen.h"

#include "appearance/doz_palette.h"
#include "l10n/l10n.h"
#include "models/chat_summary.h"
#include "state/chat_list_state.h"
#include "state/chats_state.h"
#include "state/session_data.h"
#include "state/state.h"
#include "widgets/controls/buttons.h"

#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QVBoxLayout>

namespace doz {

namespace {

// The chat's name as the state knows it; the id while it has no record.
QString chatName(const AppState &state, qint64 chatId)
{
    if (state.chatList().isSaved(chatId))
        return doz::tr("Đã lưu");
    for (const ChatSummary &summary : state.chatsState().chats()) {
        if (summary.chat.id == chatId)
            return summary.chat.name();
    }
    const auto bot = state.sessionData().chats.bots.constFind(chatId);
    if (bot != state.sessionData().chats.bots.cend())
        return bot->name();
    return QString::number(chatId);
}

} // namespace

ChatScreen::ChatScreen(AppState &state, qint64 chatId, bool embedded, std::function<void()> onGone,
                       std::function<void(qint64)> onOpen, QWidget *parent)
    : QWidget(parent), _state(state), _chatId(chatId), _embedded(embedded), _onGone(std::move(onGone)),
      _onOpen(std::move(onOpen))
{
    setObjectName(QStringLiteral("chat-screen-%1").arg(chatId));
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Base);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(16, 12, 16, 12);
    column->setSpacing(8);

    _title = new QLabel(this);
    _title->setObjectName(QStringLiteral("chat-title"));
    QFont font = _title->font();
    font.setPixelSize(17);
    font.setWeight(QFont::DemiBold);
    _title->setFont(font);
    followPaletteRole(_title, &DozPalette::text);
    column->addWidget(_title);

    _scroller = new QScrollArea(this);
    _scroller->setObjectName(QStringLiteral("chat-scroller"));
    _scroller->setFrameShape(QFrame::NoFrame);
    _scroller->setWidgetResizable(true);
    auto *body = new QLabel; // the message list takes this place
    body->setAlignment(Qt::AlignHCenter | Qt::AlignBottom);
    body->setMinimumHeight(2000); // room to scroll, so the screen's place can be kept
    followPaletteRole(body, &DozPalette::muted);
    _scroller->setWidget(body);
    column->addWidget(_scroller, 1);

    _composer = new QLineEdit(this);
    _composer->setObjectName(QStringLiteral("chat-composer"));
    _composer->setPlaceholderText(doz::tr("Nhắn tin"));
    column->addWidget(_composer);

    refreshTitle();
    connect(&_state, &AppState::changed, this, &ChatScreen::refreshTitle);
}

void ChatScreen::setEmbedded(bool embedded, std::function<void()> onGone)
{
    _embedded = embedded;
    _onGone = std::move(onGone);
}

void ChatScreen::openOther(qint64 chatId)
{
    if (_onOpen)
        _onOpen(chatId);
}

void ChatScreen::refreshTitle()
{
    _title->setText(chatName(_state, _chatId));
}

} // namespace doz
