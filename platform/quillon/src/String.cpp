// Strict UTF-8 <-> UTF-16 conversion: malformed input is refused, never repaired.
#include "quillon/String.h"

#include <cstdint>

namespace quillon {

namespace {

// Bytes after the lead have the form 10xxxxxx; the mask keeps the top two bits for the comparison.
bool IsContinuation(unsigned char inByte) { return (inByte & 0xC0u) == 0x80u; }

// Decodes the whole input; false on the first malformed sequence.
bool DecodeUTF8(std::string_view inText, UTF16String& outText) {
    const std::size_t n = inText.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char lead = static_cast<unsigned char>(inText[i]);
        std::uint32_t code = 0;
        std::size_t length = 0;
        // Bounds of the second byte: they exclude overlongs, surrogates and code points past U+10FFFF.
        unsigned char low = 0x80u;
        unsigned char high = 0xBFu;
        if (lead < 0x80u) {
            outText.push_back(lead);
            ++i;
            continue;
        } else if (lead >= 0xC2u && lead <= 0xDFu) {
            length = 2;
            code = lead & 0x1Fu;
        } else if (lead >= 0xE0u && lead <= 0xEFu) {
            length = 3;
            code = lead & 0x0Fu;
            // E0 A0 80 is U+0800, the first code point that needs three bytes; a smaller second
            // byte would be an overlong form.
            if (lead == 0xE0u) low = 0xA0u;
            // ED 9F BF is U+D7FF; from ED A0 on, the surrogate range would begin.
            if (lead == 0xEDu) high = 0x9Fu;
        } else if (lead >= 0xF0u && lead <= 0xF4u) {
            length = 4;
            code = lead & 0x07u;
            if (lead == 0xF0u) low = 0x90u;
            // F4 8F BF BF is U+10FFFF, the last code point.
            if (lead == 0xF4u) high = 0x8Fu;
        } else {
            return false;  // continuation byte as lead, C0/C1 overlong leads, F5..FF
        }
        // A sequence cut off by the end of the input is refused before its later bytes are read; i
        // is below n here, so the subtraction cannot wrap.
        if (n - i < length) return false;
        const unsigned char second = static_cast<unsigned char>(inText[i + 1]);
        if (second < low || second > high) return false;
        // Each further byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        code = (code << 6) | (second & 0x3Fu);
        for (std::size_t k = 2; k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(inText[i + k]);
            if (!IsContinuation(next)) return false;
            code = (code << 6) | (next & 0x3Fu);
        }
        if (code >= 0x10000u) {
            // The 20 bits left are split into two halves of ten: U+1F600 leaves 0xF600, which
            // gives D83D and DE00.
            code -= 0x10000u;
            outText.push_back(static_cast<unsigned short>(0xD800u + (code >> 10)));
            outText.push_back(static_cast<unsigned short>(0xDC00u + (code & 0x3FFu)));
        } else {
            outText.push_back(static_cast<unsigned short>(code));
        }
        i += length;
    }
    return true;
}

}  // namespace

bool FromUTF8(std::string_view inText, UTF16String& outText) {
    UTF16String result;
    // One unit per byte is always enough, since even a four-byte sequence yields only two units.
    result.reserve(inText.size());
    if (!DecodeUTF8(inText, result)) {
        outText.clear();
        return false;
    }
    outText.swap(result);
    return true;
}

// An empty result can mean empty or malformed input; callers that must tell them apart need the
// form returning bool.
UTF16String FromUTF8(std::string_view inText) {
    UTF16String result;
    FromUTF8(inText, result);
    return result;
}

bool ToUTF8(const UTF16String& inText, std::string& outText) {
    std::string result;
    // Only a starting size: a single unit can take up to three bytes, and the string grows as
    // needed.
    result.reserve(inText.size());
    const std::size_t n = inText.size();
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t code = inText[i];
        if (code >= 0xD800u && code <= 0xDBFFu) {
            if (i + 1 >= n || inText[i + 1] < 0xDC00u || inText[i + 1] > 0xDFFFu) {
                outText.clear();
                return false;
            }
            // Reverses the split in DecodeUTF8: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
            // 0x1F600. The extra increment after it skips the low surrogate.
            code = 0x10000u + ((code - 0xD800u) << 10) + (inText[i + 1] - 0xDC00u);
            ++i;
        } else if (code >= 0xDC00u && code <= 0xDFFFu) {
            outText.clear();
            return false;
        }
        // The smallest form that fits is chosen, so the output is never overlong. A zero unit
        // becomes a plain zero byte, which is how File::Create can find a NUL in the converted
        // path.
        if (code < 0x80u) {
            result.push_back(static_cast<char>(code));
        } else if (code < 0x800u) {
            result.push_back(static_cast<char>(0xC0u | (code >> 6)));
            result.push_back(static_cast<char>(0x80u | (code & 0x3Fu)));
        } else if (code < 0x10000u) {
            result.push_back(static_cast<char>(0xE0u | (code >> 12)));
            result.push_back(static_cast<char>(0x80u | ((code >> 6) & 0x3Fu)));
            result.push_back(static_cast<char>(0x80u | (code & 0x3Fu)));
        } else {
            // Four bytes carry 3 + 6 + 6 + 6 bits: U+1F600 becomes F0 9F 98 80.
            result.push_back(static_cast<char>(0xF0u | (code >> 18)));
            result.push_back(static_cast<char>(0x80u | ((code >> 12) & 0x3Fu)));
            result.push_back(static_cast<char>(0x80u | ((code >> 6) & 0x3Fu)));
            result.push_back(static_cast<char>(0x80u | (code & 0x3Fu)));
        }
    }
    // Reached only when the whole input converted, so the caller never sees a partial result; both
    // failure paths clear outText instead.
    outText.swap(result);
    return true;
}

}  // namespace quillon
