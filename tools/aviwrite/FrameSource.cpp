// Frame files and raw frame streams, read with plain POSIX reads into the aligned buffer.
#include "FrameSource.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

namespace aviwrite {

namespace {

// Reads up to inCount bytes; fewer only at the end of the input.
std::size_t ReadFully(int inFd, unsigned char* outData, std::size_t inCount, const std::string& inName) {
    // A read may return less than asked for, above all from a pipe, so the loop goes on from done
    // until the count is reached or the input ends.
    std::size_t done = 0;
    while (done < inCount) {
        const ssize_t got = ::read(inFd, outData + done, inCount - done);
        if (got < 0) {
            // A signal interrupted the call before any data came; nothing is lost by asking again.
            if (errno == EINTR) continue;
            throw Failure("cannot read " + inName + ": " + ErrorText(errno));
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

// Links are followed, so a link to a regular file counts. A path that cannot be examined is simply
// not a file here, which is how FilesOfPattern finds the end of a sequence.
bool IsRegularFile(const std::string& inPath) {
    struct stat info {};
    return ::stat(inPath.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Names with numbers compared by value, so frame2 comes before frame10.
bool NaturalLess(const std::string& inA, const std::string& inB) {
    // i and j move separately, because runs of digits with equal values can differ in length, as 7
    // and 007 do.
    std::size_t i = 0, j = 0;
    while (i < inA.size() && j < inB.size()) {
        const bool digitA = inA[i] >= '0' && inA[i] <= '9';
        const bool digitB = inB[j] >= '0' && inB[j] <= '9';
        if (digitA && digitB) {
            std::size_t endA = i, endB = j;
            while (endA < inA.size() && inA[endA] >= '0' && inA[endA] <= '9') ++endA;
            while (endB < inB.size() && inB[endB] >= '0' && inB[endB] <= '9') ++endB;
            // Leading zeros are skipped but the last digit is kept, so 000 compares as 0 and not
            // as an empty string.
            std::size_t startA = i, startB = j;
            while (startA + 1 < endA && inA[startA] == '0') ++startA;
            while (startB + 1 < endB && inB[startB] == '0') ++startB;
            const std::string numberA = inA.substr(startA, endA - startA);
            const std::string numberB = inB.substr(startB, endB - startB);
            // Without leading zeros the longer number is the larger, and equal lengths compare as
            // text: 2 is below 10 by length, 19 below 21 by digits. Nothing is converted to an
            // integer, so long digit runs cannot overflow.
            if (numberA.size() != numberB.size()) return numberA.size() < numberB.size();
            if (numberA != numberB) return numberA < numberB;
            i = endA;
            j = endB;
        } else {
            // Compared as unsigned bytes, so names with bytes above 127 sort the same whether or
            // not char is signed.
            if (inA[i] != inB[j]) return static_cast<unsigned char>(inA[i]) < static_cast<unsigned char>(inB[j]);
            ++i;
            ++j;
        }
    }
    // At least one name is used up here; the one with nothing left comes first, so a prefix sorts
    // before its extensions.
    if (inA.size() - i != inB.size() - j) return inA.size() - i < inB.size() - j;
    // Reached by names that differ at most in leading zeros, such as frame1 and frame01. The plain
    // comparison gives them a fixed order, so the result does not depend on the order readdir
    // returns.
    return inA < inB;
}

// Lists the regular files of one directory in natural order, each with the directory in front. The
// path must not be empty, since its last character is read.
std::vector<std::string> FilesInDirectory(const std::string& inDirectory) {
    DIR* dir = ::opendir(inDirectory.c_str());
    if (dir == nullptr) throw Failure("cannot read the directory " + inDirectory + ": " + ErrorText(errno));
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        // Leaves out hidden files, and with them the entries for the directory itself and its
        // parent.
        if (entry->d_name[0] == '.') continue;
        names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end(), NaturalLess);
    const std::string prefix = inDirectory.back() == '/' ? inDirectory : inDirectory + "/";
    std::vector<std::string> files;
    for (const std::string& name : names) {
        // Subdirectories and other special entries are dropped silently, so the list can be empty
        // even when names is not.
        if (IsRegularFile(prefix + name)) files.push_back(prefix + name);
    }
    if (files.empty()) throw Failure("no frame files in the directory " + inDirectory);
    return files;
}

// A pattern with one %d, %0Nd or %Nd conversion; %% stands for a percent sign.
class FramePattern {
public:
    // Splits the pattern once, so Expand only has to join pieces: shot%04d.jpg becomes the prefix
    // shot, width 4 with zeros, and the suffix .jpg. Text goes to the prefix until a conversion
    // has been seen.
    explicit FramePattern(const std::string& inPattern) : mPattern(inPattern) {
        int conversions = 0;
        for (std::size_t i = 0; i < inPattern.size(); ++i) {
            if (inPattern[i] != '%') {
                (conversions ? mSuffix : mPrefix) += inPattern[i];
                continue;
            }
            if (i + 1 < inPattern.size() && inPattern[i + 1] == '%') {
                (conversions ? mSuffix : mPrefix) += '%';
                ++i;
                continue;
            }
            std::size_t k = i + 1;
            // A leading 0 is the padding flag and not part of the width; mZeros below is derived
            // from whether k moved here.
            if (k < inPattern.size() && inPattern[k] == '0') ++k;
            std::size_t widthEnd = k;
            while (widthEnd < inPattern.size() && inPattern[widthEnd] >= '0' && inPattern[widthEnd] <= '9') ++widthEnd;
            // At most two width digits are taken, which also keeps std::stoi below within range.
            if (widthEnd >= inPattern.size() || inPattern[widthEnd] != 'd' || widthEnd - k > 2)
                throw Failure("the frame pattern " + inPattern + " needs one %d, %05d or the like");
            mWidth = widthEnd > k ? std::stoi(inPattern.substr(k, widthEnd - k)) : 0;
            mZeros = k > i + 1;
            ++conversions;
            // Leaves i on the d; the loop's own increment steps past it.
            i = widthEnd;
        }
        if (conversions != 1)
            throw Failure("the frame pattern " + inPattern + " needs exactly one %d, %05d or the like");
    }

    std::string Expand(std::int64_t inNumber) const {
        std::string digits = std::to_string(inNumber);
        // The width is a minimum, as in printf: with %04d, 7 becomes 0007 while 12345 stays whole.
        if (static_cast<int>(digits.size()) < mWidth)
            digits.insert(0, std::size_t(mWidth) - digits.size(), mZeros ? '0' : ' ');
        return mPrefix + digits + mSuffix;
    }

private:
    std::string mPattern, mPrefix, mSuffix;
    int mWidth = 0;
    bool mZeros = false;
};

// Collects consecutive numbers from the start number, or from the first of 0 to 4 that exists when
// it is negative. The result has at least one file, because a missing first file throws.
std::vector<std::string> FilesOfPattern(const std::string& inPattern, std::int64_t inStartNumber) {
    const FramePattern pattern(inPattern);
    std::int64_t number = inStartNumber;
    if (number < 0) {
        // The condition does all the work; number is left at the first hit, or at 5 when there is
        // none.
        for (number = 0; number <= 4 && !IsRegularFile(pattern.Expand(number)); ++number) {
        }
        if (number > 4) throw Failure("no frame files match " + inPattern + " (tried the numbers 0 to 4)");
    } else if (!IsRegularFile(pattern.Expand(number))) {
        throw Failure("no frame file " + pattern.Expand(number) + " for " + inPattern);
    }
    std::vector<std::string> files;
    // Stops at the first gap: with 0 to 9 present except 5, only 0 to 4 are listed.
    for (; IsRegularFile(pattern.Expand(number)); ++number) files.push_back(pattern.Expand(number));
    return files;
}

// The start-of-frame markers share their range with three others: C4 defines Huffman tables, C8 is
// reserved and CC sets arithmetic coding conditions. Those hold no picture size.
bool IsJpegFrameHeader(unsigned inMarker) {
    return inMarker >= 0xC0 && inMarker <= 0xCF && inMarker != 0xC4 && inMarker != 0xC8 && inMarker != 0xCC;
}

// The marker segments of a JPEG behind its start-of-image marker, in order, up to its first scan:
// inVisit(marker, offset of its 0xFF, its length field) for each, every one inside inLength bytes. Empty
// when the walk reached the scan or inVisit stopped it; else why it could not go on.
std::string WalkJpegSegments(const unsigned char* inData, std::size_t inLength,
                             const std::function<bool(unsigned, std::size_t, std::size_t)>& inVisit) {
    // Starts behind the two bytes of the start-of-image marker, which the caller must have
    // checked.
    for (std::size_t i = 2;;) {
        // Four bytes are the marker and its length field, so the reads below stay inside the data.
        if (i + 4 > inLength) return "its marker segments run past its end";
        if (inData[i] != 0xFF) return "no marker at byte " + std::to_string(i);
        const unsigned marker = inData[i + 1];
        // A marker may be preceded by any number of 0xFF fill bytes; moving one byte on makes the
        // next 0xFF the candidate.
        if (marker == 0xFF) {
            ++i;
            continue;
        }
        // Restart markers and 0x01 stand alone without a length field, so only their two bytes are
        // skipped.
        if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
            i += 2;
            continue;
        }
        if (marker == 0xD9) return "it ends before its image data";
        // The big-endian length counts its own two bytes but not the marker's: 00 10 means 16, and
        // the next marker is 18 bytes on. A value below 2 is therefore impossible.
        const std::size_t length = std::size_t(inData[i + 2]) << 8 | inData[i + 3];
        if (length < 2 || i + 2 + length > inLength)
            return "the marker segment at byte " + std::to_string(i) + " runs past its end";
        // The scan header is visited too before the walk ends. Compressed image data follows it,
        // which cannot be stepped over by segment lengths.
        if (!inVisit(marker, i, length) || marker == 0xDA) return "";
        i += 2 + length;
    }
}

// The picture size of the frame header segment of inLength at inAt.
bool FrameHeaderSize(const unsigned char* inData, std::size_t inAt, std::size_t inLength, FrameSize& outSize) {
    // A length of 7 just reaches inAt + 8, the last byte read below; the walk has already checked
    // that the segment lies inside the data.
    if (inLength < 7) return false;
    // Height comes before width, after the one precision byte at inAt + 4: 02 D0 05 00 is 720
    // lines of 1280 pixels.
    outSize.height = int(inData[inAt + 5]) << 8 | inData[inAt + 6];
    outSize.width = int(inData[inAt + 7]) << 8 | inData[inAt + 8];
    return outSize.width > 0 && outSize.height > 0;
}

}  // namespace

// A single input may be a directory, a pattern or a file; several inputs must all be regular files
// and keep the order given. The start number matters for a pattern only.
std::vector<std::string> ListFrameFiles(const std::vector<std::string>& inInputs, std::int64_t inStartNumber) {
    if (inInputs.empty()) throw Failure("no video input: give frame files, a directory, a pattern or --raw");
    if (inInputs.size() == 1) {
        const std::string& input = inInputs.front();
        struct stat info {};
        const bool exists = ::stat(input.c_str(), &info) == 0;
        if (exists && S_ISDIR(info.st_mode)) return FilesInDirectory(input);
        // A pattern is tried only when no such path exists, so a real file with a percent sign in
        // its name is taken as it is.
        if (!exists && input.find('%') != std::string::npos) return FilesOfPattern(input, inStartNumber);
    }
    // Every input is examined before the list is returned, so a mistyped last name fails here and
    // not midway through the frames.
    for (const std::string& input : inInputs) {
        struct stat info {};
        if (::stat(input.c_str(), &info) != 0) throw Failure(input + ": " + ErrorText(errno));
        if (!S_ISREG(info.st_mode)) throw Failure(input + " is not a frame file (give one directory or files)");
    }
    return inInputs;
}

// Reads one whole file into the buffer and returns its size. The limit is the caller's, and
// inLimitText is how the error message names it.
std::uint32_t ReadFrameFile(const std::string& inPath, FrameBuffer& ioBuffer, std::uint32_t inMaxBytes,
                            const std::string& inLimitText) {
    const int fd = ::open(inPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Failure("cannot open " + inPath + ": " + ErrorText(errno));
    // Closes the descriptor on every way out, including the throws below.
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    // Asks the open descriptor and not the path, so the size belongs to the very file that is read
    // even if the path is replaced meanwhile.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) throw Failure(inPath + " is not a readable file");
    const std::uint64_t bytes = static_cast<std::uint64_t>(info.st_size);
    if (bytes == 0) throw Failure("the frame file " + inPath + " is empty");
    // Compared in 64 bits before the cast below, which could otherwise turn a file over 4 GiB into
    // a small size.
    if (bytes > inMaxBytes)
        throw Failure("the frame file " + inPath + " has " + std::to_string(bytes) + " bytes, more than " +
                      inLimitText);
    const std::uint32_t frameBytes = static_cast<std::uint32_t>(bytes);
    ioBuffer.Reserve(frameBytes);
    // The size was taken before reading. A file that shrank since is refused; bytes appended since
    // are not read.
    if (ReadFully(fd, ioBuffer.Data(), frameBytes, inPath) != frameBytes)
        throw Failure(inPath + " became shorter while it was read");
    return frameBytes;
}

// Checks both ends, then the segments up to the first scan, then the size. The compressed data
// itself is not decoded, so damage inside it goes unnoticed.
void CheckJpegFrame(const unsigned char* inData, std::uint32_t inBytes, const std::string& inPath, FrameSize inStreamSize) {
    const auto damaged = [&inPath](const std::string& inWhy) {
        return Failure("the frame file " + inPath + " is not a whole JPEG: " + inWhy);
    };
    if (inBytes < 4 || inData[0] != 0xFF || inData[1] != 0xD8) throw damaged("it does not begin with a start-of-image marker");
    // Zero bytes after the end-of-image marker are tolerated as padding. Stopping at 4 keeps the
    // two reads at end - 2 and end - 1 inside the data.
    std::uint32_t end = inBytes;
    while (end > 4 && inData[end - 1] == 0) --end;
    if (inData[end - 2] != 0xFF || inData[end - 1] != 0xD9)
        throw damaged("it does not end with an end-of-image marker (truncated?)");
    bool frameHeader = false;
    FrameSize size;
    const std::string why = WalkJpegSegments(inData, end, [&](unsigned inMarker, std::size_t inAt, std::size_t inLength) {
        // The first frame header decides the size; later ones are passed over.
        if (IsJpegFrameHeader(inMarker) && !frameHeader) {
            frameHeader = true;
            // FrameHeaderSize may have filled in one side before it failed, so the size is reset
            // and not left half set.
            if (!FrameHeaderSize(inData, inAt, inLength, size)) size = FrameSize{};
        }
        // Goes on even after the header is found, so a broken segment between it and the scan is
        // still reported.
        return true;
    });
    if (!why.empty()) throw damaged(why);
    if (!frameHeader) throw damaged("no frame header before its image data");
    // A reader decodes every frame at the size the stream states.
    if (size.width != inStreamSize.width || size.height != inStreamSize.height)
        throw Failure("the frame file " + inPath + " is a " + std::to_string(size.width) + "x" + std::to_string(size.height) +
                      " JPEG, not of the stream's size " + std::to_string(inStreamSize.width) + "x" +
                      std::to_string(inStreamSize.height));
}

// Answers false for whatever keeps the size from being found: a file that does not open or read,
// no JPEG, or no usable frame header within the part read. outSize counts only when the result is
// true.
bool JpegFrameSize(const std::string& inPath, FrameSize& outSize) {
    const int fd = ::open(inPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // Metadata segments before the frame header are at most 64 KiB each; a few of them fit here.
    std::vector<unsigned char> head(256 * 1024);
    // Stays 0 when the read throws, so the swallowed Failure ends in the false return below.
    std::size_t length = 0;
    try {
        length = ReadFully(fd, head.data(), head.size(), inPath);
    } catch (const Failure&) {
    }
    ::close(fd);
    if (length < 4 || head[0] != 0xFF || head[1] != 0xD8) return false;
    bool found = false;
    // The walk's reason is ignored on purpose: found alone decides, and a file cut off after its
    // frame header still gives a size.
    WalkJpegSegments(head.data(), length, [&](unsigned inMarker, std::size_t inAt, std::size_t inLength) {
        if (!IsJpegFrameHeader(inMarker)) return true;
        found = FrameHeaderSize(head.data(), inAt, inLength, outSize);
        return false;
    });
    return found;
}

// inFrameBytes must not be 0, because CheckLength divides by it.
RawFrameReader::RawFrameReader(const std::string& inPath, std::uint32_t inFrameBytes) : mFrameBytes(inFrameBytes) {
    if (inPath == "-") {
        // Standard input is borrowed: mOwnsFd is not set, so the destructor leaves it open.
        mFd = STDIN_FILENO;
        mName = "standard input";
    } else {
        mFd = ::open(inPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (mFd < 0) throw Failure("cannot open " + inPath + ": " + ErrorText(errno));
        mOwnsFd = true;
        mName = inPath;
    }
    try {
        CheckLength();
    } catch (...) {
        // A constructor that throws gets no destructor call, so the descriptor has to be closed
        // here.
        if (mOwnsFd) ::close(mFd);
        throw;
    }
}

void RawFrameReader::CheckLength() {
    struct stat info {};
    // Standard input redirected from a file is checked in the same way. A pipe has no length to
    // check, so for it a partial last frame shows up only in Next.
    if (::fstat(mFd, &info) == 0 && S_ISREG(info.st_mode)) {
        const std::uint64_t bytes = static_cast<std::uint64_t>(info.st_size);
        // A file is checked before anything is written, so a wrong --frame-bytes creates no output.
        if (bytes % mFrameBytes != 0)
            throw Failure(mName + " holds " + std::to_string(bytes) + " bytes, not a whole number of " +
                          std::to_string(mFrameBytes) + "-byte frames");
        // With 1843200-byte frames, a file of 18432000 bytes holds 10; an empty file passes the
        // check with 0.
        mTotalFrames = bytes / mFrameBytes;
    } else if (::fstat(mFd, &info) == 0 && S_ISDIR(info.st_mode)) {
        throw Failure(mName + " is a directory (give frame files without --raw)");
    }
}

RawFrameReader::~RawFrameReader() {
    if (mOwnsFd) ::close(mFd);
}

// Fills the buffer with the next frame. False means the input ended exactly between two frames; an
// end inside a frame is a Failure, so a partial frame is never handed on as a whole one.
bool RawFrameReader::Next(FrameBuffer& ioBuffer) {
    ioBuffer.Reserve(mFrameBytes);
    const std::size_t got = ReadFully(mFd, ioBuffer.Data(), mFrameBytes, mName);
    if (got == 0) return false;
    if (got < mFrameBytes)
        throw Failure(mName + " ends inside frame " + std::to_string(mFramesRead + 1) + " (" + std::to_string(got) +
                      " of " + std::to_string(mFrameBytes) + " bytes)");
    // Counted only after a whole frame, which is why the message above adds 1 to name the broken
    // frame, counting from 1.
    ++mFramesRead;
    return true;
}

}  // namespace aviwrite
