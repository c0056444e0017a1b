#pragma once

// What the composer uses of voice messages: the app-wide recording session (the running recording
// and its phase, held clips kept for review, the bin with its undo window) and the voice queue that
// sends a finished clip. The voice subsystem plugs its session in here with install(); until one
// is installed the composer gets a session that never records, so the microphone stays inert.

#include "voice/voice_session.h"

#include <QObject>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

// A finished recording.
struct VoiceClip {
    QString path;
    qint64 durationMs = 0;
    bool operator==(const VoiceClip &) const = default;
};

// A queued voice message as the composer follows it.
struct VoiceOutboxEntry {
    bool delivered = false; // the server's copy arrived
    QString lastErrorCode;  // "reply_not_found" when the replied-to message is gone
};
using VoiceOutboxRef = std::shared_ptr<VoiceOutboxEntry>;

// The record bar as the voice side draws it: the composer shows it in place of its field while the
// chat records or holds a clip, and tells it when the session changed or the window's width did.
class RecordBarView : public QWidget {
public:
    using QWidget::QWidget;
    virtual void sync(bool wide) = 0;
};

// What the record bar's buttons do: the composer's own steps.
struct RecordBarActions {
    std::function<void()> cancel;
    std::function<void()> pause;
    std::function<void()> resume;
    std::function<void()> send;
};

class ComposerVoice : public QObject {
    Q_OBJECT
public:
    ~ComposerVoice() override;

    // The session in force for the process: the installed one, else one that never records.
    static ComposerVoice &current();
    // Installs a session (null puts the inert one back).
    static void install(ComposerVoice *voice);

    // ---- The recording session ----
    virtual std::optional<qint64> recordingChat() const = 0;
    virtual RecPhase phase() const = 0;
    virtual bool holdsClip(qint64 chatId) const = 0;
    // Stops another chat's recording for review first; answers whether recording runs in chatId.
    virtual QCoro::Task<bool> start(qint64 chatId, bool locked) = 0;
    // Stops the running recording for sending; none under 500 ms, for an empty or failed one.
    virtual QCoro::Task<std::optional<VoiceClip>> finish() = 0;
    virtual std::optional<VoiceClip> takeHeld(qint64 chatId) = 0;
    virtual void putBack(qint64 chatId, VoiceClip clip) = 0;
    // Keeps the clip 5 s for an undo, then deletes it.
    virtual void bin(qint64 chatId, VoiceClip clip) = 0;
    // The binned clip back as the held clip; false once the 5 s have passed.
    virtual bool undoBin(qint64 chatId) = 0;
    virtual QCoro::Task<> pause() = 0;
    virtual QCoro::Task<> resume() = 0;
    virtual void stopToReview() = 0;
    // The chat's record bar over the real session and player; none where the voice side draws
    // none (the composer then shows its plain buttons).
    virtual RecordBarView *makeRecordBar(qint64 chatId, bool wide, RecordBarActions actions);

    // ---- What the state does for voice ----
    // A voice chat with the assistant runs or starts.
    virtual bool voiceChatBusy() const = 0;
    virtual void pausePlayback() = 0;
    virtual void stopVoicePreview() = 0;
    // Queues the clip as a voice message; failures are exceptions (ApiException for the server's).
    virtual QCoro::Task<VoiceOutboxRef> sendVoiceClip(qint64 chatId, VoiceClip clip, std::optional<qint64> replyTo,
                                                      bool retryTemporary) = 0;

signals:
    // Any change of the session.
    void changed();
};

} // namespace doz
