// The file a repair fuzz input stands for: a recording's first block with its recovery record, then the
// input's bytes as its data region. Shared by the repair target and by the tests that run the fuzz
// inputs through `aviwrite check`.
//
// Input: a flags byte (bit 0: an audio stream; bit 1: the next 8 bytes change the record's audio
// fields, channels (2 bytes), bytes per sample (1), sample type (1) and chunk capacity (4), stored with a
// valid checksum; bit 2: the first block's "movi" list header is damaged; bit 3: the record says the
// chunks carry checksums; bit 4: a properties record follows, 2 bytes of its length, then its bytes,
// which end the header reserve; bit 5: its checksum is stored anew over them, so that its fields are
// read), then the data region from the first chunk header's place on.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "avi/Crc32c.h"
#include "avi/Layout.h"
#include "avi/RecoveryRecord.h"
#include "avi/StreamCheck.h"

namespace repairinput {

constexpr std::uint32_t kAlignment = 512;

inline std::uint32_t Reserve() { return AVIWriter::HeaderReserveFor(kAlignment); }

// The record Init writes for the seeds' recordings.
inline AVIWriter::StreamDescription Describe(bool inAudio) {
    AVIWriter::StreamDescription record;
    record.videoCodec = 0x32595559;
    record.videoRate = 25;
    record.videoScale = 1;
    record.width = 64;
    record.height = 48;
    record.hasAudio = inAudio;
    if (inAudio) {
        record.channels = 1;
        record.channelMask = 4;
        record.bytesPerSample = 1;
        record.audioRate = 8000.0f;
        record.audioChunkBytes = 8192;
    }
    record.alignment = kAlignment;
    record.diskBlockSize = kAlignment;
    record.headerReserve = Reserve();
    return record;
}

inline std::uint32_t Load(const std::uint8_t* inData, int inBytes) {
    std::uint32_t value = 0;
    for (int i = 0; i < inBytes; ++i) value |= static_cast<std::uint32_t>(inData[i]) << (8 * i);
    return value;
}

enum class Made { kFile, kTooShort, kLayoutFailed };

inline Made FileOf(const std::uint8_t* inData, std::size_t inSize, std::vector<unsigned char>& outFile) {
    if (inSize < 1) return Made::kTooShort;
    const std::uint8_t flags = inData[0];
    std::size_t at = 1;
    AVIWriter::StreamDescription record = Describe(flags & 1);
    record.chunkChecksums = (flags & 8) != 0;
    if (flags & 2) {
        if (inSize < at + 8) return Made::kTooShort;
        record.channels = Load(inData + at, 2);
        record.bytesPerSample = inData[at + 2];
        record.sampleType = inData[at + 3];
        record.audioChunkBytes = Load(inData + at + 4, 4);
        at += 8;
    }
    outFile.assign(Reserve() + kAlignment, 0);
    if (flags & 16) {
        if (inSize < at + 2) return Made::kTooShort;
        const std::size_t length = std::min<std::size_t>(Load(inData + at, 2), inSize - at - 2);
        at += 2;
        unsigned char* end = outFile.data() + Reserve();
        std::copy(inData + at, inData + at + length, end - length);
        at += length;
        if ((flags & 32) && length >= 4) AVIWriter::Store32(end - 4, AVIWriter::Crc32c(end - length, length - 4));
    }
    if (!AVIWriter::LayOutFirstBlock(outFile.data() + Reserve(), kAlignment, record)) return Made::kLayoutFailed;
    if (flags & 4) outFile[Reserve() + kAlignment - 10] ^= 1;
    outFile.resize(Reserve() + kAlignment - 8);
    outFile.insert(outFile.end(), inData + at, inData + inSize);
    return Made::kFile;
}

}  // namespace repairinput
