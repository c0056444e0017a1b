#pragma once

// The voice or audio part of one message in its bubble: the play circle, the waveform (seek by tap
// or drag), the time that counts down while the message plays, the rate chip of the playing
// message, and the transcript rows (fold of long texts, failure line with its retry link).
//
// It owns no playback: it reads and drives the app's one player, and only the rows that follow the
// player repaint when the player changes.

// Qt first: moc reads this header.
#include <QWidget>

#include "base/pending.h"
#include "models/chat_message.h"
#include "search/fold.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QRect>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class QLabel;
class QPainter;

namespace doz {

class AppState;
class AppTextField;
struct OutboxEntry;
class VoicePlayer;
template<typename T>
class ValueNotifier;

// What a bubble needs of the app around it; linksOf gives the app state's own.
struct VoiceBubbleLinks {
    VoicePlayer *player = nullptr;
    // Asks the server for a new transcript; completes once the answer is merged, throws ApiException.
    std::function<QCoro::Task<>(ChatMessage)> retryTranscript;
    // The to-text chip and "Thử lại" are offered (neither person nor group chats).
    bool transcriptControls = false;
    // The one transcript being edited in the app and the drafts by edit key; none: no editor.
    ValueNotifier<std::optional<QString>> *editing = nullptr;
    QHash<QString, QString> *drafts = nullptr;
    // Replaces the transcript of an own message; throws ApiException.
    std::function<QCoro::Task<>(ChatMessage, QString)> editTranscript;
    // A staged voice message's outbox entry, or null; and its unsent row's actions. A discard
    // answers the entry it took out (null: nothing was discarded), which an undo brings back.
    std::function<std::shared_ptr<const OutboxEntry>(const ChatMessage &)> outboxFor;
    std::function<void(const ChatMessage &)> retryVoice;
    std::function<std::shared_ptr<const OutboxEntry>(const ChatMessage &)> discardVoice;
    std::function<void(std::shared_ptr<const OutboxEntry>)> undoDiscardVoice;

    static VoiceBubbleLinks linksOf(AppState &state, qint64 chatId);
};

class VoiceBubble : public QWidget {
    Q_OBJECT
public:
    static constexpr int kPlaySize = 40;
    static constexpr int kWaveHeight = 26;
    static constexpr int kFoldLines = 4;

    VoiceBubble(VoiceBubbleLinks links, ChatMessage message, bool mine, int width, QWidget *parent = nullptr);
    ~VoiceBubble() override;

    // "<chat>:<message>": the key of a message's transcript editor.
    static QString editKey(const ChatMessage &message);

    // The host rebuilt the message (a new transcript, listened, …).
    void setMessage(ChatMessage message);
    // The in-chat find's words, lit in the transcript, the title and the performer; none: nothing lit.
    void setHighlight(std::optional<FindHighlight> highlight);
    const std::optional<FindHighlight> &highlight() const { return _highlight; }
    const ChatMessage &message() const { return _message; }

    // The keyed hit areas of the painted rows: "voice-play-", "voice-wave-", "voice-time-",
    // "voice-dot-", "voice-rate-", "voice-totext-" with the message id; empty when not shown.
    QRect partRect(const QString &prefix) const;
    // The key of the part under a point, or "".
    QString partAt(QPoint point) const;
    // The text of the time row as painted now.
    QString timeText() const;
    QString rateText() const;
    bool expanded() const { return _expanded; }
    // The open transcript editor's field, or null.
    AppTextField *editField() const { return _editField; }
    // The editor's buttons: "Lưu" and "Huỷ".
    void saveEdit();
    void cancelEdit();
    // The unsent row's links "Gửi lại" and "Xoá".
    void resend();
    void discard();

    QSize sizeHint() const override;

signals:
    // Something under a painted row changed: the rect that was repainted.
    void rowRepainted(QRect rect);

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool _current() const;
    bool _isAudio() const;
    qint64 _totalMs() const;
    double _played() const;
    void _layout();
    void _buildWords();
    void _placeNodes();
    void _buildUnsent();
    void _repaintRow(QRect rect);
    void _followPlayer();
    void _tapPlay();
    void _seek(double fraction);
    QCoro::Task<> _seekTask(double fraction);
    QCoro::Task<> _askTranscript();
    double _waveFraction(int x) const;
    void _followEditing();
    void _openEditor();
    void _dropEditor();
    QCoro::Task<> _save();
    QString _transcriptText() const;
    // An audio file's title (its file name when it has none) and performer.
    QString _title() const;
    QString _performer() const;
    // One line cut with an ellipsis, the find's words lit.
    void _paintLine(QPainter &painter, const QRect &box, const QString &text, const QFont &font, QColor colour) const;

    VoiceBubbleLinks _links;
    ChatMessage _message;
    bool _mine = false;
    int _width = 0;
    QHash<QString, QRect> _parts;
    // One accessible node over each painted part, named by its key.
    QHash<QString, QWidget *> _nodes;
    int _mainHeight = 0;
    int _height = 0;
    bool _expanded = false;
    bool _busy = false;
    bool _dragging = false;
    bool _pressedOnWave = false;
    Pending _starting;
    QList<double> _waitingSeeks;
    QWidget *_words = nullptr;
    QWidget *_editor = nullptr;
    QWidget *_unsent = nullptr;
    AppTextField *_editField = nullptr;
    QString _seenText;
    std::optional<QString> _saving;
    std::optional<FindHighlight> _highlight;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace doz
