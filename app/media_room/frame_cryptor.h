#pragma once

// End-to-end encryption of the room's audio frames with AES-128-GCM, in the layout the protocol's
// peers use: the Opus TOC byte in clear (and authenticated) ‖ ciphertext and tag ‖ 12-byte IV ‖ the
// IV's length ‖ the key index. Keys are kept per participant identity in 16 slots; a key text is
// turned into its frame key once (PBKDF2, on the thread pool) whichever identities it is set for.
//
// The key table is read by GStreamer's streaming threads while the UI thread changes it, so it sits
// under one lock, held only to copy a key or a state out and never across a call out. What a
// sender's frames turn out to be (decrypted, missing their key, failing) reaches the UI thread on
// changes only.

#include "call_rooms/media_room_client.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

class FrameCryptor final : public FrameKeyProvider {
public:
    static constexpr int kSlots = 16;
    static constexpr std::size_t kKeySize = 16;
    static constexpr std::size_t kIvSize = 12;
    static constexpr std::size_t kTagSize = 16;
    // What an encrypted frame carries beyond its plain bytes: tag, IV, IV length and key index.
    static constexpr std::size_t kOverhead = kTagSize + kIvSize + 2;

    // One sender's keys and state; streaming threads hold it for the frames of one track.
    struct Participant;

    FrameCryptor();
    ~FrameCryptor() override;
    FrameCryptor(const FrameCryptor &) = delete;
    FrameCryptor &operator=(const FrameCryptor &) = delete;

    // The frame key of a key text (PBKDF2-HMAC-SHA256 with the protocol's salt); slow on purpose.
    static QByteArray deriveFrameKey(const QString &keyText);

    // UI thread. setKey's task ends once frames can use the key; its derivation runs on the pool.
    QCoro::Task<void> setKey(QString identity, int index, QString keyText) override;
    int getLatestIndex(const QString &identity) const override;
    int currentIndex() const override;
    void setCurrentIndex(int index) override;

    // A derived frame key of 16 bytes, usable at once (what setKey ends with).
    void setFrameKey(const QString &identity, int index, const QByteArray &frameKey);
    // This device's identity. Its frames go out under the latest index that keys (the provider the
    // room was given, which may wrap this one; none: this one) tells for it, asked again whenever a
    // key or the current index changes.
    void setSender(QString identity, const FrameKeyProvider *keys = nullptr);
    // The join's trailer of frames the server makes itself (they are not encrypted).
    void setServerTrailer(QByteArray trailer);
    // Told on the UI thread when a sender's frames change between ok, missing key and failing.
    std::function<void(const QString &identity, FrameCryptorState state)> onState;

    // Any thread. The sender of one track's frames; stays valid while the cryptor lives.
    std::shared_ptr<Participant> participant(const QString &identity);

    // Any thread. Encrypts one frame to out (room for size + kOverhead bytes) and returns the bytes
    // written; none when there is no key at the send index: then nothing may be sent. ssrc and
    // rtpTime make the IV unique together with a counter of this cryptor.
    std::optional<std::size_t> encrypt(const std::uint8_t *frame, std::size_t size, std::uint32_t ssrc,
                                       std::uint32_t rtpTime, std::uint8_t *out);
    // Any thread. Writes the frame to pass on to out (room for size bytes) and returns its size;
    // none when the frame is dropped.
    std::optional<std::size_t> decrypt(Participant &from, const std::uint8_t *frame, std::size_t size,
                                       std::uint8_t *out);

private:
    struct Table;
    void _refreshSendIndex();

    std::shared_ptr<Table> _table;
};

} // namespace doz
