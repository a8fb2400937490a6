// CRC-32C: long runs folded with 512-bit carry-less multiplies where the processor has them; else three
// interleaved streams of the CRC instruction, their values combined by shifting over the bytes between
// them (tables made at compile time); or slicing by 8 where there is no instruction.
#include "avi/Crc32c.h"

#include <cstring>

#include "avi/LittleEndian.h"

#if (defined(__x86_64__) || defined(_M_X64)) && (defined(__GNUC__) || defined(__clang__))
#define AVIWRITER_CRC_X86 1
#include <cpuid.h>
#include <immintrin.h>
#include <nmmintrin.h>
// Windows' ABI does not align the stack for 64-byte vectors: the folding path stays on other systems.
#if !defined(_WIN32)
#define AVIWRITER_CRC_FOLD 1
#endif
#elif defined(__aarch64__) && defined(__ARM_FEATURE_CRC32)
#define AVIWRITER_CRC_ARM 1
#include <arm_acle.h>
#endif

namespace AVIWriter {
namespace {

constexpr std::uint32_t kPolynomial = 0x82F63B78u;  // reflected

// Slicing by 8: table[k][b] is the CRC of byte b followed by k zero bytes.
struct SliceTables {
    std::uint32_t table[8][256] = {};
    constexpr SliceTables() {
        for (std::uint32_t b = 0; b < 256; ++b) {
            std::uint32_t crc = b;
            for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (kPolynomial & (0u - (crc & 1u)));
            table[0][b] = crc;
        }
        for (std::uint32_t b = 0; b < 256; ++b) {
            for (int k = 1; k < 8; ++k) table[k][b] = (table[k - 1][b] >> 8) ^ table[0][table[k - 1][b] & 0xFF];
        }
    }
};
constexpr SliceTables kSlice;

std::uint32_t Portable(const unsigned char* inBytes, std::size_t inCount, std::uint32_t inCrc) {
    std::uint32_t crc = ~inCrc;
    const auto& t = kSlice.table;
    while (inCount >= 8) {
        const std::uint32_t low = crc ^ Load32(inBytes);
        crc = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^ t[4][low >> 24] ^
              t[3][inBytes[4]] ^ t[2][inBytes[5]] ^ t[1][inBytes[6]] ^ t[0][inBytes[7]];
        inBytes += 8;
        inCount -= 8;
    }
    while (inCount-- > 0) crc = (crc >> 8) ^ t[0][(crc ^ *inBytes++) & 0xFF];
    return ~crc;
}

#if defined(AVIWRITER_CRC_X86) || defined(AVIWRITER_CRC_ARM)

// The 32x32 matrix over GF(2) that appends zero bits to a CRC, applied to a vector.
constexpr std::uint32_t Times(const std::uint32_t (&inMatrix)[32], std::uint32_t inVector) {
    std::uint32_t sum = 0;
    for (int n = 0; inVector != 0; ++n, inVector >>= 1) {
        if ((inVector & 1u) != 0) sum ^= inMatrix[n];
    }
    return sum;
}

// shift[k][b]: what byte k of a CRC becomes when inBytes (a power of two) zero bytes follow it.
struct ShiftTables {
    std::uint32_t shift[4][256] = {};
    constexpr explicit ShiftTables(std::size_t inBytes) {
        std::uint32_t odd[32] = {}, even[32] = {};
        odd[0] = kPolynomial;  // one zero bit
        for (int n = 1; n < 32; ++n) odd[n] = 1u << (n - 1);
        Square(even, odd);  // two
        Square(odd, even);  // four
        bool inEven = false;
        for (std::size_t left = inBytes * 2; left > 1; left >>= 1) {  // eight, sixteen, ... bits
            if (inEven) Square(odd, even);
            else Square(even, odd);
            inEven = !inEven;
        }
        const std::uint32_t(&op)[32] = inEven ? even : odd;
        for (std::uint32_t b = 0; b < 256; ++b) {
            for (int k = 0; k < 4; ++k) shift[k][b] = Times(op, b << (8 * k));
        }
    }
    constexpr std::uint32_t Apply(std::uint32_t inCrc) const {
        return shift[0][inCrc & 0xFF] ^ shift[1][(inCrc >> 8) & 0xFF] ^ shift[2][(inCrc >> 16) & 0xFF] ^
               shift[3][inCrc >> 24];
    }

private:
    static constexpr void Square(std::uint32_t (&outSquare)[32], const std::uint32_t (&inMatrix)[32]) {
        for (int n = 0; n < 32; ++n) outSquare[n] = Times(inMatrix, inMatrix[n]);
    }
};

constexpr std::size_t kLong = 8192;
constexpr std::size_t kShort = 256;
constexpr ShiftTables kLongShift(kLong);
constexpr ShiftTables kShortShift(kShort);

#if defined(AVIWRITER_CRC_X86)
#define AVIWRITER_CRC_TARGET __attribute__((target("sse4.2")))
AVIWRITER_CRC_TARGET inline std::uint64_t Step64(std::uint64_t inCrc, const unsigned char* inBytes) {
    std::uint64_t word;
    std::memcpy(&word, inBytes, 8);
    return _mm_crc32_u64(inCrc, word);
}
AVIWRITER_CRC_TARGET inline std::uint32_t Step8(std::uint32_t inCrc, unsigned char inByte) { return _mm_crc32_u8(inCrc, inByte); }

bool HasInstruction() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_SSE4_2) != 0;
}
#else
#define AVIWRITER_CRC_TARGET
inline std::uint64_t Step64(std::uint64_t inCrc, const unsigned char* inBytes) {
    std::uint64_t word;
    std::memcpy(&word, inBytes, 8);
    return __crc32cd(static_cast<std::uint32_t>(inCrc), word);
}
inline std::uint32_t Step8(std::uint32_t inCrc, unsigned char inByte) { return __crc32cb(inCrc, inByte); }
bool HasInstruction() { return true; }
#endif

// Three streams of inBlock bytes at a time, so that the instruction's latency is hidden.
template <std::size_t inBlock>
AVIWRITER_CRC_TARGET void Interleaved(std::uint64_t& ioCrc, const unsigned char*& ioBytes, std::size_t& ioCount,
                                      const ShiftTables& inShift) {
    while (ioCount >= 3 * inBlock) {
        std::uint64_t crc1 = 0, crc2 = 0;
        for (const unsigned char* end = ioBytes + inBlock; ioBytes < end; ioBytes += 8) {
            ioCrc = Step64(ioCrc, ioBytes);
            crc1 = Step64(crc1, ioBytes + inBlock);
            crc2 = Step64(crc2, ioBytes + 2 * inBlock);
        }
        ioCrc = inShift.Apply(static_cast<std::uint32_t>(ioCrc)) ^ crc1;
        ioCrc = inShift.Apply(static_cast<std::uint32_t>(ioCrc)) ^ crc2;
        ioBytes += 2 * inBlock;
        ioCount -= 3 * inBlock;
    }
}

AVIWRITER_CRC_TARGET std::uint32_t Hardware(const unsigned char* inBytes, std::size_t inCount, std::uint32_t inCrc) {
    std::uint64_t crc = ~inCrc;
    Interleaved<kLong>(crc, inBytes, inCount, kLongShift);
    Interleaved<kShort>(crc, inBytes, inCount, kShortShift);
    for (; inCount >= 8; inBytes += 8, inCount -= 8) crc = Step64(crc, inBytes);
    auto rest = static_cast<std::uint32_t>(crc);
    while (inCount-- > 0) rest = Step8(rest, *inBytes++);
    return ~rest;
}

const bool kHasInstruction = HasInstruction();

#if defined(AVIWRITER_CRC_FOLD)
// x^inPower mod P, as the reflected 32-bit value a carry-less multiply takes.
constexpr std::uint64_t PowerModP(int inPower) {
    std::uint32_t value = 0x80000000u;
    for (int i = 0; i < inPower; ++i) value = (value >> 1) ^ (kPolynomial & (0u - (value & 1u)));
    return value;
}

constexpr std::size_t kFoldBytes = 256;  // four 64-byte accumulators
constexpr std::uint64_t kFoldLow = PowerModP(8 * kFoldBytes + 31);
constexpr std::uint64_t kFoldHigh = PowerModP(8 * kFoldBytes - 33);

// Folds whole 256-byte blocks with 512-bit carry-less multiplies into 256 bytes whose CRC, from a
// register of zero, is the CRC of what they stand for; the CRC instruction finishes from there.
__attribute__((target("avx512f,vpclmulqdq,sse4.2"))) std::uint32_t Folded(const unsigned char* inBytes, std::size_t inCount,
                                                                            std::uint32_t inCrc) {
    const __m512i k = _mm512_set_epi64(kFoldHigh, kFoldLow, kFoldHigh, kFoldLow, kFoldHigh, kFoldLow, kFoldHigh, kFoldLow);
    __m512i x[4];
    for (int i = 0; i < 4; ++i) x[i] = _mm512_loadu_si512(inBytes + 64 * i);
    x[0] = _mm512_xor_si512(x[0], _mm512_castsi128_si512(_mm_cvtsi32_si128(static_cast<int>(~inCrc))));
    std::size_t done = kFoldBytes;
    for (; inCount - done >= kFoldBytes; done += kFoldBytes) {
        for (int i = 0; i < 4; ++i) {
            const __m512i next = _mm512_loadu_si512(inBytes + done + 64 * i);
            x[i] = _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x[i], k, 0x00), _mm512_clmulepi64_epi128(x[i], k, 0x11),
                                             next, 0x96);
        }
    }
    alignas(64) unsigned char state[kFoldBytes];
    for (int i = 0; i < 4; ++i) _mm512_store_si512(state + 64 * i, x[i]);
    const std::uint32_t crc = Hardware(state, kFoldBytes, 0xFFFFFFFFu);
    return Hardware(inBytes + done, inCount - done, crc);
}

bool HasFolding() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & bit_OSXSAVE) == 0) return false;
    unsigned low = 0, high = 0;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    // The system saves the vector registers and their masks.
    if ((low & 0xE6u) != 0xE6u) return false;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
    return (ebx & bit_AVX512F) != 0 && (ecx & (1u << 10)) != 0;  // VPCLMULQDQ
}

const bool kHasFolding = kHasInstruction && HasFolding();
#endif

#endif

}  // namespace

std::uint32_t Crc32cBy(Crc32cWay inWay, const unsigned char* inBytes, std::size_t inCount, std::uint32_t inCrc) {
#if defined(AVIWRITER_CRC_FOLD)
    if (inWay == Crc32cWay::kFolding && kHasFolding && inCount >= 4 * kFoldBytes) return Folded(inBytes, inCount, inCrc);
#endif
#if defined(AVIWRITER_CRC_X86) || defined(AVIWRITER_CRC_ARM)
    if (inWay != Crc32cWay::kTables && kHasInstruction) return Hardware(inBytes, inCount, inCrc);
#endif
    (void)inWay;
    return Portable(inBytes, inCount, inCrc);
}

std::uint32_t Crc32c(const unsigned char* inBytes, std::size_t inCount, std::uint32_t inCrc) {
    return Crc32cBy(Crc32cWay::kFolding, inBytes, inCount, inCrc);
}

}  // namespace AVIWriter
