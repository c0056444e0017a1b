#include "files/ui/download_button.h"

#include "appearance/paced.h"
#include "base/detach.h"
#include "l10n/l10n.h"
#include "state/state.h"
#include "widgets/controls/dialogs.h"

#include <QAccessible>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace doz {

namespace {

bool isActive(std::optional<DownloadPhase> phase)
{
    return phase == DownloadPhase::waiting || phase == DownloadPhase::running;
}

// The turning arc of a ring without a fraction: a quarter of the circle, rotating with the loop.
void paintRing(QPainter &painter, const QRectF &box, const QColor &colour, const QColor &track,
               std::optional<double> fraction, double phase)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal stroke = 2;
    const QRectF ring = box.adjusted(stroke / 2, stroke / 2, -stroke / 2, -stroke / 2);
    painter.setPen(QPen(track, stroke));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(ring);
    painter.setPen(QPen(colour, stroke, Qt::SolidLine, Qt::RoundCap));
    if (fraction) {
        painter.drawArc(ring, 90 * 16, -int(std::lround(std::clamp(*fraction, 0.0, 1.0) * 360 * 16)));
    } else {
        const int start = 90 * 16 - int(std::lround(phase * 360 * 16));
        painter.drawArc(ring, start, -90 * 16);
    }
    painter.restore();
}

void paintArrow(QPainter &painter, const QRectF &box, const QColor &colour)
{
    const qreal s = box.width() / 24.0;
    QPainterPath path;
    path.moveTo(box.left() + 12 * s, box.top() + 4 * s);
    path.lineTo(box.left() + 12 * s, box.top() + 16 * s);
    path.moveTo(box.left() + 7 * s, box.top() + 11 * s);
    path.lineTo(box.left() + 12 * s, box.top() + 16 * s);
    path.lineTo(box.left() + 17 * s, box.top() + 11 * s);
    path.moveTo(box.left() + 5 * s, box.top() + 20 * s);
    path.lineTo(box.left() + 19 * s, box.top() + 20 * s);
    painter.setPen(QPen(colour, 2 * s, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
}

void paintCheck(QPainter &painter, const QRectF &box, const QColor &colour)
{
    const qreal s = box.width() / 24.0;
    QPainterPath path;
    path.moveTo(box.left() + 5 * s, box.top() + 12.5 * s);
    path.lineTo(box.left() + 10 * s, box.top() + 17.5 * s);
    path.lineTo(box.left() + 19 * s, box.top() + 7 * s);
    painter.setPen(QPen(colour, 2.2 * s, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
}

// A page with a folded corner and two text lines.
void paintFile(QPainter &painter, const QRectF &box, const QColor &colour)
{
    const qreal s = box.width() / 24.0;
    const auto at = [&](qreal x, qreal y) { return QPointF(box.left() + x * s, box.top() + y * s); };
    QPainterPath page;
    page.moveTo(at(6, 3));
    page.lineTo(at(14, 3));
    page.lineTo(at(19, 8));
    page.lineTo(at(19, 21));
    page.lineTo(at(6, 21));
    page.closeSubpath();
    page.moveTo(at(14, 3));
    page.lineTo(at(14, 8));
    page.lineTo(at(19, 8));
    page.moveTo(at(9, 13));
    page.lineTo(at(16, 13));
    page.moveTo(at(9, 17));
    page.lineTo(at(16, 17));
    painter.setPen(QPen(colour, 1.6 * s, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(page);
}

} // namespace

PacedLoop &downloadSpin()
{
    static PacedLoop spin(1'000'000);
    return spin;
}

// ---- The button ----

DownloadButton::DownloadButton(ValueNotifier<DownloadProgress> *progress, qint64 size, QWidget *parent)
    : QWidget(parent), _size(size)
{
    setFixedSize(kSide, kSide);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_TranslucentBackground);
    _progress = progress;
    if (progress)
        _link = connect(progress, &ValueSignal::changed, this, [this] { _watch(); });
    _watch();
}

DownloadButton::~DownloadButton()
{
    _stopTimer();
}

void DownloadButton::setProgress(ValueNotifier<DownloadProgress> *progress)
{
    if (progress == _progress)
        return;
    QObject::disconnect(_link);
    _progress = progress;
    _lastPhase.reset();
    _justDone = false;
    _stopTimer();
    if (progress)
        _link = connect(progress, &ValueSignal::changed, this, [this] { _watch(); });
    _watch();
}

std::optional<DownloadPhase> DownloadButton::_phase() const
{
    if (!_progress)
        return std::nullopt;
    return _progress->value().phase;
}

bool DownloadButton::active() const
{
    return isActive(_phase());
}

bool DownloadButton::waiting() const
{
    return _phase() == DownloadPhase::waiting;
}

QString DownloadButton::percentText() const
{
    if (!_progress || _progress->value().phase != DownloadPhase::running)
        return {};
    const auto fraction = _progress->value().fraction();
    if (!fraction)
        return {};
    return QString::number(std::lround(*fraction * 100)) + QLatin1Char('%');
}

QString DownloadButton::label() const
{
    return active() ? doz::tr("Huỷ tải") : doz::tr("Tải xuống");
}

void DownloadButton::_watch()
{
    const std::optional<DownloadPhase> phase = _phase();
    if (phase != _lastPhase) {
        _lastPhase = phase;
        _stopTimer();
        _justDone = phase == DownloadPhase::done;
        if (_justDone) {
            _timer = Clock::current().singleShot(kDoneMarkMs, this, [this] {
                _timer = 0;
                _justDone = false;
                _refresh();
            });
        }
    }
    _refresh();
}

void DownloadButton::_stopTimer()
{
    if (_timer)
        Clock::current().cancel(_timer);
    _timer = 0;
}

void DownloadButton::_refresh()
{
    setToolTip(waiting() ? doz::tr("Đang chờ") : label());
    setAccessibleName(label());
    setAccessibleDescription(active() ? percentText() : QString());
    const bool endless = active() && percentText().isEmpty();
    if (endless && !_spin)
        _spin = std::make_unique<PacedLoopBuilder>(this, &downloadSpin());
    else if (!endless)
        _spin.reset();
    update();
}

void DownloadButton::tap()
{
    if (!active()) {
        emit downloadAsked();
        return;
    }
    if (_confirming)
        return;
    if (_size <= kConfirmAboveBytes) {
        emit cancelAsked();
        return;
    }
    const auto fraction = _progress->value().phase == DownloadPhase::waiting ? std::nullopt
                                                                             : _progress->value().fraction();
    const qint64 pct = fraction ? std::lround(*fraction * 100) : 0;
    _confirming = true;
    QPointer<DownloadButton> self(this);
    QPointer<ValueNotifier<DownloadProgress>> holder = _progress;
    auto ask = [](QPointer<DownloadButton> self, QPointer<ValueNotifier<DownloadProgress>> holder,
                  qint64 pct) -> QCoro::Task<> {
        const QString text = doz::trf("Tệp đã tải được {pct}% sẽ bị bỏ.", {{QStringLiteral("pct"), pct}});
        ConfirmOptions options;
        options.cancel = doz::tr("Tiếp tục tải");
        options.danger = true;
        auto asking = confirmInApp(self, doz::tr("Huỷ tải?"), text, doz::tr("Huỷ tải"), options);
        const bool sure = co_await std::move(asking);
        if (!self)
            co_return;
        self->_confirming = false;
        if (sure && self->_progress == holder && self->active())
            emit self->cancelAsked();
    };
    detach(ask(self, holder, pct), "download cancel confirmation");
}

void DownloadButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    paintDownloadButton(painter, QRectF(rect()), _progress ? std::optional(_progress->value()) : std::nullopt,
                        showsCheck(), font());
}

void DownloadButton::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    _pressed = true;
    event->accept();
}

void DownloadButton::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || !_pressed) {
        event->ignore();
        return;
    }
    _pressed = false;
    event->accept();
    const QPointF centre = QRectF(rect()).center();
    const QPointF d = event->position() - centre;
    if (d.x() * d.x() + d.y() * d.y() <= (kSide / 2.0) * (kSide / 2.0))
        tap();
}

// ---- Drawn without a widget ----

void paintDownloadButton(QPainter &painter, const QRectF &box, const std::optional<DownloadProgress> &progress,
                         bool check, const QFont &font)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, int(std::lround(0.45 * 255))));
    painter.drawEllipse(box);
    const QColor white(Qt::white);
    const bool running = progress && progress->phase == DownloadPhase::running;
    if (progress && isActive(progress->phase)) {
        QColor track = white;
        track.setAlphaF(0.22f);
        const std::optional<double> fraction = running ? progress->fraction() : std::nullopt;
        paintRing(painter, box.adjusted(3, 3, -3, -3), white, track, fraction, downloadSpin().value());
        if (fraction) {
            QFont small = font;
            small.setPixelSize(10);
            small.setWeight(QFont::DemiBold);
            painter.setFont(small);
            painter.setPen(white);
            painter.drawText(box, Qt::AlignCenter, QString::number(std::lround(*fraction * 100)) + QLatin1Char('%'));
        }
        painter.restore();
        return;
    }
    const QRectF icon(box.left() + (box.width() - 22) / 2.0, box.top() + (box.height() - 22) / 2.0, 22, 22);
    if (check)
        paintCheck(painter, icon, white);
    else
        paintArrow(painter, icon, white);
    painter.restore();
}

void paintDownloadRing(QPainter &painter, const QRectF &box, const std::optional<DownloadProgress> &progress,
                       const QColor &colour)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const bool active = progress && isActive(progress->phase);
    if (!active) {
        paintFile(painter, box, colour);
        painter.restore();
        return;
    }
    QColor track = colour;
    track.setAlphaF(colour.alphaF() * 0.25f);
    const auto fraction = progress->phase == DownloadPhase::running ? progress->fraction() : std::nullopt;
    paintRing(painter, box.adjusted(1, 1, -1, -1), colour, track, fraction, downloadSpin().value());
    painter.restore();
}

} // namespace doz
