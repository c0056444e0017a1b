/*
 * Lays out, paints and handles input for the voice or audio part of a message, inside a row that a
 * host owns. _layout turns the message, the player's state and the outbox problem into named
 * rectangles in _parts. Painting, hit testing, tips and the text description all read those
 * rectangles, so a part without one is neither drawn nor tappable. Signals from the player, the
 * outbox queue and the editing notifier come in through connections bound to _follows and end in
 * _changed, which drops the cached picture and tells the host. Real widgets exist just for
 * selecting the transcript and for editing it; they are children of the host's viewport and are
 * moved by _placeWidgets. Coroutines may outlast the element, so they keep a copy of _alive.
 */
#include "voice/ui/voice_element.h"

#include "api/api.h"
#include "api/api_exception.h"
#include "appearance/doz_palette.h"
#include "base/detach.h"
#include "l10n/l10n.h"
#include "models/plain_text.h"
#include "search/ui/highlight_span.h"
#include "state/prefs_state.h"
#include "state/state.h"
#include "state/voice_state.h"
#include "voice/ui/speaker_button.h"
#include "voice/ui/waveform_painter.h"
#include "voice/voice_outbox.h"
#include "voice/voice_queue.h"
#include "voice/voice_player.h"
#include "widgets/controls/dialogs.h"
#include "widgets/focus_keeper.h"
#include "widgets/controls/text_fields.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFont>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>

namespace doz {

namespace {

constexpr int kBubbleGap = 10;
// The time row's top under a waveform. An audio file has a taller head, so _layout works out its
// own top for that case.
constexpr int kTimeTop = VoiceElement::kWaveHeight + 4;
constexpr int kTimeHeight = 16;
// The audio head's lines.
constexpr int kTitleHeight = 19;
constexpr int kPerformerHeight = 17;
// The height of the bar's hit area. The painted track is 3 px tall in the middle of it, which
// leaves room to tap above and below.
constexpr int kBarHeight = 12;
// Used on both sides of the thin line over the transcript: 6 above, 1 for the line and 6 below put
// the words 13 px under the row before them.
constexpr int kWordsGap = 6;
constexpr int kWordsSpacing = 2;
constexpr int kUnsentHeight = 20;

QFont voiceFont(double px, int weight = QFont::Normal)
{
    QFont font;
    font.setPixelSize(qRound(px));
    font.setWeight(QFont::Weight(weight));
    return font;
}

// The transcript's font for measuring, painting and the selectable copy. All of them must use the
// same one, or the line count from wrap would not match what is drawn.
QFont wordsFont()
{
    return voiceFont(14.5);
}

QFont noteFont(int weight = QFont::Normal)
{
    return voiceFont(13.5, weight);
}

QColor faded(QRgb colour, double opacity)
{
    QColor c = QColor::fromRgba(colour);
    c.setAlphaF(c.alphaF() * opacity);
    return c;
}

// The text laid out in a width: its lines and where its first `lines` lines end.
struct Wrapped {
    // Counts the lines of the whole text, also those past the fold, so the caller can tell whether
    // folding is needed.
    int lines = 0;
    // The index just after the last character of line number `lines`. It stays 0 when the text has
    // fewer lines than that.
    int foldEnd = 0;
};

// Measures without drawing. The wrap mode has to stay the same as in drawWrapped, because the row
// heights come from this count and the lines come from there.
Wrapped wrap(const QString &text, const QFont &font, int width, int lines)
{
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    Wrapped measure;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // A line takes in its characters when its width is set, so this has to happen before the
        // next createLine, which goes on where this line ended.
        line.setLineWidth(width);
        ++measure.lines;
        if (measure.lines == lines)
            measure.foldEnd = line.textStart() + line.textLength();
    }
    layout.endLayout();
    return measure;
}

// The find's words in a text, as the message text lights them.
QList<QTextLayout::FormatRange> litFormats(const QString &text, const std::optional<FindHighlight> &highlight,
                                           const DozPalette &palette)
{
    QList<QTextLayout::FormatRange> formats;
    if (!highlight)
        return formats;
    // The ranges are positions in exactly the text passed in, so the caller must pass the string
    // it draws: the folded or elided one, not the full one.
    for (const auto &[start, length] : highlights(text, highlight->words())) {
        QTextLayout::FormatRange range;
        range.start = start;
        range.length = length;
        range.format = highlightFormat(highlight->current(), palette);
        formats.append(range);
    }
    return formats;
}

// The text as rich text with the find's words lit (for the selectable copy over the row); empty
// when none is found in it.
QString litHtml(const QString &text, const std::optional<FindHighlight> &highlight)
{
    if (!highlight)
        return {};
    // An empty answer tells press to use the plain text instead of rich text.
    const HighlightRanges ranges = highlights(text, highlight->words());
    if (ranges.isEmpty())
        return {};
    const QString style = QStringLiteral("font-weight:700;color:%1;%2")
                              .arg(QColor::fromRgba(DozPalette::current().teal).name(),
                                   highlight->current() ? QStringLiteral("text-decoration:underline;") : QString());
    QString html;
    // The first character not copied yet. The loop counts on ranges that ascend and do not
    // overlap.
    int at = 0;
    for (const auto &[start, length] : ranges) {
        // Each piece is escaped by itself, since the ranges count plain characters and escaping
        // first would shift them. With "a<b tin" and a match at 4 of length 3, the output is
        // "a&lt;b " and then "tin" inside its span.
        html += text.mid(at, start - at).toHtmlEscaped();
        html += QStringLiteral("<span style=\"%1\">").arg(style) + text.mid(start, length).toHtmlEscaped()
                + QStringLiteral("</span>");
        at = start + length;
    }
    html += text.mid(at).toHtmlEscaped();
    // Rich text would show a line break as a space. Replacing after the loop is enough, because
    // the tags added above hold no line breaks.
    html.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    return html;
}

// Draws a wrapped text at most `lines` lines tall (0: all) with the find's words lit.
void drawWrapped(QPainter &painter, const QRect &box, const QString &text, const QFont &font, QColor colour,
                 const QList<QTextLayout::FormatRange> &formats, int lines)
{
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.setFormats(formats);
    // Lines are placed by the font's line spacing, the same unit _layout multiplies by the line
    // count, so the text fills its rectangle exactly.
    const int spacing = QFontMetrics(font).lineSpacing();
    layout.beginLayout();
    int n = 0;
    // With `lines` at 0 the loop runs to the end of the text; otherwise it stops after that many
    // lines and the rest is not laid out at all.
    for (QTextLine line = layout.createLine(); line.isValid() && (lines == 0 || n < lines);
         line = layout.createLine()) {
        line.setLineWidth(box.width());
        line.setPosition(QPointF(0, n * spacing));
        ++n;
    }
    layout.endLayout();
    // The pen and the clip are undone afterwards, so the rows painted next are not cut to this
    // box.
    painter.save();
    painter.setPen(colour);
    painter.setClipRect(box);
    layout.draw(&painter, box.topLeft());
    painter.restore();
}

int textWidth(const QString &text, const QFont &font)
{
    // Rounded up so that a box is never narrower than its text: an advance of 41.2 gives 42.
    return int(std::ceil(QFontMetricsF(font).horizontalAdvance(text)));
}

} // namespace

namespace {

// The app state's voice, for as long as the state lives.
class StateVoiceActions final : public VoiceActions {
public:
    explicit StateVoiceActions(AppState &state) : _state(&state) {}

    QCoro::Task<> retryTranscript(ChatMessage message) override
    {
        // The pointer is copied into the coroutine's own frame, so after a suspension nothing here
        // reads the member of this object.
        const QPointer<AppState> state = _state;
        // Once the app state is gone, the task completes without doing anything and without an
        // error.
        if (state)
            co_await state->voice().retryTranscript(std::move(message));
    }
    QCoro::Task<> editTranscript(ChatMessage message, QString text) override
    {
        const QPointer<AppState> state = _state;
        if (state)
            co_await state->voice().editTranscript(std::move(message), std::move(text));
    }
    std::shared_ptr<const OutboxEntry> outboxFor(const ChatMessage &message) override
    {
        // A null answer after the state has gone looks like "no entry" to the callers:
        // _unsentProblem shows no row and discard stops.
        return _state ? _state->voice().outboxFor(message) : nullptr;
    }
    void retryVoice(const ChatMessage &message) override
    {
        // The task is detached, so the caller does not wait. What became of it shows when the
        // outbox queue reports a change.
        if (_state)
            detach(_state->voice().retryVoice(message), "voice: retry");
    }
    std::shared_ptr<const OutboxEntry> discardVoice(const ChatMessage &message) override
    {
        return _state ? _state->voice().discardVoice(message) : nullptr;
    }
    void undoDiscardVoice(std::shared_ptr<const OutboxEntry> entry) override
    {
        if (_state)
            detach(_state->voice().undoDiscardVoice(std::move(entry)), "voice: undo discard");
    }

private:
    // Turns null when the app state is destroyed. This object can live longer than the state,
    // because running requests and the undo toast share its ownership.
    QPointer<AppState> _state;
};

} // namespace

// Gathers what an element needs from the app state. Except for the actions, the pointers refer to
// objects the state provides, and the element never deletes them.
VoiceLinks VoiceLinks::linksOf(AppState &state, qint64 chatId)
{
    VoiceLinks links;
    links.player = &state.voice().voicePlayer();
    // Shared rather than owned by one element: a request in flight or an undo toast keeps the
    // actions alive after the element has gone.
    links.actions = std::make_shared<StateVoiceActions>(state);
    links.queue = &state.voice();
    links.editing = &state.voice().transcriptEditing;
    links.drafts = &state.voice().transcriptDrafts;
    // The transcript controls need the speech-to-text preference and a chat that is neither a
    // group nor a person. This value decides both the to-text chip and the retry link.
    links.transcriptControls = state.preferences().sttOn() && !isGroupChat(chatId) && !state.api->isPerson(chatId);
    return links;
}

VoiceElement::VoiceElement(VoiceLinks links, ChatMessage message, bool mine, RowElementHost *host)
    : _links(std::move(links)), _message(std::move(message)), _mine(mine), _host(host)
{
    // A starting width, so that the first _layout has something to work with; layout() replaces it
    // once the host knows the real one.
    _width = kMaxWidth;
    _followPlayer();
    // _follows is the context of the connections and the queued calls. When it is destroyed with
    // the element, they end too and cannot reach a dead `this`.
    if (_links.editing)
        QObject::connect(_links.editing, &ValueSignal::changed, &_follows, [this] { _followEditing(); });
    if (_links.queue)
        QObject::connect(_links.queue, &VoiceState::queueChanged, &_follows, [this] { _followOutbox(); });
    // The notifier may already name this message when its row is built anew, for instance in the
    // middle of an edit, so the editor has to open without waiting for a change.
    _followEditing();
    _layout();
}

// The queue reports changes of any message. Comparing with the problem that was last laid out lets
// the elements that are not concerned skip the relayout.
void VoiceElement::_followOutbox()
{
    if (_unsentProblem() == _problem)
        return;
    _layout();
    _changed(QRect(0, 0, _width, _height), true);
}

VoiceElement::~VoiceElement()
{
    *_alive = false;
    // Both widgets are children of the viewport, so nothing else removes them along with the
    // element. If the viewport went first, the pointers are already null and deleting null does
    // nothing.
    delete _editor.data();
    delete _selection.data();
}

// Identifies one message across chats, for both the editing notifier and the drafts: chat 12 and
// message 345 give "12:345".
QString VoiceElement::editKey(const ChatMessage &message)
{
    return QStringLiteral("%1:%2").arg(message.botId).arg(message.id);
}

QSize VoiceElement::layout(int width)
{
    // At least 1, at most kMaxWidth. Two different widths above the maximum come out the same, so
    // the second one costs no relayout.
    const int next = std::clamp(width, 1, kMaxWidth);
    // A negative _asked means no width has been given yet. The first call then lays out even if
    // the width equals the one set in the constructor.
    if (next != _width || _asked < 0) {
        _asked = width;
        _width = next;
        _layout();
    }
    return size();
}

// Takes a newer state of the same message and lays it out again. The new layout is not announced
// through _changed here, unlike in the paths that start from a signal.
void VoiceElement::setMessage(ChatMessage message)
{
    _message = std::move(message);
    // _seenText is the transcript the open editor last knew. A difference means that the text
    // changed under the user's hands; the typed text is left alone.
    if (_editField && _transcriptText() != _seenText) {
        // Remembered before deciding about the notice, so that one change is reported at most
        // once, however many rebuilds follow.
        _seenText = _transcriptText();
        // The echo of this editor's own save is no news.
        if (!(_saving && _seenText.trimmed() == *_saving))
            QMetaObject::invokeMethod(
                &_follows, [this] { toast(_context(), doz::tr("Chữ đã đổi ở thiết bị khác"), ToastKind::notice); },
                Qt::QueuedConnection);
    }
    // Kept before _layout, because that derives _words anew and the old text would be gone.
    const QString shown = _words.text;
    _layout();
    // A selection stays over the same text; a new text takes it away.
    if (_words.text != shown)
        _dropSelection();
}

void VoiceElement::rebuilt(const RowPartContext &context, const ChatMessage &message)
{
    // _mine picks the colours but is not part of the picture's key. It must be set before
    // setMessage, whose _layout throws the cached picture away.
    _mine = context.mine;
    if (context.highlight != _highlight) {
        _highlight = context.highlight;
        _dropSelection(); // its copy lights the old words
    }
    setMessage(message);
}

// An audio file gets a title and a bar in place of the waveform, and no transcript rows. A message
// without a file counts as voice.
bool VoiceElement::_isAudio() const
{
    return _message.file && _message.file->kind == QLatin1String("audio");
}

// True when the player's item is this message. It is false without a player, so code that has
// checked _current() may use _links.player without another test.
bool VoiceElement::_current() const
{
    if (!_links.player || !_links.player->current())
        return false;
    return Playable::of(_message).same(&*_links.player->current());
}

// The length in milliseconds. The player's own duration, in microseconds, wins once it is known:
// 12345000 gives 12345. Until then the length in the message is used, or 0 when there is none.
qint64 VoiceElement::_totalMs() const
{
    if (_current() && _links.player->duration().count() > 0)
        return _links.player->duration().count() / 1000;
    return _message.file && _message.file->voice ? _message.file->voice->durationMs : 0;
}

// The part played, from 0 to 1. A message that is not current shows the place the player remembers
// for it.
double VoiceElement::_played() const
{
    const qint64 total = _totalMs();
    // An unknown length would mean dividing by zero below, so it counts as nothing played.
    if (total < 1 || !_links.player)
        return 0;
    const qint64 at = _current() ? _links.player->position().count() / 1000
                                 : _links.player->placeOf(Playable::of(_message)).count() / 1000;
    // The position can run slightly past the length; the clamp keeps the bar inside its track. At
    // 3000 of 12000 ms the result is 0.25.
    return std::clamp(double(at) / double(total), 0.0, 1.0);
}

// Shows the full length while the message is not current and what is left while it is: 12000 ms
// with 4500 played leaves 7500. A dash stands for a length the message does not have.
QString VoiceElement::timeText() const
{
    const bool known = _message.file && _message.file->voice;
    if (!_current())
        return known ? formatVoiceDuration(_message.file->voice->durationMs) : QStringLiteral("—");
    const qint64 remaining = _totalMs() - _links.player->position().count() / 1000;
    // Without a known total the difference would be negative, so it stops at 0.
    return formatVoiceDuration(std::max<qint64>(0, remaining));
}

// Empty unless this message is current, just as _layout makes the rate chip for the current
// message alone.
QString VoiceElement::rateText() const
{
    return _current() ? VoicePlayer::rateLabel(_links.player->rate()) : QString();
}

void VoiceElement::_followPlayer()
{
    VoicePlayer *player = _links.player;
    if (!player)
        return;
    // The whole main row follows who is current and whether it plays; the time and the waveform
    // follow the position only while this message is the current one.
    auto mainRow = [this] {
        // The stamp holds width and height, so comparing it before and after tells the host
        // whether the row must be measured again or merely repainted.
        const QString before = stamp();
        _layout();
        _changed(QRect(0, 0, _width, _mainHeight), stamp() != before);
    };
    QObject::connect(player, &VoicePlayer::currentChanged, &_follows, mainRow);
    // Play and pause change the symbol in the circle and no sizes, so no layout is needed.
    QObject::connect(player, &VoicePlayer::playingChanged, &_follows,
                     [this] { _changed(partRect(QStringLiteral("voice-play-")), false); });
    // The chip is as wide as its label, so a new rate needs a layout and not just a repaint.
    QObject::connect(player, &VoicePlayer::rateChanged, &_follows, mainRow);
    // Position updates come often and reach all elements; those that are not current leave at once
    // and keep their cached picture.
    auto progress = [this] {
        if (!_current())
            return;
        // Everything right of the play circle and its gap; the circle does not depend on the
        // position.
        _changed(QRect(kPlaySize + kBubbleGap, 0, _width - kPlaySize - kBubbleGap, _mainHeight), false);
    };
    QObject::connect(player, &VoicePlayer::positionChanged, &_follows, progress);
    QObject::connect(player, &VoicePlayer::durationChanged, &_follows, progress);
}

// The one way to tell the host about a change. An empty rectangle, such as that of a part not
// shown, drops the picture but does not call the host unless the size changed.
void VoiceElement::_changed(const QRect &dirty, bool reshaped)
{
    _picture = QImage(); // what it shows changed: drawn again at the next paint
    if (_host && (reshaped || !dirty.isEmpty()))
        _host->elementChanged(*this, dirty, reshaped);
}

QWidget *VoiceElement::_context() const
{
    return _host ? _host->viewport() : nullptr;
}

// The text of the unsent row, or empty for no row. The outbox is asked for pending messages only,
// and an entry that is still waiting or on its way has no problem to show.
QString VoiceElement::_unsentProblem() const
{
    const std::shared_ptr<const OutboxEntry> entry = _message.pending && _links.actions
                                                         ? _links.actions->outboxFor(_message)
                                                         : nullptr;
    return entry && entry->state == OutboxState::failed ? voiceOutboxProblem(*entry) : QString();
}

// Chooses the transcript section's kind, text and line count for the current width. _layout sizes
// the rows from the result and _paintWords draws them.
void VoiceElement::_deriveWords()
{
    const Transcript transcript = _message.file && _message.file->voice ? _message.file->voice->transcript
                                                                        : Transcript::off();
    Words words;
    words.whole = transcript.text.trimmed();
    // A status outside this list, "off" among them, shows no transcript rows.
    const QStringList shown = {QStringLiteral("pending"), QStringLiteral("ok"), QStringLiteral("failed"),
                               QStringLiteral("empty")};
    // While the editor is open it takes the place of the text, so there must be no words to lay
    // out beneath it.
    if (_isAudio() || _editor || !shown.contains(transcript.status)) {
        _words = words;
        return;
    }
    if (transcript.status == QLatin1String("pending")) {
        words.kind = Words::Kind::pending;
        words.text = QStringLiteral("• • •  ") + doz::tr("Đang chuyển chữ…");
        words.lines = 1;
    } else if (transcript.status == QLatin1String("ok") && !words.whole.isEmpty()) {
        // Measured for the present width, so a change of width can fold a text or unfold it.
        const Wrapped measure = wrap(words.whole, wordsFont(), _width, kFoldLines);
        words.edited = transcript.edited;
        // A text of exactly kFoldLines lines is shown whole; folding starts with one line more.
        if (measure.lines > kFoldLines && !_expanded) {
            // Four lines with an ellipsis; the whole text only after "Xem thêm".
            const QString head = words.whole.left(measure.foldEnd).trimmed();
            words.kind = Words::Kind::folded;
            // Two characters make room for the ellipsis: a head of 120 characters becomes 118 and
            // "…". The lower limit of 0 covers a head shorter than two.
            words.text = head.left(std::max(0, int(head.size()) - 2)) + QStringLiteral("…");
            words.lines = kFoldLines;
        } else {
            words.kind = Words::Kind::text;
            words.text = words.whole;
            words.lines = measure.lines;
        }
    } else {
        // Also reached by "empty" and by "ok" with a blank text; both say that no speech was
        // heard.
        words.kind = Words::Kind::failed;
        words.text = transcript.status == QLatin1String("failed") ? doz::tr("Chưa chuyển được")
                                                                  : doz::tr("Không nghe ra tiếng nói");
        // Without the transcript controls the line still explains what happened, but offers no
        // link.
        words.retry = _links.transcriptControls;
        words.lines = 1;
    }
    _words = words;
}

// Rebuilds the parts from the top down, with _height as the running lower edge; rectangles are
// relative to the element. It also refreshes _problem, _words and _wordsTop. It does not tell the
// host, so callers that change the size on their own call _changed afterwards.
void VoiceElement::_layout()
{
    _picture = QImage();
    const QString id = QString::number(_message.id);
    // A part is shown exactly when it has a rectangle. One left over from the last layout would go
    // on being painted and tapped.
    _parts.clear();
    const int column = kPlaySize + kBubbleGap;
    // In a very narrow row the column would get a negative width; 0 leaves its parts empty
    // instead.
    const int columnWidth = std::max(0, _width - column);
    _parts.insert(QStringLiteral("voice-play-") + id, QRect(0, 0, kPlaySize, kPlaySize));
    int timeTop = kTimeTop;
    if (_isAudio()) {
        // The audio head: its title, its performer when it has one, and the progress line.
        int y = 0;
        _parts.insert(QStringLiteral("voice-title-") + id, QRect(column, y, columnWidth, kTitleHeight));
        y += kTitleHeight;
        if (!_performer().isEmpty()) {
            _parts.insert(QStringLiteral("voice-performer-") + id, QRect(column, y, columnWidth, kPerformerHeight));
            y += kPerformerHeight;
        }
        _parts.insert(QStringLiteral("voice-bar-") + id, QRect(column, y, columnWidth, kBarHeight));
        // With a performer the time starts at 19 + 17 + 12 + 4 = 52, without one at 35.
        timeTop = y + kBarHeight + 4;
    } else {
        _parts.insert(QStringLiteral("voice-wave-") + id, QRect(column, 0, columnWidth, kWaveHeight));
    }
    const QRect time(column, timeTop, textWidth(timeText(), voiceFont(12)) + 2, kTimeHeight);
    _parts.insert(QStringLiteral("voice-time-") + id, time);
    // right() of a QRect is its last pixel, left + width - 1, so the next free one is right() + 1.
    int x = time.right() + 1;
    if (Playable::of(_message).unheard()) {
        _parts.insert(QStringLiteral("voice-dot-") + id, QRect(x + 5, timeTop + 5, 6, 6));
        // The gap of 5 and the dot of 6 together.
        x += 11;
    }
    const QFont chip = voiceFont(11, QFont::Bold);
    if (_current()) {
        // 6 px of padding on either side of the label.
        const int w = textWidth(rateText(), chip) + 12;
        _parts.insert(QStringLiteral("voice-rate-") + id, QRect(x + 6, timeTop, w, kTimeHeight));
        x += 6 + w;
    }
    const Transcript transcript = _message.file && _message.file->voice ? _message.file->voice->transcript
                                                                        : Transcript::off();
    // Offered while no transcript has been asked for. A pending message has not reached the server
    // yet, so there is nothing to convert.
    if (!_isAudio() && _links.transcriptControls && transcript.status == QLatin1String("off") && !_message.pending) {
        // The usual padding of 12 and another 14 on the left for the arrow, which _paintFace draws
        // in front of the label.
        const int w = textWidth(doz::tr("Chữ"), chip) + 12 + 14;
        _parts.insert(QStringLiteral("voice-totext-") + id, QRect(x + 6, timeTop, w, kTimeHeight));
    }
    // The circle sets the least height; a tall audio head makes the row higher.
    _mainHeight = std::max(kPlaySize, timeTop + kTimeHeight);
    _height = _mainHeight;

    // The unsent row of a clip that did not leave.
    _problem = _unsentProblem();
    if (!_problem.isEmpty()) {
        const QRect row(0, _height + 4, _width, kUnsentHeight);
        _parts.insert(QStringLiteral("voice-unsent-") + id, row);
        // Measured with the same strings and fonts as _paintUnsent draws. If one of them changes,
        // the other has to follow, or the links no longer lie under their words.
        int at = textWidth(QStringLiteral("⚠ "), voiceFont(15))
                 + textWidth(_problem + QStringLiteral(" · "), noteFont());
        const QFont link = noteFont(QFont::DemiBold);
        const int resend = textWidth(doz::tr("Gửi lại"), link);
        _parts.insert(QStringLiteral("voice-resend-") + id, QRect(at, row.top(), resend, row.height()));
        at += resend + textWidth(QStringLiteral(" · "), noteFont());
        _parts.insert(QStringLiteral("voice-discard-") + id,
                      QRect(at, row.top(), textWidth(doz::tr("Xoá"), link), row.height()));
        // bottom() is the last pixel inside the row. With a main row of 46, this row starts at 50,
        // bottom() is 69 and the new height is 70.
        _height = row.bottom() + 1;
    }

    // The transcript under a thin line, or its editor in its place.
    _deriveWords();
    const int wordsTop = _height + 2 * kWordsGap + 1;
    // Kept for _paintFace, which places the thin line in relation to it.
    _wordsTop = wordsTop;
    if (_editor) {
        // The editor sets its own height. When its field grows, the textChanged handler notices
        // the difference from this rectangle and asks for a layout.
        const QRect edit(0, wordsTop, _width, _editor->sizeHint().height());
        _parts.insert(QStringLiteral("voice-edit-") + id, edit);
        _height = edit.bottom() + 1;
    } else if (_words.kind != Words::Kind::none) {
        // Has to be the font _paintWords uses for the same kind, since the line height comes from
        // it.
        const QFont font = _words.kind == Words::Kind::text || _words.kind == Words::Kind::folded ? wordsFont()
                                                                                                  : noteFont();
        const int spacing = QFontMetrics(font).lineSpacing();
        int y = wordsTop;
        switch (_words.kind) {
        case Words::Kind::pending:
            _parts.insert(QStringLiteral("voice-pending-") + id, QRect(0, y, _width, spacing));
            y += spacing;
            break;
        case Words::Kind::text:
        case Words::Kind::folded:
            // A folded text takes the full kFoldLines lines, even if cutting its end leaves the
            // last one short.
            _parts.insert(QStringLiteral("voice-text-") + id, QRect(0, y, _width, spacing * _words.lines));
            y += spacing * _words.lines;
            if (_words.kind == Words::Kind::folded) {
                const QFont more = voiceFont(13, QFont::DemiBold);
                const int h = QFontMetrics(more).lineSpacing();
                _parts.insert(QStringLiteral("voice-more-") + id,
                              QRect(0, y + kWordsSpacing, textWidth(doz::tr("Xem thêm"), more), h));
                y += kWordsSpacing + h;
            }
            // The note stands under the text, or under "Xem thêm" when that is shown.
            if (_words.edited) {
                const QFont note = voiceFont(11.5);
                const int h = QFontMetrics(note).lineSpacing();
                _parts.insert(QStringLiteral("voice-edited-") + id,
                              QRect(0, y + kWordsSpacing, textWidth(doz::tr("đã sửa"), note), h));
                y += kWordsSpacing + h;
            }
            break;
        case Words::Kind::failed: {
            const QRect line(0, y, textWidth(_words.text, noteFont()), spacing);
            _parts.insert(QStringLiteral("voice-fail-") + id, line);
            if (_words.retry)
                _parts.insert(QStringLiteral("voice-retry-") + id,
                              QRect(line.right() + 1 + textWidth(QStringLiteral(" · "), noteFont()), y,
                                    textWidth(doz::tr("Thử lại"), noteFont(QFont::DemiBold)), spacing));
            y += spacing;
            break;
        }
        case Words::Kind::none:
            break;
        }
        _height = y;
    }
    // Last, because the widgets are moved to the edit and text rectangles made above.
    _placeWidgets();
}

QString VoiceElement::_title() const
{
    if (!_message.file)
        return {};
    const QString title = _message.file->voice ? _message.file->voice->title : QString();
    // Not every audio file carries a title, so the file's name stands in for it.
    return title.isEmpty() ? _message.file->name : title;
}

QString VoiceElement::_performer() const
{
    return _message.file && _message.file->voice ? _message.file->voice->performer : QString();
}

// Does nothing for the same words. The text was measured without highlights, so a new highlight
// needs a repaint but never a new size.
void VoiceElement::setHighlight(std::optional<FindHighlight> highlight)
{
    if (highlight == _highlight)
        return;
    _highlight = std::move(highlight);
    _dropSelection();
    _layout();
    _changed(QRect(0, 0, _width, _height), false);
}

// The raw text, not trimmed. Comparisons with typed text trim it first, so outer spaces do not
// count as a change.
QString VoiceElement::_transcriptText() const
{
    return _message.file && _message.file->voice ? _message.file->voice->transcript.text : QString();
}

// Gives an empty rectangle for a part that is not shown, which is how painting and look() test for
// a part.
QRect VoiceElement::partRect(const QString &prefix) const
{
    return _parts.value(prefix + QString::number(_message.id));
}

QString VoiceElement::partAt(QPoint point) const
{
    // The small parts first: the links of the unsent row lie inside it.
    const QString id = QString::number(_message.id);
    QString found;
    // The order of a QHash is not fixed, so the unsent row may turn up before or after its links.
    // The links replace whatever was found, and the row never replaces a link.
    for (auto it = _parts.cbegin(); it != _parts.cend(); ++it)
        if (it.value().contains(point)
            && (found.isEmpty() || it.key() == QStringLiteral("voice-resend-") + id
                || it.key() == QStringLiteral("voice-discard-") + id))
            found = it.key();
    // The unsent row itself and the editor's area have no action, so a point there counts as no
    // part.
    return found == QStringLiteral("voice-unsent-") + id || found == QStringLiteral("voice-edit-") + id ? QString()
                                                                                                        : found;
}

QString VoiceElement::nameOf(const QString &prefix) const
{
    // A part that is not shown has no name, so callers need not check for it first.
    if (partRect(prefix).isEmpty())
        return {};
    const bool playing = _current() && _links.player->playing();
    if (prefix == QLatin1String("voice-play-"))
        return playing ? doz::tr("Tạm dừng") : doz::tr("Phát");
    if (prefix == QLatin1String("voice-time-"))
        return timeText();
    if (prefix == QLatin1String("voice-rate-"))
        return doz::tr("Tốc độ phát") + QStringLiteral(" ") + rateText();
    if (prefix == QLatin1String("voice-totext-"))
        return doz::tr("Chuyển thành chữ");
    if (prefix == QLatin1String("voice-title-"))
        return _title();
    if (prefix == QLatin1String("voice-performer-"))
        return _performer();
    return {};
}

QString VoiceElement::tip(QPoint point) const
{
    const QString key = partAt(point);
    const QString id = QString::number(_message.id);
    if (key == QStringLiteral("voice-rate-") + id)
        return doz::tr("Tốc độ phát");
    // nameOf takes the prefix without the id: "voice-play-345" is cut by the three characters of
    // "345" to "voice-play-".
    if (key == QStringLiteral("voice-play-") + id || key == QStringLiteral("voice-totext-") + id)
        return nameOf(key.left(key.size() - id.size()));
    return {};
}

// Describes in words what is laid out now. It reads _parts and _words instead of working out the
// conditions again, so it cannot drift from what is painted.
QString VoiceElement::look() const
{
    const bool playing = _current() && _links.player->playing();
    QString look;
    if (_isAudio()) {
        look = QStringLiteral("audio ") + _title();
        if (!_performer().isEmpty())
            look += QStringLiteral(" · ") + _performer();
        look += QLatin1Char(' ');
    } else {
        look = QStringLiteral("voice ");
    }
    look += timeText() + (playing ? QStringLiteral(" pause") : QStringLiteral(" play"));
    if (!partRect(QStringLiteral("voice-dot-")).isEmpty())
        look += QStringLiteral(" unheard");
    if (!partRect(QStringLiteral("voice-rate-")).isEmpty())
        look += QStringLiteral(" rate ") + rateText();
    if (!partRect(QStringLiteral("voice-totext-")).isEmpty())
        look += QStringLiteral(" totext");
    switch (_words.kind) {
    case Words::Kind::pending:
        look += QStringLiteral(" transcript asked");
        break;
    case Words::Kind::text:
        look += QStringLiteral(" transcript %1 lines").arg(_words.lines);
        break;
    case Words::Kind::folded:
        look += QStringLiteral(" transcript folded");
        break;
    case Words::Kind::failed:
        look += QStringLiteral(" transcript ") + _words.text + (_words.retry ? QStringLiteral(" retry") : QString());
        break;
    case Words::Kind::none:
        break;
    }
    if (_words.edited && (_words.kind == Words::Kind::text || _words.kind == Words::Kind::folded))
        look += QStringLiteral(" edited");
    if (!_problem.isEmpty()) {
        look += QStringLiteral(" unsent ") + _problem;
        if (!partRect(QStringLiteral("voice-resend-")).isEmpty())
            look += QStringLiteral(" | Gửi lại");
        if (!partRect(QStringLiteral("voice-discard-")).isEmpty())
            look += QStringLiteral(" | Xoá");
    }
    if (_editor)
        look += QStringLiteral(" editing");
    return look;
}

// The size as text, for instance "300x80". _followPlayer compares it to find out whether the row
// changed its shape.
QString VoiceElement::stamp() const
{
    return QStringLiteral("%1x%2").arg(_width).arg(_height);
}

void VoiceElement::paint(QPainter &painter, QPoint at, const DozPalette &palette)
{
    if (_width <= 0 || _height <= 0)
        return;
    // Drawn once into a picture per look, palette and pixel ratio: a scroll step then costs a copy,
    // and only the element that follows the player draws again while it plays.
    const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    // The key covers the colours, the pixel ratio and the size. Whatever else changes the look,
    // such as progress, words, _mine or _busy, has to reset _picture through _changed or _layout.
    const size_t key = qHashMulti(0, palette.teal, palette.onTeal, palette.tealText, palette.text, palette.mineText,
                                  palette.muted, palette.mineMuted, palette.line, palette.rose, ratio, _width, _height);
    if (_picture.isNull() || key != _pictureKey) {
        // The picture has as many real pixels as the screen: 300 by 80 at a ratio of 2 gives 600
        // by 160. With the ratio set on it, painting still counts in the element's own units.
        QImage image(QSize(_width, _height) * ratio, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(ratio);
        image.fill(Qt::transparent);
        QPainter inner(&image);
        _paintFace(inner, palette);
        // The painter must let go of the image before the image is moved away beneath it.
        inner.end();
        _picture = std::move(image);
        _pictureKey = key;
    }
    painter.drawImage(QRectF(at, QSizeF(_width, _height)), _picture);
}

// Draws the look as it is at this moment into the picture. Nothing is measured for layout here;
// places come from _parts, so _layout must have run since the last change.
void VoiceElement::_paintFace(QPainter &painter, const DozPalette &palette) const
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor accent = QColor::fromRgba(palette.teal);
    const QRgb secondary = _mine ? palette.mineMuted : palette.muted;
    const bool playing = _current() && _links.player->playing();

    // The play circle: pause while this message plays, else play.
    const QRect play = partRect(QStringLiteral("voice-play-"));
    painter.setPen(Qt::NoPen);
    painter.setBrush(accent);
    painter.drawEllipse(play);
    painter.setBrush(QColor::fromRgba(palette.onTeal));
    // The centre is taken from a QRectF because a QRect's centre is rounded to whole pixels and
    // would sit half a pixel off.
    const QPointF centre = QRectF(play).center();
    if (playing) {
        painter.drawRoundedRect(QRectF(centre.x() - 7, centre.y() - 8, 5, 16), 1.5, 1.5);
        painter.drawRoundedRect(QRectF(centre.x() + 2, centre.y() - 8, 5, 16), 1.5, 1.5);
    } else {
        QPainterPath triangle;
        // Reaches 5 to the left and 9 to the right, so that its centre of mass, (-5 - 5 + 9) / 3
        // or about -0.3, falls nearly on the circle's centre.
        triangle.moveTo(centre.x() - 5, centre.y() - 9);
        triangle.lineTo(centre.x() + 9, centre.y());
        triangle.lineTo(centre.x() - 5, centre.y() + 9);
        triangle.closeSubpath();
        painter.drawPath(triangle);
    }

    const double played = _played();
    if (_isAudio()) {
        const QColor text = QColor::fromRgba(_mine ? palette.mineText : palette.text);
        _paintLine(painter, partRect(QStringLiteral("voice-title-")), _title(), voiceFont(14, QFont::DemiBold), text);
        if (const QRect performer = partRect(QStringLiteral("voice-performer-")); !performer.isEmpty())
            _paintLine(painter, performer, _performer(), voiceFont(12.5), QColor::fromRgba(secondary));
        painter.setPen(Qt::NoPen);
        const QRectF bar = partRect(QStringLiteral("voice-bar-"));
        // In a bar 12 px tall the centre is at 6, so the track covers 4.5 to 7.5.
        const QRectF track(bar.left(), bar.center().y() - 1.5, bar.width(), 3);
        painter.setBrush(faded(secondary, 0.4));
        painter.drawRoundedRect(track, 1.5, 1.5);
        // At zero the rounded corners could still leave a speck, so nothing is drawn.
        if (played > 0) {
            painter.setBrush(accent);
            painter.drawRoundedRect(QRectF(track.left(), track.top(), track.width() * played, 3), 1.5, 1.5);
        }
    } else {
        const QList<int> levels = _message.file && _message.file->voice ? _message.file->voice->waveform : QList<int>();
        // The wave painter asks a function for the progress. A fixed value is enough here, because
        // the next position update drops this picture and paints a new one.
        const WaveformPainter wave(waveColumnLevels(levels),
                                   std::make_shared<const std::function<double()>>([played] { return played; }), accent,
                                   faded(_mine ? palette.mineText : secondary, 0.4));
        wave.paint(painter, partRect(QStringLiteral("voice-wave-")));
    }

    painter.setPen(QColor::fromRgba(secondary));
    painter.setFont(voiceFont(12));
    painter.drawText(partRect(QStringLiteral("voice-time-")), Qt::AlignLeft | Qt::AlignVCenter, timeText());
    if (const QRect dot = partRect(QStringLiteral("voice-dot-")); !dot.isEmpty()) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(accent);
        painter.drawEllipse(dot);
    }
    if (const QRect chip = partRect(QStringLiteral("voice-rate-")); !chip.isEmpty()) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(faded(secondary, 0.18));
        painter.drawRoundedRect(chip, 7, 7);
        painter.setPen(QColor::fromRgba(secondary));
        painter.setFont(voiceFont(11, QFont::Bold));
        painter.drawText(chip, Qt::AlignCenter, rateText());
    }
    if (const QRect chip = partRect(QStringLiteral("voice-totext-")); !chip.isEmpty()) {
        // The outline is fainter while a transcript request is running.
        painter.setPen(QPen(faded(secondary, _busy ? 0.3 : 0.6), 1));
        painter.setBrush(Qt::NoBrush);
        // Moved in by half a pixel, so that the 1 px outline lies inside the chip and is not cut
        // at its edge.
        painter.drawRoundedRect(QRectF(chip).adjusted(0.5, 0.5, -0.5, -0.5), 7, 7);
        painter.setPen(QColor::fromRgba(secondary));
        painter.setFont(voiceFont(11, QFont::Bold));
        painter.drawText(chip.adjusted(4, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("→"));
        painter.drawText(chip.adjusted(14, 0, 0, 0), Qt::AlignCenter, doz::tr("Chữ"));
    }
    _paintUnsent(painter, palette);
    if (_words.kind != Words::Kind::none || _editor) {
        // The thin line over the transcript section.
        painter.setPen(QPen(QColor::fromRgba(palette.line), 1));
        // 7 above the words, which start 13 below the row before, so the line sits after a gap of
        // 6.
        const int y = _wordsTop - kWordsGap - 1;
        painter.drawLine(0, y, _width, y);
    }
    _paintWords(painter, palette);
    painter.restore();
}

void VoiceElement::_paintUnsent(QPainter &painter, const DozPalette &palette) const
{
    const QRect row = partRect(QStringLiteral("voice-unsent-"));
    if (row.isEmpty())
        return;
    const QColor muted = QColor::fromRgba(_mine ? palette.mineMuted : palette.muted);
    const QColor text = QColor::fromRgba(_mine ? palette.mineText : palette.text);
    // Draws one piece and gives the x where it ends, so the sign and the problem follow one
    // another without fixed positions.
    const auto draw = [&](int x, const QString &shown, const QFont &font, QColor colour) {
        painter.setFont(font);
        painter.setPen(colour);
        painter.drawText(QRect(x, row.top(), row.width(), row.height()), Qt::AlignLeft | Qt::AlignVCenter, shown);
        return x + textWidth(shown, font);
    };
    int x = draw(0, QStringLiteral("⚠ "), voiceFont(15), QColor::fromRgba(palette.rose));
    x = draw(x, _problem + QStringLiteral(" · "), noteFont(), muted);
    QFont link = noteFont(QFont::DemiBold);
    link.setUnderline(true);
    // The links are drawn from their hit rectangles instead of the running x, so what the user
    // sees is what can be tapped.
    draw(partRect(QStringLiteral("voice-resend-")).left(), doz::tr("Gửi lại"), link, text);
    draw(partRect(QStringLiteral("voice-resend-")).right() + 1, QStringLiteral(" · "), noteFont(), muted);
    draw(partRect(QStringLiteral("voice-discard-")).left(), doz::tr("Xoá"), link, text);
}

void VoiceElement::_paintWords(QPainter &painter, const DozPalette &palette) const
{
    const QColor text = QColor::fromRgba(_mine ? palette.mineText : palette.text);
    const QColor muted = QColor::fromRgba(_mine ? palette.mineMuted : palette.muted);
    switch (_words.kind) {
    case Words::Kind::pending:
        drawWrapped(painter, partRect(QStringLiteral("voice-pending-")), _words.text, noteFont(), muted, {}, 1);
        break;
    case Words::Kind::text:
    case Words::Kind::folded: {
        // While a selection lies over it, the selectable copy shows the text.
        if (!_selection)
            drawWrapped(painter, partRect(QStringLiteral("voice-text-")), _words.text, wordsFont(), text,
                        litFormats(_words.text, _highlight, palette), _words.lines);
        // The rectangle exists for a folded text alone, so this branch needs no test of the kind.
        if (const QRect more = partRect(QStringLiteral("voice-more-")); !more.isEmpty()) {
            painter.setFont(voiceFont(13, QFont::DemiBold));
            painter.setPen(QColor::fromRgba(_mine ? palette.mineText : palette.tealText));
            painter.drawText(more, Qt::AlignLeft | Qt::AlignVCenter, doz::tr("Xem thêm"));
        }
        if (const QRect edited = partRect(QStringLiteral("voice-edited-")); !edited.isEmpty()) {
            painter.setFont(voiceFont(11.5));
            painter.setPen(muted);
            painter.drawText(edited, Qt::AlignLeft | Qt::AlignVCenter, doz::tr("đã sửa"));
        }
        break;
    }
    case Words::Kind::failed: {
        const QRect line = partRect(QStringLiteral("voice-fail-"));
        painter.setFont(noteFont());
        painter.setPen(muted);
        painter.drawText(line, Qt::AlignLeft | Qt::AlignVCenter, _words.text);
        if (const QRect retry = partRect(QStringLiteral("voice-retry-")); !retry.isEmpty()) {
            painter.drawText(QRect(line.right() + 1, line.top(), retry.left() - line.right() - 1, line.height()),
                             Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral(" · "));
            QFont link = noteFont(QFont::DemiBold);
            link.setUnderline(true);
            painter.setFont(link);
            // The link looks muted while a request runs, when _askTranscript ignores further taps.
            painter.setPen(_busy ? muted : text);
            painter.drawText(retry, Qt::AlignLeft | Qt::AlignVCenter, doz::tr("Thử lại"));
        }
        break;
    }
    case Words::Kind::none:
        break;
    }
}

void VoiceElement::_paintLine(QPainter &painter, const QRect &box, const QString &text, const QFont &font,
                              QColor colour) const
{
    if (box.isEmpty())
        return;
    // The text is cut before the highlights are looked up, so a word lost behind the ellipsis is
    // not lit and the ranges fit the string that is drawn.
    const QString shown = QFontMetrics(font).elidedText(text, Qt::ElideRight, box.width());
    QTextLayout layout(shown, font);
    // The find bar's words lit, as in the message text.
    layout.setFormats(litFormats(shown, _highlight, DozPalette::current()));
    layout.beginLayout();
    QTextLine line = layout.createLine();
    if (line.isValid())
        line.setLineWidth(box.width() + 1); // elided to fit: one line
    layout.endLayout();
    painter.save();
    painter.setPen(colour);
    // Centres the line in its box: a line of 17 in a box of 19 starts 1 px down.
    const qreal top = box.top() + (box.height() - (line.isValid() ? line.height() : 0)) / 2;
    layout.draw(&painter, QPointF(box.left(), top));
    painter.restore();
}

// ---- Taps, presses and drags ----

double VoiceElement::_waveFraction(int x) const
{
    // An audio file has no waveform; its progress bar is used for seeking in the same way.
    QRect wave = partRect(QStringLiteral("voice-wave-"));
    if (wave.isEmpty())
        wave = partRect(QStringLiteral("voice-bar-"));
    if (wave.width() <= 0)
        return 0;
    // Not limited to 0 to 1, as a drag may leave the wave; _seekTask does that. With the wave from
    // 50 and 200 wide, x = 150 gives 0.5.
    return double(x - wave.left()) / double(wave.width());
}

// Runs the action of the part under the point. It answers true for a left tap on any named part,
// also on one without an action such as the time.
bool VoiceElement::tap(QPoint point, Qt::MouseButton button)
{
    const QString part = partAt(point);
    if (button != Qt::LeftButton || part.isEmpty())
        return false;
    // Removes the message id from the end, so that the comparisons below work with the bare
    // prefixes.
    const QString name = part.left(part.size() - QString::number(_message.id).size());
    if (name == QLatin1String("voice-play-")) {
        _tapPlay();
    } else if (name == QLatin1String("voice-wave-") || name == QLatin1String("voice-bar-")) {
        _seek(_waveFraction(point.x()));
    } else if (name == QLatin1String("voice-rate-") && _links.player) {
        detach(_links.player->cycleRate(), "voice rate");
    } else if (name == QLatin1String("voice-totext-") || name == QLatin1String("voice-retry-")) {
        // Later: the request rebuilds the rows, this element among them.
        QMetaObject::invokeMethod(
            &_follows, [this] { detach(_askTranscript(), "voice transcript"); }, Qt::QueuedConnection);
    } else if (name == QLatin1String("voice-more-")) {
        // Unfolded for as long as the element lives.
        _expanded = true;
        // The full text is taller than the folded one, so the host has to be told of the new
        // shape.
        _layout();
        _changed(QRect(0, 0, _width, _height), true);
    } else if (name == QLatin1String("voice-resend-")) {
        // Queued like the transcript request, so that tap has returned before the outbox changes
        // the rows.
        QMetaObject::invokeMethod(
            &_follows, [this] { resend(); }, Qt::QueuedConnection);
    } else if (name == QLatin1String("voice-discard-")) {
        QMetaObject::invokeMethod(
            &_follows, [this] { discard(); }, Qt::QueuedConnection);
    }
    return true;
}

// Answers whether the element takes this press: on the waveform or bar for seeking, or on an
// unfolded transcript for selecting.
bool VoiceElement::press(QPoint point)
{
    const QString part = partAt(point);
    const QString id = QString::number(_message.id);
    _dragging = false;
    _pressedOnWave = part == QStringLiteral("voice-wave-") + id || part == QStringLiteral("voice-bar-") + id;
    _pressedOnText = false;
    if (_pressedOnWave)
        return true;
    // A press on the whole transcript starts a selection in a selectable copy laid over it.
    if (part != QStringLiteral("voice-text-") + id || _words.kind != Words::Kind::text || !_context() || _box.isNull())
        return false;
    // A second press goes to the copy that is already there, so the label can move or extend its
    // own selection.
    if (!_selection) {
        const DozPalette &palette = DozPalette::current();
        auto *label = new QLabel(_context());
        label->setObjectName(QStringLiteral("voice-select-") + id);
        label->setFont(wordsFont());
        label->setWordWrap(true);
        const QString html = litHtml(_words.text, _highlight);
        // Rich text is used just when there are words to light. Otherwise the plain format makes
        // sure that a transcript containing "<" is shown as typed.
        label->setTextFormat(html.isEmpty() ? Qt::PlainText : Qt::RichText);
        label->setText(html.isEmpty() ? _words.text : html);
        label->setAccessibleName(_words.text);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        // A right click opens the message's menu, not a copy menu of its own.
        label->setContextMenuPolicy(Qt::NoContextMenu);
        QPalette colours = label->palette();
        colours.setColor(QPalette::WindowText, QColor::fromRgba(_mine ? palette.mineText : palette.text));
        label->setPalette(colours);
        label->setAttribute(Qt::WA_TranslucentBackground);
        _selection = label;
        // It goes when the user turns elsewhere.
        QObject::connect(qApp, &QApplication::focusChanged, label, [this, label](QWidget *, QWidget *now) {
            // Queued, because the label should not be taken down while Qt is still delivering the
            // focus change.
            if (now != label)
                QMetaObject::invokeMethod(
                    &_follows, [this] { _dropSelection(); }, Qt::QueuedConnection);
        });
        // The label gets its place before it is shown, so it does not appear in the viewport's
        // corner first.
        _placeWidgets();
        label->show();
        label->setFocus(Qt::MouseFocusReason);
    }
    _pressedOnText = true;
    // The press that created the label is passed on to it, so one press and drag selects text
    // without a second click.
    _forward(_selection, QEvent::MouseButtonPress, point);
    // Paints the row again without the transcript, which would otherwise show through the
    // transparent label.
    _changed(partRect(QStringLiteral("voice-text-")), false);
    return true;
}

void VoiceElement::drag(QPoint point)
{
    // The mouse belongs to the element since the press, so moves have to be handed on to the
    // label.
    if (_pressedOnText) {
        _forward(_selection, QEvent::MouseMove, point);
        return;
    }
    if (!_pressedOnWave)
        return;
    // The start of a horizontal drag and every update seek.
    _dragging = true;
    _seek(_waveFraction(point.x()));
}

void VoiceElement::release(QPoint point)
{
    if (std::exchange(_pressedOnText, false)) {
        _forward(_selection, QEvent::MouseButtonRelease, point);
        return;
    }
    // After a drag the last update has already sought, so only a press without movement seeks
    // here.
    const bool wasDrag = std::exchange(_dragging, false);
    if (std::exchange(_pressedOnWave, false) && !wasDrag)
        _seek(_waveFraction(point.x()));
}

// Sends a mouse event to the label in its own coordinates. The label lies on the text rectangle,
// so taking off that corner is enough: point (30, 95) with the text at (0, 83) becomes (30, 12).
void VoiceElement::_forward(QWidget *to, QEvent::Type type, QPoint point) const
{
    if (!to)
        return;
    const QPoint local = point - partRect(QStringLiteral("voice-text-")).topLeft();
    const QPointF global = to->mapToGlobal(QPointF(local));
    // As in Qt's own events, a move names no button but reports the left one as held, and a
    // release names the button but holds none.
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, QPointF(local), global, button, held, Qt::NoModifier);
    QCoreApplication::sendEvent(to, &event);
}

void VoiceElement::_dropSelection()
{
    if (!_selection)
        return;
    QLabel *label = _selection;
    // Cleared before hide(), which can move the focus and so ask for another drop; that later call
    // finds nothing and returns.
    _selection = nullptr;
    _pressedOnText = false;
    label->hide();
    // Deleted later, since an event of the label itself may still be running.
    label->deleteLater();
    // With _selection empty, the painted text comes back.
    _changed(partRect(QStringLiteral("voice-text-")), false);
}

// The host tells where the element lies in the viewport. The widgets live in the viewport, so they
// have to be moved along with it.
void VoiceElement::placed(const QRect &box, bool selecting)
{
    _box = box;
    _selecting = selecting;
    _placeWidgets();
}

void VoiceElement::_placeWidgets()
{
    // Without a place from the host there is nowhere to put the widgets; they stay hidden until
    // placed() is called.
    if (_box.isNull())
        return;
    if (_editor) {
        const QRect edit = partRect(QStringLiteral("voice-edit-"));
        _editor->setGeometry(QRect(_box.topLeft() + edit.topLeft(), edit.size()));
        // While `selecting` is on, clicks pass through the editor to what lies beneath it.
        _editor->setAttribute(Qt::WA_TransparentForMouseEvents, _selecting);
        if (!_editor->isVisible())
            _editor->show();
    }
    if (_selection) {
        const QRect text = partRect(QStringLiteral("voice-text-"));
        // The text may have been folded away, replaced or covered by the editor, or `selecting`
        // was turned on. The drop is queued, because this can run in the middle of _layout.
        if (text.isEmpty() || _selecting) {
            QMetaObject::invokeMethod(
                &_follows, [this] { _dropSelection(); }, Qt::QueuedConnection);
            return;
        }
        _selection->setGeometry(QRect(_box.topLeft() + text.topLeft(), QSize(text.width(), text.height())));
    }
}

void VoiceElement::_tapPlay()
{
    VoicePlayer *player = _links.player;
    if (!player)
        return;
    // The same condition that draws the pause symbol, so a tap does what the circle shows.
    const bool showsPause = _current() && player->playing();
    // Pausing never asks; starting is refused while a recording holds the microphone.
    if (!showsPause && player->micBusy()) {
        if (QWidget *context = _context())
            refusedWhileRecording(context, *player);
        return;
    }
    detach(player->toggle(Playable::of(_message)), "voice play");
}

void VoiceElement::_seek(double fraction)
{
    detach(_seekTask(fraction), "voice seek");
}

QCoro::Task<> VoiceElement::_seekTask(double fraction)
{
    // A copy in the coroutine's frame, which can still be read after the element and its members
    // are gone.
    const std::shared_ptr<bool> alive = _alive;
    QPointer<VoicePlayer> player = _links.player;
    if (!player)
        co_return;
    QList<double> fractions = {fraction};
    // The player names the item current while it still opens: updates wait behind the start.
    const bool startPending = !_starting.isNull() && !_starting.done();
    if (!_current() || startPending) {
        // A new start is refused while the microphone is in use. Updates that wait behind a start
        // already made are not asked again.
        if (!startPending && player->micBusy()) {
            if (QWidget *context = _context())
                refusedWhileRecording(context, *player);
            co_return;
        }
        // One start however many drag updates arrive meanwhile; each then seeks, in their order.
        _waitingSeeks.append(fraction);
        if (startPending)
            co_return;
        _starting = Pending::of(player->play(Playable::of(_message)));
        // Copied to the frame, because the member may be replaced or destroyed during the wait.
        const Pending starting = _starting;
        co_await starting.settled();
        if (!*alive || !player)
            co_return;
        // Cleared so that the next seek does not take this finished start for one still running.
        _starting = Pending();
        fractions = std::exchange(_waitingSeeks, {});
        // The start may have failed, or another message may have been started meanwhile; seeking
        // would then move the wrong item.
        if (!_current())
            co_return;
    }
    for (const double x : fractions) {
        const qint64 total = _totalMs();
        // The fraction of the milliseconds times 1000 gives microseconds: 12000 ms at 0.25 is
        // 3000000. With an unknown length there is no target, so the update is dropped.
        if (total > 0 && *alive && player)
            co_await player->seek(Micros(qint64(double(total) * std::clamp(x, 0.0, 1.0) * 1000)));
    }
}

QCoro::Task<> VoiceElement::_askTranscript()
{
    // One request at a time: further taps on the chip or the link do nothing until the answer is
    // there.
    if (_busy || !_links.actions)
        co_return;
    const std::shared_ptr<bool> alive = _alive;
    // Held here: the element may go while the request runs.
    const std::shared_ptr<VoiceActions> actions = _links.actions;
    _busy = true;
    // Shows the dimmed chip or link at once, before the server answers.
    _changed(QRect(0, 0, _width, _height), false);
    // An unexpected error is kept until _busy has been reset. Thrown on directly, it would leave
    // the controls blocked for as long as the element lives.
    std::exception_ptr other;
    try {
        co_await actions->retryTranscript(_message);
    } catch (const ApiException &error) {
        if (*alive)
            toast(_context(), error.message, ToastKind::refusal);
    } catch (...) {
        other = std::current_exception();
    }
    if (*alive) {
        _busy = false;
        _changed(QRect(0, 0, _width, _height), false);
    }
    // A refusal by the server ends as a toast; other errors go on to whoever detached the task.
    if (other)
        std::rethrow_exception(other);
}

// ---- The unsent row ----

void VoiceElement::resend()
{
    if (_links.actions)
        _links.actions->retryVoice(_message);
}

void VoiceElement::discard()
{
    if (!_links.actions)
        return;
    const std::shared_ptr<const OutboxEntry> entry = _links.actions->discardVoice(_message);
    // Null means nothing was discarded, for example because the entry had already left, so there
    // is nothing to undo.
    if (!entry)
        return;
    // The undo holds the actions and the entry, but not `this`: discarding can remove the row
    // while the toast is still on screen.
    undoToast(_context(), doz::tr("Đã xoá tin thoại chưa gửi"),
              [actions = _links.actions, entry] { actions->undoDiscardVoice(entry); });
}

// ---- The transcript's editor ----

void VoiceElement::_followEditing()
{
    // Compares what the notifier asks for with what is open, so it can be called at any time and
    // changes nothing when both agree.
    const bool mine = _links.editing && _links.editing->value() == editKey(_message);
    if (mine && !_editField)
        _openEditor();
    else if (!mine && _editField)
        _dropEditor();
}

// Builds the editor in the viewport and makes room for it in the row. Without a host there is no
// viewport, so no editor opens.
void VoiceElement::_openEditor()
{
    QWidget *viewport = _context();
    if (!viewport)
        return;
    const QString key = editKey(_message);
    // The starting point for setMessage, which warns when the transcript becomes different from
    // this.
    _seenText = _transcriptText();
    const bool ok = _message.file && _message.file->voice
                    && _message.file->voice->transcript.status == QLatin1String("ok");
    // Text from a transcript that is not "ok" is not offered for editing. A draft left from an
    // earlier row for this message wins over both.
    QString start = ok ? _seenText : QString();
    if (_links.drafts && _links.drafts->contains(key))
        start = _links.drafts->value(key);
    _dropSelection();
    auto *editor = new QWidget(viewport);
    editor->setObjectName(QStringLiteral("voice-editor-") + QString::number(_message.id));
    // Hidden until _placeWidgets has given it a place, so it does not flash in the wrong spot.
    editor->hide();
    auto *column = new QVBoxLayout(editor);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    AppTextFieldSettings settings;
    settings.fieldKey = QStringLiteral("voice-edit-field");
    settings.decoration.hint = doz::tr("Chữ của tin thoại");
    settings.maxLines = 8;
    settings.minLines = 1;
    settings.autofocus = true;
    settings.initialText = start;
    auto *field = new AppTextField(settings, editor);
    QObject::connect(field, &AppTextField::textChanged, &_follows, [this, key](const QString &text) {
        // The draft is written only while this message is the one being edited; a late change
        // would otherwise bring back a draft that was already removed.
        if (_links.editing && _links.drafts && _links.editing->value() == key)
            _links.drafts->insert(key, text);
        // The field grows with its lines: the row makes room.
        QMetaObject::invokeMethod(
            &_follows,
            [this] {
                // Most keystrokes leave the height as it is. Comparing it with the laid out
                // rectangle saves the host a new measurement each time.
                if (_editor && _editor->sizeHint().height() != partRect(QStringLiteral("voice-edit-")).height()) {
                    _layout();
                    _changed(QRect(0, 0, _width, _height), true);
                }
            },
            Qt::QueuedConnection);
    });
    column->addWidget(field);
    auto *buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto *cancel = new QPushButton(doz::tr("Huỷ"), editor);
    cancel->setObjectName(QStringLiteral("voice-edit-cancel"));
    cancel->setFlat(true);
    // A click on the editor's buttons leaves the focus in the field.
    cancel->setFocusPolicy(Qt::TabFocus);
    QObject::connect(cancel, &QPushButton::clicked, &_follows, [this] { cancelEdit(); });
    auto *save = new QPushButton(doz::tr("Lưu"), editor);
    save->setObjectName(QStringLiteral("voice-edit-save"));
    save->setFlat(true);
    save->setFocusPolicy(Qt::TabFocus);
    QFont bold = save->font();
    bold.setBold(true);
    save->setFont(bold);
    QObject::connect(save, &QPushButton::clicked, &_follows, [this] { saveEdit(); });
    buttons->addWidget(cancel);
    buttons->addWidget(save);
    column->addLayout(buttons);
    editor->setFixedWidth(_width);
    // Set before _layout, which leaves out the transcript and reserves the edit rectangle once
    // _editor is there.
    _editor = editor;
    _editField = field;
    _layout();
    _changed(QRect(0, 0, _width, _height), true);
}

void VoiceElement::_dropEditor()
{
    // The draft ends with the editor, whether the text was saved or cancelled.
    if (_links.drafts)
        _links.drafts->remove(editKey(_message));
    _saving.reset();
    _editField = nullptr;
    // Later: a button of the editor may be what asked for this.
    if (_editor) {
        _editor->hide();
        _editor->deleteLater();
    }
    // Must be null before _layout, or the row would still keep the editor's place and hide the
    // transcript.
    _editor = nullptr;
    _layout();
    _changed(QRect(0, 0, _width, _height), true);
}

void VoiceElement::cancelEdit()
{
    if (!_editField)
        return;
    // Clearing the notifier normally comes back through _followEditing and closes the editor
    // there.
    if (_links.editing && _links.editing->value() == editKey(_message))
        _links.editing->setValue(std::nullopt);
    // Covers the case where that did not happen, because there is no notifier or it names another
    // message.
    if (_editField)
        _dropEditor();
}

void VoiceElement::saveEdit()
{
    detach(_save(), "voice transcript save");
}

// Sends the edited text and closes the editor on success. On failure the editor stays open with
// its text, so nothing typed is lost.
QCoro::Task<> VoiceElement::_save()
{
    // _saving holds a text while a save is running, so a second click does not send it twice.
    if (!_editField || _saving)
        co_return;
    const QString text = _editField->text().trimmed();
    if (text.isEmpty()) {
        toast(_context(), doz::tr("Chữ trống, chưa lưu."), ToastKind::refusal);
        _editField->editor()->setFocus(Qt::OtherFocusReason);
        co_return;
    }
    const bool ok = _message.file && _message.file->voice
                    && _message.file->voice->transcript.status == QLatin1String("ok");
    // Unchanged text closes the editor without a request. For a transcript that is not "ok" the
    // text is sent in any case, since there is no valid one to compare it with.
    if ((ok && text == _transcriptText().trimmed()) || !_links.actions) {
        cancelEdit();
        co_return;
    }
    const std::shared_ptr<bool> alive = _alive;
    const std::shared_ptr<VoiceActions> actions = _links.actions;
    // setMessage compares the incoming transcript with this, so the update caused by this very
    // save brings no notice about another device.
    _saving = text;
    // The field goes disabled while the server answers; the focus waits on the list.
    const QPointer<QWidget> parked = parkFocus(_editor, _context());
    // Done after the focus was parked: disabling a widget that has the focus would make Qt pass it
    // on to some other widget.
    _editor->setEnabled(false);
    std::exception_ptr other;
    bool saved = false;
    try {
        co_await actions->editTranscript(_message, text);
        saved = true;
    } catch (const ApiException &error) {
        if (*alive)
            toast(_context(), error.message, ToastKind::refusal);
    } catch (...) {
        other = std::current_exception();
    }
    if (*alive) {
        // From here on, a changed transcript counts as news again.
        _saving.reset();
        // The editor may have been closed during the wait, for instance because another message is
        // being edited.
        if (_editor)
            _editor->setEnabled(true);
        if (saved)
            cancelEdit();
        else
            returnFocus(parked, _context());
    }
    if (other)
        std::rethrow_exception(other);
}

} // namespace doz
