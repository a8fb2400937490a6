// Repair's reading of untrusted files: a recording's first block with a recovery record, then the
// fuzzer's bytes as its data region (RepairInput.h). The dry run must predict the real run; a refusal
// must leave the file as it was; a repaired file must be one the independent parser finds valid.
//
// With AVIWRITER_REPAIR_SEEDS=DIR set, the program writes its seeds to DIR instead: recordings cut where
// the fault seam made every call from some point on fail, a few of them damaged by hand, and a few that
// carry a properties record.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "FuzzFiles.h"
#include "Kiln/DiskUtils.h"
#include "RepairInput.h"
#include "Src/AVIWriter.h"
#include "avi/ReadWindow.h"
#include "avi/Recovery.h"
#include "platform/FileApi.h"
#include "quillon/Config.h"
#include "quillon/Debug.h"
#include "support/RiffReader.h"

namespace {

namespace fs = std::filesystem;

using repairinput::kAlignment;
using repairinput::Reserve;

[[noreturn]] void Finding(const std::string& inWhat) {
    std::fprintf(stderr, "repair_fuzz: %s\n", inWhat.c_str());
    std::abort();
}

std::string Directory() { return fuzzfiles::Directory("aviwriter-repair-fuzz"); }

using fuzzfiles::ReadAll;

void WriteAll(const std::string& inPath, const std::vector<unsigned char>& inBytes) {
    if (!fuzzfiles::WriteAll(inPath, inBytes.data(), inBytes.size())) Finding("cannot write " + inPath);
}

// Seeds: recordings of a few frames of sizes that vary, with and without audio, cut at every call.
// A frame of one repeated byte in a buffer of the room the writer asks for.
void WriteFrame(AVIWriter::AVIWriter& inWriter, std::uint32_t inFrameBytes, int inFill) {
    const std::uint32_t bufferBytes = AVIWriter::AVIWriter::FrameBufferBytes(inFrameBytes, kAlignment);
    void* block = nullptr;
    if (posix_memalign(&block, kAlignment, bufferBytes) != 0) Finding("allocation failed");
    std::memset(block, inFill, bufferBytes);
    inWriter.WriteVideo(static_cast<unsigned char*>(block), inFrameBytes, bufferBytes);
    std::free(block);
}

void WriteSeeds(const std::string& inDir) {
    fs::create_directories(inDir);
    const std::string path = Directory() + "/seed.avi";
    int written = 0;
    for (const bool audio : {false, true}) {
        for (std::uint64_t cut = 1; cut < 200; cut += 7) {
            fs::remove(path);
            Kiln::DiskUtils::OverrideEfficientDiskBufferSizeForTesting(kAlignment);
            {
                AVIWriter::AVIWriter writer;
                if (writer.Init(quillon::FromUTF8(path), audio, 1, 4, 1, AVIWriter::AVIWriter::kAudioSampleInteger, true,
                                0x32595559, 25, 1, Kiln::ParamDimension<Kiln::CSize>(64, 48), 8000.0f, kAlignment, 1,
                                false) < 0)
                    Finding("seed Init failed");
                ::FileFaults::FailFrom(cut);
                std::vector<unsigned char> sound(320 * 3, 0x80);
                for (unsigned i = 0; i < 12; ++i) {
                    WriteFrame(writer, 300 + 457 * (i % 5) + (i & 1), static_cast<int>(i * 17 + 3));
                    if (audio) writer.WriteAudio(sound.data(), static_cast<unsigned>(sound.size()));
                }
                if (cut > 150) writer.Close();  // a few complete ones: their header is zeroed below
                ::FileFaults::Reset();
            }
            std::vector<unsigned char> file = ReadAll(path);
            const std::size_t slot = Reserve() + kAlignment - 8;
            if (file.size() <= slot) continue;
            // The writer's chunks carry checksums.
            std::vector<unsigned char> seed{static_cast<unsigned char>((audio ? 1 : 0) | 8)};
            seed.insert(seed.end(), file.begin() + static_cast<std::ptrdiff_t>(slot), file.end());
            char name[32];
            std::snprintf(name, sizeof name, "/cut-%d-%03d", audio ? 1 : 0, static_cast<int>(cut));
            WriteAll(inDir + name, seed);
            ++written;
            // Damaged alike: a chunk id of a stream the record does not have, and a block of foreign bytes
            // where the last held block belongs.
            if (cut % 21 == 1 && seed.size() > 1 + 2 * kAlignment) {
                std::vector<unsigned char> damaged = seed;
                std::memcpy(damaged.data() + 1 + kAlignment, audio ? "02wb" : "01wb", 4);
                WriteAll(inDir + name + "-id", damaged);
                damaged = seed;
                damaged.resize(damaged.size() + kAlignment, 0xAB);
                WriteAll(inDir + name + "-foreign", damaged);
                written += 2;
            }
        }
    }
    // Recordings with a pixel aspect ratio and tags: their properties record ends the header reserve.
    for (std::uint64_t cut : {3, 5, 8}) {
        fs::remove(path);
        Kiln::DiskUtils::OverrideEfficientDiskBufferSizeForTesting(kAlignment);
        {
            AVIWriter::AVIWriter writer;
            writer.SetPixelAspectRatio(16, 15);
            writer.SetTag(AVIWriter::AVIWriter::kTagTitle, "Caf\xC3\xA9");
            writer.SetTag(AVIWriter::AVIWriter::kTagComment, "odd");
            if (writer.Init(quillon::FromUTF8(path), true, 1, 4, 1, AVIWriter::AVIWriter::kAudioSampleInteger, true,
                            0x32595559, 25, 1, Kiln::ParamDimension<Kiln::CSize>(64, 48), 8000.0f, kAlignment, 1,
                            false) < 0)
                Finding("seed Init failed");
            ::FileFaults::FailFrom(cut);
            std::vector<unsigned char> sound(320 * 3, 0x80);
            for (unsigned i = 0; i < 6; ++i) {
                WriteFrame(writer, 700 + 301 * i, static_cast<int>(i * 17 + 3));
                writer.WriteAudio(sound.data(), static_cast<unsigned>(sound.size()));
            }
            ::FileFaults::Reset();
        }
        std::vector<unsigned char> file = ReadAll(path);
        const std::size_t slot = Reserve() + kAlignment - 8;
        if (file.size() <= slot) continue;
        const std::uint32_t record = AVIWriter::Load32(file.data() + Reserve() - 8) + AVIWriter::kPropertiesTrailerBytes;
        for (const bool rechecksum : {false, true}) {
            std::vector<unsigned char> seed{static_cast<unsigned char>(1 | 8 | 16 | (rechecksum ? 32 : 0)),
                                            static_cast<unsigned char>(record), static_cast<unsigned char>(record >> 8)};
            seed.insert(seed.end(), file.begin() + static_cast<std::ptrdiff_t>(Reserve() - record),
                        file.begin() + static_cast<std::ptrdiff_t>(Reserve()));
            // With its checksum stored anew, a tag that SetTag would refuse: a byte no UTF-8 has.
            if (rechecksum) seed[3 + 12 + 8] = 0xFF;
            seed.insert(seed.end(), file.begin() + static_cast<std::ptrdiff_t>(slot), file.end());
            char name[40];
            std::snprintf(name, sizeof name, "/properties-%03d%s", static_cast<int>(cut), rechecksum ? "-utf8" : "");
            WriteAll(inDir + name, seed);
            ++written;
        }
    }
    std::printf("repair_fuzz: %d seeds in %s\n", written, inDir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quillon::config::SetErrorHandler([](const quillon::config::ErrorReport&) {});
    quillon::debug::SetContractDialog([](const char*, const char*, std::int32_t) { return false; });
    if (const char* seeds = std::getenv("AVIWRITER_REPAIR_SEEDS")) {
        WriteSeeds(seeds);
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* inData, std::size_t inSize) {
    std::vector<unsigned char> file;
    const repairinput::Made made = repairinput::FileOf(inData, inSize, file);
    if (made == repairinput::Made::kTooShort) return 0;
    if (made == repairinput::Made::kLayoutFailed) Finding("first block layout failed");

    const std::string path = Directory() + "/repair.avi";
    WriteAll(path, file);
    Kiln::DiskUtils::OverrideEfficientDiskBufferSizeForTesting(kAlignment);
    const quillon::UTF16String widePath = quillon::FromUTF8(path);
    // The independent parser judges a whole file, as check does for the command.
    const auto whole = [&](AVIWriter::ReadSource&) { return riffcheck::ValidateAvi(riffcheck::ReadAvi(path)).empty(); };
    const AVIWriter::RepairResult dry = AVIWriter::RepairRecording(widePath, true, whole);
    if (ReadAll(path) != file) Finding("the dry run changed the file");
    const AVIWriter::RepairResult real = AVIWriter::RepairRecording(widePath, false, whole);
    if (dry.status != AVIWriter::RepairStatus::kWouldRepair) {
        if (real.status != dry.status) Finding("the dry run refused, the real run did not");
        if (ReadAll(path) != file) Finding("a refusal changed the file");
        return 0;
    }
    if (real.status != AVIWriter::RepairStatus::kRepaired) Finding("the dry run would repair, the real run did not");
    if (real.summary.videoFrames != dry.summary.videoFrames || real.summary.audioSampleFrames != dry.summary.audioSampleFrames ||
        real.summary.segments != dry.summary.segments)
        Finding("the dry run predicted other counts than the real run kept");
    const riffcheck::AviFile repaired = riffcheck::ReadAvi(path);
    const std::vector<std::string> problems = riffcheck::ValidateAvi(repaired);
    if (!problems.empty()) Finding("a repaired file that is not valid: " + riffcheck::JoinProblems(problems));
    if (real.summary.properties != dry.summary.properties) Finding("the dry run judged the properties otherwise");
    const bool described = repaired.info.present || (!repaired.streams.empty() && repaired.streams[0].vprp.present);
    if (described && real.summary.properties != AVIWriter::RecordState::kValid)
        Finding("a repaired file states properties from a record that did not hold");
    if (AVIWriter::RepairRecording(widePath, false, whole).status != AVIWriter::RepairStatus::kAlreadyComplete)
        Finding("a repaired file that is not complete");
    return 0;
}
