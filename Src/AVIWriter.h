// AVIWriter: writes one OpenDML AVI file (video plus optional PCM/float audio) past the OS file cache,
// or, without video, one WAVE_FORMAT_EXTENSIBLE file.
#pragma once

#include <cstdint>

#include "Kiln/ParamDimension.h"
#include "quillon/String.h"

#if defined(_WIN32)
#if defined(AVIWRITER_BUILDING)
#define AVIWRITER_API __declspec(dllexport)
#else
#define AVIWRITER_API __declspec(dllimport)
#endif
#else
#define AVIWRITER_API __attribute__((visibility("default")))
#endif

namespace AVIWriter {

class Recorder;
struct AVIWriterTestAccess;

// Only the public members are exported. The object is one pointer to the recording's state, so that its
// size, which hosts compile in, stays the same while that state changes between versions.
class AVIWriter {
public:
    enum AudioSampleType : std::int32_t {
        kAudioSampleInteger = 0,
        kAudioSampleFloat = 1,
    };

    // Text tags of the file's "INFO" list.
    enum Tag : std::int32_t {
        kTagTitle = 0,         // "INAM"
        kTagArtist = 1,        // "IART"
        kTagComment = 2,       // "ICMT"
        kTagCreationDate = 3,  // "ICRD", as readers expect it: "YYYY-MM-DD"
        kTagSoftware = 4,      // "ISFT"; when other tags are set and this one is not: the library and its version
    };
    // The most bytes of UTF-8 one tag takes: every set of tags then fits the header of any file Init
    // accepts.
    static constexpr unsigned int kMaxTagBytes = 16384;

    // Why the last call of this object was refused or failed (LastError); kErrorNone after a call that
    // succeeded.
    enum Error : std::int32_t {
        kErrorNone = 0,
        kErrorNoSpace = 1,         // the volume, or the user's quota on it, is full
        kErrorFileSizeLimit = 2,   // the file would pass the process's or the filesystem's file-size limit
        kErrorAlignment = 3,       // Init: the alignment is no multiple of the volume's block size, not a power
                                   // of two of at least 512, or too large for the header to index the streams
        kErrorPathExists = 4,      // Init: something already exists at the path
        kErrorContract = 5,        // a call against the class's contract: out of order, a value it cannot
                                   // store, a buffer outside the rules; also when the host's raiser threw
        kErrorDeviceError = 6,     // the system or the device failed it otherwise (an I/O error, a path that
                                   // cannot be created, no memory)
    };

    AVIWRITER_API AVIWriter();
    AVIWRITER_API ~AVIWriter();
    AVIWriter(const AVIWriter&) = delete;
    AVIWriter& operator=(const AVIWriter&) = delete;

    // Set before Init, these describe the next recordings of this object until changed. Each returns 0,
    // or -1 while a file is open (from a successful Init to Close) or for a value it cannot store.

    // The shape of a pixel, width to height (16:15 for 4:3 video of 720x576, 1:1 square): written with
    // the frame's shape as the video stream's "vprp" header, whose 16-bit terms take the nearest ratio
    // when the exact one does not fit. 0:0 removes it (no "vprp", as by default); one zero term is
    // refused. Ignored in WAV mode, which has no video.
    AVIWRITER_API int SetPixelAspectRatio(unsigned int inNumerator, unsigned int inDenominator);

    // Sets one tag to inUtf8Text (valid UTF-8 of at most kMaxTagBytes bytes), or removes it when
    // the text is null or empty. Any tag set gives the file an "INFO" list: in AVI mode in the header,
    // in WAV mode ahead of the audio.
    AVIWRITER_API int SetTag(Tag inTag, const char* inUtf8Text);

    // Stores the stream description and creates the file. AVI mode (inHasVideo): the non-negative status
    // of the block size query, -1 on a refusal or failure, or the query's negative status.
    // WAV mode: 0, or -1 when the file cannot be created.
    AVIWRITER_API int Init(const quillon::UTF16String& inPath, bool inHasAudio, unsigned int inNumAudioChannels,
             unsigned long inChannelMask, unsigned int inBytesPerSample, AudioSampleType inAudioSampleType,
             bool inHasVideo, unsigned int inVideoCodec, int inVideoRate, int inVideoScale,
             const Kiln::ParamDimension<Kiln::CSize>& inFrameDimensions, float inAudioFrameRate,
             unsigned int inAlignment, unsigned int inAudioChunkSeconds, bool inReserved);

    // Appends one frame from an aligned buffer (a multiple of the alignment long, more than 20 bytes
    // longer than the frame). The writer frames the chunk inside the buffer. 0, or a negative failure.
    AVIWRITER_API int WriteVideo(const unsigned char* inVideoData, unsigned int inFrameSize,
                                 unsigned int inBufferSize);

    // Appends audio bytes (whole interleaved sample frames). 0, or a negative failure.
    AVIWRITER_API int WriteAudio(const unsigned char* inAudioData, unsigned int inAudioSize);

    // Puts everything the calls that returned 0 so far handed over on the device, so that repair after a
    // power loss keeps it byte for byte: staged audio becomes a chunk of its own, the block held back for
    // the next chunk header is written where it belongs, and the file is flushed; WAV mode stores the
    // sizes of the audio so far first. 0, or -1 when that is not assured; the recording goes on either way.
    AVIWRITER_API int Sync();

    // Completes and closes the file. AVI mode: a non-negative status, or negative on failure;
    // WAV mode: 0, or -1 when no file is open or a size could not be stored.
    AVIWRITER_API int Close();

    // Why the last call (any of the above) was refused or failed, kErrorNone when it succeeded; a call
    // that raised through the host's raiser leaves kErrorContract.
    AVIWRITER_API Error LastError() const;
    // The same as a short English sentence a host can show, without a final period; never null, and
    // valid until the next call of this object.
    AVIWRITER_API const char* LastErrorText() const;

    // The smallest buffer WriteVideo takes for a frame of inFrameSize bytes at inAlignment: the frame and
    // 21 bytes rounded up to the alignment. 0 when inAlignment is 0 or the size passes 32 bits.
    AVIWRITER_API static unsigned int FrameBufferBytes(unsigned int inFrameSize, unsigned int inAlignment);

    // The smallest alignment Init takes for a file at inUtf8Path (which need not exist yet) on the volume it
    // would be on: its block size, at least 512. Any power of two above it that Init takes is a
    // multiple of it. 0 when the path is not valid UTF-8, the volume cannot be asked, or its block size
    // suits no alignment (below 512 bytes, or no power of two).
    AVIWRITER_API static unsigned int SmallestAlignment(const char* inUtf8Path);

private:
    friend struct AVIWriterTestAccess;
    Recorder* mRecorder;  // null only when it could not be allocated: every call then returns -1
};

}  // namespace AVIWriter
