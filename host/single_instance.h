#pragma once

#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;

namespace doz::host {

// One running program per user: a later launch hands "reopen" to the running
// one and ends. The meeting point is a local socket in a folder only this user
// can enter.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Role { Primary, HandedOver, Failed };

    // socketPath empty: the user's runtime folder.
    explicit SingleInstance(QString socketPath = {}, QObject *parent = nullptr);
    ~SingleInstance() override;

    // Hands "reopen" to a running instance, or becomes the running one.
    Role claim();

    static QString defaultSocketPath();
    const QString &socketPath() const { return _path; }

signals:
    // On the primary: a later launch asked for the window.
    void reopenRequested();

private:
    void readFrom(QLocalSocket *socket);

    QString _path;
    QLocalServer *_server = nullptr;
};

} // namespace doz::host
