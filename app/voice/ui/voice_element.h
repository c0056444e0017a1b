#pragma once

// The voice or audio part of one message in its painted bubble: the play circle, the waveform (seek
// by tap or drag) or an audio file's title, performer and line, the time that counts down while the
// message plays, the unheard dot, the rate chip of the playing message, the to-text chip, the
// transcript (asked, failed, folded, whole) and the unsent row of a clip that did not leave
// ("Gửi lại", "Xoá" with its undo). It owns no widget while it only shows: the transcript's editor
// and a selection over its text are widgets over the row for as long as they are used.
//
// It owns no playback: it reads and drives the app's one player, and only the element that follows
// the player asks for a repaint when the player changes.
//
//   VoiceElement element(VoiceLinks::linksOf(state, chatId), message, mine, host);
//   const QSize size = element.layout(300);
//   element.paint(painter, at, palette);
//   element.tap(point, Qt::LeftButton);

#include "base/pending.h"
#include "messages/ui/row_part.h"
#include "models/chat_message.h"
#include "search/fold.h"
#include "widgets/controls/text_fields.h"

#include <QColor>
#include <QEvent>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class QFont;
class QLabel;
class QPainter;
class QTextLayout;

namespace doz {

class AppState;
class AppTextField;
struct OutboxEntry;
class VoicePlayer;
class VoiceState;
template<typename T>
class ValueNotifier;

// What a voice element asks of the voice around it about its message.
class VoiceActions {
public:
    virtual ~VoiceActions() = default;
    // Asks the server for a new transcript; completes once the answer is merged, throws ApiException.
    virtual QCoro::Task<> retryTranscript(ChatMessage message) = 0;
    // Replaces the transcript of an own message; throws ApiException.
    virtual QCoro::Task<> editTranscript(ChatMessage message, QString text) = 0;
    // A staged voice message's outbox entry, or null; and its unsent row's actions. A discard
    // answers the entry it took out (null: nothing was discarded), which an undo brings back.
    virtual std::shared_ptr<const OutboxEntry> outboxFor(const ChatMessage &message) = 0;
    virtual void retryVoice(const ChatMessage &message) = 0;
    virtual std::shared_ptr<const OutboxEntry> discardVoice(const ChatMessage &message) = 0;
    virtual void undoDiscardVoice(std::shared_ptr<const OutboxEntry> entry) = 0;
};

// What a voice element needs of the app around it; linksOf gives the app state's own.
struct VoiceLinks {
    VoicePlayer *player = nullptr;
    // None: the element offers no transcript requests, edits or unsent-row actions.
    std::shared_ptr<VoiceActions> actions;
    // The to-text chip and "Thử lại" are offered (neither person nor group chats).
    bool transcriptControls = false;
    // Tells when the queue's entries change, so an unsent row comes and goes with its entry's state;
    // none: the row follows only the message.
    VoiceState *queue = nullptr;
    // The one transcript being edited in the app and the drafts by edit key; none: no editor.
    ValueNotifier<std::optional<QString>> *editing = nullptr;
    QHash<QString, QString> *drafts = nullptr;

    static VoiceLinks linksOf(AppState &state, qint64 chatId);
};

class VoiceElement final : public RowElement {
public:
    static constexpr int kMaxWidth = 300;
    static constexpr int kPlaySize = 40;
    static constexpr int kWaveHeight = 26;
    static constexpr int kFoldLines = 4;

    // host: told of changes, and where notices and the editor go (none: headless, no editor).
    VoiceElement(VoiceLinks links, ChatMessage message, bool mine, RowElementHost *host);
    ~VoiceElement() override;

    // "<chat>:<message>": the key of a message's transcript editor.
    static QString editKey(const ChatMessage &message);

    QSize layout(int width) override;
    void paint(QPainter &painter, QPoint at, const DozPalette &palette) override;
    QString partAt(QPoint point) const override;
    bool tap(QPoint point, Qt::MouseButton button) override;
    bool press(QPoint point) override;
    void drag(QPoint point) override;
    void release(QPoint point) override;
    QString tip(QPoint point) const override;
    // "voice 0:07 play", then " unheard", " rate 1×", " totext", " transcript …", " unsent …",
    // " editing"; an audio file: "audio <title> · <performer> 3:04 play".
    QString look() const override;
    QString stamp() const override;
    void rebuilt(const RowPartContext &context, const ChatMessage &message) override;
    void placed(const QRect &box, bool selecting) override;

    // The host built the message again (a new transcript, listened, …).
    void setMessage(ChatMessage message);
    // The in-chat find's words, lit in the transcript, the title and the performer; none: nothing lit.
    void setHighlight(std::optional<FindHighlight> highlight);
    const std::optional<FindHighlight> &highlight() const { return _highlight; }
    const ChatMessage &message() const { return _message; }
    QSize size() const { return QSize(_width, _height); }

    // The keyed parts as laid out: "voice-play-", "voice-wave-", "voice-bar-", "voice-title-",
    // "voice-performer-", "voice-time-", "voice-dot-", "voice-rate-", "voice-totext-",
    // "voice-text-", "voice-more-", "voice-edited-", "voice-pending-", "voice-fail-",
    // "voice-retry-", "voice-unsent-", "voice-resend-", "voice-discard-", "voice-edit-" with the
    // message id; empty when not shown.
    QRect partRect(const QString &prefix) const;
    // What a part says to assistive tools and in its tooltip ("Phát", "Tạm dừng", …).
    QString nameOf(const QString &prefix) const;
    // The text of the time row as painted now; the rate chip's.
    QString timeText() const;
    QString rateText() const;
    // The transcript's text as shown (folded: its head with an ellipsis) and its lines.
    QString wordsText() const { return _words.text; }
    int wordsLines() const { return _words.lines; }
    bool expanded() const { return _expanded; }
    // The open transcript editor's field, or null; and the selectable text over the row, or null.
    AppTextField *editField() const { return _editField; }
    QLabel *selection() const { return _selection; }
    // The editor's buttons: "Lưu" and "Huỷ".
    void saveEdit();
    void cancelEdit();
    // The unsent row's links "Gửi lại" and "Xoá".
    void resend();
    void discard();

private:
    struct Words {
        enum class Kind { none, pending, text, folded, failed };
        Kind kind = Kind::none;
        QString text;  // as shown
        QString whole; // the whole transcript
        int lines = 0;
        bool edited = false;
        bool retry = false;
        QString stamp;
    };
    bool _current() const;
    bool _isAudio() const;
    qint64 _totalMs() const;
    double _played() const;
    void _layout();
    void _deriveWords();
    void _changed(const QRect &dirty, bool reshaped);
    void _followPlayer();
    void _tapPlay();
    void _seek(double fraction);
    QCoro::Task<> _seekTask(double fraction);
    QCoro::Task<> _askTranscript();
    double _waveFraction(int x) const;
    void _followEditing();
    // The message's outbox entry changed: the unsent row is laid out again when what it says did.
    void _followOutbox();
    void _openEditor();
    void _dropEditor();
    void _dropSelection();
    void _placeWidgets();
    void _forward(QWidget *to, QEvent::Type type, QPoint point) const;
    QCoro::Task<> _save();
    QString _transcriptText() const;
    QString _unsentProblem() const;
    QWidget *_context() const;
    // An audio file's title (its file name when it has none) and performer.
    QString _title() const;
    QString _performer() const;
    // One line cut with an ellipsis, the find's words lit.
    void _paintLine(QPainter &painter, const QRect &box, const QString &text, const QFont &font, QColor colour) const;
    void _paintFace(QPainter &painter, const DozPalette &palette) const;
    void _paintWords(QPainter &painter, const DozPalette &palette) const;
    void _paintUnsent(QPainter &painter, const DozPalette &palette) const;

    VoiceLinks _links;
    ChatMessage _message;
    bool _mine = false;
    RowElementHost *_host = nullptr;
    QObject _follows; // the player's, the queue's and the editing key's connections end with the element
    int _asked = -1;  // the width asked for
    int _width = 0;
    QHash<QString, QRect> _parts;
    int _mainHeight = 0;
    int _wordsTop = 0; // the transcript section's top, under its line
    int _height = 0;
    Words _words;
    QString _problem; // the unsent row's, when it shows
    bool _expanded = false;
    bool _busy = false;
    bool _dragging = false;
    bool _pressedOnWave = false;
    bool _pressedOnText = false;
    Pending _starting;
    QList<double> _waitingSeeks;
    // Widgets over the row while used, and where the element was last painted on the viewport.
    QPointer<QWidget> _editor;
    QPointer<AppTextField> _editField;
    QPointer<QLabel> _selection;
    QRect _box;
    bool _selecting = false;
    QString _seenText;
    std::optional<QString> _saving;
    std::optional<FindHighlight> _highlight;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
    // The face as last drawn, and what it was drawn with.
    QImage _picture;
    size_t _pictureKey = 0;
};

} // namespace doz
