// Whole-file benchmark driver: one recording per process (writer, unbuffered floor, buffered loop or
// ffmpeg), printed as one line of key=value figures; `summarize` turns such lines into tables.
#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Kiln/DiskUtils.h"
#include "Kiln/ParamDimension.h"
#include "Src/AVIWriter.h"
#include "avi/Crc32c.h"
#include "avi/FileSource.h"
#include "platform/FileApi.h"
#include "platform/PathUnits.h"
#include "quillon/String.h"

namespace {

// One process handles one command: main parses the arguments into Options and hands them to Run or
// MakeSource, or gives a result path to Summarize. Run picks a recording function by mode, lets it
// fill Timing and Result, then measures the finished file and prints the line. The writer, floor,
// buffered and crc modes draw their data from a Host, while ffmpeg reads the raw files MakeSource
// writes. The keys added to Result are the ones Summarize looks up by name, so both ends must
// change together. Summarize also needs cmp, side and round, which come in through the caller's
// tag.
constexpr std::uint32_t kAlignment = 4096;  // what a host passes to Init and aligns its buffers to
constexpr std::uint32_t kFps = 25;
constexpr std::uint32_t kAudioRate = 48000;
constexpr std::uint32_t kAudioFrameBytes = 4;                                  // 16-bit stereo
// The division is exact: 48000 / 25 gives 1920 sample frames, times 4 is 7680 bytes. Twenty-five
// of these make exactly kAudioChunkBytes (192000), which RunFloor's test for a full stage depends
// on. A frame rate that does not divide 48000 would break both.
constexpr std::uint32_t kAudioPerFrame = kAudioRate / kFps * kAudioFrameBytes;  // 7680 bytes
constexpr std::uint32_t kAudioChunkBytes = kAudioRate * kAudioFrameBytes;      // one second, as the writer stages
constexpr std::uint32_t kRing = 8;  // host buffers in rotation, so no side writes one buffer over and over
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// Ends the process with status 1, while bad usage and too little disk space end with 2. The text
// in brackets is errno's at that moment, so it explains the failure only where a system call has
// just set it.
[[noreturn]] void Fail(const std::string& inWhat) {
    std::fprintf(stderr, "aviwriter_bench: %s (%s)\n", inWhat.c_str(), std::strerror(errno));
    std::exit(1);
}

// Works for a unit that is not a power of two, unlike masking. With 192000 and 4096 it gives 47 *
// 4096 = 192512. The unit must not be zero.
std::uint64_t RoundUp(std::uint64_t inValue, std::uint64_t inUnit) { return (inValue + inUnit - 1) / inUnit * inUnit; }

// A steady clock, so setting the system time during a run cannot bend a duration. Only differences
// between two calls mean anything; EpochNow serves for a time shared between processes.
double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Seconds of processor time. The zero defaults let Run add a child's figures in every mode, though
// only ffmpeg has a child.
struct Cpu {
    double user = 0, sys = 0;
};
// The figures are running totals since the process began, so a caller takes two and subtracts.
// RUSAGE_SELF covers all threads of the process, including any that a library started.
Cpu CpuOf(int inWho) {
    rusage usage{};
    getrusage(inWho, &usage);
    return {usage.ru_utime.tv_sec + usage.ru_utime.tv_usec * 1e-6, usage.ru_stime.tv_sec + usage.ru_stime.tv_usec * 1e-6};
}

// On Linux ru_maxrss is in KiB and is a high-water mark that never falls. A second recording in
// the same process would therefore inherit the first one's peak.
long MaxRssKiB(int inWho) {
    rusage usage{};
    getrusage(inWho, &usage);
    return usage.ru_maxrss;
}

// The present resident size, as opposed to the peak. The second number in statm counts resident
// pages; 0 is returned when the file cannot be opened or parsed.
long RssKiB() {
    long pages = 0, resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(statm);
    }
    // Pages become KiB: with 4096-byte pages the factor is 4, so 2500 resident pages are 10000
    // KiB. Dividing first is exact because page sizes are multiples of 1024.
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Free bytes for an unprivileged writer in the directory.
std::uint64_t FreeBytes(const std::string& inDir) {
    struct statvfs info {};
    if (statvfs(inDir.c_str(), &info) != 0) Fail("statvfs " + inDir);
    // f_bavail counts in units of f_frsize, not f_bsize. The cast makes the product 64 bits wide.
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

// Page-cache residency of a file: mincore over a read-only mapping.
std::uint64_t ResidentBytes(const std::string& inPath) {
    const int fd = open(inPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) Fail("open " + inPath);
    struct stat info {};
    fstat(fd, &info);
    std::uint64_t resident = 0;
    // mmap refuses a length of zero, so an empty file skips the mapping and reports 0.
    if (info.st_size > 0) {
        void* map = mmap(nullptr, info.st_size, PROT_READ, MAP_SHARED, fd, 0);
        if (map == MAP_FAILED) Fail("mmap " + inPath);
        const long page = sysconf(_SC_PAGESIZE);
        // mincore fills one byte per page and counts a partial last page, hence the rounding up:
        // 4097 bytes with 4096-byte pages need 2 entries.
        std::vector<unsigned char> pages((info.st_size + page - 1) / page);
        if (mincore(map, info.st_size, pages.data()) != 0) Fail("mincore");
        // Only the lowest bit of each entry is defined. Whole pages are added, so the sum can
        // exceed the file size by part of a page. The mapping is never read, so the measurement
        // does not itself bring pages in.
        for (unsigned char flag : pages) resident += (flag & 1) ? page : 0;
        munmap(map, info.st_size);
    }
    close(fd);
    return resident;
}

// Every side ends with its data durable: a writer that closed its handle is fsynced through a new one.
void SyncPath(const std::string& inPath) {
    const int fd = open(inPath.c_str(), O_RDONLY | O_CLOEXEC);
    // On Linux fsync flushes the file's dirty data whichever descriptor wrote it, so a read-only
    // one is enough.
    if (fd < 0 || fsync(fd) != 0) Fail("fsync " + inPath);
    close(fd);
}

// Yields 0 instead of failing when there is no file, which is what the crc mode reports, as it
// writes none.
std::uint64_t FileBytes(const std::string& inPath) {
    struct stat info {};
    return stat(inPath.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

// Top-level RIFF chunks of the file: one per segment.
int CountSegments(const std::string& inPath) {
    // A result of -1 means the path had no usable form or the file did not open; it goes into the
    // result line as it is and does not end the run.
    const quillon::UTF16String wide = quillon::FromUTF8(inPath);
    const WCHAR* path = AVIWriter::PathUnits(wide);
    if (path == nullptr) return -1;
    AVIWriter::FileSource source(path);
    if (!source.IsOpen()) return -1;
    AVIWriter::ReadWindow file(source);
    return static_cast<int>(AVIWriter::CountRiffChunks(file));
}

// Memory from aligned_alloc has to go back through free; the default deleter would use delete.
struct AlignedFree {
    void operator()(unsigned char* inBlock) const { std::free(inBlock); }
};
using Block = std::unique_ptr<unsigned char, AlignedFree>;

// aligned_alloc expects a size that is a multiple of the alignment, so the request is rounded up.
// The aligned address is also what O_DIRECT writes and the writer's buffer check need. The
// contents are uninitialised: callers fill or clear the block.
Block NewBlock(std::size_t inBytes) {
    auto* block = static_cast<unsigned char*>(std::aligned_alloc(kAlignment, RoundUp(inBytes, kAlignment)));
    if (block == nullptr) Fail("out of memory");
    return Block(block);
}

// The frame content every side writes: random bytes per ring slot (a virtual disk may write zeros or
// short patterns faster), identical in the raw source files.
void FillFrame(unsigned char* outData, std::size_t inCount, unsigned inSlot) {
    // Adding 1 keeps slot 0 from starting at zero, a state that the shifts and xors below would
    // never leave. The seed depends on the slot alone, so Host and MakeSource produce the same
    // bytes for the same slot.
    std::uint64_t state = 0x9E3779B97F4A7C15ull * (inSlot + 1);
    for (std::size_t i = 0; i < inCount; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        outData[i] = static_cast<unsigned char>(state >> 24);
    }
}
// The pattern repeats every 256 bytes, and each video frame's share of audio is the same block
// unless a raw source is given.
void FillAudio(unsigned char* outData, std::size_t inCount) {
    for (std::size_t i = 0; i < inCount; ++i) outData[i] = static_cast<unsigned char>(i * 13 + 5);
}

// YUY2 dimensions of a frame of inBytes (two bytes a pixel), as square as a power-of-two width allows.
void Dimensions(std::uint32_t inBytes, int& outWidth, int& outHeight) {
    // The width doubles while its square still fits the pixel count and it divides that count
    // exactly. A frame of 1048576 bytes has 524288 pixels and becomes 512 x 1024, since 1024
    // squared is too much. With 1000000 bytes the divisibility stops it early: 500000 pixels
    // become 32 x 15625.
    const std::uint32_t pixels = inBytes / 2;
    std::uint32_t width = 1;
    while (width * 2 * width * 2 <= pixels && pixels % (width * 2) == 0) width *= 2;
    outWidth = static_cast<int>(width);
    outHeight = static_cast<int>(pixels / width);
}

// Shared by run and make-source. The source paths change direction between them: make-source
// creates those files, run reads them. A frame count left at 0 is refused by Run.
struct Options {
    std::string mode;  // writer | floor | buffered | ffmpeg
    std::string dir = ".";
    std::string tag;   // copied to the front of the result line
    std::uint32_t frame = 1 << 20;
    std::uint64_t frames = 0;
    bool audio = false;
    std::string sourceVideo, sourceAudio;  // raw source: the writer reads from it, ffmpeg muxes it
    bool progress = false;                 // time and RSS at every GiB of payload
    bool keep = false;
    bool syncWrites = false;  // the writer as where the kernel refuses io_uring: every write synchronous
    bool floorRoom = false;    // the floor taking the room ahead in 16 MiB steps, as the writer does
    bool floorGather = false;  // the floor writing each buffer as the writer does: a block apart, then the rest
    double startAt = 0;       // a start barrier: seconds since the epoch at which to begin, once prepared
};

// The barrier is named as a time of day because separate processes have to agree on it, so this
// uses the system clock and not the steady one.
double EpochNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Several recordings started together: each waits, its buffers filled, for the moment the script
// named, as fio's jobs begin together once set up. Returns how late this one was for it (0 on time).
double WaitForStart(const Options& inOpt) {
    // Zero, the default, means no barrier.
    if (inOpt.startAt <= 0) return 0;
    const double left = inOpt.startAt - EpochNow();
    if (left > 0) {
        // The target is split into whole seconds and nanoseconds: 1000.25 becomes 1000 and
        // 250000000.
        timespec at{};
        at.tv_sec = static_cast<time_t>(inOpt.startAt);
        at.tv_nsec = static_cast<long>((inOpt.startAt - static_cast<double>(at.tv_sec)) * 1e9);
        // The sleep runs to an absolute time, so after a signal the same call is simply repeated;
        // a relative sleep would have to work out what was left.
        while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
    }
    // Read again after the sleep, so a late wake-up counts as well as a late arrival; the clamp
    // turns a clock reading just before the target into 0.
    return std::max(0.0, EpochNow() - inOpt.startAt);
}

// Values are written without quoting, and ReadRecords splits lines at whitespace, so a key or
// value holding a space would be cut apart.
struct Result {
    std::ostringstream line;
    template <typename T>
    void Add(const char* inKey, const T& inValue) { line << ' ' << inKey << '=' << inValue; }
};

// Payload of a recording: every host buffer and every audio byte.
std::uint64_t PayloadBytes(const Options& inOpt, std::uint32_t inBuffer) {
    // Counts the padded buffer and not the bare frame, because the padding is written as well. The
    // 64-bit frame count widens both products. With audio, 100 frames add 768000 bytes.
    return inOpt.frames * inBuffer + (inOpt.audio ? inOpt.frames * kAudioPerFrame : 0);
}

// The host side of a recording: a ring of aligned frame buffers, optionally refilled from a raw source.
struct Host {
    // The size the writer's contract asks for: the frame, the framing room behind it, and padding
    // to a whole multiple of the alignment. The floor writes the same size, so both sides have the
    // same payload.
    std::uint32_t bufferBytes;
    std::vector<Block> ring;
    Block audio;
    // A value of -1 means no raw source: the generated contents then stay in the buffers for the
    // whole run.
    int videoFd = -1, audioFd = -1;

    explicit Host(const Options& inOpt) : bufferBytes(AVIWriter::AVIWriter::FrameBufferBytes(inOpt.frame, kAlignment)) {
        // The whole buffer is cleared before the frame bytes go in, so the room behind the frame
        // starts as zeros and no uninitialised memory reaches the disk.
        for (unsigned slot = 0; slot < kRing; ++slot) {
            ring.push_back(NewBlock(bufferBytes));
            std::memset(ring.back().get(), 0, bufferBytes);
            FillFrame(ring.back().get(), inOpt.frame, slot);
        }
        audio = NewBlock(kAudioPerFrame);
        FillAudio(audio.get(), kAudioPerFrame);
        if (!inOpt.sourceVideo.empty()) {
            videoFd = open(inOpt.sourceVideo.c_str(), O_RDONLY | O_CLOEXEC);
            if (videoFd < 0) Fail("open " + inOpt.sourceVideo);
        }
        if (!inOpt.sourceAudio.empty()) {
            audioFd = open(inOpt.sourceAudio.c_str(), O_RDONLY | O_CLOEXEC);
            if (audioFd < 0) Fail("open " + inOpt.sourceAudio);
        }
    }
    // The unique_ptr member makes a Host impossible to copy, so each descriptor has one owner and
    // is closed once.
    ~Host() {
        if (videoFd >= 0) close(videoFd);
        if (audioFd >= 0) close(audioFd);
    }
    // The index only chooses the ring slot. With a raw source the data comes from the file
    // position, so this has to be called once per frame and in order. A source shorter than the
    // requested frames ends the run at the short read.
    unsigned char* Frame(std::uint64_t inIndex, std::uint32_t inFrameBytes) {
        unsigned char* data = ring[inIndex % kRing].get();
        if (videoFd >= 0 && read(videoFd, data, inFrameBytes) != static_cast<ssize_t>(inFrameBytes)) Fail("read source");
        return data;
    }
    // Also advances through its source by one frame's share per call. Without a source it returns
    // the same 7680 bytes each time.
    unsigned char* Audio() {
        if (audioFd >= 0 && read(audioFd, audio.get(), kAudioPerFrame) != static_cast<ssize_t>(kAudioPerFrame))
            Fail("read audio source");
        return audio.get();
    }
};

// Marks of a long run: elapsed time and RSS each time another GiB of payload is written.
struct Progress {
    bool on = false;
    double start = 0;
    std::uint64_t next = 1ull << 30;
    // These three vectors run in parallel: entry i of each belongs to the same mark. Times and
    // frame counts are totals since the start, not per-GiB figures.
    std::vector<double> seconds;
    std::vector<std::uint64_t> frames;
    std::vector<long> rss;
    // Called after each frame and records at most one mark per call, which suits frames far
    // smaller than a GiB.
    void Mark(std::uint64_t inPayload, std::uint64_t inFrames) {
        if (!on || inPayload < next) return;
        seconds.push_back(Now() - start);
        frames.push_back(inFrames);
        rss.push_back(RssKiB());
        // The threshold moves from its old value and not from the payload reached, so the
        // overshoot of one mark does not push later ones back.
        next += 1ull << 30;
    }
    void Report(Result& ioOut) const {
        if (!on) return;
        // Time per frame in each GiB of payload, and the RSS at its end.
        std::ostringstream us, kib;
        for (std::size_t i = 0; i < seconds.size(); ++i) {
            // The marks hold totals, so each interval is the difference from the mark before; the
            // first is measured from zero.
            const double span = seconds[i] - (i ? seconds[i - 1] : 0);
            const double count = static_cast<double>(frames[i] - (i ? frames[i - 1] : 0));
            // The cast cuts the figure to two decimals: 0.5 s over 1024 frames is 488.28125 µs and
            // prints as 488.28.
            us << (i ? "," : "") << static_cast<long>(span / count * 1e6 * 100) / 100.0;
            kib << (i ? "," : "") << rss[i];
        }
        // Joined by commas without spaces, so that the list stays one word for ReadRecords;
        // Summarize splits it again.
        ioOut.Add("gib_us_per_frame", us.str());
        ioOut.Add("gib_rss_kib", kib.str());
    }
};

// Marks from Now. Run reports end - start as wall time, closeEnd - closeStart as close and end -
// closeEnd as sync, so a mode without a separate step sets two marks equal to make that figure 0.
struct Timing {
    double start = 0, closeStart = 0, closeEnd = 0, end = 0;
    double late = 0;  // behind the start barrier
    Cpu atStart;      // the process's CPU when the clock started: filling the host's buffers is left out
};

void RunWriter(const Options& inOpt, const std::string& inPath, Result& ioOut, Timing& ioTime) {
    // Built before the start barrier, so filling the ring stays outside both the clock and the CPU
    // figures.
    Host host(inOpt);
    int width = 0, height = 0;
    Dimensions(inOpt.frame, width, height);
    Progress progress;
    progress.on = inOpt.progress;

    std::uint64_t videoCalls = 0, audioCalls = 0, audioChunks = 0, maxFrameCalls = 0;
    std::map<std::uint64_t, std::uint64_t> frameCalls;  // calls in one WriteVideo -> frames
    AVIWriter::AVIWriter writer;
    // Comes before Init, because the count read after Init is reported as Init's own without
    // subtracting anything.
    FileFaults::Reset();
    FileFaults::RefuseWriteInFlight(inOpt.syncWrites);
    ioTime.late = WaitForStart(inOpt);
    // Taken after the wait, so neither preparation nor waiting for the barrier is charged to the
    // recording.
    ioTime.atStart = CpuOf(RUSAGE_SELF);
    ioTime.start = progress.start = Now();
    const int status = writer.Init(quillon::FromUTF8(inPath), inOpt.audio, 2, 3, 2, AVIWriter::AVIWriter::kAudioSampleInteger,
                                   true, 0x32595559, kFps, 1, Kiln::ParamDimension<Kiln::CSize>(width, height),
                                   static_cast<float>(kAudioRate), kAlignment, 1, false);
    if (status < 0) Fail("Init " + std::to_string(status));
    const std::uint64_t initCalls = FileFaults::CallCount();
    std::uint64_t payload = 0;
    for (std::uint64_t i = 0; i < inOpt.frames; ++i) {
        // With a raw source this read falls inside the timed span, as reading its input does for
        // ffmpeg.
        unsigned char* frame = host.Frame(i, inOpt.frame);
        std::uint64_t before = FileFaults::CallCount();
        if (writer.WriteVideo(frame, inOpt.frame, host.bufferBytes) != 0) Fail("WriteVideo");
        // The counter runs over the whole recording, so the calls made by one WriteVideo are the
        // difference around it. These differences feed the average, the maximum and the histogram
        // behind the usual figure.
        const std::uint64_t calls = FileFaults::CallCount() - before;
        videoCalls += calls;
        ++frameCalls[calls];
        maxFrameCalls = std::max(maxFrameCalls, calls);
        payload += host.bufferBytes;
        if (inOpt.audio) {
            before = FileFaults::CallCount();
            if (writer.WriteAudio(host.Audio(), kAudioPerFrame) != 0) Fail("WriteAudio");
            const std::uint64_t chunkCalls = FileFaults::CallCount() - before;
            audioCalls += chunkCalls;
            // Audio calls that only stage bytes are expected to leave the counter alone; one that
            // moved it counts as having placed a chunk.
            audioChunks += chunkCalls != 0;
            payload += kAudioPerFrame;
        }
        progress.Mark(payload, i + 1);
    }
    const std::uint64_t beforeClose = FileFaults::CallCount();
    // Close is timed apart from the SyncPath that follows, so the writer's own finishing work and
    // the flush appear as separate figures, while both belong to the wall time.
    ioTime.closeStart = Now();
    if (writer.Close() < 0) Fail("Close");
    ioTime.closeEnd = Now();
    const std::uint64_t closeCalls = FileFaults::CallCount() - beforeClose;
    SyncPath(inPath);
    ioTime.end = Now();

    // Finds the most frequent call count. The map runs in ascending order and the comparison is
    // strict, so a tie goes to the smaller count. With 90 frames at 2 calls and 10 at 5, the usual
    // figure is 2.
    std::uint64_t commonCalls = 0, commonFrames = 0;
    for (const auto& [calls, count] : frameCalls)
        if (count > commonFrames) commonCalls = calls, commonFrames = count;
    ioOut.Add("calls_init", initCalls);
    ioOut.Add("calls_per_frame", static_cast<double>(videoCalls) / static_cast<double>(inOpt.frames));
    ioOut.Add("calls_frame_usual", commonCalls);
    ioOut.Add("calls_frame_max", maxFrameCalls);
    ioOut.Add("audio_chunks", audioChunks + (inOpt.audio ? 1 : 0));  // the last one is written by Close
    ioOut.Add("calls_per_audio_chunk",
              audioChunks ? static_cast<double>(audioCalls) / static_cast<double>(audioChunks) : 0.0);
    ioOut.Add("calls_close", closeCalls);
    progress.Report(ioOut);
}

// The floor: the same buffers written straight through an unbuffered handle, no framing; audio staged
// to whole blocks, one second a write, as the writer stages it.
void RunFloor(const Options& inOpt, const std::string& inPath, bool inBuffered, Result& ioOut, Timing& ioTime) {
    Host host(inOpt);
    Block stage = NewBlock(RoundUp(kAudioChunkBytes, kAlignment));
    // Clears the padding too. A full stage holds 192000 bytes but is written as 192512, so the
    // last 512 bytes are these zeros.
    std::memset(stage.get(), 0, RoundUp(kAudioChunkBytes, kAlignment));
    std::uint32_t fill = 0;
    std::uint64_t writes = 0;
    std::uint64_t room = 0, at = 0;  // the room taken ahead (--floor-room), the file's end
    // Writes at the file pointer and repeats after a short write. It counts as one write however
    // many system calls it took, and advances the tracked end of the file.
    const auto put = [&](int inFd, const unsigned char* inData, std::size_t inCount) {
        for (std::size_t done = 0; done < inCount;) {
            const ssize_t result = write(inFd, inData + done, inCount - done);
            // A zero result is treated as a failure as well, since retrying it could loop without
            // end.
            if (result <= 0) Fail("write");
            done += static_cast<std::size_t>(result);
        }
        at += inCount;
        ++writes;
    };
    Progress progress;
    progress.on = inOpt.progress;
    ioTime.late = WaitForStart(inOpt);
    Block apart = NewBlock(kAlignment);
    std::memset(apart.get(), 0, kAlignment);
    ioTime.atStart = CpuOf(RUSAGE_SELF);
    ioTime.start = progress.start = Now();
    // O_EXCL refuses a file that already exists. O_DIRECT goes around the page cache and asks for
    // aligned addresses, lengths and offsets, which is why everything written in the unbuffered
    // mode is a whole number of kAlignment blocks.
    const int fd = open(inPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | (inBuffered ? 0 : O_DIRECT), 0644);
    if (fd < 0) Fail("open " + inPath);
    std::uint64_t payload = 0;
    for (std::uint64_t i = 0; i < inOpt.frames; ++i) {
        if (inOpt.floorRoom && at + host.bufferBytes > room) {
            const std::uint64_t from = room;
            // With 5 MiB buffers the first frame reserves 16 MiB and the next two fit in it. The
            // fourth would end at 20 MiB, so the room grows to 32 MiB and only the part from 16 to
            // 32 is requested.
            room = RoundUp(at + host.bufferBytes, 16u << 20);
            // FALLOC_FL_KEEP_SIZE reserves blocks without changing the file's length, so room left
            // unused at the end does not show in the reported file size.
            if (fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from), static_cast<off_t>(room - from)) != 0)
                Fail("fallocate");
        }
        if (inOpt.floorGather && host.bufferBytes > kAlignment) {
            // One block from a separate buffer plus the frame buffer less one block adds up to
            // bufferBytes, so the payload equals that of the plain path.
            const iovec pieces[] = {{apart.get(), kAlignment}, {host.Frame(i, inOpt.frame), host.bufferBytes - kAlignment}};
            // pwritev writes at the given offset and leaves the file pointer where it was; a short
            // write is treated as a failure here, not continued.
            if (pwritev(fd, pieces, 2, static_cast<off_t>(at)) != static_cast<ssize_t>(host.bufferBytes)) Fail("pwritev");
            // The staged audio goes out at the file pointer.
            if (inOpt.audio && lseek(fd, static_cast<off_t>(at + host.bufferBytes), SEEK_SET) < 0) Fail("lseek");
            // This path bypasses put, so the end offset and the write count have to be kept up by
            // hand.
            at += host.bufferBytes;
            ++writes;
        } else {
            put(fd, host.Frame(i, inOpt.frame), host.bufferBytes);
        }
        payload += host.bufferBytes;
        if (inOpt.audio) {
            // The buffered loop writes audio as it comes; the unbuffered one must gather whole blocks.
            if (inBuffered) {
                put(fd, host.Audio(), kAudioPerFrame);
            } else {
                std::memcpy(stage.get() + fill, host.Audio(), kAudioPerFrame);
                fill += kAudioPerFrame;
                // Reached exactly on every 25th frame, as 25 * 7680 is 192000. The equality only
                // works while the chunk is a whole multiple of the per-frame share; otherwise the
                // stage would be overrun.
                if (fill == kAudioChunkBytes) {
                    put(fd, stage.get(), RoundUp(fill, kAlignment));
                    fill = 0;
                }
            }
            payload += kAudioPerFrame;
        }
        progress.Mark(payload, i + 1);
    }
    // Writes a last part-filled stage, rounded up to whole blocks. The bytes behind the fill are
    // zeros or, after an earlier full stage, left over from it. In buffered mode the fill stays 0
    // and nothing happens.
    if (fill != 0) put(fd, stage.get(), RoundUp(fill, kAlignment));
    ioTime.closeStart = Now();
    // The flush is part of the close time in this mode, and the closing marks are then set equal,
    // so sync_s is 0.
    if (fsync(fd) != 0) Fail("fsync");
    close(fd);
    ioTime.end = ioTime.closeEnd = Now();
    ioOut.Add("calls_per_frame", static_cast<double>(writes) / static_cast<double>(inOpt.frames));
    progress.Report(ioOut);
}

// ffmpeg muxes the raw source with stream copy; its CPU and peak RSS come from wait4.
void RunFfmpeg(const Options& inOpt, const std::string& inPath, Timing& ioTime, Cpu& outChildCpu,
               long& outChildRss) {
    if (inOpt.sourceVideo.empty()) Fail("ffmpeg needs --source-video");
    int width = 0, height = 0;
    // At two bytes a pixel, these dimensions tell ffmpeg where to cut the raw file: 512 x 1024
    // gives frames of 1048576 bytes.
    Dimensions(inOpt.frame, width, height);
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    const std::string rate = std::to_string(kFps);
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
                                     "-f", "rawvideo", "-pix_fmt", "yuyv422", "-video_size", size,
                                     "-framerate", rate, "-i", inOpt.sourceVideo};
    if (inOpt.audio) {
        // ffmpeg applies input options to the next -i, so the sample format, rate and channel
        // count must stand before the audio path. They repeat kAudioRate and the 16-bit stereo
        // layout as text and must change with them.
        for (const char* arg : {"-f", "s16le", "-ar", "48000", "-ac", "2", "-i"}) args.emplace_back(arg);
        args.push_back(inOpt.sourceAudio);
        for (const char* arg : {"-map", "0:v", "-map", "1:a"}) args.emplace_back(arg);
    }
    for (const char* arg : {"-c", "copy", "-f", "avi"}) args.emplace_back(arg);
    args.push_back(inPath);
    // The pointers refer to the strings in args, so args must not be changed from here on. execvp
    // needs the closing null pointer.
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    ioTime.atStart = CpuOf(RUSAGE_SELF);
    ioTime.start = Now();
    const pid_t child = fork();
    if (child < 0) Fail("fork");
    if (child == 0) {
        // Returns only on failure. _exit then leaves at once, without flushing stdio buffers
        // copied from the parent or running its exit handlers; the parent sees the nonzero status
        // and reports failure.
        execvp("ffmpeg", argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("ffmpeg failed");
    // The end of ffmpeg's process serves for both marks, so close_s is 0 and the flush that
    // follows is reported as sync_s.
    ioTime.closeStart = ioTime.closeEnd = Now();
    SyncPath(inPath);
    ioTime.end = Now();
    outChildCpu = {usage.ru_utime.tv_sec + usage.ru_utime.tv_usec * 1e-6, usage.ru_stime.tv_sec + usage.ru_stime.tv_usec * 1e-6};
    outChildRss = usage.ru_maxrss;
}

std::string FsType(const std::string& inDir) {
    std::ifstream mounts("/proc/self/mounts");
    char resolved[PATH_MAX];
    // Mount points are listed as absolute paths, so a relative or symlinked directory must be
    // resolved before its prefix is compared. If that fails, the text is used as given.
    const std::string dir = realpath(inDir.c_str(), resolved) ? resolved : inDir;
    std::string device, mount, type, best = "?";
    std::size_t bestLength = 0;
    std::string rest;
    while (mounts >> device >> mount >> type && std::getline(mounts, rest)) {
        // The longest mount point that contains the directory wins. The next character must be a
        // slash, so /data does not claim /database; the root is exempt because its own slash is
        // the whole name. Accepting equal lengths lets a later mount on the same point replace the
        // one it covers.
        if (dir.compare(0, mount.size(), mount) == 0 && mount.size() >= bestLength &&
            (dir.size() == mount.size() || mount == "/" || dir[mount.size()] == '/'))
            best = type, bestLength = mount.size();
    }
    return best;
}

// The chunk checksum's pass alone, over the same host buffers the other sides write and no file: what
// the writer's CPU may add to the floor's.
void RunCrc(const Options& inOpt, Result& ioOut, Timing& ioTime) {
    Host host(inOpt);
    std::uint32_t crc = 0;
    ioTime.atStart = CpuOf(RUSAGE_SELF);
    ioTime.start = Now();
    // Combining the checksums and printing the outcome keeps the work from being optimised away.
    // The value is no check of the data: over 16 frames from the ring each slot occurs twice and
    // cancels out.
    for (std::uint64_t i = 0; i < inOpt.frames; ++i) crc ^= AVIWriter::Crc32c(host.Frame(i, inOpt.frame), inOpt.frame);
    ioTime.end = ioTime.closeStart = ioTime.closeEnd = Now();
    ioOut.Add("crc", crc);
}

int Run(const Options& inOpt) {
    if (inOpt.frames == 0) Fail("--frames is required");
    const std::uint32_t buffer = AVIWriter::AVIWriter::FrameBufferBytes(inOpt.frame, kAlignment);
    // The space test below asks for the payload, an eighth more and 1 GiB on top: an 8 GiB payload
    // needs 10 GiB free.
    const std::uint64_t payload = PayloadBytes(inOpt, buffer);
    // Room for the file and a margin for everyone else on the disk.
    if (FreeBytes(inOpt.dir) < payload + payload / 8 + (1ull << 30)) {
        std::fprintf(stderr, "aviwriter_bench: not enough free space in %s for %llu bytes\n", inOpt.dir.c_str(),
                     static_cast<unsigned long long>(payload));
        return 2;
    }
    // The process id keeps recordings that run at the same time in one directory from sharing a
    // file name.
    const std::string path = inOpt.dir + "/aviwriter-bench-" + std::to_string(getpid()) + "-" + inOpt.mode +
                             (inOpt.mode == "writer" || inOpt.mode == "ffmpeg" ? ".avi" : ".raw");
    std::uint32_t block = 0;
    Kiln::DiskUtils::GetEfficientDiskBufferSizeFromPath(quillon::FromUTF8(path), block);

    Result out;
    // The tag comes first and unchanged, so a script can supply the cmp, side, vs, round and title
    // keys that Summarize groups by.
    out.line << inOpt.tag;
    out.Add("mode", inOpt.mode);
    out.Add("fs", FsType(inOpt.dir));
    out.Add("block", block);
    out.Add("frame", inOpt.frame);
    out.Add("buffer", buffer);
    out.Add("frames", inOpt.frames);
    out.Add("audio", inOpt.audio ? 1 : 0);
    out.Add("source", inOpt.sourceVideo.empty() ? 0 : 1);
    out.Add("payload", payload);

    Timing time;
    Cpu childCpu;
    long childRss = 0;
    if (inOpt.mode == "writer") RunWriter(inOpt, path, out, time);
    else if (inOpt.mode == "floor") RunFloor(inOpt, path, false, out, time);
    else if (inOpt.mode == "buffered") RunFloor(inOpt, path, true, out, time);
    else if (inOpt.mode == "ffmpeg") RunFfmpeg(inOpt, path, time, childCpu, childRss);
    else if (inOpt.mode == "crc") RunCrc(inOpt, out, time);
    else Fail("unknown mode " + inOpt.mode);
    // Read before the file is inspected, so the CPU spent on measuring residency and counting
    // segments is not charged to the recording.
    const Cpu after = CpuOf(RUSAGE_SELF);

    const double wall = time.end - time.start;
    // For ffmpeg the work is in the child's share from wait4 and the process's own share is small;
    // in the other modes the child's share is zero.
    const double user = after.user - time.atStart.user + childCpu.user;
    const double sys = after.sys - time.atStart.sys + childCpu.sys;
    out.Add("file", FileBytes(path));
    out.Add("wall_s", wall);
    if (inOpt.startAt > 0) out.Add("late_s", time.late);
    out.Add("close_s", time.closeEnd - time.closeStart);
    out.Add("sync_s", time.end - time.closeEnd);
    // Based on the payload and not the file size, so the container's own bytes do not raise a
    // side's speed.
    out.Add("mib_per_s", payload / wall / (1024.0 * 1024.0));
    out.Add("user_s", user);
    out.Add("sys_s", sys);
    out.Add("cpu_s_per_gib", (user + sys) / (payload / kGiB));
    // In the Host-based modes the peak includes the ring of frame buffers, so it grows with the
    // frame size and is not the recording code's memory alone.
    out.Add("maxrss_kib", std::max(childRss, MaxRssKiB(RUSAGE_SELF)));
    // The crc mode has no file, and ResidentBytes would end the process when it failed to open
    // one.
    out.Add("resident_kib", inOpt.mode == "crc" ? 0 : ResidentBytes(path) / 1024);
    // Counted after the residency: reading the file's segment headers brings them into the cache.
    if (inOpt.mode == "writer" || inOpt.mode == "ffmpeg") out.Add("segments", CountSegments(path));
    if (!inOpt.keep) unlink(path.c_str());
    std::printf("%s\n", out.line.str().c_str());
    return 0;
}

// Raw source for ffmpeg: the frames and audio every side writes, frame i from ring slot i % kRing.
int MakeSource(const Options& inOpt) {
    // Raw frames are stored back to back without the padding of host buffers, so this uses the
    // frame size and not the buffer size.
    const std::uint64_t bytes = inOpt.frames * (inOpt.frame + (inOpt.audio ? kAudioPerFrame : 0));
    if (FreeBytes(inOpt.dir) < bytes + (1ull << 30)) {
        std::fprintf(stderr, "aviwriter_bench: not enough free space in %s for the source\n", inOpt.dir.c_str());
        return 2;
    }
    std::vector<Block> ring;
    for (unsigned slot = 0; slot < kRing; ++slot) {
        ring.push_back(NewBlock(inOpt.frame));
        FillFrame(ring.back().get(), inOpt.frame, slot);
    }
    // The x in the mode makes creation fail if the file exists, so an earlier source is never
    // overwritten.
    FILE* video = std::fopen(inOpt.sourceVideo.c_str(), "wbx");
    if (video == nullptr) Fail("create " + inOpt.sourceVideo);
    for (std::uint64_t i = 0; i < inOpt.frames; ++i)
        if (std::fwrite(ring[i % kRing].get(), 1, inOpt.frame, video) != inOpt.frame) Fail("write source");
    std::fclose(video);
    if (inOpt.audio) {
        Block audio = NewBlock(kAudioPerFrame);
        FillAudio(audio.get(), kAudioPerFrame);
        FILE* out = std::fopen(inOpt.sourceAudio.c_str(), "wbx");
        if (out == nullptr) Fail("create " + inOpt.sourceAudio);
        for (std::uint64_t i = 0; i < inOpt.frames; ++i)
            if (std::fwrite(audio.get(), 1, kAudioPerFrame, out) != kAudioPerFrame) Fail("write source");
        std::fclose(out);
    }
    return 0;
}

// ---- summarize: result lines to Markdown tables ----

using Record = std::map<std::string, std::string>;

std::vector<Record> ReadRecords(const std::string& inPath) {
    std::ifstream in(inPath);
    if (!in) Fail("open " + inPath);
    std::vector<Record> records;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        Record record;
        std::string word;
        while (words >> word) {
            // Splits at the first equals sign, so a value may contain further ones. A word without
            // one is dropped, and a repeated key keeps its last value.
            const std::size_t eq = word.find('=');
            if (eq != std::string::npos) record[word.substr(0, eq)] = word.substr(eq + 1);
        }
        // Both keys come from the tag, so output of a run without such a tag is skipped, as are
        // blank and unrelated lines.
        if (record.count("cmp") && record.count("side")) records.push_back(record);
    }
    return records;
}

// A missing key gives NaN, which travels through the arithmetic and is printed as a dash by Fixed,
// so lines without a figure still make a table row.
double Num(const Record& inRecord, const std::string& inKey) {
    const auto found = inRecord.find(inKey);
    return found == inRecord.end() ? std::nan("") : std::atof(found->second.c_str());
}

// Takes a copy because it sorts. An even count averages the middle two: 1, 2, 4, 10 gives 3.
double Median(std::vector<double> inValues) {
    if (inValues.empty()) return std::nan("");
    std::sort(inValues.begin(), inValues.end());
    const std::size_t n = inValues.size();
    return n % 2 ? inValues[n / 2] : (inValues[n / 2 - 1] + inValues[n / 2]) / 2;
}

std::string Fixed(double inValue, int inDigits) {
    if (std::isnan(inValue)) return "-";
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", inDigits, inValue);
    return text;
}

// Uses the larger unit only when it divides exactly, so no size is rounded: 1048576 is 1 MiB,
// 1052672 is 1028 KiB and 1000000 stays in bytes.
std::string SizeName(double inBytes) {
    const auto bytes = static_cast<std::uint64_t>(inBytes);
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " B";
}

// One side of one comparison over its rounds.
struct SideRuns {
    std::string cmp, side, vs;
    std::map<int, Record> rounds;
};

struct Ratio {
    double median = std::nan(""), low = std::nan(""), high = std::nan("");
};

// Per-round ratio inNumerator(base)/inDenominator(side) of a key, paired by round.
Ratio PairedRatio(const SideRuns& inSide, const SideRuns& inBase, const std::string& inKey, bool inBaseOverSide) {
    std::vector<double> ratios;
    for (const auto& [round, record] : inSide.rounds) {
        const auto base = inBase.rounds.find(round);
        // A round that only one side completed has no partner and is left out.
        if (base == inBase.rounds.end()) continue;
        const double a = Num(base->second, inKey), b = Num(record, inKey);
        // Pairing within a round cancels slow drift of the machine between rounds. Wall time is
        // taken base over side, so that higher is faster: 10 s against 12.5 s is 0.8 of the base's
        // throughput, given equal payloads. CPU is taken side over base: 0.6 against 0.5 is 1.2.
        ratios.push_back(inBaseOverSide ? a / b : b / a);
    }
    Ratio out;
    if (ratios.empty()) return out;
    out.median = Median(ratios);
    out.low = *std::min_element(ratios.begin(), ratios.end());
    out.high = *std::max_element(ratios.begin(), ratios.end());
    return out;
}

std::vector<double> Column(const SideRuns& inSide, const std::string& inKey) {
    std::vector<double> values;
    for (const auto& [round, record] : inSide.rounds) values.push_back(Num(record, inKey));
    return values;
}

std::string RatioText(const Ratio& inRatio) {
    if (std::isnan(inRatio.median)) return "-";
    return Fixed(inRatio.median, 3) + " (" + Fixed(inRatio.low, 2) + "–" + Fixed(inRatio.high, 2) + ")";
}

struct Verdict {
    std::string target, where, figure;
    bool met;
};

int Summarize(const std::string& inPath) {
    const std::vector<Record> records = ReadRecords(inPath);
    std::vector<std::string> order;  // comparisons in the order they ran
    std::map<std::string, std::vector<SideRuns>> sides;
    for (const Record& record : records) {
        const std::string cmp = record.at("cmp");
        // The map sorts by name, so the order of first appearance is kept separately for printing.
        if (!sides.count(cmp)) order.push_back(cmp);
        std::vector<SideRuns>& list = sides[cmp];
        auto found = std::find_if(list.begin(), list.end(), [&](const SideRuns& s) { return s.side == record.at("side"); });
        if (found == list.end()) {
            list.push_back({cmp, record.at("side"), record.count("vs") ? record.at("vs") : "", {}});
            // push_back may move the elements and invalidate the iterator, so it is taken afresh.
            found = list.end() - 1;
        }
        // The round is the key for pairing, so each line must carry it as a number.
        found->rounds[static_cast<int>(Num(record, "round"))] = record;
    }
    // The pointer leads into the vectors built above and stays valid because no side is added
    // after that loop. Null means the comparison has no side of that name.
    const auto sideOf = [&](const std::string& inCmp, const std::string& inName) -> const SideRuns* {
        for (const SideRuns& side : sides[inCmp])
            if (side.side == inName) return &side;
        return nullptr;
    };

    std::vector<Verdict> verdicts;
    std::string lastTitle;
    for (const std::string& cmp : order) {
        const std::vector<SideRuns>& list = sides[cmp];
        const Record& first = list.front().rounds.begin()->second;
        const std::string title = first.count("title") ? first.at("title") : cmp;
        // rfind with position 0 only tests the start of the string, so the name's prefix alone
        // picks the table layout.
        const bool growth = cmp.rfind("growth", 0) == 0;
        const bool calls = cmp.rfind("calls", 0) == 0;
        // Neighbouring comparisons with the same title share one table. The first of them decides
        // the header, so all of them need the same kind of prefix.
        if (title != lastTitle) {
            std::printf("\n### %s\n\n", title.c_str());
            if (growth)
                std::printf("| recording | frames | segments | µs/frame (whole run) | µs/frame per GiB (first … last) | "
                            "peak RSS MiB | RSS at each GiB, MiB (first … last) | Close ms | resident MiB |\n"
                            "|---|---|---|---|---|---|---|---|---|\n");
            else if (calls)
                std::printf("| side | frame | file-API calls per video frame (usual, max) | per audio chunk | "
                            "in Init | in Close | write(2)s per frame (floor) |\n|---|---|---|---|---|---|---|\n");
            else
                std::printf("| frame (buffer) | side | rounds | MiB/s (median) | throughput vs %s: median (min–max) | "
                            "CPU s/GiB (median) | CPU vs baseline: median (min–max) | wall s (median) | Close ms (median) | "
                            "page cache after run, MiB (max) | peak RSS MiB |\n|---|---|---|---|---|---|---|---|---|---|---|\n",
                            "baseline");
            lastTitle = title;
        }
        for (const SideRuns& side : list) {
            // The lowest-numbered round. Growth and call tables print this one only, while the
            // throughput table takes medians or maxima over all rounds.
            const Record& r = side.rounds.begin()->second;
            if (growth) {
                // Turns a comma list into first, last and range: 10240,10752 scaled from KiB to
                // MiB gives 10.00 … 10.50 (range 10.00–10.50). An empty list gives a dash.
                const auto firstLast = [](const std::string& inList, double inScale, int inDigits) {
                    std::vector<double> values;
                    std::istringstream items(inList);
                    std::string item;
                    while (std::getline(items, item, ',')) values.push_back(std::atof(item.c_str()) * inScale);
                    if (values.empty()) return std::string("-");
                    const auto [low, high] = std::minmax_element(values.begin(), values.end());
                    return Fixed(values.front(), inDigits) + " … " + Fixed(values.back(), inDigits) + " (range " +
                           Fixed(*low, inDigits) + "–" + Fixed(*high, inDigits) + ")";
                };
                const double perFrame = Num(r, "wall_s") / Num(r, "frames") * 1e6;
                std::printf("| %s GiB | %.0f | %.0f | %s | %s | %s | %s | %s | %s |\n", Fixed(Num(r, "payload") / kGiB, 2).c_str(),
                            Num(r, "frames"), Num(r, "segments"), Fixed(perFrame, 1).c_str(),
                            firstLast(r.count("gib_us_per_frame") ? r.at("gib_us_per_frame") : "", 1, 1).c_str(),
                            Fixed(Num(r, "maxrss_kib") / 1024, 2).c_str(),
                            firstLast(r.count("gib_rss_kib") ? r.at("gib_rss_kib") : "", 1 / 1024.0, 2).c_str(),
                            Fixed(Num(r, "close_s") * 1e3, 1).c_str(), Fixed(Num(r, "resident_kib") / 1024, 2).c_str());
                continue;
            }
            if (calls) {
                // The call counters exist only in the writer's lines, so the other sides get
                // dashes and show their write count in the last column instead. at throws if a
                // line lacks the key.
                const bool writer = r.at("mode") == "writer";
                std::printf("| %s | %s | %s | %s | %s | %s | %s |\n", side.side.c_str(), SizeName(Num(r, "frame")).c_str(),
                            writer ? (Fixed(Num(r, "calls_per_frame"), 3) + " (" + r.at("calls_frame_usual") + ", " +
                                      r.at("calls_frame_max") + ")").c_str()
                                   : "-",
                            writer && Num(r, "audio") > 0 ? Fixed(Num(r, "calls_per_audio_chunk"), 2).c_str() : "-",
                            writer ? r.at("calls_init").c_str() : "-", writer ? r.at("calls_close").c_str() : "-",
                            writer ? "-" : Fixed(Num(r, "calls_per_frame"), 3).c_str());
                continue;
            }
            // Stays null when no baseline is named or the named side did not run; both ratios then
            // print as dashes.
            const SideRuns* base = side.vs.empty() ? nullptr : sideOf(cmp, side.vs);
            const Ratio speed = base ? PairedRatio(side, *base, "wall_s", true) : Ratio{};
            const Ratio cpu = base ? PairedRatio(side, *base, "cpu_s_per_gib", false) : Ratio{};
            // The table and the page-cache target use the largest value over the rounds, because
            // one round that leaves pages behind already matters there.
            const std::vector<double> resident = Column(side, "resident_kib");
            const bool closes = r.at("mode") == "writer";
            std::printf("| %s (%s) | %s%s | %zu | %s | %s | %s | %s | %s | %s | %s | %s |\n", SizeName(Num(r, "frame")).c_str(),
                        SizeName(Num(r, "buffer")).c_str(), side.side.c_str(),
                        base ? (" vs " + side.vs).c_str() : "", side.rounds.size(),
                        Fixed(Median(Column(side, "mib_per_s")), 0).c_str(), RatioText(speed).c_str(),
                        Fixed(Median(Column(side, "cpu_s_per_gib")), 3).c_str(), RatioText(cpu).c_str(),
                        Fixed(Median(Column(side, "wall_s")), 2).c_str(),
                        closes ? Fixed(Median(Column(side, "close_s")) * 1e3, 1).c_str() : "-",
                        Fixed(*std::max_element(resident.begin(), resident.end()) / 1024, 2).c_str(),
                        Fixed(Median(Column(side, "maxrss_kib")) / 1024, 1).c_str());

            // Targets, judged on medians of the paired rounds.
            const bool writer = r.at("mode") == "writer";
            const std::string fs = r.at("fs");
            const double frame = Num(r, "frame");
            const std::string where = fs + ", " + SizeName(frame) + " frames, " + side.side;
            if (writer && base && base->rounds.begin()->second.at("mode") == "floor") {
                // The targets of the writes in flight: on the disk 0.97 from 1 MiB up and 0.95 below, on a
                // memory filesystem 0.9; CPU on the disk within the floor's plus the checksum pass alone.
                const double least = fs == "tmpfs" ? 0.90 : frame >= (1 << 20) ? 0.97 : 0.95;
                // Without a paired round the median is NaN, which fails every comparison, so the
                // target is listed as missed and not passed over.
                verdicts.push_back({"throughput ≥ " + Fixed(least, 2) + " of the floor", where, Fixed(speed.median, 3),
                                    speed.median >= least});
                if (fs == "tmpfs")
                    verdicts.push_back({"CPU/GiB ≤ 1.1 × the floor's (memory filesystem)", where, Fixed(cpu.median, 3),
                                        cpu.median <= 1.1});
                // The side must be tagged exactly crc-pass within the same comparison; without it
                // this CPU target is not judged.
                const SideRuns* pass = sideOf(cmp, "crc-pass");
                if (fs != "tmpfs" && pass != nullptr) {
                    const double floorCpu = Median(Column(*base, "cpu_s_per_gib"));
                    const double passCpu = Median(Column(*pass, "cpu_s_per_gib"));
                    const double own = Median(Column(side, "cpu_s_per_gib"));
                    verdicts.push_back({"CPU/GiB ≤ the floor's + the checksum pass alone", where,
                                        Fixed(own, 3) + " against " + Fixed(floorCpu, 3) + " + " + Fixed(passCpu, 3),
                                        own <= floorCpu + passCpu});
                }
            }
            // The factor admits recordings slightly short of 2 GiB, down to 1.98, since whole
            // frames rarely add up to the exact size.
            if (writer && fs != "tmpfs" && Num(r, "payload") >= 2 * kGiB * 0.99) {
                const double worst = *std::max_element(resident.begin(), resident.end()) / 1024;
                verdicts.push_back({"page cache after a 2 GiB recording ≤ 1 MiB", where, Fixed(worst, 2) + " MiB", worst <= 1.0});
            }
            if (writer && base && base->rounds.begin()->second.at("mode") == "ffmpeg") {
                // These two targets divide the medians of the sides, unlike the table's ratios,
                // which are formed per round first. The two figures can therefore differ slightly.
                const double cpuRatio = Median(Column(side, "cpu_s_per_gib")) / Median(Column(*base, "cpu_s_per_gib"));
                verdicts.push_back({"CPU/GiB ≤ 1/5 of ffmpeg's (disk)", where, Fixed(cpuRatio, 3), cpuRatio <= 0.2});
                const double wallRatio = Median(Column(side, "wall_s")) / Median(Column(*base, "wall_s"));
                verdicts.push_back({"time to durable data ≤ 1.05 × ffmpeg's", where, Fixed(wallRatio, 3), wallRatio <= 1.05});
            }
        }
    }

    // Peak RSS across the growth runs of the writer.
    std::vector<double> peaks;
    for (const std::string& cmp : order)
        if (cmp.rfind("growth", 0) == 0)
            for (const SideRuns& side : sides[cmp])
                if (side.rounds.begin()->second.at("mode") == "writer") peaks.push_back(Num(side.rounds.begin()->second, "maxrss_kib"));
    // A spread needs at least two growth runs; a single one would pass with 0 and prove nothing.
    if (peaks.size() > 1) {
        const double spread = (*std::max_element(peaks.begin(), peaks.end()) - *std::min_element(peaks.begin(), peaks.end())) / 1024;
        verdicts.push_back({"peak RSS independent of length (within 1 MiB)", "disk, growth runs", Fixed(spread, 2) + " MiB", spread <= 1.0});
    }

    if (!verdicts.empty()) {
        std::printf("\n### Targets\n\n| target | where | figure | |\n|---|---|---|---|\n");
        for (const Verdict& verdict : verdicts)
            std::printf("| %s | %s | %s | %s |\n", verdict.target.c_str(), verdict.where.c_str(), verdict.figure.c_str(),
                        verdict.met ? "met" : "**missed**");
    }
    // Missed targets show only in the table; the exit status is 0 either way.
    return 0;
}

// Does not return, as it exits with status 2. Its callers count on that: value would otherwise
// read past the arguments.
void Usage() {
    std::fprintf(stderr,
                 "usage: aviwriter_bench run --mode writer|floor|buffered|ffmpeg|crc --dir DIR --frame BYTES --frames N\n"
                 "                           [--audio] [--source-video F --source-audio F] [--progress] [--keep]\n"
                 "                           [--sync-writes] [--floor-room] [--floor-gather] [--start-at EPOCH-SECONDS]\n"
                 "                           [--tag 'key=value ...']\n"
                 "       aviwriter_bench make-source --dir DIR --frame BYTES --frames N [--audio]\n"
                 "                           --source-video F [--source-audio F]\n"
                 "       aviwriter_bench summarize RESULTS\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) Usage();
    const std::string command = argv[1];
    // Handled before the option loop, because its argument is a plain path that the loop would
    // reject.
    if (command == "summarize") {
        if (argc != 3) Usage();
        return Summarize(argv[2]);
    }
    Options opt;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        // Advances i past the value it returns, so the loop goes on with the next option. An
        // option at the very end without a value leads to the usage text.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) Usage();
            return argv[++i];
        };
        // The numeric options are parsed with base 0, so --frame accepts 1048576 and 0x100000
        // alike, and a leading zero means octal. An unknown option ends the process with the usage
        // text.
        if (arg == "--mode") opt.mode = value();
        else if (arg == "--dir") opt.dir = value();
        else if (arg == "--tag") opt.tag = value();
        else if (arg == "--frame") opt.frame = static_cast<std::uint32_t>(std::strtoul(value().c_str(), nullptr, 0));
        else if (arg == "--frames") opt.frames = std::strtoull(value().c_str(), nullptr, 0);
        else if (arg == "--audio") opt.audio = true;
        else if (arg == "--source-video") opt.sourceVideo = value();
        else if (arg == "--source-audio") opt.sourceAudio = value();
        else if (arg == "--progress") opt.progress = true;
        else if (arg == "--keep") opt.keep = true;
        else if (arg == "--sync-writes") opt.syncWrites = true;
        else if (arg == "--floor-room") opt.floorRoom = true;
        else if (arg == "--floor-gather") opt.floorGather = true;
        else if (arg == "--start-at") opt.startAt = std::strtod(value().c_str(), nullptr);
        else Usage();
    }
    if (command == "run") return Run(opt);
    if (command == "make-source") return MakeSource(opt);
    Usage();
}
