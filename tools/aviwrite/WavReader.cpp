// A small RIFF WAVE parser: finds "fmt " and "data", maps the format to the writer's parameters.
#include "WavReader.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace aviwrite {

namespace {

// Assembles the value lowest byte first, so neither the host's byte order nor the alignment of
// inBytes matters. Each byte is widened to 32 bits before its shift, because a top byte of 0x80 or
// more would overflow a signed int. 44 AC 00 00 gives 0xAC44, which is 44100.
std::uint32_t Le32(const unsigned char* inBytes) {
    return std::uint32_t(inBytes[0]) | std::uint32_t(inBytes[1]) << 8 | std::uint32_t(inBytes[2]) << 16 |
           std::uint32_t(inBytes[3]) << 24;
}
std::uint16_t Le16(const unsigned char* inBytes) {
    return static_cast<std::uint16_t>(inBytes[0] | inBytes[1] << 8);
}

constexpr std::uint16_t kTagPcm = 1;
constexpr std::uint16_t kTagFloat = 3;
// With this tag the real format stands in the sub-format GUID, from which ParseFormat takes it.
constexpr std::uint16_t kTagExtensible = 0xFFFE;
// The sub-format GUIDs share these 14 bytes behind their 16-bit format tag.
constexpr unsigned char kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                         0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

}  // namespace

// Walks the chunks up to "data" and leaves mFile there, since Read continues from that position
// and never seeks.
WavReader::WavReader(const std::string& inPath) : mPath(inPath) {
    struct stat info {};
    if (::stat(inPath.c_str(), &info) != 0) throw Failure(inPath + ": " + ErrorText(errno));
    // Refused before the open: opening a pipe could block, and the walk below needs a real file
    // size.
    if (!S_ISREG(info.st_mode)) throw Failure(inPath + " is not a WAV file");
    mFile = std::fopen(inPath.c_str(), "rb");
    if (mFile == nullptr) throw Failure("cannot open " + inPath + ": " + ErrorText(errno));
    const std::uint64_t fileBytes = static_cast<std::uint64_t>(info.st_size);
    try {
        unsigned char riff[12];
        if (std::fread(riff, 1, 12, mFile) != 12 || std::memcmp(riff, "RIFF", 4) != 0 ||
            std::memcmp(riff + 8, "WAVE", 4) != 0)
            throw Failure(inPath + " is not a WAV file");
        bool haveFormat = false;
        // The first chunk follows the 12-byte RIFF header. The size stated in that header is not
        // used; the file's own size bounds the walk.
        std::uint64_t offset = 12;
        while (offset + 8 <= fileBytes) {
            unsigned char header[8];
            if (::fseeko(mFile, static_cast<off_t>(offset), SEEK_SET) != 0 || std::fread(header, 1, 8, mFile) != 8)
                break;
            const std::uint32_t size = Le32(header + 4);
            if (std::memcmp(header, "fmt ", 4) == 0) {
                // ParseFormat reads 16 bytes without checking, and the upper limit keeps a damaged
                // size from causing a huge allocation.
                if (size < 16 || size > 4096) throw Failure(inPath + " has a damaged format chunk");
                std::vector<unsigned char> record(size);
                if (std::fread(record.data(), 1, size, mFile) != size)
                    throw Failure(inPath + " ends inside its format chunk");
                ParseFormat(record.data(), size);
                haveFormat = true;
            } else if (std::memcmp(header, "data", 4) == 0) {
                // The frame count below divides by a frame size that only the format chunk
                // supplies.
                if (!haveFormat) throw Failure(inPath + " has its audio before its format chunk");
                // A file written to a pipe may state no size (0 or all ones): its data runs to the end.
                std::uint64_t dataBytes = size;
                // The loop condition keeps this from going below zero. With the chunk at offset 36
                // of a 1044-byte file, 1000 bytes of audio remain.
                if (size == 0 || size == 0xFFFFFFFFu || offset + 8 + dataBytes > fileBytes)
                    dataBytes = fileBytes - offset - 8;
                // An incomplete last frame is dropped: 1002 bytes in 4-byte frames make 250
                // frames.
                mTotalFrames = dataBytes / mFormat.FrameBytes();
                return;  // mFile stands at the first audio byte
            }
            // An odd chunk is followed by a pad byte its size leaves out: size 5 at offset 12
            // leads to 26. The sum is 64-bit, so a size near 4 GiB cannot wrap it back into the
            // file.
            offset += 8 + std::uint64_t(size) + (size & 1u);
        }
        throw Failure(inPath + (haveFormat ? " has no audio data chunk" : " has no format chunk"));
    } catch (...) {
        // A constructor that throws gets no destructor call, so the file is closed here.
        std::fclose(mFile);
        mFile = nullptr;
        throw;
    }
}

WavReader::~WavReader() {
    if (mFile != nullptr) std::fclose(mFile);
}

void WavReader::ParseFormat(const unsigned char* inRecord, std::uint32_t inSize) {
    std::uint16_t tag = Le16(inRecord);
    const unsigned channels = Le16(inRecord + 2);
    const std::uint32_t rate = Le32(inRecord + 4);
    const unsigned blockAlign = Le16(inRecord + 12);
    const unsigned bits = Le16(inRecord + 14);
    std::uint32_t mask = 0;
    if (tag == kTagExtensible) {
        // The GUID starts at byte 24 and takes 16 bytes, hence 40.
        if (inSize < 40) throw Failure(mPath + " has a damaged extensible format chunk");
        mask = Le32(inRecord + 20);
        const unsigned char* guid = inRecord + 24;
        if (std::memcmp(guid + 2, kGuidTail, sizeof kGuidTail) != 0)
            throw Failure(mPath + " holds audio of an unknown sub-format; PCM or float WAV files are supported");
        // The checks below then treat plain and extensible files alike.
        tag = Le16(guid);
    }
    if (tag != kTagPcm && tag != kTagFloat)
        throw Failure(mPath + " holds compressed audio (format 0x" + [tag] {
            char hex[8];
            std::snprintf(hex, sizeof hex, "%04X", tag);
            return std::string(hex);
        }() + "); PCM or float WAV files are supported");
    if (channels < 1 || channels > 8)
        throw Failure(mPath + " has " + std::to_string(channels) + " channels; 1 to 8 are supported");
    // Each sample takes the whole bytes its bits need: a block size that says otherwise is not PCM.
    if (blockAlign == 0 || blockAlign % channels != 0 || bits == 0 || (bits + 7) / 8 != blockAlign / channels)
        throw Failure(mPath + " has an inconsistent format chunk (block size " + std::to_string(blockAlign) + ", " +
                      std::to_string(bits) + " bits, " + std::to_string(channels) + " channels)");
    // 20-bit stereo with 6-byte blocks gets here with 3 bytes per sample; 24-bit samples in 4-byte
    // containers do not.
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
    // A plain format has no mask, and an extensible one may state 0; both get the default for
    // their channel count.
    mFormat.channelMask = mask != 0 ? mask : DefaultChannelMask(channels);
}

// Delivers every frame it promises or throws, so a short count means the end is near, not an
// error. outData needs room for inMaxFrames whole frames.
std::size_t WavReader::Read(unsigned char* outData, std::size_t inMaxFrames) {
    const std::uint64_t left = FramesLeft();
    // Limiting to the frames left keeps chunks behind the audio from being read as sound. The cast
    // is reached only when the count is no larger than inMaxFrames, so it cannot truncate.
    const std::size_t frames = inMaxFrames < left ? inMaxFrames : static_cast<std::size_t>(left);
    if (frames == 0) return 0;
    const std::size_t bytes = frames * mFormat.FrameBytes();
    const std::size_t got = std::fread(outData, 1, bytes, mFile);
    if (got != bytes) {
        // A short read is either a device error, which has an errno, or an early end of file,
        // which has none.
        if (std::ferror(mFile)) throw Failure("cannot read " + mPath + ": " + ErrorText(errno));
        throw Failure(mPath + " became shorter while it was read");
    }
    mFramesRead += frames;
    return frames;
}

}  // namespace aviwrite
