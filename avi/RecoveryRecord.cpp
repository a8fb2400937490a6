// Serialising and checking the recovery record and the record of the host's properties.
#include "avi/RecoveryRecord.h"

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "avi/Crc32c.h"

namespace AVIWriter {
namespace {

// Lays out a stream description and the host's properties as byte records and reads them back.
// Both writers build a record in a buffer of their own, so the checksum can run over what is
// already laid out, then append it whole to the caller's writer. The recovery record is read
// forwards from its first byte, the properties record backwards from its trailer. Both readers
// fill a local object and assign the output only with kValid, so any other state leaves the
// caller's object as it was.
constexpr unsigned char kMagic[8] = {'A', 'V', 'I', 'W', 'R', 'C', 'V', 'R'};
constexpr unsigned char kPropertiesMagic[8] = {'A', 'V', 'I', 'W', 'P', 'R', 'O', 'P'};

// Bit-by-bit CRC-32, started at all ones and inverted at the end: "123456789" gives 0xCBF43926.
// The recovery record is sealed with this one and the properties record with Crc32c; exchanging
// them would make existing records read as damaged.
std::uint32_t Crc32(const unsigned char* inBytes, std::size_t inCount) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < inCount; ++i) {
        crc ^= inBytes[i];
        // The subtraction gives all ones when the low bit is set and zero otherwise, so the
        // polynomial is applied without a branch.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Keeps the exact bits: a conversion to an integer would turn a rate of 44100.5 into 44100.
std::uint32_t FloatBits(float inValue) {
    std::uint32_t bits;
    std::memcpy(&bits, &inValue, sizeof bits);
    return bits;
}

// The tags a record keeps: those the file gets, the library's "ISFT" included, so that a repair by
// another version names the one that recorded.
int KeptTags(const RecordingProperties& inProperties, std::string (&outTags)[kTagCount]) {
    EffectiveTags(inProperties, outTags);
    int count = 0;
    for (const std::string& text : outTags) count += text.empty() ? 0 : 1;
    return count;
}

}  // namespace

// The order of the fields is the format, as ReadRecoveryRecord takes them by position. The magic's
// 8 bytes and 18 words make 80, and the checksum brings it to 84; a new field changes
// kRecoveryRecordBytes and needs a new version.
void WriteRecoveryRecord(ByteWriter& ioOut, const StreamDescription& inRecord) {
    unsigned char bytes[kRecoveryRecordBytes];
    ByteWriter out(bytes, sizeof bytes);
    out.Bytes(kMagic, sizeof kMagic)
        .U32(kRecoveryRecordVersion)
        .U32(kRecoveryRecordBytes)
        .U32(inRecord.videoCodec)
        .U32(static_cast<std::uint32_t>(inRecord.videoRate))
        .U32(static_cast<std::uint32_t>(inRecord.videoScale))
        .U32(static_cast<std::uint32_t>(inRecord.width))
        .U32(static_cast<std::uint32_t>(inRecord.height))
        .U32(inRecord.hasAudio ? 1 : 0)
        .U32(inRecord.channels)
        .U32(inRecord.channelMask)
        .U32(inRecord.bytesPerSample)
        .U32(static_cast<std::uint32_t>(inRecord.sampleType))
        .U32(FloatBits(inRecord.audioRate))
        .U32(inRecord.alignment)
        .U32(inRecord.diskBlockSize)
        .U32(inRecord.headerReserve)
        .U32(inRecord.audioChunkBytes)
        .U32(inRecord.chunkChecksums ? kRecordFlagChunkChecksums : 0);  // flags
    out.U32(Crc32(bytes, out.Pos()));
    ioOut.Bytes(bytes, sizeof bytes);
}

RecordState ReadRecoveryRecord(const unsigned char* inBytes, std::size_t inAvailable, StreamDescription& outRecord) {
    // Too few bytes to compare the magic count as cut short, not as missing.
    if (inAvailable < sizeof kMagic) return RecordState::kTruncated;
    if (std::memcmp(inBytes, kMagic, sizeof kMagic) != 0) return RecordState::kMissing;
    if (inAvailable < 16) return RecordState::kTruncated;
    const std::uint32_t version = Load32(inBytes + 8);
    // Tested before the length and the checksum, since a later version may lay out both
    // differently.
    if (version > kRecoveryRecordVersion) return RecordState::kNewer;
    const std::uint32_t length = version == 1 ? kRecoveryRecordBytes - 4 : kRecoveryRecordBytes;
    if (inAvailable < length) return RecordState::kTruncated;
    // The checksum covers all but its own four bytes: 76 for version 1, 80 for version 2.
    if (version == 0 || Load32(inBytes + 12) != length || Crc32(inBytes, length - 4) != Load32(inBytes + length - 4))
        return RecordState::kDamaged;
    const unsigned char* field = inBytes + 16;
    // Each call moves on by one word, so the reads below must keep the writer's order and skip
    // none.
    const auto next = [&field] {
        const std::uint32_t value = Load32(field);
        field += 4;
        return value;
    };
    StreamDescription record;
    record.videoCodec = next();
    record.videoRate = static_cast<std::int32_t>(next());
    record.videoScale = static_cast<std::int32_t>(next());
    record.width = static_cast<std::int32_t>(next());
    record.height = static_cast<std::int32_t>(next());
    record.hasAudio = next() != 0;
    record.channels = next();
    record.channelMask = next();
    record.bytesPerSample = next();
    record.sampleType = static_cast<std::int32_t>(next());
    const std::uint32_t rateBits = next();
    std::memcpy(&record.audioRate, &rateBits, sizeof rateBits);
    record.alignment = next();
    record.diskBlockSize = next();
    record.headerReserve = next();
    record.audioChunkBytes = next();
    // In a version 1 record the next word is already the checksum, so the flag keeps its default
    // of false.
    if (version >= 2) record.chunkChecksums = (next() & kRecordFlagChunkChecksums) != 0;
    // Whether Init would have taken these fields is for the one check of a description (StreamCheck).
    outRecord = record;
    return RecordState::kValid;
}

// Must agree byte for byte with what WritePropertiesRecord lays out. One tag of 5 bytes and no
// ratio takes 12 + 20 + 8 + 5 = 45; the text has neither terminator nor padding.
std::uint32_t PropertiesRecordBytes(const RecordingProperties& inProperties) {
    std::string tags[kTagCount];
    if (KeptTags(inProperties, tags) == 0 && !inProperties.HasPixelAspect()) return 0;
    std::uint32_t bytes = 12 + kPropertiesTrailerBytes;
    for (const std::string& text : tags)
        if (!text.empty()) bytes += 8 + static_cast<std::uint32_t>(text.size());
    return bytes;
}

void WritePropertiesRecord(ByteWriter& ioOut, const RecordingProperties& inProperties) {
    const std::uint32_t bytes = PropertiesRecordBytes(inProperties);
    if (bytes == 0) return;
    std::string tags[kTagCount];
    std::vector<unsigned char> record(bytes);
    ByteWriter out(record.data(), record.size());
    // KeptTags also fills the tags the loop below writes, so it has to run first.
    out.U32(inProperties.pixelAspectNumerator).U32(inProperties.pixelAspectDenominator).U32(
        static_cast<std::uint32_t>(KeptTags(inProperties, tags)));
    // Ascending tag values are what the reader insists on.
    for (int tag = 0; tag < kTagCount; ++tag) {
        if (tags[tag].empty()) continue;
        out.U32(static_cast<std::uint32_t>(tag)).U32(static_cast<std::uint32_t>(tags[tag].size()));
        out.Bytes(tags[tag].data(), tags[tag].size());
    }
    // The count leaves out the trailer, 25 for a record of 45 bytes, so the reader can step back
    // from the magic to the first field.
    out.Bytes(kPropertiesMagic, sizeof kPropertiesMagic).U32(kPropertiesRecordVersion).U32(bytes - kPropertiesTrailerBytes);
    out.U32(Crc32c(record.data(), out.Pos()));
    ioOut.Bytes(record.data(), record.size());
}

RecordState ReadPropertiesRecord(const unsigned char* inBytes, std::size_t inAvailable,
                                 RecordingProperties& outProperties, std::uint32_t& outBytes) {
    if (inAvailable < kPropertiesTrailerBytes) return RecordState::kMissing;
    const unsigned char* trailer = inBytes + inAvailable - kPropertiesTrailerBytes;
    if (std::memcmp(trailer, kPropertiesMagic, sizeof kPropertiesMagic) != 0) return RecordState::kMissing;
    const std::uint32_t version = Load32(trailer + 8);
    if (version > kPropertiesRecordVersion) return RecordState::kNewer;
    const std::uint32_t fields = Load32(trailer + 12);
    // Bounds the count before it is used to step back: the record must hold the three leading
    // words and begin no earlier than inBytes.
    if (version == 0 || fields < 12 || fields > kMaxPropertiesRecordBytes - kPropertiesTrailerBytes ||
        fields > inAvailable - kPropertiesTrailerBytes)
        return RecordState::kDamaged;
    const unsigned char* start = trailer - fields;
    if (Crc32c(start, fields + kPropertiesTrailerBytes - 4) != Load32(trailer + 16)) return RecordState::kDamaged;

    // Checksummed, but read as untrusted all the same: only what SetPixelAspectRatio and SetTag take.
    RecordingProperties properties;
    const std::uint32_t numerator = Load32(start), denominator = Load32(start + 4);
    const std::uint32_t count = Load32(start + 8);
    // Both terms zero means no ratio was set; a single zero is refused.
    if ((numerator == 0) != (denominator == 0) || count > kTagCount) return RecordState::kDamaged;
    // The gcd of two zeros is 0, so 1 stands in to avoid dividing by it. Otherwise the ratio is
    // reduced: 40:30 becomes 4:3.
    const std::uint32_t divisor = numerator == 0 ? 1 : std::gcd(numerator, denominator);
    properties.pixelAspectNumerator = numerator / divisor;
    properties.pixelAspectDenominator = denominator / divisor;
    std::uint32_t at = 12;
    // Starts below the lowest tag value so that tag 0 is accepted first.
    int last = -1;
    for (std::uint32_t i = 0; i < count; ++i) {
        // The position never passes the end of the fields, so this unsigned subtraction cannot
        // wrap. With 25 bytes of fields and one tag, 13 remain here, then 5 for the text.
        if (fields - at < 8) return RecordState::kDamaged;
        const std::uint32_t tag = Load32(start + at), size = Load32(start + at + 4);
        at += 8;
        // Each tag once, in Tag order, with text SetTag takes.
        if (tag >= static_cast<std::uint32_t>(kTagCount) || static_cast<int>(tag) <= last || size == 0 ||
            size > AVIWriter::kMaxTagBytes || fields - at < size)
            return RecordState::kDamaged;
        std::string text(reinterpret_cast<const char*>(start + at), size);
        // A zero byte inside the text is looked for separately, as a C string would end there and
        // hide the rest from IsTagText.
        if (text.find('\0') != std::string::npos || !IsTagText(text.c_str(), AVIWriter::kMaxTagBytes))
            return RecordState::kDamaged;
        properties.tags[tag] = std::move(text);
        last = static_cast<int>(tag);
        at += size;
    }
    // Bytes left over behind the last tag mean the count and the contents disagree.
    if (at != fields) return RecordState::kDamaged;
    outProperties = properties;
    outBytes = fields + kPropertiesTrailerBytes;
    return RecordState::kValid;
}

}  // namespace AVIWriter
