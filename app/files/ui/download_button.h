#pragma once

// The small marks of a chat file's download state. DownloadButton is the round control laid over
// video pictures: it starts the download, shows its progress as a ring with a percentage, asks
// before it cancels a large download, and shows a check mark for 2 seconds after a download ended.
// It follows the file's progress holder, so it shows every download of the file, whoever started
// it. The file rows paint their 28-pixel mark with paintDownloadRing: a file icon while nothing
// downloads, a ring while a download waits or runs.

// Qt first: moc reads this header.
#include <QWidget>

#include "engine/clock.h"
#include "files/download_progress.h"

#include <QColor>
#include <QMetaObject>
#include <QFont>
#include <QPointer>
#include <QRectF>

#include <memory>
#include <optional>

class QPainter;

namespace doz {

template<typename T>
class ValueNotifier;
class PacedLoop;
class PacedLoopBuilder;

class DownloadButton : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSide = 36;
    static constexpr qint64 kConfirmAboveBytes = 52'428'800; // 50 MiB
    static constexpr qint64 kDoneMarkMs = 2'000;

    DownloadButton(ValueNotifier<DownloadProgress> *progress, qint64 size, QWidget *parent = nullptr);
    ~DownloadButton() override;

    // Another holder: the phase watch starts afresh.
    void setProgress(ValueNotifier<DownloadProgress> *progress);
    void setSize(qint64 size) { _size = size; }

    bool active() const;
    bool waiting() const;
    // The percentage shown in the ring ("37%"); empty while none is shown.
    QString percentText() const;
    // "Huỷ tải" while active, "Tải xuống" otherwise.
    QString label() const;
    bool showsCheck() const { return _justDone && !active(); }
    bool confirming() const { return _confirming; }
    // What a tap does (tests call it as a click would).
    void tap();

    QSize sizeHint() const override { return {kSide, kSide}; }

signals:
    void downloadAsked();
    // A tap while the download runs (after the user agreed, for a large file).
    void cancelAsked();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    std::optional<DownloadPhase> _phase() const;
    void _watch();
    void _refresh();
    void _stopTimer();

    QPointer<ValueNotifier<DownloadProgress>> _progress;
    QMetaObject::Connection _link;
    qint64 _size;
    std::optional<DownloadPhase> _lastPhase;
    bool _justDone = false;
    TimerId _timer = 0;
    bool _confirming = false;
    bool _pressed = false;
    std::unique_ptr<PacedLoopBuilder> _spin;
};

// The loop that turns the endless rings.
PacedLoop &downloadSpin();

// The two marks drawn into a box without a widget, for views that paint them themselves: the
// button's look (progress: the file's current one, none when nothing is known; check: the done mark)
// and the ring's look.
void paintDownloadButton(QPainter &painter, const QRectF &box, const std::optional<DownloadProgress> &progress,
                         bool check, const QFont &font);
void paintDownloadRing(QPainter &painter, const QRectF &box, const std::optional<DownloadProgress> &progress,
                       const QColor &colour);

} // namespace doz
