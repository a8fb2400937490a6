// The writer's state and operations behind the exported class: everything a recording keeps. Hosts see
// only a pointer to it, so it may change without changing the class's size.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Src/AVIWriter.h"
#include "avi/InfoList.h"
#include "avi/RecoveryRecord.h"

namespace AVIWriter {

class AlignedBuffer;
class Sink;
struct AVIWriterTestAccess;
struct Recovery;
struct Unit;
struct SegmentEnd;
struct ResumePoint;

// One chunk of the current segment: where its data begins in the file and the size its header states.
struct IndexEntry {
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
};

// What one finished segment contributes to one stream's super index.
struct SuperIndexEntry {
    std::uint64_t qwOffset = 0;
    std::uint32_t dwSize = 0;
    std::uint32_t dwDuration = 0;
};

// A 32-bit size field to store at Close.
struct SizePatch {
    std::uint64_t offset = 0;
    std::uint32_t value = 0;
};

// The one owner of the audio staging buffer: the buffer and its reference count from Kiln::Allocator.
// It cannot be copied, so the count is 1 whenever a buffer is held; the last release frees both.
class StagingHandle {
public:
    StagingHandle() = default;
    ~StagingHandle() { Release(); }
    StagingHandle(const StagingHandle&) = delete;
    StagingHandle& operator=(const StagingHandle&) = delete;

    // Takes inBuffer, owned from here on, and releases what was held before. False when the heap has
    // no count for it: the buffer is freed and the handle holds what it held.
    bool Take(AlignedBuffer* inBuffer);
    // Leaves the handle empty.
    void Release();
    AlignedBuffer* Buffer() const { return mBuffer; }

private:
    std::uint32_t* mCount = nullptr;
    AlignedBuffer* mBuffer = nullptr;
};

class Recorder {
public:
    using AudioSampleType = AVIWriter::AudioSampleType;
    static constexpr AudioSampleType kAudioSampleInteger = AVIWriter::kAudioSampleInteger;
    static constexpr AudioSampleType kAudioSampleFloat = AVIWriter::kAudioSampleFloat;

    Recorder();
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    int Init(const quillon::UTF16String& inPath, bool inHasAudio, unsigned int inNumAudioChannels,
             unsigned long inChannelMask, unsigned int inBytesPerSample, AudioSampleType inAudioSampleType,
             bool inHasVideo, unsigned int inVideoCodec, int inVideoRate, int inVideoScale,
             const Kiln::ParamDimension<Kiln::CSize>& inFrameDimensions, float inAudioFrameRate,
             unsigned int inAlignment, unsigned int inAudioChunkSeconds, bool inReserved);
    int WriteVideo(const unsigned char* inVideoData, unsigned int inFrameSize, unsigned int inBufferSize);
    int WriteAudio(const unsigned char* inAudioData, unsigned int inAudioSize);
    int Sync();
    int Close();
    int SetPixelAspectRatio(unsigned int inNumerator, unsigned int inDenominator);
    int SetTag(AVIWriter::Tag inTag, const char* inUtf8Text);

    // Why the last host call was refused or failed (avi/Recorder.cpp). Each call of the exported class
    // is bracketed: BeginCall clears the answer, EndCall keeps what a refusal noted or, for a failure
    // noted nowhere, what the system reported, and returns inResult.
    void BeginCall();
    int EndCall(int inResult);
    AVIWriter::Error LastError() const { return mLastError; }
    const char* LastErrorText() const { return mLastErrorText; }

private:
    friend struct AVIWriterTestAccess;
    friend struct Recovery;
    // Repair (avi/Resume.cpp): the state Init and the writing calls would have left behind the chunks a
    // cut recording holds, and the tail of its last unit written. True written, false failed.
    bool Resume(ResumePoint& ioFound);

    // Front (avi/Recorder.cpp; CheckInputContract in Src/AVIWriter.cpp, the file its reports name).
    // Everything a recording leaves in the object, back as a new object has it (handles closed, buffers
    // freed).
    void ResetRecording();
    int InitAvi(unsigned int inAlignment, unsigned int inAudioChunkSeconds);
    // False for audio the format record's 16-bit fields cannot describe.
    bool AudioFitsTheFormat();
    // Reports a violated argument contract through the core library; returns inHolds. inExpression is
    // the text hosts receive, fixed per call site, and hosts may match it: the texts keep the member
    // names of the writer's first design ("mBufferedFile" for the file, "mAlignment"), not this one's.
    // inWhy: the sentence LastErrorText gives, noted before the host's raiser runs.
    bool CheckInputContract(bool inHolds, const char* inExpression, int inLine,
                            const char* inWhy = "the call breaks the writer's contract");
    // Notes why the call is refused (the first note of a call holds); returns -1.
    int Refuse(AVIWriter::Error inError, const char* inWhy);
    // Notes what the system's last failure says of the call (no space, the size limit, an existing
    // path), else a device error of inOtherwise; returns -1.
    int RefuseForSystemError(const char* inOtherwise);
    static constexpr char kNotCreated[] = "the file cannot be created at the path";

    // Output channel (avi/OutputChannel.cpp). Everything the writer places after Init is a unit: the held
    // block, then pieces, written through the sink as one gathered write, whole or not at all. Offsets,
    // indexes, counts and patches are recorded by the callers only for a placed unit.
    // True when the file was created; false when it was not (the system's cause noted).
    bool OpenAviFile();
    // The held block and its spare, one disk block each, aligned for unbuffered writes.
    bool MakeHeldBlocks();
    void FreeHeldBlocks();
    // Which of the two is which is part of the state.
    unsigned char* HeldBlock() const;
    unsigned char* SpareHeldBlock() const;
    // The one place the channel's position changes (but for a state assigned whole): the next unit
    // goes to inPosition, and what was placed ends at inEnd.
    void MoveChannel(std::uint64_t inPosition, std::uint64_t inEnd);
    void BeginUnit(Unit& outUnit);
    // Adds the block that carries the next chunk header (the held block, or the last block of a piece
    // added with AddAndHold), with inChunkId and inChunkSize in its last 8 bytes, or as it stands when
    // inChunkId is 0. Returns the file offset the unit's next piece lands at: the chunk's data.
    std::uint64_t AddHeader(Unit& ioUnit, std::uint32_t inChunkId, std::uint32_t inChunkSize);
    void AddPiece(Unit& ioUnit, const unsigned char* inData, std::uint32_t inSize);
    // Adds all of inData but its last disk block, which carries the next header and is held once placed.
    void AddAndHold(Unit& ioUnit, const unsigned char* inData, std::uint32_t inSize);
    // True placed; false refused: the channel and the held block are as before BeginUnit, and the next unit
    // goes to the same place, over whatever part of this one reached the disk. A unit with room asked
    // behind it is refused when the sink cannot keep that room.
    bool PlaceUnit(Unit& ioUnit);
    // Cuts the file at mFileEnd, the end of what was placed: a refused unit may have left bytes behind
    // it, and the room kept ahead goes back.
    bool CutAtEnd();
    void CloseAviFile();
    // Sync in AVI mode: the staged audio placed as a chunk, the held block written in place (its slot
    // stays the empty "JUNK" that ends the data), then the flush. 0, or -1.
    int SyncAvi();

    // Video (avi/VideoPath.cpp).
    int WriteVideoAvi(const unsigned char* inVideoData, unsigned int inFrameSize, unsigned int inBufferSize);

    // Audio (avi/AudioPath.cpp).
    bool SizeAudioStaging(unsigned int inAudioChunkSeconds);
    int WriteAudioAvi(const unsigned char* inAudioData, unsigned int inAudioSize);
    // Places the first inDataBytes of the stage as one chunk (after a rollover when it needs one);
    // inKeepRoom: with the room Close needs behind it, as for every chunk of a host's call.
    int WriteAudioChunk(std::uint32_t inDataBytes, bool inKeepRoom);

    // Segments (avi/Segments.cpp).
    bool NeedsNewSegment(std::uint64_t inChunkBytes) const;
    // False for a chunk that fits no segment, or whose rollover would leave the header region no room
    // for the super indexes: such a chunk is refused before anything is written.
    bool CanTakeChunk(std::uint64_t inChunkBytes) const;
    // The current segment's bytes as the file will hold them: from its start to the end of what is
    // placed, the held block included.
    void CountSegment();
    // Lays out what ends the current segment (the held block, its standard indexes, "idx1" in the first,
    // and with inStartNext the next segment's start block) and adds it to the unit. False when a
    // structure cannot be laid out. inWithIndexes false: only the held block, for a Close on a full disk.
    bool AddSegmentEnd(Unit& ioUnit, SegmentEnd& outEnd, bool inStartNext, bool inWithIndexes = true);
    // The super index entry of a stream's standard index at inPlace over a segment's inEntries.
    SuperIndexEntry SuperIndexEntryOf(std::uint64_t inPlace, const std::vector<IndexEntry>& inEntries,
                                      bool inIsAudio) const;
    // Records a placed segment end: super index entries, size patches, the next segment.
    void CommitSegmentEnd(SegmentEnd& ioEnd);
    // Begins the unit of a chunk that takes inChunkBytes on disk: the end of the segment in front when
    // the chunk needs a new one, then the held block with the chunk's header. Returns the offset of the
    // chunk's data, or 0 when the segment's end cannot be laid out.
    std::uint64_t BeginChunk(Unit& outUnit, SegmentEnd& outEnd, std::uint64_t inChunkBytes, std::uint32_t inChunkId,
                             std::uint32_t inChunkSize);
    // Records a placed chunk: the rollover in its unit, its index entry and counts (inFrameSize for
    // video, inSampleFrames for audio), and the chunk itself, so that Close can take it back.
    void ChunkPlaced(const Unit& inUnit, SegmentEnd& ioEnd, bool inIsAudio, const IndexEntry& inEntry,
                     std::uint32_t inFrameSize, std::uint64_t inSampleFrames);
    // The segment end as one unit: 0, or -1 when it was refused and the segment stays open as it was.
    int FinishSegment(bool inStartNext);
    // Close's finishing of the last segment: every step the disk lets it complete; -1 if any failed.
    int FinishLastSegment();
    // Its fallbacks, once the segment's end with indexes cannot be placed. The held block alone, the
    // segment without indexes: true when placed.
    bool FinishWithoutIndexes();
    // Nothing more can be written: the segment's sizes end where what is on disk of it does (inHeldOnDisk:
    // the last chunk was taken back behind a held block that reached the disk).
    void EndWhereTheDiskHoldsIt(bool inHeldOnDisk);

    // The recording's state as a whole (avi/Segments.cpp).
    // The most Close may place behind the end once the current segment holds inChunks more chunks: the
    // held block, a last audio chunk of a full stage with a rollover in front, the indexes. Every chunk
    // a host's call places keeps this room ahead, so that a full disk refuses the call, not Close.
    std::uint64_t CloseRoom(std::uint64_t inChunks) const;
    struct Checkpoint;
    // The state and the bytes of the buffers it names, kept before a host's call that places more than
    // one chunk, so that a refused call takes back what it placed.
    void Keep(Checkpoint& outPoint) const;
    void TakeBack(const Checkpoint& inPoint);
    // Takes back the last placed chunk, when nothing but a chunk was placed since: Close's way to make
    // room for the indexes when the last held block can no longer be written.
    bool UnplaceLastChunk();
    struct PlacedChunk;
    // The last placed chunk out of the indexes and counts.
    void UncountLastChunk(const PlacedChunk& inChunk);

    // Finalisation (avi/Finalise.cpp): the header region and Close in AVI mode.
    int CloseAvi();

    // WAV mode (wav/WavFile.cpp).
    int OpenWav();
    int AppendWav(const unsigned char* inAudioData, unsigned int inAudioSize);
    int CloseWav();
    // The sizes of the audio appended so far, then the flush. 0, or -1.
    int SyncWav();

    // The answer of LastError and LastErrorText: kept across recordings, as the host asks after a call.
    AVIWriter::Error mLastError = AVIWriter::kErrorNone;
    const char* mLastErrorText = "done";

    // What the host set for its recordings: kept across them, fixed while a file is open.
    RecordingProperties mProperties;

    // The last placed chunk, as Close may take it back.
    struct PlacedChunk {
        bool valid = false;  // the last placed unit held this chunk
        bool opensSegment = false;  // with the rollover in front of it: it cannot be taken back alone
        bool isAudio = false;
        std::uint64_t start = 0;  // the channel's position before it
        std::uint32_t maxVideoChunk = 0;
        std::uint64_t sampleFrames = 0;
    };

    // Everything one recording keeps, as a value: a new recording assigns a fresh one, a checkpoint is
    // a copy. What the recorder owns (the file, the held blocks, the audio stage) stays outside it.
    struct State {
        quillon::UTF16String path;
        bool hasVideo = false;  // AVI mode; without video a WAV file
        // What Init was given and what it derived from it; the header region and the recovery record
        // describe the streams from it.
        StreamDescription streams;

        // The output channel: where the next unit goes, the end of what was placed, and the held block.
        std::uint64_t filePosition = 0;
        std::uint64_t fileEnd = 0;
        bool heldBlockValid = false;
        std::uint8_t heldBlock = 0;  // which of the two buffers is the held block; the other is its spare

        // The current segment and the finished ones.
        std::uint32_t segmentNumber = 0;
        std::uint32_t segmentBytes = 0;
        SizePatch currentRiffPatch;
        SizePatch currentMoviPatch;
        std::vector<SizePatch> riffSizePatches;
        std::vector<SizePatch> moviSizePatches;
        std::vector<IndexEntry> videoIndex;
        std::vector<IndexEntry> audioIndex;
        std::vector<SuperIndexEntry> videoSuperIndex;
        std::vector<SuperIndexEntry> audioSuperIndex;

        // What the header counts.
        std::uint64_t videoFrameCount = 0;
        std::uint64_t audioFrameCount = 0;
        std::uint32_t maxVideoChunk = 0;

        std::uint32_t audioFill = 0;  // bytes in the audio stage

        // The last bytes of the header reserve that Close clears once the file is marked finished, as
        // far as the header leaves them: the properties record Init wrote there, or all of the reserve
        // behind the header in a repair, which rebuilds it whole.
        std::uint32_t reserveToClear = 0;

        std::uint32_t wavDataStart = 0;  // where the audio begins in a WAV file: behind its header
        std::uint64_t wavDataBytes = 0;  // wider than the file's 32-bit fields: long WAV recordings keep counting

        PlacedChunk lastChunk;
    } mState;

    // The file Init created, in either mode, written through to Close; null when none is open.
    std::unique_ptr<Sink> mSink;
    // The held block and its spare, one disk block each, aligned to it for unbuffered writes. The spare
    // keeps the held block as it went out with the last placed unit, so that its chunk can be taken back.
    std::unique_ptr<AlignedBuffer> mHeldBlocks[2];
    StagingHandle mAudioStaging;
};

}  // namespace AVIWriter
