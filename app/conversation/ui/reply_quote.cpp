/*
 * Draws a reply's quote and answers taps on it. The inputs stay fixed after construction, and
 * nameLine(), textLine(), tappable() and thumbShown() derive the state from them; sizing,
 * painting, the accessibility node and tap() build on those answers, so what is seen, spoken and
 * done agrees. The quote paints its two lines itself, while the bar and the thumbnail are child
 * widgets placed in resizeEvent(). A thumbnail is requested once, from the constructor, and its
 * result is passed to the child, which then repaints.
 */
#include "conversation/ui/reply_quote.h"

#include "appearance/doz_palette.h"
#include "files/ui/picture_decode.h"
#include "l10n/l10n.h"
#include "models/reply.h"
#include "widgets/controls/dialogs.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace doz {

namespace {

constexpr int kPadX = 8;
constexpr int kPadY = 6;
constexpr int kBar = 3;
constexpr int kGap = 8;
constexpr int kBarMin = 32;

// Rounds to whole pixels, halves away from zero, so 13.5 becomes 14. Line heights elsewhere still
// count 13.5 × 1.2 = 16.2.
QFont quoteFont(double px, int weight, bool italic = false)
{
    QFont font;
    font.setPixelSize(int(std::lround(px)));
    font.setWeight(QFont::Weight(weight));
    font.setItalic(italic);
    return font;
}

QFont nameFont()
{
    return quoteFont(13, QFont::Bold);
}

// The quote is one node: a button with its label, or plain text when the message is hidden.
class QuoteNode : public QAccessibleWidget {
public:
    explicit QuoteNode(QWidget *widget) : QAccessibleWidget(widget, QAccessible::Button) {}
    ReplyQuote *quote() const { return static_cast<ReplyQuote *>(widget()); }
    QAccessible::Role role() const override
    {
        return quote()->hidden() ? QAccessible::StaticText : QAccessible::Button;
    }
    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name)
            return quote()->label();
        return QAccessibleWidget::text(t);
    }
    // The bar and thumbnail are child widgets with nothing to say, so the accessibility tree ends
    // at the quote.
    int childCount() const override { return 0; }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QStringList actionNames() const override
    {
        return quote()->tappable() ? QStringList{pressAction()} : QStringList();
    }
    void doAction(const QString &name) override
    {
        // Takes the same path as a mouse tap, so a deleted quote shows its notice here too.
        if (name == pressAction())
            quote()->tap();
    }
};

// Qt offers objects of other classes here as well, so the full name, namespace included, is
// compared before the cast; null leaves the object to other factories.
QAccessibleInterface *quoteFactory(const QString &className, QObject *object)
{
    if (className == QLatin1String("doz::ReplyQuote") && object && object->isWidgetType())
        return new QuoteNode(static_cast<QWidget *>(object));
    return nullptr;
}

// The bar at the quote's start, in the accent.
class QuoteLine : public QWidget {
public:
    QuoteLine(std::optional<QColor> colour, QWidget *parent) : QWidget(parent), _colour(colour)
    {
        setObjectName(QStringLiteral("reply-quote-line"));
        // Without this the strip over the bar would take presses itself instead of the quote.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(_colour.value_or(QColor::fromRgba(DozPalette::of(this).teal)));
        painter.drawRoundedRect(QRectF(rect()), 2, 2);
    }

private:
    std::optional<QColor> _colour; // none: the palette's teal
};

// A picture frame with a hill and a sun: what stands in for a thumbnail that did not load.
void paintPictureIcon(QPainter &painter, const QRectF &box, const QColor &colour)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The figure is drawn on a 24-unit grid and scaled to the box: a 20 px box gives 0.833, so the
    // 1.8 pen comes out 1.5 px wide.
    const qreal s = box.width() / 24.0;
    painter.translate(box.topLeft());
    painter.scale(s, s);
    painter.setPen(QPen(colour, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(3, 4, 18, 16), 2.5, 2.5);
    painter.drawEllipse(QPointF(9, 9.5), 1.8, 1.8);
    QPainterPath hill;
    hill.moveTo(4, 18);
    hill.lineTo(10, 13);
    hill.lineTo(14, 16);
    hill.lineTo(17, 13.5);
    hill.lineTo(20, 16);
    painter.drawPath(hill);
    painter.restore();
}

class QuoteThumb : public QWidget {
public:
    explicit QuoteThumb(ReplyQuote *quote) : QWidget(quote), _quote(quote)
    {
        setObjectName(QStringLiteral("reply-quote-thumb"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFixedSize(ReplyQuote::kThumb, ReplyQuote::kThumb);
    }
    QImage image;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        QPainterPath clip;
        clip.addRoundedRect(QRectF(rect()), 6, 6);
        const DozPalette &palette = DozPalette::of(this);
        if (!image.isNull()) {
            // The clip rounds the corners and cuts what cover scaling leaves outside: a 100 × 50
            // picture becomes 64 × 32, is drawn from x = -16 and loses 16 px on each side.
            painter.setClipPath(clip);
            // Cover the square, centred.
            const QSizeF size = QSizeF(image.size()).scaled(QSizeF(size_()), Qt::KeepAspectRatioByExpanding);
            const QRectF target((width() - size.width()) / 2, (height() - size.height()) / 2, size.width(),
                                size.height());
            painter.drawImage(target, image);
            return;
        }
        painter.fillPath(clip, QColor::fromRgba(palette.panelHigh));
        // While the picture is loading the panel colour stands alone; the icon is drawn after a
        // failure.
        if (_quote->thumbFailed()) {
            const qreal icon = 20;
            paintPictureIcon(painter, QRectF((width() - icon) / 2, (height() - icon) / 2, icon, icon),
                             QColor::fromRgba(palette.muted));
        }
    }

private:
    // paintEvent() has a local named size, which hides size() even inside its own initialiser, so
    // the widget's size needs a second name.
    QSize size_() const { return size(); }
    ReplyQuote *_quote;
};

} // namespace

ReplyQuote::ReplyQuote(Inputs inputs, QWidget *parent) : QWidget(parent), _inputs(std::move(inputs))
{
    // The initialiser of this static runs once per process, with the first quote, so the factory
    // is registered before a quote can be asked for its node.
    static const bool installed = [] {
        QAccessible::installFactory(quoteFactory);
        return true;
    }();
    Q_UNUSED(installed);
    setObjectName(QStringLiteral("reply-quote"));
    setCursor(tappable() ? Qt::PointingHandCursor : Qt::ArrowCursor);
    setAccessibleName(label());
    _line = new QuoteLine(_inputs.accent, this);
    if (thumbShown()) {
        // _thumb has to exist before _load(), which may hand it a finished picture during the
        // call.
        _thumb = new QuoteThumb(this);
        _load();
    }
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

ReplyQuote::~ReplyQuote() = default;

QString ReplyQuote::nameLine() const
{
    return deleted() || hidden() ? QString() : _inputs.name;
}

QString ReplyQuote::textLine() const
{
    if (deleted())
        return doz::tr("Tin đã bị xoá");
    if (hidden())
        return doz::tr("Tin bị ẩn");
    return replyPreview(_inputs.reply);
}

QString ReplyQuote::label() const
{
    if (deleted() || hidden())
        return textLine();
    return doz::trf("Trả lời {name}: {text}. Chạm để xem tin gốc",
                    {{QStringLiteral("name"), _inputs.name}, {QStringLiteral("text"), textLine()}});
}

bool ReplyQuote::tappable() const
{
    // A deleted quote answers a tap with a notice, so it is tappable even without onTap.
    if (deleted())
        return true;
    return !hidden() && bool(_inputs.onTap);
}

bool ReplyQuote::thumbShown() const
{
    return !deleted() && !hidden() && _inputs.thumb.has_value();
}

void ReplyQuote::tap()
{
    if (deleted()) {
        toast(this, doz::tr("Tin này không còn nữa"));
        return;
    }
    if (!hidden() && _inputs.onTap)
        _inputs.onTap();
}

void ReplyQuote::_load()
{
    // A copy, so that setting the decode width leaves the inputs alone. At a pixel ratio of 1.5
    // the key asks for 48 px, at 1 or less for 32.
    PictureProvider provider = *_inputs.thumb;
    // Decoded at the thumbnail's size on the screen's densest ratio.
    provider.key.width = int(std::ceil(kThumb * std::max<qreal>(1, devicePixelRatioF())));
    _picture = fileImage(provider);
    const auto settle = [this] {
        auto *thumb = static_cast<QuoteThumb *>(_thumb);
        if (_picture->phase() == DecodedPicture::Phase::ready) {
            thumb->image = _picture->image();
            _failed = false;
        } else if (_picture->phase() == DecodedPicture::Phase::failed) {
            _failed = true;
        }
        thumb->update();
    };
    // A picture that has settled may have sent its signal already, so the phase is read first and
    // the signals are connected while it is still loading. With this quote as context the
    // connections end when it does.
    if (_picture->phase() != DecodedPicture::Phase::loading) {
        settle();
        return;
    }
    connect(_picture.get(), &DecodedPicture::ready, this, settle);
    connect(_picture.get(), &DecodedPicture::failed, this, settle);
}

QSize ReplyQuote::sizeHint() const
{
    const QFontMetricsF name(nameFont());
    const QFontMetricsF text(quoteFont(13.5, QFont::Normal, deleted()));
    qreal w = std::max(nameLine().isEmpty() ? 0.0 : name.horizontalAdvance(nameLine()),
                       text.horizontalAdvance(textLine()));
    w += kPadX * 2 + kBar + kGap + (thumbShown() ? kGap + kThumb : 0);
    const qreal lines = (nameLine().isEmpty() ? 0 : 13 * 1.2) + 13.5 * 1.2;
    const qreal content = std::max<qreal>({lines, qreal(kBarMin), thumbShown() ? qreal(kThumb) : 0.0});
    return {std::max(kMinWidth, int(std::ceil(w))), int(std::ceil(content)) + 2 * kPadY};
}

QSize ReplyQuote::minimumSizeHint() const
{
    // Lines that do not fit are elided in paintEvent(), so the width may shrink; the height may
    // not.
    return {kMinWidth, sizeHint().height()};
}

QRect ReplyQuote::_thumbRect() const
{
    return QRect(width() - kPadX - kThumb, (height() - kThumb) / 2, kThumb, kThumb);
}

void ReplyQuote::resizeEvent(QResizeEvent *)
{
    _line->setGeometry(kPadX, kPadY, kBar, height() - 2 * kPadY);
    if (_thumb)
        _thumb->setGeometry(_thumbRect());
}

void ReplyQuote::paintEvent(QPaintEvent *)
{
    const DozPalette &palette = DozPalette::of(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor tint = QColor::fromRgba(palette.teal);
    tint.setAlphaF(palette.isLight() ? 0.10f : 0.12f);
    painter.setPen(Qt::NoPen);
    painter.setBrush(tint);
    painter.drawRoundedRect(QRectF(rect()), 8, 8);

    const qreal left = kPadX + kBar + kGap;
    // At 200 px with a thumbnail, left is 19, the thumbnail starts at 160 and right is 152, which
    // leaves 133 px of room. The max below keeps room from turning negative in a very narrow
    // quote.
    const qreal right = thumbShown() ? _thumbRect().left() - kGap : width() - kPadX;
    const qreal room = std::max<qreal>(0, right - left);
    const QString name = nameLine();
    const QFont nameF = nameFont();
    const QFont textF = quoteFont(13.5, QFont::Normal, deleted());
    const qreal nameHeight = name.isEmpty() ? 0 : 13 * 1.2;
    const qreal textHeight = 13.5 * 1.2;
    // The column sits in the middle of the height.
    qreal y = (height() - nameHeight - textHeight) / 2;
    if (!name.isEmpty()) {
        const QFontMetricsF metrics(nameF);
        painter.setFont(nameF);
        painter.setPen(_inputs.accent.value_or(QColor::fromRgba(palette.teal)));
        // drawText() takes the baseline, and this formula centres ascent plus descent in the line:
        // with 13 and 3 in a 15.6 px line it lies 12.8 px down.
        painter.drawText(QPointF(left, y + (nameHeight + metrics.ascent() - metrics.descent()) / 2),
                         metrics.elidedText(name, Qt::ElideRight, room));
        y += nameHeight;
    }
    const QFontMetricsF metrics(textF);
    QColor colour;
    if (deleted() || hidden()) {
        colour = QColor::fromRgba(palette.muted);
    } else {
        colour = palette.isLight() ? QColor::fromRgba(palette.text) : QColor(Qt::white);
        colour.setAlphaF(0.85f);
    }
    painter.setFont(textF);
    painter.setPen(colour);
    painter.drawText(QPointF(left, y + (textHeight + metrics.ascent() - metrics.descent()) / 2),
                     metrics.elidedText(textLine(), Qt::ElideRight, room));
}

// Accepting the press brings the matching release to this widget. A second button pressed
// meanwhile clears _pressed, so that gesture ends without a tap.
void ReplyQuote::mousePressEvent(QMouseEvent *event)
{
    // The whole quote takes taps, its empty parts too.
    _pressed = event->button() == Qt::LeftButton;
    event->accept();
}

void ReplyQuote::mouseReleaseEvent(QMouseEvent *event)
{
    const bool was = _pressed;
    // Cleared on the release of any button, so one press gives at most one tap. tap() comes last
    // because it runs the owner's code, and nothing here reads the quote after it.
    _pressed = false;
    event->accept();
    if (was && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        tap();
}

} // namespace doz
