#pragma once

// The card above a chat's composer that says why the microphone gave nothing usable, with what to
// do: the settings button where the platform has a page for it, the install command where the
// recorder's tools are missing. It holds no state: it is made for one fault and closed by its
// owner.

#include "voice/mic_help.h"
#include "voice/voice_session.h"

#include <QPointer>
#include <QWidget>

#include <functional>

#include <qcoro/qcorotask.h>

namespace doz {

class ComposerVoice;

// Opens the help's settings page; a failure is only printed.
QCoro::Task<> openMicSettings(MicHelp help);

class MicFaultCard : public QWidget {
    Q_OBJECT
public:
    using Opener = std::function<QCoro::Task<>(MicHelp)>;
    static constexpr int kStripe = 3;

    // The platform decides the help shown for a refused permission.
    explicit MicFaultCard(MicFault fault, Opener openSettings = openMicSettings,
                          MicPlatform platform = currentMicPlatform(), QWidget *parent = nullptr);

    MicFault fault() const { return _fault; }
    // The card's title and body for a fault; the help matters only for a refused permission.
    static QString titleOf(MicFault fault, const MicHelp &help);
    static QString bodyOf(MicFault fault, const MicHelp &help);
    // The command the missing-tools card shows and copies.
    static QString installCommand();

signals:
    // "Đóng" was pressed.
    void closed();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    MicFault _fault;
};

// The place above a chat's composer: shows the card while the session's fault belongs to the chat,
// and nothing otherwise.
class MicFaultSlot : public QWidget {
    Q_OBJECT
public:
    // voice: the recording session whose faults it shows (none: nothing records, nothing shows).
    MicFaultSlot(qint64 chatId, ComposerVoice *voice, QWidget *parent = nullptr);
    MicFaultCard *card() const { return _card; }

private:
    void _sync();

    qint64 _chatId;
    QPointer<ComposerVoice> _voice;
    MicFaultCard *_card = nullptr;
};

} // namespace doz
