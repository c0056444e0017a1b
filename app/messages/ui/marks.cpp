/*
 * Paints the delivery ticks, the flash outline and the pill for a started chat, and registers how
 * screen readers see the last two. A row's flash strength is kept as a dynamic property on the row
 * widget: setRowFlash() stores it and asks the outlines inside for a repaint, and an outline looks
 * it up through its parents when it paints. The pill is torn down and made anew by _build()
 * whenever its inputs are set. Its geometry comes from _pillRect() alone, so the height reported
 * to a layout and the placed rectangle agree.
 */
#include "messages/ui/marks.h"

#include "appearance/doz_palette.h"
#include "api/api.h"
#include "avatars/ui/avatar.h"
#include "files/picture_cache.h"
#include "l10n/l10n.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace doz {

namespace {

// The property that setRowFlash() writes on a row and strengthAt() looks for; the two meet only
// through this name.
constexpr const char *kRowFlash = "dozRowFlash";

// The inner texts of a mark are not read: the mark is one node with its label.
class SealedMark : public QAccessibleWidget {
public:
    explicit SealedMark(QWidget *widget) : QAccessibleWidget(widget, QAccessible::StaticText) {}
    // These three overrides have to agree: no children by count, by index or by lookup, so a
    // reader that walks the tree stops at the mark.
    int childCount() const override { return 0; }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
};

// For a widget that is decoration only: no role, no text, and a state that says invisible even
// while the widget is on screen.
class SilentMark : public QAccessibleWidget {
public:
    explicit SilentMark(QWidget *widget) : QAccessibleWidget(widget, QAccessible::NoRole) {}
    QString text(QAccessible::Text) const override { return {}; }
    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.invisible = true;
        return state;
    }
};

// Qt asks with the class name from the meta object, namespace included, so renaming or moving
// either class means changing its string here too. Null leaves the object to Qt's other factories
// and defaults.
QAccessibleInterface *marksFactory(const QString &className, QObject *object)
{
    // The check makes the casts to QWidget below valid.
    if (!object || !object->isWidgetType())
        return nullptr;
    if (className == QLatin1String("doz::StartedMark"))
        return new SealedMark(static_cast<QWidget *>(object));
    if (className == QLatin1String("doz::FlashOutline"))
        return new SilentMark(static_cast<QWidget *>(object));
    return nullptr;
}

void useMarksAccessibility()
{
    // A function-local static runs its initialiser once, so the factory is installed a single time
    // however many marks are made.
    static const bool installed = [] {
        QAccessible::installFactory(marksFactory);
        return true;
    }();
    Q_UNUSED(installed);
}

// The text of the started pill laid out with its spans, wrapping to the width.
class StartedText : public QWidget {
public:
    // One piece of the line. Pieces are joined as they are, so the spaces between them belong to
    // their texts.
    struct Span {
        QString text;
        bool name = false;
    };
    StartedText(QList<Span> spans, QColor nameColour, QColor textColour, QWidget *parent)
        : QWidget(parent), _spans(std::move(spans)), _name(nameColour), _colour(textColour)
    {
        setObjectName(QStringLiteral("started-text"));
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    }
    // The offsets in formats() count into this string; both walk the spans in the same order and
    // must go on doing so.
    QString plain() const
    {
        QString all;
        for (const Span &span : _spans)
            all += span.text;
        return all;
    }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override
    {
        QTextLayout layout(plain(), _font());
        _layout(layout, width);
        // Rounded up, so that a fraction of a pixel does not cut the last line.
        return int(std::ceil(layout.boundingRect().height()));
    }
    QSize sizeHint() const override
    {
        QTextLayout layout(plain(), _font());
        // A width no real line reaches, so the text stays on one line and the result is its
        // natural width.
        const qreal w = _layout(layout, 1e6);
        return {int(std::ceil(w)), int(std::ceil(layout.boundingRect().height()))};
    }
    QSize minimumSizeHint() const override { return {40, heightForWidth(40)}; }

protected:
    // Uses the same font and layout steps as heightForWidth(), so the lines break where they were
    // measured. The pen colours the plain text; the name's format brings its own colour.
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::TextAntialiasing);
        painter.setPen(_colour);
        QTextLayout layout(plain(), _font());
        _layout(layout, width());
        layout.draw(&painter, QPointF(0, 0));
    }

private:
    QFont _font() const
    {
        QFont font;
        font.setPixelSize(13);
        return font;
    }

public:
    // The names within the line, in their weight and colour.
    QList<QTextLayout::FormatRange> formats() const
    {
        // Offsets run on over the spans in QString units, which is what QTextLayout counts in.
        // Spans "Hi " and the name "An" give one range with start 3 and length 2.
        QList<QTextLayout::FormatRange> formats;
        int at = 0;
        for (const Span &span : _spans) {
            if (span.name) {
                QTextLayout::FormatRange range;
                range.start = at;
                range.length = int(span.text.size());
                range.format.setFontWeight(QFont::Medium);
                range.format.setForeground(_name);
                formats.append(range);
            }
            at += int(span.text.size());
        }
        return formats;
    }

private:
    // Breaks the text into lines stacked from y = 0 and returns the widest line's natural width.
    // Formats and options go in before beginLayout(), as the medium weight of a name changes where
    // lines break.
    qreal _layout(QTextLayout &layout, qreal width) const
    {
        layout.setFormats(formats());
        QTextOption option;
        option.setWrapMode(QTextOption::WordWrap);
        layout.setTextOption(option);
        layout.beginLayout();
        qreal y = 0;
        qreal widest = 0;
        while (true) {
            QTextLine line = layout.createLine();
            if (!line.isValid())
                break;
            // The width comes first: it fills the line with text, and only then are its height and
            // natural width known.
            line.setLineWidth(width);
            line.setPosition(QPointF(0, y));
            y += line.height();
            widest = std::max(widest, line.naturalTextWidth());
        }
        layout.endLayout();
        return widest;
    }

    QList<Span> _spans;
    QColor _name;
    QColor _colour;
};

class Pill : public QWidget {
public:
    Pill(QColor fill, QColor border, QWidget *parent) : QWidget(parent), _fill(fill), _border(border)
    {
        setObjectName(QStringLiteral("started-pill"));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Half a pixel in on each side, so the 1 px border falls on whole pixels and is not
        // clipped at the widget's edge.
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        const qreal r = box.height() / 2;
        QColor fill = _fill;
        // Scales the alpha the colour already has: an opaque fill ends at 0.72, one at 0.5 ends at
        // 0.36.
        fill.setAlphaF(fill.alphaF() * 0.72f);
        painter.setBrush(fill);
        painter.setPen(QPen(_border, 1));
        painter.drawRoundedRect(box, r, r);
    }

private:
    QColor _fill;
    QColor _border;
};

} // namespace

// ---- SentTicks -----------------------------------------------------------------------------------

QString SentTicks::labelFor(const Inputs &inputs)
{
    // The first match wins: saved hides the read state, then chats with people's reads use seen or
    // sent, and what remains gets the bot wording.
    if (inputs.saved)
        return doz::tr("Đã lưu");
    if (inputs.person || inputs.groupSeen)
        return inputs.read ? doz::tr("Đã xem") : doz::tr("Đã gửi");
    return inputs.read ? doz::tr("Bot đã nhận") : doz::tr("Đã gửi, bot chưa nhận");
}

void SentTicks::paintTicks(QPainter &painter, const QRectF &box, bool read, const QColor &colour)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // All measures are fractions of the height. The stroke is a ninth of it but at least 1.2: a
    // box 18 high gets 2, one 9 high gets 1.2.
    const double s = box.height();
    painter.setPen(QPen(colour, std::max(1.2, s / 9.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    const auto tick = [&](double dx) {
        QPainterPath path;
        path.moveTo(box.left() + dx + 0.10 * s, box.top() + 0.55 * s);
        path.lineTo(box.left() + dx + 0.35 * s, box.top() + 0.80 * s);
        path.lineTo(box.left() + dx + 0.85 * s, box.top() + 0.25 * s);
        painter.drawPath(path);
    };
    tick(0);
    // The second tick reaches 0.35 + 0.85 = 1.2 times the height to the right, so a read mark 16
    // high needs a box a little over 19 wide.
    if (read)
        tick(0.35 * s);
    painter.restore();
}

// ---- FlashOutline --------------------------------------------------------------------------------

FlashOutline::FlashOutline(QWidget *target, const CornerRadii &radii) : QWidget(target), _radii(radii)
{
    useMarksAccessibility();
    setObjectName(QStringLiteral("flash-outline"));
    // The outline covers the whole target, so without this the widgets beneath it would miss their
    // clicks.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setGeometry(target->rect());
    // The outline is in no layout; it learns of the target's new size through eventFilter().
    target->installEventFilter(this);
    raise();
}

void FlashOutline::setRadii(const CornerRadii &radii)
{
    if (radii == _radii)
        return;
    _radii = radii;
    update();
}

// Starts at the widget itself and stops at the first one that carries the property, even if its
// value is 0, so an inner row's flash hides that of an outer one. Null gives 0.
qreal FlashOutline::strengthAt(const QWidget *widget)
{
    for (const QWidget *w = widget; w; w = w->parentWidget()) {
        const QVariant value = w->property(kRowFlash);
        if (value.isValid())
            return std::clamp(value.toDouble(), 0.0, 1.0);
    }
    return 0;
}

qreal FlashOutline::strength() const
{
    return strengthAt(this);
}

void FlashOutline::setRowFlash(QWidget *row, qreal strength)
{
    if (!row)
        return;
    const QVariant was = row->property(kRowFlash);
    // An unchanged strength ends here, which spares the search through the row's children.
    if (was.isValid() && was.toDouble() == strength)
        return;
    row->setProperty(kRowFlash, strength);
    // The search goes down to any depth. An outline made later needs no call, since it reads the
    // property when it first paints.
    for (FlashOutline *outline : row->findChildren<FlashOutline *>())
        outline->update();
}

bool FlashOutline::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parent() && event->type() == QEvent::Resize) {
        setGeometry(parentWidget()->rect());
        // Children added to the target since then would otherwise lie above the outline.
        raise();
    }
    // False passes the event on, so the target still handles its own resize.
    return false;
}

void FlashOutline::paintEvent(QPaintEvent *)
{
    const qreal s = strength();
    if (s <= 0)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor colour = rgba(DozPalette::of(this).teal);
    colour.setAlphaF(float(s));
    painter.setPen(QPen(colour, 2));
    painter.setBrush(Qt::NoBrush);
    // The path lies 1 px inside, half the pen's width, so the 2 px line stays within the widget.
    painter.drawPath(_radii.path(QRectF(rect()).adjusted(1, 1, -1, -1)));
}

// ---- StartedMark ---------------------------------------------------------------------------------

namespace {
// Free space above and below the pill, counted into the row's height: a pill 34 high makes a row
// of 10 + 34 + 14 = 58.
constexpr int kAbove = 10;
constexpr int kBelow = 14;
constexpr int kAvatarSize = 22;
} // namespace

StartedMark::StartedMark(Inputs inputs, QWidget *parent) : QWidget(parent), _inputs(std::move(inputs))
{
    useMarksAccessibility();
    _build();
}

// Replaces the widgets inside, so pointers taken earlier from pill(), fade(), textView() or
// avatar() are dangling afterwards.
void StartedMark::setInputs(Inputs inputs)
{
    _inputs = std::move(inputs);
    _build();
}

StartColors StartedMark::_colors() const
{
    return _inputs.colors.value_or(StartColors::of(this));
}

QString StartedMark::time() const
{
    return _inputs.message.date.toLocalTime().toString(QStringLiteral("HH:mm"));
}

QString StartedMark::text() const
{
    if (!_inputs.partner)
        return doz::tr("Đã bắt đầu trò chuyện") + QStringLiteral(" · ") + time();
    return doz::trf("Bạn đã bắt đầu trò chuyện với {name}", {{QStringLiteral("name"), _inputs.partner->name()}})
           + QStringLiteral(" · ") + time();
}

QList<QTextLayout::FormatRange> StartedMark::nameFormats() const
{
    // _text is only ever set by _build(), and to a StartedText, so the static cast holds. The
    // class has no Q_OBJECT, which rules out qobject_cast.
    return static_cast<StartedText *>(_text)->formats();
}

QString StartedMark::label() const
{
    if (!_inputs.partner)
        return doz::trf("Đã bắt đầu trò chuyện lúc {time}", {{QStringLiteral("time"), time()}});
    return doz::trf("Bạn đã bắt đầu trò chuyện với {name} lúc {time}",
                    {{QStringLiteral("name"), _inputs.partner->name()}, {QStringLiteral("time"), time()}});
}

qreal StartedMark::opacity() const
{
    auto *effect = _fade ? qobject_cast<QGraphicsOpacityEffect *>(_fade->graphicsEffect()) : nullptr;
    return effect ? effect->opacity() : 1.0;
}

void StartedMark::_build()
{
    // Takes the pill, avatar, text, outline and opacity effect along as its children. Only _avatar
    // is cleared, because the code below may leave it unset while the other pointers are assigned
    // again.
    delete _fade;
    _avatar = nullptr;
    const StartColors colors = _colors();
    QList<StartedText::Span> spans;
    if (!_inputs.partner) {
        spans.append({doz::tr("Đã bắt đầu trò chuyện")});
    } else {
        // The name stands where the sentence has it.
        const QString sentence = doz::tr("Bạn đã bắt đầu trò chuyện với {name}");
        // Looked up in the translated sentence, so a translation may put the name anywhere. A
        // sentence without the placeholder is shown whole, with no name.
        const qsizetype at = sentence.indexOf(QStringLiteral("{name}"));
        if (at < 0) {
            spans.append({sentence});
        } else {
            if (at > 0)
                spans.append({sentence.left(at)});
            spans.append({_inputs.partner->name(), true});
            // 6 is the length of "{name}". In "Chat {name} now" it is found at 5, so the spans are
            // "Chat ", the name, and " now" from 11 on.
            if (at + 6 < sentence.size())
                spans.append({sentence.mid(at + 6)});
        }
    }
    spans.append({QStringLiteral(" · ") + time()});

    _fade = new QWidget(this);
    _fade->setObjectName(QStringLiteral("started-fade"));
    // The effect sits on a wrapper around the pill, so fill, avatar, text and outline fade as one
    // picture.
    auto *effect = new QGraphicsOpacityEffect(_fade);
    effect->setOpacity(_inputs.message.pending ? kPendingOpacity : 1.0);
    _fade->setGraphicsEffect(effect);
    _pill = new Pill(rgba(colors.cardFill), rgba(colors.edge), _fade);
    auto *row = new QHBoxLayout(_pill);
    row->setContentsMargins(_inputs.partner ? 6 : 14, 6, 14, 6);
    row->setSpacing(0);
    if (_inputs.partner) {
        const BotInfo &partner = *_inputs.partner;
        _avatar = new Avatar(partner.id, partner.name(), partner.avatar, kAvatarSize, partner.isGroup, true, _pill);
        row->addWidget(_avatar, 0, Qt::AlignVCenter);
        row->addSpacing(8);
    }
    _text = new StartedText(spans, rgba(colors.nameText), rgba(colors.softText), _pill);
    row->addWidget(_text, 1);
    CornerRadii round{16, 16, 16, 16};
    _outline = new FlashOutline(_pill, round);
    setAccessibleName(label());
    // A child added to a parent that is already visible stays hidden until it is shown, which is
    // the case after setInputs().
    _fade->show();
    updateGeometry();
    // With the size unchanged no resize event would come to place the new pill. The handler
    // ignores its argument, so null will do.
    if (width() > 0)
        resizeEvent(nullptr);
}

QRect StartedMark::_pillRect(int width) const
{
    // As wide as its content, at most 92 % of the row, centred.
    const int most = int(std::floor(width * 0.92));
    QLayout *row = _pill->layout();
    const QMargins m = row->contentsMargins();
    // The 8 repeats the spacing that _build() puts after the avatar; the two have to change
    // together.
    const int lead = _avatar ? kAvatarSize + 8 : 0;
    const int natural = m.left() + lead + _text->sizeHint().width() + m.right() + 1;
    // With an avatar, a text 200 wide and a row of 400: natural is 6 + 30 + 200 + 14 + 1 = 251,
    // below the limit of 368, so the pill is 251 wide and starts at x = 74.
    const int w = std::min(most, natural);
    const int textWidth = std::max(1, w - m.left() - m.right() - lead);
    // The taller of wrapped text and avatar sets the height; a single line beside the 22 px avatar
    // gives 22 + 12 = 34.
    const int h = std::max(_text->heightForWidth(textWidth), _avatar ? kAvatarSize : 0) + m.top() + m.bottom();
    return QRect((width - w) / 2, kAbove, w, h);
}

int StartedMark::heightForWidth(int width) const
{
    return _pillRect(width).height() + kAbove + kBelow;
}

QSize StartedMark::sizeHint() const
{
    // A huge row lifts the 92 % limit out of the way, which leaves the pill's natural width.
    const int w = std::max(200, _pillRect(100000).width());
    return {w, heightForWidth(w)};
}

void StartedMark::resizeEvent(QResizeEvent *)
{
    const QRect pill = _pillRect(width());
    _fade->setGeometry(pill);
    // The pill is placed within the wrapper, hence at 0, 0. Its new size runs the layout inside
    // and, through the event filter, resizes the outline.
    _pill->setGeometry(QRect(QPoint(0, 0), pill.size()));
}

} // namespace doz
