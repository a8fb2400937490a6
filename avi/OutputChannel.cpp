// The block-aligned output channel: one unbuffered handle, written forward in whole disk blocks, in
// units placed whole or not at all, with the last block of every unit held back for the next chunk's
// header.
#include "avi/OutputChannel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "avi/Recorder.h"
#include "avi/AlignedBuffer.h"
#include "avi/Crc32c.h"
#include "avi/LittleEndian.h"
#include "avi/Riff.h"
#include "platform/PathUnits.h"
#include "platform/Sink.h"

namespace AVIWriter {
namespace {

// Unbuffered I/O needs block-aligned memory, lengths and offsets; some filesystems accept misaligned
// direct I/O silently, so the writer checks its own discipline instead of trusting the OS to refuse.
void CheckAligned(const void* inData, std::uint64_t inSize, std::uint64_t inOffset, std::uint32_t inBlock) {
#if defined(AVIWRITER_CHECK_ALIGNMENT)
    if (inBlock == 0 || reinterpret_cast<std::uintptr_t>(inData) % inBlock != 0 || inSize % inBlock != 0 ||
        inOffset % inBlock != 0) {
        std::fprintf(stderr, "AVIWriter: misaligned unbuffered write (address %p, %llu bytes at %llu, block %u)\n",
                     inData, static_cast<unsigned long long>(inSize), static_cast<unsigned long long>(inOffset),
                     inBlock);
        std::abort();
    }
#else
    (void)inData, (void)inSize, (void)inOffset, (void)inBlock;
#endif
}

// The chunk's checksum, computed while the unit is written.
struct ChecksumWork final : Sink::Work {
    explicit ChecksumWork(const Unit::Checksum& inChecksum) : checksum(inChecksum) {}
    void Run() override { crc = Crc32c(checksum.data, checksum.bytes); }
    const Unit::Checksum& checksum;
    std::uint32_t crc = 0;
};

}  // namespace

bool Recorder::OpenAviFile() {
    mSink = CreateFileSink(PathUnits(mState.path), true);
    return mSink != nullptr;
}

void Recorder::CloseAviFile() { mSink.reset(); }

bool Recorder::MakeHeldBlocks() {
    for (std::unique_ptr<AlignedBuffer>& block : mHeldBlocks)
        block = std::make_unique<AlignedBuffer>(mState.streams.diskBlockSize, mState.streams.diskBlockSize);
    mState.heldBlock = 0;
    return mHeldBlocks[0]->Valid() && mHeldBlocks[1]->Valid();
}

void Recorder::FreeHeldBlocks() {
    for (std::unique_ptr<AlignedBuffer>& block : mHeldBlocks) block.reset();
}

unsigned char* Recorder::HeldBlock() const { return mHeldBlocks[mState.heldBlock]->Start(); }

unsigned char* Recorder::SpareHeldBlock() const { return mHeldBlocks[mState.heldBlock ^ 1u]->Start(); }

void Recorder::MoveChannel(std::uint64_t inPosition, std::uint64_t inEnd) {
    mState.filePosition = inPosition;
    mState.fileEnd = inEnd;
}

void Recorder::BeginUnit(Unit& outUnit) {
    outUnit = Unit{};
    outUnit.start = mState.filePosition;
    if (mState.heldBlockValid) {
        outUnit.tail = HeldBlock();
        outUnit.tailIsHeld = true;
    }
}

std::uint64_t Recorder::AddHeader(Unit& ioUnit, std::uint32_t inChunkId, std::uint32_t inChunkSize) {
    if (ioUnit.tail != nullptr) {
        unsigned char* block = ioUnit.tail;
        if (inChunkId != 0) {
            Store32(block + mState.streams.diskBlockSize - 8, inChunkId);
            Store32(block + mState.streams.diskBlockSize - 4, inChunkSize);
            ioUnit.stampedHeld = ioUnit.tailIsHeld;
        }
        ioUnit.tail = nullptr;
        ioUnit.tailIsHeld = false;
        AddPiece(ioUnit, block, mState.streams.diskBlockSize);
    }
    return ioUnit.End();
}

void Recorder::AddPiece(Unit& ioUnit, const unsigned char* inData, std::uint32_t inSize) {
    if (ioUnit.tail != nullptr) AddHeader(ioUnit, 0, 0);  // a block held in front goes out as it stands
    if (inSize == 0) return;
    CheckAligned(inData, inSize, ioUnit.End(), mState.streams.diskBlockSize);
    GatherPiece* last = ioUnit.count != 0 ? &ioUnit.pieces[ioUnit.count - 1] : nullptr;
    if (last != nullptr && static_cast<const unsigned char*>(last->data) + last->size == inData &&
        static_cast<std::uint64_t>(last->size) + inSize <= 0xFFFFFFFFu) {
        last->size += inSize;  // contiguous in memory: one piece
    } else if (ioUnit.count == Unit::kMaxPieces) {
        ioUnit.overflow = true;
        return;
    } else {
        ioUnit.pieces[ioUnit.count++] = {inData, inSize};
    }
    ioUnit.bytes += inSize;
}

void Recorder::AddAndHold(Unit& ioUnit, const unsigned char* inData, std::uint32_t inSize) {
    AddPiece(ioUnit, inData, inSize - mState.streams.diskBlockSize);
    ioUnit.tail = const_cast<unsigned char*>(inData) + inSize - mState.streams.diskBlockSize;
    ioUnit.tailIsHeld = false;
}

bool Recorder::PlaceUnit(Unit& ioUnit) {
    // A checksum that goes out with the next unit is nothing this write waits for: the device writes
    // while the CPU computes it.
    ChecksumWork checksum(ioUnit.checksum);
    const bool late = ioUnit.checksum.at != nullptr && ioUnit.count != 0 && ioUnit.tail != nullptr &&
                      !ioUnit.tailIsHeld && ioUnit.checksum.at >= ioUnit.tail &&
                      ioUnit.checksum.at + 4 <= ioUnit.tail + mState.streams.diskBlockSize;
    if (ioUnit.checksum.at != nullptr && !late) {
        checksum.Run();
        Store32(ioUnit.checksum.at, checksum.crc);
    }
    // Every unit is held to the file-size limit as it is now, Close's too, and so is the room behind it:
    // Reserve's own check of the farther end covers the unit's, so the limit is read once a unit.
    const bool placed = mSink != nullptr && !ioUnit.overflow && ioUnit.start == mState.filePosition &&
                        (ioUnit.room == 0 ? mSink->Fits(ioUnit.End()) : mSink->Reserve(ioUnit.End() + ioUnit.room)) &&
                        (ioUnit.count == 0 || (late ? mSink->PlaceWhile(ioUnit.start, ioUnit.pieces, ioUnit.count, checksum)
                                                    : mSink->Place(ioUnit.start, ioUnit.pieces, ioUnit.count)));
    if (!placed) {
        // The held block goes back to carrying the empty "JUNK" that marks the place of the next header.
        if (ioUnit.stampedHeld) StampEmptyJunk(HeldBlock() + mState.streams.diskBlockSize - 8);
        return false;
    }
    if (late) Store32(ioUnit.checksum.at, checksum.crc);
    MoveChannel(ioUnit.End(), ioUnit.End());
    mState.lastChunk.valid = false;
    if (ioUnit.tail != nullptr && !ioUnit.tailIsHeld) {
        // The old held block went out with the unit: its buffer now keeps it, and the spare takes the tail.
        std::memcpy(SpareHeldBlock(), ioUnit.tail, mState.streams.diskBlockSize);
        mState.heldBlock ^= 1u;
        mState.heldBlockValid = true;
    } else if (ioUnit.tail == nullptr) {
        mState.heldBlockValid = false;
    }
    return true;
}

int Recorder::SyncAvi() {
    if (mSink == nullptr) return -1;
    // A staged part-chunk is placed as a chunk: only a placed chunk has a checksum on the device.
    if (mState.streams.hasAudio && mState.audioFill != 0 && WriteAudioChunk(mState.audioFill, true) < 0) return -1;
    // The held block carries the last chunk's tail and checksum; written in place, it makes that chunk
    // verifiable now, and the next unit writes it again with the next header in its slot.
    if (mState.heldBlockValid) {
        const GatherPiece held{HeldBlock(), mState.streams.diskBlockSize};
        if (!mSink->Fits(mState.filePosition + mState.streams.diskBlockSize) ||
            !mSink->Place(mState.filePosition, &held, 1))
            return -1;
    }
    return mSink->Flush() ? 0 : -1;
}

bool Recorder::CutAtEnd() { return mSink != nullptr && mSink->Cut(mState.fileEnd); }

}  // namespace AVIWriter
