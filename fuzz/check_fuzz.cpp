// `aviwrite check`'s reading of untrusted files: the fuzzer's bytes are the file, checked as the command
// checks it (the repair dry run included where the file has no header). Each check must give exit 0, 1
// or 2 with one line, the same in both forms, and leave the file as it was; a hang or a huge allocation
// is a finding of libFuzzer's own.
//
// With AVIWRITER_CHECK_SEEDS=DIR set, the program writes seeds to DIR instead: small recordings of one
// and of three segments with audio, a WAV file, the same cut short, and a recording whose header was
// never written. fuzz/check_corpus holds them, two small files ffmpeg wrote and one of wavenc's with tags
// in an "INFO" list behind its samples.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Commands.h"
#include "FuzzFiles.h"
#include "Kiln/DiskUtils.h"
#include "Src/AVIWriter.h"
#include "WriterAccess.h"
#include "avi/Layout.h"
#include "quillon/Config.h"
#include "quillon/Debug.h"
#include "quillon/String.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kAlignment = 512;

[[noreturn]] void Finding(const std::string& inWhat) {
    std::fprintf(stderr, "check_fuzz: %s\n", inWhat.c_str());
    std::abort();
}

std::string Directory() { return fuzzfiles::Directory("aviwriter-check-fuzz"); }

void WriteAll(const std::string& inPath, const unsigned char* inBytes, std::size_t inSize) {
    if (!fuzzfiles::WriteAll(inPath, inBytes, inSize)) Finding("cannot write " + inPath);
}

struct Seed {
    const char* name;
    bool video, audio;
    int segments;    // through the writer's test access, without writing a gigabyte
    bool close;      // false: the recording stops with its header never written, as after a crash
};

// One small recording of 12 frames of sizes that vary, at an alignment of 512 (its header region is
// still some 320 KB).
std::vector<unsigned char> Record(const Seed& inSeed) {
    const std::string path = Directory() + (inSeed.video ? "/seed.avi" : "/seed.wav");
    fs::remove(path);
    Kiln::DiskUtils::OverrideEfficientDiskBufferSizeForTesting(kAlignment);
    {
        AVIWriter::AVIWriter writer;
        if (writer.Init(quillon::FromUTF8(path), inSeed.audio, 1, 4, 1, AVIWriter::AVIWriter::kAudioSampleInteger, inSeed.video,
                        0x32595559, 25, 1, Kiln::ParamDimension<Kiln::CSize>(64, 48), 8000.0f, kAlignment, 1, false) < 0)
            Finding(std::string("seed Init failed: ") + inSeed.name);
        std::vector<unsigned char> sound(320, 0x80);
        for (unsigned i = 0; i < 12; ++i) {
            if (inSeed.video) {
                // The next frame starts a new segment: this one is made to look full.
                if (i % 4 == 3 && i / 4 + 1 < static_cast<unsigned>(inSeed.segments))
                    AVIWriter::AVIWriterTestAccess::SetSegmentBytes(writer, (i < 4 ? 0x3F000000u : 0x7F000000u) - 300000);
                const std::uint32_t frame = 300 + 457 * (i % 5) + (i & 1);
                const auto bufferBytes = AVIWriter::AVIWriter::FrameBufferBytes(frame, kAlignment);
                void* block = nullptr;
                if (posix_memalign(&block, kAlignment, bufferBytes) != 0) Finding("allocation failed");
                std::memset(block, static_cast<int>(i * 17 + 3), bufferBytes);
                if (writer.WriteVideo(static_cast<unsigned char*>(block), frame, bufferBytes) < 0) Finding("seed frame refused");
                std::free(block);
            }
            if (inSeed.audio && writer.WriteAudio(sound.data(), static_cast<unsigned>(sound.size())) < 0)
                Finding("seed audio refused");
        }
        // Without Close the file is left as a killed process leaves it: its header never written.
        if (inSeed.close && writer.Close() < 0) Finding(std::string("seed Close failed: ") + inSeed.name);
    }
    return fuzzfiles::ReadAll(path);
}

void WriteSeeds(const std::string& inDir) {
    fs::create_directories(inDir);
    const Seed seeds[] = {
        {"video-audio", true, true, 1, true},
        {"segments", true, true, 3, true},
        {"wav", false, true, 1, true},
        {"crashed", true, true, 1, false},
    };
    int written = 0;
    for (const Seed& seed : seeds) {
        const std::vector<unsigned char> file = Record(seed);
        if (file.empty()) Finding(std::string("empty seed: ") + seed.name);
        WriteAll(inDir + "/" + seed.name, file.data(), file.size());
        ++written;
        if (!seed.close) continue;
        // The same copied only in part: the cut half way through the chunks behind the header region.
        const unsigned char movi[] = {'m', 'o', 'v', 'i'};
        const auto data = std::search(file.begin(), file.end(), movi, movi + 4);
        const std::size_t from = data == file.end() ? 0 : static_cast<std::size_t>(data - file.begin());
        WriteAll(inDir + "/" + seed.name + "-cut", file.data(), from + (file.size() - from) / 2);
        ++written;
    }
    std::printf("check_fuzz: %d seeds in %s\n", written, inDir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quillon::config::SetErrorHandler([](const quillon::config::ErrorReport&) {});
    quillon::debug::SetContractDialog([](const char*, const char*, std::int32_t) { return false; });
    if (const char* seeds = std::getenv("AVIWRITER_CHECK_SEEDS")) {
        WriteSeeds(seeds);
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* inData, std::size_t inSize) {
    const std::string path = Directory() + "/check.avi";
    WriteAll(path, inData, inSize);
    // The repair dry run holds a record's block size against the volume: the seeds' is 512.
    Kiln::DiskUtils::OverrideEfficientDiskBufferSizeForTesting(kAlignment);
    const aviwrite::CheckOutcome said = aviwrite::Check({path, false});
    const aviwrite::CheckOutcome json = aviwrite::Check({path, true});
    const std::vector<unsigned char> after = fuzzfiles::ReadAll(path);
    if (after.size() != inSize || (inSize != 0 && std::memcmp(after.data(), inData, inSize) != 0)) Finding("check changed the file");
    if (said.status < 0 || said.status > 2) Finding("exit status " + std::to_string(said.status));
    if (json.status != said.status) Finding("--json gives another exit status: " + said.text + json.text);
    for (const aviwrite::CheckOutcome* outcome : {&said, &json}) {
        const std::string& text = outcome->text;
        if (text.empty() || text.find('\n') != text.size() - 1) Finding("not one line: " + text);
    }
    if (json.text[0] != '{') Finding("--json gives no object: " + json.text);
    if ((said.status == 0) != (said.text.find(": whole ") != std::string::npos)) Finding("exit 0 and the words differ: " + said.text);
    return 0;
}
