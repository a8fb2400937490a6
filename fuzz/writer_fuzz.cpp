// Random call sequences: Init parameters, frames, audio and Close decoded from the fuzzer's bytes, with
// an error raiser that returns and, on request, failing file calls; every file is parsed, then removed.
//
// Input, front to back (bytes past the end read as 0): a flags byte; Init's parameters, each a choice
// byte that picks from a table of telling values or, from 0xF0 on, takes the next four bytes raw; a fault
// byte (bit 7 arms a failing call, numbered by the next byte, of the seam that the byte modulo 3 picks;
// bit 6 makes the raiser throw); then up to 64 calls, each an opcode byte and its arguments.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "FuzzFiles.h"
#include "Kiln/DiskUtils.h"
#include "Kiln/FileFaults.h"
#include "Src/AVIWriter.h"
#include "platform/FileApi.h"
#include "quillon/Config.h"
#include "quillon/Debug.h"
#include "support/RiffReader.h"

namespace {

namespace fs = std::filesystem;
using Writer = AVIWriter::AVIWriter;

class Input {
public:
    Input(const std::uint8_t* inData, std::size_t inSize) : mData(inData), mSize(inSize) {}
    bool Done() const { return mAt >= mSize; }
    std::uint8_t Byte() { return mAt < mSize ? mData[mAt++] : 0; }
    std::uint32_t U32() {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(Byte()) << (8 * i);
        return value;
    }
    template <class T, std::size_t N>
    T Pick(const T (&inTable)[N]) {
        const std::uint8_t choice = Byte();
        if (choice < 0xF0) return inTable[choice % N];
        const std::uint32_t raw = U32();
        T value;
        std::memcpy(&value, &raw, sizeof value);
        return value;
    }

private:
    const std::uint8_t* mData;
    std::size_t mSize;
    std::size_t mAt = 0;
};

[[noreturn]] void Finding(const std::string& inWhat) {
    std::fprintf(stderr, "writer_fuzz: %s\n", inWhat.c_str());
    std::abort();
}

std::string Directory() { return fuzzfiles::Directory("aviwriter-fuzz"); }

// A host buffer of exactly inSize bytes behind inOffset bytes, so that the sanitizer sees any access
// past the end the writer was given.
struct HostBuffer {
    HostBuffer(std::size_t inSize, std::size_t inAlignment, std::size_t inOffset) {
        void* block = nullptr;
        if (posix_memalign(&block, inAlignment, inOffset + inSize) != 0) Finding("host buffer allocation failed");
        mBlock = static_cast<unsigned char*>(block);
        std::memset(mBlock, 0x5A, inOffset + inSize);
        for (std::size_t i = 0; i < inOffset + inSize; i += 512) mBlock[i] = static_cast<unsigned char>(i / 512 * 131 + 7);
        data = mBlock + inOffset;
    }
    ~HostBuffer() { std::free(mBlock); }
    HostBuffer(const HostBuffer&) = delete;
    HostBuffer& operator=(const HostBuffer&) = delete;
    unsigned char* data;

private:
    unsigned char* mBlock;
};

std::uint32_t MemoryAlignment(std::uint32_t inAlignment) {
    std::uint32_t alignment = 64;
    while (alignment < inAlignment && alignment < (1u << 18)) alignment *= 2;
    return alignment;
}

// Open descriptors of this process: every one the writer takes it must give back.
std::size_t OpenDescriptors() {
    std::size_t count = 0;
    for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) ++count;
    return count;
}

// Contracts report and the raiser returns: the writer must refuse what it cannot take.
void RaiserReturns() {
    quillon::config::SetErrorHandler([](const quillon::config::ErrorReport&) {});
}

using fuzzfiles::ReadAll;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    RaiserReturns();
    quillon::debug::SetContractDialog([](const char*, const char*, std::int32_t) { return false; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* inData, std::size_t inSize) {
    Input in(inData, inSize);
    static const std::uint32_t kAlignments[] = {4096, 512, 65536, 1024, 8192, 1u << 18, 0, 1, 511, 513, 3 * 4096, 1u << 19};
    static const std::uint32_t kBlocks[] = {4096, 512, 0, 1024, 65536, 8192, 3 * 512, 1u << 18};
    static const std::uint32_t kChannels[] = {2, 1, 6, 0, 8, 3};
    static const std::uint32_t kMasks[] = {3, 4, 0x3F, 0, 0xFFFFFFFFu};
    static const std::uint32_t kSampleBytes[] = {2, 4, 3, 1, 0, 8};
    static const float kRates[] = {48000.0f, 8000.0f, 44100.9f, 1.0f, 0.5f, 0.0f, -1.0f, 192000.0f,
                                   std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 1e9f};
    static const std::uint32_t kSeconds[] = {1, 0, 2, 3, 0xFFFFFFFFu};
    static const std::uint32_t kCodecs[] = {0x32595559u, 0x47504A4Du, 0, 0xFFFFFFFFu};
    static const std::int32_t kRatesAndScales[] = {25, 1, 30000, 1001, 0, -1, std::numeric_limits<std::int32_t>::min()};
    static const std::int32_t kSizes[] = {64, 48, 1920, 0, -1, std::numeric_limits<std::int32_t>::max()};

    const std::uint8_t flags = in.Byte();
    const bool hasVideo = (flags & 0x07) != 0;  // mostly AVI
    const bool hasAudio = flags & 0x08;
    const unsigned pathKind = (flags >> 4) & 3;  // 0, 1 a fresh path; 2 an existing file; 3 invalid UTF-16
    const bool isFloat = flags & 0x40;
    const std::uint32_t alignment = in.Pick(kAlignments);
    const std::uint32_t block = in.Pick(kBlocks);
    std::uint32_t channels = in.Pick(kChannels);
    const std::uint32_t mask = in.Pick(kMasks);
    const std::uint32_t sampleBytes = in.Pick(kSampleBytes);
    const float rate = in.Pick(kRates);
    std::uint32_t seconds = in.Pick(kSeconds);
    const std::uint32_t codec = in.Pick(kCodecs);
    const std::int32_t videoRate = in.Pick(kRatesAndScales);
    const std::int32_t videoScale = in.Pick(kRatesAndScales);
    const std::int32_t width = in.Pick(kSizes);
    const std::int32_t height = in.Pick(kSizes);
    // Audio chunks of more than 16 MiB are valid but only slow the search: take no seconds then,
    // which Init refuses.
    if (hasVideo && hasAudio && rate >= 1.0f && rate < 4.0e9f) {
        const double second = std::floor(static_cast<double>(rate)) * channels * sampleBytes;
        if (second * seconds > 16.0 * 1024 * 1024 && second * seconds <= 4294967295.0) seconds = 0;
    }

    const std::string path = Directory() + (hasVideo ? "/f.avi" : "/f.wav");
    const std::vector<unsigned char> precious = {'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'};
    if (pathKind == 2) {
        if (!fuzzfiles::WriteAll(path, precious.data(), precious.size())) Finding("setup");
    }
    quillon::UTF16String units = quillon::FromUTF8(path);
    if (pathKind == 3) units.insert(units.end() - 4, static_cast<unsigned short>(0xD800));

    // A failing file call, armed now or later: one call, every call from one on (a device gone), or a
    // few calls that write a block of their data first and then fail (a disk that fills and frees again).
    std::uint64_t armedFileApi = 0, armedKiln = 0;
    bool deviceGone = false;
    const auto arm = [&](std::uint8_t inHow, std::uint8_t inCall) {
        if (inCall == 0) return;
        switch (inHow % 4) {
            case 0: FileFaults::FailCall(inCall); armedFileApi = inCall; break;
            case 1: FileFaults::FailFrom(inCall); armedFileApi = inCall; deviceGone = true; break;
            case 2: Kiln::FileFaults::FailCall(inCall % 16 + 1); armedKiln = inCall % 16 + 1; break;
            default:
                FileFaults::FailCalls(inCall, 1 + (inHow >> 2) % 3, (inHow & 0x20) ? block : 0);
                armedFileApi = inCall;
                break;
        }
    };
    const std::uint8_t faultHow = in.Byte();
    arm(faultHow, faultHow & 0x80 ? in.Byte() : 0);
    // Or the raiser throws, as the core library's does by default: a contract report then ends the call.
    const bool throws = faultHow & 0x40;
    if (throws) quillon::config::SetErrorHandler({});
    const std::size_t descriptors = OpenDescriptors();

    bool faultFired = false;
    const auto fired = [&] {
        faultFired = faultFired || (armedFileApi != 0 && FileFaults::CallCount() >= armedFileApi) ||
                     (armedKiln != 0 && Kiln::FileFaults::CallCount() >= armedKiln);
        return faultFired;
    };

    std::vector<std::vector<unsigned char>> frames;  // the frames of every WriteVideo that succeeded
    std::vector<unsigned char> audio;                // the bytes of every WriteAudio that succeeded
    int init = 0;
    bool closeRan = false;
    int closed = 0;  // the first Close's result
    std::uint64_t budget = 16u << 20;  // bytes the calls may hand over: big files only slow the search
    {
        Writer writer;
        Kiln::DiskUtils::OverrideEfficientDiskBufferSizeForTesting(block);
        // A call ended by a thrown contract report counts as refused.
        const auto call = [](auto&& inCall) {
            try {
                return inCall();
            } catch (const quillon::config::Error&) {
                return -1;
            }
        };
        init = call([&] {
            return writer.Init(units, hasAudio, channels, mask, sampleBytes,
                               isFloat ? Writer::kAudioSampleFloat : Writer::kAudioSampleInteger, hasVideo, codec,
                               videoRate, videoScale, Kiln::ParamDimension<Kiln::CSize>(width, height), rate, alignment,
                               seconds, flags & 0x80);
        });
        for (int op = 0; op < 64 && !in.Done(); ++op) {
            const std::uint8_t code = in.Byte();
            switch (code % 4) {
                case 0: {  // a frame: whole or partial alignment units, often too little room, sometimes misaligned
                    static const std::uint32_t kOffsets[] = {0, 0, 0, 1, 16, 512, 4096};
                    const std::uint32_t unit = alignment == 0 ? 512 : std::min<std::uint32_t>(alignment, 1u << 18);
                    std::uint32_t bytes = std::max<std::uint32_t>(1, in.Byte() % 17) * unit;
                    if (in.Byte() & 1) bytes += in.Byte() * 16u;
                    bytes = std::min<std::uint64_t>({bytes, 4u << 20, budget + unit});
                    budget -= std::min<std::uint64_t>(budget, bytes);
                    const std::uint32_t room = in.Byte();
                    const std::uint32_t frame = room < 0xF0 ? (bytes > room ? bytes - room : room) : in.U32();
                    const std::uint32_t offset = in.Pick(kOffsets) % 8192;
                    HostBuffer buffer(bytes, MemoryAlignment(unit), offset);
                    const bool none = (code & 0x30) == 0x30;
                    const int result = call([&] { return writer.WriteVideo(none ? nullptr : buffer.data, frame, bytes); });
                    if (result == 0) frames.emplace_back(buffer.data, buffer.data + std::min(frame, bytes));
                    break;
                }
                case 1: {  // audio, sometimes without its bytes
                    static const std::uint32_t kBytes[] = {0, 1, 3, 4, 1000, 16384, 65536, 200000, 1u << 20};
                    const auto bytes = static_cast<std::uint32_t>(std::min<std::uint64_t>(in.Pick(kBytes) % (2u << 20), budget));
                    budget -= bytes;
                    std::vector<unsigned char> data(bytes, static_cast<unsigned char>(op));
                    for (std::size_t i = 0; i < data.size(); i += 97) data[i] = static_cast<unsigned char>(i * 7 + op);
                    const bool none = (code & 0x30) == 0x30;
                    if (call([&] { return writer.WriteAudio(none ? nullptr : data.data(), bytes); }) == 0 && !none)
                        audio.insert(audio.end(), data.begin(), data.end());
                    break;
                }
                case 2: {
                    // Now and then a Sync instead: it changes what is on the device, never what the file holds.
                    if ((code & 0x40) != 0) {
                        call([&] { return writer.Sync(); });
                        break;
                    }
                    const int result = call([&] { return writer.Close(); });
                    if (!closeRan) closed = result;
                    closeRan = true;
                    break;
                }
                default:
                    fired();
                    arm(code >> 2, in.Byte());
                    break;
            }
        }
        fired();
    }
    fired();
    FileFaults::Reset();
    Kiln::FileFaults::Reset();
    Kiln::DiskUtils::OverrideEfficientDiskBufferSizeForTesting(0);
    if (throws) RaiserReturns();
    if (OpenDescriptors() != descriptors) Finding("the writer left a file descriptor open");

    // AVIWRITER_FUZZ_TRACE=1 tells what an input did, to read a finding or a seed.
    static const bool trace = std::getenv("AVIWRITER_FUZZ_TRACE") != nullptr;
    if (trace)
        std::fprintf(stderr, "%s path %u alignment %u block %u: Init %d, %zu frames and %zu audio bytes taken, Close %s%d%s\n",
                     hasVideo ? "AVI" : "WAV", pathKind, alignment, block, init, frames.size(), audio.size(),
                     closeRan ? "" : "not run ", closed, faultFired ? ", a fault fired" : "");

    // Nothing but the file itself may appear, and an existing one is never changed.
    for (const auto& entry : fs::directory_iterator(Directory()))
        if (entry.path() != path) Finding("a stray file appeared: " + entry.path().string());
    if (pathKind == 2) {
        if (init >= 0) Finding("Init took an existing path");
        if (ReadAll(path) != precious) Finding("an existing file was changed");
    } else if (init < 0 && !faultFired && fs::exists(fs::symlink_status(path))) {
        Finding("a refused Init left a file");
    } else if (fs::exists(path)) {
        // Walking whatever was written must not trip the parser. A file that Close completed is whole and
        // holds every accepted frame, a failed write before it or not; without a fault, the audio too (a
        // refused audio call keeps the chunks it placed before its failure).
        const bool whole = init >= 0 && closeRan && closed >= 0 && !deviceGone;
        if (hasVideo) {
            const riffcheck::AviFile file = riffcheck::ReadAvi(path);
            if (whole) {
                const auto problems = riffcheck::ValidateAvi(file);
                if (!problems.empty()) Finding("Close succeeded on an invalid file:\n" + riffcheck::JoinProblems(problems));
                const auto chunks = file.ChunksWithId("00db");
                if (chunks.size() != frames.size()) Finding("frames written and frames in the file differ");
                for (std::size_t i = 0; i < chunks.size(); ++i) {
                    auto data = riffcheck::ReadChunkData(file, chunks[i]);
                    data.resize(frames[i].size());
                    if (data != frames[i]) Finding("frame " + std::to_string(i) + " came back changed");
                }
                std::vector<unsigned char> audioInFile;
                for (const auto& chunk : file.ChunksWithId("01wb")) {
                    const auto data = riffcheck::ReadChunkData(file, chunk);
                    audioInFile.insert(audioInFile.end(), data.begin(), data.end());
                }
                if (!faultFired && audioInFile != audio) Finding("the audio came back changed");
            }
        } else {
            const riffcheck::WavFile file = riffcheck::ReadWav(path);
            if (whole) {
                const auto problems = riffcheck::ValidateWav(file);
                if (!problems.empty()) Finding("Close succeeded on an invalid file:\n" + riffcheck::JoinProblems(problems));
                // Behind odd audio come its pad byte and an empty "JUNK", which the validation above holds to.
                const auto bytes = ReadAll(path);
                if (bytes.size() != 68 + audio.size() + ((audio.size() & 1) != 0 ? 9 : 0) ||
                    !std::equal(audio.begin(), audio.end(), bytes.begin() + 68))
                    Finding("the audio came back changed");  // WAV appends are refused whole
            }
        }
    }
    std::error_code ignored;
    fs::remove(path, ignored);
    return 0;
}
