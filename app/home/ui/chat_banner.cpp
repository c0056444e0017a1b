/*
 * Slides a single card over the window for incoming notes and takes it away after a timeout, a
 * swipe or a tap. ChatBanner::show() either adds the note to the live card or creates a new one,
 * using two shared pointers: g_view for the card that still accepts notes and g_entry for the card
 * on screen. Motion, drag and window resizes all end in place(), which derives geometry and
 * opacity from the motion value and the drag offset. Leaving goes through _leave(), and the card
 * is deleted after its gone signal.
 */
#include "home/ui/chat_banner.h"

#include "appearance/doz_palette.h"
#include "avatars/ui/avatar.h"
#include "engine/clock.h"
#include "l10n/l10n.h"
#include "widgets/controls/buttons.h"
#include "widgets/controls/motion.h"
#include "widgets/page_kit.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QSet>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace doz {

namespace {

constexpr double kSlide = 90;       // the card comes from this far above its place
constexpr int kTapSlop = 6;         // a press that moved less is a tap
constexpr qint64 kVelocityMs = 100; // the let-go speed is that of the last moves

QPointer<ChatBannerView> g_entry; // the card on screen, leaving or not
QPointer<ChatBannerView> g_view;  // the live card that takes new notes

void setInk(QLabel *label, const QColor &colour)
{
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
}

} // namespace

// ---------------------------------------------------------------------------------- ChatBanner

ChatBannerView *ChatBanner::show(QWidget *context, const InAppNote &note)
{
    // A live card takes the note and the answer is null, so a caller that connects to the returned
    // card does so once per card. The context is not needed in this case.
    if (g_view && !g_view->leaving()) {
        g_view->add(note);
        return nullptr;
    }
    QWidget *overlay = context ? context->window() : nullptr;
    if (!overlay)
        return nullptr;
    clear(); // a card still sliding away goes at once
    auto *view = new ChatBannerView(overlay, note);
    // deleteLater is used because the signal comes from the view itself, which must outlive its
    // own emit.
    QObject::connect(view, &ChatBannerView::gone, view, [view] {
        if (g_entry == view)
            g_entry = nullptr;
        view->deleteLater();
    });
    g_entry = view;
    g_view = view;
    view->show();
    view->raise();
    view->motionStart();
    return view;
}

void ChatBanner::clear()
{
    if (g_entry) {
        ChatBannerView *entry = g_entry;
        // Emptied before the delete, so current() does not hand out a card that is being
        // destroyed.
        g_entry = nullptr;
        delete entry;
    }
    g_entry = nullptr;
    g_view = nullptr;
}

ChatBannerView *ChatBanner::current()
{
    return g_entry;
}

// ------------------------------------------------------------------------------ ChatBannerView

ChatBannerView::ChatBannerView(QWidget *overlay, const InAppNote &first)
    : QWidget(overlay), _overlay(overlay), _motion(new Motion(ChatBanner::kMotionMs, this)),
      _timer(std::make_unique<Timer>())
{
    setObjectName(QStringLiteral("chat-banner"));
    setCursor(Qt::PointingHandCursor);
    setAccessibleDescription(doz::tr("Chạm để mở, vuốt lên để ẩn"));
    // The list is never empty from here on, which _latest() and the counting methods rely on.
    _notes.append(first);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(12, 10, 14, 6);
    column->setSpacing(0);
    auto *row = new QHBoxLayout;
    row->setSpacing(11);
    _avatarSlot = new QWidget(this);
    _avatarSlot->setFixedSize(40, 40);
    _avatarSlot->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(_avatarSlot, 0, Qt::AlignTop);

    auto *texts = new QVBoxLayout;
    texts->setSpacing(0);
    auto *line = new QHBoxLayout;
    line->setSpacing(0);
    _title = pageLabel(
        QString(),
        {.type = {14, QFont::Bold}, .role = nullptr, .key = QStringLiteral("chat-banner-title"), .clickThrough = true},
        this);
    _title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    line->addWidget(_title, 1);
    _count = pageLabel(
        QString(),
        {.type = TypeScale::tag, .role = nullptr, .key = QStringLiteral("chat-banner-count"), .clickThrough = true},
        this);
    _count->setContentsMargins(6, 1, 6, 1);
    _count->setAlignment(Qt::AlignCenter);
    line->addSpacing(6);
    line->addWidget(_count);
    line->addSpacing(8);
    _now = pageLabel(QString(),
                     {.type = {11}, .role = nullptr, .key = QStringLiteral("chat-banner-now"), .clickThrough = true},
                     this);
    line->addWidget(_now);
    texts->addLayout(line);
    texts->addSpacing(2);
    _body = pageLabel(
        QString(),
        {.type = TypeScale::detail, .role = nullptr, .key = QStringLiteral("chat-banner-body"), .clickThrough = true},
        this);
    _body->setWordWrap(true);
    _body->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    texts->addWidget(_body);
    _others = pageLabel(
        QString(),
        {.type = TypeScale::note, .role = nullptr, .key = QStringLiteral("chat-banner-others"), .clickThrough = true},
        this);
    _others->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    texts->addSpacing(3);
    texts->addWidget(_others);
    row->addLayout(texts, 1);
    column->addLayout(row);
    // The lowest text ends 16 above the bottom edge, 10 here and 6 of margin. The handle covers 10
    // to 6 above that edge, which leaves a gap of 6 under the text.
    column->addSpacing(6 + 4); // the grab handle is painted here

    auto *opacity = new QGraphicsOpacityEffect(this);
    setGraphicsEffect(opacity);
    connect(_motion, &Motion::changed, this, [this] { place(); });
    // The card is placed by hand and not by a layout of the window, so it has to watch for the
    // window's resizes.
    overlay->installEventFilter(this);
    // Fills the labels and ends in place(), so it needs the widgets and the opacity effect made
    // above.
    refresh();
}

ChatBannerView::~ChatBannerView()
{
    if (g_view == this)
        g_view = nullptr;
    _timer->cancel();
}

void ChatBannerView::motionStart()
{
    _motion->animateTo(1.0, ChatBanner::kMotionMs);
    place();
    _wind();
}

// Eases out on the way in and eases in on the way out. The clamp keeps the result usable as an
// opacity and as a share of the slide.
double ChatBannerView::shown() const
{
    const double t = _motion->value();
    return std::clamp(_leaving ? easeInCubic(t) : easeOutCubic(t), 0.0, 1.0);
}

// For notes of chats A, B, B, C, A the newest is A: same() is 2, others() is 3 and otherChats() is
// 2 (B and C).
int ChatBannerView::same() const
{
    const qint64 chat = _latest().chatId;
    const auto n = std::count_if(_notes.cbegin(), _notes.cend(),
                                 [chat](const InAppNote &n) { return n.chatId == chat; });
    return std::max<int>(1, int(n));
}

int ChatBannerView::others() const
{
    return int(_notes.size()) - same();
}

int ChatBannerView::otherChats() const
{
    QSet<qint64> chats;
    const qint64 newest = _latest().chatId;
    for (const InAppNote &note : _notes) {
        if (note.chatId != newest)
            chats.insert(note.chatId);
    }
    return int(chats.size());
}

// Joins a note to the card and starts the time on screen again. The newest note takes over the
// title, body and avatar.
void ChatBannerView::add(const InAppNote &note)
{
    _notes.append(note);
    refresh();
    _wind();
}

void ChatBannerView::_wind()
{
    QPointer<ChatBannerView> self(this);
    // A timeout during a drag does nothing, so the card is not pulled from under the finger;
    // dragEnd() then hides it or winds the timer again.
    _timer->start(ChatBanner::kShownMs, [self] {
        if (self && !self->_dragging)
            self->_leave();
    });
}

// Starts the way out, once. g_view is given up right away, so a note that comes during the slide
// gets a new card, while g_entry still points here until the motion ends.
void ChatBannerView::_leave()
{
    if (_leaving)
        return;
    _leaving = true;
    if (g_view == this)
        g_view = nullptr;
    _timer->cancel();
    QPointer<ChatBannerView> self(this);
    _motion->animateTo(0.0, ChatBanner::kMotionMs, {}, [self] {
        if (self)
            emit self->gone();
    });
}

void ChatBannerView::_open()
{
    // The id is copied first and the signal comes last, so no member is read after a handler has
    // run.
    const qint64 chat = _latest().chatId;
    _leave();
    emit openRequested(chat);
}

void ChatBannerView::refresh()
{
    const InAppNote &note = _latest();
    const DozPalette &palette = DozPalette::of(this);
    _title->setText(note.title);
    const int count = same();
    // The badge shows from the second note of the same chat on.
    _count->setVisible(count >= 2);
    _count->setText(QString::number(count));
    _count->setStyleSheet(
        QStringLiteral("QLabel { background: %1; color: %2; border-radius: 9px; }")
            .arg(rgba(palette.teal).name(QColor::HexArgb), rgba(palette.onTeal).name(QColor::HexArgb)));
    _now->setText(doz::tr("bây giờ"));
    setInk(_title, rgba(palette.text));
    setInk(_now, rgba(palette.muted));
    setInk(_others, rgba(palette.muted));
    setInk(_body, palette.isLight() ? rgba(palette.text) : QColor(0xD5, 0xDB, 0xEE));
    // At most two lines of the body.
    const QFontMetrics metrics(_body->font());
    // Two lines at 1.3 times the font's line spacing, rounded up: a spacing of 16 gives 41.6 and
    // so 42. Further lines are cut off.
    _body->setMaximumHeight(int(std::ceil(metrics.lineSpacing() * 1.3 * 2)));
    _body->setText(note.body);
    const int rest = others();
    _others->setVisible(rest > 0);
    _others->setText(
        doz::trf("+{n} tin từ {m} cuộc trò chuyện khác",
                 {{QStringLiteral("n"), QString::number(rest)}, {QStringLiteral("m"), QString::number(otherChats())}}));
    setAccessibleName(note.title + QStringLiteral(": ") + note.body);

    // The old avatar goes at once, so the slot holds just one.
    delete _avatar;
    // A note without an avatar id falls back to its chat's id, and one without a sender to its
    // title.
    const qint64 id = note.avatarId.value_or(note.chatId);
    const QString name = note.senderName.isEmpty() ? note.title : note.senderName;
    _avatar = new Avatar(id, name, note.avatar, 40, note.group, true, _avatarSlot);
    _avatar->setObjectName(QStringLiteral("chat-banner-avatar"));
    _avatar->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Children added to a parent that is already visible stay hidden until shown, which is the
    // case when a note joins a card.
    _avatar->show();
    // Another body or a line about other chats can change the height, so the geometry is worked
    // out again.
    place();
}

QRect ChatBannerView::restRect() const
{
    if (!_overlay)
        return {};
    // A window 1000 wide gives a card of 480 at x = 260; one 360 wide gives 344 at x = 8.
    const int width = std::min(ChatBanner::kMaxWidth, _overlay->width() - 2 * ChatBanner::kEdge);
    const int left = (_overlay->width() - width) / 2;
    // The body wraps, so the height depends on the width. Without such a height the size hint is
    // used, and 80 without a layout.
    const int height = layout() ? layout()->heightForWidth(width) : -1;
    const int shownHeight = height > 0 ? height : (layout() ? layout()->sizeHint().height() : 80);
    return QRect(left, ChatBanner::kEdge, std::max(0, width), shownHeight);
}

QRect ChatBannerView::cardRect() const
{
    // At shown() = 0 the card sits 90 above its place, at 0.5 it sits 45 above, at 1 just the drag
    // counts. A drag of -30 lifts a resting card by 30.
    const double shift = (shown() - 1) * kSlide + _drag;
    return restRect().translated(0, int(std::lround(shift)));
}

void ChatBannerView::place()
{
    setGeometry(cardRect());
    if (auto *opacity = qobject_cast<QGraphicsOpacityEffect *>(graphicsEffect()))
        opacity->setOpacity(shown());
    // Keeps the card above siblings that were created or raised after it.
    raise();
}

bool ChatBannerView::eventFilter(QObject *watched, QEvent *event)
{
    // Watches without consuming: the resize still reaches the window.
    if (watched == _overlay && event->type() == QEvent::Resize)
        place();
    return QWidget::eventFilter(watched, event);
}

void ChatBannerView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const DozPalette &palette = DozPalette::of(this);
    const QRectF card = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(rgba(palette.line), 1));
    p.setBrush(rgba(palette.panel));
    p.drawRoundedRect(card, 16, 16);
    // the grab handle
    p.setPen(Qt::NoPen);
    p.setBrush(rgba(palette.line));
    p.drawRoundedRect(QRectF(width() / 2.0 - 17, height() - 6 - 4, 34, 4), 2, 2);
}

void ChatBannerView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || _leaving)
        return;
    _pressed = true;
    // Global coordinates are used because the card moves with the drag, which would shift local
    // ones under the pointer.
    _pressAt = event->globalPosition();
    _lastY = _pressAt.y();
    _samples.clear();
    _samples.emplace_back(Clock::current().nowMs(), _lastY);
}

void ChatBannerView::mouseMoveEvent(QMouseEvent *event)
{
    if (!_pressed)
        return;
    const QPointF at = event->globalPosition();
    // Only the vertical distance counts, so a sideways move still ends as a tap. _lastY stays at
    // the press until then: from 100, a move to 97 is ignored, and one to 94 starts the drag with
    // the full -6.
    if (!_dragging && std::abs(at.y() - _pressAt.y()) < kTapSlop)
        return;
    _dragging = true;
    const double dy = at.y() - _lastY;
    _lastY = at.y();
    // Up to 120 upwards but just 12 downwards, so a pull down hardly moves the card.
    _drag = std::clamp(_drag + dy, kDragMin, kDragMax);
    const qint64 now = Clock::current().nowMs();
    _samples.emplace_back(now, at.y());
    // Old samples go, but two stay so that velocity() has a pair to compare.
    while (_samples.size() > 2 && now - _samples.front().first > kVelocityMs)
        _samples.pop_front();
    place();
}

// Speed in px per second, negative upwards: from y = 100 to 70 within 50 ms is -600. Fewer than
// two samples give 0.
double ChatBannerView::velocity() const
{
    if (_samples.size() < 2)
        return 0;
    const auto &[t0, y0] = _samples.front();
    const auto &[t1, y1] = _samples.back();
    // The first test also prevents a division by zero when both samples carry the same time.
    if (t1 <= t0 || Clock::current().nowMs() - t1 > kVelocityMs)
        return 0; // held still before letting go
    return (y1 - y0) * 1000.0 / double(t1 - t0);
}

void ChatBannerView::mouseReleaseEvent(QMouseEvent *event)
{
    if (!_pressed || event->button() != Qt::LeftButton)
        return;
    _pressed = false;
    // The slop was never passed, so the press was a tap.
    if (!_dragging) {
        _open();
        return;
    }
    dragEnd(velocity());
}

// Hides the card if it was lifted by more than 24 or let go faster than 300 px/s upwards. So -30
// at rest hides it, -10 at -600 does too, and -10 at rest returns it to its place with the time
// started anew.
void ChatBannerView::dragEnd(double speed)
{
    _dragging = false;
    if (_drag < kHideBelow || speed < kFlingSpeed) {
        _leave();
        return;
    }
    _drag = 0;
    place();
    _wind();
}

} // namespace doz
