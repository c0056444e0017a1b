/*
 * Builds the bar of actions for selected messages: copy and forward on the left, a spinner and
 * delete on the right. Its owner passes the current state to setInputs, which derives from it what
 * is shown and enabled. Clicks leave as signals and change nothing here, so the bar stays as it is
 * until the next setInputs. The buttons and the spinner paint themselves with palette colours
 * looked up at each paint.
 */
#include "selection/ui/selection_bar.h"

#include "appearance/doz_palette.h"
#include "appearance/paced.h"
#include "l10n/l10n.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>

#include <memory>

namespace doz {

namespace {

constexpr int kBarIcon = 22;

enum class BarGlyph { copy, forward, remove };

void drawGlyph(QPainter &p, BarGlyph glyph, const QRectF &box, const QColor &colour)
{
    // Position, scale, pen and brush all change below; the matching restore gives the caller its
    // painter back for the label.
    p.save();
    p.translate(box.topLeft());
    // The shapes use a 24-unit grid, and the scale applies to the pen as well: in a box of 22 the
    // stroke of 2 comes out about 1.8 px wide.
    p.scale(box.width() / 24.0, box.height() / 24.0);
    p.setPen(QPen(colour, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    switch (glyph) {
    case BarGlyph::copy:
        p.drawRoundedRect(QRectF(8, 8, 12, 13), 2, 2);
        p.drawPolyline(QPolygonF({QPointF(16, 5), QPointF(16, 4), QPointF(5, 4), QPointF(5, 17), QPointF(6, 17)}));
        break;
    case BarGlyph::forward: {
        QPainterPath arrow;
        arrow.moveTo(4, 18);
        arrow.cubicTo(5, 12, 9, 10, 15, 10);
        p.drawPath(arrow);
        p.drawPolyline(QPolygonF({QPointF(12, 5), QPointF(18, 10), QPointF(12, 15)}));
        break;
    }
    case BarGlyph::remove:
        p.drawLine(QPointF(4, 7), QPointF(20, 7));
        p.drawPolyline(QPolygonF({QPointF(9, 7), QPointF(9, 4), QPointF(15, 4), QPointF(15, 7)}));
        p.drawPolyline(QPolygonF({QPointF(6, 7), QPointF(7, 20), QPointF(17, 20), QPointF(18, 7)}));
        p.drawLine(QPointF(10, 11), QPointF(10, 16));
        p.drawLine(QPointF(14, 11), QPointF(14, 16));
        break;
    }
    p.restore();
}

// A text button of the bar: the icon at 22, 8 px, the label, then 10 px and the key hint.
class BarButton : public QPushButton {
public:
    // The colour is given as a member of the palette rather than a value, so a change of palette
    // shows at the next paint without touching the button.
    BarButton(BarGlyph glyph, const QString &label, const QString &hint, QRgb DozPalette::*colour, QWidget *parent)
        : QPushButton(label, parent), _glyph(glyph), _hint(hint), _colour(colour)
    {
        setCursor(Qt::PointingHandCursor);
        setFlat(true);
        setMinimumSize(48, 48);
        QFont f = font();
        f.setPixelSize(14);
        f.setWeight(QFont::DemiBold);
        setFont(f);
    }
    QSize sizeHint() const override
    {
        // Must add up to the same steps as paintEvent, or the text is cut. A label of 60 px needs
        // 16 + 22 + 8 + 60 + 16 = 122, and a hint of 40 px adds 10 + 40, giving 172.
        int width = 16 + kBarIcon + 8 + fontMetrics().horizontalAdvance(text()) + 16;
        if (!_hint.isEmpty())
            width += 10 + hintMetrics().horizontalAdvance(_hint);
        return {width, 48};
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const DozPalette &palette = DozPalette::of(this);
        // A disabled button takes the muted colour for icon and label alike, whatever its own
        // colour is.
        const QColor ink = QColor::fromRgba(isEnabled() ? palette.*_colour : palette.muted);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The base class paint is not called, so this wash is the only sign of hover and keyboard
        // focus. It is the button's own colour at 8 percent.
        if (isEnabled() && (underMouse() || hasFocus())) {
            QColor wash = ink;
            wash.setAlphaF(0.08f);
            p.setPen(Qt::NoPen);
            p.setBrush(wash);
            p.drawRoundedRect(QRectF(rect()).adjusted(2, 4, -2, -4), 10, 10);
        }
        double x = 16;
        drawGlyph(p, _glyph, QRectF(x, (height() - kBarIcon) / 2.0, kBarIcon, kBarIcon), ink);
        x += kBarIcon + 8;
        p.setPen(ink);
        p.setFont(font());
        const int labelWidth = fontMetrics().horizontalAdvance(text());
        p.drawText(QRectF(x, 0, labelWidth + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
        if (_hint.isEmpty())
            return;
        // Starts from the measured label width, not from the right edge, so the gap stays 10 px if
        // the layout makes the button wider.
        x += labelWidth + 10;
        p.setPen(QColor::fromRgba(palette.muted));
        p.setFont(hintFont());
        p.drawText(QRectF(x, 0, width() - x, height()), Qt::AlignVCenter | Qt::AlignLeft, _hint);
    }

private:
    // Derived from the button's font and used for both measuring and painting, which keeps
    // sizeHint true to what is drawn.
    QFont hintFont() const
    {
        QFont f = font();
        f.setPixelSize(12);
        f.setWeight(QFont::Normal);
        return f;
    }
    QFontMetrics hintMetrics() const { return QFontMetrics(hintFont()); }

    BarGlyph _glyph;
    QString _hint;
    QRgb DozPalette::*_colour;
};

// The 18 × 18 ring with a stroke of 2 that turns while a deletion runs.
class BarSpinner : public QWidget {
public:
    explicit BarSpinner(QWidget *parent)
        : QWidget(parent), _loop(std::make_unique<PacedLoop>(1'000'000)),
          _builder(std::make_unique<PacedLoopBuilder>(this, _loop.get()))
    {
        setObjectName(QStringLiteral("selection-busy"));
        setFixedSize(18, 18);
    }

protected:
    void showEvent(QShowEvent *event) override
    {
        QWidget::showEvent(event);
        // The builder is synced on showing and on hiding, after the base class has handled the
        // event, so that it can take the spinner's new visibility into account.
        _builder->sync();
    }
    void hideEvent(QHideEvent *event) override
    {
        QWidget::hideEvent(event);
        _builder->sync();
    }
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QColor::fromRgba(DozPalette::of(this).teal), 2, Qt::SolidLine, Qt::RoundCap));
        // drawArc counts in sixteenths of a degree and runs anticlockwise, so the minus turns the
        // ring clockwise: phase 0.25 gives -1440, a quarter turn. The arc spans 270 degrees and
        // leaves a gap of 90 that makes the turning visible.
        const int start = int(-_builder->phase() * 360 * 16);
        p.drawArc(QRectF(1, 1, 16, 16), start, 270 * 16);
    }

private:
    // The builder holds a plain pointer to the loop. Declared in this order, the loop is built
    // first and destroyed last.
    std::unique_ptr<PacedLoop> _loop;
    std::unique_ptr<PacedLoopBuilder> _builder;
};

} // namespace

SelectionBar::SelectionBar(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("selection-bar"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 4, 0, 4);
    row->setSpacing(0);
    _copy = new BarButton(BarGlyph::copy, doz::tr("Sao chép"), QStringLiteral("Ctrl+C"), &DozPalette::tealText, this);
    _copy->setObjectName(QStringLiteral("selection-copy"));
    _forward = new BarButton(BarGlyph::forward, doz::tr("Chuyển tiếp"), QString(), &DozPalette::tealText, this);
    _forward->setObjectName(QStringLiteral("selection-forward"));
    _spinner = new BarSpinner(this);
    _delete = new BarButton(BarGlyph::remove, doz::tr("Xoá"), QStringLiteral("⌫"), &DozPalette::rose, this);
    _delete->setObjectName(QStringLiteral("selection-delete"));
    row->addWidget(_copy);
    row->addWidget(_forward);
    row->addStretch(1);
    row->addWidget(_spinner, 0, Qt::AlignVCenter);
    row->addWidget(_delete);
    connect(_copy, &QPushButton::clicked, this, &SelectionBar::copyRequested);
    // The handler looks at the stored inputs again, so a click sends the signal only while
    // forwarding is ready, independent of the button's enabled state. Delete does the same with
    // its blocked reason.
    connect(_forward, &QPushButton::clicked, this, [this] {
        if (_inputs.forwardReady)
            emit forwardRequested();
    });
    connect(_delete, &QPushButton::clicked, this, [this] {
        if (!_inputs.blockedReason)
            emit deleteRequested();
    });
    // Has to come last, since setInputs touches all three buttons and the spinner.
    setInputs({});
}

void SelectionBar::setInputs(Inputs inputs)
{
    _inputs = std::move(inputs);
    // Nothing can be pressed while work runs or the selection is empty. With three messages and
    // busy set, all buttons are disabled and the spinner shows; once busy clears, each button
    // depends on its own condition again.
    const bool live = !_inputs.busy && _inputs.count > 0;
    _copy->setEnabled(live);
    // Two separate conditions: without canForward the button disappears, while with it but not yet
    // forwardReady it stays visible and disabled.
    _forward->setVisible(_inputs.canForward);
    _forward->setEnabled(live && _inputs.forwardReady);
    _delete->setEnabled(live && !_inputs.blockedReason);
    // The reason for a blocked deletion becomes the tooltip; without one the empty string clears
    // an earlier reason.
    _delete->setToolTip(_inputs.blockedReason.value_or(QString()));
    _spinner->setVisible(_inputs.busy);
}

void SelectionBar::paintEvent(QPaintEvent *)
{
    const DozPalette &palette = DozPalette::of(this);
    QPainter p(this);
    p.fillRect(rect(), QColor::fromRgba(palette.panel));
    // Painted after the panel colour, as a line of 1 px along the top edge that sets the bar off
    // from what lies above.
    p.fillRect(QRect(0, 0, width(), 1), QColor::fromRgba(palette.line));
}

} // namespace doz
