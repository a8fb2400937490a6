// Per-call costs on the memory filesystem: WriteVideo against one plain unbuffered write of the same
// buffer, and the in-memory steps (framing, index layout) that every frame or segment pays.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Kiln/ParamDimension.h"
#include "Src/AVIWriter.h"
#include "avi/Crc32c.h"
#include "avi/Layout.h"
#include "avi/Riff.h"
#include "platform/HelperThread.h"
#include "quillon/String.h"

namespace {

constexpr std::uint32_t kAlignment = 4096;
// Files are replaced after this many bytes, so a long benchmark never fills the memory filesystem.
constexpr std::uint64_t kFileLimit = 256ull << 20;

std::string Dir() {
    const char* dir = std::getenv("AVIWRITER_MICRO_DIR");
    return dir != nullptr ? dir : "/dev/shm";
}

std::uint32_t BufferFor(std::uint32_t inFrame) { return AVIWriter::AVIWriter::FrameBufferBytes(inFrame, kAlignment); }

struct Buffer {
    explicit Buffer(std::uint32_t inBytes) : data(static_cast<unsigned char*>(std::aligned_alloc(kAlignment, inBytes))) {
        for (std::uint32_t i = 0; i < inBytes; ++i) data[i] = static_cast<unsigned char>(i * 31 + 1);
    }
    ~Buffer() { std::free(data); }
    unsigned char* data;
};

// A writer on a fresh file that is removed when replaced or done.
class Recording {
public:
    explicit Recording(std::uint32_t inFrame, bool inAudio = false) : mFrame(inFrame), mAudio(inAudio) { Open(); }
    ~Recording() { Finish(); }
    void Open() {
        mPath = Dir() + "/aviwriter-micro-" + std::to_string(getpid()) + "-" + std::to_string(mCount++) + ".avi";
        mWriter = std::make_unique<AVIWriter::AVIWriter>();
        mWriter->Init(quillon::FromUTF8(mPath), mAudio, 2, 3, 2, AVIWriter::AVIWriter::kAudioSampleInteger, true,
                      0x32595559, 25, 1, Kiln::ParamDimension<Kiln::CSize>(mFrame / 2, 1), 48000.0f, kAlignment, 1,
                      false);
        mBytes = 0;
    }
    void Finish() {
        mWriter->Close();
        mWriter.reset();
        unlink(mPath.c_str());
    }
    AVIWriter::AVIWriter& Writer() { return *mWriter; }
    bool Full(std::uint32_t inAdded) { return (mBytes += inAdded) >= kFileLimit; }

private:
    std::uint32_t mFrame;
    bool mAudio;
    std::string mPath;
    std::unique_ptr<AVIWriter::AVIWriter> mWriter;
    std::uint64_t mBytes = 0;
    int mCount = 0;
};

void BM_WriteVideo(benchmark::State& ioState) {
    const auto frame = static_cast<std::uint32_t>(ioState.range(0));
    const std::uint32_t bytes = BufferFor(frame);
    Buffer buffer(bytes);
    Recording recording(frame);
    for (auto _ : ioState) {
        if (recording.Writer().WriteVideo(buffer.data, frame, bytes) != 0) ioState.SkipWithError("WriteVideo failed");
        if (recording.Full(bytes)) {
            ioState.PauseTiming();
            recording.Finish();
            recording.Open();
            ioState.ResumeTiming();
        }
    }
    ioState.SetBytesProcessed(static_cast<std::int64_t>(ioState.iterations()) * bytes);
}
BENCHMARK(BM_WriteVideo)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();

// Sync after each 64 KiB frame, the frame itself not timed: the held block written in place and the
// flush, and with Arg 1 a tenth of a second of staged audio placed as a chunk first. On the memory
// filesystem the flush is nearly free; AVIWRITER_MICRO_DIR on a disk shows the device's flush.
void BM_Sync(benchmark::State& ioState) {
    const bool audio = ioState.range(0) != 0;
    const std::uint32_t frame = 64 << 10;
    const std::uint32_t bytes = BufferFor(frame);
    Buffer buffer(bytes);
    std::vector<unsigned char> samples(48000 * 4 / 10, 0x11);
    Recording recording(frame, audio);
    for (auto _ : ioState) {
        ioState.PauseTiming();
        if (recording.Writer().WriteVideo(buffer.data, frame, bytes) != 0) ioState.SkipWithError("WriteVideo failed");
        if (audio && recording.Writer().WriteAudio(samples.data(), static_cast<unsigned>(samples.size())) != 0)
            ioState.SkipWithError("WriteAudio failed");
        if (recording.Full(bytes + (audio ? 2 * kAlignment + static_cast<std::uint32_t>(samples.size()) : 0))) {
            recording.Finish();
            recording.Open();
        }
        ioState.ResumeTiming();
        if (recording.Writer().Sync() != 0) ioState.SkipWithError("Sync failed");
    }
}
BENCHMARK(BM_Sync)->Arg(0)->Arg(1)->UseRealTime();

// The floor of the same call: one unbuffered write of the whole buffer.
void BM_PlainWrite(benchmark::State& ioState) {
    const auto frame = static_cast<std::uint32_t>(ioState.range(0));
    const std::uint32_t bytes = BufferFor(frame);
    Buffer buffer(bytes);
    const std::string path = Dir() + "/aviwriter-micro-" + std::to_string(getpid()) + "-plain.raw";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_DIRECT, 0644);
    std::uint64_t written = 0;
    for (auto _ : ioState) {
        if (write(fd, buffer.data, bytes) != static_cast<ssize_t>(bytes)) ioState.SkipWithError("write failed");
        if ((written += bytes) >= kFileLimit) {
            ioState.PauseTiming();
            if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) ioState.SkipWithError("truncate failed");
            written = 0;
            ioState.ResumeTiming();
        }
    }
    close(fd);
    unlink(path.c_str());
    ioState.SetBytesProcessed(static_cast<std::int64_t>(ioState.iterations()) * bytes);
}
BENCHMARK(BM_PlainWrite)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();

// Framing a frame in place: the fillers and the checksum of the frame, which reads it once.
void BM_FrameVideoBuffer(benchmark::State& ioState) {
    const auto frame = static_cast<std::uint32_t>(ioState.range(0));
    const std::uint32_t bytes = BufferFor(frame);
    Buffer buffer(bytes);
    for (auto _ : ioState) benchmark::DoNotOptimize(AVIWriter::FrameVideoBuffer(buffer.data, frame, bytes));
    ioState.SetBytesProcessed(static_cast<std::int64_t>(ioState.iterations()) * frame);
}
BENCHMARK(BM_FrameVideoBuffer)->Arg(4 << 10)->Arg(1 << 20);

// The chunk checksum alone, each way: folding (0), the CRC instruction (1), the tables (2).
void BM_Crc32c(benchmark::State& ioState) {
    const auto bytes = static_cast<std::uint32_t>(ioState.range(0));
    Buffer buffer(bytes);
    const auto way = static_cast<AVIWriter::Crc32cWay>(ioState.range(1));
    for (auto _ : ioState) benchmark::DoNotOptimize(AVIWriter::Crc32cBy(way, buffer.data, bytes));
    ioState.SetBytesProcessed(static_cast<std::int64_t>(ioState.iterations()) * bytes);
}
// 256 MiB: the pass over data that is not in the cache, as over a large frame the host just filled.
BENCHMARK(BM_Crc32c)->Args({1 << 20, 0})->Args({1 << 20, 1})->Args({1 << 20, 2})->Args({256 << 20, 0});

// A unit's checksum on the sink's helper thread (1) or first, on the caller's (0), with the caller held
// for as long as a synchronous write of the unit takes at 2 GB/s (the disk's rate here): what a call
// costs beyond that write is the hand-off, or the checksum it hides. Size 0: the round trip alone.
void BM_ChecksumBeside(benchmark::State& ioState) {
    const auto bytes = static_cast<std::uint32_t>(ioState.range(0));
    // Units go round 64 MiB, twice the cache, as a host's ring of frames does.
    constexpr std::uint32_t kRing = 64u << 20;
    Buffer buffer(kRing);
    std::uint32_t at = 0;
    struct Checksum final : AVIWriter::Sink::Work {
        void Run() override { crc = AVIWriter::Crc32c(data, bytes); }
        const unsigned char* data = nullptr;
        std::uint32_t bytes = 0;
        std::uint32_t crc = 0;
    } work;
    work.bytes = bytes;
    AVIWriter::HelperThread helper;
    const std::chrono::nanoseconds write(bytes / 2);
    for (auto _ : ioState) {
        work.data = buffer.data + at;
        at = at + 2 * bytes <= kRing ? at + bytes : 0;
        const bool beside = ioState.range(1) != 0 && helper.Start(work);
        if (!beside) work.Run();
        const auto end = std::chrono::steady_clock::now() + write;
        while (std::chrono::steady_clock::now() < end) {
        }
        if (beside) helper.Finish();
        benchmark::DoNotOptimize(work.crc);
    }
    ioState.counters["write_us"] = static_cast<double>(write.count()) / 1000.0;
}
BENCHMARK(BM_ChecksumBeside)
    ->ArgsProduct({{0, 64 << 10, 128 << 10, 256 << 10, 512 << 10, 1 << 20, 2 << 20}, {0, 1}})
    ->UseRealTime();

// One segment's standard index: paid once per segment, at the rollover or at Close.
void BM_LayOutStdIndex(benchmark::State& ioState) {
    const auto count = static_cast<std::size_t>(ioState.range(0));
    std::vector<AVIWriter::IndexEntry> entries(count);
    for (std::size_t i = 0; i < count; ++i) entries[i] = {1000000 + i * 65560, 65536};
    const std::uint32_t bytes = AVIWriter::StdIndexBytes(count, kAlignment);
    std::vector<unsigned char> unit(bytes);
    for (auto _ : ioState) {
        std::memset(unit.data(), 0, bytes);
        benchmark::DoNotOptimize(AVIWriter::LayOutStdIndex(unit.data(), bytes, AVIWriter::fourcc::kIx00,
                                                           AVIWriter::fourcc::kVideoChunk, 0, entries));
    }
}
BENCHMARK(BM_LayOutStdIndex)->Arg(1000)->Arg(32000);

}  // namespace

BENCHMARK_MAIN();
