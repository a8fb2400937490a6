// The cross-platform recordings and their writer: deterministic frames and audio, the block size fixed,
// so that Linux and Windows builds must produce the same bytes.
#include "crossplatform/Recordings.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "AVIWriter.h"
#include "Kiln/DiskUtils.h"
#include "Kiln/ParamDimension.h"
#include "quillon/String.h"

namespace crossplatform {
namespace {

constexpr unsigned kYUY2 = 0x32595559;

// A host frame buffer: aligned, zeroed, with room behind the frame for the writer's framing.
class FrameBuffer {
public:
    FrameBuffer(std::size_t inBytes, std::size_t inAlignment)
        : mBlock(new unsigned char[inBytes + inAlignment]()), mBytes(inBytes) {
        const auto address = reinterpret_cast<std::uintptr_t>(mBlock.get());
        mStart = mBlock.get() + (inAlignment - address % inAlignment) % inAlignment;
    }
    unsigned char* data() const { return mStart; }
    std::size_t size() const { return mBytes; }

private:
    std::unique_ptr<unsigned char[]> mBlock;
    unsigned char* mStart = nullptr;
    std::size_t mBytes;
};

std::uint32_t RoundUp(std::uint64_t inValue, std::uint32_t inUnit) {
    return static_cast<std::uint32_t>((inValue + inUnit - 1) / inUnit * inUnit);
}

// Byte i of frame n, or of the audio stream at offset i; the same on every platform.
unsigned char Pattern(std::uint64_t inIndex, unsigned inSeed) {
    return static_cast<unsigned char>((inIndex * 2654435761u >> 13) + inSeed * 101u + (inIndex >> 12));
}

}  // namespace

std::uint64_t RecordingCase::AudioBytes() const {
    if (!audio) return 0;
    const std::uint64_t calls_ = video ? frames : calls;
    return calls_ * audioPerCall + tailBytes;
}

const std::vector<RecordingCase>& Recordings() {
    static const std::vector<RecordingCase> table = [] {
        std::vector<RecordingCase> t;
        RecordingCase videoOnly;
        videoOnly.name = "video_only";
        videoOnly.frames = 40;
        videoOnly.frameBytes = 6144;
        videoOnly.frameStep = 37;  // odd sizes too: pad bytes
        t.push_back(videoOnly);

        RecordingCase withAudio;
        withAudio.name = "video_pcm_audio";
        withAudio.audio = true;
        withAudio.alignment = 65536;  // alignment above the block
        withAudio.frames = 60;
        withAudio.frameBytes = 64 * 48 * 2;
        withAudio.audioPerCall = 1920 * 4;  // 25 fps of 48 kHz stereo s16: several audio chunks
        withAudio.tailBytes = 4 * 333;
        t.push_back(withAudio);

        RecordingCase smallBlocks;
        smallBlocks.name = "small_blocks_float_audio";
        smallBlocks.audio = true;
        smallBlocks.alignment = 512;
        smallBlocks.blockSize = 512;
        smallBlocks.frames = 30;
        smallBlocks.frameBytes = 1000;
        smallBlocks.frameStep = 1;
        smallBlocks.channels = 1;
        smallBlocks.bytesPerSample = 4;
        smallBlocks.floatSamples = true;
        smallBlocks.audioRate = 22050.0f;
        smallBlocks.audioPerCall = 882 * 4;
        t.push_back(smallBlocks);

        RecordingCase rollover;
        rollover.name = "rollover";
        rollover.audio = true;
        rollover.frames = 270;
        rollover.frameBytes = 4u << 20;  // 270 frames of 4 MiB pass the first segment's limit once
        rollover.frameStep = 3;
        rollover.audioPerCall = 1920 * 4;
        rollover.segments = 2;
        rollover.large = true;
        t.push_back(rollover);

        RecordingCase wav;
        wav.name = "wav_float";
        wav.video = false;
        wav.audio = true;
        wav.bytesPerSample = 4;
        wav.floatSamples = true;
        wav.audioRate = 44100.9f;  // truncated to 44100
        wav.audioPerCall = 4410 * 8;
        wav.calls = 12;
        wav.tailBytes = 3;  // odd length: a pad byte follows the data
        t.push_back(wav);

        // The host's additions; the software named, so that the bytes do not follow the version.
        RecordingCase described = withAudio;
        described.name = "aspect_and_tags";
        described.alignment = 4096;
        described.frames = 10;
        described.pixelAspectX = 16;
        described.pixelAspectY = 15;
        described.title = "Caf\xC3\xA9 \xE2\x80\x94 take 2";
        described.comment = "odd";
        described.software = "crossplatform";
        t.push_back(described);

        RecordingCase taggedWav = wav;
        taggedWav.name = "wav_tags";
        taggedWav.calls = 2;
        taggedWav.title = described.title;
        taggedWav.software = described.software;
        t.push_back(taggedWav);
        return t;
    }();
    return table;
}

std::string WriteRecording(const RecordingCase& inRecording, const std::string& inDir) {
    const std::string path = inDir + "/" + inRecording.FileName();
    Kiln::DiskUtils::OverrideEfficientDiskBufferSizeForTesting(inRecording.blockSize);
    AVIWriter::AVIWriter writer;
    using Writer = AVIWriter::AVIWriter;
    if (inRecording.pixelAspectX != 0 &&
        writer.SetPixelAspectRatio(inRecording.pixelAspectX, inRecording.pixelAspectY) != 0)
        return "SetPixelAspectRatio refused";
    if (writer.SetTag(Writer::kTagTitle, inRecording.title.c_str()) != 0 ||
        writer.SetTag(Writer::kTagComment, inRecording.comment.c_str()) != 0 ||
        writer.SetTag(Writer::kTagSoftware, inRecording.software.c_str()) != 0)
        return "SetTag refused";
    const int init = writer.Init(quillon::FromUTF8(path), inRecording.audio, inRecording.channels, 3, inRecording.bytesPerSample,
                                 inRecording.floatSamples ? AVIWriter::AVIWriter::kAudioSampleFloat
                                                     : AVIWriter::AVIWriter::kAudioSampleInteger,
                                 inRecording.video, kYUY2, 25, 1, Kiln::ParamDimension<Kiln::CSize>(64, 48),
                                 inRecording.audioRate, inRecording.alignment, 1, false);
    Kiln::DiskUtils::OverrideEfficientDiskBufferSizeForTesting(0);
    if (init < 0) return "Init returned " + std::to_string(init);

    std::uint64_t audioOffset = 0;
    std::vector<unsigned char> audio;
    auto writeAudio = [&](std::uint32_t inBytes) {
        audio.resize(inBytes);
        for (std::uint32_t i = 0; i < inBytes; ++i) audio[i] = Pattern(audioOffset + i, 7);
        audioOffset += inBytes;
        return writer.WriteAudio(audio.data(), inBytes);
    };

    if (inRecording.video) {
        const std::uint32_t largest = inRecording.frameBytes + inRecording.frameStep * (inRecording.frames - 1);
        FrameBuffer buffer(RoundUp(largest + 21, inRecording.alignment), inRecording.alignment);
        // The frame pattern is laid once; each frame then differs in its first bytes only. The writer frames
        // the chunk behind the frame, so that part is restored before a longer frame covers it.
        for (std::uint32_t i = 0; i < largest; ++i) buffer.data()[i] = Pattern(i, 3);
        std::uint32_t touchedFrom = largest;
        for (unsigned n = 0; n < inRecording.frames; ++n) {
            const std::uint32_t frameBytes = inRecording.frameBytes + inRecording.frameStep * n;
            const std::uint32_t bufferBytes = RoundUp(frameBytes + 21, inRecording.alignment);
            for (std::uint32_t i = touchedFrom; i < frameBytes; ++i) buffer.data()[i] = Pattern(i, 3);
            for (unsigned i = 0; i < 8; ++i) buffer.data()[i] = static_cast<unsigned char>(n >> (8 * (i % 4)));
            // Behind the frame the host's buffer holds stale bytes, never 0: the framing there is the writer's.
            std::memset(buffer.data() + frameBytes, 0xA5, bufferBytes - frameBytes);
            touchedFrom = frameBytes;
            const int video = writer.WriteVideo(buffer.data(), frameBytes, bufferBytes);
            if (video != 0) return "WriteVideo of frame " + std::to_string(n) + " returned " + std::to_string(video);
            if (inRecording.audio && writeAudio(inRecording.audioPerCall) != 0)
                return "WriteAudio after frame " + std::to_string(n) + " failed";
        }
    } else {
        for (unsigned n = 0; n < inRecording.calls; ++n) {
            if (writeAudio(inRecording.audioPerCall) != 0) return "WriteAudio " + std::to_string(n) + " failed";
        }
    }
    if (inRecording.tailBytes != 0 && writeAudio(inRecording.tailBytes) != 0) return "the last WriteAudio failed";

    const int close = writer.Close();
    if (close < 0) return "Close returned " + std::to_string(close);
    return "";
}

}  // namespace crossplatform
