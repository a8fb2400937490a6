// The stream description (what Init was told and chose), and its recovery record: kept in the first
// block's "JUNK" payload so that a recording cut short by a crash can still be completed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "avi/InfoList.h"
#include "avi/LittleEndian.h"

namespace AVIWriter {

// Everything the header region and a repair need beyond the data region.
struct StreamDescription {
    std::uint32_t videoCodec = 0;
    std::int32_t videoRate = 0;
    std::int32_t videoScale = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool hasAudio = false;
    std::uint32_t channels = 0;
    std::uint32_t channelMask = 0;
    std::uint32_t bytesPerSample = 0;
    std::int32_t sampleType = 0;
    float audioRate = 0.0f;
    std::uint32_t alignment = 0;
    std::uint32_t diskBlockSize = 0;
    std::uint32_t headerReserve = 0;
    std::uint32_t audioChunkBytes = 0;
    // The "JUNK" behind each chunk begins with the CRC-32C of its data (records of version 2 on).
    bool chunkChecksums = false;
};

// Magic, version, length, the fields and a CRC-32 over everything before it. Version 1 had no flags
// (80 bytes); version 2 adds them.
constexpr std::uint32_t kRecoveryRecordBytes = 84;
constexpr std::uint32_t kRecoveryRecordVersion = 2;
constexpr std::uint32_t kRecordFlagChunkChecksums = 1;

void WriteRecoveryRecord(ByteWriter& ioOut, const StreamDescription& inRecord);

enum class RecordState {
    kValid,
    kMissing,    // no record's magic at that place
    kTruncated,  // the magic is there, the rest of the record is not
    kDamaged,    // the length or the checksum does not hold
    kNewer,      // written by a later version of the record
};

// Reads a record from inAvailable bytes (which may end inside it).
RecordState ReadRecoveryRecord(const unsigned char* inBytes, std::size_t inAvailable, StreamDescription& outRecord);

// What the host added (the pixel aspect ratio, the tags as the file gets them), kept for repair in the
// last bytes of the header reserve: Init writes them with the reserve, Close clears them once the file
// is marked finished. A record of their own beside the recovery record, which earlier versions read as
// it stands, with its own checksum: damage to it costs a repair the properties, never a frame.
//
// The pixel aspect ratio's two terms, the number of tags, per tag its Tag value, its byte count and its
// text; then the magic, the version, the byte count of what came before and a CRC-32C over all of it,
// the last 20 bytes of the reserve.
constexpr std::uint32_t kPropertiesRecordVersion = 1;
constexpr std::uint32_t kPropertiesTrailerBytes = 20;
constexpr std::uint32_t kMaxPropertiesRecordBytes =
    12 + kTagCount * (8 + AVIWriter::kMaxTagBytes) + kPropertiesTrailerBytes;

// Bytes the record of inProperties takes; 0 when there is nothing to keep.
std::uint32_t PropertiesRecordBytes(const RecordingProperties& inProperties);

// Writes the record of inProperties, PropertiesRecordBytes of them.
void WritePropertiesRecord(ByteWriter& ioOut, const RecordingProperties& inProperties);

// Reads the record that ends where inBytes + inAvailable does (the end of the header reserve):
// kMissing without its magic there, kDamaged when a field or the checksum does not hold or it would
// begin before inBytes, kNewer for a later version. outBytes: the record's bytes, when kValid.
RecordState ReadPropertiesRecord(const unsigned char* inBytes, std::size_t inAvailable,
                                 RecordingProperties& outProperties, std::uint32_t& outBytes);

}  // namespace AVIWriter
