#pragma once

// The waveform of a voice message's bubble: 100 rounded bars, the played part strong and the rest
// faded.

#include <QColor>
#include <QList>

#include <functional>
#include <memory>

class QPainter;
class QRectF;

namespace doz {

// Fits levels of any length (0..31 each) to exactly 100 columns; no levels give 100 zeros.
QList<int> waveColumnLevels(const QList<int> &levels);

class WaveformPainter {
public:
    static constexpr int kColumns = 100;
    // The played fraction of the message, read at paint time.
    using Played = std::shared_ptr<const std::function<double()>>;

    WaveformPainter(QList<int> columns, Played played, QColor playedColour, QColor restColour);

    void paint(QPainter &painter, const QRectF &area) const;
    // Whether a painter replacing `old` draws anything else: other columns, colours, or another
    // played callback.
    bool shouldRepaint(const WaveformPainter &old) const;

    const QList<int> &columns() const { return _columns; }

private:
    QList<int> _columns;
    Played _played;
    QColor _playedColour;
    QColor _restColour;
};

} // namespace doz
