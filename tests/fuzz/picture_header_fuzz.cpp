// Feeds arbitrary bytes to the picture checks that run on untrusted files before any decoder sees
// them. They may answer anything, but must never crash, hang or read outside the bytes.
#include "media/picture_size.h"

#include <QByteArrayView>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A view straight over the fuzzer's buffer, so that the sanitizer sees any read past its end.
    const QByteArrayView bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    (void)doz::pictureHeader(bytes);
    (void)doz::pictureIntact(bytes);
    (void)doz::jpegScanShort(bytes);
    return 0;
}
