/*
 * Shows that somebody is typing or a bot is at work: animated dots, a one-line label, and a bubble
 * that switches between bare dots and a headline with status and jobs. New inputs reach the bubble
 * through setInputs(), which refreshes its child widgets and then picks a clock; a tick of that
 * clock runs the same refresh, so running times move without new inputs. The dots listen to one
 * shared wave and so beat in step, but only while visible and with animations on. A press inside
 * the bubble leaves an anchor point that is handed on with the tapped job.
 */
#include "messages/ui/typing.h"

#include "appearance/doz_palette.h"
#include "appearance/paced.h"
#include "engine/clock.h"
#include "l10n/l10n.h"
#include "widgets/display_settings.h"
#include "widgets/controls/motion.h"
#include "messages/ui/work_time.h"

#include <QAccessible>
#include <QAccessibleEvent>
#include <QAccessibleWidget>
#include <QEnterEvent>
#include <QEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace doz {

namespace {

// ---- Accessibility: the label and bubble are one node each; their parts say nothing ----

class SilentPart : public QAccessibleWidget {
public:
    // The widget stays on screen but reports no role, text or children and calls itself invisible,
    // so that a screen reader passes over it.
    explicit SilentPart(QWidget *widget) : QAccessibleWidget(widget, QAccessible::NoRole) {}
    QString text(QAccessible::Text) const override { return {}; }
    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.invisible = true;
        return state;
    }
    int childCount() const override { return 0; }
    QAccessibleInterface *child(int) const override { return nullptr; }
};

// A node whose parts are not read: its name only.
class SealedNode : public QAccessibleWidget {
public:
    SealedNode(QWidget *widget, QAccessible::Role role) : QAccessibleWidget(widget, role) {}
    int childCount() const override { return 0; }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
};

class JobNode : public SealedNode {
public:
    explicit JobNode(QWidget *widget) : SealedNode(widget, QAccessible::Button) {}
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString &name) override
    {
        // The cast holds because typingFactory() makes this node only for JobButton widgets. A
        // press from an assistive tool ends in the same signal as a mouse tap.
        auto *button = static_cast<TypingBubble::JobButton *>(widget());
        if (name == pressAction())
            emit button->tapped();
    }
};

QAccessibleInterface *typingFactory(const QString &className, QObject *object)
{
    if (!object || !object->isWidgetType())
        return nullptr;
    auto *widget = static_cast<QWidget *>(object);
    // The property is looked at before the class name, so a silenced widget stays silent whatever
    // its class. It also covers JobLine and LineLabel, which have no Q_OBJECT and therefore report
    // the class name of their base.
    if (object->property("dozSilent").toBool())
        return new SilentPart(widget);
    if (className == QLatin1String("doz::TypingDots"))
        return new SilentPart(widget);
    if (className == QLatin1String("doz::TypingLabel"))
        return new SealedNode(widget, QAccessible::StaticText);
    if (className == QLatin1String("doz::TypingBubble"))
        return new SealedNode(widget, QAccessible::StaticText);
    // These strings must equal the names in Qt's meta-objects, with namespace and outer class, so
    // renaming or moving a class means changing them here too. A null return lets Qt go on to
    // other factories.
    if (className == QLatin1String("doz::TypingBubble::JobButton"))
        return new JobNode(widget);
    return nullptr;
}

void useTypingAccessibility()
{
    // A function-local static runs its initializer once, so the factory is installed with the
    // first widget that asks and later calls do nothing.
    static const bool installed = [] {
        QAccessible::installFactory(typingFactory);
        return true;
    }();
    Q_UNUSED(installed);
}

void silence(QWidget *widget)
{
    widget->setProperty("dozSilent", true);
}

// The caller supplies the last label told in announced, and it is brought up to date here; an
// unchanged label raises no event.
void announce(QWidget *widget, QString &announced, const QString &label)
{
    if (label == announced)
        return;
    announced = label;
    widget->setAccessibleName(label);
    // No live regions here: a changed name is what assistive tools hear.
    QAccessibleEvent event(widget, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&event);
}

bool kindIs(const QString &kind, std::initializer_list<const char *> names)
{
    return std::any_of(names.begin(), names.end(), [&kind](const char *name) { return kind == QLatin1String(name); });
}

QFont typingFont(double px, int weight = QFont::Normal)
{
    QFont font;
    // Rounded to whole pixels after scaling and kept at 1 or more, since Qt does not accept a
    // pixel size of 0. At scale 1.0 a size of 12.5 becomes 13. Bold text raises the weight to at
    // least 700 and leaves a heavier one alone.
    font.setPixelSize(std::max(1, int(std::lround(px * textScale()))));
    font.setWeight(QFont::Weight(boldText() ? std::max(weight, 700) : weight));
    return font;
}

QString twoDigits(qint64 n)
{
    return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0'));
}

// Counts what a reader sees as characters: a letter with combining accents is one, though it may
// take several UTF-16 units. An empty text gives 0.
int graphemes(const QString &text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}

QString firstGraphemes(const QString &text, int n)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int end = 0;
    for (int i = 0; i < n; ++i) {
        const int next = int(finder.toNextBoundary());
        // A text with fewer than n characters runs out of boundaries here; end then stands at its
        // end and the text comes back whole.
        if (next < 0)
            break;
        end = next;
    }
    return text.left(end);
}

// The width of title, " · " and step laid out on one line left to right.
qreal oneLineWidth(const QString &title, const QFont &titleFont, const QString &step, const QFont &stepFont)
{
    const QString text = title + QStringLiteral(" · ") + step;
    QTextLayout layout(text, titleFont);
    QTextOption option;
    option.setTextDirection(Qt::LeftToRight);
    option.setWrapMode(QTextOption::NoWrap);
    layout.setTextOption(option);
    QTextLayout::FormatRange range;
    // The separator is three units long, so the step begins at title.size() + 3. Title and
    // separator are measured in the title font, the step in its own.
    range.start = int(title.size() + 3);
    range.length = int(step.size());
    range.format.setFont(stepFont);
    layout.setFormats({range});
    layout.beginLayout();
    QTextLine line = layout.createLine();
    // The line is told to hold the full number of characters instead of a width, so nothing wraps
    // and the natural width covers the whole text.
    line.setNumColumns(int(text.size()));
    layout.endLayout();
    return line.naturalTextWidth();
}

QColor withAlpha(QRgb rgb, double alpha)
{
    QColor colour = QColor::fromRgba(rgb);
    // Scales the alpha the colour already has: 0.5 on a colour at 0.8 gives 0.4.
    colour.setAlphaF(float(colour.alphaF() * alpha));
    return colour;
}

// One line of a job: its title taking the free width (none on compact rows), its running time
// and the chevron, on one baseline.
class JobLine : public QWidget {
public:
    explicit JobLine(QWidget *parent) : QWidget(parent)
    {
        silence(this);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    void set(const QString &title, const QString &time)
    {
        // Set again on each clock tick; an unchanged pair stops here, so no new layout or painting
        // is asked for.
        if (title == _title && time == _time)
            return;
        _title = title;
        _time = time;
        updateGeometry();
        update();
    }
    const QString &time() const { return _time; }
    QSize sizeHint() const override
    {
        const QFontMetricsF title(typingFont(14, QFont::Medium));
        const QFontMetricsF time(typingFont(12));
        // 10 is the chevron's box, with a gap of 6 for the time and for the title when they exist.
        // A time 40 wide and a title 100 wide give 10 + 46 + 106 = 162.
        qreal w = 10 + (_time.isEmpty() ? 0 : time.horizontalAdvance(_time) + 6);
        if (!_title.isEmpty())
            w += title.horizontalAdvance(_title) + 6;
        return {int(std::ceil(w)), int(std::ceil(std::max(title.height(), time.height())))};
    }
    QSize minimumSizeHint() const override
    {
        QSize size = sizeHint();
        // Only the title may shrink: with its width taken off, the time and the chevron still keep
        // their room.
        if (!_title.isEmpty())
            size.setWidth(size.width() - int(QFontMetricsF(typingFont(14, QFont::Medium)).horizontalAdvance(_title)));
        return size;
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const DozPalette &palette = DozPalette::of(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::TextAntialiasing);
        const QFont titleFont = typingFont(14, QFont::Medium);
        const QFont timeFont = typingFont(12);
        const QFont chevronFont = typingFont(16);
        const QFontMetricsF titleMetrics(titleFont);
        // The smaller time also stands on the title font's baseline, and so do compact rows, which
        // have no title.
        const qreal baseline = titleMetrics.ascent();
        // Laid out from the right edge inwards: chevron, time, then the title in what is left. In
        // a width of 200 with a time 40 wide, right goes from 200 to 190, 184 and 144, and the
        // title gets 138.
        qreal right = width();
        // The chevron: half opacity in a box 10 wide.
        painter.setFont(chevronFont);
        painter.setPen(withAlpha(palette.muted, 0.5));
        const QFontMetricsF chevron(chevronFont);
        painter.drawText(QPointF(right - 10 + (10 - chevron.horizontalAdvance(QStringLiteral("›"))) / 2,
                                 baseline + chevron.ascent() * 0.1),
                         QStringLiteral("›"));
        right -= 10;
        if (!_time.isEmpty()) {
            painter.setFont(timeFont);
            painter.setPen(QColor::fromRgba(palette.muted));
            const qreal w = QFontMetricsF(timeFont).horizontalAdvance(_time);
            right -= 6;
            painter.drawText(QPointF(right - w, baseline), _time);
            right -= w;
        }
        if (!_title.isEmpty()) {
            painter.setFont(titleFont);
            painter.setPen(QColor::fromRgba(palette.text));
            const qreal room = std::max<qreal>(0, right - 6);
            painter.drawText(QPointF(0, baseline), titleMetrics.elidedText(_title, Qt::ElideRight, room));
        }
    }

private:
    QString _title;
    QString _time;
};

// The headline of the work mode: one line cut with an ellipsis.
class LineLabel : public QLabel {
public:
    explicit LineLabel(QWidget *parent) : QLabel(parent)
    {
        silence(this);
        // The width follows the space given, so a long headline is cut in paintEvent() instead of
        // pushing its surroundings wider.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    }
    QSize sizeHint() const override
    {
        const QFontMetricsF metrics(font());
        return {int(std::ceil(metrics.horizontalAdvance(text()))) + 1, int(std::ceil(metrics.height()))};
    }
    QSize minimumSizeHint() const override { return {0, sizeHint().height()}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setFont(font());
        painter.setPen(palette().color(QPalette::WindowText));
        const QFontMetricsF metrics(font());
        painter.drawText(QPointF(0, metrics.ascent()), metrics.elidedText(text(), Qt::ElideRight, width()));
    }
};

} // namespace

// ---- Texts ---------------------------------------------------------------------------------------

QString typingText(const QString &kind)
{
    // These texts have no ellipsis; the labels add it where they need one. A kind not listed, the
    // empty one included, reads as typing.
    if (kindIs(kind, {"upload_photo"}))
        return doz::tr("đang gửi ảnh");
    if (kindIs(kind, {"upload_document"}))
        return doz::tr("đang gửi tệp");
    if (kindIs(kind, {"upload_video", "record_video"}))
        return doz::tr("đang gửi video");
    if (kindIs(kind, {"upload_voice", "record_voice"}))
        return doz::tr("đang ghi âm");
    return doz::tr("đang soạn");
}

QString personTypingText(const QString &kind)
{
    // Unlike in typingText(), the ellipsis is part of the text here, so nothing needs to be added
    // to it.
    if (kindIs(kind, {"upload_photo"}))
        return doz::tr("đang gửi ảnh…");
    if (kindIs(kind, {"upload_document"}))
        return doz::tr("đang gửi tệp…");
    if (kindIs(kind, {"upload_video", "record_video"}))
        return doz::tr("đang gửi video…");
    if (kindIs(kind, {"upload_voice", "record_voice"}))
        return doz::tr("đang ghi tin thoại…");
    return doz::tr("đang gõ…");
}

QString workedFor(qint64 ms)
{
    // A negative time counts as 0. Fractions of a second are dropped and the smaller unit is
    // padded: 65 000 ms gives 1 phút 05 giây, and 3 725 000 ms gives 1 giờ 02 phút, as seconds are
    // left out from an hour on.
    const qint64 s = std::max<qint64>(ms, 0) / 1000;
    if (s < 60)
        return doz::trf("{s} giây", {{QStringLiteral("s"), QString::number(s)}});
    if (s >= 3600)
        return doz::trf("{h} giờ {m} phút", {{QStringLiteral("h"), QString::number(s / 3600)},
                                             {QStringLiteral("m"), twoDigits(s % 3600 / 60)}});
    return doz::trf("{m} phút {s} giây",
                    {{QStringLiteral("m"), QString::number(s / 60)}, {QStringLiteral("s"), twoDigits(s % 60)}});
}

QString workedForBrief(qint64 ms)
{
    const qint64 s = std::max<qint64>(ms, 0) / 1000;
    // Differs from workedFor() only from one minute up to an hour: 65 000 ms gives 1 phút, without
    // the seconds.
    if (s >= 60 && s < 3600)
        return doz::trf("{m} phút", {{QStringLiteral("m"), QString::number(s / 60)}});
    return workedFor(ms);
}

// ---- Dots ----------------------------------------------------------------------------------------

PacedLoop &typingWave()
{
    // The last dot lands at 0.86 of the period; the rest of it is still.
    static PacedLoop wave(1'200'000, {{0.86, 1.0}});
    return wave;
}

// Each dot runs the same cycle 0.18 later than the one before: up and down along half a sine, then
// at rest for the other half. At t = 0.25 dot 0 is at its top, 1.0; dot 1, at 0.07, is at about
// 0.43; dot 2 wraps from -0.11 to 0.89 and rests. Dot 2 lands at 0.36 + 0.5 = 0.86, which is where
// the wave may go still.
double typingDotLift(double t, int index)
{
    double p = std::fmod(t - 0.18 * index, 1.0);
    if (p < 0)
        p += 1.0;
    return p < 0.5 ? std::max(0.0, std::sin(2 * std::numbers::pi * p)) : 0.0;
}

double typingDotsWidth(double size)
{
    // Three dots and two gaps of 0.7 dot: size 7 gives 21 + 9.8 = 30.8. The step of 1.7 in
    // paintTypingDots() is one dot and one gap, so the two numbers must change together.
    return 3 * size + 2 * 0.7 * size;
}

// bottomLeft is the bottom of the resting dots. A lift of 1 raises a dot by three quarters of its
// size and brings its alpha from 0.45 to all of the colour's own, so the caller must leave that
// room above.
void paintTypingDots(QPainter &painter, QPointF bottomLeft, double size, const QColor &colour, double t, bool still)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    double x = bottomLeft.x();
    for (int i = 0; i < 3; ++i) {
        const double lift = still ? 0.0 : typingDotLift(t, i);
        QColor dot = colour;
        dot.setAlphaF(float(colour.alphaF() * (0.45 + 0.55 * lift)));
        painter.setBrush(dot);
        painter.drawEllipse(QRectF(x, bottomLeft.y() - size - lift * size * 0.75, size, size));
        x += size * 1.7;
    }
    painter.restore();
}

TypingDots::TypingDots(double size, std::optional<QColor> colour, QWidget *parent)
    : QWidget(parent), _size(size), _colour(colour)
{
    useTypingAccessibility();
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // A change of the display settings starts or stops the beats at once, without waiting for the
    // next show or hide.
    connect(&DisplaySettings::instance(), &DisplaySettings::changed, this, [this] { _sync(); });
    _sync();
}

TypingDots::~TypingDots()
{
    // The wave is static and outlives this widget, while its listener holds this, so the listener
    // must be taken off here.
    if (_listener)
        typingWave().removeListener(_listener);
}

double TypingDots::phase() const
{
    return listening() ? typingWave().value() : 0.0;
}

void TypingDots::setColour(std::optional<QColor> colour)
{
    if (colour == _colour)
        return;
    _colour = colour;
    update();
}

QSize TypingDots::sizeHint() const
{
    // Room above for the lift of three quarters of a dot.
    return {int(std::ceil(typingDotsWidth(_size))), int(std::ceil(_size * 1.75))};
}

void TypingDots::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QColor colour = _colour.value_or(QColor::fromRgba(DozPalette::of(this).muted));
    paintTypingDots(painter, QPointF(0, height()), _size, colour, phase(), !listening() || reducedMotion());
}

bool TypingDots::event(QEvent *event)
{
    // Qt sends these events to children too when a parent is shown or hidden, so dots inside a
    // hidden bubble stop as well.
    if (event->type() == QEvent::Show || event->type() == QEvent::Hide)
        _sync();
    return QWidget::event(event);
}

void TypingDots::_sync()
{
    // No beats while hidden or with animations off: the dots rest and nothing keeps the timer.
    const bool want = isVisible() && !reducedMotion();
    // Acts only on a change, so repeated calls do not add a second listener. The update() at the
    // end paints the resting dots once the beats have stopped.
    if (want == listening())
        return;
    if (want) {
        _listener = typingWave().addListener([this] { update(); });
    } else {
        typingWave().removeListener(_listener);
        _listener = 0;
    }
    update();
}

// ---- Label ---------------------------------------------------------------------------------------

TypingLabel::TypingLabel(Inputs inputs, QWidget *parent) : QWidget(parent), _inputs(std::move(inputs))
{
    useTypingAccessibility();
    _dots = new TypingDots(0.3 * _inputs.fontSize, _inputs.colour, this);
    _dots->setVisible(hasDots());
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    setAccessibleName(label());
}

void TypingLabel::setInputs(Inputs inputs)
{
    if (inputs == _inputs)
        return;
    // Taken before the inputs are replaced: announce() compares against it and speaks only when
    // the words changed, not for a new colour or size.
    const QString before = label();
    const bool resized = inputs.fontSize != _inputs.fontSize;
    _inputs = std::move(inputs);
    // The dots take their size in the constructor, so a new font size means new dots. Their
    // visibility is set again below, because a child added to a widget already on screen starts
    // hidden.
    if (resized) {
        delete _dots;
        _dots = new TypingDots(0.3 * _inputs.fontSize, _inputs.colour, this);
    }
    _dots->setColour(_inputs.colour);
    _dots->setVisible(hasDots());
    QString announced = before;
    announce(this, announced, label());
    updateGeometry();
    _place();
    update();
}

QString TypingLabel::text() const
{
    // A person comes first: with person set, working is not looked at and the text already ends in
    // its own ellipsis.
    if (_inputs.person)
        return personTypingText(_inputs.kind);
    return _inputs.working ? doz::tr("đang làm việc") : typingText(_inputs.kind);
}

QString TypingLabel::label() const
{
    return hasDots() ? text() + QStringLiteral("…") : text();
}

QFont TypingLabel::_font() const
{
    return typingFont(_inputs.fontSize, QFont::Medium);
}

QColor TypingLabel::_colour() const
{
    return _inputs.colour.value_or(QColor::fromRgba(DozPalette::of(this).muted));
}

QSize TypingLabel::sizeHint() const
{
    const QFontMetricsF metrics(_font());
    qreal w = metrics.horizontalAdvance(text());
    if (hasDots())
        w += 4 + typingDotsWidth(0.3 * _inputs.fontSize);
    return {int(std::ceil(w)), int(std::ceil(metrics.height()))};
}

QSize TypingLabel::minimumSizeHint() const
{
    // A minimum width of 0 lets a layout squeeze the label; the text is then cut and the dots keep
    // their room.
    return {0, sizeHint().height()};
}

void TypingLabel::resizeEvent(QResizeEvent *)
{
    _place();
}

void TypingLabel::_place()
{
    if (!hasDots())
        return;
    const QFontMetricsF metrics(_font());
    const double dots = typingDotsWidth(0.3 * _inputs.fontSize);
    // The text gives way before the dots: at font size 13 the dots are 17.16 wide, so in a width
    // of 100 the text may take 78.84 and the dots follow after a gap of 4.
    const qreal textWidth = std::min(metrics.horizontalAdvance(text()), std::max<qreal>(0, width() - dots - 4));
    const QSize hint = _dots->sizeHint();
    // The dots stand on a line raised 0.28 of the font size above the row's bottom edge.
    const qreal baseline = (height() + metrics.ascent() - metrics.descent()) / 2;
    // The bottom edge of the text less 0.28 of the font size, which is 3.64 at size 13. The dots
    // widget reaches upwards from here, and its extra height is the room for the lift.
    const int bottom = int(std::lround(baseline + metrics.descent() - 0.28 * _inputs.fontSize));
    _dots->setGeometry(int(std::ceil(textWidth)) + 4, bottom - hint.height(), hint.width(), hint.height());
}

void TypingLabel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QFont font = _font();
    const QFontMetricsF metrics(font);
    painter.setFont(font);
    painter.setPen(_colour());
    // Dots, gap and baseline are worked out as in _place(); the two must agree, or the text would
    // run under the dots or stand off from them.
    const double dots = hasDots() ? typingDotsWidth(0.3 * _inputs.fontSize) + 4 : 0;
    const qreal baseline = (height() + metrics.ascent() - metrics.descent()) / 2;
    painter.drawText(QPointF(0, baseline),
                     metrics.elidedText(text(), Qt::ElideRight, std::max<qreal>(0, width() - dots)));
}

// ---- Steps beside a title ------------------------------------------------------------------------

QString _stepThatFits(const QString &title, const QFont &titleFont, const QString &step, const QFont &stepFont,
                      qreal width)
{
    if (step.isEmpty())
        return QString();
    QFont shownTitle = titleFont;
    QFont shownStep = stepFont;
    // Bold glyphs are usually wider, so with bold text on the measuring uses them whatever weight
    // the given fonts have.
    if (boldText()) {
        shownTitle.setWeight(QFont::Bold);
        shownStep.setWeight(QFont::Bold);
    }
    const auto fits = [&](const QString &x) { return oneLineWidth(title, shownTitle, x, shownStep) <= width; };
    // A step is worth showing once three characters and an ellipsis fit; it comes back uncut and
    // the caller elides it. A step of three characters or fewer, or one whose start is too wide,
    // must fit whole, else the title stands alone.
    if (graphemes(step) > 3 && fits(firstGraphemes(step, 3) + QStringLiteral("…")))
        return step;
    return fits(step) ? step : QString();
}

// ---- Fading text ---------------------------------------------------------------------------------

TypingBubble::Fading::Fading(int maxLines, const QFont &font, qreal lineHeight, QWidget *parent)
    : QWidget(parent), _maxLines(maxLines), _font(font), _lineHeight(lineHeight), _fade(new Motion(kFadeMs, this))
{
    silence(this);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // 1.0 is the settled state, in which only the current content is painted.
    _fade->setValue(1.0);
    connect(_fade, &Motion::changed, this, [this] { update(); });
}

TypingBubble::Fading::~Fading() = default;

void TypingBubble::Fading::setContent(const QString &text, const QString &lead, const QFont &leadFont,
                                      const QString &key)
{
    Content next{text, lead, leadFont, key};
    // Known by its text, or by its lead and key.
    const bool same = lead.isEmpty() ? next.text == _now.text && _now.lead.isEmpty()
                                     : next.lead == _now.lead && next.key == _now.key;
    // The same content with other details, such as a new lead font or another text under the same
    // lead and key, is swapped without a fade.
    if (same) {
        if (!(next == _now)) {
            _now = next;
            update();
        }
        return;
    }
    // The very first content appears at once, since there is nothing to fade from.
    const bool first = _now.text.isEmpty() && _now.lead.isEmpty();
    // A change during a running fade starts over from the content that was coming in; the older
    // one is dropped at once.
    _before = _now;
    _now = next;
    updateGeometry();
    if (first) {
        _fade->setValue(1.0);
        update();
        return;
    }
    _fade->setValue(0.0);
    _fade->forward();
}

void TypingBubble::Fading::setMaxLines(int lines)
{
    if (lines == _maxLines)
        return;
    _maxLines = lines;
    updateGeometry();
    update();
}

void TypingBubble::Fading::setColour(const QColor &colour)
{
    if (colour == _colour)
        return;
    _colour = colour;
    update();
}

bool TypingBubble::Fading::fading() const
{
    return _fade->isRunning();
}

int TypingBubble::Fading::_lines(const Content &content, qreal width) const
{
    // A lead forces a single line. Text without one is wrapped and counted up to _maxLines, and an
    // empty text takes no height at all.
    if (!content.lead.isEmpty())
        return 1;
    if (content.text.isEmpty())
        return 0;
    QTextLayout layout(content.text, _font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    int lines = 0;
    while (lines < _maxLines) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(std::max<qreal>(1, width));
        ++lines;
    }
    layout.endLayout();
    return lines;
}

int TypingBubble::Fading::linesAt(qreal width) const
{
    return _lines(_now, width);
}

int TypingBubble::Fading::heightForWidth(int width) const
{
    int lines = _lines(_now, width);
    // During a fade the taller of the two contents sets the height, so that neither is cut while
    // both are painted.
    if (fading())
        lines = std::max(lines, _lines(_before, width));
    return int(std::ceil(lines * _lineHeight));
}

QSize TypingBubble::Fading::sizeHint() const
{
    const QFontMetricsF metrics(_font);
    qreal w = metrics.horizontalAdvance(_now.text);
    if (!_now.lead.isEmpty())
        w += QFontMetricsF(_now.leadFont).horizontalAdvance(_now.lead + QStringLiteral(" · "));
    // The height is worked out for one pixel more than the width, to keep rounding from wrapping
    // the last word into a second line.
    return {int(std::ceil(w)), heightForWidth(int(std::ceil(w)) + 1)};
}

QSize TypingBubble::Fading::minimumSizeHint() const
{
    return {0, int(std::ceil(_lineHeight))};
}

QString TypingBubble::Fading::shownLine(qreal width) const
{
    if (_now.lead.isEmpty())
        return _now.text;
    // Asks _stepThatFits() just as _paint() does, so both agree on whether the step shows. The
    // ellipsis that painting may add is not in this string.
    const QString step = _stepThatFits(_now.lead, _now.leadFont, _now.text, _font, width);
    return step.isEmpty() ? _now.lead : _now.lead + QStringLiteral(" · ") + step;
}

void TypingBubble::Fading::_paint(QPainter &painter, const Content &content, qreal opacity) const
{
    if (opacity <= 0)
        return;
    painter.save();
    painter.setOpacity(opacity);
    const QColor colour = _colour.isValid() ? _colour : QColor::fromRgba(DozPalette::of(this).text);
    painter.setPen(colour);
    const qreal w = width();
    if (!content.lead.isEmpty()) {
        // One line: the lead, then " · " and the step that fits, cut by the line's ellipsis.
        const QFontMetricsF leadMetrics(content.leadFont);
        const QFontMetricsF stepMetrics(_font);
        const qreal baseline = (_lineHeight + leadMetrics.ascent() - leadMetrics.descent()) / 2;
        const QString step = _stepThatFits(content.lead, content.leadFont, content.text, _font, w);
        painter.setFont(content.leadFont);
        const QString lead = leadMetrics.elidedText(content.lead, Qt::ElideRight, w);
        painter.drawText(QPointF(0, baseline), lead);
        // The step follows only a lead that fitted whole; a lead that was cut has used up the
        // line.
        if (!step.isEmpty() && lead == content.lead) {
            const qreal x = leadMetrics.horizontalAdvance(lead);
            painter.setFont(_font);
            painter.drawText(QPointF(x, baseline),
                             stepMetrics.elidedText(QStringLiteral(" · ") + step, Qt::ElideRight, w - x));
        }
        painter.restore();
        return;
    }
    QTextLayout layout(content.text, _font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    const QFontMetricsF metrics(_font);
    // Half of what the line height leaves over goes above the text. lines.size() is still the
    // index of the line being placed, as it is appended afterwards: with a line height of 20 the
    // second line is placed at 20 plus this lead.
    const qreal lead = (_lineHeight - metrics.height()) / 2;
    layout.beginLayout();
    QList<QTextLine> lines;
    while (lines.size() < _maxLines) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(std::max<qreal>(1, w));
        line.setPosition(QPointF(0, lines.size() * _lineHeight + lead));
        lines.append(line);
    }
    layout.endLayout();
    painter.setFont(_font);
    for (int i = 0; i < lines.size(); ++i) {
        const QTextLine &line = lines[i];
        const bool last = i == lines.size() - 1;
        const bool more = last && line.textStart() + line.textLength() < content.text.size();
        if (more) {
            // The last line that shows takes the rest, cut with an ellipsis.
            QString rest = content.text.mid(line.textStart());
            // The rest is drawn as a single line, so its line feeds become spaces.
            rest.replace(QLatin1Char('\n'), QLatin1Char(' '));
            painter.drawText(QPointF(0, line.y() + metrics.ascent()), metrics.elidedText(rest, Qt::ElideRight, w));
        } else {
            line.draw(&painter, QPointF(0, 0));
        }
    }
    painter.restore();
}

void TypingBubble::Fading::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const double v = _fade->value();
    // At v = 0.25 the old content is painted at opacity 0.75 and the new one at 0.25; at 1.0 the
    // old one is skipped.
    if (v < 1.0)
        _paint(painter, _before, 1.0 - v);
    _paint(painter, _now, v);
}

// ---- Job button ----------------------------------------------------------------------------------

TypingBubble::JobButton::JobButton(int index, QWidget *parent)
    : QWidget(parent), _index(index), _highlight(new QWidget(this))
{
    useTypingAccessibility();
    setObjectName(QStringLiteral("job-hit-%1").arg(index));
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    setAccessibleDescription(doz::tr("chạm để xem model và token"));
    _highlight->setObjectName(QStringLiteral("job-highlight-%1").arg(index));
    _highlight->setAttribute(Qt::WA_TransparentForMouseEvents);
    _highlight->setAutoFillBackground(false);
    silence(_highlight);
    _highlight->hide();
    // At the bottom of the stack and transparent to the mouse, the tint lies behind the row's text
    // and presses still reach the button.
    _highlight->lower();
}

void TypingBubble::JobButton::_tint()
{
    const bool shown = _hovered || _pressed;
    if (shown) {
        // The colour is read each time the tint appears, so it follows the palette of that moment.
        QPalette p = _highlight->palette();
        p.setColor(QPalette::Window, withAlpha(DozPalette::of(this).teal, 0.14));
        _highlight->setPalette(p);
        _highlight->setAutoFillBackground(true);
    }
    _highlight->setVisible(shown);
    _highlight->lower();
}

void TypingBubble::JobButton::enterEvent(QEnterEvent *)
{
    _hovered = true;
    _tint();
}

void TypingBubble::JobButton::leaveEvent(QEvent *)
{
    _hovered = false;
    // Leaving cancels the press as well, so a later release does not count as a tap.
    _pressed = false;
    _tint();
}

void TypingBubble::JobButton::mousePressEvent(QMouseEvent *event)
{
    // The button keeps the press to itself, so the bubble's own handler would not see it. The
    // nearest bubble above is told directly, whichever button was pressed, because it hands that
    // point on with the tapped job.
    for (QWidget *up = parentWidget(); up; up = up->parentWidget())
        if (auto *bubble = qobject_cast<TypingBubble *>(up)) {
            bubble->_notePress(event->globalPosition());
            break;
        }
    if (event->button() != Qt::LeftButton)
        return;
    _pressed = true;
    _tint();
}

void TypingBubble::JobButton::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || !_pressed)
        return;
    _pressed = false;
    _tint();
    // A release outside the button gives up the tap. The signal comes last, with nothing of the
    // button used after it, as a receiver may change the rows.
    if (rect().contains(event->position().toPoint()))
        emit tapped();
}

void TypingBubble::JobButton::resizeEvent(QResizeEvent *)
{
    _highlight->setGeometry(rect());
}

// ---- Job list ------------------------------------------------------------------------------------

struct TypingBubble::JobList::Row {
    // The other widgets of the row live inside the wrapper, so deleting the wrapper deletes them
    // too; the pointers here own nothing.
    QWidget *wrapper = nullptr;
    JobButton *button = nullptr;
    JobLine *line = nullptr;
    Fading *fading = nullptr;
    QString label;
};

TypingBubble::JobList::JobList(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("job-list"));
    silence(this);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    _header = new LineLabel(this);
    _header->setObjectName(QStringLiteral("job-list-header"));
    QFont font = typingFont(11.5, QFont::DemiBold);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.3);
    _header->setFont(font);
    column->addWidget(_header);
    _rows = new QVBoxLayout;
    _rows->setContentsMargins(0, 0, 0, 0);
    _rows->setSpacing(0);
    column->addLayout(_rows);
}

QString TypingBubble::JobList::header() const
{
    return _compact ? doz::trf("Làm độc lập · {n} việc", {{QStringLiteral("n"), QString::number(_jobs.size())}})
                    : doz::tr("Làm độc lập");
}

TypingBubble::JobButton *TypingBubble::JobList::button(int index) const
{
    // _made holds the rows in the order of the jobs. An index outside it gives null here and an
    // empty string in the text lookups.
    return index >= 0 && index < _made.size() ? _made[index]->button : nullptr;
}

TypingBubble::Fading *TypingBubble::JobList::fadingOf(int index) const
{
    return index >= 0 && index < _made.size() ? _made[index]->fading : nullptr;
}

QString TypingBubble::JobList::timeOf(int index) const
{
    return index >= 0 && index < _made.size() ? _made[index]->line->time() : QString();
}

QString TypingBubble::JobList::labelOf(int index) const
{
    return index >= 0 && index < _made.size() ? _made[index]->label : QString();
}

void TypingBubble::JobList::setJobs(const QList<WorkJob> &jobs, const QDateTime &now, bool statusAbove, bool running)
{
    const bool compact = jobs.size() >= kCompactFrom;
    // Rows are made anew only when their number or form changes. Otherwise they are updated in
    // place, which keeps running fades and the hover state through the clock ticks.
    const bool reshape = compact != _compact || jobs.size() != _jobs.size();
    // Both members are set before header() and _rebuild() run, as those read them.
    _jobs = jobs;
    _compact = compact;
    if (statusAbove != _statusAbove) {
        _statusAbove = statusAbove;
        // Room for the divider above the header.
        layout()->setContentsMargins(0, statusAbove ? 9 : 0, 0, 0);
        update();
    }
    _header->setText(header());
    _header->setPalette([&] {
        QPalette p = _header->palette();
        p.setColor(QPalette::WindowText, QColor::fromRgba(DozPalette::of(this).muted));
        return p;
    }());
    if (reshape)
        _rebuild();
    const DozPalette &palette = DozPalette::of(this);
    for (int i = 0; i < _jobs.size(); ++i) {
        const WorkJob &job = _jobs[i];
        Row &row = *_made[i];
        QString time;
        if (job.startedAt) {
            const qint64 ms = job.startedAt->msecsTo(now);
            // While the turn runs the time counts up, shorter on compact rows; otherwise
            // minuteDuration() words it. A job without a start time shows none.
            time = !running ? minuteDuration(ms) : compact ? workedForBrief(ms) : workedFor(ms);
        }
        QStringList parts;
        // Empty parts are skipped, so a job without a time reads as title and status with a single
        // comma between them.
        for (const QString &part : {job.title, time, job.status})
            if (!part.isEmpty())
                parts.append(part);
        row.label = parts.join(QStringLiteral(", "));
        row.button->setAccessibleName(row.label);
        if (compact) {
            row.line->set(QString(), time);
            // On a compact row the title becomes the lead of the fading line and JobLine is left
            // with the time and the chevron. The key joins title and status, so a change of the
            // status fades too.
            row.fading->setContent(job.status, job.title, typingFont(13.5, QFont::Medium), job.title + job.status);
        } else {
            row.line->set(job.title, time);
            // One or two jobs may use two lines of status each; from three jobs on each gets one.
            row.fading->setMaxLines(_jobs.size() <= 2 ? 2 : 1);
            row.fading->setContent(job.status);
            row.fading->setVisible(!job.status.isEmpty());
        }
        row.fading->setColour(QColor::fromRgba(compact ? palette.text : palette.muted));
    }
}

void TypingBubble::JobList::_rebuild()
{
    for (const auto &row : _made)
        delete row->wrapper;
    _made.clear();
    for (int i = 0; i < _jobs.size(); ++i) {
        auto row = std::make_shared<Row>();
        row->wrapper = new QWidget(this);
        row->wrapper->setObjectName(QStringLiteral("job-%1").arg(i));
        auto *wrap = new QVBoxLayout(row->wrapper);
        wrap->setContentsMargins(0, 0, 0, 0);
        row->button = new JobButton(i, row->wrapper);
        // The slot keeps the index and not the job, so a tap hands on the job as it was last
        // updated, even when the row was not rebuilt.
        connect(row->button, &JobButton::tapped, this, [this, i] {
            if (i < _jobs.size())
                emit jobTapped(_jobs[i]);
        });
        wrap->addWidget(row->button);
        row->line = new JobLine(row->button);
        if (_compact) {
            auto *line = new QHBoxLayout(row->button);
            line->setContentsMargins(4, 3, 4, 3);
            line->setSpacing(6);
            row->fading = new Fading(1, typingFont(13), 13 * 1.3, row->button);
            line->addWidget(row->fading, 1);
            line->addWidget(row->line, 0, Qt::AlignVCenter);
        } else {
            auto *column = new QVBoxLayout(row->button);
            column->setContentsMargins(4, 4, 4, 4);
            column->setSpacing(1);
            column->addWidget(row->line);
            row->fading = new Fading(2, typingFont(13.5), 13.5 * 1.35, row->button);
            column->addWidget(row->fading);
        }
        _rows->addWidget(row->wrapper);
        _made.append(row);
    }
}

void TypingBubble::JobList::paintEvent(QPaintEvent *)
{
    if (!_statusAbove)
        return;
    QPainter painter(this);
    painter.setPen(QPen(withAlpha(DozPalette::of(this).muted, 0.35), 1));
    // The line runs in the middle of the 9 pixels setJobs() leaves above the header, at 4.5 from
    // the top.
    painter.drawLine(QPointF(0, 4.5), QPointF(width(), 4.5));
}

// ---- Bubble --------------------------------------------------------------------------------------

namespace {
constexpr int kPadX = 14;
constexpr int kPadY = 10;
} // namespace

TypingBubble::TypingBubble(Inputs inputs, QWidget *parent) : QWidget(parent), _inputs(std::move(inputs))
{
    useTypingAccessibility();
    setObjectName(QStringLiteral("typing-bubble"));
    setMaximumWidth(kMaxWidth);
    _column = new QVBoxLayout(this);
    _column->setContentsMargins(kPadX, kPadY, kPadX, kPadY);
    _column->setSpacing(4);
    _bubble();
    _clockFor();
}

TypingBubble::~TypingBubble() = default;

void TypingBubble::setInputs(Inputs inputs)
{
    // The widgets are refreshed at once, even when no clock is due; the clock is then chosen from
    // the same inputs.
    _inputs = std::move(inputs);
    _bubble();
    _clockFor();
}

QDateTime TypingBubble::_now() const
{
    return Clock::current().now();
}

bool TypingBubble::workMode() const
{
    // A start time, a status or a job is enough for the work form; with none of them the bubble
    // shows dots only.
    return _inputs.since.has_value() || !_shownStatus().isEmpty() || !_inputs.jobs.isEmpty();
}

QString TypingBubble::headline() const
{
    QString text = doz::tr("Đang làm việc");
    if (_inputs.since) {
        const qint64 ms = _inputs.since->msecsTo(_now());
        text += QStringLiteral(" · ") + (_inputs.running ? workedFor(ms) : minuteDuration(ms));
    }
    return text;
}

QString TypingBubble::label() const
{
    if (!workMode())
        return QStringLiteral("Bot ") + typingText(_inputs.kind) + QStringLiteral("…");
    QStringList parts;
    // Only the headline is put in lower case; the status is added afterwards and keeps its own.
    QString head = QStringLiteral("Bot ") + headline().toLower();
    if (!_shownStatus().isEmpty())
        head += QStringLiteral(": ") + _shownStatus();
    parts.append(head);
    if (!_inputs.jobs.isEmpty() && _jobList) {
        const int n = int(_inputs.jobs.size());
        QString jobs = n >= JobList::kCompactFrom
                           ? doz::trf("Làm độc lập, {n} việc", {{QStringLiteral("n"), QString::number(n)}})
                           : doz::tr("Làm độc lập");
        QStringList each;
        const QDateTime now = _now();
        // Within a job title, time and status are joined by commas; jobs are parted by semicolons,
        // and the headline from the jobs by a full stop.
        for (const WorkJob &job : _inputs.jobs) {
            QStringList bits{job.title};
            if (job.startedAt) {
                const qint64 ms = job.startedAt->msecsTo(now);
                bits.append(doz::trf("đã chạy {t}",
                                     {{QStringLiteral("t"), _inputs.running ? workedFor(ms) : minuteDuration(ms)}}));
            }
            if (!job.status.isEmpty())
                bits.append(job.status);
            each.append(bits.join(QStringLiteral(", ")));
        }
        parts.append(jobs + QStringLiteral(": ") + each.join(QStringLiteral("; ")));
    }
    return parts.join(QStringLiteral(". "));
}

void TypingBubble::_clockFor()
{
    const bool timed = _inputs.since.has_value()
                       || std::any_of(_inputs.jobs.cbegin(), _inputs.jobs.cend(),
                                      [](const WorkJob &job) { return job.startedAt.has_value(); });
    // Without a start time no shown text changes by itself, so no clock runs. An unchanged choice
    // keeps the clock it has, and frequent setInputs() calls do not restart it.
    const Ticker want = !timed ? Ticker::none : _inputs.running ? Ticker::second : Ticker::minute;
    if (want == _ticker)
        return;
    _ticker = want;
    _clock.reset();
    if (want == Ticker::none)
        return;
    // The times move on the shared clocks: every second while the turn runs, else every minute.
    const auto tick = [this] { _bubble(); };
    if (want == Ticker::second)
        _clock = std::make_unique<EverySecond>(this, tick);
    else
        _clock = std::make_unique<EveryMinute>(this, tick);
}

// Brings the child widgets in line with the inputs. It runs on each tick, so widgets are built
// only when the form changes and otherwise just get new texts and colours.
void TypingBubble::_bubble()
{
    const DozPalette &palette = DozPalette::of(this);
    const bool work = workMode();
    if (!work) {
        // Typing mode: the dots alone.
        if (_head)
            _dots = nullptr; // went with the head
        delete _head;
        _head = nullptr;
        _headline = nullptr;
        delete _status;
        _status = nullptr;
        delete _jobList;
        _jobList = nullptr;
        // Size 7 marks the dots of the typing form, size 6 those in the head. Dots that are
        // already right stay, so repeated refreshes neither replace them nor add them to the
        // layout twice.
        if (!_dots || _dots->dotSize() != 7) {
            delete _dots;
            _dots = new TypingDots(7, std::nullopt, this);
            _column->setContentsMargins(kPadX, 12, kPadX, 12);
            _column->addWidget(_dots, 0, Qt::AlignLeft);
        }
    } else {
        if (!_head) {
            // The bare dots go first, as the work form has its own inside the head, where they are
            // owned by it and deleted with it.
            delete _dots;
            _dots = nullptr;
            _column->setContentsMargins(kPadX, kPadY, kPadX, kPadY);
            _head = new QWidget(this);
            silence(_head);
            auto *row = new QHBoxLayout(_head);
            row->setContentsMargins(0, 0, 0, 0);
            row->setSpacing(8);
            _dots = new TypingDots(6, std::nullopt, _head);
            row->addWidget(_dots, 0, Qt::AlignVCenter);
            _headline = new LineLabel(_head);
            _headline->setObjectName(QStringLiteral("typing-headline"));
            _headline->setFont(typingFont(12.5, QFont::DemiBold));
            row->addWidget(_headline, 1);
            // Fixed places 0 and 1 keep the order of head and status; the job list is appended
            // after them.
            _column->insertWidget(0, _head);
            _status = new Fading(2, typingFont(14.5), 14.5 * 1.35, this);
            _status->setObjectName(QStringLiteral("typing-status"));
            _column->insertWidget(1, _status);
        }
        QPalette p = _headline->palette();
        p.setColor(QPalette::WindowText, QColor::fromRgba(palette.muted));
        _headline->setPalette(p);
        _headline->setText(headline());
        _status->setColour(QColor::fromRgba(palette.text));
        _status->setContent(_shownStatus());
        _status->setVisible(!_shownStatus().isEmpty());
        if (!_inputs.jobs.isEmpty()) {
            if (!_jobList) {
                _jobList = new JobList(this);
                // The anchor is read when the tap arrives, so a mouse tap carries the place where
                // its press began.
                connect(_jobList, &JobList::jobTapped, this,
                        [this](const WorkJob &job) { emit jobTapped(job, _jobAnchor); });
                _column->addWidget(_jobList);
            }
            _jobList->setJobs(_inputs.jobs, _now(), !_shownStatus().isEmpty(), _inputs.running);
        } else if (_jobList) {
            delete _jobList;
            _jobList = nullptr;
        }
    }
    // Comes last because label() mentions the jobs only when the job list exists.
    announce(this, _announced, label());
    updateGeometry();
    update();
}

int TypingBubble::heightForWidth(int width) const
{
    // Wider offers are cut to kMaxWidth, so the height is that of the width the bubble can really
    // take.
    return _column->totalHeightForWidth(std::min(width, kMaxWidth));
}

QSize TypingBubble::sizeHint() const
{
    const QSize hint = _column->totalSizeHint();
    const int w = std::min(hint.width(), kMaxWidth);
    return {w, heightForWidth(w)};
}

void TypingBubble::mousePressEvent(QMouseEvent *event)
{
    _notePress(event->globalPosition());
    QWidget::mousePressEvent(event);
}

void TypingBubble::_notePress(const QPointF &global)
{
    // The x comes from the bubble's right edge and the y from the press, both in global
    // coordinates: a right edge at 500 and a press at (320, 240) give (500, 240).
    _jobAnchor = QPoint(mapToGlobal(QPoint(width(), 0)).x(), int(std::lround(global.y())));
}

void TypingBubble::paintEvent(QPaintEvent *)
{
    const DozPalette &palette = DozPalette::of(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Shaped like an incoming message: round corners, the bottom-left one tighter.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const qreal r = 16;
    const qreal tight = 4;
    QPainterPath path;
    // Goes clockwise from the top left: each arc turns by -90 degrees, and arcTo() adds the
    // straight edge leading to it. The arc boxes are 32 wide for three corners and 8 for the
    // bottom-left one. The half-pixel inset of the box lets an outline 1 wide cover whole pixels.
    path.moveTo(box.left() + r, box.top());
    path.arcTo(QRectF(box.right() - 2 * r, box.top(), 2 * r, 2 * r), 90, -90);
    path.arcTo(QRectF(box.right() - 2 * r, box.bottom() - 2 * r, 2 * r, 2 * r), 0, -90);
    path.arcTo(QRectF(box.left(), box.bottom() - 2 * tight, 2 * tight, 2 * tight), 270, -90);
    path.arcTo(QRectF(box.left(), box.top(), 2 * r, 2 * r), 180, -90);
    path.closeSubpath();
    painter.fillPath(path, QColor::fromRgba(palette.theirBubble));
    // Light palettes add an outline; the others show the fill alone.
    if (palette.isLight()) {
        painter.setPen(QPen(QColor::fromRgba(palette.theirLine), 1));
        painter.drawPath(path);
    }
}

} // namespace doz
