#pragma once

#include <QObject>

class QSocketNotifier;

namespace doz::host {

// Turns SIGTERM and SIGINT into a quit request on the event loop (the handler
// itself only writes a byte to a pipe, which is all a signal handler may safely
// do).
class QuitSignals : public QObject {
    Q_OBJECT
public:
    explicit QuitSignals(QObject *parent = nullptr);
    ~QuitSignals() override;

signals:
    void quitRequested();

private:
    QSocketNotifier *_notifier = nullptr;
};

} // namespace doz::host
