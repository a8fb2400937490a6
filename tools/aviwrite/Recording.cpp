// The host side of one recording: the writer's Init, buffer contract and results turned into a file
// and into plain messages.
#include "Recording.h"

#include <AVIWriter.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Commands.h"
#include "CheckReport.h"
#include "PosixSource.h"
#include "quillon/Config.h"
#include "quillon/Debug.h"
#include "quillon/String.h"

namespace aviwrite {

namespace {

// The expression of the last contract the library reported; its default report would print a
// source location that means nothing to a user.
std::string gLastContract;

// The static's initialiser runs once, however many recordings are made. The handler keeps only the
// expression, in gLastContract, where the catch blocks of Init and WriteFrame pick it up for their
// messages.
void InstallContractReport() {
    static const bool installed = [] {
        quillon::debug::SetContractDialog([](const char* inExpression, const char*, std::int32_t) {
            // Assigning a null pointer to a std::string is undefined, so a report without an
            // expression is stored as empty text.
            gLastContract = inExpression != nullptr ? inExpression : "";
            return false;
        });
        return true;
    }();
    (void)installed;
}

// The steady clock is not moved by changes to the system time, so elapsed times and flush
// intervals never run backwards. Its readings mean something only as differences.
std::int64_t NowNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Works on the text alone, without touching the disk: "a/b/out.avi" gives "a/b", "out.avi" gives
// ".".
std::string ParentDirectory(const std::string& inPath) {
    const std::size_t slash = inPath.find_last_of('/');
    if (slash == std::string::npos) return ".";
    // "/out.avi" has its only slash at 0; cutting there would leave an empty path, which stat
    // refuses.
    if (slash == 0) return "/";
    return inPath.substr(0, slash);
}

// lstat looks at the link itself, so a link whose target is gone still counts as existing.
bool Exists(const std::string& inPath) {
    struct stat info {};
    return ::lstat(inPath.c_str(), &info) == 0;
}

// Gives 0 when the file cannot be looked up, so the closing summary does not turn a finished
// recording into a failure.
std::uint64_t FileBytes(const std::string& inPath) {
    struct stat info {};
    return ::stat(inPath.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

// Checks that the writer's staging rules and the file's fields can describe the streams.
void CheckSetup(const OutputSetup& inSetup) {
    // The constructor runs these checks ahead of Init, so a description refused here has not yet
    // cost the user the file that --force removes.
    if (inSetup.path.empty()) throw Failure("no output file given");
    if (inSetup.hasVideo) {
        if (inSetup.size.width < 1 || inSetup.size.height < 1) throw Failure("the frame size is not set");
        // AudioDueAfter divides by num, so a zero must not get past this point.
        if (inSetup.rate.num == 0 || inSetup.rate.den == 0) throw Failure("the frame rate is not set");
    }
    if (inSetup.hasAudio) {
        const AudioFormat& audio = inSetup.audio;
        if (audio.channels < 1 || audio.channels > 8)
            throw Failure("audio with " + std::to_string(audio.channels) + " channels: 1 to 8 are supported");
        // Within 1 to 8 bytes, the remainder test leaves float samples of 4 or 8 bytes; integer
        // samples may have any size in the range.
        if (audio.bytesPerSample < 1 || audio.bytesPerSample > 8 || (audio.isFloat && audio.bytesPerSample % 4 != 0))
            throw Failure("audio samples of " + std::to_string(audio.bytesPerSample * 8) + " bits are not supported");
        if (audio.sampleRate < 1 || audio.sampleRate > 1000000)
            throw Failure("audio rate " + std::to_string(audio.sampleRate) + " is out of range (1 to 1000000)");
        if (inSetup.chunkSeconds < 1) throw Failure("--chunk-seconds must be at least 1");
        // The product is formed in 64 bits, so it cannot wrap before the comparison. 48000 Hz with
        // 2 channels of 2 bytes gives 192000 bytes a second; 192000 Hz with 8 channels of 4 bytes
        // over 60 seconds gives 368640000 and is refused. The limit also lets WriteAudio narrow a
        // piece's size to unsigned int.
        const std::uint64_t chunk = std::uint64_t(audio.sampleRate) * audio.FrameBytes() * inSetup.chunkSeconds;
        if (chunk > (256u << 20))
            throw Failure("--chunk-seconds " + std::to_string(inSetup.chunkSeconds) + " makes audio chunks of " +
                          std::to_string(chunk) + " bytes; at most 268435456 are supported");
    }
}

}  // namespace

// Zero takes the plural, "0 frames". The noun must form its plural with a plain s.
std::string Count(std::uint64_t inCount, const std::string& inNoun) {
    return std::to_string(inCount) + " " + inNoun + (inCount == 1 ? "" : "s");
}

// The block comes from posix_memalign, which pairs with free; unique_ptr's default delete would be
// undefined here.
void FrameBuffer::Free::operator()(unsigned char* inBlock) const {
    std::free(inBlock);
}

// Nothing is allocated until Reserve. posix_memalign accepts only a power of two that is a
// multiple of the pointer size, so another alignment shows up there as a Failure.
FrameBuffer::FrameBuffer(std::uint32_t inAlignment) : mAlignment(inAlignment) {}

// Reserve, Holds and WriteFrame all take the size from here, so they agree with the writer on how
// much room a frame needs. A result of 0 is treated as no usable size.
std::uint32_t FrameBuffer::BufferBytesFor(std::uint32_t inFrameBytes) const {
    return AVIWriter::AVIWriter::FrameBufferBytes(inFrameBytes, mAlignment);
}

// A size of 0 has to be ruled out by itself, since 0 would pass the comparison with any capacity.
bool FrameBuffer::Holds(std::uint32_t inFrameBytes) const {
    const std::uint32_t bytes = BufferBytesFor(inFrameBytes);
    return mData && bytes != 0 && bytes <= mCapacity;
}

// The buffer only grows: a smaller frame reuses the block, and a pointer from Data stays good
// until a larger frame forces a new one.
void FrameBuffer::Reserve(std::uint32_t inFrameBytes) {
    if (Holds(inFrameBytes)) return;
    const std::uint32_t capacity = BufferBytesFor(inFrameBytes);
    void* block = nullptr;
    if (capacity == 0 || ::posix_memalign(&block, mAlignment, capacity) != 0 || block == nullptr)
        throw Failure("out of memory for a frame buffer of " + std::to_string(capacity) + " bytes");
    // The filler behind each frame reaches the disk as it stands: clear it once rather than leak heap bytes.
    std::memset(block, 0, capacity);
    // The old block is released only once the new one is there and cleared, so a failed allocation
    // leaves the earlier buffer and its capacity usable.
    mData.reset(static_cast<unsigned char*>(block));
    mCapacity = capacity;
}

// The contract handler goes in first because Init reports a refused description through
// gLastContract. If Init throws, the destructor does not run, but the members, mWriter among them,
// are still destroyed.
Recording::Recording(const OutputSetup& inSetup) : mSetup(inSetup) {
    InstallContractReport();
    CheckSetup(mSetup);
    Init();
}

// Close and CloseAfterFailure both clear mOpen, so the writer is not closed a second time here.
// The result is dropped, as a destructor has no one to report it to; callers who need it use
// Close.
Recording::~Recording() {
    if (mOpen) mWriter->Close();
}

// Clears the way for the file, looks at its directory and name, hands the writer the aspect ratio
// and tags, and then creates the file. mOpen becomes true only at the end, so a throw on the way
// leaves nothing for the other methods to use.
void Recording::Init() {
    const std::string& path = mSetup.path;
    if (Exists(path)) {
        if (!mSetup.force)
            throw Failure(path + " already exists (the writer never replaces a file; --force removes it)");
        struct stat info {};
        // stat would follow a link and report its target, and a link to a regular file would then
        // pass the S_ISREG test below.
        const bool known = ::lstat(path.c_str(), &info) == 0;
        if (known && S_ISDIR(info.st_mode)) throw Failure(path + " is a directory");
        // --force replaces a file, never a device, a pipe, a socket or a link.
        if (!known || !S_ISREG(info.st_mode))
            throw Failure(path + " is not a regular file: --force removes only a regular file");
        if (::unlink(path.c_str()) != 0) throw Failure("cannot remove " + path + ": " + ErrorText(errno));
    }
    const std::string parent = ParentDirectory(path);
    struct stat parentInfo {};
    if (::stat(parent.c_str(), &parentInfo) != 0 || !S_ISDIR(parentInfo.st_mode))
        throw Failure("cannot create " + path + ": the directory " + parent + " does not exist");
    // The volume's name limit applies to one path component, so only the part after the last slash
    // is measured.
    const std::string name = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
    // pathconf gives -1 both for no limit and for an error; either way the length check is skipped
    // and creating the file decides.
    const long nameMax = ::pathconf(parent.c_str(), _PC_NAME_MAX);
    if (nameMax > 0 && name.size() > static_cast<std::size_t>(nameMax))
        throw Failure("cannot create " + path + ": the file name is too long (" + std::to_string(name.size()) +
                      " bytes; the volume takes at most " + std::to_string(nameMax) + ")");

    quillon::UTF16String widePath;
    if (!quillon::FromUTF8(path, widePath)) throw Failure("the path " + path + " is not valid UTF-8");

    const AudioFormat& audio = mSetup.audio;
    const auto sampleType =
        audio.isFloat ? AVIWriter::AVIWriter::kAudioSampleFloat : AVIWriter::AVIWriter::kAudioSampleInteger;
    mWriter = std::make_unique<AVIWriter::AVIWriter>();
    if (mWriter->SetPixelAspectRatio(mSetup.pixelAspect.num, mSetup.pixelAspect.den) != 0)
        throw Failure("the library refused the pixel aspect ratio " + std::to_string(mSetup.pixelAspect.num) + ":" +
                      std::to_string(mSetup.pixelAspect.den));
    // The option's name is passed along so that the message points at the text the user has to
    // change.
    const auto setTag = [this](AVIWriter::AVIWriter::Tag inTag, const std::string& inText, const char* inOption) {
        if (mWriter->SetTag(inTag, inText.c_str()) != 0)
            throw Failure(std::string(inOption) + ": the library takes valid UTF-8 text of at most " +
                          std::to_string(AVIWriter::AVIWriter::kMaxTagBytes) + " bytes");
    };
    setTag(AVIWriter::AVIWriter::kTagTitle, mSetup.title, "--title");
    setTag(AVIWriter::AVIWriter::kTagComment, mSetup.comment, "--comment");
    // Set before the writer's Init, so the time spent creating the file counts. mLastSync starts
    // at 0 on this same clock, which makes the first flush due syncEvery seconds from here.
    mStartNanos = NowNanos();
    int result = -1;
    // The writer refuses in two ways: a broken contract arrives as an exception, with its
    // expression in gLastContract, and a failure at run time as a negative result, with its reason
    // in LastError and LastErrorText.
    try {
        result = mWriter->Init(widePath, mSetup.hasAudio, audio.channels, audio.channelMask, audio.bytesPerSample,
                               sampleType, mSetup.hasVideo, mSetup.fourcc, static_cast<int>(mSetup.rate.num),
                               static_cast<int>(mSetup.rate.den),
                               Kiln::ParamDimension<Kiln::CSize>(mSetup.size.width, mSetup.size.height),
                               static_cast<float>(audio.sampleRate), mSetup.alignment, mSetup.chunkSeconds, false);
    } catch (const quillon::config::Error&) {
        throw Failure("the library refused the description of " + path + " (" + gLastContract + ")");
    }
    if (result < 0) {
        // Both are copied out before the reset below destroys the writer that holds them.
        const AVIWriter::AVIWriter::Error error = mWriter->LastError();
        const std::string why = mWriter->LastErrorText();
        mWriter.reset();
        if (error == AVIWriter::AVIWriter::kErrorAlignment) {
            const unsigned smallest = AVIWriter::AVIWriter::SmallestAlignment(path.c_str());
            // With blocks of 4096, an alignment of 512 is too small and 6144 leaves a remainder of
            // 2048. The first comparison is needed for 0, which the remainder alone would pass. A
            // smallest value of 0 gives nothing to compare with, so the writer's own text is used
            // instead.
            if (smallest != 0 && (mSetup.alignment < smallest || mSetup.alignment % smallest != 0))
                throw Failure("--alignment " + std::to_string(mSetup.alignment) + " does not suit the volume of " +
                              path + ": it must be a multiple of its block size, " + std::to_string(smallest));
            throw Failure("--alignment " + std::to_string(mSetup.alignment) + ": " + why);
        }
        // If the file is there by now, creating it worked and something later failed, which the
        // verb reflects.
        throw Failure((Exists(path) ? "cannot write " : "cannot create ") + path + ": " + why);
    }
    mOpen = true;
    // CheckSetup keeps rate and chunk length at 1 or more, so the piece size is not zero and the
    // loop in WriteAudio moves forward.
    if (mSetup.hasAudio) {
        // The staging buffer holds at least chunkSeconds of audio; a call never brings more than that.
        mAudioPieceFrames = std::size_t(audio.sampleRate) * mSetup.chunkSeconds;
    }
}

// Needs a live writer, so it serves calls made after Init has succeeded.
std::string Recording::WriteFailureText() const { return mWriter->LastErrorText(); }

void Recording::SyncIfDue() {
    // Writes past the cache still wait in the device's own cache, and the writer holds a block and staged
    // audio back: now and then the writer puts all of it on the device, against power loss.
    if (mSetup.syncEvery <= 0) return;
    const double now = ElapsedSeconds();
    if (now - mLastSync < mSetup.syncEvery) return;
    // Noted before the flush, so the interval runs from start to start. With 5 seconds set, a
    // flush at 5.2 makes the next due at 10.2. No timer is involved: it happens at the first write
    // after that.
    mLastSync = now;
    if (mWriter->Sync() != 0)
        throw Failure("flushing " + mSetup.path + " to the device failed: " + WriteFailureText());
}

void Recording::WriteFrame(FrameBuffer& ioBuffer, std::uint32_t inFrameBytes) {
    if (!mOpen || !mSetup.hasVideo) throw Failure("no video stream is open");
    // Holds is false as well for a buffer never reserved, so Data is not null in the lines below.
    if (!ioBuffer.Holds(inFrameBytes)) throw Failure("a frame outgrew its buffer");
    const std::uint32_t bufferBytes = ioBuffer.BufferBytesFor(inFrameBytes);
    // The chunk states the even size, so readers get the pad byte of an odd frame: make it 0, not a
    // byte left over from an earlier frame.
    if (inFrameBytes % 2 != 0) ioBuffer.Data()[inFrameBytes] = 0;
    int result = -1;
    try {
        result = mWriter->WriteVideo(ioBuffer.Data(), inFrameBytes, bufferBytes);
    } catch (const quillon::config::Error&) {
        throw Failure("the library refused frame " + std::to_string(mFrames + 1) + " (" + gLastContract + ")");
    }
    if (result < 0)
        throw Failure("writing frame " + std::to_string(mFrames + 1) + " failed: " + WriteFailureText());
    // Counted only after the writer took the frame, which is why the messages above say mFrames +
    // 1 for the frame in hand, counting from 1.
    ++mFrames;
    // Counts the whole buffer as passed to the writer, filler included, so the total exceeds the
    // sum of the frame sizes.
    mBytesPassed += bufferBytes;
    SyncIfDue();
}

void Recording::WriteAudio(const unsigned char* inData, std::size_t inBytes) {
    if (!mOpen || !mSetup.hasAudio) throw Failure("no audio stream is open");
    const std::size_t frameBytes = mSetup.audio.FrameBytes();
    // A whole number of sample frames, so no sample frame is split between two calls. For 48000
    // Hz, 2 channels of 2 bytes and 1 second this is 192000, and 500000 bytes go out as 192000,
    // 192000 and 116000.
    const std::size_t pieceBytes = mAudioPieceFrames * frameBytes;
    while (inBytes > 0) {
        const std::size_t bytes = inBytes < pieceBytes ? inBytes : pieceBytes;
        if (mWriter->WriteAudio(inData, static_cast<unsigned int>(bytes)) < 0)
            throw Failure("writing audio at sample " + std::to_string(mAudioFrames) +
                          " failed: " + WriteFailureText());
        // Moved on after each piece, so when a later piece fails the message and the closing
        // summary count what was accepted. The division is exact as long as callers pass whole
        // sample frames.
        mAudioFrames += bytes / frameBytes;
        mBytesPassed += bytes;
        inData += bytes;
        inBytes -= bytes;
    }
    // With video, WriteFrame does the flushing; a recording of audio alone has only this place for
    // it.
    if (!mSetup.hasVideo) SyncIfDue();
}

// inUpTo is a running total, not an amount: with 96000 sample frames written, 97920 asks for 1920
// more. A target already reached reads nothing.
void Recording::PassAudioUpTo(std::uint64_t inUpTo, AudioSource& inSource) {
    // Reads in pieces of at most a second or so, so a long gap between frames needs no large buffer.
    const std::size_t frameBytes = mSetup.audio.FrameBytes();
    const std::size_t pieceFrames = std::min<std::size_t>(mAudioPieceFrames, mSetup.audio.sampleRate);
    // WriteAudio advances mAudioFrames, which is what ends this loop; a short read simply leads to
    // another round.
    while (mAudioFrames < inUpTo) {
        const std::size_t wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(inUpTo - mAudioFrames, pieceFrames));
        // The scratch buffer only grows and is kept between calls, so steady recording does not
        // allocate for each frame.
        if (mAudioScratch.size() < wanted * frameBytes) mAudioScratch.resize(wanted * frameBytes);
        const std::size_t got = inSource.Read(mAudioScratch.data(), wanted);
        // A dry source is not a failure: mAudioFrames just stays below inUpTo.
        if (got == 0) return;
        WriteAudio(mAudioScratch.data(), got * frameBytes);
    }
}

std::uint64_t AudioDueAfter(const OutputSetup& inSetup, std::uint64_t inFrames) {
    // Frames end at inFrames * den / num seconds; 128 bits keep long recordings at odd rates exact.
    const unsigned __int128 product =
        static_cast<unsigned __int128>(inFrames) * inSetup.rate.den * inSetup.audio.sampleRate;
    // Rounds down, and works from the total so that the rounding does not add up. At 30000/1001
    // and 48000 Hz, 1 frame gives 1601 (from 1601.6) and 5 frames give 8008, not five times 1601.
    // rate.num must not be 0.
    return static_cast<std::uint64_t>(product / inSetup.rate.num);
}

// Inside the class the bare name finds this member, so the free function has to be named with its
// namespace.
std::uint64_t Recording::AudioDueAfter(std::uint64_t inFrames) const { return aviwrite::AudioDueAfter(mSetup, inFrames); }

double Recording::ElapsedSeconds() const {
    return double(NowNanos() - mStartNanos) / 1e9;
}

Totals Recording::Close() {
    if (!mOpen) throw Failure(mSetup.path + " is not open");
    const int result = mWriter->Close();
    // Cleared before the result is looked at, so that when this throws, neither CloseAfterFailure
    // nor the destructor closes the writer again.
    mOpen = false;
    // Close runs every step it can and releases the file even when one fails: there is nothing to retry.
    if (result < 0) throw Failure("closing " + mSetup.path + " failed: " + WriteFailureText() + "; " + WhatTheFileHolds());
    Totals totals;
    totals.frames = mFrames;
    totals.audioFrames = mAudioFrames;
    // Size and segments are read from the disk, which is meaningful only after the writer's Close
    // has finished the file.
    totals.fileBytes = FileBytes(mSetup.path);
    totals.segments = CountRiffSegments(mSetup.path);
    totals.seconds = ElapsedSeconds();
    return totals;
}

// Returns a tail, starting with "; ", to be appended to the message of the failure that led here.
// It is empty when the file is not open, as after a Close that failed and has already said what
// the file holds.
std::string Recording::CloseAfterFailure() {
    if (!mOpen) return "";
    mOpen = false;
    const int result = mWriter->Close();
    const std::string counts = Count(mFrames, "frame") + " and " + Count(mAudioFrames, "audio sample");
    // A failed close is put into words rather than thrown, so it does not displace the first
    // failure.
    if (result < 0) return "; closing it failed as well (" + WriteFailureText() + "): " + WhatTheFileHolds();
    return "; " + mSetup.path + " was closed as far as it got (" + counts + ")";
}

std::string Recording::WhatTheFileHolds() const {
    const std::string& path = mSetup.path;
    const FileReport report = CheckFile(path);
    const std::string passed = Count(mFrames, "frame") + " and " + Count(mAudioFrames, "audio sample");
    switch (report.state) {
        case FileReport::State::kWhole: {
            std::string text = path + " was completed and holds " + Count(report.videoFrames, "frame") + " and " +
                               Count(report.audioSamples, "audio sample");
            // A file can be whole and still hold less than was passed on, so both pairs of counts
            // are given when they differ.
            if (report.videoFrames != mFrames || report.audioSamples != mAudioFrames)
                text += " of the " + passed + " passed on";
            return text;
        }
        case FileReport::State::kDamaged:
            return "its header was written, but " + path + " is not whole (" + report.fault + "); " + passed +
                   " were passed on";
        case FileReport::State::kCut:
            return "its header was written, but " + path + " is cut short (" + report.fault + "); " + passed +
                   " were passed on";
        case FileReport::State::kNoHeader:
            return "its header could not be written: `aviwrite repair " + path +
                   "` completes it with the frames that reached the disk (" + passed + " were passed on)";
        default: break;
    }
    return path + " cannot be read back (" + passed + " were passed on)";
}

// Fills only the fields shared by the commands and leaves streams, size and rate as they are.
// Values are checked here, where the option's name can go into the message.
void ApplyCommonOptions(const CommonOptions& inOptions, OutputSetup& outSetup) {
    outSetup.path = inOptions.output;
    outSetup.force = inOptions.force;
    outSetup.alignment = CheckAlignment(inOptions.alignment);
    outSetup.chunkSeconds = static_cast<std::uint32_t>(CheckRange(inOptions.chunkSeconds, 1, 60, "--chunk-seconds"));
    // Written as a negated range so that NaN, which fails both comparisons, is refused; testing
    // for below 0 or above 3600 would let it through.
    if (!(inOptions.syncEvery >= 0 && inOptions.syncEvery <= 3600))
        throw Failure("--sync-every: " + Decimal(inOptions.syncEvery) + " is out of range (0 to 3600 seconds)");
    outSetup.syncEvery = inOptions.syncEvery;
    // Without the option the ratio keeps its 0:0, which stands for none stated.
    if (!inOptions.aspect.empty()) outSetup.pixelAspect = ParseAspect(inOptions.aspect, "--aspect");
    outSetup.title = inOptions.title;
    outSetup.comment = inOptions.comment;
}

unsigned CountRiffSegments(const std::string& inPath) {
    PosixSource source(inPath);
    AVIWriter::ReadWindow file(source);
    const unsigned segments = AVIWriter::CountRiffChunks(file);
    // A recording leaves the cache as it found it: the count read a window at every segment's start.
    source.ForgetCachedPages();
    return segments;
}

}  // namespace aviwrite
