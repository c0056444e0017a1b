#pragma once

// The strip at the foot of the conversation where the user writes: the text field with its hint,
// the attach, bot-command and send (or microphone) buttons, and above them the cards of what the
// next send carries or changes (upload progress of large files, the reply, the picked answers, the
// message being edited) and the tray of staged files. It also builds the suggestion list that the
// screen places above it, owns the field's key bindings and the typing notes of person chats, and
// is the screen's side of recording voice messages from the composer (microphone button, the
// Ctrl+Shift+M chord, the recording bar's cancel with undo, pause, resume and send).
//
// The dock reads everything it shows from the composer's send flow (Composer) and the state, and
// shows it again on refresh(); what its buttons and keys set off runs in the flow.

#include "conversation/ui/composer.h"
#include "api/incoming_file.h"
#include "conversation/ui/composer_dock_host.h"
#include "parts/ui/composer_voice.h"

#include <QHash>
#include <QList>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

class QKeyEvent;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace doz {

enum class ToastKind;

class AppState;
class AppTextField;
class ComposerCursor;
class Motion;
class Timer;

// One card above the field: accent bar, optional picture or icon, title and text on one line
// each, and a close button that takes presses within a 48 px square.
class ComposerCard : public QWidget {
    Q_OBJECT
public:
    struct Spec {
        QString key;
        QString title;
        QString text;
        QString icon;           // "mic", "picture", "video", "document"; empty: none
        bool thumbnail = false; // a picture comes later through setPicture
        QString thumbnailKey;
        QString closeTooltip; // empty: "Đóng"
        QString closeKey, titleKey, textKey;
    };
    explicit ComposerCard(Spec spec, QWidget *parent = nullptr);
    // The loaded thumbnail; a null picture shows the outlined picture icon.
    void setPicture(const QPixmap &picture);
    QString leadingIcon() const { return _leadingIcon; }

signals:
    void closeRequested();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QWidget *_leading = nullptr;
    QString _leadingIcon;
};

// One staged file in the tray: a 66 px picture tile or a 150 px document tile, with a round
// remove button over its top-right corner.
class PendingTile : public QWidget {
    Q_OBJECT
public:
    // removable: the remove button takes presses (not while a send runs).
    PendingTile(IncomingFileRef file, bool removable, QWidget *parent = nullptr);
    const IncomingFileRef &file() const { return _file; }

signals:
    void removeRequested();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    IncomingFileRef _file;
};

class ComposerDock : public QWidget {
    Q_OBJECT
public:
    static constexpr qint64 kProgressFromBytes = 52'428'800; // files above 50 MiB show their upload
    static constexpr int kWideFrom = 600;
    static constexpr int kSuggestionsMaxHeight = 220;
    static constexpr qint64 kDraftSaveMs = 800;
    static constexpr qint64 kRevealHintMs = 120;

    // voice: the recording session and voice queue (none: nothing records).
    ComposerDock(AppState &state, qint64 chatId, ComposerVoice *voice = nullptr, QWidget *parent = nullptr);
    ~ComposerDock() override;

    // The field as the send flow sees it; the flow is attached right after it was made with it.
    std::shared_ptr<ComposerField> field();
    void setFlow(Composer *flow);
    // The screen holding the dock; none: always in front.
    void setHost(const ComposerDockHost *host) { _host = host; }

    AppTextField *input() const { return _field; }
    // The suggestion list, placed by the screen right above the dock.
    QWidget *suggestionList() const { return _suggestionHost; }

    // Shows again what the flow and the state hold (`_composerDock`).
    void refresh();
    // Forgets the draft save the typing queued (a gone chat keeps no draft).
    void cancelDraftSave();
    // The screen goes: a draft save the typing queued runs now, telling the state's listeners
    // right after the current step.
    void saveQueuedDraft();
    QString hint() const;

    // ---- The field's keys and listeners ----
    void _movePick(int step, int rows);
    void _noteTyping(const QString &text);
    void _typed();
    void _cancelEdit();
    QCoro::Task<> _attach();

    // ---- Voice ----
    bool _voiceAllowed(const std::optional<BotInfo> &info) const;
    bool _voiceHere() const;
    QCoro::Task<> _voiceStart(bool locked);
    QCoro::Task<> _voiceSend();
    QCoro::Task<> _voiceCancel();
    QCoro::Task<> _voiceResume();
    QCoro::Task<> _voicePause();
    bool _voiceKey(const QKeyEvent &event);
    void _voiceChanged();
    void _tellRecording();
    void _voiceAway();
    void _stopForReview(qint64 chatId);
    void _stopTyping();
    void _checkVoiceReplies();
    bool recordingNoticeRunning() const { return bool(_recordingNotice); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    std::optional<BotInfo> _record() const;
    bool _saved() const;
    bool _person() const;
    QList<BotCommandInfo> _commands() const;
    bool _filesAllowed() const;
    bool _fieldKey(QKeyEvent *key);
    void _textChanged();
    void _buildCards();
    void _buildTray();
    void _buildSuggestions();
    void _highlightHint(int index);
    void _revealHint(int index);
    void _updateButtons();
    void _updateRecordBar();
    void _watchWindow();
    void _updateHint();
    class ChordFilter;
    ChordFilter *_chord = nullptr;
    void _toast(const QString &text, ToastKind kind);

    AppState &_state;
    const qint64 _chatId;
    QPointer<Composer> _flow;
    QPointer<ComposerVoice> _voice;
    const ComposerDockHost *_host = nullptr;

    // Widgets.
    QWidget *_inner = nullptr;
    QWidget *_trayHost = nullptr;
    QVBoxLayout *_trayColumn = nullptr;
    QWidget *_bar = nullptr;
    QWidget *_cardsHost = nullptr;
    QVBoxLayout *_cardsColumn = nullptr;
    QWidget *_inputRow = nullptr;
    QWidget *_recordHost = nullptr;
    RecordBarView *_recordBar = nullptr;
    QPushButton *_attachButton = nullptr;
    QPushButton *_commandsButton = nullptr;
    QPushButton *_sendButton = nullptr;
    QPushButton *_micButton = nullptr;
    AppTextField *_field = nullptr;
    ComposerCursor *_cursor = nullptr;
    QPointer<QWidget> _suggestionHost;
    QWidget *_suggestions = nullptr;
    QWidget *_noSuggestions = nullptr;
    QScrollArea *_suggestionScroll = nullptr;
    QHash<int, QPointer<QWidget>> _hintKeys;
    QStringList _shownHints; // titles and subtitles of the rows built
    Motion *_hintScroll = nullptr;
    int _hintScrollFrom = 0;
    int _hintScrollTo = 0;
    QPointer<QWidget> _watchedWindow;

    // The composer's own listeners.
    std::unique_ptr<Timer> _draftTimer;
    QList<std::pair<std::shared_ptr<const OutboxEntry>, ChatMessage>> _voiceReplies;
    std::function<void()> _recordingNotice;
    bool _disposed = false;
};

} // namespace doz
