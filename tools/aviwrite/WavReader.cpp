// A small RIFF WAVE parser: finds "fmt " and "data", maps the format to the writer's parameters.
#include "WavReader.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "PosixSource.h"

namespace aviwrite {

namespace {

using AVIWriter::Load16;
using AVIWriter::Load32;

// ParseFormat accepts the first two as they are. The third is only a wrapper: the tag that counts
// is then the first two bytes of the GUID in the longer record.
constexpr std::uint16_t kTagPcm = 1;
constexpr std::uint16_t kTagFloat = 3;
constexpr std::uint16_t kTagExtensible = 0xFFFE;
// The sub-format GUIDs share these 14 bytes behind their 16-bit format tag.
constexpr unsigned char kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                         0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

}  // namespace

// Walks the chunks once through a source of its own, so mFile moves only by the one seek to the
// audio. On return mFormat and mTotalFrames are set and Read can start at once.
WavReader::WavReader(const std::string& inPath) : mPath(inPath) {
    struct stat info {};
    if (::stat(inPath.c_str(), &info) != 0) throw Failure(inPath + ": " + ErrorText(errno));
    // Tested ahead of fopen, which would wait for a writer if the path were a named pipe.
    if (!S_ISREG(info.st_mode)) throw Failure(inPath + " is not a WAV file");
    mFile = std::fopen(inPath.c_str(), "rb");
    if (mFile == nullptr) throw Failure("cannot open " + inPath + ": " + ErrorText(errno));
    try {
        PosixSource source(inPath);
        AVIWriter::ReadWindow file(source);
        // The RIFF size in bytes 4 to 7 is not compared, so a file whose size was never filled in
        // still opens.
        const unsigned char* riff = file.At(0, 12);
        if (riff == nullptr || std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0)
            throw Failure(inPath + " is not a WAV file");
        bool haveFormat = false;
        AVIWriter::ChunkHead chunk;
        // The first chunk starts behind the 12 bytes checked above. Chunks other than the two
        // handled here are stepped over.
        for (std::uint64_t offset = 12;; offset = chunk.End()) {
            const AVIWriter::ChunkFit fit = AVIWriter::ReadChunkHead(file, offset, file.Length(), chunk);
            if (fit == AVIWriter::ChunkFit::kNoHeader) break;
            if (chunk.id == AVIWriter::MakeFourCC("fmt ")) {
                // ParseFormat reads the first 16 bytes without looking at inSize, so a shorter
                // record must stop here.
                if (chunk.size < 16 || chunk.size > 4096) throw Failure(inPath + " has a damaged format chunk");
                if (fit == AVIWriter::ChunkFit::kRunsPast) throw Failure(inPath + " ends inside its format chunk");
                ParseFormat(file.At(offset + 8, chunk.size), chunk.size);
                haveFormat = true;
            } else if (chunk.id == AVIWriter::MakeFourCC("data")) {
                // The frame count below divides by the frame size, which is known only once the
                // format is parsed.
                if (!haveFormat) throw Failure(inPath + " has its audio before its format chunk");
                // A file written to a pipe may state no size (0 or all ones): its data runs to the end.
                std::uint64_t dataBytes = chunk.size;
                // With the "data" header at offset 36 of a file of 1046 bytes, 1046 - 36 - 8 =
                // 1002 bytes count as audio.
                if (chunk.size == 0 || chunk.size == 0xFFFFFFFFu || fit == AVIWriter::ChunkFit::kRunsPast)
                    dataBytes = file.Length() - offset - 8;
                // The division drops a part frame at the end: 1002 bytes in frames of 4 bytes give
                // 250 frames.
                mTotalFrames = dataBytes / mFormat.FrameBytes();
                if (::fseeko(mFile, static_cast<off_t>(offset + 8), SEEK_SET) != 0)
                    throw Failure("cannot read " + inPath + ": " + ErrorText(errno));
                return;  // mFile stands at the first audio byte
            }
        }
        throw Failure(inPath + (haveFormat ? " has no audio data chunk" : " has no format chunk"));
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the file is
        // closed here.
        std::fclose(mFile);
        mFile = nullptr;
        throw;
    }
}

WavReader::~WavReader() {
    if (mFile != nullptr) std::fclose(mFile);
}

void WavReader::ParseFormat(const unsigned char* inRecord, std::uint32_t inSize) {
    std::uint16_t tag = Load16(inRecord);
    const unsigned channels = Load16(inRecord + 2);
    const std::uint32_t rate = Load32(inRecord + 4);
    const unsigned blockAlign = Load16(inRecord + 12);
    const unsigned bits = Load16(inRecord + 14);
    std::uint32_t mask = 0;
    if (tag == kTagExtensible) {
        // The mask takes bytes 20 to 23 and the GUID bytes 24 to 39, hence at least 40.
        if (inSize < 40) throw Failure(mPath + " has a damaged extensible format chunk");
        mask = Load32(inRecord + 20);
        const unsigned char* guid = inRecord + 24;
        if (std::memcmp(guid + 2, kGuidTail, sizeof kGuidTail) != 0)
            throw Failure(mPath + " holds audio of an unknown sub-format; PCM or float WAV files are supported");
        // From here an extensible record is treated like a plain one with this tag.
        tag = Load16(guid);
    }
    if (tag != kTagPcm && tag != kTagFloat)
        throw Failure(mPath + " holds compressed audio (format 0x" + [tag] {
            char hex[8];
            std::snprintf(hex, sizeof hex, "%04X", tag);
            return std::string(hex);
        }() + "); PCM or float WAV files are supported");
    // Zero channels must be refused before the block size is divided by the count below.
    if (channels < 1 || channels > 8)
        throw Failure(mPath + " has " + std::to_string(channels) + " channels; 1 to 8 are supported");
    // Each sample takes the whole bytes its bits need: a block size that says otherwise is not PCM.
    if (blockAlign == 0 || blockAlign % channels != 0 || bits == 0 || (bits + 7) / 8 != blockAlign / channels)
        throw Failure(mPath + " has an inconsistent format chunk (block size " + std::to_string(blockAlign) + ", " +
                      std::to_string(bits) + " bits, " + std::to_string(channels) + " channels)");
    // 24-bit stereo has blocks of 6 bytes, and (24 + 7) / 8 = 3 = 6 / 2 passes the check above.
    // 20-bit samples stored in 3 bytes pass too, as (20 + 7) / 8 is also 3.
    mFormat.channels = channels;
    mFormat.bytesPerSample = blockAlign / channels;
    mFormat.isFloat = tag == kTagFloat;
    mFormat.sampleRate = rate;
    if (mFormat.isFloat && mFormat.bytesPerSample != 4 && mFormat.bytesPerSample != 8)
        throw Failure(mPath + " has float samples of " + std::to_string(bits) + " bits; 32 or 64 are supported");
    if (mFormat.bytesPerSample > 4 && !mFormat.isFloat)
        throw Failure(mPath + " has integer samples of " + std::to_string(bits) + " bits; up to 32 are supported");
    if (rate < 1 || rate > 1000000)
        throw Failure(mPath + " has the sample rate " + std::to_string(rate) + ", out of range");
    // The mask is 0 for a plain record and for an extensible one that names no speakers.
    mFormat.channelMask = mask != 0 ? mask : DefaultChannelMask(channels);
}

// Reads whole frames only; outData must have room for inMaxFrames of them. Fewer come back only
// when fewer are left.
std::size_t WavReader::Read(unsigned char* outData, std::size_t inMaxFrames) {
    const std::uint64_t left = FramesLeft();
    const std::size_t frames = inMaxFrames < left ? inMaxFrames : static_cast<std::size_t>(left);
    if (frames == 0) return 0;
    const std::size_t bytes = frames * mFormat.FrameBytes();
    const std::size_t got = std::fread(outData, 1, bytes, mFile);
    // The frame count was fixed at opening, so a short read without a stream error means the file
    // has shrunk since. mFramesRead is not advanced on either failure.
    if (got != bytes) {
        if (std::ferror(mFile)) throw Failure("cannot read " + mPath + ": " + ErrorText(errno));
        throw Failure(mPath + " became shorter while it was read");
    }
    mFramesRead += frames;
    return frames;
}

}  // namespace aviwrite
