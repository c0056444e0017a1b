#pragma once

// What the composer uses of voice messages: the app-wide recording session (the running recording
// and its phase, held clips kept for review, the bin with its undo window) and the voice queue that
// sends a finished clip. The voice feature hands its session to the conversation's parts; without
// one the composer gets a session that never records, so the microphone stays inert.

#include "voice/voice_outbox.h"
#include "voice/voice_session.h"

#include <QObject>
#include <QString>
#include <QWidget>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

// The record bar as the voice side draws it: the composer shows it in place of its field while the
// chat records or holds a clip, and tells it when the session changed or the window's width did.
// Its buttons ask the composer for its own steps.
class RecordBarView : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    virtual void sync(bool wide) = 0;

signals:
    void cancelAsked();
    void pauseAsked();
    void resumeAsked();
    void sendAsked();
};

class ComposerVoice : public QObject {
    Q_OBJECT
public:
    ~ComposerVoice() override;

    // The session that never records, for a composer handed none.
    static ComposerVoice &inert();

    // ---- The recording session ----
    virtual std::optional<qint64> recordingChat() const = 0;
    virtual RecPhase phase() const = 0;
    virtual bool holdsClip(qint64 chatId) const = 0;
    // Stops another chat's recording for review first; answers whether recording runs in chatId.
    virtual QCoro::Task<bool> start(qint64 chatId, bool locked) = 0;
    // Stops the running recording for sending; none under 500 ms, for an empty or failed one.
    virtual QCoro::Task<std::optional<RecordedClip>> finish() = 0;
    virtual std::optional<RecordedClip> takeHeld(qint64 chatId) = 0;
    virtual void putBack(qint64 chatId, RecordedClip clip) = 0;
    // Keeps the clip 5 s for an undo, then deletes it.
    virtual void bin(qint64 chatId, RecordedClip clip) = 0;
    // The binned clip back as the held clip; false once the 5 s have passed.
    virtual bool undoBin(qint64 chatId) = 0;
    virtual QCoro::Task<> pause() = 0;
    virtual QCoro::Task<> resume() = 0;
    virtual void stopToReview() = 0;
    // A held recording (the pointer still down) becomes hands-free.
    virtual void lock() = 0;
    // A held recording let go under 500 ms is dropped; true when it was.
    virtual QCoro::Task<bool> releasedEarly() = 0;
    // Why the microphone gave nothing usable, and the chat that is told.
    virtual std::optional<MicFault> fault() const = 0;
    virtual std::optional<qint64> faultChat() const = 0;
    virtual void clearFault() = 0;
    // The chat's record bar over the real session and player; none where the voice side draws
    // none (the composer then shows no bar).
    virtual RecordBarView *makeRecordBar(qint64 chatId, bool wide);

    // ---- What the state does for voice ----
    // A voice chat with the assistant runs or starts.
    virtual bool voiceChatBusy() const = 0;
    virtual void pausePlayback() = 0;
    virtual void stopVoicePreview() = 0;
    // Queues the clip as a voice message; failures are exceptions (ApiException for the server's).
    // The entry is the queue's own: it finishes (or fails, failureCode saying why) as the queue goes.
    virtual QCoro::Task<std::shared_ptr<const OutboxEntry>>
    sendVoiceClip(qint64 chatId, RecordedClip clip, std::optional<qint64> replyTo, bool retryTemporary) = 0;

signals:
    // Any change of the session.
    void changed();
    // The sent clips' entries changed: one finished, failed or lost its reply.
    void entriesChanged();
};

} // namespace doz
