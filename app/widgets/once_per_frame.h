#pragma once

// A step asked for many times within one frame runs once, after it: a burst of row changes (a
// catch-up, a chat list refresh) rebuilds a list once.
//
//   auto *rows = new OncePerFrame(this);
//   connect(rows, &OncePerFrame::due, this, &ChatListSection::changed);
//   connect(&state.chatsState(), &ChatsState::summaryChanged, rows, &OncePerFrame::ask);

#include <QObject>

namespace doz {

class OncePerFrame : public QObject {
    Q_OBJECT
public:
    explicit OncePerFrame(QObject *parent) : QObject(parent) {}
    void ask();

signals:
    void due();

private:
    bool _asked = false;
};

} // namespace doz
