// The host's additions to a recording: tag text rules, the "INFO" list, the frame aspect ratio.
#include "avi/InfoList.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "avi/Riff.h"

#ifndef AVIWRITER_VERSION
#error "the build states the library's version"
#endif

namespace AVIWriter {
namespace {

// Turns a recording's tag texts into an "INFO" list, checks whether a text may be used as a tag,
// and reduces a frame's shape to two terms of at most 16 bits. Sizing and writing the list both
// start from EffectiveTags and skip empty texts, so the size in the list header matches the chunks
// behind it. The aspect ratio code is independent of the tags, and no state is kept between calls.
constexpr std::uint32_t kInfo = MakeFourCC("INFO");
// Indexed by Tag value, so the order must follow the class's Tag order.
constexpr std::uint32_t kTagIds[kTagCount] = {MakeFourCC("INAM"), MakeFourCC("IART"), MakeFourCC("ICMT"),
                                              MakeFourCC("ICRD"), MakeFourCC("ISFT")};
constexpr char kLibrarySoftware[] = "AVIWriter " AVIWRITER_VERSION;
constexpr std::uint64_t kMaxTerm = 0xFFFF;

// A tag chunk: header, the text and its NUL, a pad byte to an even size.
std::uint32_t TagChunkBytes(const std::string& inText) {
    // Adding 2 and clearing the low bit counts the NUL and rounds up to even: 3 characters take 4
    // bytes, 4 take 6.
    return kChunkHeaderBytes + ((static_cast<std::uint32_t>(inText.size()) + 2) & ~1u);
}

}  // namespace

bool RecordingProperties::HasTags() const {
    return std::any_of(std::begin(tags), std::end(tags), [](const std::string& inText) { return !inText.empty(); });
}

void EffectiveTags(const RecordingProperties& inProperties, std::string (&outTags)[kTagCount]) {
    std::copy(std::begin(inProperties.tags), std::end(inProperties.tags), std::begin(outTags));
    // Without any host tag the software name stays empty too, which keeps InfoListBytes at 0 and
    // the list out of the file.
    if (inProperties.HasTags() && outTags[AVIWriter::kTagSoftware].empty()) outTags[AVIWriter::kTagSoftware] = kLibrarySoftware;
}

bool IsTagText(const char* inText, std::size_t inMaxBytes) {
    const std::size_t length = std::strlen(inText);
    if (length > inMaxBytes) return false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(inText);
    for (std::size_t i = 0; i < length;) {
        const unsigned char lead = bytes[i];
        std::size_t count = 0;
        std::uint32_t value = 0, least = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            count = 1, value = lead & 0x1F, least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            count = 2, value = lead & 0x0F, least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            count = 3, value = lead & 0x07, least = 0x10000;
        } else {
            return false;
        }
        // Rejects a sequence cut off by the end of the text before its continuation bytes are
        // read; i < length keeps the subtraction from wrapping.
        if (length - i - 1 < count) return false;
        for (std::size_t k = 1; k <= count; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) return false;
            value = value << 6 | (bytes[i + k] & 0x3F);
        }
        // The bytes C0 80 decode to 0, below the least value 0x80 for two bytes, and so fail as
        // overlong.
        if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
        i += count + 1;
    }
    return true;
}

std::uint32_t InfoListBytes(const RecordingProperties& inProperties) {
    std::string tags[kTagCount];
    EffectiveTags(inProperties, tags);
    std::uint32_t bytes = 0;
    for (const std::string& text : tags)
        if (!text.empty()) bytes += TagChunkBytes(text);
    // The 12 bytes are "LIST", the size field and "INFO".
    return bytes == 0 ? 0 : bytes + 12;
}

void WriteInfoList(ByteWriter& ioOut, const RecordingProperties& inProperties) {
    const std::uint32_t bytes = InfoListBytes(inProperties);
    if (bytes == 0) return;
    std::string tags[kTagCount];
    EffectiveTags(inProperties, tags);
    // A list's size field leaves out its own 8 bytes of id and size.
    ListHeader(ioOut, bytes - 8, kInfo);
    for (int tag = 0; tag < kTagCount; ++tag) {
        const std::string& text = tags[tag];
        if (text.empty()) continue;
        const auto size = static_cast<std::uint32_t>(text.size() + 1);
        ChunkHeader(ioOut, kTagIds[tag], size);  // the size counts the NUL, not the pad byte
        ioOut.Bytes(text.data(), text.size()).U8(0).Zero(size & 1u);
    }
}

AspectRatio FrameAspectRatio(std::uint32_t inPixelNumerator, std::uint32_t inPixelDenominator,
                             std::uint32_t inWidth, std::uint32_t inHeight) {
    // The product of two 32-bit values fits in 64 bits, so neither term can wrap.
    std::uint64_t p = std::uint64_t(inPixelNumerator) * inWidth;
    std::uint64_t q = std::uint64_t(inPixelDenominator) * inHeight;
    if (p == 0 || q == 0) return {};
    const std::uint64_t divisor = std::gcd(p, q);
    p /= divisor;
    q /= divisor;
    // Square pixels at 1920x1080 divide by 120 and return 16:9 here.
    if (p <= kMaxTerm && q <= kMaxTerm) return {static_cast<std::uint32_t>(p), static_cast<std::uint32_t>(q)};
    // Ratios beyond the bound saturate. This also keeps the first quotient below kMaxTerm, so the
    // loop cannot stop while k1 is still 0.
    if (p / q >= kMaxTerm) return {static_cast<std::uint32_t>(kMaxTerm), 1};
    if (q / p >= kMaxTerm) return {1, static_cast<std::uint32_t>(kMaxTerm)};
    // The last convergent of the continued fraction within the bound, or the semiconvergent past it
    // when that is nearer.
    const long double target = static_cast<long double>(p) / q;
    // Seeds of the convergent recurrence, 0/1 and 1/0; h1/k1 is the latest convergent, h2/k2 the
    // one before.
    std::uint64_t h2 = 0, h1 = 1, k2 = 1, k1 = 0;
    for (;;) {
        const std::uint64_t a = p / q;
        // The largest quotient that keeps both new terms within kMaxTerm; a zero term sets no
        // limit.
        const std::uint64_t most = std::min(h1 != 0 ? (kMaxTerm - h2) / h1 : kMaxTerm,
                                            k1 != 0 ? (kMaxTerm - k2) / k1 : kMaxTerm);
        // For 65537:65536 the second quotient is 65536 but most is 65534, giving 65535/65534,
        // which is nearer than the convergent 1/1 and replaces it. On a tie the convergent stays.
        if (a > most) {
            const std::uint64_t h = most * h1 + h2, k = most * k1 + k2;
            if (k != 0 && std::fabs(static_cast<long double>(h) / k - target) <
                              std::fabs(static_cast<long double>(h1) / k1 - target)) {
                h1 = h;
                k1 = k;
            }
            break;
        }
        const std::uint64_t h = a * h1 + h2, k = a * k1 + k2;
        h2 = h1, h1 = h, k2 = k1, k1 = k;
        // Euclid's step: the remainder yields the next quotient.
        const std::uint64_t rest = p % q;
        p = q, q = rest;
        if (q == 0) break;
    }
    return {static_cast<std::uint32_t>(h1), static_cast<std::uint32_t>(k1)};
}

}  // namespace AVIWriter
