#pragma once

// The latest avatar key the client has seen for each account (a person's or bot's id, a group's
// chat id) since the last sign-in. Nothing of it is stored; the sign-out teardown clears it.

#include <QHash>
#include <QObject>
#include <QString>

namespace doz {

class AvatarBook : public QObject {
    Q_OBJECT
public:
    // The one book of the process, made on first use.
    static AvatarBook &instance();

    // Records the key; listeners hear of it only when it differs from the key held (or none was).
    void learn(qint64 id, const QString &key);
    // The key held for the id, else the fallback.
    QString of(qint64 id, const QString &fallback = {}) const;
    // Empties the book; an empty book stays silent.
    void clear();

signals:
    // The key of this id changed: only views of that id need to redraw.
    void learned(qint64 id);
    // Every key is gone.
    void cleared();

private:
    AvatarBook() = default;
    QHash<qint64, QString> _keys;
};

} // namespace doz
