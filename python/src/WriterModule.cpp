// aviwriter._writer: the Writer. A host of the shared library like aviwrite: it drives the exported class
// only and asks it for its rules (the room behind a frame, the smallest alignment, why a call failed).
// Every call into the class runs with the GIL released, so that one thread per camera scales.
#include <AVIWriter.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

// aviwrite's reading of FourCCs, fixed frame sizes and the usual speaker masks.
#include "Numbers.h"
#include "quillon/Config.h"
#include "quillon/String.h"

namespace py = pybind11;

namespace {

using Class = AVIWriter::AVIWriter;

// An aligned block for one frame and the room the writer frames the chunk in; numpy arrays view it.
class FrameMemory {
public:
    // The alignment must suit posix_memalign, a power of two and a multiple of a pointer's size.
    // Zero bytes, a refused alignment and lack of memory all end in std::bad_alloc, which pybind11
    // hands to Python as MemoryError.
    FrameMemory(std::uint32_t inBytes, std::uint32_t inAlignment) : mCapacity(inBytes), mAlignment(inAlignment) {
        void* block = nullptr;
        if (inBytes == 0 || ::posix_memalign(&block, inAlignment, inBytes) != 0 || block == nullptr)
            throw std::bad_alloc();
        // The room behind a frame reaches the disk as filler: cleared once rather than leak heap bytes.
        std::memset(block, 0, inBytes);
        // Set last: a constructor that throws runs no destructor, so up to here no block may be
        // left for ~FrameMemory to free.
        mData = static_cast<unsigned char*>(block);
    }
    ~FrameMemory() { std::free(mData); }
    FrameMemory(const FrameMemory&) = delete;
    FrameMemory& operator=(const FrameMemory&) = delete;

    unsigned char* Data() const { return mData; }
    std::uint32_t Capacity() const { return mCapacity; }
    std::uint32_t Alignment() const { return mAlignment; }

private:
    unsigned char* mData = nullptr;
    std::uint32_t mCapacity;
    std::uint32_t mAlignment;
};

// A buffer-protocol view of a Python object, released with the GIL held.
class BufferView {
public:
    // PyBUF_C_CONTIGUOUS makes the exporter refuse strided or Fortran-ordered data, so Data() and
    // Bytes() describe one gapless run. Writable memory is not asked for, which lets bytes objects
    // in. When the request fails no view is held, and the destructor does not run either.
    explicit BufferView(py::handle inObject) {
        if (PyObject_GetBuffer(inObject.ptr(), &mView, PyBUF_C_CONTIGUOUS) != 0) throw py::error_already_set();
    }
    // The view pins the exporter's memory for as long as this object lives. Callers declare it
    // outside the lambda they give to Writer::Call, so it outlasts the work done without the GIL
    // and is released after the GIL is back.
    ~BufferView() { PyBuffer_Release(&mView); }
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;

    const unsigned char* Data() const { return static_cast<const unsigned char*>(mView.buf); }
    std::size_t Bytes() const { return static_cast<std::size_t>(mView.len); }

private:
    Py_buffer mView{};
};

// Sets the Python error first, because error_already_set takes the pending error over when it is
// constructed. Needs the GIL.
[[noreturn]] void Raise(py::handle inType, py::object inError) {
    PyErr_SetObject(inType.ptr(), inError.ptr());
    throw py::error_already_set();
}

// The exception for why the class refused or failed a call, from its own answer.
[[noreturn]] void RaiseFor(Class::Error inError, const std::string& inText, const std::string& inPath) {
    // 0 means that no errno fits; the error is then a plain OSError with the class's text.
    int number = 0;
    switch (inError) {
        case Class::kErrorContract:
        // Both stand for a refused argument, so Python sees ValueError with the class's text and
        // no path.
        case Class::kErrorAlignment: throw py::value_error(inText);
        case Class::kErrorNoSpace: number = ENOSPC; break;
        case Class::kErrorFileSizeLimit: number = EFBIG; break;
        case Class::kErrorPathExists: number = EEXIST; break;
        default: break;
    }
    const py::handle type = PyExc_OSError;
    if (number != 0) {
        // OSError picks the subclass of the errno (FileExistsError for EEXIST).
        py::object error = type(number, inText, inPath);
        // The instance's own type is raised, not OSError: for EEXIST the call above already
        // returned a FileExistsError, and type and value have to agree.
        Raise(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr()))), error);
    }
    // An OSError made from a single string has no filename, so the path goes into the text and is
    // set as the attribute by hand.
    py::object error = type(inText + ": '" + inPath + "'");
    error.attr("filename") = inPath;
    Raise(type, error);
}

// The owner of the memory an object views, when it is a frame buffer of this module (through numpy
// views and memoryviews of it).
std::shared_ptr<FrameMemory> FrameMemoryOf(py::handle inObject) {
    // Walks from the object towards its memory's owner. A memoryview of a frame_buffer() array
    // takes three rounds: memoryview to its exporter, array to its base, then the FrameMemory
    // itself. The limit of 32 ends the walk on long chains; such a frame is treated as foreign
    // memory and gets copied.
    py::object object = py::reinterpret_borrow<py::object>(inObject);
    for (int depth = 0; depth < 32 && !object.is_none(); ++depth) {
        // The shared_ptr holds the block from here on, independent of the Python objects passed on
        // the way.
        if (py::isinstance<FrameMemory>(object)) return object.cast<std::shared_ptr<FrameMemory>>();
        if (PyMemoryView_Check(object.ptr())) {
            // A memoryview over raw memory has no exporter, so there is no owner to find.
            PyObject* exporter = PyMemoryView_GET_BUFFER(object.ptr())->obj;
            if (exporter == nullptr) return nullptr;
            // The new reference is taken before the assignment drops the old object, which may be
            // what keeps the exporter alive.
            object = py::reinterpret_borrow<py::object>(exporter);
        } else if (py::isinstance<py::array>(object)) {
            // An array that owns its data has None as base; that ends the loop and the result is
            // null.
            object = object.attr("base");
        } else {
            return nullptr;
        }
    }
    return nullptr;
}

std::string Text(py::handle inObject) { return py::str(inObject).cast<std::string>(); }

// One row per value of audio["format"]. The constructor passes size and kind to Init, and
// WriteAudio uses the size and the dtype to check what it is given.
struct AudioFormat {
    const char* name;
    unsigned bytesPerSample;
    bool isFloat;
    const char* dtype;  // of numpy arrays of its samples; none for 24-bit samples, which come as bytes
};

constexpr AudioFormat kAudioFormats[] = {
    {"u8", 1, false, "u1"},  {"s16", 2, false, "<i2"}, {"s24", 3, false, nullptr},
    {"s32", 4, false, "<i4"}, {"f32", 4, true, "<f4"},  {"f64", 8, true, "<f8"},
};

// Matches the exact lower-case name. The reference points into the constant table, so it stays
// valid for the life of the module.
const AudioFormat& FindAudioFormat(const std::string& inName) {
    for (const AudioFormat& format : kAudioFormats)
        if (inName == format.name) return format;
    throw py::value_error("audio format \"" + inName + "\": one of u8, s16, s24, s32, f32, f64");
}

// A whole number (an int or anything with __index__) from inMin to inMax.
long long Whole(py::handle inValue, const std::string& inName, long long inMin, long long inMax) {
    // PyNumber_Index takes ints and numpy integers but refuses floats and strings, so 640.0 is an
    // error rather than being rounded without notice.
    const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(inValue.ptr()));
    if (!index) {
        // The error PyNumber_Index left pending must go before another one is thrown in its place.
        PyErr_Clear();
        throw py::type_error(inName + " must be a whole number, not " + Text(py::type::handle_of(inValue).attr("__name__")));
    }
    // A number beyond long long sets overflow and returns -1 without a Python exception. For 2**70
    // overflow is 1 and value is -1, so the flag is tested along with the range.
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow != 0 || value < inMin || value > inMax)
        throw py::value_error(inName + " must be from " + std::to_string(inMin) + " to " + std::to_string(inMax) + ", not " +
                              Text(index));
    return value;
}

// The upper bound is the largest 32-bit int, so the cast cannot change the value. Zero is refused
// as well.
int PositiveInt(py::handle inValue, const char* inName) {
    return static_cast<int>(Whole(inValue, inName, 1, 0x7FFFFFFF));
}

unsigned Unsigned(py::handle inValue, const char* inName) {
    return static_cast<unsigned>(Whole(inValue, inName, 0, 0xFFFFFFFFll));
}

// A rate given as an int, a (num, den) pair or a fractions.Fraction.
std::pair<int, int> Rate(py::handle inRate) {
    // Ints come first because they have numerator and denominator too; 25 becomes {25, 1}.
    if (py::isinstance<py::int_>(inRate)) return {PositiveInt(inRate, "rate"), 1};
    // Fraction(30000, 1001) becomes {30000, 1001}. Fraction stores lowest terms, whereas a pair is
    // passed on as given: (50, 2) stays {50, 2}.
    if (py::hasattr(inRate, "numerator") && py::hasattr(inRate, "denominator") && !py::isinstance<py::float_>(inRate))
        return {PositiveInt(inRate.attr("numerator"), "rate"), PositiveInt(inRate.attr("denominator"), "rate")};
    // reinterpret_borrow checks nothing. The isinstance test comes first in the condition below,
    // so len() is not called on something that is no sequence.
    const py::sequence pair = py::reinterpret_borrow<py::sequence>(inRate);
    if (!py::isinstance<py::sequence>(inRate) || py::len(pair) != 2)
        throw py::type_error("rate must be an int, a (num, den) pair or a Fraction");
    return {PositiveInt(pair[0], "rate"), PositiveInt(pair[1], "rate")};
}

// Below 2^32, so the size of a piece fits the unsigned parameter of the class's WriteAudio.
constexpr std::size_t kMaxAudioPiece = std::size_t(1) << 30;  // bytes per WriteAudio call

// Ties one instance of the class to one Python object. The constructor checks the arguments, sets
// aspect and tags, then opens the file with Init; writes, Sync and Close go through Call, which
// drops the GIL and takes mLock. On a negative result the caller raises with RaiseLast once the
// GIL is back. Checks that touch Python objects have to stay outside the lambdas given to Call.
class Writer {
public:
    // Arguments are checked before Init is called, so a wrong type or value raises before the
    // class is asked to open the file. A throw from here does not run ~Writer; the members free
    // themselves.
    Writer(py::object inPath, py::object inWidth, py::object inHeight, const std::string& inFourCC, py::object inRate,
           py::object inAudio, py::object inAlignment, unsigned inChunkSeconds, py::object inFrameBytes,
           py::object inPixelAspect, py::object inTags) {
        // The file system's bytes of the name; the class takes them as UTF-8.
        mPath = py::module_::import("os").attr("fsencode")(inPath).cast<std::string>();
        // Without a picture the recording is a WAV file of the audio alone.
        mHasVideo = !inWidth.is_none() || !inHeight.is_none();
        // Reached when at least one of the two is given, so this catches a width without a height
        // and the reverse.
        if (mHasVideo && (inWidth.is_none() || inHeight.is_none()))
            throw py::type_error("width and height come together (both None: a WAV file of the audio alone)");
        if (!mHasVideo && inAudio.is_none())
            throw py::value_error("a recording without width and height is a WAV file and needs audio");
        if (!mHasVideo && (!inFrameBytes.is_none() || !inPixelAspect.is_none()))
            throw py::value_error("frame_bytes and pixel_aspect describe the picture, and a WAV file has none");
        if (mHasVideo) {
            mWidth = PositiveInt(inWidth, "width");
            mHeight = PositiveInt(inHeight, "height");
            // The helpers report a bad FourCC or size by throwing Failure, which pybind11 does not
            // know as a ValueError; it is translated here.
            try {
                mFourCC = aviwrite::ParseFourCC(inFourCC, "fourcc");
                mFrameBytes = aviwrite::UncompressedFrameBytes(mFourCC, aviwrite::FrameSize{mWidth, mHeight});
            } catch (const aviwrite::Failure& failure) {
                throw py::value_error(failure.what());
            }
            mFourCCText = aviwrite::FourCCText(mFourCC);
        }
        if (!inFrameBytes.is_none()) {
            const long long given = Whole(inFrameBytes, "frame_bytes", 1, 0xFFFFFFFFll);
            // When the size follows from the format, frame_bytes may only repeat it: for Y800 at
            // 640x480 that is 307200, and 307201 is refused. With mFrameBytes at 0 the given size
            // becomes the rule that WriteVideo enforces.
            if (mFrameBytes != 0 && static_cast<long long>(mFrameBytes) != given)
                throw py::value_error(mFourCCText + " frames of " + std::to_string(mWidth) + "x" +
                                      std::to_string(mHeight) + " are " + std::to_string(mFrameBytes) +
                                      " bytes, not " + std::to_string(given));
            mFrameBytes = static_cast<std::uint64_t>(given);
        }
        // For a WAV file inRate is not even looked at, so its default does no harm; Init gets 0
        // and 0.
        const std::pair<int, int> rate = mHasVideo ? Rate(inRate) : std::pair<int, int>{0, 0};

        // These zeros reach Init as they are when there is no audio.
        AudioFormat format{};
        unsigned channels = 0;
        unsigned long mask = 0;
        float audioRate = 0;
        if (!inAudio.is_none()) {
            if (!py::isinstance<py::dict>(inAudio)) throw py::type_error("audio must be None or a dict");
            const py::dict audio = py::reinterpret_borrow<py::dict>(inAudio);
            // Unknown keys are refused so that a misspelt one does not leave its default in force
            // unnoticed.
            for (auto item : audio) {
                const std::string key = py::str(item.first);
                if (key != "rate" && key != "channels" && key != "format" && key != "mask")
                    throw py::type_error("audio takes rate, channels, format and mask, not " + key);
            }
            format = FindAudioFormat(audio.contains("format") ? Text(audio["format"]) : "s16");
            // At least 1, which keeps the sample frame size in WriteAudio above zero whenever
            // there is audio.
            channels = static_cast<unsigned>(PositiveInt(audio.contains("channels") ? py::object(audio["channels"])
                                                                                    : py::int_(2), "channels"));
            // Goes through a Python float, so ints and floats both work. The usual rates such as
            // 44100 and 48000 are exact in a float.
            audioRate = audio.contains("rate") ? static_cast<float>(py::float_(audio["rate"]).cast<double>()) : 48000.0f;
            // mask=None counts as not given and picks the default for the channel count, while an
            // explicit 0 is passed on as 0.
            const bool masked = audio.contains("mask") && !audio["mask"].is_none();
            mask = masked ? Unsigned(audio["mask"], "mask") : aviwrite::DefaultChannelMask(channels);
            // Kept for WriteAudio and CheckSampleArray, which need the sample layout on each call.
            mAudio = format;
            mChannels = channels;
            mHasAudio = true;
        }

        // Two forms of the path are in use: Init takes the UTF-16 one, SmallestAlignment and the
        // error texts the UTF-8 bytes in mPath.
        quillon::UTF16String widePath;
        if (!quillon::FromUTF8(mPath, widePath)) throw py::value_error("the path is not valid UTF-8");
        // A WAV file leaves mAlignment at 0, and the alignment property then reports None.
        if (!mHasVideo) {
            if (!inAlignment.is_none())
                throw py::value_error("alignment is the write unit of an AVI file; a WAV file has none");
        } else if (inAlignment.is_none()) {
            // A static question, asked before there is a writer, so a failure here has no
            // LastError to report and the OSError is built by hand.
            mAlignment = Class::SmallestAlignment(mPath.c_str());
            if (mAlignment == 0) {
                py::object error = py::handle(PyExc_OSError)("the volume of '" + mPath +
                                                             "' cannot be asked for its block size");
                error.attr("filename") = mPath;
                Raise(PyExc_OSError, error);
            }
        } else {
            // Only the 32-bit range is checked here. Init gets the value as it stands, and its
            // refusal with kErrorAlignment turns into a ValueError in RaiseFor.
            mAlignment = Unsigned(inAlignment, "alignment");
        }

        // Has to exist before the setters below and before Call, which reads the error from it
        // without a null check. These setters are called directly: no other thread can reach this
        // object until the constructor returns.
        mWriter = std::make_unique<Class>();
        if (!inPixelAspect.is_none()) {
            const py::sequence aspect = py::reinterpret_borrow<py::sequence>(inPixelAspect);
            if (!py::isinstance<py::sequence>(inPixelAspect) || py::len(aspect) != 2)
                throw py::type_error("pixel_aspect must be a (width, height) pair");
            // Anything but 0 is a refusal. Call is not involved, so the reason is read straight
            // from the instance and not from mLastErrorText.
            if (mWriter->SetPixelAspectRatio(Unsigned(aspect[0], "pixel_aspect"), Unsigned(aspect[1], "pixel_aspect")) != 0)
                throw py::value_error(std::string("pixel_aspect: ") + mWriter->LastErrorText());
        }
        if (!inTags.is_none()) {
            static const std::pair<const char*, Class::Tag> kTags[] = {
                {"title", Class::kTagTitle},          {"artist", Class::kTagArtist},
                {"comment", Class::kTagComment},      {"date", Class::kTagCreationDate},
                {"software", Class::kTagSoftware},
            };
            if (!py::isinstance<py::dict>(inTags)) throw py::type_error("tags must be None or a dict");
            for (auto item : py::reinterpret_borrow<py::dict>(inTags)) {
                const std::string key = Text(item.first);
                // None or "" removes a tag.
                if (!item.second.is_none() && !py::isinstance<py::str>(item.second))
                    throw py::type_error("tag " + key + " must be a str or None");
                // The conversion gives UTF-8. None and "" reach SetTag as the same empty text.
                const std::string text = item.second.is_none() ? "" : item.second.cast<std::string>();
                // The table's names are distinct, so at most one entry matches; if none does, the
                // key is refused below instead of being dropped.
                bool known = false;
                for (const auto& tag : kTags) {
                    if (key != tag.first) continue;
                    known = true;
                    if (mWriter->SetTag(tag.second, text.c_str()) != 0)
                        throw py::value_error("tag " + key + ": " + mWriter->LastErrorText());
                }
                if (!known) throw py::value_error("tags are title, artist, comment, date and software, not " + key);
            }
        }
        // The lambda refers to locals of this constructor, which is fine because Call runs it to
        // its end before returning.
        const int status = Call([&] {
            return mWriter->Init(widePath, mHasAudio, channels, mask, format.bytesPerSample,
                                 format.isFloat ? Class::kAudioSampleFloat : Class::kAudioSampleInteger, mHasVideo,
                                 mFourCC, rate.first, rate.second, Kiln::ParamDimension<Kiln::CSize>(mWidth, mHeight),
                                 audioRate, mAlignment, inChunkSeconds, false);
        });
        if (status < 0) RaiseLast();
        // Set only after Init succeeded. From here on ~Writer closes the file unless Close() came
        // first.
        mOpen = true;
    }

    // The result of the class's Close is dropped, as a destructor cannot raise. Code that must
    // know whether the file was completed has to call close().
    ~Writer() {
        if (!mOpen) return;
        // A writer dropped without close() still completes its file with every accepted call.
        if (Py_IsInitialized() && PyGILState_Check()) {
            // The same order as in Call: GIL first, lock second, undone in reverse.
            py::gil_scoped_release release;
            std::lock_guard<std::mutex> lock(mLock);
            mWriter->Close();
        } else {
            // gil_scoped_release needs a GIL held by this thread. Without one, or with the
            // interpreter gone, the file is closed directly.
            mWriter->Close();
        }
    }

    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Returns an array over the first bytes of an aligned block; the room behind them belongs to
    // the block but is not visible in the array. write_video finds the block again through the
    // array's base.
    py::array FrameBuffer(py::object inBytes) {
        if (!mHasVideo) throw py::value_error("a WAV recording has no video frames");
        std::uint64_t bytes = mFrameBytes;
        // nbytes wins over the writer's own frame size and is not compared with it here;
        // WriteVideo checks the size of what is finally passed in.
        if (!inBytes.is_none()) bytes = static_cast<std::uint64_t>(Whole(inBytes, "nbytes", 1, 0xFFFFFFFFll));
        if (bytes == 0)
            throw py::value_error("the size of a " + mFourCCText +
                                  " frame does not follow from its width and height: give frame_buffer(nbytes) or "
                                  "Writer(frame_bytes=...)");
        // The whole block's size: the frame and what the class wants behind it.
        const std::uint32_t room = RoomFor(bytes);
        auto memory = std::make_shared<FrameMemory>(room, mAlignment);
        std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(bytes)};
        // Widened before multiplying, since two large ints would overflow 32 bits. The shape is
        // chosen by byte count: at 640x480 there are 307200 pixels, so 307200 bytes give (480,
        // 640), 614400 give (480, 640, 2), and the 460800 of I420 stay flat.
        const std::uint64_t pixels = std::uint64_t(mWidth) * std::uint64_t(mHeight);
        if (inBytes.is_none() && bytes == pixels) shape = {mHeight, mWidth};
        if (inBytes.is_none() && bytes == 2 * pixels) shape = {mHeight, mWidth, 2};
        // Passing the owner as base makes numpy view the block instead of copying it, and keeps
        // the block alive as long as the array or a view of it exists.
        return py::array(py::dtype::of<std::uint8_t>(), shape, memory->Data(), py::cast(memory));
    }

    void WriteVideo(py::handle inFrame) {
        // Holds the frame's memory in place while the GIL is released below.
        const BufferView view(inFrame);
        const std::size_t bytes = view.Bytes();
        // mFrameBytes is 0 for formats of varying size and for WAV files, so both skip this check.
        if (mFrameBytes != 0 && bytes != mFrameBytes)
            throw py::value_error("a " + mFourCCText + " frame of " + std::to_string(mWidth) + "x" +
                                  std::to_string(mHeight) + " is " + std::to_string(mFrameBytes) + " bytes, not " +
                                  std::to_string(bytes));
        if (!mHasVideo) {
            // The class says why a WAV recording takes no frame.
            if (Call([&] { return mWriter->WriteVideo(view.Data(), static_cast<unsigned>(bytes), 0); }) < 0) RaiseLast();
            return;
        }
        // Throws for a frame beyond 32 bits before anything is copied, which also makes the casts
        // to unsigned below exact.
        const std::uint32_t room = RoomFor(bytes);
        // Looked up while the GIL is held, as it walks Python objects. A buffer from another
        // writer qualifies if its alignment is a multiple of this one's: a block aligned to 4096
        // serves a writer at 512, not the other way round. A slice that starts later in the block
        // is copied.
        const std::shared_ptr<FrameMemory> owner = FrameMemoryOf(inFrame);
        // Its own frame buffer, from its start, with the room behind it: written where it lies.
        const bool inPlace = owner != nullptr && view.Data() == owner->Data() && owner->Alignment() % mAlignment == 0 &&
                             room <= owner->Capacity();
        // The copy happens inside Call too, so it runs without the GIL and mScratch is touched
        // under mLock.
        const int status = Call([&] {
            unsigned char* data = inPlace ? owner->Data() : nullptr;
            if (!inPlace) {
                // The scratch block only grows. Frames of varying size soon stop allocating, once
                // the largest has been seen. If allocation fails, std::bad_alloc passes through
                // Call, whose guards restore lock and GIL.
                if (mScratch == nullptr || mScratch->Capacity() < room)
                    mScratch = std::make_unique<FrameMemory>(room, mAlignment);
                data = mScratch->Data();
                std::memcpy(data, view.Data(), bytes);
                // Counts the copy itself, whether or not the write that follows succeeds.
                ++mCopies;
            }
            // The chunk states the even size, so readers get the pad byte of an odd frame: a 0.
            if (bytes % 2 != 0) data[bytes] = 0;
            // bytes is the frame alone, room the whole block from its start. A result of 0 or more
            // means the frame was accepted and is counted.
            const int result = mWriter->WriteVideo(data, static_cast<unsigned>(bytes), room);
            if (result >= 0) ++mFrames;
            return result;
        });
        if (status < 0) RaiseLast();
    }

    // Numpy arrays are checked by dtype and shape; other buffers, such as bytes, only by their
    // length.
    void WriteAudio(py::handle inSamples) {
        if (mHasAudio && py::isinstance<py::array>(inSamples)) CheckSampleArray(py::reinterpret_borrow<py::array>(inSamples));
        const BufferView view(inSamples);
        // Stereo s16 gives 4, so 10 bytes are refused. Without audio this is 0, and the mHasAudio
        // test in front keeps the remainder from dividing by zero.
        const std::size_t frameBytes = std::size_t(mChannels) * mAudio.bytesPerSample;
        if (mHasAudio && view.Bytes() % frameBytes != 0)
            throw py::value_error(std::to_string(view.Bytes()) + " bytes of audio are no whole number of sample frames of " +
                                  std::to_string(frameBytes) + " bytes");
        const int status = Call([&] {
            // Calls of whole sample frames the writer's 32-bit size takes.
            const std::size_t piece = mHasAudio ? kMaxAudioPiece / frameBytes * frameBytes : kMaxAudioPiece;
            // For stereo s24 a sample frame has 6 bytes, so a piece is 2^30 / 6 * 6 = 1073741820
            // bytes and no sample frame is split between two calls.
            std::size_t done = 0;
            // The body runs at least once, so empty input still makes one call of 0 bytes and the
            // class gives the answer.
            do {
                const std::size_t bytes = std::min(piece, view.Bytes() - done);
                const int result = mWriter->WriteAudio(view.Data() + done, static_cast<unsigned>(bytes));
                if (result < 0) return result;
                done += bytes;
                // Counted piece by piece, so audio_sample_frames moves on while a long call is
                // still running.
                if (frameBytes != 0) mAudioFrames += bytes / frameBytes;
            } while (done < view.Bytes());
            return 0;
        });
        if (status < 0) RaiseLast();
    }

    // mOpen is not tested here or in the write methods. mWriter stays allocated after Close, so a
    // late call reaches the class, and its answer decides.
    void Sync() {
        if (Call([&] { return mWriter->Sync(); }) < 0) RaiseLast();
    }

    void Close() {
        if (!mOpen) return;
        // Cleared before the call and while the GIL is held, so a second close() or the destructor
        // does not close again, even when this attempt fails or another thread comes in meanwhile.
        mOpen = false;
        const int status = Call([&] {
            const int result = mWriter->Close();
            // Freed inside the lock, because a write in another thread may still be using the
            // scratch block until then.
            mScratch.reset();
            return result;
        });
        if (status < 0) RaiseLast();
    }

    // The three counters are atomic because Python may read them while another thread is adding to
    // them inside Call.
    std::uint64_t Frames() const { return mFrames; }
    std::uint64_t AudioSampleFrames() const { return mAudioFrames; }
    std::uint64_t Copies() const { return mCopies; }
    py::object Alignment() const { return mHasVideo ? py::object(py::int_(mAlignment)) : py::none(); }
    // 0 is the internal mark for any size and shows in Python as None.
    py::object FrameBytes() const { return mFrameBytes == 0 ? py::none() : py::object(py::int_(mFrameBytes)); }
    const std::string& Path() const { return mPath; }
    py::object FourCC() const { return mHasVideo ? py::object(py::str(mFourCCText)) : py::none(); }
    // Also true when close() raised, as mOpen is cleared before the attempt.
    bool Closed() const { return !mOpen; }

private:
    // One call of the class: without the GIL, one thread at a time. Why it failed is kept for RaiseLast.
    template <class Function>
    int Call(Function&& inCall) {
        // The GIL goes before the lock is awaited, so a thread queuing for this writer does not
        // stall the rest of Python. On return the guards unwind in reverse: the lock is free
        // before the GIL is taken back. The other order could deadlock, one thread holding the
        // lock and waiting for the GIL, another the reverse.
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> lock(mLock);
        // Only quillon's Error becomes a -1 here; other exceptions leave through the guards to
        // pybind11.
        int result = -1;
        try {
            result = inCall();
        } catch (const quillon::config::Error&) {
            // The raiser threw a contract report; the class noted why first.
            result = -1;
        }
        if (result < 0) {
            // Read under the same lock as the failed call, so code and text both belong to it. A
            // successful call leaves the previous error in place.
            mLastError = mWriter->LastError();
            mLastErrorText = mWriter->LastErrorText();
        }
        return result;
    }

    // Builds Python objects, so it may be called only after Call has returned and the GIL is held
    // again.
    [[noreturn]] void RaiseLast() const { RaiseFor(mLastError, mLastErrorText, mPath); }

    // The room WriteVideo takes for a frame of inBytes, as the class states it.
    std::uint32_t RoomFor(std::uint64_t inBytes) const {
        // 0 marks a size that has no room, either because it exceeds 32 bits or because the class
        // says so.
        const std::uint32_t room =
            inBytes > 0xFFFFFFFFu ? 0 : Class::FrameBufferBytes(static_cast<unsigned>(inBytes), mAlignment);
        if (room == 0 && inBytes != 0) throw py::value_error("a frame of " + std::to_string(inBytes) + " bytes passes 32 bits");
        // An empty frame for which the class names no room still gets one alignment unit, since
        // FrameMemory refuses a block of 0 bytes.
        return room == 0 ? mAlignment : room;
    }

    // Samples of the format's dtype, interleaved: (n, channels), or flat.
    void CheckSampleArray(const py::array& inSamples) const {
        // numpy has no 24-bit integer, so uint8 is the one dtype accepted. The shape is left open;
        // WriteAudio still checks for whole sample frames.
        if (mAudio.dtype == nullptr) {
            if (!inSamples.dtype().equal(py::dtype::of<std::uint8_t>()))
                throw py::type_error("24-bit samples come as bytes or a uint8 array of 3 bytes a sample");
            return;
        }
        // The dtypes of more than one byte are little-endian, so a big-endian int16 array is
        // refused instead of being written with its bytes swapped.
        const py::dtype wanted(mAudio.dtype);
        if (!inSamples.dtype().equal(wanted))
            throw py::type_error(std::string(mAudio.name) + " samples are numpy " + Text(wanted) + ", not " +
                                 Text(inSamples.dtype()));
        // For stereo, (48000, 2) passes and (2, 48000), one row per channel, does not. Together
        // with the C order BufferView demands, each row is then one sample frame. A flat array
        // passes on its length alone.
        if (inSamples.ndim() > 2 || (inSamples.ndim() == 2 && inSamples.shape(1) != static_cast<py::ssize_t>(mChannels)))
            throw py::value_error("samples are interleaved as (n, " + std::to_string(mChannels) + ")");
    }

    std::mutex mLock;  // the class is called from one thread at a time; the GIL is released around calls
    std::unique_ptr<Class> mWriter;
    std::unique_ptr<FrameMemory> mScratch;  // where frames that come in other memory are copied
    std::string mPath;
    // Both stay 0 for a WAV file and are passed to Init that way.
    int mWidth = 0, mHeight = 0;
    std::uint32_t mFourCC = 0;
    std::string mFourCCText;
    std::uint64_t mFrameBytes = 0;  // 0: frames of any size (a compressed format)
    // The write unit of an AVI file, also the alignment of frame buffers and scratch; 0 for a WAV
    // file.
    unsigned mAlignment = 0;
    bool mHasVideo = true;
    bool mHasAudio = false;
    AudioFormat mAudio{};
    unsigned mChannels = 0;
    // True from a successful Init until Close is first called.
    bool mOpen = false;
    std::atomic<std::uint64_t> mFrames{0}, mAudioFrames{0}, mCopies{0};
    Class::Error mLastError = Class::kErrorNone;
    std::string mLastErrorText;
};

}  // namespace

// Runs once at import. FrameMemory is registered so that arrays can have it as their base, and
// Writer is the type Python code works with.
PYBIND11_MODULE(_writer, m) {
    m.doc() = "The writer behind aviwriter.Writer; import aviwriter instead.";
    m.attr("__version__") = AVIWRITER_VERSION;

    // The shared_ptr holder lets FrameBuffer and FrameMemoryOf pass ownership between C++ and
    // Python. There is no init, so Python gets such objects only from frame_buffer().
    py::class_<FrameMemory, std::shared_ptr<FrameMemory>>(m, "FrameMemory",
        "An aligned frame buffer with the writer's room behind it; the owner of frame_buffer()'s arrays.")
        .def_property_readonly("capacity", &FrameMemory::Capacity, "Bytes of the block, room included.")
        .def_property_readonly("alignment", &FrameMemory::Alignment, "The alignment of its start.");

    // The defaults appear in this text and again in the py::arg list below; change both together.
    // Every argument but the path is keyword-only. __exit__ closes the file and returns False, so
    // an exception from the with block goes on to the caller.
    py::class_<Writer>(m, "Writer", R"(Writer(path, *, width=None, height=None, fourcc="Y800", rate=(30000, 1001), audio=None, alignment=None, chunk_seconds=1, frame_bytes=None, pixel_aspect=None, tags=None)

Records one OpenDML AVI file of video frames (any FourCC) and, optionally, interleaved PCM or float
audio, written past the OS file cache. Never replaces a file: an existing path raises FileExistsError.

path: str or os.PathLike. width, height: the frame's size in pixels; both None (and audio given): a
WAV file (WAVE_FORMAT_EXTENSIBLE) of the audio alone, where fourcc, rate and alignment do not apply. fourcc: the video format, such as
"Y800" (8-bit grey), "YUY2", "UYVY", "I420", "NV12" or "MJPG". rate: frames a second, an int, a
(num, den) pair or a Fraction. audio: None, or dict(rate=48000, channels=2, format="s16", mask=None)
with format one of "u8", "s16", "s24", "s32", "f32", "f64" and mask the speaker mask (None: the usual
one for the number of channels). alignment: the write unit, a power of two and a multiple of the
volume's block size (None: the smallest the volume takes). chunk_seconds: seconds of audio per audio
chunk. frame_bytes: the size of every frame, for FourCCs whose size does not follow from width and
height (None: any size, or the one that follows). pixel_aspect: (w, h) of one pixel. tags: dict with
any of title, artist, comment, date ("YYYY-MM-DD") and software.

A context manager: leaving the block closes the file, also on an exception, keeping every frame and
every sample written before it. Errors carry the library's reason: OSError(ENOSPC) when the disk is
full, OSError(EFBIG) at a file-size limit, ValueError for a refused argument, OSError otherwise. A
refused call leaves nothing of itself in the file; the recording may go on or be closed.)")
        .def(py::init<py::object, py::object, py::object, const std::string&, py::object, py::object, py::object, unsigned,
                      py::object, py::object, py::object>(),
             py::arg("path"), py::kw_only(), py::arg("width") = py::none(), py::arg("height") = py::none(), py::arg("fourcc") = "Y800",
             py::arg("rate") = py::make_tuple(30000, 1001), py::arg("audio") = py::none(),
             py::arg("alignment") = py::none(), py::arg("chunk_seconds") = 1, py::arg("frame_bytes") = py::none(),
             py::arg("pixel_aspect") = py::none(), py::arg("tags") = py::none())
        .def("frame_buffer", &Writer::FrameBuffer, py::arg("nbytes") = py::none(),
             R"(A new uint8 array for one frame, viewing aligned memory with the room the writer needs behind it:
fill it and pass it to write_video, which writes it where it lies, without a copy. Its shape follows the
format: (height, width) for Y800, (height, width, 2) for YUY2 and UYVY, flat for others. nbytes: the
size of a frame whose size does not follow from width and height (a flat array). Reuse it for every
frame; write_video overwrites only the room behind the frame, so hand a buffer to one writer at a time.)")
        .def("write_video", &Writer::WriteVideo, py::arg("frame"),
             R"(Appends one frame: an array from frame_buffer() (no copy), or any C-contiguous array or buffer-protocol
object (bytes, memoryview) of the frame's size, which is copied once into aligned memory and counted
in `copies`. The GIL is released while the frame is written.)")
        .def("write_audio", &Writer::WriteAudio, py::arg("samples"),
             R"(Appends whole sample frames: a numpy array of the format's dtype (uint8, int16, int32, float32,
float64), interleaved as (n, channels) or flat, or bytes (the only form of "s24": 3 bytes a sample).
Staged audio becomes a chunk once a chunk's worth is there.)")
        .def("sync", &Writer::Sync,
             R"(Puts everything written so far on the device, so that repair() after a power loss keeps it byte for
byte. The recording goes on either way.)")
        .def("close", &Writer::Close,
             R"(Completes the file (its indexes and header) and closes it; a second call does nothing. Raises when
the file's completion on the device is not assured; the file then still holds every accepted call.)")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Writer& self, py::args) { self.Close(); return false; })
        .def_property_readonly("frames", &Writer::Frames, "Frames written so far.")
        .def_property_readonly("audio_sample_frames", &Writer::AudioSampleFrames, "Audio sample frames written so far.")
        .def_property_readonly("copies", &Writer::Copies,
                               "Frames that came in other memory than a frame_buffer() and were copied once.")
        .def_property_readonly("alignment", &Writer::Alignment, "The write unit in bytes (None for a WAV file).")
        .def_property_readonly("frame_bytes", &Writer::FrameBytes, "The size of every frame, or None for any size.")
        .def_property_readonly("path", &Writer::Path, "The file's path.")
        .def_property_readonly("fourcc", &Writer::FourCC, "The video format's FourCC (None for a WAV file).")
        .def_property_readonly("closed", &Writer::Closed, "True once close() ran.");

    // Needs no Writer, so a caller can size its own memory before opening a file.
    m.def("frame_buffer_bytes", [](unsigned inFrame, unsigned inAlignment) { return Class::FrameBufferBytes(inFrame, inAlignment); },
          py::arg("frame"), py::arg("alignment"),
          "The smallest buffer the writer takes for a frame of `frame` bytes at `alignment` (0: none).");
    // Takes a str or bytes directly. Unlike the constructor it does not run os.fsencode, so a
    // pathlib.Path has to be converted first.
    m.def("smallest_alignment", [](const std::string& inPath) { return Class::SmallestAlignment(inPath.c_str()); },
          py::arg("path"), "The smallest alignment a file at `path` takes on its volume (0: it cannot be asked).");
}
