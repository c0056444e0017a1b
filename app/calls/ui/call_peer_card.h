#pragma once

// The card of a person in the calls section (the wide pane, or a panel from the calls tab): the
// avatar, name and user name, the message, call and (later) video actions, and the recent calls
// with the person from the call history the tab loaded, at most ten; it follows that history.
//
// Keys: "call-peer-card" (its scroll area), "call-peer-name", "call-peer-message",
// "call-peer-call", "call-peer-video", "call-recent-<call id>".

#include "models/chat_summary.h"

#include <QWidget>

#include <functional>

class QVBoxLayout;

namespace doz {

class AppState;

class CallPeerCard : public QWidget {
    Q_OBJECT
public:
    static constexpr int kRecent = 10;

    CallPeerCard(AppState &state, BotInfo partner, std::function<void()> onMessage, QWidget *parent = nullptr);

    void setMessageAction(std::function<void()> onMessage) { _onMessage = std::move(onMessage); }
    const BotInfo &partner() const { return _partner; }

private:
    void _rebuild();

    AppState &_state;
    BotInfo _partner;
    std::function<void()> _onMessage;
    QWidget *_recent = nullptr;
    QVBoxLayout *_recentRows = nullptr;
};

} // namespace doz
