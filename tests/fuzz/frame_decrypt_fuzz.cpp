// Feeds arbitrary incoming audio frames to the room's frame decryption, with keys in a few slots of
// the sender and the server's trailer set. A frame may be dropped but must never crash or read past
// its end; what passes is the frame less its trailer, or its plain bytes less the 30 of encryption
// with the TOC byte kept. The same bytes sent as a frame come back unchanged.
#include "media_room/frame_cryptor.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace {

using doz::FrameCryptor;

[[noreturn]] void broken(const char *what)
{
    std::fprintf(stderr, "frame decryption broke: %s\n", what);
    std::abort();
}

const QString kSender = QStringLiteral("p_00000000000000a1");
const QByteArray kTrailer = QByteArrayLiteral("dozsif");

// The seeds' key (32 bytes 0x42) at slot 1, others at 0 and 15; frames go out at slot 1.
struct Fixed {
    FrameCryptor cryptor;
    std::shared_ptr<FrameCryptor::Participant> from;

    Fixed()
    {
        const QString text = QString::fromLatin1(
            QByteArray(32, 0x42).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
        cryptor.setFrameKey(kSender, 0, QByteArray(16, 0x01));
        cryptor.setFrameKey(kSender, 15, QByteArray(16, 0x0f));
        cryptor.setFrameKey(kSender, 1, FrameCryptor::deriveFrameKey(text));
        cryptor.setSender(kSender);
        cryptor.setCurrentIndex(1);
        cryptor.setServerTrailer(kTrailer);
        from = cryptor.participant(kSender);
    }
};

Fixed &fixed()
{
    static Fixed made;
    return made;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Fixed &f = fixed();
    std::vector<std::uint8_t> out(size);
    if (const std::optional<std::size_t> passed = f.cryptor.decrypt(*f.from, data, size, out.data())) {
        const bool server = size >= std::size_t(kTrailer.size())
                            && std::memcmp(data + size - kTrailer.size(), kTrailer.constData(), kTrailer.size()) == 0;
        if (size == 0) {
            if (*passed != 0)
                broken("an empty frame grew");
        } else if (server) {
            if (*passed != size - std::size_t(kTrailer.size()) || std::memcmp(out.data(), data, *passed) != 0)
                broken("the server's frame came out changed");
        } else if (*passed + FrameCryptor::kOverhead != size || out[0] != data[0]) {
            broken("a decrypted frame has the wrong size or TOC");
        }
    }

    std::vector<std::uint8_t> sealed(size + FrameCryptor::kOverhead);
    const std::optional<std::size_t> sent = f.cryptor.encrypt(data, size, 1, 2, sealed.data());
    if (!sent)
        broken("a frame with its key was not sent");
    if (size == 0)
        return 0;
    if (*sent != size + FrameCryptor::kOverhead || sealed[0] != data[0])
        broken("an encrypted frame has the wrong size or TOC");
    std::vector<std::uint8_t> back(*sent);
    const std::optional<std::size_t> opened = f.cryptor.decrypt(*f.from, sealed.data(), *sent, back.data());
    // An encrypted frame may end with the server's trailer by chance: it then passes as the server's.
    if (!opened)
        broken("a frame sent did not come back");
    if (*opened == size && std::memcmp(back.data(), data, size) != 0)
        broken("a frame sent came back changed");
    return 0;
}
