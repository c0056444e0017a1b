/*
 * Shows what the voice player is playing in a strip of painted controls with a progress line along
 * its bottom edge. The player's signals run the _refresh methods, which set texts, tooltips and
 * visibility; clicks go the other way, starting player coroutines that are detached, and the look
 * changes when the player's signals come back. _build() has to run before _follow(), whose first
 * refreshes use the controls it makes. PlaybackMotion is a separate marker placed in the widget
 * tree, which views look up through their parents to compare its player with theirs.
 */
#include "voice/ui/now_playing_bar.h"

#include "appearance/doz_palette.h"
#include "appearance/paced.h"
#include "base/detach.h"
#include "l10n/l10n.h"
#include "models/chat_message.h"
#include "state/state.h"
#include "state/voice_state.h"
#include "voice/ui/speaker_button.h"
#include "voice/voice_player.h"
#include "widgets/controls/glass.h"

#include <QAbstractButton>
#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <functional>
#include <algorithm>
#include <cmath>

namespace doz {

namespace {

QFont pixelFont(double px, int weight = QFont::Normal)
{
    QFont font;
    // Pixel sizes are whole numbers, so 13.5 becomes 14 and 11.5 becomes 12.
    font.setPixelSize(qRound(px));
    font.setWeight(QFont::Weight(weight));
    return font;
}

// A control of the bar: painted, with its tooltip doubling as its accessible name.
class BarControl : public QAbstractButton {
public:
    using Paint = std::function<void(QPainter &, const QRectF &, const DozPalette &)>;

    BarControl(const QString &key, Paint paint, QWidget *parent) : QAbstractButton(parent), _paint(std::move(paint))
    {
        setObjectName(key);
        setCursor(Qt::PointingHandCursor);
        // Reachable with the Tab key, while a mouse click does not take the focus.
        setFocusPolicy(Qt::TabFocus);
    }
    void setTip(const QString &tip)
    {
        setToolTip(tip);
        setAccessibleName(tip);
    }
    QSize sizeHint() const override { return _size; }
    void setHint(QSize size)
    {
        _size = size;
        // The layout keeps using the old hint until it is told that it changed.
        updateGeometry();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The palette is looked up at each paint, and so is whatever state the function reads, so
        // update() is enough to show a change.
        _paint(painter, QRectF(rect()), DozPalette::of(this));
    }

private:
    Paint _paint;
    QSize _size{36, NowPlayingBar::kHeight};
};

// The title and, after " · ", the time in the secondary colour, cut with an ellipsis.
class TitleLine : public QAbstractButton {
public:
    explicit TitleLine(QWidget *parent) : QAbstractButton(parent)
    {
        setObjectName(QStringLiteral("now-playing-title"));
        setCursor(Qt::PointingHandCursor);
        // Takes the width the buttons leave and may shrink to the minimum hint of 24, the texts
        // being cut to fit.
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    }
    void setTexts(const QString &title, const QString &time)
    {
        // Refreshes often bring the same texts, and those need no repaint.
        if (title == _title && time == _time)
            return;
        _title = title;
        _time = time;
        setAccessibleName(shown());
        update();
    }
    // The full text, not the one cut for painting, so the accessible name loses nothing in a
    // narrow bar.
    QString shown() const { return _time.isEmpty() ? _title : _title + QStringLiteral(" · ") + _time; }
    QSize sizeHint() const override { return {120, NowPlayingBar::kHeight}; }
    QSize minimumSizeHint() const override { return {24, NowPlayingBar::kHeight}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        const DozPalette &palette = DozPalette::of(this);
        const QFont titleFont = pixelFont(13.5, QFont::Medium);
        const QFont timeFont = pixelFont(13.5);
        const QString timePart = _time.isEmpty() ? QString() : QStringLiteral(" · ") + _time;
        const int timeWidth = QFontMetrics(timeFont).horizontalAdvance(timePart);
        // The time is given its room first and the title is cut to the rest: in a width of 200
        // with a time of 50, the title gets 150. A time wider than the line leaves the title 0,
        // not a negative width.
        const int titleRoom = std::max(0, width() - timeWidth);
        const QString title = QFontMetrics(titleFont).elidedText(_title, Qt::ElideRight, titleRoom);
        // Measured after the cut, so that the time follows right behind the title. A title 80 wide
        // in a line of 200 puts the time at 80, with 120 left for it.
        const int titleWidth = QFontMetrics(titleFont).horizontalAdvance(title);
        painter.setFont(titleFont);
        painter.setPen(QColor::fromRgba(palette.text));
        painter.drawText(QRect(0, 0, titleRoom, height()), Qt::AlignLeft | Qt::AlignVCenter, title);
        if (!timePart.isEmpty()) {
            painter.setFont(timeFont);
            painter.setPen(QColor::fromRgba(palette.muted));
            const QString time = QFontMetrics(timeFont).elidedText(timePart, Qt::ElideRight, width() - titleWidth);
            painter.drawText(QRect(titleWidth, 0, width() - titleWidth, height()), Qt::AlignLeft | Qt::AlignVCenter,
                             time);
        }
    }

private:
    QString _title;
    QString _time;
};

// The bar's face: its background, the bottom border and the progress line along it.
class BarFrame : public QWidget {
public:
    BarFrame(bool glass, QWidget *parent) : QWidget(parent), _glass(glass)
    {
        setObjectName(QStringLiteral("now-playing"));
        setFixedHeight(NowPlayingBar::kHeight);
        // The glass setting is read while painting, so a change needs nothing but a repaint.
        connect(&GlassSettings::instance(), &GlassSettings::changed, this, [this] { update(); });
    }
    // Set by NowPlayingBar::_build() after the frame exists and null until then, which is why
    // resizeEvent() checks it. The widget is a child of the frame, and the frame does not delete
    // it through this pointer.
    Progress *progress = nullptr;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        const DozPalette &palette = DozPalette::of(this);
        // Glass colours need both the caller's wish and a glassPlain() that answers false;
        // otherwise the panel colours are used.
        const bool glassy = _glass && !glassPlain();
        painter.fillRect(rect(), QColor::fromRgba(glassy ? palette.glass : palette.panel));
        painter.fillRect(QRect(0, height() - 1, width(), 1),
                         QColor::fromRgba(glassy ? palette.glassLine : palette.line));
    }
    void resizeEvent(QResizeEvent *) override
    {
        // The line is in no layout: it is placed by hand over the bottom edge, across the full
        // width and over the row's margins.
        if (progress)
            progress->setGeometry(0, height() - Progress::kHeight, width(), Progress::kHeight);
    }

private:
    bool _glass;
};

// The triangle fills the same 10 by 12 area as the two bars of paintPause(), so the button's
// picture keeps its size when it switches. It reaches 4 to the left and 6 to the right of the
// centre.
void paintPlay(QPainter &painter, const QRectF &box, const QColor &colour)
{
    const QPointF c = box.center();
    QPainterPath triangle;
    triangle.moveTo(c.x() - 4, c.y() - 6);
    triangle.lineTo(c.x() + 6, c.y());
    triangle.lineTo(c.x() - 4, c.y() + 6);
    triangle.closeSubpath();
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawPath(triangle);
}

void paintPause(QPainter &painter, const QRectF &box, const QColor &colour)
{
    const QPointF c = box.center();
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawRoundedRect(QRectF(c.x() - 5, c.y() - 6, 3.5, 12), 1, 1);
    painter.drawRoundedRect(QRectF(c.x() + 1.5, c.y() - 6, 3.5, 12), 1, 1);
}

void paintClose(QPainter &painter, const QRectF &box, const QColor &colour)
{
    const QPointF c = box.center();
    // A pen is needed here, since lines have no area to fill; the other two pictures use a brush
    // and no pen.
    painter.setPen(QPen(colour, 1.8, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(c + QPointF(-5, -5), c + QPointF(5, 5));
    painter.drawLine(c + QPointF(5, -5), c + QPointF(-5, 5));
}

} // namespace

// ---- PlaybackMotion

PlaybackMotion::PlaybackMotion(QWidget *root, VoicePlayer *player) : QObject(root), _player(player)
{
    // The base constructor has already put the marker under its root, so views that ask again on
    // this signal find it.
    emit markers().changed();
}

// The queued call is bound to the shared hub and captures nothing of this object, which is gone by
// the time the call runs.
PlaybackMotion::~PlaybackMotion()
{
    // The views under the marker may be going with its root: they ask again afterwards.
    QMetaObject::invokeMethod(
        &markers(), [] { emit markers().changed(); }, Qt::QueuedConnection);
}

// One hub serves all markers, so a change to any of them reaches every listener, and each has to
// look up its own nearest marker again.
ValueSignal &PlaybackMotion::markers()
{
    static auto *hub = new ValueSignal; // lives as long as the process
    return *hub;
}

VoicePlayer *PlaybackMotion::player() const
{
    return _player;
}

void PlaybackMotion::setPlayer(VoicePlayer *player)
{
    if (_player == player)
        return;
    _player = player;
    emit markers().changed();
}

// Starts at the view itself and climbs through its parents, so the innermost marker wins. Just the
// direct children are searched at each level: a marker inside a neighbouring branch does not
// count.
PlaybackMotion *PlaybackMotion::nearest(const QWidget *view)
{
    for (const QWidget *at = view; at; at = at->parentWidget())
        if (auto *marker = at->findChild<PlaybackMotion *>(QString(), Qt::FindDirectChildrenOnly))
            return marker;
    return nullptr;
}

// False in one case: the nearest marker holds this very player. No marker, a marker without a
// player and a marker with a different player all give true.
bool PlaybackMotion::enabledFor(const QWidget *view, const VoicePlayer *player)
{
    const PlaybackMotion *marker = nearest(view);
    return !marker || !marker->player() || marker->player() != player;
}

// ---- titles

QString speechBarLabel(const QString &voiceName, int segmentNumber, int segmentCount)
{
    // With fewer than two segments there is nothing to count, so the number is left out. The
    // number is expected to start at 1.
    if (segmentCount < 2)
        return doz::trf("Đang đọc bằng giọng {name}", {{"name", voiceName}});
    return doz::trf(
        "Đang đọc bằng giọng {name} · Đoạn {n}/{total}",
        {{"name", voiceName}, {"n", QString::number(segmentNumber)}, {"total", QString::number(segmentCount)}});
}

// Returns the title and the time separately, because the bar draws them in different colours. The
// time is empty for an item without a message.
std::pair<QString, QString> nowPlayingTitle(const Playable &item, const QString &sender, int segment,
                                            const QString &voiceName)
{
    // Borrowed from the item, so it is usable just as long as the item is.
    const ChatMessage *message = item.message.get();
    const QString time = message ? message->date.toLocalTime().toString(QStringLiteral("HH:mm")) : QString();
    const QString dot = QStringLiteral(" · ");
    QString title;
    switch (item.kind) {
    case PlayableKind::voice:
        title = doz::tr("Tin thoại");
        if (!sender.isEmpty())
            title += dot + sender;
        break;
    case PlayableKind::audio: {
        const ChatFile *file = message && message->file ? &*message->file : nullptr;
        const QString named = file && file->voice ? file->voice->title : QString();
        const QString performer = file && file->voice ? file->voice->performer : QString();
        // The first non-empty name is taken: the title stored with the sound, then the file's
        // name, then the general word. A performer is added if there is one, and the sender stands
        // in otherwise.
        title = !named.isEmpty() ? named : file && !file->name.isEmpty() ? file->name : doz::tr("Âm thanh");
        if (!performer.isEmpty())
            title += dot + performer;
        else if (!sender.isEmpty())
            title += dot + sender;
        break;
    }
    case PlayableKind::speech:
        // The player counts segments from 0 and the label from 1: segment 2 of 5 reads "Đoạn 3/5".
        // Without a voice name or any segments, the item's own label is used.
        title = !voiceName.isEmpty() && item.segments > 0 ? speechBarLabel(voiceName, segment + 1, item.segments)
                                                          : item.label;
        break;
    case PlayableKind::preview:
        title = item.label;
        break;
    }
    return {title, time};
}

// ---- Progress

Progress::Progress(VoicePlayer *player, bool speech, QWidget *parent)
    : PlayerProgressView(player, parent), _speech(speech)
{
    setObjectName(QStringLiteral("now-playing-progress"));
    setFixedHeight(kHeight);
    showProgress();
}

void Progress::setPlayer(VoicePlayer *player, bool speech)
{
    // A new player has to be followed afresh, while a changed speech flag alone needs a refresh.
    // With neither changed the call does nothing, so _refreshTitle() can make it each time.
    if (player != this->player()) {
        _speech = speech;
        follow(player);
        return;
    }
    if (speech == _speech)
        return;
    _speech = speech;
    refresh();
}

double Progress::progress() const
{
    VoicePlayer *shown = player();
    if (!shown)
        return 0.0;
    const qint64 duration = shown->duration().count() / 1000;
    // A length under one whole unit after the division counts as unknown, which also keeps the
    // division below from being by zero.
    if (duration < 1)
        return 0.0;
    const qint64 position = shown->position().count() / 1000;
    // A position of 2,500,000 in a length of 10,000,000 gives 2500 / 10000 = 0.25. The clamp holds
    // the line within the bar when the position runs past the reported length.
    return std::clamp(double(position) / double(duration), 0.0, 1.0);
}

QList<PlayerProgressView::PlayerSignal> Progress::instantChanges() const
{
    return {&VoicePlayer::durationChanged};
}

void Progress::paintEvent(QPaintEvent *)
{
    if (done() <= 0.0)
        return;
    QPainter painter(this);
    painter.fillRect(QRectF(0, 0, width() * done(), height()), QColor::fromRgba(DozPalette::of(this).teal));
}

// ---- NowPlayingBar

NowPlayingBar::NowPlayingBar(AppState &state, bool glass, QWidget *parent)
    : QWidget(parent), _state(&state), _player(&state.voice().voicePlayer()), _glass(glass)
{
    _build();
    _follow();
}

NowPlayingBar::~NowPlayingBar() = default;

void NowPlayingBar::_build()
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto *frame = new BarFrame(_glass, this);
    _bar = frame;
    outer->addWidget(frame);
    auto *row = new QHBoxLayout(frame);
    row->setContentsMargins(4, 0, 4, 0);
    row->setSpacing(4);

    auto *toggle = new BarControl(
        QStringLiteral("now-playing-toggle"),
        [player = _player](QPainter &painter, const QRectF &box, const DozPalette &palette) {
            const QColor colour = QColor::fromRgba(palette.teal);
            // The picture is chosen during painting, so _refreshPlaying() has only to ask for a
            // repaint.
            if (player && player->playing())
                paintPause(painter, box, colour);
            else
                paintPlay(painter, box, colour);
        },
        frame);
    connect(toggle, &QAbstractButton::clicked, this, [this] { _toggle(); });
    _toggleButton = toggle;
    row->addWidget(toggle);

    auto *title = new TitleLine(frame);
    connect(title, &QAbstractButton::clicked, this, [this] {
        // The title stays clickable after the item has gone; the press is then ignored.
        if (_player && _player->current())
            emit opened(*_player->current());
    });
    _title = title;
    row->addWidget(title, 1);

    auto *rate = new BarControl(
        QStringLiteral("now-playing-rate"),
        [player = _player](QPainter &painter, const QRectF &box, const DozPalette &palette) {
            const QString label = VoicePlayer::rateLabel(player ? player->rate() : 1.0);
            const QFont font = pixelFont(11.5, QFont::Bold);
            // The chip grows with its label, 7 on each side: a label 20 wide gives a chip of 34.
            // Its height of 20 with corners of 10 makes the ends half circles.
            const int w = QFontMetrics(font).horizontalAdvance(label) + 14;
            const QRectF chip(box.center().x() - w / 2.0, box.center().y() - 10, w, 20);
            painter.setPen(Qt::NoPen);
            QColor fill = QColor::fromRgba(palette.teal);
            // 38 of 255 is about 15 percent, a light tint that the label stays readable on.
            fill.setAlpha(38);
            painter.setBrush(fill);
            painter.drawRoundedRect(chip, 10, 10);
            painter.setFont(font);
            painter.setPen(QColor::fromRgba(palette.tealText));
            painter.drawText(chip, Qt::AlignCenter, label);
        },
        frame);
    rate->setTip(doz::tr("Tốc độ phát"));
    // Wider than the default 36, to leave room for the chip.
    rate->setHint({52, kHeight});
    connect(rate, &QAbstractButton::clicked, this, [this] {
        // The new rate is not shown here: the label changes when rateChanged repaints the button.
        if (_player)
            detach(_player->cycleRate(), "voice player: rate");
    });
    _rate = rate;
    row->addWidget(rate);

    auto *close = new BarControl(
        QStringLiteral("now-playing-close"),
        [](QPainter &painter, const QRectF &box, const DozPalette &palette) {
            paintClose(painter, box, QColor::fromRgba(palette.muted));
        },
        frame);
    close->setTip(doz::tr("Dừng phát"));
    connect(close, &QAbstractButton::clicked, this, [this] {
        if (_player)
            detach(_player->stop(), "voice player: stop");
    });
    _close = close;
    row->addWidget(close);

    const std::optional<Playable> &current = _player->current();
    _progress = new Progress(_player, current && current->kind == PlayableKind::speech, frame);
    // Gives the frame the line to place whenever it is resized.
    frame->progress = _progress;
    // The row's controls are as high as the bar and would otherwise be able to cover the line.
    _progress->raise();

    // Made before _follow() connects the signals, because their handlers use it without a check.
    _titlePace = std::make_unique<PacedListenableBuilder>(title, [this] { _refreshTitle(); });
}

void NowPlayingBar::_follow()
{
    VoicePlayer *player = _player;
    connect(player, &VoicePlayer::currentChanged, this, [this] {
        // A new item is shown at once, and the pacer is then told that the title is up to date. A
        // segment change goes to the pacer instead, which was given _refreshTitle() to run.
        _refreshTitle();
        _titlePace->built();
    });
    connect(player, &VoicePlayer::segmentChanged, this, [this] { _titlePace->changed(); });
    connect(player, &VoicePlayer::playingChanged, this, [this] { _refreshPlaying(); });
    connect(player, &VoicePlayer::rateChanged, this, [this] { _refreshRate(); });
    // A player dropped at sign-out without stopping leaves nothing to show.
    connect(player, &QObject::destroyed, this, [this] { _bar->hide(); });
    // The player may already be playing when the bar is made, and no signal will repeat what
    // happened before.
    _refreshTitle();
    _refreshPlaying();
    _refreshRate();
}

void NowPlayingBar::_refreshTitle()
{
    // A copy, so the item stays the same throughout the refresh whatever the player does
    // meanwhile.
    const std::optional<Playable> current = _player ? _player->current() : std::nullopt;
    // A preview does not appear in the bar, and neither does an empty player.
    const bool shows = current && current->kind != PlayableKind::preview;
    if (shows) {
        VoiceState *voice = _state ? &_state->voice() : nullptr;
        // The sender is looked up just for items that carry a message; the rest pass an empty
        // name, which nowPlayingTitle() leaves out.
        const QString sender = voice && current->message ? voice->voiceSender(*current->message) : QString();
        const QString voiceName = voice && !current->voice.isEmpty() ? voice->voiceName(current->voice) : QString();
        const auto [title, time] = nowPlayingTitle(*current, sender, _player->segment(), voiceName);
        _titleText = title;
        _timeText = time;
        static_cast<TitleLine *>(_title)->setTexts(title, time);
        // The same bar may go from a voice message to speech, so the line is told the kind on each
        // refresh.
        _progress->setPlayer(_player, current->kind == PlayableKind::speech);
    }
    // Hides the inner frame and not this widget. The texts of the last item stay in place while it
    // is hidden and are replaced when the next one shows.
    _bar->setVisible(shows);
}

void NowPlayingBar::_refreshPlaying()
{
    auto *toggle = static_cast<BarControl *>(_toggleButton);
    // The tip names what a press will do, not the present state, so it reads "Tạm dừng" during
    // playback. Without a player it offers "Phát".
    toggle->setTip(_player && _player->playing() ? doz::tr("Tạm dừng") : doz::tr("Phát"));
    toggle->update();
}

void NowPlayingBar::_refreshRate()
{
    _rate->update();
}

void NowPlayingBar::_toggle()
{
    if (!_player)
        return;
    // Pausing is never refused. Starting again first has to pass the recording check below, and a
    // refusal leaves the player as it was.
    if (_player->playing()) {
        detach(_player->pause(), "voice player: pause");
        return;
    }
    if (refusedWhileRecording(this, *_player))
        return;
    detach(_player->resume(), "voice player: resume");
}

QString NowPlayingBar::titleText() const
{
    // The cast holds because _build() stores a TitleLine in _title; putting another kind of widget
    // there would break it here and in _refreshTitle().
    return static_cast<const TitleLine *>(_title)->shown();
}

} // namespace doz
