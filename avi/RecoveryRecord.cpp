// Serialising and checking the recovery record.
#include "avi/RecoveryRecord.h"

#include <cstring>

namespace AVIWriter {
namespace {

constexpr unsigned char kMagic[8] = {'A', 'V', 'I', 'W', 'R', 'C', 'V', 'R'};

std::uint32_t Crc32(const unsigned char* inBytes, std::size_t inCount) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < inCount; ++i) {
        crc ^= inBytes[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

std::uint32_t FloatBits(float inValue) {
    std::uint32_t bits;
    std::memcpy(&bits, &inValue, sizeof bits);
    return bits;
}

}  // namespace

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
    if (inAvailable < sizeof kMagic) return RecordState::kTruncated;
    if (std::memcmp(inBytes, kMagic, sizeof kMagic) != 0) return RecordState::kMissing;
    if (inAvailable < 16) return RecordState::kTruncated;
    const std::uint32_t version = Load32(inBytes + 8);
    if (version > kRecoveryRecordVersion) return RecordState::kNewer;
    const std::uint32_t length = version == 1 ? kRecoveryRecordBytes - 4 : kRecoveryRecordBytes;
    if (inAvailable < length) return RecordState::kTruncated;
    if (version == 0 || Load32(inBytes + 12) != length || Crc32(inBytes, length - 4) != Load32(inBytes + length - 4))
        return RecordState::kDamaged;
    const unsigned char* field = inBytes + 16;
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
    if (version >= 2) record.chunkChecksums = (next() & kRecordFlagChunkChecksums) != 0;
    // Whether Init would have taken these fields is for the one check of a description (StreamCheck).
    outRecord = record;
    return RecordState::kValid;
}

}  // namespace AVIWriter
