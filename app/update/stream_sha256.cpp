/*
 * Computes SHA-256 with either the processor's SHA instructions or Qt's hasher, a choice made in
 * the constructor and kept in _fast. On the fast path add() compresses whole 64-byte blocks
 * straight from the caller's buffer and keeps the remainder in _block, with _held below 64 between
 * calls and _total counting the bytes. hex() pads that remainder in place and folds it into
 * _state, so it has to be the last call.
 */
#include "update/stream_sha256.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <immintrin.h>
#define DOZ_SHA_X86 1
#endif

namespace doz {

namespace {

constexpr std::uint32_t kShaInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

#ifdef DOZ_SHA_X86
// The 16-byte alignment is required by _mm_load_si128, which reads four constants at a time from
// index 4 * i.
alignas(16) constexpr std::uint32_t kShaRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Compresses whole 64-byte blocks with the SHA extensions.
__attribute__((target("sha,sse4.1,ssse3"))) void shaBlocksX86(std::uint32_t state[8], const unsigned char *data,
                                                              qint64 blocks)
{
    // Reverses the bytes inside each 32-bit word, because SHA-256 reads its words big-endian:
    // bytes 61 62 63 80 become 0x61626380.
    const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i *>(&state[0]));
    __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(&state[4]));
    // The round instruction takes its state as ABEF and CDGH, so the stored a to h order is
    // rearranged once here and restored after the last block.
    tmp = _mm_shuffle_epi32(tmp, 0xB1);               // CDAB
    state1 = _mm_shuffle_epi32(state1, 0x1B);         // EFGH
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8); // ABEF
    state1 = _mm_blend_epi16(state1, tmp, 0xF0);      // CDGH
    for (; blocks > 0; --blocks, data += 64) {
        const __m128i abef = state0;
        const __m128i cdgh = state1;
        __m128i w[16];
        for (int i = 0; i < 16; ++i) {
            // The first four vectors are the message itself; each later one is derived from the
            // four before it, giving 64 schedule words. The alignr picks the words seven places
            // back.
            if (i < 4)
                w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 16 * i)), swap);
            else
                w[i] = _mm_sha256msg2_epu32(
                    _mm_add_epi32(_mm_sha256msg1_epu32(w[i - 4], w[i - 3]), _mm_alignr_epi8(w[i - 1], w[i - 2], 4)),
                    w[i - 1]);
            __m128i msg = _mm_add_epi32(w[i], _mm_load_si128(reinterpret_cast<const __m128i *>(&kShaRound[4 * i])));
            // Each call does two rounds with the low two words of msg, hence the shuffle between
            // them. The result is the new ABEF while the old ABEF serves as CDGH, so the two
            // variables swap roles without a move.
            state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
            msg = _mm_shuffle_epi32(msg, 0x0E);
            state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
        }
        state0 = _mm_add_epi32(state0, abef);
        state1 = _mm_add_epi32(state1, cdgh);
    }
    tmp = _mm_shuffle_epi32(state0, 0x1B);       // FEBA
    state1 = _mm_shuffle_epi32(state1, 0xB1);    // DCHG
    state0 = _mm_blend_epi16(tmp, state1, 0xF0); // DCBA
    state1 = _mm_alignr_epi8(state1, tmp, 8);    // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i *>(&state[0]), state0);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(&state[4]), state1);
}

bool shaInstructions()
{
    // Checked once per process. SSSE3 and SSE4.1 are tested too, since the byte shuffles and
    // blends in shaBlocksX86 need them.
    static const bool has = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSSE3) || !(c & bit_SSE4_1))
            return false;
        return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_SHA);
    }();
    return has;
}
#else
// Lets the callers compile on other platforms; with shaInstructions() false, _fast keeps them from
// reaching it.
void shaBlocksX86(std::uint32_t *, const unsigned char *, qint64) {}
bool shaInstructions()
{
    return false;
}
#endif

} // namespace

StreamSha256::StreamSha256() : _fast(shaInstructions())
{
    std::memcpy(_state, kShaInitial, sizeof _state);
}

void StreamSha256::add(const char *data, qint64 size)
{
    if (size <= 0)
        return;
    if (!_fast) {
        _portable.addData(QByteArrayView(data, size));
        return;
    }
    const auto *bytes = reinterpret_cast<const unsigned char *>(data);
    _total += std::uint64_t(size);
    // Completes a partial block first: with 60 bytes held and 10 added, 4 fill the block and the
    // other 6 are held afterwards.
    if (_held > 0) {
        const qint64 take = std::min<qint64>(64 - _held, size);
        std::memcpy(_block + _held, bytes, size_t(take));
        _held += int(take);
        bytes += take;
        size -= take;
        // Returning here matters, as the copy at the end writes from the start of _block and would
        // overwrite what is held.
        if (_held < 64)
            return;
        shaBlocksX86(_state, _block, 1);
        _held = 0;
    }
    const qint64 whole = size / 64;
    if (whole > 0)
        shaBlocksX86(_state, bytes, whole);
    bytes += whole * 64;
    size -= whole * 64;
    std::memcpy(_block, bytes, size_t(size));
    _held = int(size);
}

QString StreamSha256::hex()
{
    if (!_fast)
        return QString::fromLatin1(_portable.result().toHex());
    const std::uint64_t bits = _total * 8;
    _block[_held++] = 0x80;
    // The length needs the last 8 bytes. With 55 bytes held the marker makes 56 and one block is
    // enough; with 56 it makes 57, so this block is zero-filled and compressed and the length goes
    // into another.
    if (_held > 56) {
        std::memset(_block + _held, 0, size_t(64 - _held));
        shaBlocksX86(_state, _block, 1);
        _held = 0;
    }
    std::memset(_block + _held, 0, size_t(56 - _held));
    // The bit count is written big-endian: 3 bytes of input give 24, so the last byte is 0x18.
    for (int i = 0; i < 8; ++i)
        _block[56 + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    shaBlocksX86(_state, _block, 1);
    _held = 0;
    QByteArray digest(32, '\0');
    for (int i = 0; i < 8; ++i) {
        for (int b = 0; b < 4; ++b)
            digest[4 * i + b] = char(_state[i] >> (24 - 8 * b));
    }
    return QString::fromLatin1(digest.toHex());
}

} // namespace doz
