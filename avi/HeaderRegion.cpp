// Byte layout of the header region, one function per structure.
#include "avi/HeaderRegion.h"

#include <cmath>

#include "avi/Riff.h"

namespace AVIWriter {
namespace {

constexpr std::uint32_t kAvihFlagHasIndex = 0x10;
constexpr std::uint32_t kAvihFlagIsInterleaved = 0x100;
constexpr std::uint32_t kAvihFlagTrustChunkType = 0x800;
// 4 for the type, 8 + 56 for strh and 8 + 40 for strf. The video and the audio stream share this
// sum, so both format structures must stay at 40 bytes.
constexpr std::uint32_t kStrlFixedBytes = 116;  // "strl" type, strh chunk, strf chunk with its 40 bytes
// The list's type (4), the dmlh chunk header (8) and its 248 bytes of data.
constexpr std::uint32_t kOdmlListBytes = 260;
constexpr std::uint32_t kVprp = MakeFourCC("vprp");
// 17 fields of 4 bytes: nine for the frame, eight for the single FieldInfo. A second field
// description would need 32 bytes more and nbFieldPerFrame raised with it.
constexpr std::uint32_t kVprpBytes = 68;  // nine fields and the one field's FieldInfo

// GUID {0000000X-0000-0010-8000-00AA00389B71} in its stored byte order.
void WriteSubFormat(ByteWriter& ioOut, std::uint32_t inFormatTag) {
    // The format tag fills the GUID's first four bytes in little-endian order; these twelve
    // complete its sixteen.
    static const unsigned char kTail[] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    ioOut.U32(inFormatTag).Bytes(kTail, sizeof kTail);
}

// A double as the stored 32-bit field: truncated to 64 bits, low half; 0 when not representable.
std::uint32_t TruncatedField(double inValue) {
    // Converting a double outside the 64-bit range to an integer is undefined in C++, so NaN,
    // infinities and anything from 2^63 up in magnitude leave here as 0. Callers pass NAN on
    // purpose for a value they cannot compute.
    if (!std::isfinite(inValue) || std::fabs(inValue) >= 9223372036854775808.0) return 0;
    // Values beyond 32 bits wrap instead of saturating: 4294967297.0 is stored as 1.
    return static_cast<std::uint32_t>(static_cast<std::int64_t>(inValue));
}

void WriteMainHeader(ByteWriter& ioOut, const HeaderValues& inValues) {
    const StreamDescription& d = inValues.description;
    // A rate of 0 would divide by zero; NAN turns into a stored 0 instead. With scale 1001 and
    // rate 30000 the result is 33366.67, stored as 33366.
    const double microSecPerFrame =
        d.videoRate == 0 ? NAN : d.videoScale * 1000000.0 / d.videoRate;
    // Average bytes per frame times frames per second, over the whole file with its headers and
    // indexes. 300,000,000 bytes in 300 frames at 30/1 give 30,000,000. Without frames or with a
    // scale of 0 there is no average, and the field becomes 0.
    const double maxBytesPerSec =
        (inValues.videoFrameCount == 0 || d.videoScale == 0)
            ? NAN
            : static_cast<double>(static_cast<std::int64_t>(inValues.fileEnd)) /
                  static_cast<double>(static_cast<std::int64_t>(inValues.videoFrameCount)) *
                  (static_cast<double>(d.videoRate) / d.videoScale);
    std::uint32_t flags = kAvihFlagHasIndex | kAvihFlagTrustChunkType;
    // The interleaved flag needs more than one entry in the audio super index; a recording with a
    // single entry goes without it, even if it has audio.
    if (d.hasAudio && inValues.audioSuperIndex.size() > 1) flags |= kAvihFlagIsInterleaved;

    // Ten 4-byte fields and 16 reserved bytes make up the 56. The size is stated before the
    // fields, so a field added or dropped below must change it, as well as the fixed sum in
    // HeaderContentBytes.
    ChunkHeader(ioOut, fourcc::kAvih, 56);
    ioOut.U32(TruncatedField(microSecPerFrame))                          // dwMicroSecPerFrame
        .U32(TruncatedField(maxBytesPerSec))                             // dwMaxBytesPerSec
        .U32(d.alignment)                                         // dwPaddingGranularity
        .U32(flags)                                                      // dwFlags
        .U32(static_cast<std::uint32_t>(inValues.videoFrameCount))       // dwTotalFrames
        .U32(0)                                                          // dwInitialFrames
        .U32(d.hasAudio ? 2 : 1)                                  // dwStreams
        .U32(inValues.maxVideoChunk)                                     // dwSuggestedBufferSize
        .U32(static_cast<std::uint32_t>(d.width))                 // dwWidth
        .U32(static_cast<std::uint32_t>(d.height))                // dwHeight
        .Zero(16);                                                       // dwReserved
}

// The frame rate is dwRate / dwScale, kept as the two integers so that 30000/1001 stays exact.
// dwSampleSize is 0 because video chunks may differ in size, which makes dwLength a count of
// frames. rcFrame has only 16 bits per side; the full width and height are in the bitmap header.
void WriteVideoStreamHeader(ByteWriter& ioOut, const HeaderValues& inValues) {
    const StreamDescription& d = inValues.description;
    ChunkHeader(ioOut, fourcc::kStrh, 56);
    ioOut.FourCC(fourcc::kVids)                                          // fccType
        .U32(d.videoCodec)                                        // fccHandler
        .U32(0)                                                          // dwFlags
        .U16(0)                                                          // wPriority
        .U16(0)                                                          // wLanguage
        .U32(0)                                                          // dwInitialFrames
        .U32(static_cast<std::uint32_t>(d.videoScale))            // dwScale
        .U32(static_cast<std::uint32_t>(d.videoRate))             // dwRate
        .U32(0)                                                          // dwStart
        .U32(static_cast<std::uint32_t>(inValues.videoFrameCount))       // dwLength
        .U32(inValues.maxVideoChunk)                                     // dwSuggestedBufferSize
        .U32(0)                                                          // dwQuality
        .U32(0)                                                          // dwSampleSize
        .U16(0)                                                          // rcFrame.left
        .U16(0)                                                          // rcFrame.top
        .U16(static_cast<std::uint16_t>(d.width))                 // rcFrame.right
        .U16(static_cast<std::uint16_t>(d.height));               // rcFrame.bottom
}

// maxVideoChunk serves as biSizeImage, the same value as the suggested buffer size in avih and
// strh, so the three agree on the room one frame needs.
void WriteBitmapInfoHeader(ByteWriter& ioOut, const HeaderValues& inValues) {
    const StreamDescription& d = inValues.description;
    ChunkHeader(ioOut, fourcc::kStrf, 40);
    ioOut.U32(40)                                                        // biSize
        .U32(static_cast<std::uint32_t>(d.width))                 // biWidth
        .U32(static_cast<std::uint32_t>(d.height))                // biHeight
        .U16(1)                                                          // biPlanes
        .U16(16)                                                         // biBitCount
        .U32(d.videoCodec)                                        // biCompression
        .U32(inValues.maxVideoChunk)                                     // biSizeImage
        .U32(0)                                                          // biXPelsPerMeter
        .U32(0)                                                          // biYPelsPerMeter
        .U32(0)                                                          // biClrUsed
        .U32(0);                                                         // biClrImportant
}

// With a scale of 1 and a sample size of one whole sample frame, rate and length both count sample
// frames. 16-bit stereo has a dwSampleSize of 2 * 2 = 4, which must equal nBlockAlign in the
// format chunk; both come from AudioFormatOf.
void WriteAudioStreamHeader(ByteWriter& ioOut, const HeaderValues& inValues) {
    const StreamDescription& d = inValues.description;
    const AudioFormat audio = AudioFormatOf(d);
    ChunkHeader(ioOut, fourcc::kStrh, 56);
    ioOut.FourCC(fourcc::kAuds)                                          // fccType
        .U32(0)                                                          // fccHandler
        .U32(0)                                                          // dwFlags
        .U16(0)                                                          // wPriority
        .U16(0)                                                          // wLanguage
        .U32(0)                                                          // dwInitialFrames
        .U32(1)                                                          // dwScale
        .U32(TruncatedRate(audio.frameRate))                             // dwRate
        .U32(0)                                                          // dwStart
        .U32(static_cast<std::uint32_t>(inValues.audioFrameCount))       // dwLength
        .U32(d.audioChunkBytes)                                   // dwSuggestedBufferSize
        .U32(0)                                                          // dwQuality
        .U32(audio.bytesPerSample * audio.channels)                      // dwSampleSize
        .Zero(8);                                                        // rcFrame
}

// Writes 32 bytes of chunk header and fixed fields, 16 bytes per entry in the order given, then
// zeros up to the rounded size. Three entries at an alignment of 512 take 32 + 48 = 80 bytes, so
// 432 bytes of padding follow and cb is 504. nEntriesInUse tells readers where the entries end and
// the padding begins.
void WriteSuperIndex(ByteWriter& ioOut, std::uint32_t inChunkId, const std::vector<SuperIndexEntry>& inEntries,
                     std::uint32_t inAlignment) {
    // Taken before the chunk header, as the rounded size counts from the chunk's first byte. Only
    // the size is a multiple of the alignment; the chunk's position in the file need not be.
    const std::size_t start = ioOut.Pos();
    const auto bytes = static_cast<std::uint32_t>(SuperIndexBytes(inEntries.size(), inAlignment));
    ChunkHeader(ioOut, fourcc::kIndx, bytes - 8);                        // cb: the whole rounded size
    ioOut.U16(4)                                                         // wLongsPerEntry
        .U8(0)                                                           // bIndexSubType
        .U8(0)                                                           // bIndexType: AVI_INDEX_OF_INDEXES
        .U32(static_cast<std::uint32_t>(inEntries.size()))               // nEntriesInUse
        .FourCC(inChunkId)                                               // dwChunkId
        .Zero(12);                                                       // dwReserved
    for (const SuperIndexEntry& entry : inEntries) ioOut.U64(entry.qwOffset).U32(entry.dwSize).U32(entry.dwDuration);
    ioOut.Zero(start + bytes - ioOut.Pos());                             // padding
}

// The video properties header: the frame's geometry and its aspect ratio, from which readers take the
// pixel's. The library knows nothing of the signal the frames came from: format, standard and fields
// are stated as unknown and progressive.
void WriteVideoProperties(ByteWriter& ioOut, const HeaderValues& inValues) {
    const StreamDescription& d = inValues.description;
    const RecordingProperties& p = inValues.properties;
    // A negative width or height becomes 0 here, while avih and the bitmap header store the signed
    // value's bits.
    const auto width = static_cast<std::uint32_t>(d.width > 0 ? d.width : 0);
    const auto height = static_cast<std::uint32_t>(d.height > 0 ? d.height : 0);
    const AspectRatio frame = FrameAspectRatio(p.pixelAspectNumerator, p.pixelAspectDenominator, width, height);
    // Frames per second rounded to the nearest whole number by adding half the scale: (30000 +
    // 500) / 1001 = 30, where plain division would give 29. The sum is formed in 64 bits so that a
    // large rate cannot overflow it.
    const std::uint32_t refresh =
        d.videoRate > 0 && d.videoScale > 0
            ? static_cast<std::uint32_t>((std::int64_t(d.videoRate) + d.videoScale / 2) / d.videoScale)
            : 0;
    // The ratio field below packs x into the upper 16 bits and y into the lower, so each term must
    // fit in 16 bits: 16:9 becomes 0x00100009.
    ChunkHeader(ioOut, kVprp, kVprpBytes);
    ioOut.U32(0)                                                         // VideoFormatToken: unknown
        .U32(0)                                                          // VideoStandard: unknown
        .U32(refresh)                                                    // dwVerticalRefreshRate
        .U32(width)                                                      // dwHTotalInT
        .U32(height)                                                     // dwVTotalInLines
        .U32(frame.x << 16 | frame.y)                                    // dwFrameAspectRatio
        .U32(width)                                                      // dwFrameWidthInPixels
        .U32(height)                                                     // dwFrameHeightInLines
        .U32(1)                                                          // nbFieldPerFrame
        .U32(height)                                                     // CompressedBMHeight
        .U32(width)                                                      // CompressedBMWidth
        .U32(height)                                                     // ValidBMHeight
        .U32(width)                                                      // ValidBMWidth
        .U32(0)                                                          // ValidBMXOffset
        .U32(0)                                                          // ValidBMYOffset
        .U32(0)                                                          // VideoXOffsetInT
        .U32(0);                                                         // VideoYValidStartLine
}

void WriteOdml(ByteWriter& ioOut, const HeaderValues& inValues) {
    ListHeader(ioOut, kOdmlListBytes, fourcc::kOdml);
    ChunkHeader(ioOut, fourcc::kDmlh, 248);
    ioOut.U32(static_cast<std::uint32_t>(inValues.videoFrameCount))      // dwTotalFrames
        .Zero(244);                                                      // dwFuture
}

}  // namespace

// The one place where a stream description becomes an audio format. The values are matched to
// AudioFormat's members by position, so the order here must follow its declaration. A sampleType
// of 1 means float; any other value is written as PCM.
AudioFormat AudioFormatOf(const StreamDescription& inDescription) {
    return {inDescription.channels, inDescription.audioRate, inDescription.bytesPerSample, inDescription.channelMask,
            inDescription.sampleType == 1};
}

// Drops the fraction, so 44100.5 becomes 44100, and a rate that is not finite becomes 0. The
// stream header and the format chunk both go through here, which keeps their rates equal.
std::uint32_t TruncatedRate(float inRate) { return TruncatedField(static_cast<double>(inRate)); }

// The byte rate is computed from the truncated rate, not the float, so it stays consistent with
// the two fields around it: 48000 * 2 channels * 2 bytes = 192000. cbSize is 22 for what follows
// it: 2 bytes of valid bits, 4 of channel mask and 16 of GUID.
void WriteWaveFormatExtensible(ByteWriter& ioOut, const AudioFormat& inFormat) {
    const std::uint32_t rate = TruncatedRate(inFormat.frameRate);
    const auto bits = static_cast<std::uint16_t>(8 * inFormat.bytesPerSample);
    ioOut.U16(0xFFFE)                                                          // wFormatTag: WAVE_FORMAT_EXTENSIBLE
        .U16(static_cast<std::uint16_t>(inFormat.channels))                    // nChannels
        .U32(rate)                                                             // nSamplesPerSec
        .U32(inFormat.channels * rate * inFormat.bytesPerSample)               // nAvgBytesPerSec
        .U16(static_cast<std::uint16_t>(inFormat.channels * inFormat.bytesPerSample))  // nBlockAlign
        .U16(bits)                                                             // wBitsPerSample
        .U16(22)                                                               // cbSize
        .U16(bits)                                                             // Samples.wValidBitsPerSample
        .U32(inFormat.channelMask);                                            // dwChannelMask
    WriteSubFormat(ioOut, inFormat.isFloat ? 3 : 1);                           // SubFormat: IEEE float or PCM
}

// Rounds 32 + 16 * inEntries up to a multiple of the alignment, which must not be 0. At 512, 30
// entries fill 512 bytes exactly and the 31st takes the size to 1024. An index without entries
// still occupies one rounded unit.
std::uint64_t SuperIndexBytes(std::uint64_t inEntries, std::uint32_t inAlignment) {
    return (16 * inEntries + 31 + inAlignment) / inAlignment * inAlignment;
}

// Must count what BuildHeaderRegion writes for the same properties: the vprp chunk under the same
// HasPixelAspect() condition, and the INFO list.
std::uint64_t PropertyBytes(const RecordingProperties& inProperties) {
    return (inProperties.HasPixelAspect() ? kChunkHeaderBytes + kVprpBytes : 0) + InfoListBytes(inProperties);
}

// The size of everything up to and including the header of the closing JUNK chunk, but not that
// chunk's data. 488 is 12 for the RIFF header, 12 for the hdrl list header, 64 for avih, 124 for
// the video's strl without its index, 268 for odml and 8 for the JUNK header. Audio adds another
// 124 and its own index.
std::uint64_t HeaderContentBytes(std::uint64_t inVideoEntries, bool inHasAudio, std::uint64_t inAudioEntries,
                                 std::uint32_t inAlignment, std::uint64_t inPropertyBytes) {
    std::uint64_t bytes = 488 + inPropertyBytes + SuperIndexBytes(inVideoEntries, inAlignment);
    if (inHasAudio) bytes += 124 + SuperIndexBytes(inAudioEntries, inAlignment);
    return bytes;
}

// Builds the region in memory in file order, with each size computed before its structure is
// written. The result ends behind the JUNK header and is usually shorter than the reserve; the
// rest of the reserve is JUNK data and is not part of it. An empty result means the header could
// not be built, and CloseAvi then writes no sizes and no header.
std::vector<unsigned char> BuildHeaderRegion(const HeaderValues& inValues) {
    const StreamDescription& d = inValues.description;
    const RecordingProperties& p = inValues.properties;
    const std::uint64_t content = HeaderContentBytes(inValues.videoSuperIndex.size(), d.hasAudio,
                                                     inValues.audioSuperIndex.size(), d.alignment, PropertyBytes(p));
    // Checked before anything is written: a longer header would run into the data region behind
    // the reserve, and the JUNK size below would wrap around. Content equal to the reserve still
    // fits, with a JUNK chunk of 0 bytes.
    if (content > d.headerReserve) return {};
    const auto sv = static_cast<std::uint32_t>(SuperIndexBytes(inValues.videoSuperIndex.size(), d.alignment));
    const auto sa = static_cast<std::uint32_t>(SuperIndexBytes(inValues.audioSuperIndex.size(), d.alignment));

    std::vector<unsigned char> bytes(content);
    ByteWriter out(bytes.data(), bytes.size());
    out.FourCC(fourcc::kRIFF).U32(0).FourCC(fourcc::kAVI);  // RIFF size: stored from its patch
    // The list's counted bytes start at offset 20, after the 12-byte RIFF header and the list's
    // own 8, so this size ends it exactly at the reserve. A reserve of 65536 gives 65516, and
    // odml, INFO and JUNK all lie inside hdrl.
    ListHeader(out, d.headerReserve - 20, fourcc::kHdrl);
    WriteMainHeader(out, inValues);

    const std::uint32_t vprp = p.HasPixelAspect() ? kChunkHeaderBytes + kVprpBytes : 0;
    // The optional vprp chunk has to be in this size already, since nothing returns to correct it;
    // a wrong sum would make readers look for the next list in the wrong place.
    ListHeader(out, sv + kStrlFixedBytes + vprp, fourcc::kStrl);
    WriteVideoStreamHeader(out, inValues);
    WriteBitmapInfoHeader(out, inValues);
    // All that comes before has a fixed size, which puts this index at offset 212 whatever the
    // recording holds.
    WriteSuperIndex(out, fourcc::kVideoChunk, inValues.videoSuperIndex, d.alignment);
    // Behind the super index, which keeps its place in every file.
    if (vprp != 0) WriteVideoProperties(out, inValues);

    if (d.hasAudio) {
        // The audio stream comes second, matching the dwStreams count of 2 in avih. It gets no
        // vprp, so its list is just the fixed part and its index.
        ListHeader(out, sa + kStrlFixedBytes, fourcc::kStrl);
        WriteAudioStreamHeader(out, inValues);
        ChunkHeader(out, fourcc::kStrf, kWaveFormatExtensibleBytes);
        WriteWaveFormatExtensible(out, AudioFormatOf(d));
        WriteSuperIndex(out, fourcc::kAudioChunk, inValues.audioSuperIndex, d.alignment);
    }

    WriteOdml(out, inValues);
    WriteInfoList(out, p);
    // The offset where the JUNK data begins, 8 bytes of chunk header past the current position. At
    // position 1504 with a reserve of 65536 it is 1512, and the chunk's size is 64024.
    const auto junkEnd = static_cast<std::uint32_t>(out.Pos() + 8);
    ChunkHeader(out, fourcc::kJUNK, d.headerReserve - junkEnd);  // runs to the header reserve
    // Holds the writers against HeaderContentBytes: a structure whose size changes in one must
    // change in the other, or no header comes back.
    if (!out.Wrote(content)) return {};
    return bytes;
}

}  // namespace AVIWriter
