// What the class tells a host: why its last call was refused or failed, the smallest frame buffer, and
// the smallest alignment a path's volume takes. The causes are provoked for real where they can be (an
// existing path, a missing directory, a bad alignment, a broken contract); a full disk and a file-size
// limit are in full_disk_test; a device error comes through the fault seam.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "WriterFixture.h"

namespace writertest {
namespace {

class AnswersTest : public WriterTest {};

TEST_F(AnswersTest, InitNamesWhyItWasRefused) {
    const std::string existing = NewPath();
    ASSERT_TRUE(testfiles::WriteFile(existing, {1, 2, 3}));
    const std::string existingWav = NewPath("wav");
    ASSERT_TRUE(testfiles::WriteFile(existingWav, {1, 2, 3}));
    Recording wav;
    wav.hasVideo = false;
    wav.hasAudio = true;
    Recording misfit;
    misfit.alignment = 4096;
    misfit.blockSize = 8192;
    Recording odd;
    odd.alignment = 3000;
    Recording oddAudio;
    oddAudio.hasAudio = true;
    oddAudio.channels = 70000;  // more than a format record's 16-bit field
    Recording missing;
    missing.blockSize = 0;  // the real query, which finds no directory
    struct Case {
        const char* what;
        std::string path;
        Recording rec;
        Writer::Error error;
        const char* text;
    };
    const Case cases[] = {
        {"an existing file", existing, Recording{}, Writer::kErrorPathExists, "a file already exists at the path"},
        {"an existing WAV file", existingWav, wav, Writer::kErrorPathExists, "a file already exists at the path"},
        {"an alignment the volume cannot take", NewPath(), misfit, Writer::kErrorAlignment,
         "the alignment is not a multiple of the volume's block size"},
        {"an alignment that is no power of two", NewPath(), odd, Writer::kErrorAlignment,
         "the alignment is not a power of two of at least 512"},
        {"audio a format record cannot state", NewPath(), oddAudio, Writer::kErrorContract,
         "the audio format exceeds what a format record can state"},
        {"no directory", testfiles::ScratchDir() + "/no-such-directory/rec.avi", missing, Writer::kErrorDeviceError,
         "the volume of the path cannot be asked for its block size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Writer writer;
        EXPECT_EQ(writer.LastError(), Writer::kErrorNone) << "a new object";
        EXPECT_LT(Init(writer, c.path, c.rec), 0);
        EXPECT_EQ(writer.LastError(), c.error);
        EXPECT_STREQ(writer.LastErrorText(), c.text);
    }
    EXPECT_EQ(testfiles::ReadBytes(existing, 0, 10), (std::vector<uint8_t>{1, 2, 3}));
}

// The answer belongs to the last call: a success clears what a refusal before it said, and a call
// out of order is a broken contract.
TEST_F(AnswersTest, EachCallReplacesTheAnswer) {
    Writer writer;
    EXPECT_EQ(writer.Sync(), -1);
    EXPECT_EQ(writer.LastError(), Writer::kErrorContract);
    EXPECT_STREQ(writer.LastErrorText(), "no file is open");
    EXPECT_EQ(writer.SetPixelAspectRatio(1, 0), -1);
    EXPECT_EQ(writer.LastError(), Writer::kErrorContract);
    EXPECT_EQ(writer.SetPixelAspectRatio(16, 15), 0);
    EXPECT_EQ(writer.LastError(), Writer::kErrorNone);
    EXPECT_STREQ(writer.LastErrorText(), "done");
    Recording rec;
    ASSERT_EQ(Init(writer, NewPath(), rec), 0);
    EXPECT_EQ(writer.LastError(), Writer::kErrorNone);
    EXPECT_EQ(writer.SetTag(Writer::kTagTitle, "late"), -1);
    EXPECT_EQ(writer.LastError(), Writer::kErrorContract);
    EXPECT_EQ(writer.WriteAudio(nullptr, 0), -1);
    EXPECT_STREQ(writer.LastErrorText(), "the file has no audio");
    EXPECT_EQ(WriteFrame(writer, 100, rec.alignment), 0);
    EXPECT_EQ(writer.LastError(), Writer::kErrorNone);
    EXPECT_GE(writer.Close(), 0);
    EXPECT_EQ(writer.LastError(), Writer::kErrorNone);
    EXPECT_EQ(writer.Close(), -1);
    EXPECT_STREQ(writer.LastErrorText(), "no file is open");
}

// A buffer outside the rules is reported through the host's raiser; the answer is there whether the
// raiser throws past the rest of the call or returns.
TEST_F(AnswersTest, ABrokenBufferContractIsNamedWhetherTheRaiserThrowsOrReturns) {
    const std::uint32_t alignment = 4096;
    HostBuffer buffer(3 * alignment, alignment);
    struct Case {
        const char* what;
        const unsigned char* data;
        unsigned frame, bufferBytes;
        const char* text;
    };
    const Case cases[] = {
        {"misaligned", buffer.data() + 16, 100, alignment, "the frame buffer does not start at a multiple of the alignment"},
        {"not whole units", buffer.data(), 100, alignment + 512,
         "the frame buffer is not a whole multiple of the alignment long"},
        {"no room behind the frame", buffer.data(), alignment - 20, alignment,
         "the frame buffer has less than 21 bytes behind the frame"},
    };
    for (const bool throws : {true, false}) {
        if (!throws) RaiserReturns();
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (throws ? ", the raiser throws" : ", the raiser returns"));
            Writer writer;
            ASSERT_EQ(Init(writer, NewPath(), Recording{}), 0);
            if (throws) {
                EXPECT_THROW(writer.WriteVideo(c.data, c.frame, c.bufferBytes), quillon::config::Error);
            } else {
                EXPECT_EQ(writer.WriteVideo(c.data, c.frame, c.bufferBytes), -1);
            }
            EXPECT_EQ(writer.LastError(), Writer::kErrorContract);
            EXPECT_STREQ(writer.LastErrorText(), c.text);
            // The largest frame FrameBufferBytes makes room for is taken.
            const unsigned frame = alignment - 21;
            EXPECT_EQ(Writer::FrameBufferBytes(frame, alignment), alignment);
            EXPECT_EQ(writer.WriteVideo(buffer.data(), frame, alignment), 0);
            EXPECT_EQ(writer.LastError(), Writer::kErrorNone);
        }
    }
}

// The fault seam fails a write as a full disk would, and a flush as the device would.
TEST_F(AnswersTest, SeamedFailuresAreNamedByWhatTheSystemReported) {
    struct Case {
        const char* what;
        bool avi;
        std::uint64_t failCall;  // of Sync's file calls
        Writer::Error error;
    };
    const Case cases[] = {
        {"AVI: the held block's write", true, 1, Writer::kErrorNoSpace},
        {"AVI: the flush", true, 2, Writer::kErrorDeviceError},
        {"WAV: the flush", false, 1, Writer::kErrorDeviceError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Recording rec;
        rec.hasVideo = c.avi;
        rec.hasAudio = !c.avi;
        Writer writer;
        ASSERT_EQ(Init(writer, NewPath(c.avi ? "avi" : "wav"), rec), 0);
        if (c.avi) {
            ASSERT_EQ(WriteFrame(writer, 1000, rec.alignment), 0);
        } else {
            const std::vector<unsigned char> audio(4000, 7);
            ASSERT_EQ(writer.WriteAudio(audio.data(), 4000), 0);
        }
        FileFaults::FailCall(c.failCall);
        EXPECT_EQ(writer.Sync(), -1);
        FileFaults::Reset();
        EXPECT_EQ(writer.LastError(), c.error) << writer.LastErrorText();
        EXPECT_EQ(writer.Sync(), 0) << "the recording goes on";
        EXPECT_EQ(writer.LastError(), Writer::kErrorNone);
        EXPECT_GE(writer.Close(), 0);
    }
}

TEST_F(AnswersTest, FrameBufferBytesIsTheFrameAndItsFramingInWholeUnits) {
    struct Case {
        unsigned frame, alignment, bytes;
    };
    const Case cases[] = {
        {0, 512, 512},           {491, 512, 512},       {492, 512, 1024},   {4075, 4096, 4096},
        {4076, 4096, 8192},      {100, 0, 0},           {0xFFFFFFF0u, 4096, 0},  // past 32 bits
        {0xFFFFFFFFu - 21 - 4095, 4096, 0xFFFFF000u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.frame) + " at " + std::to_string(c.alignment));
        EXPECT_EQ(Writer::FrameBufferBytes(c.frame, c.alignment), c.bytes);
    }
}

TEST_F(AnswersTest, SmallestAlignmentIsWhatInitTakesOnThatVolume) {
    // The volume's own answer, for a file that does not exist yet: Init takes it, and refuses half of it
    // where that is still a power of two of at least 512.
    const std::string path = NewPath();
    const unsigned smallest = Writer::SmallestAlignment(path.c_str());
    ASSERT_GE(smallest, 512u);
    Kiln::UInt32 blockSize = 0;
    ASSERT_GE(Kiln::DiskUtils::GetEfficientDiskBufferSizeFromPath(quillon::FromUTF8(path), blockSize), 0);
    EXPECT_EQ(smallest, blockSize < 512 ? 512 : blockSize);
    Recording rec;
    rec.blockSize = 0;
    rec.alignment = smallest;
    {
        Writer writer;
        EXPECT_GE(Init(writer, path, rec), 0);
        EXPECT_GE(writer.Close(), 0);
    }
    if (smallest > 512) {
        rec.alignment = smallest / 2;
        Writer writer;
        EXPECT_EQ(Init(writer, NewPath(), rec), -1);
        EXPECT_EQ(writer.LastError(), Writer::kErrorAlignment);
    }
    // Volumes the block size seam stands for, and paths that name no volume.
    struct Case {
        const char* what;
        Kiln::UInt32 blockSize;
        const char* path;
        unsigned smallest;
    };
    const std::string scratch = testfiles::ScratchDir() + "/x.avi";
    const Case cases[] = {
        {"512-byte sectors", 512, scratch.c_str(), 512},
        {"4 KiB blocks", 4096, scratch.c_str(), 4096},
        {"64 KiB blocks", 65536, scratch.c_str(), 65536},
        {"blocks smaller than any sector", 256, scratch.c_str(), 0},
        {"blocks no power of two divides", 1536, scratch.c_str(), 0},
        {"a path that is not UTF-8", 4096, "\xff\xfe.avi", 0},
        {"no path", 4096, nullptr, 0},
        {"an empty path", 4096, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Kiln::DiskUtils::OverrideEfficientDiskBufferSizeForTesting(c.blockSize);
        EXPECT_EQ(Writer::SmallestAlignment(c.path), c.smallest);
    }
}

}  // namespace
}  // namespace writertest
