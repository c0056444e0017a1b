/*
 * Builds the page where the account's reading voice is chosen and each voice can be heard first,
 * shown as a swipe-back page or as a dialog. The preferences hold the voice list and the choice;
 * their change signal leads to rebuild(), which makes the rows again only when the list differs
 * and otherwise just updates the marks. A tap on a row sends a save, and the mark follows once the
 * settings change. A tap on a sample button runs a coroutine that stops the earlier sample,
 * fetches headers, takes the audio output and plays. Taps may overlap at each await, so a
 * generation number tells which one is current and a hold number tells which one must give the
 * output back.
 */
#include "screens/settings/voice_picker.h"

#include "api/api.h"
#include "appearance/doz_palette.h"
#include "avatars/avatar_view.h"
#include "base/detach.h"
#include "l10n/l10n.h"
#include "models/user_settings.h"
#include "state/prefs_state.h"
#include "state/state.h"
#include "state/voice_state.h"
#include "voice/audio_devices.h"
#include "voice/sample_player.h"
#include "widgets/controls/buttons.h"
#include "widgets/controls/dialog_route.h"
#include "widgets/controls/dialogs.h"
#include "widgets/controls/motion.h"
#include "widgets/controls/swipe_route.h"
#include "widgets/page_kit.h"
#include "widgets/panel.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

namespace doz {

namespace {

constexpr int kVoiceRowHeight = 64;
constexpr int kVoiceCircle = 40;
constexpr int kSampleButtonSize = 40;
constexpr int kRadioMarkSize = 20;
constexpr int kVoiceSide = 16;
constexpr qint64 kChosenTintMs = 200;

// The sample button: a play triangle, or a stop square with the progress ring around it while the
// row's sample plays (indeterminate while nothing has played yet).
class VoiceSampleButton final : public QAbstractButton {
public:
    VoiceSampleButton(VoiceRow *row) : QAbstractButton(row), _row(row)
    {
        setObjectName(QStringLiteral("voice-sample-") + row->voice().id);
        setToolTip(doz::trf("Nghe thử {name}", {{QStringLiteral("name"), row->voice().name}}));
        setAccessibleName(toolTip());
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
        setFixedSize(kSampleButtonSize, kSampleButtonSize);
    }
    // Only stores the value; VoiceRow::setSample() asks for the repaint. Whether a sample plays is
    // read from the row while painting, so the two must be set together.
    void setProgress(double progress) { _progress = progress; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const DozPalette &palette = DozPalette::of(this);
        const QRectF box = QRectF(rect()).adjusted(3, 3, -3, -3);
        const bool playing = _row->samplePlaying();
        p.setPen(Qt::NoPen);
        p.setBrush(rgba(palette.panelHigh));
        p.drawEllipse(box);
        const QColor ink = rgba(playing ? palette.teal : palette.text);
        p.setBrush(ink);
        const QPointF c = box.center();
        if (playing) {
            p.drawRoundedRect(QRectF(c.x() - 5, c.y() - 5, 10, 10), 2, 2);
            QPen ring(rgba(palette.teal), 2.5, Qt::SolidLine, Qt::RoundCap);
            p.setPen(ring);
            p.setBrush(Qt::NoBrush);
            // The ring's box is 36 px wide inside the 40 px button, which leaves room for the 2.5
            // px stroke not to be clipped.
            const QRectF around = QRectF(rect()).adjusted(2, 2, -2, -2);
            // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock, so
            // 90 * 16 starts at the top and a negative span runs clockwise. Progress 0.25 gives a
            // span of -1440, a quarter turn. With no progress a fixed three-quarter arc stands in,
            // and values above 1 are held to one full turn.
            if (_progress <= 0.0)
                p.drawArc(around, 90 * 16, -270 * 16);
            else
                p.drawArc(around, 90 * 16, -int(std::lround(360 * 16 * std::min(1.0, _progress))));
        } else {
            QPainterPath triangle;
            // The points reach 4 px left and 7 px right of the centre, which puts the triangle's
            // centre of mass almost on the circle's centre.
            triangle.moveTo(c.x() - 4, c.y() - 6);
            triangle.lineTo(c.x() + 7, c.y());
            triangle.lineTo(c.x() - 4, c.y() + 6);
            triangle.closeSubpath();
            p.drawPath(triangle);
        }
        if (hasFocus())
            paintFocusRing(p, QRectF(rect()), kSampleButtonSize / 2.0, palette);
    }

private:
    VoiceRow *_row;
    double _progress = 0;
};

// The radio mark: a ring, with a dot inside for the chosen voice (then it carries the picked key).
class VoiceRadioMark final : public QWidget {
public:
    explicit VoiceRadioMark(QWidget *parent) : QWidget(parent)
    {
        // Clicks on the mark fall through to the row beneath it, so tapping the ring picks the
        // voice too.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFixedSize(kRadioMarkSize, kRadioMarkSize);
    }
    // A plain field: whoever sets it must also call update(), as VoiceRow::setChosen() does.
    bool on = false;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const DozPalette &palette = DozPalette::of(this);
        const QColor ink = rgba(on ? palette.teal : palette.muted);
        p.setPen(QPen(ink, 2));
        p.setBrush(Qt::NoBrush);
        // In the 20 px box the ring is 17 px across with a 2 px stroke and the dot below is 9 px,
        // leaving a 3 px gap between them.
        p.drawEllipse(QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5));
        if (on) {
            p.setPen(Qt::NoPen);
            p.setBrush(ink);
            p.drawEllipse(QRectF(rect()).adjusted(5.5, 5.5, -5.5, -5.5));
        }
    }
};

// The closing's end of the sound: the player stops, the hold goes, then the player is disposed.
QCoro::Task<> endVoiceSamples(std::unique_ptr<SamplePlayer> player, std::function<void()> release)
{
    // The player and the release are passed by value, so the coroutine's frame owns them and they
    // outlast the screen being destroyed. A failed stop is swallowed so that the output is still
    // released and the player still disposed. The player is null when no sample was ever started.
    if (player) {
        try {
            co_await player->stop();
        } catch (...) {
        }
    }
    if (release)
        release();
    if (player)
        co_await player->dispose();
}

} // namespace

qint64 stableHue(const QString &voiceId)
{
    qint64 h = 0;
    // A polynomial hash over the UTF-16 units, kept to 30 bits at each step: "ab" gives 97, then
    // 97 * 31 + 98 = 3105. The mask keeps the product below 2^35, so the 64-bit value cannot
    // overflow, and the same id gives the same colour each time.
    for (const QChar unit : voiceId)
        h = (h * 31 + unit.unicode()) & ((qint64(1) << 30) - 1);
    return h;
}

void openVoicePicker(QWidget *context, AppState &state)
{
    if (!context || !context->window())
        return;
    QWidget *window = context->window();
    // The navigator of the route around the context comes first, then one found among the window's
    // children. Without either, even a narrow window gets the dialog, since there is nothing to
    // push a page on.
    RouteNavigator *navigator = nullptr;
    if (Route *route = Route::of(context))
        navigator = route->navigator();
    if (!navigator)
        navigator = window->findChild<RouteNavigator *>();
    if (window->width() < kPanelDialogFromWidth && navigator) {
        navigator->push(new SwipeBackRoute(new VoicePickerScreen(state)));
        return;
    }
    // Over the calling panel, which is dimmed already; its close shuts that panel too.
    auto route = std::make_shared<QPointer<DialogRoute>>();
    const QPointer<QWidget> caller(context);
    // The screen needs its close callback before the dialog route that holds it exists. The shared
    // pointer is therefore captured empty and filled once the route is made below; the QPointers
    // inside turn null if the route or the caller goes first.
    auto *screen = new VoicePickerScreen(state, [route, caller] {
        if (*route)
            (*route)->pop();
        if (caller)
            closeOwnRoute(caller);
    });
    auto *frame = new PanelFrame(screen);
    frame->setObjectName(QStringLiteral("voice-picker-dialog"));
    *route = new DialogRoute(context, frame, [](const QSize &area) {
        // The dialog takes its largest size or what the insets leave, whichever is smaller, but at
        // least 1 px, so a tiny area cannot give a negative size. The result is centred in the
        // area.
        const int width = std::max(1, std::min(VoicePickerScreen::kMaxWidth, area.width() - 2 * kPanelInsetX));
        const int height = std::max(1, std::min(VoicePickerScreen::kMaxHeight, area.height() - 2 * kPanelInsetY));
        return QRect((area.width() - width) / 2, (area.height() - height) / 2, width, height);
    });
    (*route)->setScrim(false);
}

// ------------------------------------------------------------------------------------- screen

VoicePickerScreen::VoicePickerScreen(AppState &state, std::function<void()> onClose, QWidget *parent)
    : QWidget(parent), _state(state), _onClose(std::move(onClose))
{
    setObjectName(QStringLiteral("voice-picker"));
    PageShell shell = buildPage(this, doz::tr("Giọng đọc"), {16, 0, 16, 24}, 0);
    // The cast is unchecked: it relies on buildPage() laying out the title's bar in a QHBoxLayout.
    auto *bar = static_cast<QHBoxLayout *>(shell.title->parentWidget()->layout());
    // A close callback means the dialog form: the back button is hidden and a close button goes at
    // the bar's end. Without one the screen is a page, and a back button with its own key takes
    // the place of the shell's, closing the route the screen stands in.
    if (_onClose) {
        shell.back->hide();
        auto *close = new HeaderButton(HeaderButton::Glyph::close, doz::tr("Đóng"), shell.title->parentWidget());
        close->setObjectName(QStringLiteral("voices-close"));
        connect(close, &HeaderButton::clicked, this, [this] {
            if (_onClose)
                _onClose();
        });
        bar->addWidget(close);
    } else {
        auto *back = new HeaderButton(HeaderButton::Glyph::back, doz::tr("Quay lại"), shell.title->parentWidget());
        back->setObjectName(QStringLiteral("voices-back"));
        connect(back, &HeaderButton::clicked, this, [this] { closeOwnRoute(this); });
        bar->replaceWidget(shell.back, back);
        shell.back->deleteLater();
    }
    _column = shell.body;
    _column->addWidget(pageLabel(doz::tr("Giọng đọc lưu theo tài khoản: điện thoại, máy tính và web đều đọc cùng một "
                                         "giọng. Nút loa 🔊 và Gọi thoại dùng giọng này."),
                                 {.type = TypeScale::detail,
                                  .role = &DozPalette::muted,
                                  .wrap = true,
                                  .key = QStringLiteral("voices-note"),
                                  .margins = {4, 4, 4, 12}},
                                 this));
    auto *failed = new VoicesFailed(this);
    connect(failed, &VoicesFailed::retry, this, [this] { detach(_state.preferences().loadVoices(), "voices retry"); });
    _failed = failed;
    _column->addWidget(_failed);
    _ring = new BusyRing(28, 3, this);
    _ring->setObjectName(QStringLiteral("voices-ring"));
    _column->addWidget(_ring, 0, Qt::AlignHCenter);
    _list = new QWidget(this);
    _list->setObjectName(QStringLiteral("voices-list"));
    auto *rows = new QVBoxLayout(_list);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    _column->addWidget(_list);
    _column->addStretch(1);

    connect(&_state, &AppState::changed, this, &VoicePickerScreen::rebuild);
    const PrefsState &prefs = _state.preferences();
    // A list already held is shown without another request; a failed earlier load is tried again
    // on opening.
    if (!prefs.voices() || prefs.voicesFailed())
        detach(_state.preferences().loadVoices(), "voices");
    // The first pass is made by hand, so the list, ring or error is right before any change signal
    // arrives.
    rebuild();
}

VoicePickerScreen::~VoicePickerScreen()
{
    // Closing: the earlier taps' steps stop, the sound ends and the player goes (not awaited).
    ++_generation;
    _closed = true;
    // The release is moved out so that it runs once, from the closing coroutine, and after the
    // player has stopped.
    auto release = std::exchange(_release, {});
    detach(endVoiceSamples(std::move(_player), std::move(release)), "voice sample close");
}

SamplePlayer &VoicePickerScreen::samplePlayer()
{
    // Made on first use, so opening the list alone creates no player. The progress handler looks
    // the row up by id each time, because rebuild() may have replaced the rows since the sample
    // began.
    if (!_player) {
        _player = makeSamplePlayer();
        connect(_player.get(), &SamplePlayer::progressChanged, this, [this](double progress) {
            if (_playing)
                if (VoiceRow *shown = row(*_playing))
                    shown->setSample(true, progress);
        });
    }
    return *_player;
}

// Returns null when the id is not among the rows, as when a new list dropped the voice; callers
// must check.
VoiceRow *VoicePickerScreen::row(const QString &voiceId) const
{
    for (VoiceRow *r : _rows)
        if (r->voice().id == voiceId)
            return r;
    return nullptr;
}

QStringList VoicePickerScreen::headings() const
{
    QStringList out;
    for (const VoiceHeading *heading : _headings)
        out.append(heading->title());
    return out;
}

void VoicePickerScreen::rebuild()
{
    const PrefsState &prefs = _state.preferences();
    const std::optional<VoiceList> &voices = prefs.voices();
    // Exactly one of the three shows: the list whenever there is one, even if a later load failed,
    // else the error after a failure, else the ring.
    _failed->setVisible(!voices && prefs.voicesFailed());
    _ring->setVisible(!voices && !prefs.voicesFailed());
    _list->setVisible(bool(voices));
    if (!voices)
        return;
    // The state signals many changes that leave the voices alone. Comparing the lists keeps the
    // rows, and with them the keyboard focus and the running tint, unless the voices really
    // differ.
    if (voices != _shownList) {
        _shownList = voices;
        // Hiding takes the old rows out of sight and out of the layout at once, while deletion
        // waits for the event loop, so a row whose own click led here is not destroyed inside its
        // handler.
        for (VoiceRow *r : std::as_const(_rows)) {
            r->hide();
            r->deleteLater();
        }
        for (VoiceHeading *heading : std::as_const(_headings)) {
            heading->hide();
            heading->deleteLater();
        }
        _rows.clear();
        _headings.clear();
        QLayout *rows = _list->layout();
        const auto group = [&](const QString &title, bool female) {
            QList<const VoiceChoice *> members;
            for (const VoiceChoice &voice : voices->voices)
                if (voice.female() == female)
                    members.append(&voice);
            // A group without voices gets no heading either.
            if (members.isEmpty())
                return;
            auto *heading = new VoiceHeading(title, _list);
            _headings.append(heading);
            rows->addWidget(heading);
            for (const VoiceChoice *voice : members) {
                auto *r = new VoiceRow(*voice, _list);
                // The handlers keep a copy of the id, since the pointer reaches into a list that a
                // later load may replace.
                const QString id = voice->id;
                connect(r, &QAbstractButton::clicked, this, [this, id] { _pick(id); });
                connect(r, &VoiceRow::sampleTapped, this, [this, id] { detach(_sample(id), "voice sample"); });
                _rows.append(r);
                rows->addWidget(r);
            }
        };
        group(doz::tr("Giọng nữ"), true);
        group(doz::tr("Giọng nam"), false);
    }
    // The list resolves the saved setting to the id to mark, so the comparison below uses that
    // result and not the raw setting.
    const QString chosen = voices->chosen(prefs.settings().ttsVoice);
    for (VoiceRow *r : std::as_const(_rows)) {
        r->setChosen(r->voice().id == chosen);
        // An empty optional equals no id, so with nothing playing this is false for each row. Rows
        // just made get their playing state back here in the middle of a sample.
        const bool playing = _playing == r->voice().id;
        r->setSample(playing, playing && _player ? _player->progress() : 0.0);
    }
}

void VoicePickerScreen::setPlaying(std::optional<QString> voiceId)
{
    // Passing nullopt clears every row; an id marks its own row and clears the others, so two
    // voices never show as playing together.
    _playing = std::move(voiceId);
    for (VoiceRow *r : std::as_const(_rows)) {
        const bool playing = _playing == r->voice().id;
        r->setSample(playing, playing && _player ? _player->progress() : 0.0);
    }
}

void VoicePickerScreen::_pick(const QString &voiceId)
{
    // Nothing is marked here. The row changes when the settings do and rebuild() runs, so a
    // refused save leaves the old choice standing.
    detach(_state.preferences().saveVoiceSettings(QJsonObject{{QStringLiteral("tts_voice"), voiceId}}), "voice pick");
}

// The id is taken by value because the coroutine outlives the click that started it.
QCoro::Task<> VoicePickerScreen::_sample(QString voiceId)
{
    QPointer<VoicePickerScreen> self(this);
    const int g = ++_generation;
    // Must be asked again after each await: the screen may be gone or another tap may have come.
    // The QPointer is tested first, since the members cannot be read once the screen is destroyed.
    const auto current = [&] { return self && !_closed && _generation == g; };
    // A second tap on the playing voice stops it. Raising the generation first makes the earlier
    // coroutine leave the row marks to this one.
    if (_playing == voiceId) {
        co_await _stopSample();
        if (current())
            setPlaying(std::nullopt);
        co_return;
    }
    co_await _stopSample();
    if (!current())
        co_return;
    // The app's other playback pauses only once this tap is known to be current, so an overtaken
    // tap does not interrupt anything.
    _state.voice().pausePlayback();
    // The row shows as playing before the headers arrive, so the tap is answered at once.
    setPlaying(voiceId);

    // Zero means this tap has not taken the output, so the clean-up below has nothing to give
    // back.
    quint64 hold = 0;
    bool failed = false;
    try {
        auto passing = _state.api->_pass();
        const HeaderList headers = co_await passing;
        if (!current())
            co_return;
        // Each taking of the output gets a new number. The release is stored in the screen, where
        // _stopSample() or the destructor can also take it.
        hold = ++_holds;
        _hold = hold;
        _release = _state.voice().audioOutput().begin();
        auto playing = samplePlayer().play(_state.api->voiceSampleUrl(voiceId), headers);
        co_await playing;
    } catch (...) {
        // Only noted here, because C++ does not allow co_await inside a catch handler and the
        // clean-up has to wait for the player.
        failed = true;
    }
    // Tells whether the stored release still belongs to this tap. If tap 1 took hold 1 and tap 2
    // has since taken hold 2, tap 1 finds 2 here and leaves the output alone; if the release was
    // already taken out, it is empty and the test fails as well.
    const auto holdsThis = [&] { return self && hold != 0 && _hold == hold && _release; };
    if (failed) {
        if (holdsThis())
            co_await _stopSample();
        // An overtaken or closed sample fails silently; only the current one tells the user.
        if (current())
            toast(this, doz::tr("Chưa nghe thử được, thử lại sau"), ToastKind::refusal);
    }
    // Reached with the release still in place when the sample ended by itself. After a failure
    // _stopSample() has emptied it, so it is not called twice.
    if (holdsThis())
        std::exchange(_release, {})();
    if (current())
        setPlaying(std::nullopt);
}

QCoro::Task<> VoicePickerScreen::_stopSample()
{
    // The release is taken out before the await so that no other path can call it meanwhile. From
    // the await on only locals are used, since the screen may be destroyed while the player stops.
    const std::function<void()> release = std::exchange(_release, {});
    SamplePlayer *player = _player.get();
    std::exception_ptr failure;
    if (player) {
        try {
            co_await player->stop();
        } catch (...) {
            // Kept until the output has been released, then thrown on to the caller; a failing
            // stop must not leave the output held.
            failure = std::current_exception();
        }
    }
    if (release)
        release();
    if (failure)
        std::rethrow_exception(failure);
}

// ---------------------------------------------------------------------------------------- rows

VoiceRow::VoiceRow(const VoiceChoice &voice, QWidget *parent)
    : QAbstractButton(parent), _voice(voice), _tint(new Motion(kChosenTintMs, this))
{
    setObjectName(QStringLiteral("voice-row-") + voice.id);
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setAccessibleName(voice.name + QStringLiteral(", ") + voice.subtitle());
    auto *sample = new VoiceSampleButton(this);
    // The child button takes its own clicks, so hearing a sample does not also pick the voice.
    connect(sample, &QAbstractButton::clicked, this, &VoiceRow::sampleTapped);
    _sampleButton = sample;
    _mark = new VoiceRadioMark(this);
    connect(_tint, &Motion::changed, this, [this] { update(); });
    placeParts();
}

void VoiceRow::setChosen(bool chosen)
{
    // rebuild() calls this on every state change; without the early return the tint would be
    // started again each time.
    if (chosen == _chosen)
        return;
    _chosen = chosen;
    setChecked(chosen);
    auto *mark = static_cast<VoiceRadioMark *>(_mark);
    mark->on = chosen;
    mark->setObjectName(chosen ? QStringLiteral("voice-picked-") + _voice.id : QString());
    mark->update();
    if (chosen)
        _tint->forward();
    else
        _tint->reverse();
}

void VoiceRow::setSample(bool playing, double progress)
{
    // Repeated values cost no repaint. The row itself is updated along with the button because its
    // subtitle depends on the playing state.
    if (playing == _playing && progress == _progress)
        return;
    _playing = playing;
    _progress = progress;
    static_cast<VoiceSampleButton *>(_sampleButton)->setProgress(progress);
    _sampleButton->update();
    update();
}

QString VoiceRow::subtitle() const
{
    return _playing ? _voice.subtitle() + QStringLiteral(" · ") + doz::tr("đang nghe thử…") : _voice.subtitle();
}

QSize VoiceRow::sizeHint() const
{
    return {320, kVoiceRowHeight};
}

void VoiceRow::resizeEvent(QResizeEvent *event)
{
    QAbstractButton::resizeEvent(event);
    placeParts();
}

void VoiceRow::placeParts()
{
    // Placed from the right edge: at a width of 320 the mark stands at x 284, y 22 and the sample
    // button at x 232, y 12, with 12 px between them.
    const int right = width() - kVoiceSide;
    _mark->move(right - kRadioMarkSize, (kVoiceRowHeight - kRadioMarkSize) / 2);
    _sampleButton->move(right - kRadioMarkSize - 12 - kSampleButtonSize, (kVoiceRowHeight - kSampleButtonSize) / 2);
}

void VoiceRow::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const DozPalette &palette = DozPalette::of(this);
    // The wash fades with the motion, so a value of 0.5 paints at 6 % opacity. It is drawn before
    // the row background and the texts so that both stay on top of it.
    if (const double tint = _tint->value(); tint > 0) {
        QColor wash = rgba(palette.teal);
        wash.setAlphaF(0.12 * tint);
        p.setPen(Qt::NoPen);
        p.setBrush(wash);
        p.drawRoundedRect(QRectF(rect()).adjusted(0, 2, 0, -2), 12, 12);
    }
    paintRowBackground(p, this, palette);
    const QRectF circle(kVoiceSide, (kVoiceRowHeight - kVoiceCircle) / 2.0, kVoiceCircle, kVoiceCircle);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgba(avatarColor(stableHue(_voice.id))));
    p.drawEllipse(circle);
    QFont letters = font();
    letters.setPixelSize(15);
    letters.setWeight(QFont::DemiBold);
    p.setFont(letters);
    p.setPen(Qt::white);
    p.drawText(circle, Qt::AlignCenter, _voice.initials());
    // QRectF::right() is the true edge, 16 + 40 = 56, so the texts start at 68. They end 8 px
    // before the sample button, wherever placeParts() has put it.
    const int left = int(circle.right()) + 12;
    const int textRight = _sampleButton->x() - 8;
    paintRowTexts(p, this, left, textRight, _voice.name, subtitle(), rgba(palette.text), rgba(palette.muted), 1);
}

VoiceHeading::VoiceHeading(const QString &title, QWidget *parent) : QWidget(parent)
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(kVoiceSide, 14, kVoiceSide, 6);
    _label = pageLabel(title, {.type = TypeScale::caption, .role = &DozPalette::muted}, this);
    row->addWidget(_label);
}

QString VoiceHeading::title() const
{
    // The label is the only holder of the title, so this reads back the text shown.
    return _label->text();
}

VoicesFailed::VoicesFailed(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("voices-error"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(16, 24, 16, 24);
    column->setSpacing(12);
    column->addWidget(pageLabel(doz::tr("Chưa tải được danh sách giọng"),
                                {.type = TypeScale::body, .role = &DozPalette::muted, .align = Qt::AlignHCenter},
                                this));
    auto *retry = new DozButton(DozButton::Kind::text, doz::tr("Thử lại"), this);
    retry->setObjectName(QStringLiteral("voices-retry"));
    // The widget loads nothing itself: the click is passed on as its own signal, and the screen
    // starts the load.
    connect(retry, &QPushButton::clicked, this, &VoicesFailed::retry);
    column->addWidget(retry, 0, Qt::AlignHCenter);
}

} // namespace doz
