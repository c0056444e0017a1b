/*
 * Draws and runs the bubble of one voice or audio message: play circle, waveform or titled
 * progress bar, time, chips, transcript, inline transcript editor and the row for a failed send.
 * VoiceBubbleLinks brings the app's voice functions in as callbacks and shared objects. A new
 * message, highlight, current item or editing target leads to _layout, which fills _parts with
 * named rectangles, rebuilds the child rows and fixes the size; painting, tooltips and mouse
 * handling then look up those same rectangles. Seeking, saving and transcript requests are
 * coroutines holding a shared _alive flag, since the widget may be deleted while they wait.
 */
#include "voice/ui/voice_bubble.h"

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
#include "widgets/controls/text_fields.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QTextLayout>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>

namespace doz {

namespace {

// Space between the play circle and the column to its right; _layout and the progress repaint must
// use the same value.
constexpr int kBubbleGap = 10;
// Holds for waveform messages; the audio head works out its own top for the time, because its
// height depends on the performer line.
constexpr int kTimeTop = VoiceBubble::kWaveHeight + 4;
constexpr int kTimeHeight = 16;
// The audio head's lines.
constexpr int kTitleHeight = 19;
constexpr int kPerformerHeight = 17;
constexpr int kBarHeight = 12;
// Used twice around the one-pixel divider above the words, so the words start 6 + 1 + 6 = 13
// pixels below what is above them.
constexpr int kWordsGap = 6;

QFont bubbleFont(double px, int weight = QFont::Normal)
{
    QFont font;
    font.setPixelSize(qRound(px));
    font.setWeight(QFont::Weight(weight));
    return font;
}

// Scales the alpha the colour already has instead of replacing it: an alpha of 0.5 with opacity
// 0.4 gives 0.2.
QColor faded(QRgb colour, double opacity)
{
    QColor c = QColor::fromRgba(colour);
    c.setAlphaF(c.alphaF() * opacity);
    return c;
}

// How many lines the text takes in a width, and where its first `lines` lines end.
struct FoldMeasure {
    int lines = 0;
    // Index just past the last character of that line; stays 0 when the text has fewer lines than
    // asked for.
    int foldEnd = 0;
};

// Breaks the text into lines without painting it and runs to the end, so the count covers the
// whole text. For a text of six lines and lines = 4 it returns lines = 6 and the index where the
// fourth line ends.
FoldMeasure measureFold(const QString &text, const QFont &font, int width, int lines)
{
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    FoldMeasure measure;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // The width has to be set before the next createLine, because it decides where this line
        // ends and the next one starts.
        line.setLineWidth(width);
        ++measure.lines;
        if (measure.lines == lines)
            measure.foldEnd = line.textStart() + line.textLength();
    }
    layout.endLayout();
    return measure;
}

// The find's words in a text, as the message text lights them.
QList<QTextLayout::FormatRange> litFormats(const QString &text, const FindHighlight &highlight)
{
    QList<QTextLayout::FormatRange> formats;
    // The ranges index into this very string, so the caller must lay out the same text it passed
    // in here.
    for (const auto &[start, length] : highlights(text, highlight.words())) {
        QTextLayout::FormatRange range;
        range.start = start;
        range.length = length;
        range.format = highlightFormat(highlight.current(), DozPalette::current());
        formats.append(range);
    }
    return formats;
}

// The text as rich text with the find's words lit; empty when none is found in it.
QString litHtml(const QString &text, const std::optional<FindHighlight> &highlight)
{
    if (!highlight)
        return {};
    // An empty result tells the caller to leave its label as plain text, so a text without a match
    // pays nothing for rich text.
    const HighlightRanges ranges = highlights(text, highlight->words());
    if (ranges.isEmpty())
        return {};
    const QString style = QStringLiteral("font-weight:700;color:%1;%2")
                              .arg(QColor::fromRgba(DozPalette::current().teal).name(),
                                   highlight->current() ? QStringLiteral("text-decoration:underline;") : QString());
    QString html;
    // End of the part copied so far; this needs ranges in rising order without overlap. With "xin
    // chào" and a range of 4, 4 the loop copies "xin ", wraps "chào" and leaves at = 8, so the
    // tail is empty.
    int at = 0;
    for (const auto &[start, length] : ranges) {
        // Escaped piece by piece: escaping the whole text first would lengthen it and shift the
        // positions the ranges point to.
        html += text.mid(at, start - at).toHtmlEscaped();
        html += QStringLiteral("<span style=\"%1\">").arg(style) + text.mid(start, length).toHtmlEscaped()
                + QStringLiteral("</span>");
        at = start + length;
    }
    html += text.mid(at).toHtmlEscaped();
    // Rich text treats a newline as a space, so line breaks need their own tag. The markup added
    // above holds no newline, so this touches just the text's own.
    html.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    return html;
}

// The parent owns the label. Plain format makes a transcript with angle brackets appear as
// written, and the accessible name is set apart from the text so that it stays plain if the label
// later turns to rich text.
QLabel *wordsLabel(QWidget *parent, const QString &key, const QString &text, const QFont &font, QColor colour)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(key);
    label->setAccessibleName(text);
    label->setFont(font);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
    return label;
}

} // namespace

VoiceBubbleLinks VoiceBubbleLinks::linksOf(AppState &state, qint64 chatId)
{
    VoiceBubbleLinks links;
    // The player, the editing signal and the drafts are those of the state's voice part, so
    // bubbles built from the same state share them. That is how opening an edit in one bubble
    // reaches the others.
    links.player = &state.voice().voicePlayer();
    // The callbacks may be kept longer than the state lives; each tests this pointer first and
    // does nothing, or returns null, once the state is gone.
    QPointer<AppState> guarded(&state);
    // The message comes in by value because a coroutine's parameters live in its own frame: the
    // request can go on after the caller's copy has gone.
    links.retryTranscript = [guarded](ChatMessage message) -> QCoro::Task<> {
        if (guarded)
            co_await guarded->voice().retryTranscript(std::move(message));
    };
    links.editing = &state.voice().transcriptEditing;
    links.drafts = &state.voice().transcriptDrafts;
    links.editTranscript = [guarded](ChatMessage message, QString text) -> QCoro::Task<> {
        if (guarded)
            co_await guarded->voice().editTranscript(std::move(message), std::move(text));
    };
    links.outboxFor = [guarded](const ChatMessage &message) -> std::shared_ptr<const OutboxEntry> {
        return guarded ? guarded->voice().outboxFor(message) : nullptr;
    };
    links.retryVoice = [guarded](const ChatMessage &message) {
        if (guarded)
            detach(guarded->voice().retryVoice(message), "voice: retry");
    };
    links.discardVoice = [guarded](const ChatMessage &message) -> std::shared_ptr<const OutboxEntry> {
        return guarded ? guarded->voice().discardVoice(message) : nullptr;
    };
    links.undoDiscardVoice = [guarded](std::shared_ptr<const OutboxEntry> entry) {
        if (guarded)
            detach(guarded->voice().undoDiscardVoice(std::move(entry)), "voice: undo discard");
    };
    // Worked out once, when the links are made; a bubble keeps this answer even if the preference
    // changes later. Transcript chips and retry links appear just where speech-to-text is on and
    // the chat is neither a group nor a person.
    links.transcriptControls = state.preferences().sttOn() && !isGroupChat(chatId) && !state.api->isPerson(chatId);
    return links;
}

// The width is capped at 300: 420 gives 300, while 240 stays 240. The height follows from the
// content in _layout.
VoiceBubble::VoiceBubble(VoiceBubbleLinks links, ChatMessage message, bool mine, int width, QWidget *parent)
    : QWidget(parent), _links(std::move(links)), _message(std::move(message)), _mine(mine), _width(std::min(width, 300))
{
    setObjectName(QStringLiteral("voice-%1-%2").arg(_message.botId).arg(_message.id));
    // Without tracking, move events arrive just while a button is held, which lets mouseMoveEvent
    // treat a move as a drag.
    setMouseTracking(false);
    _followPlayer();
    if (_links.editing)
        connect(_links.editing, &ValueSignal::changed, this, [this] { _followEditing(); });
    // Opens the editor at once if this message is already the one being edited, so a bubble built
    // anew in the middle of an edit picks it up again.
    _followEditing();
    _layout();
}

// The flag is shared with running coroutines, which keep their own reference. It therefore
// outlives the widget and tells a request that comes back late that the members are gone.
VoiceBubble::~VoiceBubble()
{
    *_alive = false;
}

// Names a message both in the editing signal and in the drafts: bot 7 and message 42 give "7:42".
// The bot id is part of it because the message id alone need not be unique across chats.
QString VoiceBubble::editKey(const ChatMessage &message)
{
    return QStringLiteral("%1:%2").arg(message.botId).arg(message.id);
}

// Takes a newer state of the message. With the editor open, the typed text stays as it is and the
// user is told if the transcript underneath has changed.
void VoiceBubble::setMessage(ChatMessage message)
{
    _message = std::move(message);
    if (_editField && _transcriptText() != _seenText) {
        // Remembered at once, so a later update carrying the same transcript gives no second
        // notice.
        _seenText = _transcriptText();
        // The echo of this editor's own save is no news.
        if (!(_saving && _seenText.trimmed() == *_saving))
            QMetaObject::invokeMethod(
                this, [this] { toast(this, doz::tr("Chữ đã đổi ở thiết bị khác")); }, Qt::QueuedConnection);
    }
    _layout();
    update();
}

bool VoiceBubble::_isAudio() const
{
    return _message.file && _message.file->kind == QLatin1String("audio");
}

// True when the player holds this very message, playing or paused. It is false without a player,
// so code that has seen true may use _links.player without a further check.
bool VoiceBubble::_current() const
{
    if (!_links.player || !_links.player->current())
        return false;
    return Playable::of(_message).same(&*_links.player->current());
}

// Length in milliseconds. The player counts in microseconds, so 12 500 000 becomes 12 500. Its own
// figure wins once it has one; before that the length stored with the message is used, and 0 means
// the length is not known.
qint64 VoiceBubble::_totalMs() const
{
    if (_current() && _links.player->duration().count() > 0)
        return _links.player->duration().count() / 1000;
    return _message.file && _message.file->voice ? _message.file->voice->durationMs : 0;
}

// Share already played, from 0 to 1. A message that is not current uses the place the player
// remembers for it, so its wave still shows progress. 3 000 000 microseconds of 12 000 ms give
// 3000 / 12000 = 0.25.
double VoiceBubble::_played() const
{
    // An unknown length ends here, which also avoids a division by zero below. The clamp covers a
    // position beyond the length, since the two may come from different sources.
    const qint64 total = _totalMs();
    if (total < 1 || !_links.player)
        return 0;
    const qint64 at = _current() ? _links.player->position().count() / 1000
                                 : _links.player->placeOf(Playable::of(_message)).count() / 1000;
    return std::clamp(double(at) / double(total), 0.0, 1.0);
}

// Shows the whole length at rest, or a dash when it is unknown, and the time left while this
// message is current: 65 000 ms in total at position 20 000 000 microseconds leaves 45 000 ms.
QString VoiceBubble::timeText() const
{
    const bool known = _message.file && _message.file->voice;
    if (!_current())
        return known ? formatVoiceDuration(_message.file->voice->durationMs) : QStringLiteral("—");
    const qint64 remaining = _totalMs() - _links.player->position().count() / 1000;
    // Without the floor, a position past the length or a length still at 0 would give a negative
    // time.
    return formatVoiceDuration(std::max<qint64>(0, remaining));
}

QString VoiceBubble::rateText() const
{
    return _current() ? VoicePlayer::rateLabel(_links.player->rate()) : QString();
}

void VoiceBubble::_followPlayer()
{
    VoicePlayer *player = _links.player;
    if (!player)
        return;
    // The whole main row follows who is current and whether it plays; the time and the painters
    // follow the position only while this message is the current one.
    auto mainRow = [this] {
        // A full layout is needed because becoming current adds the rate chip and changes the time
        // text, and a new rate changes the chip's width.
        _layout();
        _repaintRow(QRect(0, 0, _width, _mainHeight));
    };
    connect(player, &VoicePlayer::currentChanged, this, mainRow);
    // Play and pause move no rectangle; just the circle's picture and its accessible name change,
    // so a layout can be left out.
    connect(player, &VoicePlayer::playingChanged, this, [this] {
        _placeNodes();
        _repaintRow(partRect(QStringLiteral("voice-play-")));
    });
    connect(player, &VoicePlayer::rateChanged, this, mainRow);
    // Runs on position updates, so it repaints without a layout. The circle is left out of the
    // rectangle because it does not depend on the position.
    auto progress = [this] {
        if (!_current())
            return;
        _repaintRow(QRect(kPlaySize + kBubbleGap, 0, _width - kPlaySize - kBubbleGap, _mainHeight));
    };
    connect(player, &VoicePlayer::positionChanged, this, progress);
    connect(player, &VoicePlayer::durationChanged, this, progress);
}

// Repaints a part and tells listeners which one, in the bubble's own coordinates. partRect returns
// an empty rectangle for a part that is not there, and then nothing is repainted or emitted.
void VoiceBubble::_repaintRow(QRect rect)
{
    if (rect.isEmpty())
        return;
    update(rect);
    emit rowRepainted(rect);
}

// Works from top to bottom: the painted parts first, then the unsent row, then the editor or the
// words, each placed under the height reached so far. Keys in _parts end in the message id, so
// this has to run again whenever the message is replaced.
void VoiceBubble::_layout()
{
    const QString id = QString::number(_message.id);
    _parts.clear();
    const int column = kPlaySize + kBubbleGap;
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
        // With a performer the time starts at 19 + 17 + 12 + 4 = 52, without one at 19 + 12 + 4 =
        // 35.
        timeTop = y + kBarHeight + 4;
    } else {
        _parts.insert(QStringLiteral("voice-wave-") + id, QRect(column, 0, columnWidth, kWaveHeight));
    }
    const QFont timeFont = bubbleFont(12);
    const QFontMetrics timeMetrics(timeFont);
    // The widest text the row counts through, so the chip does not move while the time counts down.
    const int timeWidth = timeMetrics.horizontalAdvance(timeText()) + 2;
    QRect time(column, timeTop, timeWidth, kTimeHeight);
    _parts.insert(QStringLiteral("voice-time-") + id, time);
    // QRect::right() is the last pixel inside, so one more is the first free one: left 50 and
    // width 30 give right 79 and x = 80. From here x marks the end of what the row already holds.
    int x = time.right() + 1;
    if (Playable::of(_message).unheard()) {
        _parts.insert(QStringLiteral("voice-dot-") + id, QRect(x + 5, timeTop + 5, 6, 6));
        // The gap of 5 plus the dot's width of 6.
        x += 11;
    }
    if (_current()) {
        const QFontMetrics chip(bubbleFont(11, QFont::Bold));
        // The 12 extra pixels are the padding, 6 on each side of the centred label.
        const int w = chip.horizontalAdvance(rateText()) + 12;
        _parts.insert(QStringLiteral("voice-rate-") + id, QRect(x + 6, timeTop, w, kTimeHeight));
        x += 6 + w;
    }
    const Transcript transcript = _message.file && _message.file->voice ? _message.file->voice->transcript
                                                                        : Transcript::off();
    // The chip asks for a first transcript, so it needs a voice message that has been sent and
    // whose transcript is still off. Other states get their own rows from _buildWords.
    if (!_isAudio() && _links.transcriptControls && transcript.status == QLatin1String("off") && !_message.pending) {
        const QFontMetrics chip(bubbleFont(11, QFont::Bold));
        // 12 for padding and 14 for the arrow that paintEvent draws before the word. This is the
        // last part of the row, so x is not moved on.
        const int w = chip.horizontalAdvance(doz::tr("Chữ")) + 12 + 14;
        _parts.insert(QStringLiteral("voice-totext-") + id, QRect(x + 6, timeTop, w, kTimeHeight));
    }
    // The circle sets the height unless the text column is taller: an audio head ends at 35 + 16 =
    // 51 without a performer and at 52 + 16 = 68 with one.
    _mainHeight = std::max(kPlaySize, timeTop + kTimeHeight);
    _placeNodes();
    _buildUnsent();
    _buildWords();
    _height = _mainHeight;
    if (_unsent) {
        _unsent->setGeometry(0, _height + 4, _width, _unsent->sizeHint().height());
        // bottom() is the last pixel inside, hence the one added: top 72 and height 20 give bottom
        // 91 and a height of 92.
        _height = _unsent->geometry().bottom() + 1;
    }
    const int wordsTop = _height + 2 * kWordsGap + 1;
    // The editor takes the place of the words; _buildWords builds none while it is open.
    if (_editor) {
        _editor->setGeometry(0, wordsTop, _width, _editor->sizeHint().height());
        _height = _editor->geometry().bottom() + 1;
    } else if (_words) {
        _words->setGeometry(0, wordsTop, _width, _words->sizeHint().height());
        _height = _words->geometry().bottom() + 1;
    }
    setFixedSize(_width, _height);
}

// Builds the transcript's rows under the main row, or none. _layout calls it often, so it first
// compares a stamp of its inputs with that of the rows it has and keeps them when equal. This also
// keeps a text selection alive while the player changes state.
void VoiceBubble::_buildWords()
{
    const Transcript transcript = _message.file && _message.file->voice ? _message.file->voice->transcript
                                                                        : Transcript::off();
    const QString stamp = transcript.status + QChar(0) + transcript.text + QChar(_expanded ? '1' : '0')
                          + QChar(_links.transcriptControls ? '1' : '0') + QChar(_busy ? '1' : '0')
                          + (_highlight ? _highlight->words().join(QChar(1)) + QChar(_highlight->current() ? '+' : '-')
                                        : QString());
    if (_words && _words->property("stamp").toString() == stamp)
        return;
    // Deleted on the spot, together with the links inside. A click on such a link must therefore
    // get here through a queued call, as eventFilter arranges it.
    delete _words;
    _words = nullptr;
    const QStringList shown = {QStringLiteral("pending"), QStringLiteral("ok"), QStringLiteral("failed"),
                               QStringLiteral("empty")};
    // An audio file, an open editor and a status outside the list, such as off, leave _words null,
    // and then _layout adds no space for words.
    if (_isAudio() || _editor || !shown.contains(transcript.status))
        return;
    const DozPalette &palette = DozPalette::current();
    const QColor text = QColor::fromRgba(_mine ? palette.mineText : palette.text);
    const QColor muted = QColor::fromRgba(_mine ? palette.mineMuted : palette.muted);
    const QString id = QString::number(_message.id);
    auto *words = new QWidget(this);
    words->setObjectName(QStringLiteral("voice-words-") + id);
    words->setProperty("stamp", stamp);
    auto *column = new QVBoxLayout(words);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    const QFont wordsFont = bubbleFont(14.5);
    const QString trimmed = transcript.text.trimmed();
    // The find's words lit: the label shows rich text then (its accessible name stays the plain text).
    const auto lightUp = [this](QLabel *label, const QString &shown) {
        const QString html = litHtml(shown, _highlight);
        if (html.isEmpty())
            return;
        label->setTextFormat(Qt::RichText);
        label->setText(html);
    };
    if (transcript.status == QLatin1String("pending")) {
        column->addWidget(wordsLabel(words, QStringLiteral("voice-pending-") + id,
                                     QStringLiteral("• • •  ") + doz::tr("Đang chuyển chữ…"), bubbleFont(13.5), muted));
    } else if (transcript.status == QLatin1String("ok") && !trimmed.isEmpty()) {
        // Measured with the same font and width as the label gets; the answer decides between the
        // folded and the whole text.
        const FoldMeasure measure = measureFold(trimmed, wordsFont, _width, kFoldLines);
        if (measure.lines > kFoldLines && !_expanded) {
            // Four lines with an ellipsis; the whole text only after "Xem thêm".
            QString head = trimmed.left(measure.foldEnd).trimmed();
            const QFontMetrics metrics(wordsFont);
            // Two characters make way for the ellipsis, so the last line does not spill over: a
            // head of 120 characters becomes 118 plus the sign. The max keeps the count from going
            // below zero for a very short head.
            head = head.left(std::max(0, int(head.size()) - 2)) + QStringLiteral("…");
            QLabel *folded = wordsLabel(words, QStringLiteral("voice-words-text-") + id, head, wordsFont, text);
            lightUp(folded, head);
            // Lit words are bold and so may run wider than the measured text; the cap holds the
            // label to the fold height even if it wraps once more.
            folded->setMaximumHeight(metrics.lineSpacing() * kFoldLines + 2);
            column->addWidget(folded);
            QLabel *more = wordsLabel(words, QStringLiteral("voice-more-") + id, doz::tr("Xem thêm"),
                                      bubbleFont(13, QFont::DemiBold),
                                      QColor::fromRgba(_mine ? palette.mineText : palette.tealText));
            more->setCursor(Qt::PointingHandCursor);
            // A QLabel has no click signal. eventFilter recognises the link by its object name, so
            // the key here and the one there must stay the same.
            more->installEventFilter(this);
            column->addWidget(more);
        } else {
            QLabel *whole = wordsLabel(words, QStringLiteral("voice-text-") + id, trimmed, wordsFont, text);
            lightUp(whole, trimmed);
            whole->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
            // A right click opens the message's menu around it, not a copy menu of its own.
            whole->setContextMenuPolicy(Qt::NoContextMenu);
            whole->installEventFilter(this);
            column->addWidget(whole);
        }
        if (transcript.edited)
            column->addWidget(
                wordsLabel(words, QStringLiteral("voice-edited-") + id, doz::tr("đã sửa"), bubbleFont(11.5), muted));
    } else {
        // Reached with failed, with empty, and with ok when the text is blank after trimming; the
        // last two share one sentence.
        const QString reason = transcript.status == QLatin1String("failed") ? doz::tr("Chưa chuyển được")
                                                                            : doz::tr("Không nghe ra tiếng nói");
        auto *row = new QWidget(words);
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(0);
        line->addWidget(wordsLabel(row, QStringLiteral("voice-fail-") + id, reason, bubbleFont(13.5), muted));
        if (_links.transcriptControls) {
            line->addWidget(wordsLabel(row, QString(), QStringLiteral(" · "), bubbleFont(13.5), muted));
            QLabel *retry = wordsLabel(row, QStringLiteral("voice-retry-") + id, doz::tr("Thử lại"),
                                       bubbleFont(13.5, QFont::DemiBold), text);
            QFont underlined = retry->font();
            underlined.setUnderline(true);
            retry->setFont(underlined);
            retry->setCursor(Qt::PointingHandCursor);
            // _busy is part of the stamp, so these rows are built anew when a request starts and
            // again when it ends, which turns the link off and on.
            retry->setEnabled(!_busy);
            retry->installEventFilter(this);
            line->addWidget(retry);
        }
        line->addStretch(1);
        column->addWidget(row);
    }
    // Wrapped labels get their height from the width, so it must be fixed before _layout reads the
    // size hint.
    words->setFixedWidth(_width);
    // A child created after its parent is already visible stays hidden until it is shown.
    words->show();
    _words = words;
}

// Keeps one empty child widget over each painted part. The parts are drawn by the bubble and would
// otherwise have no object name, geometry or accessible name of their own. Tooltips read their
// text from here too.
void VoiceBubble::_placeNodes()
{
    const QString id = QString::number(_message.id);
    const bool playing = _current() && _links.player->playing();
    auto nameOf = [&](const QString &key) -> QString {
        if (key.startsWith(QLatin1String("voice-play-")))
            return playing ? doz::tr("Tạm dừng") : doz::tr("Phát");
        if (key.startsWith(QLatin1String("voice-time-")))
            return timeText();
        if (key.startsWith(QLatin1String("voice-rate-")))
            return doz::tr("Tốc độ phát") + QStringLiteral(" ") + rateText();
        if (key.startsWith(QLatin1String("voice-totext-")))
            return doz::tr("Chuyển thành chữ");
        if (key.startsWith(QLatin1String("voice-title-")))
            return _title();
        if (key.startsWith(QLatin1String("voice-performer-")))
            return _performer();
        // The wave, the bar and the unheard dot get an empty name.
        return {};
    };
    // Drops nodes whose part has gone, for example the rate chip once another message becomes
    // current. erase returns the next entry, so the iterator moves forward in just one of the two
    // branches.
    for (auto it = _nodes.begin(); it != _nodes.end();) {
        if (_parts.contains(it.key())) {
            ++it;
            continue;
        }
        delete it.value();
        it = _nodes.erase(it);
    }
    for (auto it = _parts.cbegin(); it != _parts.cend(); ++it) {
        // A reference to the map's slot: a new key starts as null, and filling node below stores
        // the widget in the map.
        QWidget *&node = _nodes[it.key()];
        if (!node) {
            node = new QWidget(this);
            node->setObjectName(it.key());
            // Lets presses fall through to the bubble, whose mouse handlers work on _parts.
            node->setAttribute(Qt::WA_TransparentForMouseEvents);
            node->setFocusPolicy(Qt::NoFocus);
            node->show();
        }
        node->setGeometry(it.value());
        node->setAccessibleName(nameOf(it.key()));
    }
}

// Shows the row with resend and discard for a message whose sending has failed. The outbox is
// asked just for pending messages, and an entry in another state, such as one still being sent,
// yields no row.
void VoiceBubble::_buildUnsent()
{
    const std::shared_ptr<const OutboxEntry> entry = _message.pending && _links.outboxFor ? _links.outboxFor(_message)
                                                                                          : nullptr;
    const bool shows = entry && entry->state == OutboxState::failed;
    const QString problem = shows ? voiceOutboxProblem(*entry) : QString();
    // The same problem keeps the existing row, so a layout in the middle of a click does not
    // destroy the button being pressed.
    if (_unsent && shows && _unsent->property("problem").toString() == problem)
        return;
    delete _unsent;
    _unsent = nullptr;
    if (!shows)
        return;
    const DozPalette &palette = DozPalette::current();
    const QColor muted = QColor::fromRgba(_mine ? palette.mineMuted : palette.muted);
    const QColor text = QColor::fromRgba(_mine ? palette.mineText : palette.text);
    const QString id = QString::number(_message.id);
    auto *row = new QWidget(this);
    row->setObjectName(QStringLiteral("voice-unsent-") + id);
    row->setProperty("problem", problem);
    auto *line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(0);
    line->addWidget(wordsLabel(row, QString(), QStringLiteral("⚠ "), bubbleFont(15), QColor::fromRgba(palette.rose)));
    line->addWidget(wordsLabel(row, QString(), problem + QStringLiteral(" · "), bubbleFont(13.5), muted));
    auto link = [&](const QString &key, const QString &label, void (VoiceBubble::*action)()) {
        auto *button = new QPushButton(label, row);
        button->setObjectName(key + id);
        button->setFlat(true);
        button->setCursor(Qt::PointingHandCursor);
        QFont font = bubbleFont(13.5, QFont::DemiBold);
        font.setUnderline(true);
        button->setFont(font);
        button->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; color: %1; }").arg(text.name()));
        // Queued because the action may end in a layout that deletes this row, and with it the
        // button whose signal is still being handled.
        connect(button, &QPushButton::clicked, this, action, Qt::QueuedConnection);
        line->addWidget(button);
    };
    link(QStringLiteral("voice-resend-"), doz::tr("Gửi lại"), &VoiceBubble::resend);
    line->addWidget(wordsLabel(row, QString(), QStringLiteral(" · "), bubbleFont(13.5), muted));
    link(QStringLiteral("voice-discard-"), doz::tr("Xoá"), &VoiceBubble::discard);
    line->addStretch(1);
    row->setFixedWidth(_width);
    row->show();
    _unsent = row;
}

void VoiceBubble::resend()
{
    if (_links.retryVoice)
        _links.retryVoice(_message);
}

// Removes the unsent message and offers an undo. A null entry means nothing was discarded, and
// then there is no toast.
void VoiceBubble::discard()
{
    if (!_links.discardVoice)
        return;
    const std::shared_ptr<const OutboxEntry> entry = _links.discardVoice(_message);
    if (!entry)
        return;
    auto undo = _links.undoDiscardVoice;
    // Holds copies of the callback and the entry but not the bubble, since discarding may remove
    // the bubble while the toast is still up.
    undoToast(this, doz::tr("Đã xoá tin thoại chưa gửi"), [undo, entry] {
        if (undo)
            undo(entry);
    });
}

QString VoiceBubble::_title() const
{
    if (!_message.file)
        return {};
    const QString title = _message.file->voice ? _message.file->voice->title : QString();
    // Audio without a title of its own goes by its file name.
    return title.isEmpty() ? _message.file->name : title;
}

QString VoiceBubble::_performer() const
{
    return _message.file && _message.file->voice ? _message.file->voice->performer : QString();
}

void VoiceBubble::setHighlight(std::optional<FindHighlight> highlight)
{
    // An unchanged highlight stops here, so repeated calls from the find bar cost no layout.
    if (highlight == _highlight)
        return;
    _highlight = std::move(highlight);
    // The highlight is part of the stamp in _buildWords, so this rebuilds the transcript label;
    // the repaint after it lights the painted title and performer.
    _layout();
    update();
}

// Paints one line, cut with an ellipsis where it is too wide. The find's words are searched in the
// shortened text, so the ranges fit what is drawn, and a word lost behind the ellipsis is not lit.
void VoiceBubble::_paintLine(QPainter &painter, const QRect &box, const QString &text, const QFont &font,
                             QColor colour) const
{
    if (box.isEmpty())
        return;
    const QString shown = QFontMetrics(font).elidedText(text, Qt::ElideRight, box.width());
    QTextLayout layout(shown, font);
    // The find bar's words lit, as in the message text.
    if (_highlight)
        layout.setFormats(litFormats(shown, *_highlight));
    layout.beginLayout();
    QTextLine line = layout.createLine();
    if (line.isValid())
        line.setLineWidth(box.width() + 1); // elided to fit: one line
    layout.endLayout();
    painter.save();
    painter.setPen(colour);
    const qreal top = box.top() + (box.height() - (line.isValid() ? line.height() : 0)) / 2;
    layout.draw(&painter, QPointF(box.left(), top));
    painter.restore();
}

QString VoiceBubble::_transcriptText() const
{
    return _message.file && _message.file->voice ? _message.file->voice->transcript.text : QString();
}

// Opens or closes the editor to match the shared signal. Its value names one message, so when
// another bubble takes over the edit, this one closes.
void VoiceBubble::_followEditing()
{
    const bool mine = _links.editing && _links.editing->value() == editKey(_message);
    if (mine && !_editField)
        _openEditor();
    else if (!mine && _editField)
        _dropEditor();
}

// Replaces the words by a text field with cancel and save. A draft wins over the transcript as the
// starting text, and without a draft a transcript whose status is not ok starts blank.
void VoiceBubble::_openEditor()
{
    const QString key = editKey(_message);
    // The transcript as the user sees it on opening; setMessage compares later versions with it.
    _seenText = _transcriptText();
    const bool ok = _message.file && _message.file->voice
                    && _message.file->voice->transcript.status == QLatin1String("ok");
    QString start = ok ? _seenText : QString();
    if (_links.drafts && _links.drafts->contains(key))
        start = _links.drafts->value(key);
    delete _words;
    _words = nullptr;
    _editor = new QWidget(this);
    auto *column = new QVBoxLayout(_editor);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    AppTextFieldSettings settings;
    settings.fieldKey = QStringLiteral("voice-edit-field");
    settings.decoration.hint = doz::tr("Chữ của tin thoại");
    settings.maxLines = 8;
    settings.minLines = 1;
    settings.autofocus = true;
    settings.initialText = start;
    _editField = new AppTextField(settings, _editor);
    // Keeps what is typed in the shared drafts, so a bubble rebuilt during the edit opens with it
    // again. The test on the signal stops a late change from bringing back a draft after the edit
    // has moved elsewhere.
    connect(_editField, &AppTextField::textChanged, this, [this, key](const QString &text) {
        if (_links.editing && _links.drafts && _links.editing->value() == key)
            _links.drafts->insert(key, text);
    });
    column->addWidget(_editField);
    auto *buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto *cancel = new QPushButton(doz::tr("Huỷ"), _editor);
    cancel->setObjectName(QStringLiteral("voice-edit-cancel"));
    cancel->setFlat(true);
    connect(cancel, &QPushButton::clicked, this, [this] { cancelEdit(); });
    auto *save = new QPushButton(doz::tr("Lưu"), _editor);
    save->setObjectName(QStringLiteral("voice-edit-save"));
    save->setFlat(true);
    QFont bold = save->font();
    bold.setBold(true);
    save->setFont(bold);
    connect(save, &QPushButton::clicked, this, [this] { saveEdit(); });
    buttons->addWidget(cancel);
    buttons->addWidget(save);
    column->addLayout(buttons);
    _editor->setFixedWidth(_width);
    _editor->show();
    _layout();
    update();
}

// Closes the editor and forgets its draft. The pointers are cleared before the layout, so
// _buildWords sees no editor and puts the words back.
void VoiceBubble::_dropEditor()
{
    if (_links.drafts)
        _links.drafts->remove(editKey(_message));
    _saving.reset();
    _editField = nullptr;
    // Later: a button of the editor may be what asked for this.
    if (_editor)
        _editor->deleteLater();
    _editor = nullptr;
    _layout();
    update();
}

void VoiceBubble::cancelEdit()
{
    if (!_editField)
        return;
    // Clearing the signal may already close the editor through _followEditing, hence the second
    // test of _editField. That test also covers a bubble without an editing signal, where nothing
    // else would close it.
    if (_links.editing && _links.editing->value() == editKey(_message))
        _links.editing->setValue(std::nullopt);
    if (_editField)
        _dropEditor();
}

void VoiceBubble::saveEdit()
{
    detach(_save(), "voice transcript save");
}

// Sends the edited transcript. On success the editor closes; on failure it is enabled again with
// the typed text still in it, so the user can try once more.
QCoro::Task<> VoiceBubble::_save()
{
    // _saving is set for as long as a request runs, so a second press on save does nothing.
    if (!_editField || _saving)
        co_return;
    const QString text = _editField->text().trimmed();
    if (text.isEmpty()) {
        toast(this, doz::tr("Chữ trống, chưa lưu."));
        co_return;
    }
    const bool ok = _message.file && _message.file->voice
                    && _message.file->voice->transcript.status == QLatin1String("ok");
    // Nothing to send: "xin chào " against "xin chào" is equal once trimmed, and the editor just
    // closes. For a transcript that is not ok there is nothing to compare with, so its text is
    // sent.
    if ((ok && text == _transcriptText().trimmed()) || !_links.editTranscript) {
        cancelEdit();
        co_return;
    }
    const std::shared_ptr<bool> alive = _alive;
    // Set before the request, because the saved text may come back through setMessage while it
    // still runs, and this is how it is recognised there.
    _saving = text;
    _editor->setEnabled(false);
    QPointer<VoiceBubble> self(this);
    // Holds an error that is not an ApiException until the editor is usable again; it is then
    // thrown on to detach.
    std::exception_ptr other;
    bool saved = false;
    try {
        co_await _links.editTranscript(_message, text);
        saved = true;
    } catch (const ApiException &error) {
        if (*alive)
            toast(self, error.message);
    } catch (...) {
        other = std::current_exception();
    }
    // The bubble may have been deleted during the wait, so the members are touched just while the
    // flag still holds.
    if (*alive) {
        _saving.reset();
        // The edit may have been closed while the request ran, which leaves _editor null.
        if (_editor)
            _editor->setEnabled(true);
        if (saved)
            cancelEdit();
    }
    if (other)
        std::rethrow_exception(other);
}

// The prefix must include its last hyphen, as the id is added right after it. An absent part gives
// an empty rectangle, which painting and hit tests take as not shown.
QRect VoiceBubble::partRect(const QString &prefix) const
{
    return _parts.value(prefix + QString::number(_message.id));
}

QString VoiceBubble::partAt(QPoint point) const
{
    for (auto it = _parts.cbegin(); it != _parts.cend(); ++it) {
        if (it.value().contains(point))
            return it.key();
    }
    return {};
}

QSize VoiceBubble::sizeHint() const
{
    return QSize(_width, _height);
}

// Paints from the rectangles of the last _layout and moves nothing itself. Whether an optional
// part is shown was decided there: here an empty rectangle means skip it.
void VoiceBubble::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const DozPalette &palette = DozPalette::current();
    const QColor accent = QColor::fromRgba(palette.teal);
    const QRgb secondary = _mine ? palette.mineMuted : palette.muted;
    const bool current = _current();
    const bool playing = current && _links.player->playing();

    // The play circle: pause while this message plays, else play.
    const QRect play = partRect(QStringLiteral("voice-play-"));
    painter.setPen(Qt::NoPen);
    painter.setBrush(accent);
    painter.drawEllipse(play);
    painter.setBrush(QColor::fromRgba(palette.onTeal));
    const QPointF centre = QRectF(play).center();
    if (playing) {
        // Two bars 5 wide, from -7 to -2 and from +2 to +7 around the centre.
        painter.drawRoundedRect(QRectF(centre.x() - 7, centre.y() - 8, 5, 16), 1.5, 1.5);
        painter.drawRoundedRect(QRectF(centre.x() + 2, centre.y() - 8, 5, 16), 1.5, 1.5);
    } else {
        QPainterPath triangle;
        // The corners reach from -5 to +9, shifted right on purpose: their mean is (-5 + 9 - 5) /
        // 3, about -0.3, which puts the triangle's weight at the circle's centre.
        triangle.moveTo(centre.x() - 5, centre.y() - 9);
        triangle.lineTo(centre.x() + 9, centre.y());
        triangle.lineTo(centre.x() - 5, centre.y() + 9);
        triangle.closeSubpath();
        painter.drawPath(triangle);
    }

    const double played = _played();
    if (_isAudio()) {
        const QColor text = QColor::fromRgba(_mine ? palette.mineText : palette.text);
        _paintLine(painter, partRect(QStringLiteral("voice-title-")), _title(), bubbleFont(14, QFont::DemiBold), text);
        if (const QRect performer = partRect(QStringLiteral("voice-performer-")); !performer.isEmpty())
            _paintLine(painter, performer, _performer(), bubbleFont(12.5), QColor::fromRgba(secondary));
        painter.setPen(Qt::NoPen);
        const QRectF bar = partRect(QStringLiteral("voice-bar-"));
        // A track 3 high in the middle of the bar's box: in a box of 12 it runs from 4.5 to 7.5.
        // The box is taller than the track so that it is easier to hit.
        const QRectF track(bar.left(), bar.center().y() - 1.5, bar.width(), 3);
        painter.setBrush(faded(secondary, 0.4));
        painter.drawRoundedRect(track, 1.5, 1.5);
        if (played > 0) {
            painter.setBrush(accent);
            painter.drawRoundedRect(QRectF(track.left(), track.top(), track.width() * played, 3), 1.5, 1.5);
        }
    } else {
        const QList<int> levels = _message.file && _message.file->voice ? _message.file->voice->waveform : QList<int>();
        // The painter asks for its progress through a function. It is built for this one paint, so
        // the function just returns the value read above.
        const WaveformPainter wave(waveColumnLevels(levels),
                                   std::make_shared<const std::function<double()>>([played] { return played; }), accent,
                                   faded(_mine ? palette.mineText : secondary, 0.4));
        wave.paint(painter, partRect(QStringLiteral("voice-wave-")));
    }

    painter.setPen(QColor::fromRgba(secondary));
    QFont timeFont = bubbleFont(12);
    painter.setFont(timeFont);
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
        painter.setFont(bubbleFont(11, QFont::Bold));
        painter.drawText(chip, Qt::AlignCenter, rateText());
    }
    if (const QRect chip = partRect(QStringLiteral("voice-totext-")); !chip.isEmpty()) {
        painter.setPen(QPen(faded(secondary, _busy ? 0.3 : 0.6), 1));
        painter.setBrush(Qt::NoBrush);
        // The inset of half a pixel keeps the one-pixel outline on whole pixels inside the chip.
        painter.drawRoundedRect(QRectF(chip).adjusted(0.5, 0.5, -0.5, -0.5), 7, 7);
        painter.setPen(QColor::fromRgba(secondary));
        painter.setFont(bubbleFont(11, QFont::Bold));
        painter.drawText(chip.adjusted(4, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("→"));
        // The word is centred in what remains after the 14 pixels that _layout added for the
        // arrow.
        painter.drawText(chip.adjusted(14, 0, 0, 0), Qt::AlignCenter, doz::tr("Chữ"));
    }
    if (_words || _editor) {
        painter.setPen(QPen(QColor::fromRgba(palette.line), 1));
        // Counts back from the rows over the gap of 6 and the line itself, which leaves 6 free
        // pixels on both sides of the line.
        const int y = (_words ? _words : _editor)->geometry().top() - kWordsGap - 1;
        painter.drawLine(0, y, _width, y);
    }
}

bool VoiceBubble::event(QEvent *event)
{
    if (event->type() == QEvent::ToolTip) {
        // The painted parts carry their tooltips through their accessible nodes.
        auto *help = static_cast<QHelpEvent *>(event);
        const QString key = partAt(help->pos());
        const QString id = QString::number(_message.id);
        QString tip;
        if (key == QStringLiteral("voice-play-") + id || key == QStringLiteral("voice-totext-") + id)
            tip = _nodes.value(key) ? _nodes.value(key)->accessibleName() : QString();
        else if (key == QStringLiteral("voice-rate-") + id)
            tip = doz::tr("Tốc độ phát");
        // Cutting the id off the key gives the prefix back: "voice-play-42" becomes "voice-play-".
        // With that rectangle Qt hides the tip once the pointer leaves the part.
        if (tip.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), tip, this, partRect(key.left(key.size() - id.size())));
        return true;
    }
    return QWidget::event(event);
}

// Place of x along the wave, or along the bar for audio. It is not clamped: with left 50 and width
// 200, x = 100 gives 0.25 and x = 270 gives 1.1. _seekTask brings it into range.
double VoiceBubble::_waveFraction(int x) const
{
    QRect wave = partRect(QStringLiteral("voice-wave-"));
    if (wave.isEmpty())
        wave = partRect(QStringLiteral("voice-bar-"));
    if (wave.width() <= 0)
        return 0;
    return double(x - wave.left()) / double(wave.width());
}

void VoiceBubble::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    const QString part = partAt(event->position().toPoint());
    const QString id = QString::number(_message.id);
    // Remembered from the press, so a drag that leaves the wave's rectangle keeps seeking.
    _pressedOnWave = part == QStringLiteral("voice-wave-") + id || part == QStringLiteral("voice-bar-") + id;
    _dragging = false;
    // A press beside the parts belongs to the bubble around: its hold opens the message's menu.
    if (part.isEmpty())
        return event->ignore();
    event->accept();
}

void VoiceBubble::mouseMoveEvent(QMouseEvent *event)
{
    if (!_pressedOnWave)
        return QWidget::mouseMoveEvent(event);
    // The start of a horizontal drag and every update seek.
    _dragging = true;
    _seek(_waveFraction(event->position().toPoint().x()));
    event->accept();
}

void VoiceBubble::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mouseReleaseEvent(event);
    const QPoint at = event->position().toPoint();
    const QString part = partAt(at);
    const QString id = QString::number(_message.id);
    // Copied before the reset, so the fields are ready for the next press whichever way this one
    // ends.
    const bool wasDrag = _dragging;
    const bool onWave = _pressedOnWave;
    _dragging = false;
    _pressedOnWave = false;
    event->accept();
    // A tap seeks once, on release; a drag has already sought with its last move. Returning here
    // also keeps a drag that ends over another part from triggering it.
    if (onWave) {
        if (!wasDrag)
            _seek(_waveFraction(at.x()));
        return;
    }
    if (part == QStringLiteral("voice-play-") + id)
        _tapPlay();
    else if (part == QStringLiteral("voice-rate-") + id && _links.player)
        detach(_links.player->cycleRate(), "voice rate");
    else if (part == QStringLiteral("voice-totext-") + id)
        detach(_askTranscript(), "voice transcript");
}

// Watches the transcript labels: it hands right clicks on the selectable text to the parent and
// turns releases on the two links into actions.
bool VoiceBubble::eventFilter(QObject *watched, QEvent *event)
{
    const QString id = QString::number(_message.id);
    const bool link = watched->objectName() == QStringLiteral("voice-more-") + id
                      || watched->objectName() == QStringLiteral("voice-retry-") + id;
    // The selectable text takes every press it gets; a right one belongs to the bubble around, whose
    // menu opens there.
    if (watched->objectName() == QStringLiteral("voice-text-") + id
        && (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonRelease)
        && static_cast<QMouseEvent *>(event)->button() == Qt::RightButton && parentWidget()) {
        const auto *mouse = static_cast<QMouseEvent *>(event);
        // Built anew because the original position is relative to the label, while the parent
        // expects its own coordinates. sendEvent finishes before it returns, so the copy may live
        // on the stack.
        QMouseEvent copy(mouse->type(), parentWidget()->mapFromGlobal(mouse->globalPosition()), mouse->globalPosition(),
                         mouse->button(), mouse->buttons(), mouse->modifiers());
        QCoreApplication::sendEvent(parentWidget(), &copy);
        return true;
    }
    // A link's press is its own: the bubble around would take it for the start of a hold.
    if (link && event->type() == QEvent::MouseButtonPress)
        return true;
    if (event->type() != QEvent::MouseButtonRelease)
        return QWidget::eventFilter(watched, event);
    if (watched->objectName() == QStringLiteral("voice-more-") + id) {
        // Unfolded for as long as this view lives.
        _expanded = true;
        // Queued because the layout deletes the words, and with them the label whose event is
        // being handled here.
        QMetaObject::invokeMethod(
            this,
            [this] {
                _layout();
                update();
            },
            Qt::QueuedConnection);
        return true;
    }
    if (watched->objectName() == QStringLiteral("voice-retry-") + id) {
        // Later: the request rebuilds the rows, this link among them.
        QMetaObject::invokeMethod(
            this, [this] { detach(_askTranscript(), "voice transcript"); }, Qt::QueuedConnection);
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void VoiceBubble::_tapPlay()
{
    VoicePlayer *player = _links.player;
    if (!player)
        return;
    const bool showsPause = _current() && player->playing();
    // Pausing never asks; starting is refused while a recording holds the microphone.
    if (!showsPause && refusedWhileRecording(this, *player))
        return;
    detach(player->toggle(Playable::of(_message)), "voice play");
}

void VoiceBubble::_seek(double fraction)
{
    detach(_seekTask(fraction), "voice seek");
}

// Seeks to a share of the length. If the message is not current, it is started first and the seek
// waits for that. A drag over 0.2, 0.3 and 0.4 on a resting message starts it once: the first task
// waits, the other two leave their values in _waitingSeeks, and the first then seeks to all three.
QCoro::Task<> VoiceBubble::_seekTask(double fraction)
{
    const std::shared_ptr<bool> alive = _alive;
    QPointer<VoicePlayer> player = _links.player;
    if (!player)
        co_return;
    QList<double> fractions = {fraction};
    // The player names the item current while it still opens: updates wait behind the start.
    const bool startPending = !_starting.isNull() && !_starting.done();
    if (!_current() || startPending) {
        if (!startPending && refusedWhileRecording(this, *player))
            co_return;
        // One start however many drag updates arrive meanwhile; each then seeks, in their order.
        _waitingSeeks.append(fraction);
        if (startPending)
            co_return;
        _starting = Pending::of(player->play(Playable::of(_message)));
        // A local copy to wait on, since the member goes away with the bubble.
        const Pending starting = _starting;
        co_await starting.settled();
        if (!*alive || !player)
            co_return;
        // Cleared before the waiting values are taken, so that later drag updates go straight to
        // the player.
        _starting = Pending();
        fractions = std::exchange(_waitingSeeks, {});
        // The start may have failed, or another message may have taken over; seeking now would
        // move the wrong item.
        if (!_current())
            co_return;
    }
    // Turns a share into microseconds: 0.25 of 12 000 ms is 3000 ms, times 1000 is 3 000 000.
    // Shares outside 0 to 1 stop at the ends, and an unknown length of 0 means no seek.
    for (const double x : fractions) {
        const qint64 total = _totalMs();
        if (total > 0 && *alive && player)
            co_await player->seek(Micros(qint64(double(total) * std::clamp(x, 0.0, 1.0) * 1000)));
    }
}

// Asks for a transcript, from the chip or from the retry link. While _busy is set, further
// requests return at once, the link is off and the chip's outline is fainter.
QCoro::Task<> VoiceBubble::_askTranscript()
{
    if (_busy || !_links.retryTranscript)
        co_return;
    const std::shared_ptr<bool> alive = _alive;
    _busy = true;
    _layout();
    update();
    QPointer<VoiceBubble> self(this);
    std::exception_ptr other;
    try {
        co_await _links.retryTranscript(_message);
    } catch (const ApiException &error) {
        if (*alive)
            toast(self, error.message);
    } catch (...) {
        other = std::current_exception();
    }
    if (*alive) {
        // Reset after success and failure alike, and before another error is passed on; otherwise
        // the bubble would refuse further requests.
        _busy = false;
        _layout();
        update();
    }
    if (other)
        std::rethrow_exception(other);
}

} // namespace doz
