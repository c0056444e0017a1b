/*
 * Builds the settings section where the user picks a microphone and a loudspeaker, watches a live
 * input level and plays a test sound. App state, device, window and visibility changes lead to
 * _sync(), which decides whether the section is live, picks the level source and queues a meter
 * pass when the open recorder no longer fits. _rebuild() copies the resulting flags and levels
 * into the widgets. Recorder steps and player steps wait on two separate serial chains, and the
 * coroutines check after a suspension that the widget and their own work are still current.
 */
#include "voice/ui/audio_devices_section.h"

#include "appearance/doz_palette.h"
#include "appearance/paced.h"
#include "base/debug_log.h"
#include "base/detach.h"
#include "desktop/desktop_presence.h"
#include "engine/clock.h"
#include "l10n/l10n.h"
#include "net/lifecycle_events.h"
#include "state/prefs_state.h"
#include "state/state.h"
#include "state/voice_chats_state.h"
#include "state/voice_state.h"
#include "voice/audio_devices.h"
#include "voice/audio_engine.h"
#include "voice/pcm_level.h"
#include "voice/ui/audio_device_menu.h"
#include "voice/voice_recorder.h"
#include "voice/voice_session.h"
#include "voice_chat/voice_chat_driver.h"
#include "widgets/bubble_icons.h"
#include "widgets/controls/buttons.h"
#include "widgets/controls/menu_guard.h"
#include "widgets/frame_clock.h"
#include "widgets/page_kit.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QScrollBar>
#include <QVBoxLayout>

#include <cmath>
#include <exception>

namespace doz {

namespace {

// Keeps the alpha of the palette value; the QColor constructor that takes a QRgb would ignore it
// and make translucent fills opaque.
QColor sectionInk(QRgb value)
{
    return QColor::fromRgba(value);
}

QString systemDefaultText()
{
    return doz::tr("Mặc định của hệ thống");
}

QString missingText(const QString &name)
{
    return doz::trf("{name} — không thấy, đang dùng mặc định", {{"name", name}});
}

bool bluetooth(InputKind kind)
{
    return kind == InputKind::bluetoothSco || kind == InputKind::bluetoothA2dp || kind == InputKind::bluetoothLe;
}

// The three Bluetooth kinds share one badge. A kind outside these groups, such as
// InputKind::unknown, gives an empty string.
QString badgeOf(InputKind kind)
{
    if (kind == InputKind::usb)
        return QStringLiteral("USB");
    if (kind == InputKind::builtIn)
        return doz::tr("Tích hợp");
    if (bluetooth(kind))
        return QStringLiteral("Bluetooth");
    return {};
}

// An outlined face: a picker (its choice and an expand mark, dimmed while the saved device is
// missing) or the test button (a play or stop mark before its words).
class OutlinedFace final : public QAbstractButton {
public:
    OutlinedFace(bool picker, QWidget *parent) : QAbstractButton(parent), _picker(picker)
    {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        setMinimumHeight(40);
        // A picker stretches with its row, while the test button is held to the width from
        // sizeHint().
        setSizePolicy(picker ? QSizePolicy::Expanding : QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    void setFace(const QString &text, bool dimmed, const QString &mark = {})
    {
        setText(text);
        setAccessibleName(text);
        _dimmed = dimmed;
        _mark = mark;
        // The test button's hint depends on its text, so the layout has to ask for it again
        // whenever the words change.
        updateGeometry();
        update();
    }
    QSize sizeHint() const override
    {
        if (_picker)
            return {240, 40};
        const QFontMetrics metrics(typeFont(font(), TypeScale::body));
        // Left inset, mark, gap, text and right inset. Text 60 pixels wide gives 108, and
        // paintEvent() then leaves 108 - 34 - 12 = 62 pixels for it, so the words are not elided
        // at their hinted width.
        return {12 + 16 + 6 + metrics.horizontalAdvance(text()) + 14, 40};
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const DozPalette &palette = DozPalette::of(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(sectionInk(hasFocus() ? palette.teal : palette.line), 1));
        p.setBrush(sectionInk(palette.panel));
        // The half-pixel inset puts the middle of the one-pixel pen inside the widget, so the
        // border is neither clipped nor smeared over two pixel rows.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
        int x = 12;
        if (!_mark.isEmpty()) {
            paintBubbleIcon(p, _mark, QRectF(x, (height() - 16) / 2.0, 16, 16), sectionInk(palette.text));
            x += 16 + 6;
        }
        const QFont font = typeFont(this->font(), TypeScale::body);
        const QFontMetrics metrics(font);
        // A picker also gives up room for the expand mark and its gap: 240 pixels wide without a
        // leading mark leaves 240 - 12 - 12 - 24 = 192 for the text.
        const int room = width() - x - 12 - (_picker ? 16 + 8 : 0);
        p.setFont(font);
        p.setPen(sectionInk(_dimmed ? palette.muted : palette.text));
        p.drawText(QRect(x, 0, room, height()), Qt::AlignLeft | Qt::AlignVCenter,
                   metrics.elidedText(text(), Qt::ElideRight, room));
        if (_picker)
            paintBubbleIcon(p, QStringLiteral("expand"), QRectF(width() - 12 - 16, (height() - 16) / 2.0, 16, 16),
                            sectionInk(palette.muted));
    }

private:
    bool _picker;
    bool _dimmed = false;
    QString _mark;
};

// One cell of the meter: accent when lit, neutral otherwise; the peak cell a blend of text over
// the accent.
class MeterCell final : public QWidget {
public:
    explicit MeterCell(QWidget *parent) : QWidget(parent)
    {
        setFixedHeight(10);
        setMinimumWidth(3);
        setAccessibleName(QStringLiteral("audio-meter-unlit"));
    }
    void set(bool lit, bool peak)
    {
        // _rebuild() sets every cell on each pass, so this check keeps unchanged cells from
        // repainting.
        if (lit == _lit && peak == _peak)
            return;
        _lit = lit;
        _peak = peak;
        setAccessibleName(lit ? QStringLiteral("audio-meter-lit") : QStringLiteral("audio-meter-unlit"));
        update();
    }
    bool lit() const { return _lit; }
    bool peak() const { return _peak; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const DozPalette &palette = DozPalette::of(this);
        QColor fill = sectionInk(_lit ? palette.teal : palette.line);
        // The peak colour wins over both lit and unlit. Each channel goes 35 percent of the way
        // from accent to text, so accent 0.2 and text 1.0 give 0.48.
        if (_peak) {
            const QColor text = sectionInk(palette.text);
            const QColor accent = sectionInk(palette.teal);
            fill = QColor::fromRgbF(accent.redF() + (text.redF() - accent.redF()) * 0.35,
                                    accent.greenF() + (text.greenF() - accent.greenF()) * 0.35,
                                    accent.blueF() + (text.blueF() - accent.blueF()) * 0.35);
        }
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawRoundedRect(QRectF(rect()), 2.5, 2.5);
    }

private:
    bool _lit = false;
    bool _peak = false;
};

// A titled row: an icon beside a title and a subtitle, with the row's controls under them.
QVBoxLayout *titledRow(QVBoxLayout *column, QWidget *parent, const QString &icon, const QString &title,
                       const QString &subtitle)
{
    auto *row = new QHBoxLayout;
    row->setSpacing(12);
    auto *glyph = new QLabel(parent);
    glyph->setFixedSize(20, 20);
    glyph->setPixmap(bubbleIcon(icon, sectionInk(DozPalette::of(parent).text)).pixmap(20, 20));
    row->addWidget(glyph, 0, Qt::AlignTop);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(4);
    texts->addWidget(pageLabel(title, {.type = TypeScale::rowTitle}, parent));
    texts->addWidget(
        pageLabel(subtitle, {.type = TypeScale::detail, .role = &DozPalette::muted, .wrap = true}, parent));
    row->addLayout(texts, 1);
    column->addLayout(row);
    auto *below = new QVBoxLayout;
    // The left margin equals the 20-pixel glyph plus the 12-pixel spacing, which lines the
    // controls up with the title and subtitle.
    below->setContentsMargins(32, 4, 0, 0);
    below->setSpacing(8);
    column->addLayout(below);
    return below;
}

// The echo warning: a bordered amber box with its words and the barge-in off button.
class EchoHint final : public QWidget {
public:
    explicit EchoHint(QWidget *parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent *) override
    {
        const DozPalette &palette = DozPalette::of(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(sectionInk(palette.amber), 1));
        p.setBrush(sectionInk(palette.amberFill));
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    }
};

} // namespace

// The section's own metering recorder and its stream.
struct AudioDevicesSection::OwnMeter {
    // Shared, so that a coroutine holding a copy keeps the backend alive across its suspensions
    // even after the section has let go of the meter.
    std::shared_ptr<RecorderBackend> backend;
    // The input id this meter was made for, empty when inputForOpen() gave no device. A difference
    // from _inputId() means the recorder must be reopened.
    std::optional<QString> device;
    // True from a successful start that was still wanted until closeMeter() begins. _measure()
    // drops samples while it is false.
    bool running = false;
    std::unique_ptr<RecorderSubscription> subscription;
    // Bytes left over from earlier packets that do not yet fill a whole chunk.
    QByteArray buffer;
};

namespace {

// Hears the own stream's end and failures.
class MeterListener final : public RecorderListener {
public:
    MeterListener(std::function<void()> failed) : _failed(std::move(failed)) {}
    void stateChanged(RecorderState state) override
    {
        // A stop heard here counts as a failure, because a wanted close drops the subscription
        // before it stops the backend.
        if (state == RecorderState::stopped)
            _failed();
    }
    void levelMeasured(double) override {}
    void failed(const RecorderError &) override { _failed(); }

private:
    std::function<void()> _failed;
};

// Ends the recorder, each failure ignored.
QCoro::Task<> closeMeter(std::shared_ptr<AudioDevicesSection::OwnMeter> meter)
{
    if (!meter)
        co_return;
    // The flag and the subscription go first: samples that still arrive are then ignored, and the
    // stop below is not reported back as a failure of the stream.
    meter->running = false;
    meter->subscription.reset();
    const std::shared_ptr<RecorderBackend> backend = meter->backend;
    try {
        co_await backend->stop();
    } catch (...) {
    }
    // Stopping has its own try block, so a stop that throws still leads to the dispose.
    try {
        co_await backend->dispose();
    } catch (...) {
    }
}

// The caller takes the turn while it builds the arguments, so the place in the chain is fixed at
// the call. Turn and meter are held by value in the coroutine, which lets the close finish after
// the section is gone.
QCoro::Task<> closeInTurn(SerialChain::Turn turn, std::shared_ptr<AudioDevicesSection::OwnMeter> meter)
{
    co_await turn.wait();
    co_await closeMeter(std::move(meter));
}

// Stops the player at once (a pending open gives up), and ends its turn of the chain only after
// the steps before it and this stop; a player that goes is released after that.
QCoro::Task<> stopInTurn(SerialChain::Turn turn, std::shared_ptr<AudioEngine> player, bool dispose)
{
    // _playStep() holds its turn while open() is pending. Waiting for the turn before stopping
    // would put the stop behind the very open it has to interrupt.
    if (player) {
        try {
            co_await player->stop();
        } catch (...) {
        }
    }
    // Waited for even without a player, so that this step keeps its place between the steps before
    // and after it.
    co_await turn.wait();
    if (player && dispose) {
        try {
            co_await player->dispose();
        } catch (...) {
        }
    }
}

} // namespace

AudioDevicesSection::AudioDevicesSection(AppState &state, QWidget *parent)
    : QWidget(parent), _state(state), _devices(&state.voice().audioDevices())
{
    setObjectName(QStringLiteral("set-audio-section"));
    // Without support no widget is built and no signal connected. _rebuild() and
    // _scheduleVisibility() therefore test supported() again before they do anything, since show
    // and resize events can still arrive.
    if (!_devices->supported()) {
        // An explicit hide also keeps the section hidden when its parent is shown.
        hide();
        return;
    }
    _guard = new MenuGuard(this);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 16, 0, 16);
    column->setSpacing(10);

    auto *heading = new QHBoxLayout;
    heading->setSpacing(8);
    heading->addWidget(
        pageLabel(doz::tr("Micro và loa").toUpper(), {.type = TypeScale::caption, .role = &DozPalette::muted}, this));
    heading->addWidget(new PillLabel(
        doz::tr("chỉ máy tính này"), [] { return sectionInk(DozPalette::current().muted); }, nullptr,
        [] { return sectionInk(DozPalette::current().line); }, 8, QMargins(6, 1, 6, 1), this));
    heading->addStretch(1);
    column->addLayout(heading);

    // Microphone.
    QVBoxLayout *mic = titledRow(column, this, QStringLiteral("mic"), doz::tr("Micro"),
                                 doz::tr("Dùng cho tin thoại và gọi thoại"));
    _inPicker = new OutlinedFace(true, this);
    _inPicker->setObjectName(QStringLiteral("set-audio-in"));
    _inPicker->setToolTip(doz::tr("Micro"));
    mic->addWidget(_inPicker);
    _bluetoothNote = pageLabel(doz::tr("Micro Bluetooth: nghe sẽ rè hơn khi micro này mở"),
                               {.type = TypeScale::note, .role = &DozPalette::amberText, .wrap = true}, this);
    mic->addWidget(_bluetoothNote);
    auto *allow = new DozButton(DozButton::Kind::filled, doz::tr("Cho phép micro"), this);
    allow->setObjectName(QStringLiteral("set-audio-allow-mic"));
    connect(allow, &QAbstractButton::clicked, this, [this] { detach(_allowMic(), "audio devices: allow mic"); });
    _allow = allow;
    mic->addWidget(_allow, 0, Qt::AlignLeft);
    _meterRow = new QWidget(this);
    auto *meterLine = new QHBoxLayout(_meterRow);
    meterLine->setContentsMargins(0, 0, 0, 0);
    meterLine->setSpacing(12);
    _meterView = new QWidget(_meterRow);
    _meterView->setObjectName(QStringLiteral("set-audio-meter"));
    _meterView->setAccessibleName(doz::tr("Micro"));
    auto *cells = new QHBoxLayout(_meterView);
    cells->setContentsMargins(0, 0, 0, 0);
    cells->setSpacing(2);
    // The layout holds nothing but the cells, in order, so _rebuild() can use the layout index as
    // the cell number. Another item added to this layout would break that.
    for (int i = 0; i < kCells; ++i) {
        auto *cell = new MeterCell(_meterView);
        cell->setObjectName(QStringLiteral("set-audio-meter-cell-%1").arg(i));
        cells->addWidget(cell, 1);
    }
    meterLine->addWidget(_meterView, 1);
    QLabel *speak = pageLabel(doz::tr("Nói thử — vạch nhảy theo giọng"),
                              {.type = TypeScale::note, .role = &DozPalette::muted, .wrap = true}, _meterRow);
    speak->setFixedWidth(135);
    meterLine->addWidget(speak);
    mic->addWidget(_meterRow);
    _meterErrorText = pageLabel(doz::tr("Không mở được micro"),
                                {.type = TypeScale::note, .role = &DozPalette::roseText}, this);
    mic->addWidget(_meterErrorText);

    // Speaker.
    QVBoxLayout *speaker = titledRow(column, this, QStringLiteral("speaker"), doz::tr("Loa / tai nghe"),
                                     doz::tr("Giọng bot, tin thoại, nghe mẫu giọng và câu chờ phát ra đây"));
    auto *pickLine = new QHBoxLayout;
    pickLine->setSpacing(8);
    _outPicker = new OutlinedFace(true, this);
    _outPicker->setObjectName(QStringLiteral("set-audio-out"));
    _outPicker->setToolTip(doz::tr("Loa / tai nghe"));
    pickLine->addWidget(_outPicker, 1);
    _test = new OutlinedFace(false, this);
    _test->setObjectName(QStringLiteral("set-audio-test"));
    connect(_test, &QAbstractButton::clicked, this, &AudioDevicesSection::_toggleTest);
    pickLine->addWidget(_test);
    speaker->addLayout(pickLine);
    _testErrorText = pageLabel(doz::tr("Không phát được âm thanh"),
                               {.type = TypeScale::note, .role = &DozPalette::roseText}, this);
    speaker->addWidget(_testErrorText);

    // Open earbuds and loudspeakers let the bot's voice back into the microphone.
    auto *hint = new EchoHint(this);
    hint->setObjectName(QStringLiteral("set-audio-hint"));
    auto *hintLine = new QHBoxLayout(hint);
    hintLine->setContentsMargins(12, 10, 10, 10);
    hintLine->setSpacing(10);
    // The barge-in setting's name stands in bold inside the advice.
    const QString option = doz::tr("Ngắt lời bằng giọng").toHtmlEscaped();
    // Advice and setting name are both escaped before the replacement, so they still match each
    // other and the bold tags are the only markup added. If a translation words the name
    // differently inside the advice, nothing is replaced and the text stays plain.
    QString advice = doz::tr(
                         "Tai nghe hở (kẹp tai) hoặc loa: tiếng bot lọt lại vào micro. Nên tắt Ngắt lời bằng giọng.")
                         .toHtmlEscaped();
    advice.replace(option, QStringLiteral("<b>%1</b>").arg(option));
    QLabel *hintText = pageLabel(advice, {.type = TypeScale::note, .role = &DozPalette::amberText, .wrap = true}, hint);
    hintText->setTextFormat(Qt::RichText);
    hintLine->addWidget(hintText, 1);
    auto *off = new OutlineButton(doz::tr("Tắt"), hint);
    off->setObjectName(QStringLiteral("set-audio-hint-off"));
    connect(off, &QAbstractButton::clicked, this, [this] { _state.preferences().setVoiceBargeIn(false); });
    _hintOff = off;
    hintLine->addWidget(off, 0, Qt::AlignVCenter);
    speaker->addWidget(hint);
    speaker->addWidget(pageLabel(doz::tr("Âm báo tin mới vẫn theo hệ thống. Chọn ở đây chỉ lưu trên máy này."),
                                 {.type = TypeScale::note, .role = &DozPalette::muted, .wrap = true}, this));

    _inMenu = _guard->watch(new MenuController(this));
    _outMenu = _guard->watch(new MenuController(this));
    // Each menu opens over its picker, as wide as it.
    const auto toggle = [this](MenuController *menu, QAbstractButton *picker) {
        // The entries are made anew on each click, so the lists, the check marks and the menu
        // width match the devices and the picker of that moment.
        _fillMenus();
        _guard->anchor(menu, picker, QPoint(0, -picker->height()));
        _guard->toggle(menu);
    };
    connect(_inPicker, &QAbstractButton::clicked, this, [this, toggle] { toggle(_inMenu, _inPicker); });
    connect(_outPicker, &QAbstractButton::clicked, this, [this, toggle] { toggle(_outMenu, _outPicker); });
    _guard->escapeCloses(this);

    connect(&_state, &AppState::changed, this, &AudioDevicesSection::_changed);
    connect(_devices, &AudioDevices::changed, this, &AudioDevicesSection::_changed);
    // _sync() runs first because it may start or end the following of a recording. A recording has
    // no level connection of its own: each signal here reads the newest level from the recorder.
    // With no recorder or no levels yet, -60 dBFS stands in, which lights no cell.
    connect(&_state.voice().recordingChanged, &ValueSignal::changed, this, [this] {
        _sync();
        if (_follow == Follow::recording) {
            const std::shared_ptr<const VoiceRecorder> recorder = _state.voice().session().recorder();
            const QList<double> levels = recorder ? recorder->levels() : QList<double>();
            _level(levels.isEmpty() ? -60.0 : levels.last());
        }
    });
    // Until a lifecycle state is known the app counts as resumed; otherwise the meter would stay
    // off where no state is reported.
    const std::optional<LifecycleState> lifecycle = LifecycleEvents::shared().current();
    _appResumed = !lifecycle || *lifecycle == LifecycleState::resumed;
    connect(&LifecycleEvents::shared(), &LifecycleEvents::changed, this, [this](LifecycleState now) {
        _appResumed = now == LifecycleState::resumed;
        _sync();
    });
    _windowActive = DesktopPresence::shared().active();
    connect(&DesktopPresence::shared(), &DesktopPresence::changed, this, [this] {
        _windowActive = DesktopPresence::shared().active();
        _sync();
    });
    // Fills in the widgets for the first time. Metering has to wait for _checkVisibility(), which
    // the first show event schedules.
    _rebuild();
}

// _disposed is set first, because a QPointer to this object is not cleared until the QObject base
// is destroyed; the coroutines and helpers test the flag for the time in between. It also keeps
// _unfollow() from rebuilding widgets during teardown. The meter and the player are then handed to
// detached coroutines that own them until they are closed.
AudioDevicesSection::~AudioDevicesSection()
{
    _disposed = true;
    _live = false;
    _unfollow();
    if (_stopWatching)
        std::exchange(_stopWatching, {})();
    detach(closeInTurn(_meterChain.take(), std::exchange(_own, {})), "audio devices: meter close");
    // Makes any waiting _playStep() stale, so it gives up at its next check.
    ++_testGen;
    _testing = false;
    if (_testPlayer) {
        // Cut before stopInTurn() begins its stop, so a signal raised by that stop cannot call
        // into a section that is being torn down.
        QObject::disconnect(_testPlayer.get(), nullptr, this, nullptr);
        detach(stopInTurn(_testChain.take(), std::exchange(_testPlayer, {}), true), "audio devices: test close");
    }
}

QString AudioDevicesSection::meterValueText() const
{
    return QStringLiteral("%1 / %2").arg(_meter.first).arg(kCells);
}

bool AudioDevicesSection::meterRunning() const
{
    return _own && _own->running;
}

QMenu *AudioDevicesSection::inputMenu() const
{
    return _inMenu ? _inMenu->menu() : nullptr;
}

QMenu *AudioDevicesSection::outputMenu() const
{
    return _outMenu ? _outMenu->menu() : nullptr;
}

// Takes a turn at the end of the meter chain and waits for it, so it finishes once the opens and
// closes queued before the call are through. Steps queued later are not covered. The similarly
// named _meterSettled() is a plain test and waits for nothing.
QCoro::Task<> AudioDevicesSection::meterSettled()
{
    const SerialChain::Turn turn = _meterChain.take();
    co_await turn.wait();
}

// ------------------------------------------------------------------------------------ the view

void AudioDevicesSection::_changed()
{
    if (_disposed)
        return;
    // _sync() may clear an outdated error or permission flag, so it goes before the rebuild. Notes
    // that appear or vanish can change the layout, hence the new visibility check afterwards.
    _sync();
    _rebuild();
    _scheduleVisibility();
}

// Derives the whole view from the current devices, flags and meter value, and changes none of
// them. It can therefore be called after any change, and whoever sets a flag directly must call it
// for the change to show.
void AudioDevicesSection::_rebuild()
{
    if (_disposed || !_devices || !_devices->supported())
        return;
    AudioDevices &devices = *_devices;
    const std::optional<SavedDevice> savedIn = devices.savedInput();
    const std::optional<SavedDevice> savedOut = devices.savedOutput();
    // OutlinedFace is local to this source file, so the members are kept as a base type. The
    // constructor creates both as OutlinedFace, which is what makes these casts valid.
    auto *in = static_cast<OutlinedFace *>(_inPicker);
    auto *out = static_cast<OutlinedFace *>(_outPicker);
    if (!savedIn)
        in->setFace(systemDefaultText(), false);
    else if (devices.inputMissing())
        in->setFace(missingText(savedIn->label), true);
    else
        in->setFace(savedIn->label, false);
    if (!savedOut)
        out->setFace(systemDefaultText(), false);
    else if (devices.outputMissing())
        out->setFace(missingText(savedOut->label), true);
    else
        out->setFace(savedOut->label, false);
    // The note depends on the device that would be opened now, which need not be the saved one.
    const std::optional<InputDevice> input = devices.inputForOpen();
    _bluetoothNote->setVisible(input && bluetooth(input->kind));
    // The permission button and the meter row take each other's place: exactly one of them is
    // enabled for showing.
    _allow->setVisible(_needsPermission);
    _meterRow->setVisible(!_needsPermission);
    _meterErrorText->setVisible(_meterFailed);
    static_cast<OutlinedFace *>(_test)->setFace(_testing ? doz::tr("Dừng") : doz::tr("Phát thử"), false,
                                                _testing ? QStringLiteral("stop") : QStringLiteral("play"));
    _testErrorText->setVisible(_testFailed);
    // Only the button goes away once barge-in is off; the advice around it stays.
    _hintOff->setVisible(_state.preferences().voiceBargeIn());
    const auto [lit, peak] = _meter;
    for (int i = 0; i < kCells; ++i) {
        // Two arguments: whether the cell is lit, then whether it is the peak. Both numbers count
        // cells from one while i starts at zero. With lit 3 and peak 5, cells 0 to 2 are lit, cell
        // 3 is not and cell 4 shows the peak; a peak of 0 marks no cell.
        if (auto *cell = static_cast<MeterCell *>(_meterView->layout()->itemAt(i)->widget()))
            cell->set(i<lit, peak> 0 && i + 1 == peak);
    }
    _meterView->setAccessibleDescription(meterValueText());
}

void AudioDevicesSection::_fillMenus()
{
    if (!_devices)
        return;
    // The entry callbacks live in the menus and may run later, so they hold guarded pointers and
    // test them before use.
    QPointer<AudioDevices> devices = _devices;
    QPointer<AudioDevicesSection> self(this);
    const QString defaultHelp = doz::tr("Theo cài đặt âm thanh của hệ thống");

    QMenu *in = _inMenu->menu();
    in->clear();
    const int inWidth = qMax(200, _inPicker->width());
    const std::optional<SavedDevice> savedIn = devices->savedInput();
    // Clears the old verdict before choosing. _sync() does so only when the wish or the device
    // changes, so without this a second pick of the same device would leave the failure in place
    // and _meterSettled() would go on answering that nothing needs opening.
    const auto chooseIn = [self, devices](std::optional<InputDevice> device) {
        if (self) {
            self->_needsPermission = false;
            self->_meterFailed = false;
            self->_rebuild();
        }
        if (devices)
            detach(devices->chooseInput(std::move(device)), "audio devices: choose input");
    };
    addDeviceEntry(in, QStringLiteral("set-audio-in-default"),
                   {.label = systemDefaultText(), .help = defaultHelp, .checked = !savedIn}, inWidth,
                   [chooseIn] { chooseIn(std::nullopt); });
    in->addSeparator();
    bool savedInListed = false;
    for (const InputDevice &device : devices->inputs()) {
        // Matched by id, since two devices may carry the same label.
        const bool chosen = savedIn && savedIn->id == device.id;
        savedInListed = savedInListed || chosen;
        addDeviceEntry(
            in, QStringLiteral("set-audio-in-") + device.id,
            {.label = device.label,
             .help = bluetooth(device.kind) ? doz::tr("Micro Bluetooth: nghe sẽ rè hơn khi micro này mở") : QString(),
             .badge = badgeOf(device.kind),
             .checked = chosen},
            inWidth, [chooseIn, device] { chooseIn(device); });
    }
    // A saved device that is missing from the list gets a dimmed, checked entry, so the menu still
    // shows the current choice. The savedInListed test prevents a second entry with the same id.
    // Its kind is given as unknown, so it shows neither a badge nor the Bluetooth help.
    if (savedIn && devices->inputMissing() && !savedInListed) {
        const InputDevice again{savedIn->id, savedIn->label, InputKind::unknown};
        addDeviceEntry(in, QStringLiteral("set-audio-in-") + savedIn->id,
                       {.label = missingText(savedIn->label), .checked = true, .dimmed = true}, inWidth,
                       [chooseIn, again] { chooseIn(again); });
    }

    QMenu *out = _outMenu->menu();
    out->clear();
    const int outWidth = qMax(200, _outPicker->width());
    const std::optional<SavedDevice> savedOut = devices->savedOutput();
    // Unlike chooseIn, this touches no meter flags, because the output has no part in the
    // microphone's state.
    const auto chooseOut = [devices](std::optional<OutputEntry> entry) {
        if (devices)
            detach(devices->chooseOutput(std::move(entry)), "audio devices: choose output");
    };
    addDeviceEntry(out, QStringLiteral("set-audio-out-default"),
                   {.label = systemDefaultText(), .help = defaultHelp, .checked = !savedOut}, outWidth,
                   [chooseOut] { chooseOut(std::nullopt); });
    out->addSeparator();
    bool savedOutListed = false;
    for (const OutputEntry &entry : devices->outputs()) {
        // For outputs the saved id is compared with the entry's name; the description is only the
        // text shown.
        const bool chosen = savedOut && savedOut->id == entry.name;
        savedOutListed = savedOutListed || chosen;
        addDeviceEntry(out, QStringLiteral("set-audio-out-") + entry.name,
                       {.label = entry.description, .checked = chosen}, outWidth,
                       [chooseOut, entry] { chooseOut(entry); });
    }
    if (savedOut && devices->outputMissing() && !savedOutListed) {
        const OutputEntry again{savedOut->id, savedOut->label};
        addDeviceEntry(out, QStringLiteral("set-audio-out-") + savedOut->id,
                       {.label = missingText(savedOut->label), .checked = true, .dimmed = true}, outWidth,
                       [chooseOut, again] { chooseOut(again); });
    }
}

// ---------------------------------------------------------------------------------- visibility

void AudioDevicesSection::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Looked up on each show, since the section may have been moved under another parent since the
    // last one.
    _followScroll();
    _scheduleVisibility();
}

void AudioDevicesSection::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    _scheduleVisibility();
}

void AudioDevicesSection::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    _scheduleVisibility();
}

void AudioDevicesSection::moveEvent(QMoveEvent *event)
{
    QWidget::moveEvent(event);
    _scheduleVisibility();
}

void AudioDevicesSection::_followScroll()
{
    QAbstractScrollArea *area = nullptr;
    // Walks up to the nearest enclosing scroll area. A scrolled widget's direct parent is normally
    // the viewport, so looking at parentWidget() alone would miss it.
    for (QWidget *up = parentWidget(); up && !area; up = up->parentWidget())
        area = qobject_cast<QAbstractScrollArea *>(up);
    if (area == _scrolled)
        return;
    // Without this the scroll bars of the former area would go on triggering visibility checks.
    if (_scrolled) {
        disconnect(_scrolled->verticalScrollBar(), nullptr, this, nullptr);
        disconnect(_scrolled->horizontalScrollBar(), nullptr, this, nullptr);
    }
    _scrolled = area;
    if (!area)
        return;
    connect(area->verticalScrollBar(), &QScrollBar::valueChanged, this, &AudioDevicesSection::_scheduleVisibility);
    connect(area->horizontalScrollBar(), &QScrollBar::valueChanged, this, &AudioDevicesSection::_scheduleVisibility);
}

void AudioDevicesSection::_scheduleVisibility()
{
    // One pending check serves a whole burst of scroll, move and resize events.
    if (_disposed || _visibilityPending || !_devices || !_devices->supported())
        return;
    _visibilityPending = true;
    FrameClock::instance().afterFrame(this, [this] {
        // Cleared before the check, because _checkVisibility() can lead to a rebuild that resizes
        // the section and needs a further check.
        _visibilityPending = false;
        _checkVisibility();
    });
}

void AudioDevicesSection::_checkVisibility()
{
    if (_disposed)
        return;
    bool seen = false;
    // Section and view are compared in window coordinates, and any overlap counts as seen. With a
    // viewport covering y 0 to 599, a section at y 700 is unseen, while one at y 590 is seen
    // through its top ten rows.
    if (isVisible() && width() > 0 && height() > 0) {
        QWidget *top = window();
        QRect box(mapTo(top, QPoint(0, 0)), size());
        QRect view = top->rect();
        // mapTo() needs the target to be an ancestor, so the viewport narrows the view only while
        // the scroll area belongs to the same window.
        if (_scrolled && _scrolled->window() == top) {
            QWidget *port = _scrolled->viewport();
            view &= QRect(port->mapTo(top, QPoint(0, 0)), port->size());
        }
        const QRect overlap = box & view;
        seen = overlap.width() > 0 && overlap.height() > 0;
    }
    // Passed on even when unchanged; _sync() compares the live state itself and does nothing
    // twice.
    _visible = seen;
    _sync();
}

// -------------------------------------------------------------------------------------- sync

bool AudioDevicesSection::_ownMeterWanted() const
{
    // The section opens its own recorder only while live and while neither a voice chat nor a
    // voice recording is going on. In those cases _followLevels() can take the level from the one
    // that is running.
    return _live && !_state.voiceChats().voiceChatBusy() && _state.voice().session().phase() == RecPhase::none;
}

std::optional<QString> AudioDevicesSection::_inputId() const
{
    const std::optional<InputDevice> input = _devices ? _devices->inputForOpen() : std::nullopt;
    return input ? std::optional<QString>(input->id) : std::nullopt;
}

void AudioDevicesSection::_sync()
{
    if (_disposed || !_devices)
        return;
    // All conditions must hold, so scrolling away, leaving the window, suspending the app or
    // turning animations off each ends metering and device watching.
    const bool live = _devices->supported() && _visible && _appResumed && _windowActive && !animationsDisabled();
    if (live != _live) {
        _live = live;
        if (live) {
            _stopWatching = _devices->watch();
            detach(_devices->refreshInputs(), "audio devices: section refresh");
        } else {
            // The member is emptied before the callable runs, so it cannot be called a second time
            // from here or from the destructor.
            if (_stopWatching)
                std::exchange(_stopWatching, {})();
            _peakAt.reset();
            _setMeter(0, 0);
            // A test sound does not play on once the section has stopped being live.
            _stopTest();
        }
    }
    // Comes after the update of _live, which both the level source and the wish for an own meter
    // depend on.
    _followLevels();
    const bool wish = _ownMeterWanted();
    const std::optional<QString> device = _inputId();
    // A failure or a refused permission belongs to one pair of wish and device. When either
    // changes the verdict is dropped and a new attempt is allowed; while both stay the same it is
    // kept, so a failing microphone is not reopened on each sync.
    if (!_lastWish || *_lastWish != wish || _lastDevice != device) {
        _lastWish = wish;
        _lastDevice = device;
        if (_meterFailed || _needsPermission) {
            _meterFailed = false;
            _needsPermission = false;
            _rebuild();
        }
    }
    // One queued pass is enough, because it reads the state when its turn comes and so covers
    // changes made meanwhile. The flag is set before the call, as a QCoro task starts running at
    // once and could clear it before it was set.
    if (!_meterSettled() && !_reconcileQueued) {
        _reconcileQueued = true;
        detach(_reconcileMeter(), "audio devices: meter");
    }
}

void AudioDevicesSection::_followLevels()
{
    Follow wanted = Follow::none;
    VoiceChatDriver *chat = _state.voiceChats().voiceChat();
    // A voice chat goes before a recording. When the chat is busy but has no driver yet, neither
    // branch applies and nothing is followed.
    if (_live && chat)
        wanted = Follow::voiceChat;
    else if (_live && !_state.voiceChats().voiceChatBusy()) {
        const RecPhase phase = _state.voice().session().phase();
        if (phase == RecPhase::holding || phase == RecPhase::locked)
            wanted = Follow::recording;
    }
    // The level object is compared as well as the mode, so a new chat with its own driver is
    // followed anew although the mode stays voiceChat. A recording has no source object and is
    // told apart by its mode alone.
    QObject *source = wanted == Follow::voiceChat ? static_cast<QObject *>(&chat->level()) : nullptr;
    if (wanted == _follow && source == _followedSource.data())
        return;
    _unfollow();
    _follow = wanted;
    if (wanted == Follow::voiceChat) {
        ValueNotifier<double> *level = &chat->level();
        _followedSource = level;
        _followed = connect(level, &ValueSignal::changed, this, [this, level] { _level(level->value()); });
        // Shows the present level at once instead of waiting for its next change.
        _level(level->value());
    }
}

void AudioDevicesSection::_unfollow()
{
    // Returning here when nothing is followed leaves the reading of the section's own meter alone.
    if (_follow == Follow::none)
        return;
    QObject::disconnect(_followed);
    _followedSource.clear();
    _follow = Follow::none;
    // Clears the reading and the held peak so the next source does not inherit them. The
    // destructor also comes through here, and then the widgets are left untouched.
    if (!_disposed) {
        _peakAt.reset();
        _setMeter(0, 0);
    }
}

void AudioDevicesSection::_setMeter(int lit, int peak)
{
    // Levels arrive far more often than the number of lit cells changes, and equal values skip the
    // full rebuild.
    if (_meter == std::pair(lit, peak))
        return;
    _meter = {lit, peak};
    _rebuild();
}

void AudioDevicesSection::_level(double dbfs)
{
    // Infinite and NaN levels are dropped and the last reading stays, because std::lround() gives
    // no usable integer for them.
    if (!_live || std::isinf(dbfs) || std::isnan(dbfs))
        return;
    // Maps -60 to 0 dBFS evenly onto the cells: -60 lights none, -30 half of them and 0 all.
    // Levels outside the range are clamped, so -75 also gives zero.
    const int lit = qBound(0, int(std::lround((dbfs + 60.0) / 60.0 * kCells)), kCells);
    const qint64 now = Clock::current().nowMs();
    int peak = _meter.second;
    // The peak rises at once with a louder level and otherwise stays for kPeakHoldMs, then drops
    // to the current level. After a peak of 8, a level of 3 shows lit 3 and peak 8 until the hold
    // ends, then peak 3.
    if (!_peakAt || now - *_peakAt >= kPeakHoldMs || lit > peak) {
        peak = lit;
        _peakAt = now;
    }
    _setMeter(lit, peak);
}

// --------------------------------------------------------------------------------- own meter

bool AudioDevicesSection::_meterSettled() const
{
    // True when nothing has to be opened or closed. With no meter wanted, that means none is held.
    if (!_ownMeterWanted())
        return !_own;
    // A failed meter counts as settled, otherwise each _sync() would try again.
    if (_meterFailed)
        return true;
    // A refused meter also counts: it is kept without running so that _allowMic() can ask through
    // its backend.
    return _own && _own->device == _inputId() && (_own->running || _needsPermission);
}

// Brings the own recorder in line with the current wish and device: closes one that no longer
// fits, checks the permission, then starts a stream. It holds its turn for the whole pass, so no
// other open or close in the chain overlaps it. The state may change during any co_await, hence
// the repeated checks.
QCoro::Task<> AudioDevicesSection::_reconcileMeter()
{
    QPointer<AudioDevicesSection> self(this);
    const SerialChain::Turn turn = _meterChain.take();
    co_await turn.wait();
    if (!self || _disposed)
        co_return;
    // Cleared before the state is read, so a change from here on can queue another pass.
    _reconcileQueued = false;
    if (!_ownMeterWanted()) {
        co_await closeMeter(std::exchange(_own, {}));
        co_return;
    }
    if (_meterFailed)
        co_return;
    const std::optional<QString> device = _inputId();
    // An earlier pass may have reached the wanted state while this one waited.
    if (_own && _own->device == device && (_own->running || _needsPermission))
        co_return;
    // _own is emptied before the suspension, so nobody uses the old meter while it closes, and the
    // old recorder is finished before a new one is made.
    co_await closeMeter(std::exchange(_own, {}));
    if (!self || _disposed || !_ownMeterWanted())
        co_return;

    auto meter = std::make_shared<OwnMeter>();
    meter->device = device;
    // Published before the first wait, so that others see this attempt and stale() can tell
    // whether it has been replaced.
    _own = meter;
    const auto stale = [self, meter, device] {
        return !self || self->_disposed || self->_own != meter || !self->_ownMeterWanted()
               || self->_inputId() != device;
    };
    std::exception_ptr failure;
    bool allowed = false;
    try {
        meter->backend = std::shared_ptr<RecorderBackend>(makeRecorderBackend());
        allowed = co_await meter->backend->hasPermission(false);
    } catch (...) {
        // A coroutine may not co_await inside a catch handler, so the exception is kept and dealt
        // with after the block.
        failure = std::current_exception();
    }
    if (!failure) {
        // _own is cleared only if it still points to this meter, since it may already have been
        // emptied or replaced. The recorder itself is closed in either case.
        if (stale()) {
            if (self && self->_own == meter)
                self->_own.reset();
            co_await closeMeter(meter);
            co_return;
        }
        _needsPermission = !allowed;
        _meterFailed = false;
        _rebuild();
        // Leaves _own set with its backend but not running; the permission button needs both.
        if (!allowed)
            co_return;
        // One channel at 16 kHz, read by _measure() as 16-bit samples, makes 32,000 bytes a
        // second. Gain control, echo cancelling and noise suppression are turned off, so the cells
        // follow the level without that processing.
        RecorderConfig config;
        config.encoder = AudioEncoder::wav;
        config.sampleRate = 16'000;
        config.channels = 1;
        config.bitRate = 128'000;
        config.device = _devices->inputForOpen();
        config.autoGain = false;
        config.echoCancel = false;
        config.noiseSuppress = false;
        // The meter owns the backend, and the backend is given these callbacks. A shared pointer
        // in them could close a cycle and keep both alive for good.
        const std::weak_ptr<OwnMeter> weak = meter;
        try {
            co_await meter->backend->startStream(config, [self, weak](const QByteArray &pcm) {
                const std::shared_ptr<OwnMeter> open = weak.lock();
                if (self && open)
                    self->_measure(open, pcm);
            });
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) {
            if (stale()) {
                if (self && self->_own == meter)
                    self->_own.reset();
                co_await closeMeter(meter);
                co_return;
            }
            // Set only after the second stale check. Samples that came in during the start were
            // dropped by _measure().
            meter->running = true;
            meter->buffer.clear();
            meter->subscription = meter->backend->onStateChanged(std::make_shared<MeterListener>([self, weak] {
                const std::shared_ptr<OwnMeter> open = weak.lock();
                if (self && open)
                    self->_meterError(open);
            }));
            co_return;
        }
    }
    // Reached when creating, asking or starting threw. If the meter is still the current one the
    // error is shown, and _meterError() queues the close behind this turn without waiting for it
    // here, which would deadlock. Otherwise the meter is only closed.
    if (self && !_disposed && _own == meter) {
        zlog(QStringLiteral("audio devices"), QStringLiteral("meter: (%1)").arg(recorderFailureType(failure)));
        _meterError(meter);
    } else {
        co_await closeMeter(meter);
    }
}

void AudioDevicesSection::_measure(const std::shared_ptr<OwnMeter> &meter, const QByteArray &pcm)
{
    // Ignores samples from a meter that has been replaced, is closing or has not finished
    // starting.
    if (_disposed || meter != _own || !meter->running)
        return;
    meter->buffer.append(pcm);
    qsizetype at = 0;
    // Measures whole chunks only and keeps the rest for the next packet: two and a half chunks
    // give two readings and leave half a chunk. The offset lets the buffer be shifted once at the
    // end rather than after each chunk.
    while (meter->buffer.size() - at >= kChunkBytes) {
        _level(dbfsOfPcm16(meter->buffer.constData() + at, kChunkBytes));
        at += kChunkBytes;
    }
    meter->buffer.remove(0, at);
}

void AudioDevicesSection::_meterError(const std::shared_ptr<OwnMeter> &meter)
{
    // Also absorbs repeated reports: the first one empties _own below, so a later one from the
    // same meter no longer matches.
    if (_disposed || meter != _own)
        return;
    _meterFailed = true;
    _peakAt.reset();
    // Set directly rather than through _setMeter(), which would skip the rebuild at an unchanged
    // zero reading or cause a second one. The rebuild below is needed for the error text in any
    // case.
    _meter = {0, 0};
    _rebuild();
    _closeOwnMeter();
}

void AudioDevicesSection::_closeOwnMeter()
{
    // _own is empty as soon as this call is made, while the recorder itself closes when its turn
    // comes.
    detach(closeInTurn(_meterChain.take(), std::exchange(_own, {})), "audio devices: meter close");
}

QCoro::Task<> AudioDevicesSection::_allowMic()
{
    QPointer<AudioDevicesSection> self(this);
    // The local copy keeps this meter alive during the request and lets _meterError() tell whether
    // it is still the current one.
    const std::shared_ptr<OwnMeter> meter = _own;
    if (!meter || !meter->backend || !_ownMeterWanted())
        co_return;
    const std::shared_ptr<RecorderBackend> backend = meter->backend;
    bool granted = false;
    bool failed = false;
    try {
        granted = co_await backend->hasPermission(true);
    } catch (...) {
        failed = true;
    }
    if (!self || _disposed)
        co_return;
    if (failed) {
        _meterError(meter);
        co_return;
    }
    // A refusal changes nothing, so the button stays and can be pressed again.
    if (!granted)
        co_return;
    // With the flag cleared, a meter that is not running no longer counts as settled, so _sync()
    // queues a pass that replaces it with a started one.
    _needsPermission = false;
    _rebuild();
    _sync();
}

// -------------------------------------------------------------------------------- test sound

void AudioDevicesSection::_toggleTest()
{
    if (_testing) {
        _stopTest();
        return;
    }
    // Each start gets its own number, and a later start or stop raises the counter, which tells
    // the older step that it is out of date.
    const int generation = ++_testGen;
    // The button turns to its stop face at once, before the player has opened anything, so a slow
    // open can be cancelled.
    _testing = true;
    _testFailed = false;
    _rebuild();
    detach(_playStep(generation), "audio devices: test sound");
}

QCoro::Task<> AudioDevicesSection::_playStep(int generation)
{
    QPointer<AudioDevicesSection> self(this);
    const SerialChain::Turn turn = _testChain.take();
    // Lets the stop of an earlier test finish before the shared player is opened again.
    co_await turn.wait();
    const auto current = [self, generation] { return self && !self->_disposed && self->_testGen == generation; };
    if (!current())
        co_return;
    // The player is made on the first test and kept for later ones, so its signals are connected
    // just once.
    if (!_testPlayer) {
        _testPlayer = std::shared_ptr<AudioEngine>(makeAudioEngine(_devices));
        connect(_testPlayer.get(), &AudioEngine::completed, this, &AudioDevicesSection::_stopTest);
        connect(_testPlayer.get(), &AudioEngine::errors, this, &AudioDevicesSection::_testError);
    }
    const std::shared_ptr<AudioEngine> player = _testPlayer;
    bool failed = false;
    try {
        co_await player->open(PlaySource{QStringLiteral("asset:///voice/sent.ogg"), {}, false});
        // A stop pressed during the open has raised the generation; playing now would start a
        // sound the user has already cancelled.
        if (!current())
            co_return;
        co_await player->play();
        // The stop may have reached the player before play() took effect, so the player is stopped
        // once more.
        if (!current()) {
            co_await player->stop();
            co_return;
        }
    } catch (...) {
        failed = true;
    }
    // An error from an outdated step is not shown, since a stop that interrupts a pending open may
    // itself make it throw.
    if (failed && current()) {
        _testing = false;
        _testFailed = true;
        _rebuild();
    }
}

void AudioDevicesSection::_testError()
{
    if (_disposed)
        return;
    _testFailed = true;
    // Needed here because _stopTest() returns without a rebuild when no test is running.
    _rebuild();
    _stopTest();
}

void AudioDevicesSection::_stopTest()
{
    // Raised even when no test is running, so any step still waiting becomes stale.
    ++_testGen;
    if (!_testing)
        return;
    _testing = false;
    if (!_disposed)
        _rebuild();
    // Passes a copy and no dispose, which keeps the player for the next test. If _playStep() has
    // not made one yet the pointer is null, and the call merely waits for its turn.
    detach(stopInTurn(_testChain.take(), _testPlayer, false), "audio devices: test stop");
}

} // namespace doz
