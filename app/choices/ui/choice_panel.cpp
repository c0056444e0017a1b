/*
 * Lays out, paints and answers input for a column of answer cards, and builds the window overlay
 * that explains their percentages. A config change updates the pending and grow state, drops the
 * cached width and calls the changed callback; the next layout rebuilds the rectangles that
 * painting and hit testing then read. Layout must therefore run after each config change and
 * before paint. Two timers drive the pending deadline and the grow of the scores, while the
 * placeholders of all panels share one loop. Points and rectangles are relative to the panel's top
 * left corner; only paint adds the origin.
 */
#include "choices/ui/choice_panel.h"

#include "appearance/paced.h"
#include "choices/choice_logic.h"
#include "l10n/l10n.h"
#include "widgets/display_settings.h"
#include "widgets/controls/dialogs.h"
#include "widgets/page_kit.h"

#include <QEvent>
#include <QFont>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace doz {

namespace {

constexpr int kCardPadX = 12;
constexpr int kCardPadY = 10;
constexpr int kCardMin = 48;
constexpr qreal kCardRadius = 14;
constexpr int kTagHeight = 16;
constexpr int kSourceHeight = 24;

// The size follows the text scale and is rounded to whole pixels, halves upwards: 11.5 at scale 1
// gives 12. The floor of 1 is there because Qt refuses a pixel size of zero or less. With bold
// text on, lighter weights are lifted to Bold, and heavier ones stay.
QFont choiceFont(qreal pixels, QFont::Weight weight = QFont::Normal)
{
    QFont font;
    font.setPixelSize(std::max(1, int(std::lround(pixels * textScale()))));
    font.setWeight(boldText() && weight < QFont::Bold ? QFont::Bold : weight);
    return font;
}

QColor choiceMint(const DozPalette &palette)
{
    return palette.brightness == Brightness::dark ? QColor(0x5e, 0xea, 0xd4) : QColor(0x0d, 0x94, 0x88);
}

// Multiplies the colour's own alpha instead of replacing it, so a palette colour that is already
// translucent gets fainter still.
QColor choiceAlpha(QRgb rgb, double opacity)
{
    QColor c = rgba(rgb);
    c.setAlphaF(float(c.alphaF() * opacity));
    return c;
}

// Cubic ease-out: halfway through, t = 0.5 gives 1 - 0.125 = 0.875. The clamp keeps the result at
// 1 for any time past the end, so callers may pass a late clock reading.
double choiceEaseOut(double t)
{
    const double u = 1 - std::clamp(t, 0.0, 1.0);
    return 1 - u * u * u;
}

// The explanation over the window: a barrier that a tap outside the card closes, holding the
// card beside the source line or, in a narrow window, a sheet at the bottom.
class ChoiceInfoOverlay : public QWidget {
public:
    // Sheet or side card is decided once, from the window's width at opening, and the geometry is
    // computed here only. The content goes into the card before it is measured, since the height
    // comes from the card's size hint or height-for-width.
    ChoiceInfoOverlay(QWidget *window, QRect anchor, int panelTop) : QWidget(window), _sheet(window->width() < 600)
    {
        setObjectName(QStringLiteral("choice-info-barrier"));
        setAccessibleName(doz::tr("RIVude · đánh giá độc lập"));
        setGeometry(window->rect());
        _card = new DialogCard(this);
        _card->setObjectName(QStringLiteral("choice-info-frame"));
        _card->setFocusPolicy(Qt::StrongFocus);
        auto *layout = new QVBoxLayout(_card);
        layout->setContentsMargins(16, 12, 16, 16);
        if (_sheet) {
            auto *handle = new PaletteBox(&DozPalette::line, nullptr, 2, _card);
            handle->setObjectName(QStringLiteral("choice-info-handle"));
            handle->setFixedSize(36, 4);
            layout->addWidget(handle, 0, Qt::AlignHCenter);
        }
        // Only the sheet gets a closing button. It uses deleteLater because the click comes from a
        // button inside this overlay, which must outlive its own signal.
        QWidget *body = ChoicePanel::_infoBody(_sheet ? std::function<void()>([this] { deleteLater(); })
                                                      : std::function<void()>());
        layout->addWidget(body);
        const QSize screen = window->size();
        if (_sheet) {
            const int width = screen.width();
            // The sheet takes the height it asks for, up to 80% of the window: at most 640 in a
            // window 800 high.
            const int height = std::min(int(screen.height() * 0.8), _card->sizeHint().height());
            _card->setGeometry(0, screen.height() - height - safeAreaBottom(), width, height);
        } else {
            const BesideLine beside{anchor, screen, panelTop};
            const QSize room = beside.getConstraintsForChild();
            _card->setFixedWidth(room.width());
            // heightForWidth is negative when the layout has no width-dependent height; the size
            // hint stands in then. Either way the room beside the line is the upper limit.
            const int height = std::min(room.height(), _card->heightForWidth(room.width()) > 0
                                                           ? _card->heightForWidth(room.width())
                                                           : _card->sizeHint().height());
            _card->setFixedHeight(std::max(0, height));
            _card->move(beside.getPositionForChild(_card->size()));
        }
        show();
        raise();
        // Paired with removePopup in the destructor, so the overlay leaves the popup list
        // whichever way it is destroyed, including along with its parent window.
        pushPopup(this);
        _card->setFocus();
    }
    ~ChoiceInfoOverlay() override { removePopup(this); }

protected:
    void mousePressEvent(QMouseEvent *event) override
    {
        // The overlay is the card's parent, so the event position and the card's geometry share
        // coordinates. Deletion is deferred because this handler is still running on the object.
        if (!_card->geometry().contains(event->position().toPoint()))
            deleteLater();
    }
    void paintEvent(QPaintEvent *) override
    {
        if (!_sheet)
            return; // the dialog leaves the chat in view
        QPainter painter(this);
        paintScrim(painter, rect(), this);
    }

private:
    bool _sheet;
    QWidget *_card;
};

} // namespace

// ---- Beside the source line ------------------------------------------------------------------

bool BesideLine::_right() const
{
    // The full 360 card width must fit after a gap of 14 and a window margin of 8. With a window
    // 1000 wide and an anchor ending at 600, 378 remains and the card goes to the right; an anchor
    // ending at 620 leaves 358 and it does not.
    return screen.width() - (anchor.x() + anchor.width()) - 14 - 8 >= 360;
}

int BesideLine::_below() const
{
    // Height left under the anchor after a gap of 4 and a margin of 16. It turns negative when the
    // anchor is near or past the bottom edge, so callers must clamp.
    return screen.height() - (anchor.y() + anchor.height()) - 4 - 16;
}

// To the right, the card may run from the panel's top to 8 above the window's bottom, but is
// offered at least 120 where the window has that much. Otherwise it gets the larger of the spaces
// below and above the anchor. Very small windows yield zero, not a negative size.
QSize BesideLine::getConstraintsForChild() const
{
    const int w = screen.width();
    const int h = screen.height();
    const int width = std::clamp(w - 16, 0, 360);
    int height = 0;
    if (_right())
        height = std::max(h - 8 - std::max(8, panelTop), std::min(h - 16, 120));
    else
        height = std::min(std::max(_below(), anchor.top() - 16), h - 16);
    return {width, std::max(0, height)};
}

QPoint BesideLine::getPositionForChild(QSize child) const
{
    const int w = screen.width();
    const int h = screen.height();
    const int bottom = anchor.y() + anchor.height();
    if (_right()) {
        // The card's bottom is meant to sit 6 below the anchor's, kept between the panel's top and
        // the window margin. With a window 800 high, a panel top of 100, an anchor bottom of 500
        // and a card 300 high, the range is 100 to 492 and y is 206. Capping first at last keeps
        // the clamp's bounds in order when the card is too tall to start at the panel's top.
        const int last = std::max(8, h - child.height() - 8);
        const int first = std::min(std::max(8, panelTop), last);
        return {anchor.x() + anchor.width() + 14, std::clamp(bottom + 6 - child.height(), first, last)};
    }
    const int x = std::clamp(anchor.left(), 8, std::max(8, w - child.width() - 8));
    // Below is preferred; above is used only when the card is taller than the room below. The
    // final clamp keeps the top at 8 or more even if neither side has enough room.
    const int y = child.height() <= _below() ? bottom + 4 : anchor.top() - 4 - child.height();
    return {x, std::clamp(y, 8, std::max(8, h - child.height() - 8))};
}

bool BesideLine::shouldRelayout(const BesideLine &old) const
{
    return old.anchor != anchor || old.screen != screen || old.panelTop != panelTop;
}

// ---- The panel ---------------------------------------------------------------------------------

ChoicePanel::ChoicePanel(ChoicePanelConfig config, std::function<void()> changed)
    : _config(std::move(config)), _changed(std::move(changed))
{
    // A panel built with scores shows them whole; only scores that arrive later grow in.
    _armPending();
    // Must follow _armPending, because whether the placeholders shine depends on the pending flag
    // it sets.
    _syncShine();
}

// The shared loop is static and outlives the panel, and its listener captures this, so the
// listener has to be removed here.
ChoicePanel::~ChoicePanel()
{
    if (_shineListening)
        _shineLoop().removeListener(_shineId);
}

// Both comparisons need the old config, so they are made before it is replaced. Scores arriving
// for the first time end the pending window and start the grow; scores that merely change keep the
// current grow state.
void ChoicePanel::setConfig(ChoicePanelConfig config)
{
    const bool hadScores = _scored();
    const bool restate = config.choiceInfo.state != _config.choiceInfo.state || config.sentAt != _config.sentAt;
    _config = std::move(config);
    if (!hadScores && _scored()) {
        _pendingTimer.cancel();
        _pending = false;
        _startGrow();
    } else if (restate) {
        _armPending();
    }
    // Forces the next layout to measure again even at the same width. Until it runs, the card
    // rectangles still describe the old options.
    _width = -1;
    _syncShine();
    if (_changed)
        _changed();
}

// Cancels any earlier wait first, so at most one deadline is running. Pending needs the state, no
// scores and time left; a message whose deadline has already passed therefore starts without
// placeholders.
void ChoicePanel::_armPending()
{
    _pendingTimer.cancel();
    const QDateTime deadline = choicePendingDeadline(_config.sentAt, _config.firstSeenAt);
    const qint64 left = deadline.toMSecsSinceEpoch() - Clock::current().nowMs();
    _pending = _config.choiceInfo.state == QLatin1String("pending") && !_scored() && left > 0;
    if (!_pending)
        return;
    // At the deadline the percentage column, bars and source line go away, which changes the
    // height; hence the width reset before the owner is told.
    _pendingTimer.start(left, [this] {
        _pending = false;
        _width = -1;
        _syncShine();
        if (_changed)
            _changed();
    });
}

// Without motion the start stays at -1, which grow reads as finished, so the scores appear whole
// at once.
void ChoicePanel::_startGrow()
{
    _growTimer.cancel();
    if (reducedMotion() || animationsDisabled()) {
        _growStart = -1;
        return;
    }
    _growStart = Clock::current().nowMs();
    // The tick that finds the time used up stops the timer but still reports a change, so a last
    // frame is drawn at full size.
    _growTimer.startRepeating(16, [this] {
        if (Clock::current().nowMs() - _growStart >= kGrowMs)
            _growTimer.cancel();
        if (_changed)
            _changed();
    });
}

// The value comes from the clock and not from counted ticks, so late or skipped frames don't
// stretch the animation. At 140 of 280 ms it is 0.875. The start time stays set afterwards; the
// easing's clamp holds the result at 1.
double ChoicePanel::grow() const
{
    if (!_scored())
        return 0;
    if (_growStart < 0)
        return 1;
    return choiceEaseOut(double(Clock::current().nowMs() - _growStart) / kGrowMs);
}

// Acts only when the wanted state differs from the current one, so repeated calls add no second
// listener. It must be called after each change to the pending flag or the pick; the motion
// settings are also read only at that moment.
void ChoicePanel::_syncShine()
{
    const bool want = _shining() && !reducedMotion() && !animationsDisabled();
    if (want == _shineListening)
        return;
    _shineListening = want;
    if (want)
        _shineId = _shineLoop().addListener([this] {
            if (_changed)
                _changed();
        });
    else
        _shineLoop().removeListener(_shineId);
}

PacedLoop &ChoicePanel::_shineLoop()
{
    // A function-local static, built on first use, gives every panel the same phase, so
    // placeholders in different messages breathe together.
    static PacedLoop loop(kShinePeriodMs * 1000);
    return loop;
}

bool ChoicePanel::_scored() const
{
    return _config.choiceInfo.scores.has_value();
}

std::optional<int> ChoicePanel::pick() const
{
    return _config.choiceInfo.picked ? _config.choiceInfo.picked : _config.replyPick;
}

bool ChoicePanel::_shining() const
{
    return _pending && !pick();
}

// Decides whether layout reserves room for the percentage column, the bar and the source line.
// Those three appear and vanish together.
bool ChoicePanel::_meter() const
{
    return _scored() || _pending;
}

std::optional<int> ChoicePanel::disagreement() const
{
    return _scored() ? choiceDisagrees(_config.choiceInfo) : std::nullopt;
}

bool ChoicePanel::tappable(int index) const
{
    // A pick closes the whole column: no card can be tapped afterwards, not even the picked one.
    return !pick() && index >= 0 && index < _config.choiceInfo.options.size();
}

// A pick overrides the staged button. Without one, the option whose data equals the staged data
// counts as selected while all cards stay tappable.
bool ChoicePanel::selected(int index) const
{
    if (const std::optional<int> p = pick())
        return *p == index;
    return _config.stagedData && index >= 0 && index < _config.choiceInfo.options.size()
           && _config.choiceInfo.options[index].data == *_config.stagedData;
}

double ChoicePanel::opacityOf(int index) const
{
    const std::optional<int> p = pick();
    return p && *p != index ? kDimmed : 1.0;
}

// Measures the widest number, "100", so the column keeps its width whatever the scores are and
// labels don't wrap differently when they arrive. One entry is cached; the initial scale of -1
// makes the first call measure.
int ChoicePanel::_pctWidth()
{
    struct Cached {
        double scale = -1;
        bool bold = false;
        int width = 0;
    };
    static Cached cached;
    if (cached.scale == textScale() && cached.bold == boldText())
        return cached.width;
    const double number = QFontMetricsF(choiceFont(16, QFont::Bold)).horizontalAdvance(QStringLiteral("100"));
    const double sign = QFontMetricsF(choiceFont(11.5, QFont::Medium)).horizontalAdvance(QStringLiteral("%"));
    cached = {textScale(), boldText(), std::max(40, int(std::ceil(number + sign)))};
    return cached.width;
}

int ChoicePanel::_ringSize() const
{
    // Grows with the text but stays between 24 and 56: scale 1.5 gives 36, and scale 3 would give
    // 72 but is held at 56.
    return std::clamp(int(std::lround(24 * textScale())), 24, 56);
}

// Scores shown, no pick and a maximum of 470 give "ms-1w470"; -1 stands for no pick.
QString ChoicePanel::shapeStamp() const
{
    // The widest the cards may grow is part of their shape: the row's height follows it.
    return QStringLiteral("%1%2%3w%4")
        .arg(_meter() ? 'm' : '-')
        .arg(_scored() ? 's' : '-')
        .arg(pick().value_or(-1))
        .arg(_config.maxWidth);
}

// The cache key is the width after limiting, so offers of 500 and 800 with a maximum of 470 share
// one result. The floor of 120 wins over a smaller offer or maximum.
int ChoicePanel::layout(int width)
{
    const int w = std::max(120, std::min(width, _config.maxWidth));
    if (w == _width)
        return _size.height();
    _width = w;
    _cards.clear();
    const bool meter = _meter();
    const int ring = _ringSize();
    const int pct = meter ? _pctWidth() : 0;
    // With w = 470, a ring of 24 and a percentage column of 40, the label gets 470 - 24 - 24 - 10
    // - 48 = 364. The floor of 20 keeps wrapping possible at large text sizes.
    const int labelWidth = std::max(20, w - 2 * kCardPadX - ring - 10 - (meter ? pct + 8 : 0));
    const QFontMetricsF label(choiceFont(15));
    int top = 0;
    const std::optional<int> p = pick();
    for (int i = 0; i < _config.choiceInfo.options.size(); ++i) {
        Card card;
        card.tags = _config.choiceInfo.recommended == i || p == i;
        // The huge rectangle height leaves the wrapped text unbounded, so the real height of all
        // lines is returned.
        card.labelHeight = int(std::ceil(
            label.boundingRect(QRectF(0, 0, labelWidth, 1e6), Qt::TextWordWrap, _config.choiceInfo.options[i].label)
                .height()));
        const int column = (card.tags ? kTagHeight + 2 : 0) + card.labelHeight;
        // The taller of ring and text column sets the height, plus 6 of gap and 3 of bar when
        // metered. A ring of 24 beside a shorter label gives 20 + 24 + 9 = 53; without the meter
        // 44 is raised to 48.
        const int height = std::max(kCardMin, 2 * kCardPadY + std::max(ring, column) + (meter ? 6 + 3 : 0));
        card.box = QRect(0, top, w, height);
        _cards.append(card);
        top += height + kCardGap;
    }
    // The loop adds a gap after each card; the last one is taken back. With no cards there is none
    // to remove.
    top -= _cards.isEmpty() ? 0 : kCardGap;
    // Cleared first, so that a source line from an earlier layout can't be hit or painted once the
    // meter is gone.
    _source = QRect();
    _disagree = QRect();
    if (meter) {
        const QFontMetricsF small(choiceFont(12.5));
        const int icon = int(std::lround(14 * textScale()));
        const int textWidth = int(std::ceil(small.horizontalAdvance(sourceText())));
        _source = QRect(0, top + 6, std::min(w, icon + 6 + textWidth + 4), kSourceHeight);
        if (disagreement()) {
            const QFontMetricsF chip(choiceFont(12, QFont::DemiBold));
            const int chipWidth = 10 + 14 + 4 + int(std::ceil(chip.horizontalAdvance(doz::tr("Khác đề xuất")))) + 10;
            // QRect::right is the last pixel inside, so adding 9 leaves a gap of 8. The source
            // rectangle is then widened over the chip, up to the panel's edge, so a tap on the
            // chip opens the explanation too.
            _disagree = QRect(_source.right() + 9, _source.top() + 1, chipWidth, kSourceHeight - 2);
            _source.setRight(std::min(w - 1, _disagree.right()));
        }
        top = _source.bottom() + 1;
    }
    _size = QSize(w, top);
    return top;
}

QRect ChoicePanel::infoAnchor() const
{
    return _source.isNull() ? QRect() : QRect(0, _source.top(), _size.width(), _source.height());
}

QRect ChoicePanel::cardRect(int index) const
{
    return index >= 0 && index < _cards.size() ? _cards[index].box : QRect();
}

// The point must be relative to the panel. The gaps between cards belong to no part and give the
// default hit, with index -1.
ChoicePanel::Hit ChoicePanel::hitTest(QPoint point) const
{
    for (int i = 0; i < _cards.size(); ++i)
        if (_cards[i].box.contains(point))
            return {Hit::Part::card, i};
    if (_source.contains(point))
        return {Hit::Part::info, -1};
    return {};
}

// A card that can't be tapped still consumes the tap without reporting a pick. A tap on the source
// line returns false, so the caller has to recognise it through hitTest.
bool ChoicePanel::tap(QPoint point)
{
    const Hit hit = hitTest(point);
    if (hit.part != Hit::Part::card)
        return false;
    if (tappable(hit.index) && onPick)
        onPick(hit.index);
    return true;
}

// Cards that can't be tapped count as no hover. The callback fires only when the hovered card
// changes, so moving within one card causes no redraw.
bool ChoicePanel::hover(std::optional<QPoint> point)
{
    int now = -1;
    if (point) {
        const Hit hit = hitTest(*point);
        if (hit.part == Hit::Part::card && tappable(hit.index))
            now = hit.index;
    }
    if (now == _hover)
        return false;
    _hover = now;
    if (_changed)
        _changed();
    return true;
}

void ChoicePanel::setFocusCard(int index)
{
    // An index that is out of range or already closed by a pick clears the focus instead of being
    // kept.
    _focus = tappable(index) ? index : -1;
    if (_changed)
        _changed();
}

bool ChoicePanel::key(int key)
{
    // Checked again here because a new config may have brought a pick since the card was focused.
    if (_focus < 0 || !tappable(_focus))
        return false;
    if (key != Qt::Key_Return && key != Qt::Key_Enter && key != Qt::Key_Space)
        return false;
    if (onPick)
        onPick(_focus);
    return true;
}

QString ChoicePanel::_semantics(int index) const
{
    const ChoiceInfo &choice = _config.choiceInfo;
    QStringList parts{doz::trf("Phương án {i} trên {n}",
                               {{"i", QString::number(index + 1)}, {"n", QString::number(choice.options.size())}}),
                      choice.options.value(index).label};
    if (choice.recommended == index)
        parts << doz::tr("đề xuất");
    // The score list may be shorter than the options; a card without its own score is then read
    // out without a percentage.
    if (_scored() && index < choice.scores->size())
        parts << doz::trf("RIVude {p} phần trăm", {{"p", QString::number(choice.scores->at(index))}});
    else if (_pending)
        parts << doz::tr("đang chờ RIVude");
    parts << doz::tr("nút");
    if (const std::optional<int> p = pick())
        parts << (*p == index ? doz::tr("đã chọn") : doz::tr("không bấm được"));
    return parts.join(QStringLiteral(", "));
}

QString ChoicePanel::sourceText() const
{
    return _scored() ? doz::tr("RIVude · đánh giá độc lập") : doz::tr("RIVude đang đánh giá…");
}

QString ChoicePanel::sourceSpoken() const
{
    QString spoken = doz::tr("Giải thích phần trăm RIVude, nút");
    if (const std::optional<int> other = disagreement())
        spoken += QStringLiteral(", ")
                  + doz::trf("RIVude nghiêng về phương án {n}, khác đề xuất", {{"n", QString::number(*other + 1)}});
    return spoken;
}

void ChoicePanel::paint(QPainter &painter, QPoint origin, const DozPalette &palette) const
{
    painter.save();
    painter.translate(origin);
    painter.setRenderHint(QPainter::Antialiasing);
    for (int i = 0; i < _cards.size(); ++i)
        _paintCard(painter, i, palette);
    if (!_source.isNull())
        _paintSource(painter);
    painter.restore();
}

void ChoicePanel::_paintCard(QPainter &painter, int index, const DozPalette &palette) const
{
    const Card &card = _cards[index];
    const ChoiceInfo &choice = _config.choiceInfo;
    const bool recommended = choice.recommended == index;
    const bool isSelected = selected(index);
    const bool pickedMark = pick() == index;
    // The stored hover index can outlive a pick, so tappability is checked again before the card
    // is highlighted.
    const bool hovered = _hover == index && tappable(index);
    const std::optional<int> score = _scored() && index < choice.scores->size()
                                         ? std::optional<int>(choice.scores->at(index))
                                         : std::nullopt;
    // Decided per card: in a scored panel, an option lacking a score draws neither number nor bar,
    // though layout has reserved the room.
    const bool meter = score || _pending;
    const QColor mint = choiceMint(palette);
    painter.save();
    painter.setOpacity(opacityOf(index));

    // Fill and border by state.
    QColor fill = rgba(palette.panel);
    QColor border = rgba(palette.line);
    qreal borderWidth = 1;
    // The order is the priority: selected beats hovered, which beats recommended. A hovered
    // recommended card keeps its teal border, so the recommendation stays visible.
    if (isSelected) {
        fill = choiceAlpha(palette.teal, 0.16);
        border = rgba(palette.teal);
        borderWidth = 1.5;
    } else if (hovered) {
        fill = rgba(palette.panelHigh);
        border = recommended ? rgba(palette.teal) : QColor(0x7a, 0x8b, 0xa6);
    } else if (recommended) {
        fill = choiceAlpha(palette.teal, 0.08);
        border = choiceAlpha(palette.teal, 0.55);
    }
    // The inset is half of the widest border, 1.5, so the stroke stays inside the card's box.
    const QRectF box = QRectF(card.box).adjusted(0.75, 0.75, -0.75, -0.75);
    if (_focus == index) {
        painter.setPen(QPen(mint, 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(box.adjusted(-2, -2, 2, 2), kCardRadius + 2, kCardRadius + 2);
    }
    painter.setPen(QPen(border, borderWidth));
    painter.setBrush(fill);
    painter.drawRoundedRect(box, kCardRadius, kCardRadius);

    // The ring: the number, or a check when selected.
    const int ring = _ringSize();
    const QRectF ringBox(card.box.left() + kCardPadX, card.box.top() + kCardPadY, ring, ring);
    painter.setPen(QPen(isSelected ? rgba(palette.teal) : recommended ? mint : rgba(palette.muted), 1.5));
    painter.setBrush(isSelected ? QBrush(rgba(palette.teal)) : QBrush(Qt::NoBrush));
    painter.drawEllipse(ringBox.adjusted(0.75, 0.75, -0.75, -0.75));
    if (isSelected) {
        QPainterPath check;
        // The check's points are fractions of the ring size, so it scales with the text.
        check.moveTo(ringBox.left() + ring * 0.28, ringBox.top() + ring * 0.52);
        check.lineTo(ringBox.left() + ring * 0.44, ringBox.top() + ring * 0.68);
        check.lineTo(ringBox.left() + ring * 0.74, ringBox.top() + ring * 0.36);
        painter.setPen(QPen(rgba(palette.onTeal), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(check);
    } else {
        painter.setFont(choiceFont(12, QFont::Bold));
        painter.setPen(recommended ? mint : rgba(palette.text));
        painter.drawText(ringBox, Qt::AlignCenter, QString::number(index + 1));
    }

    // Tags above the label, then the label.
    const int pct = meter ? _pctWidth() : 0;
    const int textLeft = int(ringBox.right()) + 10;
    const int textRight = card.box.right() - kCardPadX - (meter ? pct + 8 : 0);
    int y = card.box.top() + kCardPadY;
    if (card.tags) {
        painter.setFont(choiceFont(11.5, QFont::DemiBold));
        int x = textLeft;
        // Captures x by reference and moves it past each tag, so a card both recommended and
        // picked shows its two tags side by side, 8 apart.
        const auto tag = [&](const QString &text, QColor colour) {
            painter.setPen(colour);
            const QRect r(x, y, textRight - x, kTagHeight);
            painter.drawText(r, Qt::AlignLeft | Qt::AlignVCenter, text);
            x += int(std::ceil(QFontMetricsF(painter.font()).horizontalAdvance(text))) + 8;
        };
        if (recommended)
            tag(doz::tr("⭐ Đề xuất"), rgba(palette.amber));
        if (pickedMark)
            tag(doz::tr("✅ Đã chọn"), rgba(palette.teal));
        y += kTagHeight + 2;
    }
    painter.setFont(choiceFont(15));
    painter.setPen(rgba(palette.text));
    painter.drawText(QRect(textLeft, y, textRight - textLeft, card.labelHeight), Qt::TextWordWrap | Qt::AlignLeft,
                     choice.options[index].label);

    if (meter) {
        const QRect column(card.box.right() - kCardPadX - pct, card.box.top() + kCardPadY, pct, ring);
        if (score) {
            // setOpacity replaces the previous value, so the card's dimming is multiplied in again
            // here. It is set back before the bar, which grows in width and not in opacity.
            painter.setOpacity(opacityOf(index) * grow());
            const QFont number = choiceFont(16, QFont::Bold);
            const QFont sign = choiceFont(11.5, QFont::Medium);
            const double signWidth = QFontMetricsF(sign).horizontalAdvance(QStringLiteral("%"));
            painter.setPen(rgba(palette.text));
            painter.setFont(number);
            painter.drawText(QRectF(column).adjusted(0, 0, -signWidth, 0), Qt::AlignRight | Qt::AlignTop,
                             QString::number(*score));
            painter.setFont(sign);
            painter.drawText(QRectF(column.right() + 1 - signWidth, column.top() + 4, signWidth, column.height()),
                             Qt::AlignLeft | Qt::AlignTop, QStringLiteral("%"));
            painter.setOpacity(opacityOf(index));
        } else {
            // The placeholder breathes on the shared loop while the evaluation is awaited.
            const double x = _shining() && !reducedMotion() && !animationsDisabled() ? _shineLoop().value() : 0;
            // One loop round goes from 0.05 up to 0.12 at x = 0.5 and back, so the wrap shows no
            // jump. Without motion x is 0 and the placeholder rests at 0.05.
            const double opacity = 0.05 + 0.07 * (0.5 - 0.5 * std::cos(2 * M_PI * x));
            painter.setPen(Qt::NoPen);
            painter.setBrush(choiceAlpha(palette.text, opacity));
            painter.drawRoundedRect(QRectF(column.right() + 1 - 34, column.top() + 5, 34, 12), 6, 6);
        }
        // The bar under the row, or an empty groove.
        const QRectF track(textLeft, card.box.bottom() + 1 - kCardPadY - 3, card.box.right() - kCardPadX - textLeft, 3);
        painter.setPen(Qt::NoPen);
        painter.setBrush(rgba(palette.line));
        painter.drawRoundedRect(track, 2, 2);
        if (score) {
            QRectF filled = track;
            // A score of 60 on a track 300 wide at grow 0.875 fills 300 * 0.6 * 0.875 = 157.5.
            filled.setWidth(track.width() * (*score / 100.0) * grow());
            painter.setBrush(recommended || isSelected ? mint : rgba(palette.teal));
            painter.drawRoundedRect(filled, 2, 2);
        }
    }
    painter.restore();
}

void ChoicePanel::_paintSource(QPainter &painter) const
{
    const QColor muted = rgba(_config.wallPalette.muted);
    const int icon = int(std::lround(14 * textScale()));
    const QRectF iconBox(_source.left(), _source.center().y() - icon / 2.0, icon, icon);
    painter.save();
    painter.setPen(QPen(muted, 1.2));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(iconBox.adjusted(0.6, 0.6, -0.6, -0.6));
    painter.setFont(choiceFont(9, QFont::Bold));
    painter.drawText(iconBox, Qt::AlignCenter, QStringLiteral("i"));
    painter.setFont(choiceFont(12.5));
    painter.drawText(QRectF(iconBox.right() + 6, _source.top(), _source.width(), _source.height()),
                     Qt::AlignLeft | Qt::AlignVCenter, sourceText());
    if (!_disagree.isNull()) {
        const QColor violet = rgba(DozPalette::current().violet);
        painter.setPen(Qt::NoPen);
        painter.setBrush(choiceAlpha(DozPalette::current().violet, 0.16));
        painter.drawRoundedRect(QRectF(_disagree), _disagree.height() / 2.0, _disagree.height() / 2.0);
        painter.setPen(violet);
        painter.setFont(choiceFont(12, QFont::DemiBold));
        painter.drawText(QRectF(_disagree).adjusted(10, 0, -10, 0), Qt::AlignLeft | Qt::AlignVCenter,
                         QStringLiteral("⇄ ") + doz::tr("Khác đề xuất"));
    }
    painter.restore();
}

// ---- The explanation ---------------------------------------------------------------------------

namespace {

// One row of the explanation: the symbol in its tile, the rest of the head in bold, the text plain.
QWidget *choiceSign(const QString &text, QWidget *parent)
{
    // Splits at the first spaced dash, then at the first blank: "⭐ Đề xuất — phương án" becomes
    // the symbol "⭐", the bold " Đề xuất" and the plain " — phương án". Without a dash, the tile
    // is empty and the whole text is plain. Translations must keep the dash and the leading symbol
    // for the tile and its colour to work.
    const qsizetype dash = text.indexOf(QStringLiteral(" — "));
    const QString head = dash < 0 ? QString() : text.left(dash);
    const QString tail = dash < 0 ? text : text.mid(dash);
    const qsizetype blank = head.indexOf(QLatin1Char(' '));
    const QString symbol = blank < 0 ? head : head.left(blank);
    const QString rest = blank < 0 ? QString() : head.mid(blank);
    auto *row = new QWidget(parent);
    row->setAccessibleName(text);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 4, 0, 4);
    layout->setSpacing(10);
    InkOf ink = [] { return rgba(DozPalette::current().text); };
    if (symbol == QStringLiteral("⇄"))
        ink = [] { return rgba(DozPalette::current().violet); };
    else if (symbol == QStringLiteral("%"))
        ink = [] { return rgba(DozPalette::current().teal); };
    auto *tile = new PillLabel(
        symbol, ink, [] { return rgba(DozPalette::current().panelHigh); }, nullptr, 7, {}, row);
    tile->setFixedSize(26, 26);
    tile->setAlignment(Qt::AlignCenter);
    tile->setFont(typeFont(tile->font(), {0, QFont::Bold}));
    auto *words = new QLabel(row);
    words->setTextFormat(Qt::RichText);
    words->setWordWrap(true);
    // The label reads rich text, so both parts are escaped. Passing them in one arg call matters:
    // a percent sign followed by a digit in the first part is not taken for a placeholder of the
    // second.
    words->setText(QStringLiteral("<b>%1</b>%2").arg(rest.toHtmlEscaped(), tail.toHtmlEscaped()));
    layout->addWidget(tile, 0, Qt::AlignTop);
    layout->addWidget(words, 1);
    return row;
}

} // namespace

// The widget comes back without a parent, so the caller owns it until it is added to a layout or
// given one.
QWidget *ChoicePanel::_infoBody(std::function<void()> close)
{
    auto *body = new QWidget;
    body->setObjectName(QStringLiteral("choice-info-sheet"));
    auto *layout = new QVBoxLayout(body);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto *title = new QLabel(QStringLiteral("ⓘ ") + doz::tr("% RIVude là gì?"), body);
    title->setObjectName(QStringLiteral("choice-info-title"));
    QFont titleFont = title->font();
    titleFont.setBold(true);
    titleFont.setPixelSize(16);
    title->setFont(titleFont);
    layout->addWidget(title);
    layout->addWidget(choiceSign(doz::tr("⭐ Đề xuất — phương án bot nghiêng về, kèm lý do trong câu trả lời."), body));
    layout->addWidget(choiceSign(doz::tr("% RIVude — mô hình đánh giá độc lập của DOZ. Nó chỉ đọc câu hỏi của bạn và "
                                         "phần giải thích của bot, không thấy bot đề xuất gì, rồi chấm từng phương án. "
                                         "Các % cộng lại bằng 100."),
                                 body));
    layout->addWidget(choiceSign(
        doz::tr("⇄ Khác đề xuất — RIVude nghiêng về phương án khác ⭐. Nên đọc lại lý do trước khi chọn."), body));
    auto *note = new QLabel(doz::tr("Chỉ để tham khảo: không có gì tự chọn hay đổi thứ tự thay bạn."), body);
    note->setWordWrap(true);
    followPaletteRole(note, &DozPalette::muted);
    layout->addWidget(note);
    if (close) {
        auto *ok = new QPushButton(doz::tr("Đã hiểu"), body);
        ok->setObjectName(QStringLiteral("choice-info-ok"));
        ok->setMinimumHeight(46);
        // The handler keeps its own copy of close, and body as context ends the connection when
        // the body is destroyed.
        QObject::connect(ok, &QPushButton::clicked, body, [close] { close(); });
        layout->addWidget(ok);
    }
    return body;
}

// The overlay becomes a child of the window and shows itself while being constructed; a null
// window opens nothing and gives null.
QWidget *ChoicePanel::_openInfo(QWidget *window, QRect anchor, int panelTop)
{
    if (!window)
        return nullptr;
    return new ChoiceInfoOverlay(window, anchor, panelTop);
}

} // namespace doz
