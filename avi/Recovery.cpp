// Crash recovery: finds the recovery record, checks it as Init checks a description, walks the data
// region forward in large reads, and hands what reached the disk to the writer, whose Close finishes
// the file. The file is untrusted: every field is checked against the file before it is used.
#include "avi/Recovery.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "Kiln/DiskUtils.h"
#include "Src/AVIWriter.h"
#include "avi/AlignedBuffer.h"
#include "avi/HeaderRegion.h"
#include "avi/Layout.h"
#include "avi/RecoveryRecord.h"
#include "avi/Resume.h"
#include "avi/Riff.h"
#include "platform/FileApi.h"
#include "platform/PathUnits.h"

namespace AVIWriter {
namespace {

constexpr std::uint32_t kWindowBytes = 1u << 20;
// No segment the writer makes is larger: its RIFF and "movi" sizes stay well inside 32 bits.
constexpr std::uint64_t kLargestSegment = 0x7F000000u;

std::uint32_t Load32(const unsigned char* inBytes) {
    return inBytes[0] | inBytes[1] << 8 | inBytes[2] << 16 | static_cast<std::uint32_t>(inBytes[3]) << 24;
}

// An ordinary read handle over the file being repaired, read forward through one window.
class Reader {
public:
    explicit Reader(const WCHAR* inPath)
        : mFile(CreateFileW(inPath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                            nullptr)) {
        LARGE_INTEGER size;
        if (mFile != INVALID_HANDLE_VALUE && GetFileSizeEx(mFile, &size) != 0) mLength = static_cast<std::uint64_t>(size.QuadPart);
        else Close();
    }
    ~Reader() { Close(); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    bool IsOpen() const { return mFile != INVALID_HANDLE_VALUE; }
    std::uint64_t Length() const { return mLength; }
    bool Failed() const { return mFailed; }

    // Bytes read at inOffset, fewer at the end of the file; 0 on a failure.
    std::uint32_t Read(std::uint64_t inOffset, void* outData, std::uint32_t inCount) {
        LARGE_INTEGER position;
        position.QuadPart = static_cast<std::int64_t>(inOffset);
        std::uint32_t done = 0;
        if (SetFilePointerEx(mFile, position, nullptr, FILE_BEGIN) == 0) return 0;
        while (done < inCount) {
            DWORD read = 0;
            if (ReadFile(mFile, static_cast<unsigned char*>(outData) + done, inCount - done, &read, nullptr) == 0) {
                mFailed = true;
                return done;
            }
            if (read == 0) break;
            done += read;
        }
        return done;
    }

    // inCount (at most 64) bytes at inOffset, or null when the file ends before them.
    const unsigned char* Bytes(std::uint64_t inOffset, std::uint32_t inCount) {
        if (inOffset + inCount > mLength) return nullptr;
        if (inOffset < mWindowStart || inOffset + inCount > mWindowStart + mWindow.size()) {
            mWindow.resize(kWindowBytes);
            const std::uint32_t got = Read(inOffset, mWindow.data(), kWindowBytes);
            mWindow.resize(got);
            mWindowStart = inOffset;
            if (got < inCount) return nullptr;
        }
        return mWindow.data() + (inOffset - mWindowStart);
    }

    // True when the inCount bytes at inOffset lie in the file and equal inExpected (null: all zero).
    bool Holds(std::uint64_t inOffset, const unsigned char* inExpected, std::uint64_t inCount) {
        if (inOffset + inCount > mLength) return false;
        for (std::uint64_t done = 0; done < inCount;) {
            const auto piece = static_cast<std::uint32_t>(std::min<std::uint64_t>(64, inCount - done));
            const unsigned char* bytes = Bytes(inOffset + done, piece);
            if (bytes == nullptr) return false;
            for (std::uint32_t i = 0; i < piece; ++i) {
                if (bytes[i] != (inExpected != nullptr ? inExpected[done + i] : 0)) return false;
            }
            done += piece;
        }
        return true;
    }

    void Close() {
        if (mFile != INVALID_HANDLE_VALUE) CloseHandle(mFile);
        mFile = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE mFile;
    std::uint64_t mLength = 0;
    bool mFailed = false;
    std::vector<unsigned char> mWindow;
    std::uint64_t mWindowStart = 0;
};

// Walks the data region unit by unit, as the writer lays it out, and keeps every chunk whose unit is
// known to have reached the disk.
class Walk {
public:
    Walk(Reader& ioFile, const StreamDescription& inRecord)
        : mFile(ioFile), mRecord(inRecord), mAlignment(inRecord.alignment), mBlock(inRecord.diskBlockSize),
          mLength(ioFile.Length()), mFrameBytes(inRecord.channels * inRecord.bytesPerSample) {}

    // False when the first block's "movi" list header is on disk and is not the writer's.
    bool Run() {
        const std::uint64_t firstSlot = mRecord.headerReserve + mAlignment - 8;
        if (mLength >= firstSlot) {
            const unsigned char* list = mFile.Bytes(firstSlot - 12, 12);
            if (list == nullptr || Load32(list) != fourcc::kLIST || Load32(list + 8) != fourcc::kMovi) return false;
        }
        mSegments.emplace_back();
        mSegments.back().moviFourCC = firstSlot - 4;
        mSegments.back().dataEnd = firstSlot;
        std::uint64_t slot = firstSlot;
        while (true) {
            const std::uint64_t indexes = WalkData(slot);
            if (indexes == 0) break;
            slot = WalkIndexes(indexes);
            if (slot == 0) break;
        }
        return true;
    }

    std::vector<FoundSegment>& Segments() { return mSegments; }

private:
    enum class Tail { kNext, kEnd, kDrop };

    // Stream chunks from the header slot inSlot on. The aligned offset of the segment's indexes when its
    // data ended as the writer ends it (an empty "JUNK" in a slot), else 0.
    std::uint64_t WalkData(std::uint64_t inSlot) {
        FoundSegment& segment = mSegments.back();
        for (std::uint64_t slot = inSlot;;) {
            const unsigned char* header = mFile.Bytes(slot, 8);
            if (header == nullptr) return 0;
            const std::uint32_t id = Load32(header);
            const std::uint32_t size = Load32(header + 4);
            if (id == fourcc::kJUNK && size == 0) return slot + 8;
            const bool video = id == fourcc::kVideoChunk;
            if (!video && !(id == fourcc::kAudioChunk && mRecord.hasAudio)) return 0;
            if (!video && (size == 0 || size % mFrameBytes != 0 || size > mRecord.audioChunkBytes)) return 0;
            const std::uint64_t data = slot + 8;
            const std::uint64_t dataEnd = data + size + (size & 1u);
            if (dataEnd > mLength) return 0;
            // The writer's pad byte behind odd data is a zero.
            if ((size & 1u) != 0 && *mFile.Bytes(dataEnd - 1, 1) != 0) return 0;
            std::uint64_t next = 0;
            const Tail tail = video ? VideoTail(dataEnd, next) : AudioTail(dataEnd, next);
            if (tail == Tail::kDrop) return 0;
            // A chunk the writer would have put into a new segment is not the writer's.
            const std::uint64_t chunks = segment.video.size() + segment.audio.size() + 1;
            if (std::max(next, dataEnd) + 8 - segment.start + 24 * chunks + 3 * std::uint64_t(mAlignment) > kLargestSegment)
                return 0;
            (video ? segment.video : segment.audio).push_back({data, size});
            segment.dataEnd = dataEnd;
            if (tail == Tail::kEnd) return 0;
            slot = next;
        }
    }

    // Behind a frame: one "JUNK" up to the slot of the next header, the last 8 bytes of its buffer.
    Tail VideoTail(std::uint64_t inDataEnd, std::uint64_t& outSlot) {
        std::uint64_t at = inDataEnd;
        while ((at + 8) % mAlignment != 0) {
            const unsigned char* filler = mFile.Bytes(at, 8);
            if (filler == nullptr) return CutAt(at, 0, inDataEnd);
            const std::uint32_t size = Load32(filler + 4);
            // The writer's fillers are of even sizes.
            if (Load32(filler) != fourcc::kJUNK || (size & 1u) != 0) return Tail::kDrop;
            at += 8 + size;
        }
        return Slot(at, inDataEnd, outSlot);
    }

    // Behind audio: fillers up to a unit boundary, then the trailing block, whose end holds the slot.
    Tail AudioTail(std::uint64_t inDataEnd, std::uint64_t& outSlot) {
        std::uint64_t at = inDataEnd;
        while (at % mAlignment != 0) {
            const unsigned char* filler = mFile.Bytes(at, 8);
            // A unit whose blocks before its trailing block are missing was never whole.
            if (filler == nullptr || Load32(filler) != fourcc::kJUNK || (Load32(filler + 4) & 1u) != 0)
                return Tail::kDrop;
            at += 8 + Load32(filler + 4);
        }
        const std::uint64_t unitEnd = at + mAlignment;
        const unsigned char* trailing = mFile.Bytes(at, 8);
        if (trailing == nullptr) return CutAt(at, unitEnd, inDataEnd);
        if (Load32(trailing) != fourcc::kJUNK || Load32(trailing + 4) != mAlignment - 16)
            return Foreign(at, unitEnd, inDataEnd);
        return Slot(unitEnd - 8, inDataEnd, outSlot);
    }

    // The last 8 bytes of a unit: the next chunk's header, or the empty "JUNK" that ends the data.
    Tail Slot(std::uint64_t inSlot, std::uint64_t inDataEnd, std::uint64_t& outSlot) {
        const unsigned char* header = mFile.Bytes(inSlot, 8);
        if (header == nullptr) return CutAt(inSlot, inSlot + 8, inDataEnd);
        const std::uint32_t id = Load32(header);
        if (id == fourcc::kVideoChunk || (id == fourcc::kAudioChunk && mRecord.hasAudio) ||
            (id == fourcc::kJUNK && Load32(header + 4) == 0)) {
            outSlot = inSlot;
            return Tail::kNext;
        }
        return Foreign(inSlot, inSlot + 8, inDataEnd);
    }

    // The file ends inside the 8 bytes at inAt of a unit ending at inUnitEnd (0: not known yet). Only
    // the last block of a unit is ever missing from a unit that was placed: the one held back for the
    // next header. A file that ends inside a block, or before the last block, ends in a refused unit.
    Tail CutAt(std::uint64_t inAt, std::uint64_t inUnitEnd, std::uint64_t inDataEnd) const {
        const std::uint64_t unitEnd = mLength + mBlock;
        const bool placed = mLength % mBlock == 0 && unitEnd % mAlignment == 0 && inAt + 8 > mLength &&
                            (inUnitEnd == 0 ? unitEnd >= inAt + 16 : inUnitEnd == unitEnd) && inDataEnd <= mLength;
        return placed ? Tail::kEnd : Tail::kDrop;
    }

    // Bytes at inAt are not what the unit ending at inUnitEnd holds there: its last block never reached
    // the disk, and what lies there is left from an earlier, refused write. The chunk is whole only when
    // its data ends before that block.
    Tail Foreign(std::uint64_t inAt, std::uint64_t inUnitEnd, std::uint64_t inDataEnd) const {
        const std::uint64_t lastBlock = inUnitEnd - mBlock;
        return inAt + 8 > lastBlock && inDataEnd <= lastBlock ? Tail::kEnd : Tail::kDrop;
    }

    // The segment's standard indexes from inAt (a zeroed place counts, as the writer keeps one after a
    // failed write), the legacy index of the first segment, and the start block of the next segment.
    // The next segment's first header slot, or 0 where the walk ends.
    std::uint64_t WalkIndexes(std::uint64_t inAt) {
        FoundSegment& segment = mSegments.back();
        std::uint64_t at = inAt;
        if (!IndexAt(at, fourcc::kIx00, fourcc::kVideoChunk, segment.video, segment.videoIndex, segment.videoIndexZeroed))
            return 0;
        if (mRecord.hasAudio &&
            !IndexAt(at, fourcc::kIx01, fourcc::kAudioChunk, segment.audio, segment.audioIndex, segment.audioIndexZeroed))
            return 0;
        segment.indexEnd = at;
        if (mSegments.size() == 1) {
            // A legacy index that failed to reach the disk is simply not there.
            const unsigned char* header = mFile.Bytes(at, 8);
            if (header != nullptr && Load32(header) == fourcc::kIdx1) {
                const std::size_t count = segment.video.size() + segment.audio.size();
                if (Load32(header + 4) != 16 * count || !LegacyIndexHolds(at + 8)) return 0;
                at += LegacyIndexBytes(count, mAlignment);
            }
        }
        // The next segment's start block, whole up to its "movi" list header, and a header region that
        // can index one more segment.
        const unsigned char* riff = mFile.Bytes(at, 12);
        if (riff == nullptr || Load32(riff) != fourcc::kRIFF || Load32(riff + 8) != fourcc::kAVIX) return 0;
        const unsigned char* junk = mFile.Bytes(at + 12, 8);
        if (junk == nullptr || Load32(junk) != fourcc::kJUNK || Load32(junk + 4) != mAlignment - 40) return 0;
        const unsigned char* list = mFile.Bytes(at + mAlignment - 20, 12);
        if (list == nullptr || Load32(list) != fourcc::kLIST || Load32(list + 8) != fourcc::kMovi) return 0;
        const std::uint64_t entries = mSegments.size() + 1;
        if (HeaderContentBytes(entries, mRecord.hasAudio, entries, mAlignment) > mRecord.headerReserve) return 0;
        mSegments.emplace_back();
        FoundSegment& next = mSegments.back();
        next.start = at;
        next.moviFourCC = at + mAlignment - 12;
        next.dataEnd = at + mAlignment - 8;
        return next.dataEnd;
    }

    // One standard index unit at ioAt: the chunk the writer would lay out for inEntries, or zeros.
    bool IndexAt(std::uint64_t& ioAt, std::uint32_t inIndexId, std::uint32_t inChunkId,
                 const std::vector<IndexEntry>& inEntries, std::uint64_t& outPlace, bool& outZeroed) {
        const std::uint32_t unit = StdIndexBytes(inEntries.size(), mAlignment);
        if (ioAt + unit > mLength) return false;
        const std::uint32_t chunk = StdIndexChunkBytes(inEntries.size());
        std::vector<unsigned char> expected(unit);
        if (!LayOutStdIndex(expected.data(), unit, inIndexId, inChunkId, mSegments.back().start, inEntries) ||
            !(mFile.Holds(ioAt, expected.data(), chunk) || (outZeroed = mFile.Holds(ioAt, nullptr, unit))))
            return false;
        outPlace = ioAt;
        ioAt += unit;
        return true;
    }

    // The legacy index's entries name the chunks found, in the order the writer lists them.
    bool LegacyIndexHolds(std::uint64_t inAt) {
        const FoundSegment& segment = mSegments.back();
        std::uint64_t at = inAt;
        for (const auto& [list, id] : {std::pair{&segment.video, fourcc::kVideoChunk},
                                       std::pair{&segment.audio, fourcc::kAudioChunk}}) {
            for (const IndexEntry& entry : *list) {
                const unsigned char* bytes = mFile.Bytes(at, 16);
                // The flags are left out: versions of the writer differ in them.
                if (bytes == nullptr || Load32(bytes) != id || Load32(bytes + 8) != entry.offset - 8 - segment.start ||
                    Load32(bytes + 12) != entry.size)
                    return false;
                at += 16;
            }
        }
        return true;
    }

    Reader& mFile;
    const StreamDescription& mRecord;
    const std::uint64_t mAlignment;
    const std::uint64_t mBlock;
    const std::uint64_t mLength;
    const std::uint32_t mFrameBytes;
    std::vector<FoundSegment> mSegments;
};

// True when the file's first inCount bytes (at least one) are all zero.
bool IsZeroUpTo(Reader& ioFile, std::uint64_t inCount) {
    return inCount != 0 && ioFile.Holds(0, nullptr, inCount);
}

// The record and the header reserve it was found at.
RepairStatus FindRecord(Reader& ioFile, StreamDescription& outRecord, std::uint32_t& outReserve) {
    unsigned char head[12] = {};
    if (ioFile.Read(0, head, sizeof head) == sizeof head && Load32(head) == fourcc::kRIFF &&
        Load32(head + 8) == fourcc::kAVI)
        return RepairStatus::kAlreadyComplete;
    // The record sits behind the first block's "JUNK" header at the header reserve of its alignment.
    RepairStatus result = RepairStatus::kNoRecord;
    for (std::uint64_t alignment = 512; alignment <= (1ull << 31); alignment *= 2) {
        const std::uint32_t reserve = HeaderReserveFor(static_cast<std::uint32_t>(alignment));
        if (reserve >= ioFile.Length()) break;
        unsigned char bytes[8 + kRecoveryRecordBytes] = {};
        const std::uint32_t read = ioFile.Read(reserve, bytes, sizeof bytes);
        if (read < 8 || Load32(bytes) != fourcc::kJUNK || Load32(bytes + 4) != alignment - 28) {
            // A file that ends before any first block could begin, with the zeros Init reserves the
            // header region with, is a recording cut inside its first block.
            if (alignment == 512 && read < 8 && IsZeroUpTo(ioFile, std::min<std::uint64_t>(ioFile.Length(), reserve)))
                result = RepairStatus::kTruncatedFirstBlock;
            continue;
        }
        switch (ReadRecoveryRecord(bytes + 8, read - 8, outRecord)) {
            case RecordState::kValid: outReserve = reserve; return RepairStatus::kRepaired;
            case RecordState::kTruncated: return RepairStatus::kTruncatedFirstBlock;
            case RecordState::kDamaged: return RepairStatus::kDamagedRecord;
            case RecordState::kNewer: return RepairStatus::kNewerRecord;
            case RecordState::kMissing: break;
        }
    }
    if (result == RepairStatus::kNoRecord && IsZeroUpTo(ioFile, ioFile.Length()) &&
        ioFile.Length() <= HeaderReserveFor(512))
        result = RepairStatus::kTruncatedFirstBlock;
    return result;
}

}  // namespace

struct Recovery {
    static RepairResult Repair(const quillon::UTF16String& inPath, bool inDryRun);
};

RepairResult Recovery::Repair(const quillon::UTF16String& inPath, bool inDryRun) {
    RepairResult result;
    const WCHAR* path = PathUnits(inPath);
    if (path == nullptr) return result;
    Reader file(path);
    if (!file.IsOpen()) return result;
    StreamDescription record;
    std::uint32_t foundAt = 0;
    result.status = FindRecord(file, record, foundAt);
    if (result.status != RepairStatus::kRepaired) return result;

    // The record is taken only when Init would have taken its fields, on the volume the file is on now.
    std::uint32_t volumeBlock = 0;
    if (Kiln::DiskUtils::GetEfficientDiskBufferSizeFromPath(inPath, volumeBlock) < 0) {
        result.status = RepairStatus::kCannotOpen;
        return result;
    }
    result.recordFault = CheckDescription(record, volumeBlock);
    // A record elsewhere than at the reserve it states was not written there by Init.
    if (result.recordFault == DescriptionFault::kNone && record.headerReserve != foundAt)
        result.recordFault = DescriptionFault::kHeaderReserve;
    if (result.recordFault != DescriptionFault::kNone) {
        result.status = RepairStatus::kUnsuitableRecord;
        return result;
    }

    Walk walk(file, record);
    if (!walk.Run()) {
        result.status = RepairStatus::kDamagedFirstBlock;
        return result;
    }
    std::vector<FoundSegment>& segments = walk.Segments();
    const FoundSegment& last = segments.back();
    // Writes go in blocks the volume takes now, which may be larger than those the file was written in.
    StreamDescription resumed = record;
    resumed.diskBlockSize = std::max(record.diskBlockSize, volumeBlock);
    const std::uint64_t block = resumed.diskBlockSize;
    const std::uint64_t alignment = record.alignment;
    // Behind the last whole chunk: an empty "JUNK" (8 bytes) or whole chunks up to the next unit.
    const std::uint64_t from = last.dataEnd;
    std::uint64_t to = RoundUp(from + 8, alignment);
    if (to - from != 8 && to - from < 16) to += alignment;
    const std::uint64_t blockStart = from / block * block;

    RepairSummary& summary = result.summary;
    summary.segments = static_cast<std::uint32_t>(segments.size());
    summary.originalLength = file.Length();
    summary.keptBytes = from;
    summary.discardedBytes = file.Length() > from ? file.Length() - from : 0;
    for (const FoundSegment& segment : segments) {
        summary.videoFrames += segment.video.size();
        summary.audioChunks += segment.audio.size();
        for (const IndexEntry& entry : segment.audio) summary.audioSampleFrames += entry.size / (record.channels * record.bytesPerSample);
    }

    // The tail of the last unit: the kept bytes of its block, then the fillers.
    AlignedBuffer tail(static_cast<std::uint32_t>(to - blockStart), resumed.diskBlockSize);
    if (!tail.Valid()) {
        result.status = RepairStatus::kWriteFailed;
        return result;
    }
    const auto kept = static_cast<std::uint32_t>(from - blockStart);
    if (segments.size() == 1 && last.video.empty() && last.audio.empty()) {
        // Nothing was written behind the first block, whose held tail may never have reached the disk.
        AlignedBuffer first(record.alignment, resumed.diskBlockSize);
        if (!first.Valid() || !LayOutFirstBlock(first.Start(), record.alignment, record)) {
            result.status = RepairStatus::kWriteFailed;
            return result;
        }
        std::memcpy(tail.Start(), first.Start() + (blockStart - record.headerReserve), kept);
    } else if (file.Read(blockStart, tail.Start(), kept) != kept || file.Failed()) {
        result.status = RepairStatus::kCannotOpen;
        return result;
    }
    file.Close();
    JunkFiller(tail.Start(), kept, static_cast<std::uint32_t>(to - blockStart));

    // The dry run stops here, after the last check: that the file can be written as repair writes it.
    HANDLE output = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_NO_BUFFERING, nullptr);
    if (output == INVALID_HANDLE_VALUE) {
        result.status = RepairStatus::kCannotWrite;  // the summary says what a writable copy would keep
        return result;
    }
    if (inDryRun) {
        CloseHandle(output);
        result.status = RepairStatus::kWouldRepair;
        return result;
    }

    AVIWriter writer;
    ResumePoint point;
    point.path = inPath;
    point.file = output;
    point.description = resumed;
    point.segments = std::move(segments);
    point.tailStart = blockStart;
    point.tail = tail.Start();
    point.tailBytes = static_cast<std::uint32_t>(to - blockStart);
    // A writer whose tail did not land is not closed: its Close would finish the segment over the
    // kept bytes of the tail's block. Dropping it only closes the handle.
    if (writer.Resume(point) == 0) {
        result.status = RepairStatus::kWriteFailed;
        return result;
    }
    // Close cuts the file behind the finished segment: a partly written chunk and stale indexes go.
    const int closed = writer.Close();
    summary.repairedLength = writer.mFileEnd;
    result.status = closed >= 0 ? RepairStatus::kRepaired : RepairStatus::kWriteFailed;
    return result;
}

RepairResult RepairRecording(const quillon::UTF16String& inPath, bool inDryRun) {
    return Recovery::Repair(inPath, inDryRun);
}

}  // namespace AVIWriter
