/*
 * Draws two quota bars, one for a message count and one for characters, and formats the numbers
 * beside them. setInputs stores the figures and hands each bar its used, added and limit values;
 * the bar turns them into text through meterValue and into up to two coloured layers over its
 * track. Those layers are placed by hand, not by a layout, so they are placed again when the
 * values or the size change. Separately, the outer widget stacks the bars or sets them side by
 * side by the width of its window.
 */
#include "pins/ui/remember_meter.h"

#include "appearance/doz_palette.h"
#include "l10n/l10n.h"
#include "widgets/colors.h"
#include "widgets/controls/buttons.h"
#include "pins/ui/pin_text.h"

#include <QBoxLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace doz {

namespace {

constexpr double kLayerRadius = 2;
constexpr double kPaleOpacity = 0.45;

// A rounded strip of the bar: the track, or a layer that is rose past the limit, else the
// remember colour (pale for the added part).
class MeterStrip : public QWidget {
public:
    enum class Kind { track, add, used };
    MeterStrip(Kind kind, QWidget *parent) : QWidget(parent), _kind(kind)
    {
        // Mouse events go past the strip to the widget beneath, so the layers do not take clicks
        // or hover away from it.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    void setOver(bool over)
    {
        _over = over;
        // Painting does not read this property; paintEvent asks colour() afresh.
        setProperty("colour", colour());
        update();
    }
    QColor colour() const
    {
        // The track is tested before the limit flag, so it keeps the line colour whatever _over
        // says.
        if (_kind == Kind::track)
            return QColor::fromRgba(DozPalette::of(this).line);
        if (_over)
            return QColor::fromRgba(DozPalette::of(this).rose);
        QColor c = remember();
        if (_kind == Kind::add)
            c.setAlphaF(float(kPaleOpacity));
        return c;
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(colour());
        p.drawRoundedRect(QRectF(rect()), kLayerRadius, kLayerRadius);
    }

private:
    Kind _kind;
    bool _over = false;
};

} // namespace

QString groupedNumber(qint64 value)
{
    const QChar separator = appLanguage() == QLatin1String("en") ? QLatin1Char(',') : QLatin1Char('.');
    // The magnitude as an unsigned number, so that the smallest integer has one too.
    quint64 magnitude = value < 0 ? quint64(0) - quint64(value) : quint64(value);
    const QString digits = QString::number(magnitude);
    QString out;
    for (qsizetype i = 0; i < digits.size(); ++i) {
        // A separator goes in where a multiple of three digits remains. For 1234567 that is before
        // i = 1 (6 left) and i = 4 (3 left); the i > 0 test keeps 123456 from starting with one.
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += separator;
        out += digits[i];
    }
    return value < 0 ? QLatin1Char('-') + out : out;
}

QString meterValue(qint64 used, qint64 added, qint64 limit)
{
    if (added < 1)
        return groupedNumber(used) + QStringLiteral(" / ") + groupedNumber(limit);
    return groupedNumber(used) + QStringLiteral(" → ") + groupedNumber(used + added) + QStringLiteral(" / ")
           + groupedNumber(limit);
}

// ---------------------------------------------------------------------------------------- Meter

RememberMeter::Meter::Meter(const QString &id, const QString &label, QWidget *parent) : QWidget(parent), _id(id)
{
    setObjectName(QStringLiteral("remember-meter-") + id);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    _caption = new QWidget(this);
    auto *line = new QHBoxLayout(_caption);
    line->setContentsMargins(0, 0, 0, 0);
    auto *name = new QLabel(label, _caption);
    name->setFont(pinFont(font(), 12.5));
    followPaletteRole(name, &DozPalette::muted);
    _value = new QLabel(_caption);
    _value->setObjectName(QStringLiteral("remember-meter-") + id + QStringLiteral("-value"));
    QFont valueFont = pinFont(font(), 12.5, QFont::Bold);
    valueFont.setStyleHint(QFont::Monospace, QFont::PreferDefault);
    _value->setFont(valueFont);
    _value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    followPaletteRole(_value, &DozPalette::text);
    line->addWidget(name);
    line->addStretch(1);
    line->addWidget(_value);
    column->addWidget(_caption);
    // The track is the parent of both layers, so their geometry counts from its left edge and they
    // are destroyed with it.
    _bar = new MeterStrip(MeterStrip::Kind::track, this);
    _bar->setObjectName(QStringLiteral("remember-meter-") + id + QStringLiteral("-track"));
    _bar->setFixedHeight(kBarHeight);
    column->addWidget(_bar);
}

double RememberMeter::Meter::fraction(qint64 value) const
{
    // Avoids dividing by zero. With a limit of 0 even a value of 0 fills the bar, yet it does not
    // turn rose, because setValues tests 0 > 0 for that.
    if (_max <= 0)
        return 1.0;
    return std::clamp(double(value) / double(_max), 0.0, 1.0);
}

QString RememberMeter::Meter::valueText() const
{
    return meterValue(_used, _add, _max);
}

void RememberMeter::Meter::setValues(qint64 used, qint64 add, qint64 max, bool showLabel)
{
    // The members are set first because valueText, fraction and _place all read them rather than
    // the arguments.
    _used = used;
    _add = add;
    _max = max;
    _caption->setVisible(showLabel);
    _value->setText(valueText());
    // Creates, reuses or removes one layer. The pointer is taken by reference so that a deleted
    // layer leaves null in the member, which the checks in _place and before raise() depend on.
    const auto layer = [this](QWidget *&held, MeterStrip::Kind kind, const QString &suffix, bool shown, bool over) {
        if (!shown) {
            delete held;
            held = nullptr;
            return;
        }
        if (!held) {
            held = new MeterStrip(kind, _bar);
            held->setObjectName(QStringLiteral("remember-meter-") + _id + suffix);
            // A child created under a parent that is already visible stays hidden until it is
            // shown explicitly.
            held->show();
        }
        // The cast holds because this lambda is the one place that fills either pointer, and it
        // makes a MeterStrip.
        static_cast<MeterStrip *>(held)->setOver(over);
    };
    // This layer spans used plus added, and the used layer covers its first part. With 3 used, 1
    // added, a limit of 10 and a 200 pixel bar, the layers are 80 and 60 wide, leaving 20 pale
    // pixels. With 9 and 2 the sum of 11 passes the limit, so this layer turns rose while the used
    // one does not.
    layer(_addLayer, MeterStrip::Kind::add, QStringLiteral("-add"), fraction(used + add) > 0, used + add > max);
    layer(_usedLayer, MeterStrip::Kind::used, QStringLiteral("-used"), fraction(used) > 0, used > max);
    // A new child is stacked above its siblings, so an add layer created after the used one would
    // otherwise cover it.
    if (_usedLayer)
        _usedLayer->raise();
    // New values need not resize the bar, so waiting for a resize event would leave the old
    // widths.
    _place();
}

void RememberMeter::Meter::_place()
{
    const double width = _bar->width();
    if (_addLayer)
        _addLayer->setGeometry(0, 0, int(std::lround(width * fraction(_used + _add))), kBarHeight);
    if (_usedLayer)
        _usedLayer->setGeometry(0, 0, int(std::lround(width * fraction(_used))), kBarHeight);
}

void RememberMeter::Meter::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    _place();
}

// ----------------------------------------------------------------------------------- the meter

RememberMeter::RememberMeter(const Inputs &inputs, QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("remember-meter"));
    _row = new QBoxLayout(QBoxLayout::TopToBottom, this);
    _row->setContentsMargins(0, 0, 0, 0);
    _row->setSpacing(10);
    _count = new Meter(QStringLiteral("count"), doz::tr("Tin"), this);
    _chars = new Meter(QStringLiteral("chars"), doz::tr("Chữ"), this);
    // Each bar takes its own line's width, or half of it side by side.
    _row->addWidget(_count, 1);
    _row->addWidget(_chars, 1);
    // Must come last: setInputs uses both meters and the row layout.
    setInputs(inputs);
}

void RememberMeter::setInputs(const Inputs &inputs)
{
    _inputs = inputs;
    _count->setValues(inputs.usedCount, inputs.addCount, inputs.maxCount, inputs.showLabels);
    _chars->setValues(inputs.usedChars, inputs.addChars, inputs.maxChars, inputs.showLabels);
    _arrange();
}

void RememberMeter::_arrange()
{
    // The width compared is that of the whole window, not of this widget: 640 puts the bars side
    // by side, 639 stacks them.
    const QWidget *screen = window();
    const bool side = screen && screen->width() >= kSideBySideFrom;
    // Leaves the layout alone while the choice stands. The initial false matches the vertical
    // direction and spacing of 10 set in the constructor.
    if (side == _sideBySide)
        return;
    _sideBySide = side;
    _row->setDirection(side ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    _row->setSpacing(side ? 16 : 10);
}

void RememberMeter::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    _arrange();
}

void RememberMeter::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The window may have changed since the constructor made its choice, for instance when the
    // meter was put into a parent later, so the choice is made again on showing.
    _arrange();
}

} // namespace doz
