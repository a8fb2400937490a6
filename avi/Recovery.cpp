// Crash recovery: finds the recovery record, walks the data region chunk by chunk, rebuilds the
// writer's state from what reached the disk and finishes the file through Close.
#include "avi/Recovery.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "Src/AVIWriter.h"
#include "avi/AlignedBuffer.h"
#include "avi/Layout.h"
#include "avi/OutputChannel.h"
#include "avi/RecoveryRecord.h"
#include "avi/Riff.h"
#include "platform/FileApi.h"
#include "platform/PathUnits.h"

namespace AVIWriter {
namespace {

// An ordinary read handle over the file being repaired.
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

    // Bytes read at inOffset, fewer at the end of the file; 0 on a failure.
    std::uint32_t Read(std::uint64_t inOffset, void* outData, std::uint32_t inCount) {
        LARGE_INTEGER position;
        position.QuadPart = static_cast<std::int64_t>(inOffset);
        DWORD read = 0;
        if (SetFilePointerEx(mFile, position, nullptr, FILE_BEGIN) == 0 ||
            ReadFile(mFile, outData, inCount, &read, nullptr) == 0)
            return 0;
        return read;
    }

    void Close() {
        if (mFile != INVALID_HANDLE_VALUE) CloseHandle(mFile);
        mFile = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE mFile;
    std::uint64_t mLength = 0;
};

// One RIFF segment as far as it reached the disk.
struct SegmentScan {
    std::uint64_t start = 0;       // its "RIFF" FourCC
    std::uint64_t moviFourCC = 0;  // 0 when its start block did not reach the disk
    std::vector<IndexEntry> video, audio;
    std::uint64_t dataEnd = 0;     // behind its last whole chunk: where the finishing structures go
    std::uint64_t videoIndex = 0, audioIndex = 0;  // its "ix00" and "ix01", when written
    std::uint64_t indexEnd = 0;    // behind its last standard index unit
    bool finished = false;         // another segment follows it
};

std::uint32_t Load32(const unsigned char* inBytes) {
    return inBytes[0] | inBytes[1] << 8 | inBytes[2] << 16 | static_cast<std::uint32_t>(inBytes[3]) << 24;
}

// Walks the chunks from the first chunk header on, segment by segment, and stops at the first chunk
// whose header or data does not lie whole inside the file.
std::vector<SegmentScan> Walk(Reader& ioFile, const StreamDescription& inRecord) {
    const std::uint64_t alignment = inRecord.alignment;
    const std::uint64_t length = ioFile.Length();
    std::vector<SegmentScan> segments(1);
    segments[0].moviFourCC = inRecord.headerReserve + alignment - 12;
    std::uint64_t at = inRecord.headerReserve + alignment - 8;
    segments[0].dataEnd = at;
    bool indexed = false;  // the current segment's standard indexes began
    unsigned char header[12];
    while (at + 8 <= length && ioFile.Read(at, header, sizeof header) >= 8) {
        SegmentScan& segment = segments.back();
        const std::uint32_t id = Load32(header);
        const std::uint64_t size = Load32(header + 4);
        const std::uint64_t end = at + 8 + size + (size & 1);
        if (id == fourcc::kVideoChunk || id == fourcc::kAudioChunk) {
            if (indexed || segment.moviFourCC == 0 || (at + 8) % alignment != 0 || at + 8 + size > length) break;
            (id == fourcc::kVideoChunk ? segment.video : segment.audio).push_back({at + 8, static_cast<std::uint32_t>(size)});
            segment.dataEnd = end;
        } else if (id == fourcc::kIx00 || id == fourcc::kIx01) {
            if (end > length || size < 24) break;
            indexed = true;
            (id == fourcc::kIx00 ? segment.videoIndex : segment.audioIndex) = at;
            segment.indexEnd = at + StdIndexBytes((size - 24) / 8, inRecord.alignment);
        } else if (id == fourcc::kRIFF) {
            if (!indexed || Load32(header + 8) != fourcc::kAVIX) break;
            segment.finished = true;
            segments.emplace_back();
            segments.back().start = at;
            indexed = false;
            at += 12;
            continue;
        } else if (id == fourcc::kLIST) {
            if (Load32(header + 8) != fourcc::kMovi || segment.moviFourCC != 0) break;
            segment.moviFourCC = at + 8;
            segment.dataEnd = at + 12;
            at += 12;
            continue;
        } else if (id != fourcc::kJUNK && id != fourcc::kIdx1) {
            break;
        }
        if (end > length) break;
        at = end;
    }
    // A start block whose list header never reached the disk holds no chunk: the segment before it is
    // finished again instead.
    if (segments.size() > 1 && segments.back().moviFourCC == 0) {
        segments.pop_back();
        segments.back().finished = false;
    }
    return segments;
}

// True when the file's first inCount bytes (at least one) are all zero.
bool IsZeroUpTo(Reader& ioFile, std::uint64_t inCount) {
    unsigned char bytes[4096];
    for (std::uint64_t at = 0; at < inCount; at += sizeof bytes) {
        const auto want = static_cast<std::uint32_t>(std::min<std::uint64_t>(sizeof bytes, inCount - at));
        if (ioFile.Read(at, bytes, want) != want) return false;
        for (std::uint32_t i = 0; i < want; ++i) {
            if (bytes[i] != 0) return false;
        }
    }
    return inCount != 0;
}

RepairStatus FindRecord(Reader& ioFile, StreamDescription& outRecord) {
    unsigned char head[12] = {};
    if (ioFile.Read(0, head, sizeof head) == sizeof head && Load32(head) == fourcc::kRIFF &&
        Load32(head + 8) == fourcc::kAVI)
        return RepairStatus::kAlreadyComplete;
    // The record sits behind the first block's "JUNK" header at the header reserve of its alignment.
    RepairStatus result = RepairStatus::kNoRecord;
    for (std::uint32_t alignment = 512; alignment <= (1u << 18); alignment *= 2) {
        const auto reserve = static_cast<std::uint32_t>(RoundUp(326000, alignment));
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
            case RecordState::kValid:
                if (outRecord.alignment == alignment && outRecord.headerReserve == reserve) return RepairStatus::kRepaired;
                return RepairStatus::kDamagedRecord;
            case RecordState::kTruncated: return RepairStatus::kTruncatedFirstBlock;
            case RecordState::kDamaged: return RepairStatus::kDamagedRecord;
            case RecordState::kNewer: return RepairStatus::kNewerRecord;
            case RecordState::kMissing: break;
        }
    }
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
    result.status = FindRecord(file, record);
    if (result.status != RepairStatus::kRepaired) return result;

    std::vector<SegmentScan> segments = Walk(file, record);
    const SegmentScan& last = segments.back();
    const std::uint64_t block = record.diskBlockSize;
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
    const std::uint32_t frameBytes = record.channels * record.bytesPerSample;
    for (const SegmentScan& segment : segments) {
        summary.videoFrames += segment.video.size();
        summary.audioChunks += segment.audio.size();
        for (const IndexEntry& entry : segment.audio) summary.audioSampleFrames += entry.size / frameBytes;
    }

    // The tail of the last unit: the kept bytes of its block, then the fillers.
    AlignedBuffer tail(static_cast<std::uint32_t>(to - blockStart), record.diskBlockSize);
    if (!tail.Valid()) {
        result.status = RepairStatus::kWriteFailed;
        return result;
    }
    const auto kept = static_cast<std::uint32_t>(from - blockStart);
    std::memset(tail.Start(), 0, kept);  // a last odd chunk cut before its pad byte gets a zero one
    if (segments.size() == 1 && last.video.empty() && last.audio.empty()) {
        // Nothing was written behind the first block, whose held tail may never have reached the disk.
        AlignedBuffer first(record.alignment, record.diskBlockSize);
        if (!first.Valid() || !LayOutFirstBlock(first.Start(), record.alignment, record)) {
            result.status = RepairStatus::kWriteFailed;
            return result;
        }
        std::memcpy(tail.Start(), first.Start() + (blockStart - record.headerReserve), kept);
    } else if (file.Read(blockStart, tail.Start(), kept) + blockStart < std::min(from, file.Length())) {
        result.status = RepairStatus::kCannotOpen;
        return result;
    }
    file.Close();
    JunkFiller(tail.Start(), kept, static_cast<std::uint32_t>(to - blockStart));
    if (inDryRun) {
        result.status = RepairStatus::kWouldRepair;
        return result;
    }

    // The writer as Close would have found it.
    AVIWriter writer;
    writer.mPath = inPath;
    writer.mHasVideo = true;
    writer.TakeDescription(record);
    writer.mVideoFrameCount = summary.videoFrames;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const SegmentScan& segment = segments[i];
        for (const IndexEntry& entry : segment.video) writer.mMaxVideoChunk = std::max(writer.mMaxVideoChunk, entry.size);
        std::uint32_t audioBytes = 0;
        for (const IndexEntry& entry : segment.audio) {
            writer.mAudioFrameCount += entry.size / frameBytes;
            audioBytes += entry.size;
        }
        if (i + 1 == segments.size()) break;
        // A finished segment is taken as it is: its indexes are on disk, only its sizes are owed.
        writer.mVideoSuperIndex.push_back({segment.videoIndex, StdIndexChunkBytes(segment.video.size()),
                                           static_cast<std::uint32_t>(segment.video.size())});
        if (record.hasAudio)
            writer.mAudioSuperIndex.push_back(
                {segment.audioIndex, StdIndexChunkBytes(segment.audio.size()), audioBytes / frameBytes});
        writer.mRiffSizePatches.push_back({segment.start + 4, static_cast<std::uint32_t>(segments[i + 1].start - segment.start - 8)});
        writer.mMoviSizePatches.push_back({segment.moviFourCC - 4, static_cast<std::uint32_t>(segment.indexEnd - segment.moviFourCC)});
    }
    writer.mVideoIndex = last.video;
    writer.mAudioIndex = last.audio;
    writer.mSegmentNumber = static_cast<std::uint32_t>(segments.size());
    writer.mCurrentRiffPatch.offset = last.start + 4;
    writer.mCurrentMoviPatch.offset = last.moviFourCC - 4;
    writer.mSegmentBytes = static_cast<std::uint32_t>(to - last.start);

    writer.mAviFile = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_NO_BUFFERING, nullptr);
    writer.mHeldSector = std::make_unique<AlignedBuffer>(record.diskBlockSize, record.diskBlockSize);
    writer.mPreviousHeld = std::make_unique<AlignedBuffer>(record.diskBlockSize, record.diskBlockSize);
    if (writer.mAviFile == INVALID_HANDLE_VALUE || !writer.mHeldSector->Valid() || !writer.mPreviousHeld->Valid()) {
        result.status = RepairStatus::kCannotOpen;
        return result;
    }
    writer.mFilePosition = writer.mFileEnd = blockStart;
    Unit unit;
    writer.BeginUnit(unit);
    writer.AddAndHold(unit, tail.Start(), static_cast<std::uint32_t>(to - blockStart));
    const bool tailWritten = writer.PlaceUnit(unit) != 0;
    const int closed = writer.Close();

    // What lay behind the kept chunks (a partly written chunk, stale indexes) goes.
    HANDLE cut = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    LARGE_INTEGER end;
    end.QuadPart = static_cast<std::int64_t>(writer.mFileEnd);
    const bool cutDone = cut != INVALID_HANDLE_VALUE && SetFilePointerEx(cut, end, nullptr, FILE_BEGIN) != 0 &&
                         SetEndOfFile(cut) != 0;
    if (cut != INVALID_HANDLE_VALUE) CloseHandle(cut);

    summary.repairedLength = writer.mFileEnd;
    result.status = tailWritten && closed >= 0 && cutDone ? RepairStatus::kRepaired : RepairStatus::kWriteFailed;
    return result;
}

RepairResult RepairRecording(const quillon::UTF16String& inPath, bool inDryRun) {
    return Recovery::Repair(inPath, inDryRun);
}

}  // namespace AVIWriter
