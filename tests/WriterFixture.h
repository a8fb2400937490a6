// Shared test fixture: a writer on a fresh path in the scratch directory, host-style aligned buffers,
// recorded contract reports, and the seams reset after every test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#if defined(_WIN32)
#include <malloc.h>
#endif

#include "Kiln/DiskUtils.h"
#include "Kiln/FileFaults.h"
#include "Src/AVIWriter.h"
#include "WriterAccess.h"
#include "avi/ReadWindow.h"
#include "avi/Recovery.h"
#include "platform/FileApi.h"
#include "quillon/Config.h"
#include "quillon/Debug.h"
#include "support/RiffReader.h"
#include "support/TestFiles.h"

namespace writertest {

// Every audio byte of a file, its chunks' data in file order, by the project's parser.
inline std::vector<unsigned char> AudioOf(const riffcheck::AviFile& inFile) {
    std::vector<unsigned char> all;
    for (const auto& chunk : inFile.ChunksWithId("01wb")) {
        const auto data = riffcheck::ReadChunkData(inFile, chunk);
        all.insert(all.end(), data.begin(), data.end());
    }
    return all;
}

// Repair with the independent parser judging whether a file is whole, as check does for the command.
inline AVIWriter::RepairResult RepairRecording(const quillon::UTF16String& inPath, bool inDryRun) {
    // The oracle reads by path: these tests change no path under repair.
    return AVIWriter::RepairRecording(inPath, inDryRun, [&inPath](AVIWriter::ReadSource&) {
        std::string path;
        return quillon::ToUTF8(inPath, path) && riffcheck::ValidateAvi(riffcheck::ReadAvi(path)).empty();
    });
}

using AVIWriter::AVIWriterTestAccess;
using Writer = AVIWriter::AVIWriter;

constexpr unsigned kYUY2 = 0x32595559;  // "YUY2"

// What Init is given; defaults describe a small video-only recording.
struct Recording {
    std::uint32_t alignment = 4096;
    std::uint32_t blockSize = 4096;  // reported by the block size query; 0 leaves the real answer
    bool hasAudio = false;
    unsigned channels = 2;
    unsigned long channelMask = 3;
    unsigned bytesPerSample = 2;
    Writer::AudioSampleType sampleType = Writer::kAudioSampleInteger;
    float audioRate = 48000.0f;
    unsigned chunkSeconds = 1;
    bool hasVideo = true;
    unsigned codec = kYUY2;
    int rate = 25;
    int scale = 1;
    int width = 64;
    int height = 48;
};

// Aligned blocks from the C heap; mingw's C runtime has no aligned_alloc, only its own pair.
inline void* AlignedAlloc(std::size_t inAlignment, std::size_t inSize) {
#if defined(_WIN32)
    return _aligned_malloc(inSize, inAlignment);
#else
    return std::aligned_alloc(inAlignment, inSize);
#endif
}
inline void AlignedFree(void* inBlock) {
#if defined(_WIN32)
    _aligned_free(inBlock);
#else
    std::free(inBlock);
#endif
}

// An aligned host buffer, as a host allocates frames for the writer. It starts as a reused buffer
// would, with stale bytes that are never 0: a pad byte, filler or header the writer fails to set then
// shows in the file.
class HostBuffer {
public:
    static constexpr unsigned char kStale = 0xA5;
    HostBuffer(std::size_t inSize, std::size_t inAlignment)
        : mData(static_cast<unsigned char*>(AlignedAlloc(inAlignment, RoundUp(inSize, inAlignment)))),
          mSize(inSize) {
        std::memset(mData.get(), kStale, RoundUp(inSize, inAlignment));
    }
    unsigned char* data() const { return mData.get(); }
    std::size_t size() const { return mSize; }
    // Fills the first inCount bytes with a pattern that differs per seed.
    void Fill(std::size_t inCount, unsigned inSeed) {
        for (std::size_t i = 0; i < inCount; ++i) mData.get()[i] = static_cast<unsigned char>(i * 31 + inSeed * 7 + 1);
    }

private:
    static std::size_t RoundUp(std::size_t inValue, std::size_t inUnit) { return (inValue + inUnit - 1) / inUnit * inUnit; }
    struct Free {
        void operator()(unsigned char* inBlock) const { AlignedFree(inBlock); }
    };
    std::unique_ptr<unsigned char, Free> mData;
    std::size_t mSize;
};

struct ContractReport {
    std::string expression, file;
    int line;
};

class WriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        quillon::debug::SetContractDialog([this](const char* inExpr, const char* inFile, std::int32_t inLine) {
            mContracts.push_back({inExpr, inFile, inLine});
            return false;
        });
    }
    void TearDown() override {
        quillon::debug::SetContractDialog({});
        quillon::config::SetErrorHandler({});
        Kiln::DiskUtils::OverrideEfficientDiskBufferSizeForTesting(0);
        FileFaults::Reset();
        Kiln::FileFaults::Reset();
        for (const std::string& path : mPaths) testfiles::RemoveFile(path);
    }

    // A fresh path that is removed after the test.
    std::string NewPath(const std::string& inExt = "avi") {
        mPaths.push_back(testfiles::UniquePath("rec", inExt));
        return mPaths.back();
    }

    int Init(Writer& ioWriter, const std::string& inPath, const Recording& inRec) {
        Kiln::DiskUtils::OverrideEfficientDiskBufferSizeForTesting(inRec.blockSize);
        return ioWriter.Init(quillon::FromUTF8(inPath), inRec.hasAudio, inRec.channels, inRec.channelMask,
                             inRec.bytesPerSample, inRec.sampleType, inRec.hasVideo, inRec.codec, inRec.rate,
                             inRec.scale, Kiln::ParamDimension<Kiln::CSize>(inRec.width, inRec.height),
                             inRec.audioRate, inRec.alignment, inRec.chunkSeconds, false);
    }

    // Makes the error raiser return instead of throwing, recording each report.
    void RaiserReturns() {
        quillon::config::SetErrorHandler([this](const quillon::config::ErrorReport& inReport) {
            mErrors.push_back(inReport);
        });
    }

    // Writes one frame of inFrameBytes with a pattern, in a buffer with room for the framing.
    int WriteFrame(Writer& ioWriter, std::uint32_t inFrameBytes, std::uint32_t inAlignment, unsigned inSeed = 0) {
        const std::uint32_t bufferBytes = (inFrameBytes + 21 + inAlignment - 1) / inAlignment * inAlignment;
        HostBuffer buffer(bufferBytes, inAlignment);
        buffer.Fill(inFrameBytes, inSeed);
        return ioWriter.WriteVideo(buffer.data(), inFrameBytes, bufferBytes);
    }

    static riffcheck::AviFile ReadValid(const std::string& inPath) {
        riffcheck::AviFile file = riffcheck::ReadAvi(inPath);
        const auto problems = riffcheck::ValidateAvi(file);
        EXPECT_TRUE(problems.empty()) << riffcheck::JoinProblems(problems);
        return file;
    }

    std::vector<ContractReport> mContracts;
    std::vector<quillon::config::ErrorReport> mErrors;
    std::vector<std::string> mPaths;
};

}  // namespace writertest
