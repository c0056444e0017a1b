/*
 * Shows and controls the reading aloud of one chat message. A single look is worked out from the
 * voice state's failures and the player's requested and current items, and from it follow the
 * face, the tooltip and what a tap does. The button works out the look again on player and speech
 * signals and passes it to its face, which rebuilds its layers: spinner, ring, icon or moving
 * bars. The moving layers listen to a paced loop only while they are visible and motion is allowed
 * for their player, so a hidden or still one asks for no repaints.
 */
#include "voice/ui/speaker_button.h"

#include "appearance/doz_palette.h"
#include "appearance/paced.h"
#include "base/detach.h"
#include "l10n/l10n.h"
#include "state/state.h"
#include "state/voice_state.h"
#include "voice/ui/now_playing_bar.h"
#include "voice/voice_player.h"
#include "widgets/controls/dialogs.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace doz {

namespace {

// The alpha is 0 to 255 and replaces the one in the colour: 38 gives about 15 % opacity.
QColor withAlpha(QRgb colour, int alpha)
{
    QColor c = QColor::fromRgba(colour);
    c.setAlpha(alpha);
    return c;
}

// Bot and message id together, such as "7:42". It has to match what Playable::key() gives for a
// speech item, or the message never shows as waiting, reading or paused.
QString speechKeyOf(const ChatMessage &message)
{
    return QString::number(message.botId) + QLatin1Char(':') + QString::number(message.id);
}

// False without an item. The kind is compared as well as the key, so an item of another kind with
// an equal key does not count.
bool isReadingOf(const std::optional<Playable> &item, const QString &key)
{
    return item && item->kind == PlayableKind::speech && item->key() == key;
}

QString lookText(SpeakerLook look)
{
    switch (look) {
    case SpeakerLook::idle:
        return doz::tr("Đọc to");
    case SpeakerLook::waiting:
        return doz::tr("Đang chuẩn bị đọc…");
    case SpeakerLook::reading:
        return doz::tr("Tạm dừng");
    case SpeakerLook::paused:
        return doz::tr("Nghe tiếp");
    case SpeakerLook::failed:
        return doz::tr("Thử lại");
    }
    // The switch has no default, so compilers can warn about a look left out; a value outside the
    // enum gives an empty text.
    return {};
}

// The speaker of the icons: a box and a cone, with two sound arcs, or a cross for speaker-off.
void paintSpeaker(QPainter &painter, const QRectF &box, const QColor &colour, bool off)
{
    // The shape is laid out on a 14 by 14 grid and scaled by the width alone, so the box should be
    // square. In a 14 px box one unit is one pixel.
    const double u = box.width() / 14.0;
    const QPointF o = box.topLeft();
    QPainterPath cone;
    cone.moveTo(o + QPointF(1.5 * u, 5 * u));
    cone.lineTo(o + QPointF(4 * u, 5 * u));
    cone.lineTo(o + QPointF(7.5 * u, 2 * u));
    cone.lineTo(o + QPointF(7.5 * u, 12 * u));
    cone.lineTo(o + QPointF(4 * u, 9 * u));
    cone.lineTo(o + QPointF(1.5 * u, 9 * u));
    cone.closeSubpath();
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawPath(cone);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(colour, 1.3 * u, Qt::SolidLine, Qt::RoundCap));
    if (off) {
        painter.drawLine(o + QPointF(9.5 * u, 5 * u), o + QPointF(13 * u, 9 * u));
        painter.drawLine(o + QPointF(13 * u, 5 * u), o + QPointF(9.5 * u, 9 * u));
        return;
    }
    // Qt counts arc angles in sixteenths of a degree from three o'clock, so each arc runs from 50°
    // below to 50° above it. Both are centred at 7 units down, the middle of the cone.
    painter.drawArc(QRectF(o + QPointF(6 * u, 4.5 * u), QSizeF(5 * u, 5 * u)), -50 * 16, 100 * 16);
    painter.drawArc(QRectF(o + QPointF(5 * u, 2 * u), QSizeF(8.5 * u, 10 * u)), -50 * 16, 100 * 16);
}

// Runs `changed` whenever a motion marker comes, goes or names another player.
void followMotion(QWidget *view, const std::function<void()> &changed)
{
    // The view is the connection's context: once it is destroyed the callback is not run, so
    // callers may capture their own pointer.
    QObject::connect(&PlaybackMotion::markers(), &ValueSignal::changed, view, changed);
}

// The events after which a view's right to move must be asked again: it depends on visibility, and
// PlaybackMotion is asked about the widget itself, which may have a new parent.
bool followsShowing(QEvent *event)
{
    switch (event->type()) {
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::ParentChange:
        return true;
    default:
        return false;
    }
}

// The spinning circle while a reading is prepared ("speaker-spinner").
class Spinner : public QWidget {
public:
    // The loop's period is in microseconds, so the circle makes one turn a second.
    Spinner(VoicePlayer *player, QWidget *parent) : QWidget(parent), _player(player), _loop(1'000'000)
    {
        setObjectName(QStringLiteral("speaker-spinner"));
        setFixedSize(SpeakerFace::kSize, SpeakerFace::kSize);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        followMotion(this, [this] { sync(); });
    }
    ~Spinner() override
    {
        // The listener captures this widget, so it is taken off the loop before the members go.
        if (_listening)
            _loop.removeListener(*_listening);
    }

protected:
    bool event(QEvent *event) override
    {
        // The base class handles the event first, so the sync sees the widget after its own show
        // or hide handling.
        const bool result = QWidget::event(event);
        if (followsShowing(event))
            sync();
        return result;
    }
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(QColor::fromRgba(DozPalette::of(this).teal), 1.5, Qt::SolidLine, Qt::RoundCap));
        const double turn = _listening ? _loop.value() : 0.0;
        const QRectF circle = QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75);
        // Positive angles run counter-clockwise, so a falling start angle turns the arc clockwise:
        // turn 0 starts at twelve o'clock, turn 0.25 at three. The span of 270° leaves a quarter
        // open.
        painter.drawArc(circle, int((90 - turn * 360) * 16), 270 * 16);
    }

private:
    // Brings the listener in line with whether the circle should move. It may be called any number
    // of times: nothing happens unless the answer changed, so there is at most one listener.
    void sync()
    {
        const bool want = isVisible() && !animationsDisabled() && PlaybackMotion::enabledFor(this, _player);
        if (want == _listening.has_value())
            return;
        if (want)
            _listening = _loop.addListener([this] { update(); });
        else {
            // The optional is set here: had it been empty, the comparison above would have
            // returned.
            _loop.removeListener(*_listening);
            _listening.reset();
        }
        update();
    }

    QPointer<VoicePlayer> _player;
    PacedLoop _loop;
    std::optional<PacedLoop::ListenerId> _listening;
};

// The 14 px icon of every look but reading ("speaker-" + the look's name).
class LookIcon : public QWidget {
public:
    LookIcon(SpeakerLook look, QWidget *parent) : QWidget(parent), _look(look)
    {
        setObjectName(QStringLiteral("speaker-") + speakerLookName(look));
        setFixedSize(14, 14);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const DozPalette &palette = DozPalette::of(this);
        const bool failed = _look == SpeakerLook::failed;
        paintSpeaker(painter, QRectF(rect()), QColor::fromRgba(failed ? palette.rose : palette.tealText), failed);
    }

private:
    SpeakerLook _look;
};

} // namespace

QString speakerLookText(SpeakerLook look)
{
    return lookText(look);
}

QString speakerLookName(SpeakerLook look)
{
    switch (look) {
    case SpeakerLook::idle:
        return QStringLiteral("idle");
    case SpeakerLook::waiting:
        return QStringLiteral("waiting");
    case SpeakerLook::reading:
        return QStringLiteral("reading");
    case SpeakerLook::paused:
        return QStringLiteral("paused");
    case SpeakerLook::failed:
        return QStringLiteral("failed");
    }
    return {};
}

// Paints the face without a widget: the disc and, except for reading, the icon. For reading the
// caller has to draw the bars itself. The painter's state is restored at the end.
void paintSpeakerFace(QPainter &painter, const QRectF &box, SpeakerLook look, const DozPalette &palette)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const bool failed = look == SpeakerLook::failed;
    painter.setBrush(withAlpha(failed ? palette.rose : palette.teal, 38));
    painter.drawEllipse(box);
    if (look != SpeakerLook::reading) {
        const QRectF icon(box.center() - QPointF(7, 7), QSizeF(14, 14));
        paintSpeaker(painter, icon, QColor::fromRgba(failed ? palette.rose : palette.tealText), failed);
    }
    painter.restore();
}

// The order decides when several states hold. A recorded failure wins over whatever the player
// does, and a message requested and still loading shows waiting even if it is already the current
// item. Only then does the current item count as reading or paused.
SpeakerLook speakerLook(AppState &state, const ChatMessage &message)
{
    if (state.voice().speechFailed(message))
        return SpeakerLook::failed;
    const VoicePlayer &player = state.voice().voicePlayer();
    const QString key = speechKeyOf(message);
    if (isReadingOf(player.requested(), key) && player.loading())
        return SpeakerLook::waiting;
    if (isReadingOf(player.current(), key))
        return player.playing() ? SpeakerLook::reading : SpeakerLook::paused;
    return SpeakerLook::idle;
}

// A failed reading counts as active too, not only one that waits, plays or is paused.
bool speechActive(AppState &state, const ChatMessage &message)
{
    return speakerLook(state, message) != SpeakerLook::idle;
}

// Acts on the look at the moment of the tap, not on one painted earlier. It does not check the
// microphone; a caller does that first with refusedWhileRecording().
void tapSpeaker(AppState &state, const ChatMessage &message)
{
    VoicePlayer &player = state.voice().voicePlayer();
    switch (speakerLook(state, message)) {
    case SpeakerLook::reading:
        detach(player.pause(), "voice player: pause");
        return;
    case SpeakerLook::waiting:
        return; // a slow start is not doubled
    case SpeakerLook::paused:
        detach(player.resume(), "voice player: resume");
        return;
    case SpeakerLook::idle:
    case SpeakerLook::failed:
        detach(state.voice().speak(message), "voice: speak");
        return;
    }
}

// True means the tap was refused and the toast already shown, so the caller should just return.
bool refusedWhileRecording(QWidget *context, const VoicePlayer &player)
{
    if (!player.micBusy())
        return false;
    toast(context, doz::tr("Đang ghi âm"), ToastKind::refusal);
    return true;
}

// Searches from the end of the list, so the last message that can be spoken wins. Empty when none
// can, or the list is empty.
std::optional<ChatMessage> speakTarget(AppState &state, const QList<ChatMessage> &messages)
{
    for (auto it = messages.crbegin(); it != messages.crend(); ++it)
        if (state.voice().canSpeak(*it))
            return *it;
    return std::nullopt;
}

// ---- SegmentRing

SegmentRing::SegmentRing(VoicePlayer *player, QWidget *parent) : PlayerProgressView(player, parent)
{
    setObjectName(QStringLiteral("speaker-ring"));
    setFixedSize(kSize, kSize);
    showProgress();
}

// Whole segments done plus the share of the running one, over all segments. In a reading of 4
// segments, segment() 1 at 3 of 6 seconds gives (1 + 0.5) / 4 = 0.375. Without a player, an item
// or segments it is 0, which also keeps the division from a zero count; an unknown length counts
// as no share yet.
double SegmentRing::progressOf(const VoicePlayer *player)
{
    if (!player || !player->current() || player->current()->segments < 1)
        return 0.0;
    const qint64 duration = player->duration().count();
    const double fraction = duration > 0 ? std::clamp(double(player->position().count()) / double(duration), 0.0, 1.0)
                                         : 0.0;
    return std::clamp((player->segment() + fraction) / player->current()->segments, 0.0, 1.0);
}

// The changes that can move the progress by a jump: another item, another segment or a new length.
// The position is not among them.
QList<PlayerProgressView::PlayerSignal> SegmentRing::instantChanges() const
{
    return {&VoicePlayer::currentChanged, &VoicePlayer::segmentChanged, &VoicePlayer::durationChanged};
}

void SegmentRing::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const DozPalette &palette = DozPalette::of(this);
    const QRectF circle = QRectF(rect()).adjusted(1, 1, -1, -1);
    painter.setPen(QPen(withAlpha(palette.teal, 51), 2));
    painter.drawEllipse(circle);
    if (done() <= 0.0)
        return;
    painter.setPen(QPen(QColor::fromRgba(palette.teal), 2, Qt::SolidLine, Qt::FlatCap));
    // Starts at twelve o'clock; the negative span runs clockwise. Progress 0.375 gives -2160
    // sixteenths, or 135°.
    painter.drawArc(circle, 90 * 16, -int(std::round(done() * 360 * 16)));
}

// ---- Waves

Waves::Waves(QRgb colour, VoicePlayer *player, bool animate, QWidget *parent)
    : QWidget(parent), _colour(colour), _player(player), _animate(animate),
      _loop(std::make_unique<PacedLoop>(kPeriodUs))
{
    setObjectName(QStringLiteral("speaker-reading"));
    setFixedSize(12, 10);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    followMotion(this, [this] { _sync(); });
}

Waves::~Waves()
{
    if (_listening)
        _loop->removeListener(*_listening);
}

// Holding a loop listener is what moving means; no separate flag has to be kept in step.
bool Waves::moving() const
{
    return _listening.has_value();
}

// Heights from 4 to 10 px, each bar a third of a period from the next. At rest t is 0 and the bars
// stand at 4, 8 and 8 px, so still bars keep an uneven shape.
QList<double> Waves::barHeights() const
{
    const double t = moving() ? _loop->value() : 0.0;
    QList<double> heights;
    for (int i = 0; i < 3; ++i) {
        // A triangle wave: 1 at the start of the period, 0 halfway, 1 again at the end. The bar is
        // therefore tallest halfway.
        const double b = std::abs(2 * std::fmod(i / 3.0 + t, 1.0) - 1);
        heights << 10 - 6 * b;
    }
    return heights;
}

bool Waves::event(QEvent *event)
{
    const bool result = QWidget::event(event);
    if (followsShowing(event))
        _sync();
    return result;
}

// The spinner's rule with one more condition: a face built without animation keeps its bars still
// whatever the player does.
void Waves::_sync()
{
    const bool want = _animate && isVisible() && !animationsDisabled() && PlaybackMotion::enabledFor(this, _player);
    if (want == _listening.has_value())
        return;
    if (want)
        _listening = _loop->addListener([this] { update(); });
    else {
        _loop->removeListener(*_listening);
        _listening.reset();
    }
    update();
}

void Waves::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromRgba(_colour));
    const QList<double> heights = barHeights();
    for (int i = 0; i < 3; ++i) {
        const double h = heights[i];
        // Bars 2 px wide at x 1, 5 and 9 leave 1 px free at both sides of the 12 px width; each is
        // centred vertically, so it grows both ways.
        painter.drawRoundedRect(QRectF(1 + 4 * i, (height() - h) / 2, 2, h), 1, 1);
    }
}

// ---- SpeakerFace

SpeakerFace::SpeakerFace(SpeakerLook look, VoicePlayer *player, bool animate, QWidget *parent)
    : QWidget(parent), _look(look), _player(player), _animate(animate)
{
    setFixedSize(kSize, kSize);
    // Presses go through the face to the button under it, which would otherwise not get them.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    _build();
}

void SpeakerFace::setLook(SpeakerLook look)
{
    if (look == _look)
        return;
    _look = look;
    _build();
    update();
}

void SpeakerFace::setAnimate(bool animate)
{
    if (animate == _animate)
        return;
    _animate = animate;
    // Only the bars take the flag, so other looks just keep it for their next build.
    if (_look == SpeakerLook::reading)
        _build();
}

// Replaces all layers by those of the look: spinner and icon for waiting, ring and icon for
// paused, ring and bars for reading, the icon alone for idle and failed. Later children lie above
// earlier ones, so the icon or bars are made last.
void SpeakerFace::_build()
{
    qDeleteAll(_layers);
    _layers.clear();
    const DozPalette &palette = DozPalette::of(this);
    auto centre = [this](QWidget *layer) {
        layer->move((kSize - layer->width()) / 2, (kSize - layer->height()) / 2);
        // A child added to a parent already on screen stays hidden until it is shown.
        layer->show();
        _layers << layer;
    };
    if (_look == SpeakerLook::waiting)
        centre(new Spinner(_player, this));
    if (_look == SpeakerLook::reading || _look == SpeakerLook::paused)
        centre(new SegmentRing(_player, this));
    if (_look != SpeakerLook::reading)
        centre(new LookIcon(_look, this));
    else
        centre(new Waves(palette.tealText, _player, _animate, this));
}

void SpeakerFace::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const DozPalette &palette = DozPalette::of(this);
    painter.setBrush(withAlpha(_look == SpeakerLook::failed ? palette.rose : palette.teal, 38));
    painter.drawEllipse(QRectF(rect()));
}

// ---- SpeakerButton

SpeakerButton::SpeakerButton(AppState &state, ChatMessage message, int height, Qt::Alignment align, QString key,
                             QWidget *parent)
    : QAbstractButton(parent), _state(&state), _message(std::move(message)), _height(height), _align(align)
{
    // Reads the member, since the parameter has been moved from by now.
    setObjectName(key.isEmpty() ? keyOf(_message) : key);
    setFixedSize(kWidth, height);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setAttribute(Qt::WA_Hover); // the splash shows under the pointer
    VoicePlayer &player = state.voice().voicePlayer();
    _look = speakerLook(state, _message);
    _face = new SpeakerFace(_look, &player, true, this);
    // Any of these four can change the look; the failures come from the voice state, which the
    // speech marks below cover.
    for (auto signal : {&VoicePlayer::requestedChanged, &VoicePlayer::currentChanged, &VoicePlayer::playingChanged,
                        &VoicePlayer::loadingChanged})
        connect(&player, signal, this, [this] { _refresh(); });
    connect(&state.voice().speechMarks, &ValueSignal::changed, this, [this] { _refresh(); });
    connect(this, &QAbstractButton::clicked, this, [this] { _tapped(); });
    // The face already has this look, so the call mainly sets the tooltip and the accessible name.
    _refresh();
}

QString SpeakerButton::keyOf(const ChatMessage &message)
{
    return QStringLiteral("speaker-") + QString::number(message.botId) + QLatin1Char('-') + QString::number(message.id);
}

QSize SpeakerButton::sizeHint() const
{
    return {kWidth, _height};
}

void SpeakerButton::_refresh()
{
    if (!_state)
        return;
    _look = speakerLook(*_state, _message);
    _face->setLook(_look);
    const QString text = lookText(_look);
    setToolTip(text);
    setAccessibleName(text);
}

void SpeakerButton::_tapped()
{
    // The microphone is checked before any action, so while it is busy even a tap meant to pause
    // only shows the toast.
    if (!_state || refusedWhileRecording(this, _state->voice().voicePlayer()))
        return;
    tapSpeaker(*_state, _message);
}

void SpeakerButton::resizeEvent(QResizeEvent *)
{
    // Without horizontal centring the face sits at the left edge; vertically it is centred in
    // either case.
    const int x = _align & Qt::AlignHCenter ? (width() - SpeakerFace::kSize) / 2 : 0;
    _face->move(x, (height() - SpeakerFace::kSize) / 2);
}

void SpeakerButton::paintEvent(QPaintEvent *)
{
    // The button itself paints only the splash, stronger while pressed than under the pointer. The
    // face is a child and is drawn over it.
    if (!isDown() && !underMouse())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(withAlpha(DozPalette::of(this).teal, isDown() ? 46 : 20));
    // Centred on the face rather than on the button, so the splash stays behind it when the face
    // sits at the left.
    const QPointF centre = QRectF(_face->geometry()).center();
    painter.drawEllipse(centre, kSplashRadius, kSplashRadius);
}

} // namespace doz
