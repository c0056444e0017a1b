#pragma once

// In-chat find: the words typed into a conversation's find field, the hits found for them and the
// current one. The conversation makes one controller when find opens, listens to it, and disposes
// it when find closes or the screen goes.
//
// For now it keeps the query and its words; searching the chat on its servers, stepping through
// the hits and the notes join it with the find feature, behind the same fields.

#include "search/search_page.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

class AppState;

class ChatFindController : public QObject {
    Q_OBJECT
public:
    // jump: shows a message in the conversation (true when it could); notice: a text to toast.
    ChatFindController(AppState &state, qint64 chatId, std::function<QCoro::Task<bool>(qint64 messageId)> jump,
                       std::function<void(const QString &text)> notice, QObject *parent = nullptr);
    ~ChatFindController() override;

    qint64 chatId() const { return _chatId; }
    const QString &query() const { return _query; }
    // The folded words of the query.
    const QStringList &words() const { return _words; }
    // The hits, newest first, and the current one's place among them.
    const QList<SearchHit> &hits() const { return _hits; }
    int index() const { return _index; }
    std::optional<qint64> currentId() const { return _currentId; }
    bool closed() const { return _closed; }

    // Every change of the find field.
    void setQuery(const QString &text);
    // Ends the find: everything after is ignored.
    void close();
    // close, then the controller goes (later, so a listener being told may still read it).
    void dispose();

signals:
    void changed();

private:
    AppState &_state;
    const qint64 _chatId;
    std::function<QCoro::Task<bool>(qint64)> _jump;
    std::function<void(const QString &)> _notice;
    QString _query;
    QStringList _words;
    QList<SearchHit> _hits;
    int _index = 0;
    std::optional<qint64> _currentId;
    bool _closed = false;
};

} // namespace doz
