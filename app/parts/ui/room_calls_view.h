#pragma once

// The group call rooms as the room feature serves them to the chat list and the conversation.

#include <QObject>

namespace doz {

// The group call rooms the views mark as live, as the room feature serves them.
class RoomCallsView : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // The group chat has a room with a session.
    virtual bool live(qint64 chatId) const = 0;

signals:
    void changed();
};

} // namespace doz
