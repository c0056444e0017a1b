/*
 * Encrypts and decrypts single audio frames with AES-128-GCM, using keys kept per participant in
 * numbered slots. Key texts are turned into frame keys on a pool thread and stored in a table; the
 * streaming threads copy a key out under the table's lock and do the cipher work outside it, in
 * contexts of their own thread. A sender must be set and have a key in the chosen slot before
 * encryption gives anything. The table is shared, so that derivations and state reports still
 * under way when the cryptor goes find it without an owner and do nothing.
 */
#include "media_room/frame_cryptor.h"

#include "base/await_gate.h"
#include "base/debug_log.h"
#include "base/pool_job.h"
#include "media/gst/gst_runtime.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>

#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace doz {

namespace {

using Key = std::array<std::uint8_t, FrameCryptor::kKeySize>;

// Salt and iteration count both go into the derived key, so changing either gives keys that do not
// match those of the other participants.
constexpr char kSalt[] = "LKFrameEncryptionKey";
constexpr int kIterations = 100'000;
// Texts whose frame keys are kept: a room switches keys at most 16 epochs apart.
constexpr qsizetype kRemembered = 32;

// Most significant byte first, whatever the machine: 0x01020304 becomes 01 02 03 04.
void putBigEndian(std::uint8_t *to, std::uint32_t value)
{
    to[0] = std::uint8_t(value >> 24);
    to[1] = std::uint8_t(value >> 16);
    to[2] = std::uint8_t(value >> 8);
    to[3] = std::uint8_t(value);
}

// One GCM context per thread and direction, keyed again only when the key changes: a track's
// streaming thread sees one key for long stretches, so a frame costs the IV set-up alone.
class GcmContext {
public:
    explicit GcmContext(int encrypting) : _ctx(EVP_CIPHER_CTX_new()), _encrypting(encrypting) {}
    ~GcmContext() { EVP_CIPHER_CTX_free(_ctx); }
    GcmContext(const GcmContext &) = delete;
    GcmContext &operator=(const GcmContext &) = delete;

    // Starts one frame under key and iv; false when OpenSSL refuses.
    bool begin(const Key &key, const std::uint8_t *iv)
    {
        if (!_ctx)
            return false;
        // A new key sets cipher, key and IV together. If that fails, _keyed stays false, so the
        // next frame sets the key again even when it is the same one.
        if (!_keyed || key != _key) {
            _keyed = EVP_CipherInit_ex(_ctx, EVP_aes_128_gcm(), nullptr, key.data(), iv, _encrypting) == 1;
            _key = key;
            return _keyed;
        }
        // Null cipher and key keep those already set; the new IV alone starts the next message.
        return EVP_CipherInit_ex(_ctx, nullptr, nullptr, nullptr, iv, _encrypting) == 1;
    }
    EVP_CIPHER_CTX *get() const { return _ctx; }

private:
    EVP_CIPHER_CTX *_ctx;
    int _encrypting;
    Key _key{};
    bool _keyed = false;
};

// Thread-local, so frames on different threads need no lock for the cipher. The 1 means
// encrypting; opening() passes 0 for decrypting.
GcmContext &sealing()
{
    thread_local GcmContext context(1);
    return context;
}

GcmContext &opening()
{
    thread_local GcmContext context(0);
    return context;
}

} // namespace

// One identity's keys and state. It is shared between the table and the receivers that decrypt its
// frames, so either can go first.
struct FrameCryptor::Participant {
    explicit Participant(QString id) : identity(std::move(id)) {}
    // Const, so the streaming threads may read it without the lock.
    const QString identity;
    // Under the table's lock.
    std::array<std::optional<Key>, kSlots> keys;
    // The slot set last, not the highest: setting slot 3 and then slot 1 leaves 1 here.
    int latest = 0;
    // What its frames were last; changes are told once.
    std::atomic<FrameCryptorState> state{FrameCryptorState::fresh};
};

// What outlives the cryptor while work is pending. The first group of fields is shared with the
// streaming threads and needs the lock; the second belongs to the UI thread and is used without
// it.
struct FrameCryptor::Table {
    std::mutex lock;
    // Under the lock.
    QHash<QString, std::shared_ptr<Participant>> participants;
    // The participant whose keys encrypt; null until setSender, and encrypt refuses frames until
    // then.
    std::shared_ptr<Participant> own;
    int sendIndex = 0;
    int current = 0;
    // Counts the frames encrypted, over all streams and keys, for the last part of the IV.
    std::uint32_t sent = 0;
    QByteArray trailer;

    // UI thread only.
    FrameCryptor *owner = nullptr;
    QString sender;
    // Borrowed, and must outlive its use here. Null means that the current index picks the sending
    // slot.
    const FrameKeyProvider *senderKeys = nullptr;
    QHash<QString, QByteArray> derived;
    QList<QString> derivedOrder;
    // Derivations under way by key text, so that a second request for the same text waits for the
    // first.
    QHash<QString, std::shared_ptr<SharedOutcome<QByteArray>>> deriving;

    // The caller holds the lock. An unknown identity gets an entry without keys, which setFrameKey
    // fills later.
    std::shared_ptr<Participant> participantLocked(const QString &identity)
    {
        std::shared_ptr<Participant> &found = participants[identity];
        if (!found)
            found = std::make_shared<Participant>(identity);
        return found;
    }

    void remember(const QString &text, const QByteArray &key)
    {
        if (derived.contains(text))
            return;
        derived.insert(text, key);
        derivedOrder.append(text);
        // The oldest text goes first, by when it was derived and not by when it was last used: the
        // 33rd text removes the first.
        while (derivedOrder.size() > kRemembered)
            derived.remove(derivedOrder.takeFirst());
    }
};

FrameCryptor::FrameCryptor() : _table(std::make_shared<Table>())
{
    _table->owner = this;
}

FrameCryptor::~FrameCryptor()
{
    // Derivations still running and changes still on their way to the UI thread find nobody.
    _table->owner = nullptr;
}

// PBKDF2 with HMAC-SHA256 over the UTF-8 text. It is slow by design, so setKey runs it on the
// pool; it touches no shared state.
QByteArray FrameCryptor::deriveFrameKey(const QString &keyText)
{
    const QByteArray password = keyText.toUtf8();
    QByteArray key(int(kKeySize), '\0');
    // The size less one leaves out the string's closing zero, so the salt is its 20 characters.
    if (PKCS5_PBKDF2_HMAC(password.constData(), int(password.size()), reinterpret_cast<const unsigned char *>(kSalt),
                          int(sizeof kSalt - 1), kIterations, EVP_sha256(), int(kKeySize),
                          reinterpret_cast<unsigned char *>(key.data()))
        != 1)
        throw std::runtime_error("the frame key could not be derived");
    return key;
}

// Takes the key from the remembered ones, waits for a derivation of the same text, or starts one.
// The arguments are taken by value and the table is held by a local, because both are needed after
// a suspension, when the caller's objects or the cryptor may be gone.
QCoro::Task<void> FrameCryptor::setKey(QString identity, int index, QString keyText)
{
    if (index < 0 || index >= kSlots)
        throw std::out_of_range("frame key slot out of range");
    const std::shared_ptr<Table> table = _table;
    QByteArray key = table->derived.value(keyText);
    if (key.isEmpty()) {
        if (std::shared_ptr<SharedOutcome<QByteArray>> running = table->deriving.value(keyText)) {
            key = co_await SharedOutcome<QByteArray>::wait(running);
        } else {
            auto outcome = std::make_shared<SharedOutcome<QByteArray>>();
            table->deriving.insert(keyText, outcome);
            QElapsedTimer stopwatch;
            stopwatch.start();
            std::exception_ptr failure;
            try {
                auto job = poolJob<QByteArray>([keyText] { return deriveFrameKey(keyText); });
                key = co_await job;
            } catch (...) {
                failure = std::current_exception();
            }
            // Removed on success and on failure alike. After a failure the next request derives
            // again, while those already waiting get the same exception.
            table->deriving.remove(keyText);
            if (failure) {
                outcome->fail(failure);
                std::rethrow_exception(failure);
            }
            table->remember(keyText, key);
            zlog(QStringLiteral("media room"), QStringLiteral("frame key derived in %1 ms").arg(stopwatch.elapsed()));
            outcome->succeed(key);
        }
    }
    // The cryptor may have been destroyed during the wait; the key is then dropped.
    if (table->owner)
        table->owner->setFrameKey(identity, index, key);
}

// Gives 0 for an unknown identity and for one without keys, so 0 does not prove that slot 0 is
// filled.
int FrameCryptor::getLatestIndex(const QString &identity) const
{
    const std::lock_guard guard(_table->lock);
    const std::shared_ptr<Participant> found = _table->participants.value(identity);
    return found ? found->latest : 0;
}

int FrameCryptor::currentIndex() const
{
    const std::lock_guard guard(_table->lock);
    return _table->current;
}

void FrameCryptor::setCurrentIndex(int index)
{
    if (index < 0 || index >= kSlots)
        throw std::out_of_range("frame key slot out of range");
    {
        // The inner block ends the lock before _refreshSendIndex, which locks the same mutex
        // again; holding it across that call would deadlock. setFrameKey and setSender do the
        // same.
        const std::lock_guard guard(_table->lock);
        _table->current = index;
    }
    _refreshSendIndex();
}

void FrameCryptor::setFrameKey(const QString &identity, int index, const QByteArray &frameKey)
{
    if (index < 0 || index >= kSlots)
        throw std::out_of_range("frame key slot out of range");
    if (frameKey.size() != qsizetype(kKeySize))
        throw std::invalid_argument("a frame key has 16 bytes");
    Key key;
    std::memcpy(key.data(), frameKey.constData(), kKeySize);
    {
        const std::lock_guard guard(_table->lock);
        const std::shared_ptr<Participant> participant = _table->participantLocked(identity);
        // The other slots stay as they are, so frames still on their way under an earlier key can
        // be decrypted after a switch.
        participant->keys[size_t(index)] = key;
        participant->latest = index;
    }
    _refreshSendIndex();
}

void FrameCryptor::setSender(QString identity, const FrameKeyProvider *keys)
{
    _table->sender = std::move(identity);
    _table->senderKeys = keys;
    {
        const std::lock_guard guard(_table->lock);
        _table->own = _table->participantLocked(_table->sender);
    }
    _refreshSendIndex();
}

void FrameCryptor::setServerTrailer(QByteArray trailer)
{
    const std::lock_guard guard(_table->lock);
    _table->trailer = std::move(trailer);
}

// Brings the slot used for sending up to date; called whenever a key, the current index or the
// sender changes. It does nothing before a sender is set.
void FrameCryptor::_refreshSendIndex()
{
    if (_table->sender.isEmpty())
        return;
    // Found before the lock is taken, since currentIndex() locks the same mutex. A provider must
    // answer with a valid slot, because encrypt uses the number as an index.
    const int index = _table->senderKeys ? _table->senderKeys->getLatestIndex(_table->sender) : currentIndex();
    const std::lock_guard guard(_table->lock);
    _table->sendIndex = index;
}

std::shared_ptr<FrameCryptor::Participant> FrameCryptor::participant(const QString &identity)
{
    const std::lock_guard guard(_table->lock);
    return _table->participantLocked(identity);
}

// Writes the first byte in clear, the encrypted rest, the tag, the IV, the IV's size and the key
// slot, in that order. The out buffer must have room for size + kOverhead. Gives nothing when
// there is no sender or key or the cipher fails.
std::optional<std::size_t> FrameCryptor::encrypt(const std::uint8_t *frame, std::size_t size, std::uint32_t ssrc,
                                                 std::uint32_t rtpTime, std::uint8_t *out)
{
    if (size == 0)
        return 0; // nothing to hide
    Key key;
    int index;
    std::uint32_t count;
    {
        const std::lock_guard guard(_table->lock);
        if (!_table->own)
            return std::nullopt;
        index = _table->sendIndex;
        const std::optional<Key> &slot = _table->own->keys[size_t(index)];
        if (!slot)
            return std::nullopt;
        key = *slot;
        // Taken under the lock, so two frames get different counts even from different threads.
        // GCM must not use one IV twice under a key, and the count tells apart frames with the
        // same SSRC and time until it wraps at 2^32.
        count = _table->sent++;
    }
    // All but the clear first byte. For a frame of 100 bytes it is 99, so the tag starts at
    // out[100] and the IV kTagSize bytes later; for a frame of one byte it is 0.
    const std::size_t body = size - 1;
    std::uint8_t *tag = out + 1 + body;
    std::uint8_t *iv = tag + kTagSize;
    putBigEndian(iv, ssrc);
    putBigEndian(iv + 4, rtpTime);
    putBigEndian(iv + 8, count);
    GcmContext &gcm = sealing();
    int length = 0;
    // The first call, with no output, feeds the clear byte as authenticated data: it can be read,
    // but changing it makes decryption fail. The tag exists only after the final step, so it is
    // fetched last.
    if (!gcm.begin(key, iv) || EVP_EncryptUpdate(gcm.get(), nullptr, &length, frame, 1) != 1
        || EVP_EncryptUpdate(gcm.get(), out + 1, &length, frame + 1, int(body)) != 1
        || EVP_EncryptFinal_ex(gcm.get(), out + 1 + length, &length) != 1
        || EVP_CIPHER_CTX_ctrl(gcm.get(), EVP_CTRL_GCM_GET_TAG, int(kTagSize), tag) != 1)
        return std::nullopt;
    out[0] = frame[0];
    iv[kIvSize] = std::uint8_t(kIvSize);
    iv[kIvSize + 1] = std::uint8_t(index);
    return size + kOverhead;
}

// The reverse of encrypt, for frames of one participant; out needs at most size bytes. They may be
// used only when a size comes back, as the cipher writes there before the tag has been checked.
std::optional<std::size_t> FrameCryptor::decrypt(Participant &from, const std::uint8_t *frame, std::size_t size,
                                                 std::uint8_t *out)
{
    if (size == 0)
        return 0;
    const auto tell = [&](FrameCryptorState state) {
        // The exchange finds a change and records it in one step, so a run of failing frames posts
        // one report and not one for each frame.
        if (from.state.exchange(state) == state)
            return;
        postToUiThread([table = std::weak_ptr<Table>(_table), identity = from.identity, state] {
            if (const std::shared_ptr<Table> alive = table.lock(); alive && alive->owner && alive->owner->onState)
                alive->owner->onState(identity, state);
        });
    };
    // Long enough for the clear byte and the overhead, with the right IV size and an existing slot
    // at the end. The last test also keeps the key lookup below within the array.
    const bool shaped = size >= 1 + kOverhead && frame[size - 2] == kIvSize && frame[size - 1] < kSlots;
    std::optional<Key> key;
    std::size_t trailer = 0;
    {
        const std::lock_guard guard(_table->lock);
        const QByteArray &own = _table->trailer;
        // The trailer is looked for before the key, so these frames pass even when the participant
        // has no key. With a trailer of 4 bytes, a frame of 60 gives 56. An empty trailer matches
        // nothing, and the reported state is left as it was.
        if (!own.isEmpty() && size >= std::size_t(own.size())
            && std::memcmp(frame + size - std::size_t(own.size()), own.constData(), std::size_t(own.size())) == 0)
            trailer = std::size_t(own.size());
        else if (shaped)
            key = from.keys[frame[size - 1]];
    }
    if (trailer > 0) {
        // The server's own frame (silence it makes up), never encrypted.
        std::memcpy(out, frame, size - trailer);
        return size - trailer;
    }
    if (!shaped) {
        tell(FrameCryptorState::decryptionFailed);
        return std::nullopt;
    }
    if (!key) {
        tell(FrameCryptorState::missingKey);
        return std::nullopt;
    }
    // Undoes encrypt's sum: the 100-byte frame arrived as 100 + kOverhead, so the body is 99 again
    // and the tag starts at frame[100].
    const std::size_t body = size - 1 - kOverhead;
    const std::uint8_t *tag = frame + 1 + body;
    const std::uint8_t *iv = tag + kTagSize;
    GcmContext &gcm = opening();
    int length = 0;
    // The expected tag must be set before the final step, which compares it and fails if the key,
    // the IV, the clear byte or the body differs. OpenSSL's control call takes a non-const pointer
    // but just reads the tag, hence the cast.
    if (!gcm.begin(*key, iv) || EVP_DecryptUpdate(gcm.get(), nullptr, &length, frame, 1) != 1
        || EVP_DecryptUpdate(gcm.get(), out + 1, &length, frame + 1, int(body)) != 1
        || EVP_CIPHER_CTX_ctrl(gcm.get(), EVP_CTRL_GCM_SET_TAG, int(kTagSize), const_cast<std::uint8_t *>(tag)) != 1
        || EVP_DecryptFinal_ex(gcm.get(), out + 1 + length, &length) != 1) {
        tell(FrameCryptorState::decryptionFailed);
        return std::nullopt;
    }
    out[0] = frame[0];
    tell(FrameCryptorState::ok);
    return 1 + body;
}

} // namespace doz
