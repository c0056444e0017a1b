/*
 * Draws wrapped text without a QLabel, so that line count, ellipsis and line height stay under the
 * view's control. pinTextLines does the wrapping; heightForWidth counts its lines and paintEvent
 * draws them, both advancing by _lineStep, so the height given to the layout matches what is
 * painted.
 */
#include "pins/ui/pin_text.h"

#include "appearance/doz_palette.h"
#include "widgets/bubble_icons.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QLabel>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace doz {

QFont pinFont(const QFont &base, double pixels, int weight)
{
    QFont font = base;
    // Pixel sizes are whole numbers here: 12.5 becomes 13 and 11.5 becomes 12.
    font.setPixelSize(int(std::lround(pixels)));
    font.setWeight(QFont::Weight(weight));
    return font;
}

QLabel *pinIcon(const QString &name, const QColor &colour, int size, QWidget *parent)
{
    auto *icon = new QLabel(parent);
    icon->setFixedSize(size, size);
    icon->setPixmap(bubbleIcon(name, colour).pixmap(size, size));
    icon->setAttribute(Qt::WA_TransparentForMouseEvents);
    return icon;
}

PinText::PinText(const QString &text, int maxLines, QWidget *parent) : QWidget(parent), _text(text), _maxLines(maxLines)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Lets a layout ask heightForWidth, since the height depends on how the text wraps.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setAccessibleName(text);
}

void PinText::setText(const QString &text)
{
    if (text == _text)
        return;
    _text = text;
    setAccessibleName(text);
    updateGeometry();
    update();
}

void PinText::setRole(PaletteRole role)
{
    // A colour changes no measure, so a repaint is enough.
    _role = role;
    update();
}

void PinText::setLineHeight(double factor)
{
    _lineHeight = factor;
    updateGeometry();
}

double PinText::_lineStep() const
{
    const QFontMetricsF metrics(font());
    // Factor 1.35 at 14 pixels gives 18.9, rounded up to 19. A font sized in points has no pixel
    // size (-1) and falls back to its own height.
    return _lineHeight > 0 ? std::ceil(font().pixelSize() > 0 ? font().pixelSize() * _lineHeight : metrics.height())
                           : metrics.height();
}

QStringList PinText::shownLines(int width) const
{
    return pinTextLines(_text, font(), width, _maxLines);
}

QStringList pinTextLines(const QString &source, const QFont &font, int width, int maxLines)
{
    QStringList lines;
    if (source.isEmpty() || width <= 0)
        return lines;
    QString text = source;
    // QTextLayout breaks a line at the separator character, not at a plain newline.
    text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        // With maxLines 3 this is reached with two lines held; later line breaks turn into spaces
        // so the rest fits one row.
        if (maxLines > 0 && lines.size() == maxLines - 1) {
            // The last allowed line takes the rest, cut with an ellipsis when it does not fit.
            const QString rest = text.mid(line.textStart()).replace(QChar::LineSeparator, QLatin1Char(' '));
            lines.append(QFontMetricsF(font).elidedText(rest, Qt::ElideRight, width));
            break;
        }
        lines.append(text.mid(line.textStart(), line.textLength()).replace(QChar::LineSeparator, QString()));
    }
    layout.endLayout();
    return lines;
}

int PinText::heightForWidth(int width) const
{
    // Empty text still takes the height of one line.
    const qsizetype lines = std::max<qsizetype>(1, shownLines(width).size());
    return int(std::ceil(lines * _lineStep()));
}

QSize PinText::sizeHint() const
{
    // The extra pixel keeps rounding from wrapping text that just fits.
    const int width = int(std::ceil(QFontMetricsF(font()).horizontalAdvance(_text))) + 1;
    return {std::min(width, 460), heightForWidth(std::min(width, 460))};
}

QSize PinText::minimumSizeHint() const
{
    return {20, int(std::ceil(_lineStep()))};
}

void PinText::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setFont(font());
    p.setPen(QColor::fromRgba(DozPalette::of(this).*_role));
    const double step = _lineStep();
    // Centres the glyphs in a step taller than the font.
    const double lead = (step - QFontMetricsF(font()).height()) / 2;
    double y = 0;
    for (const QString &line : shownLines(width())) {
        p.drawText(QRectF(0, y + lead, width(), QFontMetricsF(font()).height()), Qt::AlignLeft | Qt::AlignVCenter,
                   line);
        y += step;
    }
}

void PinText::changeEvent(QEvent *event)
{
    // Another font wraps differently, so the height must be asked again.
    if (event->type() == QEvent::FontChange)
        updateGeometry();
    QWidget::changeEvent(event);
}

} // namespace doz
