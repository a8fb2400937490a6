// Close in AVI mode: the last audio chunk, the last segment, every size patch in file order, then the
// header region, through the foundation library's buffered file.
#include <map>

#include "Kiln/File.h"
#include "Src/AVIWriter.h"
#include "avi/AlignedBuffer.h"
#include "avi/HeaderRegion.h"
#include "avi/LittleEndian.h"
#include "platform/FileApi.h"

namespace AVIWriter {
namespace {

// Size fields by file offset; the first value inserted for an offset stays.
using PatchMap = std::map<std::int64_t, std::uint32_t>;

Kiln::SInt32 WriteAll(Kiln::File& ioFile, const void* inData, std::size_t inCount) {
    Kiln::UInt32 written = 0;
    return ioFile.Write(inData, static_cast<Kiln::UInt32>(inCount), written);
}

}  // namespace

int AVIWriter::CloseAvi() {
    if (mAviFile == INVALID_HANDLE_VALUE) return -1;
    // A host closes once: a last audio chunk or indexes that failed to reach the disk (a full disk, say)
    // must not leave a file without its header. The failure is reported after every step has run.
    const int lastChunk = mAudioFill != 0 ? WriteAudioChunk(mAudioFill) : 0;
    mAudioFill = 0;
    const int finished = FinishLastSegment();
    // Whatever a refused unit left behind the last segment goes.
    const bool cut = CutAtEnd();

    CloseAviFile();
    if (mBufferedFile != INVALID_HANDLE_VALUE) {
        CloseHandle(static_cast<HANDLE>(mBufferedFile));
        mBufferedFile = INVALID_HANDLE_VALUE;
    }
    mHeldSector.reset();

    Kiln::File file;
    Kiln::SInt32 status = file.Create(mPath, Kiln::FileAccessFlags::kWrite, Kiln::FileShareModeFlags::kShareNone,
                                      Kiln::FileCreateDispositionFlags::kOpenExisting,
                                      Kiln::FileAttributesFlags::kNormal, false);
    if (status < 0) return status;

    PatchMap patches;
    for (const SizePatch& patch : mRiffSizePatches) patches.emplace(static_cast<std::int64_t>(patch.offset), patch.value);
    for (const SizePatch& patch : mMoviSizePatches) patches.emplace(static_cast<std::int64_t>(patch.offset), patch.value);
    for (const auto& [offset, value] : patches) {
        unsigned char bytes[4];
        Store32(bytes, value);
        if ((status = file.SetFilePointer(offset, Kiln::FilePointerMoveMethod::kFromStart)) < 0) return status;
        if ((status = WriteAll(file, bytes, sizeof bytes)) < 0) return status;
    }

    HeaderValues values;
    values.description = DescribeStreams();
    values.videoFrameCount = mVideoFrameCount;
    values.maxVideoChunk = mMaxVideoChunk;
    values.fileEnd = mFileEnd;
    values.videoSuperIndex = mVideoSuperIndex;
    values.audioFrameCount = mAudioFrameCount;
    values.audioSuperIndex = mAudioSuperIndex;
    const std::vector<unsigned char> header = BuildHeaderRegion(values);
    // Init and the rollover keep the header inside its reserve; never write it over the data region.
    if (header.empty()) return -1;

    // The RIFF size at 4 is already stored from its patch.
    if ((status = file.SetFilePointer(0, Kiln::FilePointerMoveMethod::kFromStart)) < 0) return status;
    if ((status = WriteAll(file, header.data(), 4)) < 0) return status;
    if ((status = file.SetFilePointer(8, Kiln::FilePointerMoveMethod::kFromStart)) < 0) return status;
    if ((status = WriteAll(file, header.data() + 8, header.size() - 8)) < 0) return status;
    if ((status = file.Close()) < 0) return status;
    return lastChunk < 0 || finished < 0 || !cut ? -1 : status;
}

}  // namespace AVIWriter
