#pragma once

// The conversation screen of one chat. For now it shows the chat's name, a scrolling body and a
// text field; the message list, header actions and composer take its place later. It keeps its
// own state (scroll position, typed text), so the home moves this very object between a narrow
// route and the wide pane instead of making a new one.

#include <QWidget>

#include <functional>

class QLabel;
class QLineEdit;
class QScrollArea;

namespace doz {

class AppState;

class ChatScreen : public QWidget {
    Q_OBJECT
public:
    // embedded: shown in the wide pane (no back button); onGone: the chat went away (the pane
    // clears its selection); onOpen: opens another chat on top (narrow routes).
    ChatScreen(AppState &state, qint64 chatId, bool embedded, std::function<void()> onGone = {},
               std::function<void(qint64)> onOpen = {}, QWidget *parent = nullptr);

    qint64 chatId() const { return _chatId; }
    bool embedded() const { return _embedded; }
    // Moving between a route and the pane changes only these.
    void setEmbedded(bool embedded, std::function<void()> onGone);

    // Opens another chat on top of this one through the open callback.
    void openOther(qint64 chatId);

    QScrollArea *scroller() const { return _scroller; }
    QLineEdit *composer() const { return _composer; }

private:
    void refreshTitle();

    AppState &_state;
    qint64 _chatId;
    bool _embedded;
    std::function<void()> _onGone;
    std::function<void(qint64)> _onOpen;
    QLabel *_title;
    QScrollArea *_scroller;
    QLineEdit *_composer;
};

} // namespace doz
