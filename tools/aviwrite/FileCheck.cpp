// The check of a finished file: the RIFF tree read with every size held against its parent and the
// file, then every index entry followed to the chunk it names, then the header's counts. A crafted file
// gets no more time or memory than its length buys: lists are walked without recursion, chunks are kept
// in file order and looked up by binary search, and each index is read once.
#include "FileCheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace aviwrite {

namespace {

// Assembled byte by byte, so neither the host's byte order nor the alignment of the pointer
// matters. Each byte is widened to unsigned first, because a byte of 0x80 or more shifted left by
// 24 would not fit a signed int.
std::uint32_t Le32(const unsigned char* inBytes) {
    return std::uint32_t(inBytes[0]) | std::uint32_t(inBytes[1]) << 8 | std::uint32_t(inBytes[2]) << 16 |
           std::uint32_t(inBytes[3]) << 24;
}
std::uint16_t Le16(const unsigned char* inBytes) { return static_cast<std::uint16_t>(inBytes[0] | inBytes[1] << 8); }
std::uint64_t Le64(const unsigned char* inBytes) { return Le32(inBytes) | std::uint64_t(Le32(inBytes + 4)) << 32; }

// Printable ASCII stays as it is and any other byte becomes \xNN, so a text longer than four
// characters means an id with unprintable bytes. Movi relies on that when it tests for a size of
// 4. Quotes and backslashes pass through; JsonString escapes them later.
std::string Text4(const unsigned char* inBytes) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        const unsigned char c = inBytes[i];
        if (c >= 0x20 && c < 0x7F) {
            text += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            text += hex;
        }
    }
    return text;
}

// The reverse of Le32: the lowest byte is the first character.
std::string Text4(std::uint32_t inWord) {
    const unsigned char bytes[4] = {static_cast<unsigned char>(inWord), static_cast<unsigned char>(inWord >> 8),
                                    static_cast<unsigned char>(inWord >> 16), static_cast<unsigned char>(inWord >> 24)};
    return Text4(bytes);
}

// Stream number of a chunk id "NNxx", or -1.
int StreamNumber(std::uint32_t inWord) {
    // The low byte is the first character, so "01wb" gives 0 * 10 + 1 = 1. The last two characters
    // are not looked at.
    const unsigned char tens = static_cast<unsigned char>(inWord), ones = static_cast<unsigned char>(inWord >> 8);
    if (tens < '0' || tens > '9' || ones < '0' || ones > '9') return -1;
    return (tens - '0') * 10 + (ones - '0');
}

// Reads through a window, forward in the common case; small reads only.
class File {
public:
    // Accepts regular files only. Anything else that opens, such as a directory, is closed again
    // and leaves mFd at -1, which Open() reports. The length is taken once here, and the whole
    // check measures against it.
    explicit File(const std::string& inPath) : mFd(::open(inPath.c_str(), O_RDONLY | O_CLOEXEC)) {
        struct stat info {};
        if (mFd >= 0 && ::fstat(mFd, &info) == 0 && S_ISREG(info.st_mode)) {
            mLength = static_cast<std::uint64_t>(info.st_size);
        } else if (mFd >= 0) {
            ::close(mFd);
            mFd = -1;
        }
    }
    ~File() {
        if (mFd >= 0) ::close(mFd);
    }
    // The object owns the descriptor; a copy would close it a second time.
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    bool Open() const { return mFd >= 0; }
    std::uint64_t Length() const { return mLength; }

    // inCount bytes (at most 64 KiB) at inAt, or null past the end of the file.
    const unsigned char* At(std::uint64_t inAt, std::uint32_t inCount) {
        // Compared by subtraction because offsets come from the file and a sum could wrap. With a
        // length of 100, 8 bytes at 96 are refused, since 8 is more than the 4 left.
        if (inAt > mLength || inCount > mLength - inAt) return nullptr;
        // A request outside the window reloads it starting at inAt, so reading forward costs few
        // reads while a step back before mStart costs a new one.
        if (inAt < mStart || inAt + inCount > mStart + mWindow.size()) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, mLength - inAt));
            mWindow.resize(want);
            std::size_t got = 0;
            while (got < want) {
                const ssize_t n = ::pread(mFd, mWindow.data() + got, want - got, static_cast<off_t>(inAt + got));
                // A short read is continued; an error or an early end stops the loop. The window
                // then shrinks to what arrived, and the request fails if that does not cover it.
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            mWindow.resize(got);
            mStart = inAt;
            if (got < inCount) return nullptr;
        }
        // The pointer leads into the window and holds only until the next call of At, which may
        // refill or reallocate it. Callers take what they need from it before they call At again.
        return mWindow.data() + (inAt - mStart);
    }

private:
    static constexpr std::size_t kWindow = 1 << 20;
    int mFd;
    std::uint64_t mLength = 0;
    std::vector<unsigned char> mWindow;
    std::uint64_t mStart = 0;
};

// A chunk as the walk met it; 16 bytes for at least 8 of the file.
struct Chunk {
    // Offset, size and id are all that Lands compares, so an index entry can be checked without
    // reading the file again.
    std::uint64_t header;  // offset of its id
    std::uint32_t size;
    std::uint32_t id;
};

// A standard index, with what its entries add up to once they are followed.
struct StdIndex {
    // Movi records header and size. The second pass of Indexes fills chunkId and duration, and its
    // third pass compares them with the super index and sets named. The size leaves out the 8
    // bytes of the chunk header.
    std::uint64_t header;
    std::uint32_t size;
    std::uint32_t chunkId = 0;
    std::uint64_t duration = 0;  // entries, or sample frames for audio
    bool named = false;          // by a super index entry
};

// Strl fills in what the header says, Movi counts chunks and bytes, and Indexes and Counts compare
// the two. A stream's place in mStreams is its number in the chunk ids.
struct Stream {
    std::string type;  // "vids", "auds"
    std::uint32_t length = 0, sampleSize = 0;
    std::uint16_t blockAlign = 0;
    std::uint64_t chunks = 0, bytes = 0;
    std::uint64_t firstSegmentChunks = 0;
    struct SuperEntry {
        std::uint64_t offset;
        std::uint32_t size, duration;
    };
    std::vector<SuperEntry> superIndex;
    // File offset of the first entry, for messages; 0 means that the stream has no "indx" so far.
    std::uint64_t superIndexAt = 0;
};

// Filled by Header, partly even when it fails: id, word and size are set once the 8 header bytes
// could be read.
struct ChunkHead {
    std::string id;  // for messages
    std::uint32_t word = 0, size = 0;
    std::uint64_t end = 0;  // where the next chunk starts: pad byte included, within the parent
};

// Walks one file and writes the result into the report. The walking methods return true to go on;
// Fault and Cut store the state and the message and return false, which every caller passes
// straight up, so the first problem found ends the check. Members accumulate during the walk, so a
// Checker is good for one Run. File and report are held by reference and must outlive it.
class Checker {
public:
    Checker(File& ioFile, FileReport& outReport) : mFile(ioFile), mReport(outReport) {}

    void Run() {
        mReport.length = mFile.Length();
        const unsigned char* head = mFile.At(0, 12);
        // Twelve zero bytes at the start mean that the header was not written. A file shorter than
        // 12 bytes gives a null head and counts as not RIFF, even if it holds only zeros.
        if (head == nullptr || std::memcmp(head, "RIFF", 4) != 0) {
            bool zeros = head != nullptr;
            for (int i = 0; zeros && i < 12; ++i) zeros = head[i] == 0;
            mReport.state = zeros ? FileReport::State::kNoHeader : FileReport::State::kNotRiff;
            return;
        }
        if (std::memcmp(head + 8, "WAVE", 4) == 0) {
            mReport.format = "WAVE";
            if (Wave()) mReport.state = FileReport::State::kWhole;
            return;
        }
        if (std::memcmp(head + 8, "AVI ", 4) != 0) {
            mReport.state = FileReport::State::kNotRiff;
            return;
        }
        mReport.format = "AVI";
        if (Avi()) mReport.state = FileReport::State::kWhole;
        // A cut file does not get through Counts, which otherwise calls Tally, so the totals of
        // what was walked are taken here.
        if (mReport.state == FileReport::State::kCut) Tally();
    }

private:
    // Stores the damage and returns false, so that a caller can report and leave in one statement.
    bool Fault(std::uint64_t inAt, const std::string& inWhat) {
        mReport.state = FileReport::State::kDamaged;
        mReport.fault = "at offset " + std::to_string(inAt) + ": " + inWhat;
        return false;
    }

    // The file ends where its structures say there is more: a copy or a download cut short.
    bool Cut(const std::string& inWhere) {
        mReport.state = FileReport::State::kCut;
        mReport.fault = "the file ends at byte " + std::to_string(mFile.Length()) + ", " + inWhere;
        return false;
    }

    // The chunk header at inAt inside [.., inEnd). Where inEnd is the end of a file whose RIFF size
    // says it goes on, a chunk that runs past it is the cut, and a list is walked as far as the file goes.
    bool Header(std::uint64_t inAt, std::uint64_t inEnd, const char* inParent, ChunkHead& outHead) {
        // Only a chunk whose parent ends exactly at the end of a cut file can be a victim of the
        // cut. One that overruns a list ending earlier is damage, even in a cut file.
        const bool cutHere = mCutFile && inEnd == mFile.Length();
        const unsigned char* bytes = inAt + 8 <= inEnd ? mFile.At(inAt, 8) : nullptr;
        if (bytes == nullptr) {
            if (cutHere) return Cut("inside a chunk header at offset " + std::to_string(inAt));
            return Fault(inAt, std::string("a chunk header runs past the end of ") + inParent);
        }
        // Set before the size is checked: Wave looks at the id after a failure to see whether the
        // cut fell inside "data".
        outHead.id = Text4(bytes);
        outHead.word = Le32(bytes);
        outHead.size = Le32(bytes + 4);
        // A list's last chunk may leave out its pad byte.
        if (inAt + 8 + outHead.size > inEnd) {
            // The parent has its full extent here, so a child larger than it is a wrong size and
            // not a missing end.
            if (!cutHere)
                return Fault(inAt, "\"" + outHead.id + "\" size " + std::to_string(outHead.size) + " runs past the end of " +
                                       inParent);
            // A list can be walked in part if its 12 bytes of id, size and type are there. Any
            // other chunk is simply incomplete.
            if (outHead.id != "LIST" || inEnd - inAt < 12)
                return Cut("inside \"" + outHead.id + "\" of " + std::to_string(outHead.size) + " bytes at offset " +
                           std::to_string(inAt));
            // The list is trimmed to the end of the file. With a list at 1000 that states 5000
            // bytes in a file of 3000, the size becomes 1992 and the list ends at 3000. Its
            // children then meet the same end, so cutHere holds for them too.
            outHead.size = static_cast<std::uint32_t>(inEnd - inAt - 8);
        }
        // An odd size is followed by a pad byte: a chunk at 100 with 5 bytes ends at 114. The
        // minimum covers a last chunk without its pad.
        outHead.end = std::min(inAt + 8 + outHead.size + (outHead.size & 1u), inEnd);
        return true;
    }

    // A format record of inSize (at least 16) bytes at inAt, the extensible one's sub-format included.
    void AudioFormat(std::uint64_t inAt, std::uint32_t inSize) {
        // Not tested for null: both callers have read these 16 bytes successfully before they
        // call.
        const unsigned char* f = mFile.At(inAt, 16);
        mReport.hasAudio = true;
        mReport.channels = Le16(f + 2);
        mReport.sampleRate = Le32(f + 4);
        mReport.blockAlign = Le16(f + 12);
        mReport.bitsPerSample = Le16(f + 14);
        std::uint16_t tag = Le16(f);
        // 0xFFFE is the extensible format, whose sub-format begins 24 bytes into the record with
        // the actual tag. The fields above are copied out first because this call of At may move
        // the window.
        if (tag == 0xFFFE && inSize >= 40 && mFile.At(inAt + 24, 2) != nullptr) tag = Le16(mFile.At(inAt + 24, 2));
        // Tag 3 is IEEE floating point.
        mReport.isFloat = tag == 3;
    }

    // Walks the chunks up to "data", which must come after "fmt ", and stops there. Chunks behind
    // "data" are not examined.
    bool Wave() {
        const unsigned char* head = mFile.At(0, 12);
        // The RIFF size does not count the 8 bytes of id and size before it, so a size of 1000
        // means an end at 1008.
        std::uint64_t end = 8 + std::uint64_t(Le32(head + 4));
        const std::uint64_t declaredEnd = end;
        if (end > mFile.Length()) {
            mCutFile = true;
            end = mFile.Length();
        }
        bool format = false;
        for (std::uint64_t at = 12; at < end;) {
            ChunkHead chunk;
            // When this fails inside "data", the samples present are still counted. With "data" at
            // 36, a block of 4 bytes and a file of 10044 bytes, (10044 - 36 - 8) / 4 gives 2500.
            // The test of format keeps the divisor from being 0.
            if (!Header(at, end, "the RIFF chunk", chunk)) {
                // Cut inside its samples: those before the cut are whole.
                if (mReport.state == FileReport::State::kCut && chunk.id == "data" && format)
                    mReport.audioSamples = (mFile.Length() - at - 8) / mReport.blockAlign;
                return false;
            }
            if (chunk.id == "fmt ") {
                const unsigned char* f = chunk.size >= 16 ? mFile.At(at + 8, 16) : nullptr;
                if (f == nullptr) return Fault(at, "\"fmt \" is shorter than a format record");
                AudioFormat(at + 8, chunk.size);
                // Refused here because the sizes below are divided by it.
                if (mReport.blockAlign == 0) return Fault(at + 8 + 12, "\"fmt \" nBlockAlign is 0");
                format = true;
            } else if (chunk.id == "data") {
                if (!format) return Fault(at, "\"data\" comes before \"fmt \"");
                if (chunk.size % mReport.blockAlign != 0)
                    return Fault(at + 4, "\"data\" size is not a whole number of sample frames");
                mReport.audioSamples = chunk.size / mReport.blockAlign;
                mReport.segments = 1;
                // The samples are all there, but the RIFF size promises more behind them, so the
                // file still counts as cut.
                if (mCutFile) return Cut("where its RIFF size says it runs to byte " + std::to_string(declaredEnd));
                return true;
            }
            at = chunk.end;
        }
        if (mCutFile) return Cut("where its RIFF size says it runs to byte " + std::to_string(declaredEnd));
        return Fault(12, format ? "no \"data\" chunk" : "no \"fmt \" chunk");
    }

    // Walks the RIFF segments one behind the other, then checks the indexes, then the counts. The
    // order matters: Indexes looks up chunks that the walk collected, and Counts compares totals
    // that are complete only after the last segment.
    bool Avi() {
        std::uint64_t at = 0;
        while (at < mFile.Length()) {
            const std::uint64_t left = mFile.Length() - at;
            // Asks for no more than is left, so a tail shorter than 12 bytes can still be looked
            // at. A null then means a failed read.
            const unsigned char* riff = mFile.At(at, static_cast<std::uint32_t>(std::min<std::uint64_t>(left, 12)));
            if (riff == nullptr) return Fault(at, "a RIFF segment header that cannot be read");
            // A tail that agrees with "RIFF" as far as it goes is the start of a lost segment:
            // three bytes "RIF" are a cut. Any other tail is damage.
            if (left < 12 && std::memcmp(riff, "RIFF", static_cast<std::size_t>(std::min<std::uint64_t>(left, 4))) == 0)
                return Cut("inside the header of a RIFF segment at offset " + std::to_string(at));
            if (left < 12 || std::memcmp(riff, "RIFF", 4) != 0)
                return Fault(at, "bytes behind the last RIFF segment that are no RIFF segment");
            const bool first = at == 0;
            if (std::memcmp(riff + 8, first ? "AVI " : "AVIX", 4) != 0)
                return Fault(at + 8, "a RIFF segment of form \"" + Text4(riff + 8) + "\"");
            const std::uint64_t declaredEnd = at + 8 + Le32(riff + 4);
            std::uint64_t end = declaredEnd;
            // The segment is walked up to the end of the file and reported as cut afterwards, so
            // that what lies before the cut gets counted.
            if (end > mFile.Length()) {
                mCutFile = true;
                end = mFile.Length();
            }
            ++mReport.segments;
            if (!Segment(at, end, first)) return false;
            if (mCutFile)
                return Cut("where its RIFF segment at offset " + std::to_string(at) + " says it runs to byte " +
                           std::to_string(declaredEnd));
            // Taken before later segments add to the count; Counts needs it for main headers that
            // cover the first segment only.
            if (first)
                for (Stream& stream : mStreams) stream.firstSegmentChunks = stream.chunks;
            // A segment of odd length is followed by a pad byte.
            at = end + (end & 1u);
        }
        return Indexes() && Counts();
    }

    // Sorts the chunks of one segment: "hdrl" and "idx1" matter in the first segment only, "movi"
    // is required in each, and the rest is skipped. "hdrl" has to precede "movi", since Movi
    // refuses chunks of streams that are not yet known.
    bool Segment(std::uint64_t inStart, std::uint64_t inEnd, bool inFirst) {
        bool movi = false;
        for (std::uint64_t at = inStart + 12; at < inEnd;) {
            ChunkHead chunk;
            if (!Header(at, inEnd, "its RIFF segment", chunk)) return false;
            const unsigned char* type = chunk.id == "LIST" && chunk.size >= 4 ? mFile.At(at + 8, 4) : nullptr;
            if (type != nullptr && std::memcmp(type, "hdrl", 4) == 0 && inFirst) {
                if (!Hdrl(at + 12, at + 8 + chunk.size)) return false;
            } else if (type != nullptr && std::memcmp(type, "movi", 4) == 0) {
                if (movi) return Fault(at, "a second \"movi\" list in one segment");
                movi = true;
                // The offset of the list's type word, which is where relative "idx1" offsets count
                // from.
                if (inFirst) mFirstMovi = at + 8;
                if (!Movi(at + 12, at + 8 + chunk.size)) return false;
            } else if (chunk.id == "idx1" && inFirst) {
                // Only noted here and followed in Indexes, once all chunks are known. An offset of
                // 0 can mean "none" because no chunk starts before byte 12.
                mIdx1 = at;
                mIdx1Size = chunk.size;
            }
            at = chunk.end;
        }
        // True although the segment may lack lists: Avi then reports the cut, which is the real
        // cause.
        if (mCutFile) return true;  // the rest is past the cut
        if (inFirst && mStreams.empty()) return Fault(inStart, "no \"hdrl\" list with stream headers");
        return movi || Fault(inStart, "a RIFF segment without a \"movi\" list");
    }

    bool Hdrl(std::uint64_t inAt, std::uint64_t inEnd) {
        for (std::uint64_t at = inAt; at < inEnd;) {
            ChunkHead chunk;
            if (!Header(at, inEnd, "the \"hdrl\" list", chunk)) return false;
            const unsigned char* type = chunk.id == "LIST" && chunk.size >= 4 ? mFile.At(at + 8, 4) : nullptr;
            if (chunk.id == "avih") {
                // The first 40 bytes are enough here; the frame count is at byte 16 of the record.
                const unsigned char* h = chunk.size >= 40 ? mFile.At(at + 8, 40) : nullptr;
                if (h == nullptr) return Fault(at, "\"avih\" is shorter than a main header");
                mAvihFrames = Le32(h + 16);
                mAvihAt = at + 8 + 16;
            } else if (type != nullptr && std::memcmp(type, "strl", 4) == 0) {
                if (!Strl(at + 12, at + 8 + chunk.size)) return false;
            } else if (type != nullptr && std::memcmp(type, "odml", 4) == 0 && chunk.size >= 16) {
                // The list must hold its type (4 bytes), the header of "dmlh" (8) and the count
                // (4), hence the 16. "dmlh" is looked for only as the first chunk of the list.
                const unsigned char* d = mFile.At(at + 12, 12);
                if (d != nullptr && std::memcmp(d, "dmlh", 4) == 0 && Le32(d + 4) >= 4) {
                    mDmlhFrames = Le32(d + 8);
                    mDmlhAt = at + 20;
                    // A flag of its own, because a count of 0 is a value to be checked as well.
                    mHasDmlh = true;
                }
            }
            at = chunk.end;
        }
        return true;
    }

    // Collects one stream in a local object and appends it at the end, so that the order of the
    // "strl" lists gives the stream numbers. "strh" has to come before "strf": without a type the
    // format is passed over.
    bool Strl(std::uint64_t inAt, std::uint64_t inEnd) {
        Stream stream;
        for (std::uint64_t at = inAt; at < inEnd;) {
            ChunkHead chunk;
            if (!Header(at, inEnd, "a \"strl\" list", chunk)) return false;
            const std::uint32_t size = chunk.size;
            if (chunk.id == "strh") {
                const unsigned char* h = size >= 48 ? mFile.At(at + 8, 48) : nullptr;
                if (h == nullptr) return Fault(at, "\"strh\" is shorter than a stream header");
                stream.type = Text4(h);
                stream.length = Le32(h + 32);
                stream.sampleSize = Le32(h + 44);
                // The report describes the first video stream; later ones are still checked.
                if (stream.type == "vids" && !mReport.hasVideo) {
                    mReport.hasVideo = true;
                    mReport.videoCodec = Text4(h + 4);
                    mReport.scale = Le32(h + 20);
                    mReport.rate = Le32(h + 24);
                }
            } else if (chunk.id == "strf") {
                if (stream.type == "vids" && size >= 20 && mFile.At(at + 8, 20) != nullptr) {
                    const unsigned char* f = mFile.At(at + 8, 20);
                    mReport.width = Le32(f + 4);
                    mReport.height = Le32(f + 8);
                    const std::string compression = Text4(f + 16);
                    // The codec comes from the stream header's handler. Where that is four zero
                    // bytes, which Text4 spells out as compared here, the compression field of the
                    // format stands in.
                    if (mReport.videoCodec.empty() || mReport.videoCodec == "\\x00\\x00\\x00\\x00") mReport.videoCodec = compression;
                } else if (stream.type == "auds" && size >= 16 && mFile.At(at + 8, 16) != nullptr) {
                    const unsigned char* f = mFile.At(at + 8, 16);
                    // Kept for each audio stream, since the index durations and counts are
                    // computed from it; the report takes the first one's format.
                    stream.blockAlign = Le16(f + 12);
                    if (!mReport.hasAudio) AudioFormat(at + 8, size);
                }
            } else if (chunk.id == "indx") {
                const unsigned char* h = size >= 24 ? mFile.At(at + 8, 24) : nullptr;
                if (h == nullptr) return Fault(at, "\"indx\" is shorter than a super index header");
                // A super index has type 0 and four 32-bit words an entry. The size is computed in
                // 64 bits so that a huge count cannot wrap: 4 entries need 24 + 16 * 4 = 88 bytes.
                const std::uint32_t entries = Le32(h + 4);
                // Held against the chunk, which the walk held against the file, before anything is kept.
                if (h[3] != 0 || Le16(h) != 4 || 24 + 16ull * entries > size)
                    return Fault(at, "\"indx\" nEntriesInUse " + std::to_string(entries) + " does not fit the chunk");
                if (stream.superIndexAt != 0) return Fault(at, "a second \"indx\" in one \"strl\" list");
                stream.superIndexAt = at + 8 + 24;
                stream.superIndex.reserve(entries);
                for (std::uint32_t i = 0; i < entries; ++i) {
                    const unsigned char* e = mFile.At(stream.superIndexAt + 16ull * i, 16);
                    if (e == nullptr) return Fault(at, "\"indx\" runs past the end of the file");
                    stream.superIndex.push_back({Le64(e), Le32(e + 8), Le32(e + 12)});
                }
            }
            at = chunk.end;
        }
        mStreams.push_back(std::move(stream));
        return true;
    }

    // The chunks of "movi", and of the lists inside it ("rec " groups), whose chunks are the streams'
    // as well. A stack of list ends instead of recursion: a crafted file may nest lists as deep as its
    // length allows.
    bool Movi(std::uint64_t inAt, std::uint64_t inEnd) {
        struct Level {
            std::uint64_t end, next;  // of the list's chunks; where its parent goes on
        };
        // The bottom level is the "movi" list itself; popping it ends the loop.
        std::vector<Level> levels{{inEnd, inEnd}};
        std::uint64_t at = inAt;
        while (!levels.empty()) {
            // Several lists may end at the same place; each turn closes one of them before another
            // header is read.
            if (at >= levels.back().end) {
                at = levels.back().next;
                levels.pop_back();
                continue;
            }
            ChunkHead chunk;
            if (!Header(at, levels.back().end, levels.size() == 1 ? "its \"movi\" list" : "a list inside \"movi\"", chunk))
                return false;
            const int number = StreamNumber(chunk.word);
            // Ids such as "ix00" are standard indexes. They are collected for Indexes and do not
            // count as stream data.
            if (chunk.id.size() == 4 && chunk.id[0] == 'i' && chunk.id[1] == 'x') {
                mStdIndexes.push_back({at, chunk.size});
            } else if (chunk.id == "LIST" && chunk.size >= 4) {
                // The end leaves out the pad byte and next includes it. A nested list at 1000 of
                // 101 bytes ends at 1109, and its parent goes on at 1110. The walk continues at
                // 1012, behind the list's type.
                levels.push_back({at + 8 + chunk.size, chunk.end});
                at += 12;
                continue;
            } else if (number >= 0 && chunk.id.size() == 4) {
                // The number indexes mStreams: with two streams "01wb" is fine and "02wb" is
                // refused.
                if (static_cast<std::size_t>(number) >= mStreams.size())
                    return Fault(at, "chunk \"" + chunk.id + "\" of a stream the header does not describe");
                Stream& stream = mStreams[static_cast<std::size_t>(number)];
                ++stream.chunks;
                stream.bytes += chunk.size;
                // The walk only moves forward, so appending keeps the order that the binary search
                // in Lands needs.
                mAll.push_back({at, chunk.size, chunk.word});
            }
            at = chunk.end;
        }
        return true;
    }

    // Whether a stream chunk of inId and inSize has its header at inAt. The walk keeps mAll in file order.
    bool Lands(std::uint64_t inAt, std::uint32_t inId, std::uint32_t inSize) const {
        // Finds the first chunk at or behind inAt; it counts only if offset, id and size all
        // agree.
        const auto it = std::lower_bound(mAll.begin(), mAll.end(), inAt,
                                         [](const Chunk& inChunk, std::uint64_t inValue) { return inChunk.header < inValue; });
        return it != mAll.end() && it->header == inAt && it->id == inId && it->size == inSize;
    }

    // Four passes that build on each other: super index entries past the end of the file, the
    // standard indexes against the chunks, the super indexes against the standard ones, and "idx1"
    // against the chunks. The first pass comes before the others so that lost segments are
    // reported as a cut and not as damage.
    bool Indexes() {
        // A super index entry that names a place past the end: the file lost its last segments.
        for (std::size_t s = 0; s < mStreams.size(); ++s) {
            for (const Stream::SuperEntry& entry : mStreams[s].superIndex) {
                // Two comparisons instead of a sum, because offset plus size could wrap for a wild
                // offset.
                if (entry.offset >= mFile.Length() || entry.size > mFile.Length() - entry.offset)
                    return Cut("before the standard index at offset " + std::to_string(entry.offset) + " that stream " +
                               std::to_string(s) + "'s super index names");
            }
        }
        // Standard indexes, in file order: every entry names a chunk of its stream with the size it states.
        for (StdIndex& index : mStdIndexes) {
            const unsigned char* h = index.size >= 24 ? mFile.At(index.header + 8, 24) : nullptr;
            if (h == nullptr) return Fault(index.header, "a standard index shorter than its header");
            const std::uint32_t entries = Le32(h + 4);
            // A chunk index has type 1 and two 32-bit words an entry, behind a header of 24 bytes.
            if (Le16(h) != 2 || h[3] != 1 || 24 + 8ull * entries > index.size)
                return Fault(index.header, "standard index nEntriesInUse " + std::to_string(entries) + " does not fit the chunk");
            index.chunkId = Le32(h + 8);
            // Id, text and base are copied out now: reading the entries may move the window under
            // h.
            const std::string chunkId = Text4(h + 8);
            const std::uint64_t base = Le64(h + 12);
            const int number = StreamNumber(index.chunkId);
            const Stream* stream =
                number >= 0 && static_cast<std::size_t>(number) < mStreams.size() ? &mStreams[static_cast<std::size_t>(number)] : nullptr;
            std::uint64_t bytes = 0;
            for (std::uint32_t i = 0; i < entries; ++i) {
                const std::uint64_t at = index.header + 32 + 8ull * i;
                const unsigned char* e = mFile.At(at, 8);
                if (e == nullptr) return Fault(at, "a standard index entry past the end of the file");
                // Entries point at a chunk's data, 8 bytes behind its header. A base of 4096 and
                // an entry of 520 give 4616, so the header must be at 4608.
                const std::uint64_t data = base + Le32(e);
                // The top bit is a flag for frames that are not key frames and no part of the
                // size.
                const std::uint32_t size = Le32(e + 4) & 0x7FFFFFFFu;
                // Below 8 the subtraction would wrap round, so that is tested first.
                if (data < 8 || !Lands(data - 8, index.chunkId, size))
                    return Fault(at, "standard index entry " + std::to_string(i) + " names no \"" + chunkId + "\" chunk of " +
                                         std::to_string(size) + " bytes at " + std::to_string(data));
                bytes += size;
            }
            // Audio is measured in sample frames: 19200 bytes in blocks of 4 make 4800. For other
            // streams each entry counts as one.
            index.duration = stream != nullptr && stream->type == "auds" && stream->blockAlign != 0 ? bytes / stream->blockAlign
                                                                                                     : entries;
        }
        // Super indexes: every entry names a standard index of its own stream, once, and its duration holds.
        for (std::size_t s = 0; s < mStreams.size(); ++s) {
            const Stream& stream = mStreams[s];
            for (std::size_t i = 0; i < stream.superIndex.size(); ++i) {
                const Stream::SuperEntry& entry = stream.superIndex[i];
                const std::uint64_t at = stream.superIndexAt + 16 * i;
                const std::string which = "super index entry " + std::to_string(i) + " of stream " + std::to_string(s);
                const auto it = std::lower_bound(mStdIndexes.begin(), mStdIndexes.end(), entry.offset,
                                                 [](const StdIndex& inIndex, std::uint64_t inValue) { return inIndex.header < inValue; });
                // The super index counts the chunk header and the chunk size does not. An index of
                // 100 entries has a size of 24 + 8 * 100 = 824 and is named with 832.
                if (it == mStdIndexes.end() || it->header != entry.offset || std::uint64_t(entry.size) != it->size + 8ull)
                    return Fault(at, which + " names no standard index of " + std::to_string(entry.size) + " bytes at " +
                                         std::to_string(entry.offset));
                if (StreamNumber(it->chunkId) != static_cast<int>(s))
                    return Fault(at, which + " names the standard index at " + std::to_string(entry.offset) + ", which indexes \"" +
                                         Text4(it->chunkId) + "\" chunks");
                if (it->named)
                    return Fault(at, which + " names the standard index at " + std::to_string(entry.offset) +
                                         " that an earlier entry names");
                // Marks the index as taken, so that a second entry for it is caught by the test
                // above, from whichever stream it comes.
                it->named = true;
                if (it->duration != entry.duration)
                    return Fault(at + 12, which + " dwDuration " + std::to_string(entry.duration) + ", its index holds " +
                                              std::to_string(it->duration));
            }
        }
        // The legacy index: offsets from the file's start, or from the "movi" list type as other writers
        // store them; the first entry tells which.
        if (mIdx1 != 0) {
            // A remainder of less than 16 bytes is ignored.
            const std::uint32_t entries = mIdx1Size / 16;
            std::uint64_t base = 0;
            for (std::uint32_t i = 0; i < entries; ++i) {
                const std::uint64_t at = mIdx1 + 8 + 16ull * i;
                const unsigned char* e = mFile.At(at, 16);
                if (e == nullptr) return Fault(at, "an \"idx1\" entry past the end of the file");
                const std::uint32_t id = Le32(e);
                if (Text4(e).compare(2, 2, "ix") == 0 || StreamNumber(id) < 0) continue;  // "rec " lists and the like
                if (i == 0 && !Lands(Le32(e + 8), id, Le32(e + 12))) base = mFirstMovi;
                // With "movi" at 2040 and a first entry of 4, no chunk lies at 4, so the base
                // becomes 2040 and the chunk is looked for at 2044. The base then stays the same
                // for the entries that follow.
                if (!Lands(base + Le32(e + 8), id, Le32(e + 12)))
                    return Fault(at, "\"idx1\" entry " + std::to_string(i) + " names no \"" + Text4(e) + "\" chunk of " +
                                         std::to_string(Le32(e + 12)) + " bytes");
            }
        }
        return true;
    }

    // The first video stream's frames and the first audio stream's sample frames, as far as the walk got.
    void Tally() {
        bool video = false, audio = false;
        for (const Stream& stream : mStreams) {
            if (stream.type == "vids" && !video) {
                video = true;
                mReport.videoFrames = stream.chunks;
            }
            if (stream.type == "auds" && !audio) {
                audio = true;
                // Whole sample frames only; a block size of 0 gives 0 instead of a division by
                // zero.
                mReport.audioSamples = stream.blockAlign != 0 ? stream.bytes / stream.blockAlign : 0;
            }
        }
    }

    bool Counts() {
        // Comes first because the "dmlh" check below compares with the report's frame count.
        Tally();
        const Stream* video = nullptr;
        for (std::size_t s = 0; s < mStreams.size(); ++s) {
            const Stream& stream = mStreams[s];
            if (stream.type == "vids" && video == nullptr) video = &stream;
            // Reported at offset 0, since the position of the stream header is not kept.
            if (stream.type == "vids" && stream.length != stream.chunks)
                return Fault(0, "stream " + std::to_string(s) + " header dwLength " + std::to_string(stream.length) +
                                    ", the file holds " + std::to_string(stream.chunks) + " frames");
            // A sample size of 0 marks audio whose length is not counted in fixed blocks, so such
            // a stream is not held against its bytes.
            if (stream.type == "auds" && stream.sampleSize != 0 && stream.blockAlign != 0 &&
                stream.length != stream.bytes / stream.blockAlign)
                return Fault(0, "stream " + std::to_string(s) + " header dwLength " + std::to_string(stream.length) +
                                    ", the file holds " + std::to_string(stream.bytes / stream.blockAlign) + " sample frames");
        }
        // The main header counts the frames of the whole file, or, as other writers of several segments
        // leave it, those of the first segment; "dmlh" counts them all.
        if (video != nullptr && mAvihAt != 0 && mAvihFrames != video->chunks &&
            !(mReport.segments > 1 && mAvihFrames == video->firstSegmentChunks))
            return Fault(mAvihAt, "\"avih\" dwTotalFrames " + std::to_string(mAvihFrames) + ", the file holds " +
                                      std::to_string(video->chunks) + " frames" +
                                      (mReport.segments > 1 ? " (" + std::to_string(video->firstSegmentChunks) +
                                                                  " in its first segment)"
                                                            : std::string()));
        if (mHasDmlh && mDmlhFrames != mReport.videoFrames)
            return Fault(mDmlhAt, "\"dmlh\" dwTotalFrames " + std::to_string(mDmlhFrames) + ", the file holds " +
                                      std::to_string(mReport.videoFrames) + " frames");
        return true;
    }

    File& mFile;
    FileReport& mReport;
    std::vector<Stream> mStreams;
    std::vector<Chunk> mAll;  // every stream chunk, in file order
    std::vector<StdIndex> mStdIndexes;  // in file order
    bool mCutFile = false;  // the last RIFF segment's size runs past the end of the file
    std::uint64_t mFirstMovi = 0;  // the first "movi" list type
    // Offset of the "idx1" chunk header; 0 when there is none.
    std::uint64_t mIdx1 = 0;
    std::uint32_t mIdx1Size = 0;
    std::uint32_t mAvihFrames = 0;
    std::uint64_t mAvihAt = 0;
    bool mHasDmlh = false;
    std::uint32_t mDmlhFrames = 0;
    std::uint64_t mDmlhAt = 0;
};

}  // namespace

// A file that cannot be opened, or is not a regular one, gives the report back as it was
// constructed. Otherwise the Checker fills it, and the file is closed on return.
FileReport CheckFile(const std::string& inPath) {
    FileReport report;
    File file(inPath);
    if (!file.Open()) return report;
    Checker(file, report).Run();
    return report;
}

std::string JsonString(const std::string& inText) {
    std::string out = "\"";
    for (const char c : inText) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\u%04x", c);
            out += hex;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

namespace {

// Video and audio are joined by "; " only when both are present; with neither the text is empty.
std::string Streams(const FileReport& inReport) {
    std::string text;
    if (inReport.hasVideo)
        text += "video " + inReport.videoCodec + " " + std::to_string(inReport.width) + "x" + std::to_string(inReport.height) +
                " at " + std::to_string(inReport.rate) + "/" + std::to_string(inReport.scale) + ": " +
                std::to_string(inReport.videoFrames) + " frames";
    if (inReport.hasAudio) {
        if (!text.empty()) text += "; ";
        text += "audio " + std::to_string(inReport.channels) + " channels, " + std::to_string(inReport.sampleRate) + " Hz, " +
                std::to_string(inReport.bitsPerSample) + "-bit " + (inReport.isFloat ? "float" : "integer") + ": " +
                std::to_string(inReport.audioSamples) + " sample frames";
    }
    return text;
}

// What of the streams lies whole inside a file cut short.
std::string Survivors(const FileReport& inReport) {
    std::string text;
    if (inReport.hasVideo) text = std::to_string(inReport.videoFrames) + " frames";
    if (inReport.hasAudio)
        text += (text.empty() ? "" : " and ") + std::to_string(inReport.audioSamples) + " audio sample frames";
    return text.empty() ? "no stream's data lies whole inside it" : text + " lie whole inside it";
}

// The words of the JSON output, which differ from the enumerators: kCut is "truncated", while
// "cut" stands for kNoHeader. There is no default case, so compilers that check enum switches can
// point out a state added later.
const char* StateName(FileReport::State inState) {
    switch (inState) {
        case FileReport::State::kWhole: return "whole";
        case FileReport::State::kDamaged: return "damaged";
        case FileReport::State::kCut: return "truncated";
        case FileReport::State::kNoHeader: return "cut";
        case FileReport::State::kNotRiff: return "not-avi";
        case FileReport::State::kUnreadable: break;
    }
    return "unreadable";
}

}  // namespace

// One line for people, ending in a newline. inRepairLine is used for kNoHeader only and may be
// empty.
std::string DescribeReport(const std::string& inPath, const FileReport& inReport, const std::string& inRepairLine) {
    switch (inReport.state) {
        case FileReport::State::kWhole:
            return inPath + ": whole " + inReport.format + " file, " + std::to_string(inReport.segments) + " segment" +
                   (inReport.segments == 1 ? "" : "s") + "; " + Streams(inReport) +
                   (inReport.format == "AVI"
                        ? "; every size field, standard index, idx1 and super index entry lands on its chunk and the "
                          "header counts agree"
                        : "") +
                   "\n";
        case FileReport::State::kDamaged:
            return inPath + ": damaged " + inReport.format + " file: " + inReport.fault + "\n";
        case FileReport::State::kCut:
            return inPath + ": cut short " + inReport.format + " file, its header there and its end missing: " +
                   inReport.fault + "; " + Survivors(inReport) + "\n";
        case FileReport::State::kNoHeader:
            return inPath + ": cut short before its header was written" + (inRepairLine.empty() ? "" : "; " + inRepairLine) +
                   "\n";
        case FileReport::State::kNotRiff: return inPath + ": not a RIFF AVI or WAVE file\n";
        case FileReport::State::kUnreadable: break;
    }
    return inPath + ": cannot be opened as a regular file\n";
}

// One JSON object on a line of its own. Texts go through JsonString, but inRepairJson is inserted
// as it stands and so must already be valid JSON. Empty format, fault and repair values leave
// their keys out.
std::string ReportJson(const std::string& inPath, const FileReport& inReport, const std::string& inRepairJson) {
    std::string json = "{\"file\":" + JsonString(inPath) + ",\"state\":\"" + StateName(inReport.state) + "\"";
    if (!inReport.format.empty()) json += ",\"format\":" + JsonString(inReport.format);
    if (!inReport.fault.empty()) json += ",\"fault\":" + JsonString(inReport.fault);
    // Of a file cut short, what lies whole inside it.
    if (inReport.state == FileReport::State::kWhole || inReport.state == FileReport::State::kDamaged ||
        inReport.state == FileReport::State::kCut) {
        // For the other states the stream data was not read, so these keys are absent and not
        // zero.
        json += ",\"segments\":" + std::to_string(inReport.segments);
        if (inReport.hasVideo)
            json += ",\"video\":{\"codec\":" + JsonString(inReport.videoCodec) + ",\"width\":" + std::to_string(inReport.width) +
                    ",\"height\":" + std::to_string(inReport.height) + ",\"rate\":" + std::to_string(inReport.rate) +
                    ",\"scale\":" + std::to_string(inReport.scale) + ",\"frames\":" + std::to_string(inReport.videoFrames) + "}";
        if (inReport.hasAudio)
            json += ",\"audio\":{\"channels\":" + std::to_string(inReport.channels) + ",\"sampleRate\":" +
                    std::to_string(inReport.sampleRate) + ",\"bits\":" + std::to_string(inReport.bitsPerSample) +
                    ",\"float\":" + (inReport.isFloat ? "true" : "false") + ",\"sampleFrames\":" +
                    std::to_string(inReport.audioSamples) + "}";
    }
    if (!inRepairJson.empty()) json += ",\"repair\":" + inRepairJson;
    return json + "}\n";
}

}  // namespace aviwrite
