/*
 * Draws two figures from a storage summary: a ring with arcs for the categories that hold bytes,
 * and a line of text with a bar for used against quota. The ring computes its arcs when the
 * categories arrive, and painting and hit testing read that same list, so a tap matches what is
 * drawn. One animation grows the arcs and another runs the number in the centre; both repaint the
 * ring as they change. The quota bar keeps the summary and derives its texts, colours and fill
 * from it whenever it paints, with a child widget below the texts for the track.
 */
#include "storage/ui/storage_ring.h"

#include "appearance/doz_palette.h"
#include "l10n/l10n.h"
#include "storage/storage_format.h"
#include "widgets/colors.h"
#include "widgets/controls/motion.h"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QResizeEvent>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace doz {

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kSliceGap = kPi / 90; // 2 degrees

struct CategoryColors {
    const char *key;
    QRgb dark;
    QRgb light;
};

// "other" has to stay at index 5, because storageCategoryColor() starts from that entry as its
// fallback.
constexpr CategoryColors kColors[] = {
    {"photo", 0xFF14B8A6, 0xFF0D9488}, {"video", 0xFF8B5CF6, 0xFF6D28D9}, {"file", 0xFF3B82F6, 0xFF2563EB},
    {"audio", 0xFFF59E0B, 0xFFB45309}, {"voice", 0xFFEC4899, 0xFFBE185D}, {"other", 0xFF64748B, 0xFF6B7079},
};

double degrees(double radians)
{
    return radians * 180.0 / kPi;
}

// The bar under the texts: 8 px high with round ends, its fill over a `line` track.
class QuotaTrack : public QWidget {
public:
    explicit QuotaTrack(StorageQuotaBar *owner) : QWidget(owner), _owner(owner)
    {
        setObjectName(QStringLiteral("storage-quota-bar"));
        setFixedHeight(8);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        const QRectF track(rect());
        p.setBrush(QColor::fromRgba(DozPalette::of(this).line));
        p.drawRoundedRect(track, 4, 4);
        const double fill = _owner->fill();
        if (fill <= 0)
            return;
        p.setBrush(_owner->barColor());
        // The fill is a share of the track's width: at 0.25 on a 300 px track it is 75 px wide.
        p.drawRoundedRect(QRectF(track.left(), track.top(), track.width() * fill, track.height()), 4, 4);
    }

private:
    StorageQuotaBar *_owner;
};

} // namespace

QList<StorageArc> storageArcs(const QList<StorageCategory> &categories)
{
    QList<const StorageCategory *> kept;
    double total = 0;
    for (const StorageCategory &c : categories) {
        // Categories without bytes are dropped first, so `total` is above zero whenever the loop
        // below divides by it.
        if (c.bytes > 0) {
            kept.append(&c);
            total += double(c.bytes);
        }
    }
    const double gap = kept.size() >= 2 ? kSliceGap : 0;
    // Starts at the top (-90 degrees) plus half a gap, so the gap between the last and the first
    // arc is centred on the top. Two equal categories get 180 degrees each: the first runs from
    // -89 to 89, the second from 91 to 269.
    double start = gap / 2 - kPi / 2;
    QList<StorageArc> arcs;
    for (const StorageCategory *c : kept) {
        const double share = double(c->bytes) * 2 * kPi / total;
        // A share narrower than the gap gets a zero sweep: 0.5 % of the circle is 1.8 degrees,
        // less than 2. `start` still moves on by the full share, so the other arcs keep their
        // places.
        arcs.append({c->key, start, std::max(share - gap, 0.0)});
        start += share;
    }
    return arcs;
}

QColor storageCategoryColor(const QString &key, bool light)
{
    const CategoryColors *found = &kColors[5];
    for (const CategoryColors &c : kColors) {
        if (key == QLatin1String(c.key))
            found = &c;
    }
    return QColor::fromRgba(light ? found->light : found->dark);
}

QColor storageQuotaColor(double pct, const DozPalette &palette)
{
    if (pct >= 100)
        return QColor::fromRgba(palette.rose);
    if (pct >= 90)
        return QColor::fromRgba(palette.amber);
    return QColor::fromRgba(palette.teal);
}

// ---------------------------------------------------------------------------------------- ring

StorageRing::StorageRing(QWidget *parent)
    : QWidget(parent), _growth(new Motion(kRunMs, this)), _figure(new Motion(kRunMs, this))
{
    setObjectName(QStringLiteral("storage-ring"));
    setFixedSize(kSize, kSize);
    setCursor(Qt::PointingHandCursor);
    connect(_growth, &Motion::changed, this, qOverload<>(&QWidget::update));
    connect(_figure, &Motion::changed, this, qOverload<>(&QWidget::update));
}

void StorageRing::setDiameter(int pixels)
{
    // Everything is laid out in the 156 px square. The factor, about 0.72 for 112 px, is applied
    // when painting and taken out again for taps.
    _scale = double(pixels) / kSize;
    setFixedSize(pixels, pixels);
    update();
}

void StorageRing::setCategories(const QList<StorageCategory> &categories)
{
    _arcs = storageArcs(categories);
    update();
}

void StorageRing::setUsed(qint64 used)
{
    // The first value appears at once: both ends of the run are equal and the motion is set to its
    // end, so nothing counts up from zero.
    if (!_hasUsed) {
        _hasUsed = true;
        _from = _to = double(used);
        _figure->setValue(1.0);
        update();
        return;
    }
    if (double(used) == _to)
        return;
    // From whatever is on screen now.
    _from = _from + (_to - _from) * _figure->value();
    // Must come after `_from` has read the old target. Halfway from 100 to 200, a new target of
    // 400 starts its run at 150.
    _to = double(used);
    _figure->setValue(0.0);
    _figure->animateTo(1.0, kRunMs);
}

void StorageRing::setCentreColor(const QColor &color)
{
    _centreColor = color;
    update();
}

double StorageRing::progress() const
{
    // Zero until the first show, whatever value the motion holds before it has been started.
    return _grown ? _growth->value() : 0.0;
}

QString StorageRing::centreText() const
{
    const double shown = _from + (_to - _from) * _figure->value();
    return gbText(qint64(std::llround(shown)));
}

std::optional<QString> StorageRing::keyAt(const QPointF &point) const
{
    const double dx = point.x() - kSize / 2.0;
    const double dy = point.y() - kSize / 2.0;
    const double d = std::hypot(dx, dy);
    // `point` is in the unscaled 156 px square. The band from 55 to 78 is wider than the painted
    // stroke, which covers 63 to 77, so a tap slightly beside the ring still counts.
    if (d < kInner || d > kOuter)
        return std::nullopt;
    const double angle = std::atan2(dy, dx);
    for (const StorageArc &arc : _arcs) {
        // Measures how far clockwise the point lies from the arc's start. fmod keeps the sign of
        // its first argument, so a negative result gets a full turn added: for an arc starting at
        // 91 degrees, a point at -100 gives -191, then 169, which is inside a sweep of 178.
        double from = std::fmod(angle - arc.start, 2 * kPi);
        if (from < 0)
            from += 2 * kPi;
        if (from <= arc.sweep)
            return arc.key;
    }
    // Reached for a point in a gap, where the distance from each arc's start is larger than its
    // sweep.
    return std::nullopt;
}

void StorageRing::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Hiding and showing the ring again leaves it fully grown; the run belongs to the first show.
    if (_grown)
        return;
    _grown = true;
    _growth->setValue(0.0);
    _growth->animateTo(1.0, kRunMs);
}

void StorageRing::mousePressEvent(QMouseEvent *event)
{
    // Accepting the left press brings the matching release to this widget; presses of other
    // buttons go on to the parent.
    event->setAccepted(event->button() == Qt::LeftButton);
}

void StorageRing::mouseReleaseEvent(QMouseEvent *event)
{
    // Letting go outside the widget cancels the tap.
    if (event->button() != Qt::LeftButton || !rect().contains(event->position().toPoint()))
        return;
    event->accept();
    // Back to the unscaled square: on a 112 px ring a release at (56, 5) becomes about (78, 7),
    // which is 71 from the centre and so on the ring.
    if (const std::optional<QString> key = keyAt(event->position() / _scale))
        emit arcTapped(*key);
}

void StorageRing::paintEvent(QPaintEvent *)
{
    const DozPalette &palette = DozPalette::of(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Everything below, the texts included, is drawn in the coordinates of the 156 px square.
    p.scale(_scale, _scale);
    const QRectF circle(kSize / 2.0 - kRadius, kSize / 2.0 - kRadius, 2 * kRadius, 2 * kRadius);
    if (_arcs.isEmpty()) {
        p.setPen(QPen(QColor::fromRgba(palette.line), kStroke));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(circle);
    } else {
        const double grown = progress();
        for (const StorageArc &arc : _arcs) {
            QPen pen(storageCategoryColor(arc.key, palette.isLight()), kStroke);
            // Other caps would run past the ends of an arc by half the 14 px stroke and cover the
            // gap, which is only about 2.4 px long at this radius.
            pen.setCapStyle(Qt::FlatCap);
            p.setPen(pen);
            // Qt counts angles counter-clockwise: a clockwise sweep on screen is negative.
            QPainterPath path;
            path.arcMoveTo(circle, -degrees(arc.start));
            // Progress shortens each sweep and leaves the starts alone, so all arcs grow together
            // from their own places.
            path.arcTo(circle, -degrees(arc.start), -degrees(arc.sweep * grown));
            p.drawPath(path);
        }
    }

    QFont figure = font();
    figure.setPixelSize(26);
    figure.setWeight(QFont::Bold);
    QFont caption = font();
    caption.setPixelSize(12);
    const QFontMetricsF big(figure);
    const QFontMetricsF small(caption);
    const double height = big.height() + small.height();
    const double top = (kSize - height) / 2;
    p.setFont(figure);
    // An invalid colour means none has been set, and the palette's text colour is used.
    p.setPen(_centreColor.isValid() ? _centreColor : QColor::fromRgba(palette.text));
    p.drawText(QRectF(0, top, kSize, big.height()), Qt::AlignCenter, centreText());
    p.setFont(caption);
    p.setPen(QColor::fromRgba(palette.muted));
    p.drawText(QRectF(0, top + big.height(), kSize, small.height()), Qt::AlignCenter, doz::tr("đã dùng"));
}

// ------------------------------------------------------------------------------------ quota bar

StorageQuotaBar::StorageQuotaBar(QWidget *parent) : QWidget(parent), _bar(new QuotaTrack(this))
{
    setObjectName(QStringLiteral("storage-quota"));
}

void StorageQuotaBar::setSummary(const StorageSummary &summary)
{
    _summary = summary;
    updateGeometry();
    update();
    _bar->update();
}

void StorageQuotaBar::setStacked(bool stacked)
{
    _stacked = stacked;
    updateGeometry();
    // The texts change height with the mode, and the widget may not be resized for it, so the bar
    // is moved here as well.
    place();
    update();
}

QString StorageQuotaBar::usedText() const
{
    return gbText(_summary.used) + QStringLiteral(" / ") + gbText(_summary.quota);
}

QList<StorageQuotaBar::Run> StorageQuotaBar::freeRuns() const
{
    if (_summary.pct >= 100)
        return {{doz::tr("Đã hết dung lượng"), false}};
    // The translation keeps the placeholder; the amount goes in its place in bold.
    const QString templ = doz::trf(_summary.pct >= 90 ? "còn {free} · sắp đầy" : "còn {free}",
                                   {{QStringLiteral("free"), QStringLiteral("{free}")}});
    // Languages may put the amount in different places, so the text is cut at the placeholder:
    // "còn {free}" gives "còn ", the amount, and an empty tail.
    const qsizetype at = templ.indexOf(QStringLiteral("{free}"));
    if (at < 0)
        return {{templ, false}};
    // The 6 is the length of "{free}".
    return {{templ.left(at), false}, {gbText(_summary.free), true}, {templ.mid(at + 6), false}};
}

QString StorageQuotaBar::freeText() const
{
    QString text;
    for (const Run &run : freeRuns())
        text += run.text;
    return text;
}

QColor StorageQuotaBar::quotaText() const
{
    const DozPalette &palette = DozPalette::of(this);
    if (_summary.pct >= 100)
        return QColor::fromRgba(palette.rose);
    if (_summary.pct >= 90)
        return QColor::fromRgba(palette.amberText);
    return QColor::fromRgba(palette.text);
}

double StorageQuotaBar::fill() const
{
    // Without a quota the bar stays empty and the division is avoided; use above the quota is
    // clamped to a full bar.
    if (_summary.quota <= 0)
        return 0;
    return std::clamp(double(_summary.used) / double(_summary.quota), 0.0, 1.0);
}

QColor StorageQuotaBar::barColor() const
{
    return storageQuotaColor(_summary.pct, DozPalette::of(this));
}

QFont StorageQuotaBar::font(int size, bool bold) const
{
    // The qualified call is needed because this class's own font() hides the one of QWidget.
    QFont f = QWidget::font();
    f.setPixelSize(size);
    f.setWeight(bold ? QFont::Bold : QFont::Normal);
    return f;
}

QSize StorageQuotaBar::sizeHint() const
{
    // The texts, an 8 px space and the 8 px bar, the same arrangement that place() uses.
    return {320, int(std::ceil(textsHeight())) + 8 + 8};
}

QSize StorageQuotaBar::minimumSizeHint() const
{
    return {120, sizeHint().height()};
}

void StorageQuotaBar::paintEvent(QPaintEvent *)
{
    const DozPalette &palette = DozPalette::of(this);
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    const QColor strong = quotaText();
    const bool warn = _summary.pct >= 90;

    // Used: the amount in bold, then " / " and the quota, muted until the account fills up.
    const QList<std::pair<Run, QColor>> used{
        {{gbText(_summary.used), true}, strong},
        {{QStringLiteral(" / ") + gbText(_summary.quota), false}, warn ? strong : QColor::fromRgba(palette.muted)},
    };
    const int freeSize = _stacked ? 16 : 12;
    const QColor freeColor = warn ? strong
                                  : (_stacked ? QColor::fromRgba(palette.text) : QColor::fromRgba(palette.muted));
    auto widthOf = [this](const Run &run, int size) {
        return QFontMetricsF(font(size, run.bold)).horizontalAdvance(run.text);
    };
    // Returns the x where the run ends, so runs of different weight can be chained along one
    // baseline.
    auto draw = [&](double x, double baseline, const Run &run, int size, const QColor &color) {
        p.setFont(font(size, run.bold));
        p.setPen(color);
        p.drawText(QPointF(x, baseline), run.text);
        return x + widthOf(run, size);
    };

    const QFontMetricsF usedMetrics(font(12, true));
    const QFontMetricsF freeMetrics(font(freeSize, true));
    double x = 0;
    if (_stacked) {
        for (const auto &[run, color] : used)
            x = draw(x, usedMetrics.ascent(), run, 12, color);
        const double freeTop = usedMetrics.height() + 4;
        x = 0;
        for (const Run &run : freeRuns())
            x = draw(x, freeTop + freeMetrics.ascent(), run, freeSize, freeColor);
    } else {
        // Taking the larger ascent puts both texts on one baseline without cutting off the taller
        // one.
        const double baseline = std::max(usedMetrics.ascent(), freeMetrics.ascent());
        for (const auto &[run, color] : used)
            x = draw(x, baseline, run, 12, color);
        // The free text is right-aligned, so its runs are measured before they are drawn: 100 px
        // of text in a 320 px widget starts at 220.
        double freeWidth = 0;
        for (const Run &run : freeRuns())
            freeWidth += widthOf(run, freeSize);
        x = width() - freeWidth;
        for (const Run &run : freeRuns())
            x = draw(x, baseline, run, freeSize, freeColor);
    }
}

double StorageQuotaBar::textsHeight() const
{
    // The sizes and the 4 px between the lines must match paintEvent(), or the bar would overlap
    // the texts or drift away from them.
    const double used = QFontMetricsF(font(12, true)).height();
    const double free = QFontMetricsF(font(_stacked ? 16 : 12, true)).height();
    return _stacked ? used + 4 + free : std::max(used, free);
}

void StorageQuotaBar::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    place();
}

void StorageQuotaBar::place()
{
    _bar->setGeometry(0, int(std::ceil(textsHeight())) + 8, width(), 8);
}

} // namespace doz
