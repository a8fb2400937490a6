// Crash recovery: finds the recovery record and the host's properties at the end of the header
// reserve, checks the record as Init checks a description, walks the data region forward in large
// reads, and hands what reached the disk to the writer, whose Close finishes the file. The file is
// untrusted: every field is checked against the file before it is used.
#include "avi/Recovery.h"

#include <algorithm>
#include <cstring>
#include <tuple>
#include <utility>
#include <vector>

#include "Kiln/DiskUtils.h"
#include "avi/Recorder.h"
#include "avi/AlignedBuffer.h"
#include "avi/Crc32c.h"
#include "avi/HeaderRegion.h"
#include "avi/Layout.h"
#include "avi/FileSource.h"
#include "avi/ReadWindow.h"
#include "avi/RecoveryRecord.h"
#include "avi/Resume.h"
#include "avi/Riff.h"
#include "avi/Segments.h"
#include "platform/FileApi.h"
#include "platform/PathUnits.h"
#include "platform/Sink.h"

namespace AVIWriter {
namespace {

// The CRC-32C of inSize bytes at inAt, read forward through the window; false when they cannot be read.
bool ChecksumOf(ReadWindow& ioFile, std::uint64_t inAt, std::uint32_t inSize, std::uint32_t& outCrc) {
    outCrc = 0;
    for (std::uint32_t done = 0; done < inSize;) {
        const std::uint32_t piece = std::min<std::uint32_t>(inSize - done, ReadWindow::kBytes);
        const unsigned char* bytes = ioFile.At(inAt + done, piece);
        if (bytes == nullptr) return false;
        outCrc = Crc32c(bytes, piece, outCrc);
        done += piece;
    }
    return true;
}

// Walks the data region unit by unit, as the writer lays it out, and keeps every chunk whose unit is
// known to have reached the disk.
class Walk {
public:
    // inPropertyBytes: what the host's properties take in the header, which the writer kept room for.
    Walk(ReadWindow& ioFile, const StreamDescription& inRecord, std::uint64_t inPropertyBytes)
        : mFile(ioFile), mRecord(inRecord), mAlignment(inRecord.alignment), mBlock(inRecord.diskBlockSize),
          mLength(ioFile.Length()), mFrameBytes(inRecord.channels * inRecord.bytesPerSample),
          mPropertyBytes(inPropertyBytes) {}

    // False when the first block's "movi" list header is on disk and is not the writer's.
    bool Run() {
        const std::uint64_t firstSlot = mRecord.headerReserve + mAlignment - 8;
        if (mLength >= firstSlot) {
            const unsigned char* list = mFile.At(firstSlot - 12, 12);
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
    // The chunk whose checksum did not hold, where the walk ended: the offset of its header (0: none).
    std::pair<std::uint64_t, std::uint32_t> Torn() const { return mTorn; }

private:
    enum class Tail { kNext, kEnd, kDrop };

    // Stream chunks from the header slot inSlot on. The aligned offset of the segment's indexes when its
    // data ended as the writer ends it (an empty "JUNK" in a slot), else 0.
    std::uint64_t WalkData(std::uint64_t inSlot) {
        FoundSegment& segment = mSegments.back();
        for (std::uint64_t slot = inSlot;;) {
            const unsigned char* header = mFile.At(slot, 8);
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
            if ((size & 1u) != 0 && *mFile.At(dataEnd - 1, 1) != 0) return 0;
            std::uint64_t next = 0;
            const Tail tail = mRecord.chunkChecksums ? Verified(slot, data, size, video, next)
                              : video                ? VideoTail(data, size, next)
                                                     : AudioTail(data, size, next);
            if (tail == Tail::kDrop) return 0;
            // A chunk the writer would have put into a new segment is not the writer's: by its rollover
            // rule, asked with the segment up to the chunk's header and the chunk's unit (a frame's
            // smallest buffer where the file ends before its end is known).
            const std::uint64_t unit = !video    ? AudioChunkSpan(size, static_cast<std::uint32_t>(mAlignment))
                                       : next != 0 ? next + 8 - data
                                                   : SmallestFrameBuffer(size, mAlignment);
            if (!SegmentTakesChunk(mSegments.size() == 1, slot + 8 - segment.start,
                                   segment.video.size() + segment.audio.size(), unit))
                return 0;
            (video ? segment.video : segment.audio).push_back({data, size});
            segment.dataEnd = dataEnd;
            if (tail == Tail::kEnd) return 0;
            slot = next;
        }
    }

    // In a recording whose chunks carry checksums a chunk is kept exactly when its data and its checksum
    // are in the file and the checksum holds, wherever the file ends: the units and blocks a cut leaves
    // say nothing more certain. kNext with outSlot when a header or the empty "JUNK" follows in its
    // slot, kEnd when the walk ends behind it, kDrop when it does not verify.
    Tail Verified(std::uint64_t inSlot, std::uint64_t inData, std::uint32_t inSize, bool inVideo, std::uint64_t& outSlot) {
        ChunkFraming framing{};
        const std::uint64_t padded = inSize + (inSize & 1u);
        if (inVideo) {
            const unsigned char* filler = mFile.At(inData + padded, 8);
            if (filler == nullptr) return Tail::kDrop;
            const std::uint64_t buffer = padded + 16 + Load32(filler + 4);
            if (Load32(filler) != fourcc::kJUNK || buffer % mAlignment != 0 || !HasFramingRoom(buffer, inSize) ||
                buffer > 0xFFFFFFFFu)
                return Tail::kDrop;
            framing = VideoFraming(inSize, static_cast<std::uint32_t>(buffer));
        } else {
            framing = AudioFraming(inSize, static_cast<std::uint32_t>(mAlignment));
        }
        const std::uint64_t checksum = inData + framing.ChecksumAt();
        if (checksum + 4 > mLength) return Tail::kDrop;
        if (!ChecksumHolds(inData, inSize, checksum)) {
            mTorn = {inSlot, inVideo ? fourcc::kVideoChunk : fourcc::kAudioChunk};
            return Tail::kDrop;
        }
        const std::uint64_t slot = inData + framing.slot;
        const unsigned char* header = mFile.At(slot, 8);
        if (header == nullptr) return Tail::kEnd;
        const std::uint32_t id = Load32(header);
        if (id == fourcc::kVideoChunk || (id == fourcc::kAudioChunk && mRecord.hasAudio) ||
            (id == fourcc::kJUNK && Load32(header + 4) == 0)) {
            outSlot = slot;
            return Tail::kNext;
        }
        return Tail::kEnd;
    }

    // Behind a frame: its filler, whose size tells how large the host's buffer was, and the framing
    // of that buffer.
    Tail VideoTail(std::uint64_t inData, std::uint32_t inSize, std::uint64_t& outSlot) {
        const std::uint64_t padded = inSize + (inSize & 1u);
        const unsigned char* filler = mFile.At(inData + padded, 8);
        if (filler == nullptr) return CutAt(inData + padded, 0, inData + padded);
        const std::uint64_t buffer = padded + 16 + Load32(filler + 4);
        // Only a buffer the writer takes: whole units, more than 20 bytes longer than the frame.
        if (Load32(filler) != fourcc::kJUNK || buffer % mAlignment != 0 || !HasFramingRoom(buffer, inSize) ||
            buffer > 0xFFFFFFFFu)
            return Tail::kDrop;
        const ChunkFraming framing = VideoFraming(inSize, static_cast<std::uint32_t>(buffer));
        return Slot(inData + framing.slot, inData + padded, outSlot);
    }

    // Behind audio: the fillers up to its trailing block, and the trailing block, whose end holds the slot.
    Tail AudioTail(std::uint64_t inData, std::uint32_t inSize, std::uint64_t& outSlot) {
        const ChunkFraming framing = AudioFraming(inSize, static_cast<std::uint32_t>(mAlignment));
        const FillerHeaders fillers = Fillers(framing);
        const std::uint64_t dataEnd = inData + framing.padded;
        const std::uint64_t unitEnd = inData + framing.UnitBytes();
        for (std::uint32_t i = 0; i < fillers.count; ++i) {
            const std::uint64_t at = inData + fillers.header[i].at;
            const unsigned char* filler = mFile.At(at, 8);
            const bool trailing = i + 1 == fillers.count;
            // A unit whose blocks before its trailing block are missing was never whole.
            if (filler == nullptr)
                return trailing ? CutAt(at, unitEnd, dataEnd) : Tail::kDrop;
            if (Load32(filler) != fourcc::kJUNK || Load32(filler + 4) != fillers.header[i].size)
                return trailing ? Foreign(at, unitEnd, dataEnd) : Tail::kDrop;
        }
        return Slot(inData + framing.slot, dataEnd, outSlot);
    }

    // The CRC-32C of the chunk's inSize bytes at inData is the one stored at inChecksum.
    bool ChecksumHolds(std::uint64_t inData, std::uint32_t inSize, std::uint64_t inChecksum) {
        const unsigned char* stored = mFile.At(inChecksum, 4);
        if (stored == nullptr) return false;
        const std::uint32_t expected = Load32(stored);
        std::uint32_t crc = 0;
        return ChecksumOf(mFile, inData, inSize, crc) && crc == expected;
    }

    // The last 8 bytes of a unit: the next chunk's header, or the empty "JUNK" that ends the data.
    Tail Slot(std::uint64_t inSlot, std::uint64_t inDataEnd, std::uint64_t& outSlot) {
        const unsigned char* header = mFile.At(inSlot, 8);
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
            const unsigned char* header = mFile.At(at, 8);
            if (header != nullptr && Load32(header) == fourcc::kIdx1) {
                const std::size_t count = segment.video.size() + segment.audio.size();
                if (Load32(header + 4) != 16 * count || !LegacyIndexHolds(at + 8)) return 0;
                // Its entries landed, the filler behind them perhaps not: that unit is written again.
                const std::uint32_t unit = LegacyIndexBytes(count, mAlignment);
                const std::uint32_t entries = static_cast<std::uint32_t>(8 + 16 * count);
                std::vector<unsigned char> expected(unit);
                if (at + unit > mLength ||
                    !LayOutLegacyIndex(expected.data(), unit, segment.start, segment.video, segment.audio) ||
                    !mFile.Holds(at + entries, expected.data() + entries, unit - entries))
                    segment.legacyIndex = at;
                at += unit;
            }
        }
        // The next segment's start block, whole up to its "movi" list header, and a header region that
        // can index one more segment.
        const unsigned char* riff = mFile.At(at, 12);
        if (riff == nullptr || Load32(riff) != fourcc::kRIFF || Load32(riff + 8) != fourcc::kAVIX) return 0;
        const unsigned char* junk = mFile.At(at + 12, 8);
        if (junk == nullptr || Load32(junk) != fourcc::kJUNK || Load32(junk + 4) != mAlignment - 40) return 0;
        const unsigned char* list = mFile.At(at + mAlignment - 20, 12);
        if (list == nullptr || Load32(list) != fourcc::kLIST || Load32(list + 8) != fourcc::kMovi) return 0;
        const std::uint64_t entries = mSegments.size() + 1;
        if (HeaderContentBytes(entries, mRecord.hasAudio, entries, mAlignment, mPropertyBytes) > mRecord.headerReserve)
            return 0;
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
        // The index landed, the filler behind it perhaps not (a power loss): the unit is written again.
        if (!outZeroed && !mFile.Holds(ioAt + chunk, expected.data() + chunk, unit - chunk)) outZeroed = true;
        outPlace = ioAt;
        ioAt += unit;
        return true;
    }

    // The legacy index's entries name the chunks found, in file order, or each stream's after the
    // other as earlier versions of the writer listed them.
    bool LegacyIndexHolds(std::uint64_t inAt) {
        const FoundSegment& segment = mSegments.back();
        const auto holds = [&](const std::vector<LegacyEntry>& inEntries) {
            std::uint64_t at = inAt;
            for (const LegacyEntry& entry : inEntries) {
                const unsigned char* bytes = mFile.At(at, 16);
                // The flags are left out: versions of the writer differ in them.
                if (bytes == nullptr || Load32(bytes) != entry.chunkId ||
                    Load32(bytes + 8) != entry.chunk.offset - 8 - segment.start || Load32(bytes + 12) != entry.chunk.size)
                    return false;
                at += 16;
            }
            return true;
        };
        return holds(LegacyIndexEntries(segment.video, segment.audio)) ||
               holds(StreamByStreamEntries(segment.video, segment.audio));
    }

    ReadWindow& mFile;
    const StreamDescription& mRecord;
    const std::uint64_t mAlignment;
    const std::uint64_t mBlock;
    const std::uint64_t mLength;
    const std::uint32_t mFrameBytes;
    const std::uint64_t mPropertyBytes;
    std::vector<FoundSegment> mSegments;
    std::pair<std::uint64_t, std::uint32_t> mTorn{0, 0};
};

// The host's properties, from the record that ends the header reserve.
RecordState FindProperties(ReadWindow& ioFile, std::uint32_t inReserve, RecordingProperties& outProperties,
                           std::uint32_t& outBytes) {
    const std::uint32_t bytes = std::min(inReserve, kMaxPropertiesRecordBytes);
    const unsigned char* tail = ioFile.At(inReserve - bytes, bytes);
    if (tail == nullptr) return RecordState::kMissing;
    return ReadPropertiesRecord(tail, bytes, outProperties, outBytes);
}

// True when the file's first inCount bytes (at least one) are what Init writes ahead of a first block:
// zeros, perhaps ending in a properties record.
bool IsReserveUpTo(ReadWindow& ioFile, std::uint64_t inCount) {
    if (inCount == 0) return false;
    RecordingProperties properties;
    std::uint32_t record = 0;
    if (inCount <= 0xFFFFFFFFu &&
        FindProperties(ioFile, static_cast<std::uint32_t>(inCount), properties, record) == RecordState::kValid)
        inCount -= record;
    return ioFile.Holds(0, nullptr, inCount);
}

// The record and the header reserve it was found at.
RepairStatus FindRecord(FileSource& ioFile, ReadWindow& ioWindow, StreamDescription& outRecord, std::uint32_t& outReserve) {
    // The record sits behind the first block's "JUNK" header at the header reserve of its alignment.
    RepairStatus result = RepairStatus::kNoRecord;
    for (std::uint64_t alignment = 512; alignment <= (1ull << 31); alignment *= 2) {
        const std::uint32_t reserve = HeaderReserveFor(static_cast<std::uint32_t>(alignment));
        if (reserve >= ioFile.Length()) break;
        unsigned char bytes[8 + kRecoveryRecordBytes] = {};
        const auto read = static_cast<std::uint32_t>(ioFile.ReadAt(reserve, bytes, sizeof bytes));
        if (read < 8 || Load32(bytes) != fourcc::kJUNK || Load32(bytes + 4) != alignment - 28) {
            // A file that ends before any first block could begin, holding what Init reserves the
            // header region with, is a recording cut inside its first block.
            if (alignment == 512 && read < 8 && IsReserveUpTo(ioWindow, std::min<std::uint64_t>(ioFile.Length(), reserve)))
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
    // Nothing but what Init reserves the header region with, and no longer than that region: a
    // recording stopped before any of its first block reached the disk, as at an alignment of one disk
    // block, where all of the first block is held back (disk blocks go up to 64 KiB).
    constexpr std::uint32_t kLargestDiskBlock = 65536;
    if (result == RepairStatus::kNoRecord && IsReserveUpTo(ioWindow, ioFile.Length()) &&
        ioFile.Length() <= HeaderReserveFor(kLargestDiskBlock))
        result = RepairStatus::kTruncatedFirstBlock;
    return result;
}

// Where repair completes a recording: behind the last whole chunk, an empty "JUNK" (8 bytes) or whole
// chunks up to the next unit. In a recording whose chunks carry checksums, the last chunk's unit is
// completed as the writer frames one (a frame in the smallest buffer it takes), with the checksum the
// walk verified.
struct TailPlan {
    StreamDescription resumed;  // the record, with the block size the volume takes now
    const IndexEntry* lastChunk = nullptr;
    bool reframed = false;
    ChunkFraming framing{};
    std::uint64_t from = 0;       // behind the last whole chunk: what is kept
    std::uint64_t to = 0;         // the end of the tail: the next unit boundary
    std::uint64_t stampFrom = 0;  // where the tail's own bytes begin
    std::uint64_t blockStart = 0;  // the block the tail begins at
};

// A file whose header says Close began is left as it is when check calls it whole, or when readers
// play it through its header and indexes: cutting it back to what the data region's walk keeps would
// make it worse for readers. True, with outStatus, for such a file.
bool LeftAsItIs(FileSource& ioFile, const WholeFileTest& inIsWhole, const WholeFileTest& inIsPlayable,
                RepairStatus& outStatus) {
    // A header at the start says only that Close began: its region and patches may not all have landed.
    unsigned char head[12] = {};
    if (ioFile.ReadAt(0, head, sizeof head) != sizeof head || Load32(head) != fourcc::kRIFF ||
        Load32(head + 8) != fourcc::kAVI)
        return false;
    if (inIsWhole(ioFile)) {
        outStatus = RepairStatus::kAlreadyComplete;
        return true;
    }
    if (inIsPlayable && inIsPlayable(ioFile)) {
        outStatus = RepairStatus::kPlayableAsItIs;
        return true;
    }
    return false;
}

// The record is taken only when Init would have taken its fields, on the volume the file is on now
// (outVolumeBlock), and only where Init writes it: at the reserve it states.
RepairStatus TakeRecord(const quillon::UTF16String& inPath, const StreamDescription& inRecord, std::uint32_t inFoundAt,
                        std::uint32_t& outVolumeBlock, DescriptionFault& outFault) {
    if (Kiln::DiskUtils::GetEfficientDiskBufferSizeFromPath(inPath, outVolumeBlock) < 0) return RepairStatus::kCannotOpen;
    outFault = CheckDescription(inRecord, outVolumeBlock);
    if (outFault == DescriptionFault::kNone && inRecord.headerReserve != inFoundAt)
        outFault = DescriptionFault::kHeaderReserve;
    return outFault == DescriptionFault::kNone ? RepairStatus::kRepaired : RepairStatus::kUnsuitableRecord;
}

TailPlan PlanTail(const StreamDescription& inRecord, std::uint32_t inVolumeBlock, const FoundSegment& inLast) {
    TailPlan plan;
    // Writes go in blocks the volume takes now, which may be larger than those the file was written in.
    plan.resumed = inRecord;
    plan.resumed.diskBlockSize = std::max(inRecord.diskBlockSize, inVolumeBlock);
    const std::uint64_t block = plan.resumed.diskBlockSize;
    const std::uint64_t alignment = inRecord.alignment;
    plan.from = inLast.dataEnd;
    if (!inLast.video.empty()) plan.lastChunk = &inLast.video.back();
    const bool lastIsAudio =
        !inLast.audio.empty() && (plan.lastChunk == nullptr || inLast.audio.back().offset > plan.lastChunk->offset);
    if (lastIsAudio) plan.lastChunk = &inLast.audio.back();
    plan.reframed = inRecord.chunkChecksums && plan.lastChunk != nullptr;
    if (plan.reframed) {
        const std::uint32_t size = plan.lastChunk->size;
        plan.framing = lastIsAudio ? AudioFraming(size, static_cast<std::uint32_t>(alignment))
                                   : VideoFraming(size, static_cast<std::uint32_t>(SmallestFrameBuffer(size, alignment)));
        plan.to = plan.lastChunk->offset + plan.framing.UnitBytes();
    } else {
        plan.to = RoundUp(plan.from + 8, alignment);
        if (plan.to - plan.from != 8 && plan.to - plan.from < 16) plan.to += alignment;
    }
    plan.stampFrom = plan.reframed ? plan.lastChunk->offset + plan.lastChunk->size : plan.from;
    plan.blockStart = plan.stampFrom / block * block;
    return plan;
}

// What the walk found and repair keeps, before anything is written.
void Summarise(const Walk& inWalk, const std::vector<FoundSegment>& inSegments, const StreamDescription& inRecord,
               std::uint64_t inLength, std::uint64_t inKept, RepairSummary& outSummary) {
    outSummary.segments = static_cast<std::uint32_t>(inSegments.size());
    outSummary.originalLength = inLength;
    outSummary.keptBytes = inKept;
    outSummary.discardedBytes = inLength > inKept ? inLength - inKept : 0;
    outSummary.chunkChecksums = inRecord.chunkChecksums;
    std::tie(outSummary.tornChunk, outSummary.tornChunkId) = inWalk.Torn();
    for (const FoundSegment& segment : inSegments) {
        outSummary.videoFrames += segment.video.size();
        outSummary.audioChunks += segment.audio.size();
        for (const IndexEntry& entry : segment.audio)
            outSummary.audioSampleFrames += entry.size / (inRecord.channels * inRecord.bytesPerSample);
    }
}

// The tail of the last unit in outTail: the kept bytes of its block, then the fillers. kRepaired when
// it is laid out.
RepairStatus LayOutTail(FileSource& ioFile, ReadWindow& ioWindow, const StreamDescription& inRecord,
                        const std::vector<FoundSegment>& inSegments, const TailPlan& inPlan, AlignedBuffer& outTail) {
    if (!outTail.Valid()) return RepairStatus::kWriteFailed;
    const FoundSegment& last = inSegments.back();
    const auto kept = static_cast<std::uint32_t>(inPlan.from - inPlan.blockStart);
    if (inSegments.size() == 1 && last.video.empty() && last.audio.empty()) {
        // Nothing was written behind the first block, whose held tail may never have reached the disk.
        AlignedBuffer first(inRecord.alignment, inPlan.resumed.diskBlockSize);
        if (!first.Valid() || !LayOutFirstBlock(first.Start(), inRecord.alignment, inRecord))
            return RepairStatus::kWriteFailed;
        std::memcpy(outTail.Start(), first.Start() + (inPlan.blockStart - inRecord.headerReserve), kept);
    } else if (ioFile.ReadAt(inPlan.blockStart, outTail.Start(), kept) != kept || ioFile.Failed()) {
        return RepairStatus::kCannotOpen;
    }
    if (inPlan.reframed) {
        std::uint32_t crc = 0;
        if (!ChecksumOf(ioWindow, inPlan.lastChunk->offset, inPlan.lastChunk->size, crc)) return RepairStatus::kCannotOpen;
        LayOutChunkTail(inPlan.framing, inPlan.lastChunk->size, crc, outTail.Start(),
                        static_cast<std::uint32_t>(inPlan.stampFrom - inPlan.blockStart));
    } else {
        JunkFiller(outTail.Start(), kept, static_cast<std::uint32_t>(inPlan.to - inPlan.blockStart));
    }
    return RepairStatus::kRepaired;
}

}  // namespace

struct Recovery {
    static RepairResult Repair(const quillon::UTF16String& inPath, bool inDryRun, const WholeFileTest& inIsWhole,
                               const WholeFileTest& inIsPlayable);
    // The writer carried on from the tail and closed: Close cuts the file behind the finished segment,
    // so a partly written chunk and stale indexes go.
    static RepairStatus Complete(const quillon::UTF16String& inPath, HANDLE inOutput, std::vector<FoundSegment>& ioSegments,
                                 const RecordingProperties& inProperties, const TailPlan& inPlan,
                                 const AlignedBuffer& inTail, std::uint64_t& outLength);
};

RepairResult Recovery::Repair(const quillon::UTF16String& inPath, bool inDryRun, const WholeFileTest& inIsWhole,
                              const WholeFileTest& inIsPlayable) {
    RepairResult result;
    const WCHAR* path = PathUnits(inPath);
    if (path == nullptr) return result;
    FileSource file(path);
    if (!file.IsOpen()) return result;
    ReadWindow window(file);
    if (LeftAsItIs(file, inIsWhole, inIsPlayable, result.status)) return result;

    StreamDescription record;
    std::uint32_t foundAt = 0;
    result.status = FindRecord(file, window, record, foundAt);
    if (result.status != RepairStatus::kRepaired) return result;
    std::uint32_t volumeBlock = 0;
    result.status = TakeRecord(inPath, record, foundAt, volumeBlock, result.recordFault);
    if (result.status != RepairStatus::kRepaired) return result;

    RecordingProperties properties;
    std::uint32_t propertiesBytes = 0;
    result.summary.properties = FindProperties(window, record.headerReserve, properties, propertiesBytes);
    if (result.summary.properties != RecordState::kValid) properties = RecordingProperties{};

    Walk walk(window, record, PropertyBytes(properties));
    if (!walk.Run()) {
        result.status = RepairStatus::kDamagedFirstBlock;
        return result;
    }
    std::vector<FoundSegment>& segments = walk.Segments();
    const TailPlan plan = PlanTail(record, volumeBlock, segments.back());
    Summarise(walk, segments, record, file.Length(), plan.from, result.summary);

    AlignedBuffer tail(static_cast<std::uint32_t>(plan.to - plan.blockStart), plan.resumed.diskBlockSize);
    result.status = LayOutTail(file, window, record, segments, plan, tail);
    if (result.status != RepairStatus::kRepaired) return result;

    // The dry run stops here, after the last check: that the file can be written as repair writes it.
    // It is written through the file that was read, not whatever the path names by now.
    HANDLE output = ReOpenFile(file.Handle(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               FILE_FLAG_NO_BUFFERING);
    file.Close();
    if (output == INVALID_HANDLE_VALUE) {
        result.status = RepairStatus::kCannotWrite;  // the summary says what a writable copy would keep
        return result;
    }
    if (inDryRun) {
        CloseHandle(output);
        result.status = RepairStatus::kWouldRepair;
        return result;
    }
    result.status = Complete(inPath, output, segments, properties, plan, tail, result.summary.repairedLength);
    return result;
}

RepairStatus Recovery::Complete(const quillon::UTF16String& inPath, HANDLE inOutput, std::vector<FoundSegment>& ioSegments,
                                const RecordingProperties& inProperties, const TailPlan& inPlan,
                                const AlignedBuffer& inTail, std::uint64_t& outLength) {
    Recorder writer;
    ResumePoint point;
    point.path = inPath;
    point.file = AdoptFileSink(inOutput, true);
    point.description = inPlan.resumed;
    point.properties = inProperties;
    point.segments = std::move(ioSegments);
    point.tailStart = inPlan.blockStart;
    point.tail = inTail.Start();
    point.tailBytes = static_cast<std::uint32_t>(inPlan.to - inPlan.blockStart);
    // A writer whose tail did not land is not closed: its Close would finish the segment over the
    // kept bytes of the tail's block. Dropping it only closes the handle.
    if (!writer.Resume(point)) return RepairStatus::kWriteFailed;
    const int closed = writer.Close();
    outLength = writer.mState.fileEnd;
    return closed >= 0 ? RepairStatus::kRepaired : RepairStatus::kWriteFailed;
}

RepairResult RepairRecording(const quillon::UTF16String& inPath, bool inDryRun, const WholeFileTest& inIsWhole,
                             const WholeFileTest& inIsPlayable) {
    return Recovery::Repair(inPath, inDryRun, inIsWhole, inIsPlayable);
}

}  // namespace AVIWriter
