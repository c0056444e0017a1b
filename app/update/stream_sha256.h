#pragma once

// A SHA-256 fed piece by piece, so a download can be hashed as its bytes are written instead of read
// back afterwards. It uses the processor's SHA instructions where there are some (about ten times
// the speed of the portable code) and Qt's portable code otherwise.
//
//   StreamSha256 digest;
//   digest.add(chunk); ...
//   const QString hex = digest.hex();

#include <QByteArray>
#include <QCryptographicHash>
#include <QString>

#include <cstdint>

namespace doz {

class StreamSha256 {
public:
    StreamSha256();
    void add(const char *data, qint64 size);
    void add(const QByteArray &bytes) { add(bytes.constData(), bytes.size()); }
    // The lowercase hexadecimal digest of everything added; the hasher is spent after it.
    QString hex();

private:
    bool _fast;
    QCryptographicHash _portable{QCryptographicHash::Sha256};
    std::uint32_t _state[8];
    unsigned char _block[64];
    int _held = 0;
    std::uint64_t _total = 0;
};

} // namespace doz
