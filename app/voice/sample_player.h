#pragma once

// The small player with which the voice picker lets the user hear a voice's sample: one remote
// address with its request headers, on the chosen speaker, independent of the voice player.

// Qt first: moc reads this header.
#include <QObject>

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QUrl>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

namespace doz {

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

class SamplePlayer : public QObject {
    Q_OBJECT
public:
    explicit SamplePlayer(QObject *parent = nullptr);
    ~SamplePlayer() override;

    // Stops any sample, then plays this one. Completes when the sample ends or is ended by a stop or
    // a later play; fails (AudioEngineError) with the player's "Failed to open …" text, or "timeout"
    // when nothing has played within 15 seconds.
    virtual QCoro::Task<> play(QUrl address, HeaderList headers) = 0;
    // Ends the pending sample normally and stops; on an idle player it does nothing.
    virtual QCoro::Task<> stop() = 0;
    // Ends the player for good.
    virtual QCoro::Task<> dispose() = 0;

    // The played fraction 0 … 1; back to 0 whenever a sample ends.
    double progress() const { return _progress; }

signals:
    void progressChanged(double progress);

protected:
    void setProgress(double progress);

private:
    double _progress = 0.0;
};

// Makes a sample player. By default it cannot play: every play fails with "no audio engine".
std::unique_ptr<SamplePlayer> makeSamplePlayer();
// Puts another maker in place (an empty function restores the default).
void setSamplePlayerFactory(std::function<std::unique_ptr<SamplePlayer>()> factory);

} // namespace doz
