/*
 * Draws a voice message's waveform as rounded bars centred on the middle line. waveColumnLevels
 * first fits the levels to the fixed number of columns, and paint then draws a played and an
 * unplayed run. The played fraction comes from a callback asked on each paint, so progress needs a
 * repaint but no new painter.
 */
#include "voice/ui/waveform_painter.h"

#include <QPainter>
#include <QRectF>

#include <algorithm>
#include <cmath>
#include <tuple>

namespace doz {

namespace {

constexpr double kTopLevel = 31;
constexpr double kLowestBar = 2;
constexpr double kRestFade = 0.4;

} // namespace

QList<int> waveColumnLevels(const QList<int> &levels)
{
    QList<int> columns(WaveformPainter::kColumns, 0);
    const qsizetype n = levels.size();
    if (n == 0)
        return columns;
    // Picks one level per column without averaging: 50 levels give columns 0 and 1 both level 0,
    // while 200 levels use every second one.
    for (int i = 0; i < WaveformPainter::kColumns; ++i)
        columns[i] = levels[std::clamp<qsizetype>(i * n / WaveformPainter::kColumns, 0, n - 1)];
    return columns;
}

WaveformPainter::WaveformPainter(QList<int> columns, Played played, QColor playedColour, QColor restColour)
    : _columns(std::move(columns)), _played(std::move(played)), _playedColour(playedColour), _restColour(restColour)
{
    _columns.resize(kColumns, 0);
}

void WaveformPainter::paint(QPainter &painter, const QRectF &area) const
{
    const double column = area.width() / kColumns;
    const double bar = std::clamp(0.62 * column, 1.0, 2.5);
    // A missing callback counts as nothing played.
    const double progress = std::clamp(_played && *_played ? (*_played)() : 0.0, 0.0, 1.0);
    QColor rest = _restColour;
    rest.setAlphaF(float(rest.alphaF() * kRestFade));

    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // Two runs of one colour each: the brush changes once, not per bar.
    const int played = int(std::clamp(std::floor(progress * kColumns + 0.5), 0.0, double(kColumns)));
    // The split is rounded to the nearest bar: progress 0.256 gives 26, so bars 0 to 25 are
    // strong.
    for (const auto &[from, to, colour] : {std::tuple(0, played, _playedColour), std::tuple(played, kColumns, rest)}) {
        painter.setBrush(colour);
        for (int i = from; i < to; ++i) {
            // In a height of 26, level 31 fills all 26, while level 1 would be 0.84 and is raised
            // to 2.
            const double height = std::max(_columns[i] * area.height() / kTopLevel, kLowestBar);
            const QRectF box(area.left() + i * column + (column - bar) / 2, area.top() + (area.height() - height) / 2,
                             bar, height);
            painter.drawRoundedRect(box, bar / 2, bar / 2);
        }
    }
    painter.restore();
}

bool WaveformPainter::shouldRepaint(const WaveformPainter &old) const
{
    return _columns != old._columns || _playedColour != old._playedColour || _restColour != old._restColour
           || _played != old._played;
}

} // namespace doz
