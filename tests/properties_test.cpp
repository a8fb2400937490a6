// What a host adds before Init: the pixel aspect ratio (the video's "vprp") and text tags (an "INFO"
// list), read back by the project's parser and by real readers, their refusals, and their room in the
// header.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ByteView.h"
#include "WriterFixture.h"
#include "avi/InfoList.h"
#include "support/RealReaders.h"

namespace writertest {
namespace {

// Adjacent literals join, so AVIWRITER_VERSION has to be a string literal itself. This is the text
// expected in "ISFT" when the host sets some tag but no software tag.
const std::string kSoftware = "AVIWriter " AVIWRITER_VERSION;

// Tests set their properties on a Writer of their own and hand it to Record, which runs Init, the
// writes and Close. Init refuses nothing here, so a property call placed after Record counts for
// the next recording.
class PropertiesTest : public WriterTest {
protected:
    // A closed recording of inFrames small frames, and of audio when inRec has it.
    void Record(Writer& ioWriter, const std::string& inPath, const Recording& inRec, unsigned inFrames = 2) {
        // A failing ASSERT leaves Record alone and the calling test runs on, so its later checks
        // may fail as a consequence of this one.
        ASSERT_GE(Init(ioWriter, inPath, inRec), 0);
        // These are 19204 bytes of value 3. The WAV case of the tag test compares the file's data
        // with this same count and value, so both places change together.
        const std::vector<unsigned char> audio(4 * 4801, 3);  // odd in sample frames and in bytes for mono u8
        if (inRec.hasVideo) {
            // An odd frame size makes the chunk need a RIFF pad byte, and the index i varies the
            // content from frame to frame.
            for (unsigned i = 0; i < inFrames; ++i) ASSERT_EQ(WriteFrame(ioWriter, 1001, inRec.alignment, i), 0);
        }
        if (inRec.hasAudio) {
            ASSERT_EQ(ioWriter.WriteAudio(audio.data(), static_cast<unsigned>(audio.size())), 0);
        }
        ASSERT_GE(ioWriter.Close(), 0);
    }
    // Audio alone. The tests pair it with a path from NewPath("wav"), since a recording without
    // video goes in a WAV file here.
    static Recording Wav() {
        Recording rec;
        rec.hasVideo = false;
        rec.hasAudio = true;
        return rec;
    }
    // The count is larger than any file, so the end of the file sets how much comes back.
    std::vector<std::uint8_t> Bytes(const std::string& inPath) const { return testfiles::ReadBytes(inPath, 0, ~0ull); }
};

// The shape is the pixel ratio times the frame size, reduced: 16:15 at 720x576 is 11520:8640, thus
// 4:3. The host gives the pixels' shape while "vprp" states the whole frame's, and the readers
// have to get back from one to the other.
TEST_F(PropertiesTest, PixelAspectRatioIsWrittenAsTheFramesShape) {
    struct Case {
        const char* name;
        int width, height;
        unsigned parX, parY;  // as the host gives it
        bool hasAudio;
        std::uint32_t frameX, frameY;
        const char* sar;  // as ffprobe reads it back
    };
    // The last case shows both reductions: 20:22 at 854x480 is 17080:10560, which divided by 40 is
    // 427:264, while the readers report the pixel ratio as 10:11.
    const Case cases[] = {
        {"PAL 4:3", 720, 576, 16, 15, false, 4, 3, "16:15"},
        {"PAL 16:9 with audio, whose list moves behind the vprp", 720, 576, 64, 45, true, 16, 9, "64:45"},
        {"square pixels", 1366, 768, 1, 1, false, 683, 384, "1:1"},
        {"given unreduced", 854, 480, 20, 22, true, 427, 264, "10:11"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Writer writer;
        const std::string path = NewPath();
        Recording rec;
        rec.width = c.width;
        rec.height = c.height;
        rec.hasAudio = c.hasAudio;
        // It has to come before Record, because a Writer with an open file refuses the call.
        ASSERT_EQ(writer.SetPixelAspectRatio(c.parX, c.parY), 0);
        Record(writer, path, rec);

        const riffcheck::AviFile file = ReadValid(path);  // vprp's geometry, and the lists that hold it
        ASSERT_FALSE(file.streams.empty());
        const riffcheck::VideoProperties& vprp = file.streams[0].vprp;
        ASSERT_TRUE(vprp.present);
        EXPECT_EQ(vprp.AspectX(), c.frameX);
        EXPECT_EQ(vprp.AspectY(), c.frameY);
        EXPECT_EQ(vprp.dwVerticalRefreshRate, 25u);
        // 212 is the sum of the RIFF and hdrl list headers (12 each), "avih" (64), the strl list
        // header (12), "strh" (64) and "strf" (48). A "vprp" put before the super index would move
        // it.
        EXPECT_EQ(file.streams[0].indx.chunk.offset, 212u) << "the super index keeps its place";
        if (c.hasAudio) {
            ASSERT_EQ(file.streams.size(), 2u);
            EXPECT_FALSE(file.streams[1].vprp.present);
        }
        EXPECT_FALSE(file.info.present) << "no tags were asked for";
        // The outside readers are optional: without them the test still passes on the project's
        // own parser.
        if (realreaders::Available()) {
            const realreaders::ProbeResult probe = realreaders::ProbeStreams(path);
            ASSERT_TRUE(probe.ok) << probe.error;
            EXPECT_EQ(probe.streams[0].sampleAspectRatio, c.sar);
        }
        if (realreaders::GstAvailable()) {
            const realreaders::GstStreamInfo gst = realreaders::GstCapsAndTags(path, "avidemux name=d d.video_0");
            ASSERT_TRUE(gst.ok) << gst.error;
            std::string sar = c.sar;
            // GStreamer writes a fraction with a slash, so "16:15" from the table is compared as
            // "16/15".
            sar[sar.find(':')] = '/';
            EXPECT_EQ(gst.pixelAspectRatio, sar);
        }
    }
}

// Checks exact offsets, each derived from the end of the part before it. The super indexes take
// one alignment unit each in the header, which is where the multiples of A come from.
TEST_F(PropertiesTest, HeaderPlacesTheVprpBehindTheSuperIndexAndTheInfoListBehindOdml) {
    constexpr std::uint64_t A = 65536;
    // An audio stream puts a second strl list between the "vprp" and the odml list, so everything
    // behind it moves while the video list stays the same.
    for (const bool hasAudio : {false, true}) {
        SCOPED_TRACE(hasAudio ? "with audio" : "video only");
        Writer writer;
        ASSERT_EQ(writer.SetPixelAspectRatio(1, 1), 0);
        ASSERT_EQ(writer.SetTag(Writer::kTagTitle, "t"), 0);          // "INAM", 2 bytes with its NUL
        ASSERT_EQ(writer.SetTag(Writer::kTagSoftware, "x y"), 0);     // "ISFT", 4
        Recording rec;
        rec.alignment = static_cast<std::uint32_t>(A);
        rec.hasAudio = hasAudio;
        const std::string path = NewPath();
        Record(writer, path, rec, 1);
        const riffcheck::AviFile file = ReadValid(path);
        const auto& video = file.streams[0];
        // A list's size leaves out its own 8-byte header: 4 for "strl", 64 for "strh" and 48 for
        // "strf" make 116, then A for the super index and 8 + 68 for the "vprp".
        EXPECT_EQ(video.list.size, A + 116 + 76);
        EXPECT_EQ(video.indx.chunk.offset, 212u);
        EXPECT_EQ(video.vprp.chunk.offset, A + 212);
        EXPECT_EQ(video.vprp.chunk.size, 68u);
        // Without audio the odml list follows the "vprp" directly: A + 212 + 76 is A + 288. With
        // audio the second strl list starts there, with 124 bytes before its super index of A
        // bytes, which gives 2A + 412.
        const std::uint64_t odml = hasAudio ? 2 * A + 412 : A + 288;
        if (hasAudio) {
            EXPECT_EQ(file.streams[1].list.offset, A + 288);
            EXPECT_EQ(file.streams[1].indx.chunk.offset, A + 412);
        }
        EXPECT_EQ(file.odml.list.offset, odml);
        // The odml list takes 268 bytes: 12 of list header, 8 of "dmlh" header and 248 of payload.
        EXPECT_EQ(file.info.list.offset, odml + 268);
        // The size counts 4 for "INFO", 8 + 2 for the title and 8 + 4 for the software. With the
        // list's own 8-byte header that is 34 bytes, the step to the closing "JUNK" below.
        EXPECT_EQ(file.info.list.size, 4u + 10 + 12);
        EXPECT_EQ(file.closingJunk.offset, odml + 268 + 34);
        // The "JUNK" payload takes whatever is left of the 5 units after its own 8-byte header, so
        // any growth of the tags shortens it by the same amount.
        EXPECT_EQ(file.closingJunk.size, 5 * A - (odml + 268 + 34 + 8));
        EXPECT_EQ(file.hdrl.End(), 5 * A) << "hdrl still fills the header region";
    }
}

// The terms of a frame's aspect ratio are limited to 16 bits each. A ratio that still does not fit
// once reduced is replaced by the nearest one that does, and a frame without an area gives 0:0.
TEST(FrameAspectRatio, TermsPastSixteenBitsGiveTheNearestRatioThatFits) {
    struct Case {
        std::uint32_t parX, parY, width, height, x, y;
    };
    // In the second row 1600048:45 is about 35556.62:1. Doubling it passes 65535, so the height
    // stays 1 and the width rounds to 35557. The third is about 1:66667 and stops at 1:65535. The
    // fourth fits as it is: 7200:6336 divided by 288 is 25:22.
    const Case cases[] = {
        {1, 1, 99991, 65521, 59281, 38845},  // two primes: checked against every ratio of 16-bit terms
        {16, 15, 100003, 3, 35557, 1},       // wider than 65535:1 allows at any height below 2
        {1, 1, 3, 200000, 1, 65535},         // narrower than 1:65535
        {10, 11, 720, 576, 25, 22},
        {1, 1, 0, 576, 0, 0},                // no frame, no shape
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.parX << ":" << c.parY << " " << c.width << "x" << c.height);
        const AVIWriter::AspectRatio ratio = AVIWriter::FrameAspectRatio(c.parX, c.parY, c.width, c.height);
        EXPECT_EQ(ratio.x, c.x);
        EXPECT_EQ(ratio.y, c.y);
    }
}

// The order of the SetTag calls must not show in the file: the list has a fixed order, and "ISFT"
// closes it even when the host named no software.
TEST_F(PropertiesTest, TagsGoInAnInfoListThatNamesTheLibrary) {
    struct Case {
        const char* name;
        bool avi;
        // A vector keeps the order of the calls, which the cases choose to differ from the order
        // in the file.
        std::vector<std::pair<Writer::Tag, std::string>> set;
        std::vector<std::pair<const char*, std::string>> info;  // the list, in file order
    };
    const std::string title = "Caf\xC3\xA9 \xE2\x80\x94 take 2";  // UTF-8 as it comes
    // Each case has the title first and the software last in its expected list; the GStreamer
    // checks at the end rely on that through front() and back().
    const Case cases[] = {
        {"every tag, software the host's",
         true,
         {{Writer::kTagSoftware, "Capture 1.0"}, {Writer::kTagTitle, title}, {Writer::kTagArtist, "A. Host"},
          {Writer::kTagComment, "odd"}, {Writer::kTagCreationDate, "2026-12-31"}},
         {{"INAM", title}, {"IART", "A. Host"}, {"ICMT", "odd"}, {"ICRD", "2026-12-31"}, {"ISFT", "Capture 1.0"}}},
        {"a title alone brings the library's name", true, {{Writer::kTagTitle, "t"}},
         {{"INAM", "t"}, {"ISFT", kSoftware}}},
        {"in a WAV file", false, {{Writer::kTagComment, "even"}, {Writer::kTagTitle, title}},
         {{"INAM", title}, {"ICMT", "even"}, {"ISFT", kSoftware}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Writer writer;
        const std::string path = NewPath(c.avi ? "avi" : "wav");
        // The tags are set before Init, the only time besides after Close when the writer takes
        // them.
        for (const auto& [tag, text] : c.set) ASSERT_EQ(writer.SetTag(tag, text.c_str()), 0);
        Record(writer, path, c.avi ? Recording{} : Wav());

        // Both container kinds fill the same variable, so the checks on the tags are written once.
        riffcheck::InfoList info;
        if (c.avi) {
            const riffcheck::AviFile file = ReadValid(path);
            info = file.info;
            EXPECT_FALSE(file.streams[0].vprp.present) << "no aspect ratio was asked for";
        } else {
            const riffcheck::WavFile file = riffcheck::ReadWav(path);
            // An empty string of joined problems means that the validator found none.
            EXPECT_EQ(riffcheck::JoinProblems(riffcheck::ValidateWav(file)), "");
            info = file.info;
            // The audio comes back whole behind the list.
            const auto data = testfiles::ReadBytes(path, file.dataOffset, file.dataSize);
            EXPECT_EQ(data, std::vector<std::uint8_t>(4 * 4801, 3));
        }
        ASSERT_TRUE(info.present);
        // The loop indexes both lists by the expected count, so a shorter list has to stop the
        // test here.
        ASSERT_EQ(info.tags.size(), c.info.size());
        // Ids and texts are compared by position, so a wrong order fails as a wrong text does.
        for (std::size_t i = 0; i < c.info.size(); ++i) {
            EXPECT_EQ(info.tags[i].chunk.id, c.info[i].first);
            EXPECT_EQ(info.tags[i].text, c.info[i].second);
        }

        if (realreaders::Available()) {
            // ffmpeg names ISFT "software" in AVI files and "encoder" in WAV files.
            const realreaders::ProbeResult probe = realreaders::ProbeStreams(path);
            ASSERT_TRUE(probe.ok) << probe.error;
            // The last branch of the chain is taken for "ISFT", the one id left after the four
            // named ones; a case with a further id would need a branch of its own.
            for (const auto& [id, text] : c.info) {
                const std::string name = std::string(id) == "INAM"   ? "title"
                                         : std::string(id) == "IART" ? "artist"
                                         : std::string(id) == "ICMT" ? "comment"
                                         : std::string(id) == "ICRD" ? "date"
                                         : c.avi                     ? "software"
                                                                     : "encoder";
                // A tag the reader did not report becomes "(none)", so the failure shows a
                // readable difference where at() would throw.
                EXPECT_EQ(probe.tags.count(name) != 0 ? probe.tags.at(name) : "(none)", text) << name;
            }
        }
        if (realreaders::GstAvailable()) {
            const realreaders::GstStreamInfo gst =
                realreaders::GstCapsAndTags(path, c.avi ? "avidemux name=d d.video_0" : "wavparse");
            ASSERT_TRUE(gst.ok) << gst.error;
            // As with ffprobe, a missing tag gives a text that cannot match instead of an
            // exception.
            const auto tag = [&gst](const char* inName) {
                return gst.tags.count(inName) != 0 ? gst.tags.at(inName) : std::string("(none)");
            };
            EXPECT_EQ(tag("title"), c.info.front().second);
            EXPECT_EQ(tag("encoder"), c.info.back().second);
        }
    }
}

// A third reader, independent of the other two, for a PAL frame: 16:15 pixels are 1.0667 wide,
// shown as 1.067, and the whole frame is 4:3.
TEST_F(PropertiesTest, MediaInfoReadsTheShapeAndTheTags) {
    if (!realreaders::MediaInfoAvailable()) GTEST_SKIP() << "mediainfo is not installed";
    Writer writer;
    const std::string path = NewPath();
    Recording rec;
    rec.width = 720;
    rec.height = 576;
    ASSERT_EQ(writer.SetPixelAspectRatio(16, 15), 0);
    // MediaInfo reads "INFO" text as Latin-1, so this one is ASCII.
    ASSERT_EQ(writer.SetTag(Writer::kTagTitle, "Test card"), 0);
    ASSERT_EQ(writer.SetTag(Writer::kTagComment, "PAL"), 0);
    Record(writer, path, rec);
    EXPECT_EQ(realreaders::MediaInfo(path, "Video;%PixelAspectRatio%|%DisplayAspectRatio/String%"), "1.067|4:3");
    // No software tag was set, so the application MediaInfo names has to be the library's default.
    EXPECT_EQ(realreaders::MediaInfo(path, "General;%Title%|%Comment%|%Encoded_Application%"),
              "Test card|PAL|" + kSoftware);
}

// Good values are set first and bad ones tried on top, before Init and while the file is open. The
// file then has to show the first values, which proves that a refused call leaves the earlier
// value in place.
TEST_F(PropertiesTest, BadValuesAndCallsWhileAFileIsOpenAreRefusedAndChangeNothing) {
    Writer writer;
    ASSERT_EQ(writer.SetPixelAspectRatio(10, 11), 0);
    ASSERT_EQ(writer.SetTag(Writer::kTagTitle, "kept"), 0);
    const std::string longest(Writer::kMaxTagBytes, 'x');
    // The limit counts the bytes of the text without its closing NUL.
    ASSERT_EQ(writer.SetTag(Writer::kTagComment, longest.c_str()), 0) << "the longest text is taken";

    // A single zero term is an error, unlike 0:0, which removes the ratio.
    EXPECT_EQ(writer.SetPixelAspectRatio(0, 11), -1);
    EXPECT_EQ(writer.SetPixelAspectRatio(10, 0), -1);
    // One value above the tags in use and one below them: the number is checked at both ends
    // before it selects a tag.
    EXPECT_EQ(writer.SetTag(static_cast<Writer::Tag>(5), "x"), -1);
    EXPECT_EQ(writer.SetTag(static_cast<Writer::Tag>(-1), "x"), -1);
    const std::string tooLong(Writer::kMaxTagBytes + 1, 'x');
    // tooLong has to outlive this array, which holds only a pointer to its characters.
    const char* const notText[] = {
        tooLong.c_str(),
        "cut \xC3",            // a sequence cut short
        "\xC0\xAF",            // overlong '/'
        "\xED\xA0\x80",        // a UTF-16 surrogate
        "\xF4\x90\x80\x80",    // past U+10FFFF
        "\x80 alone",          // a continuation byte without its lead
        "\xFF",
    };
    // All of these go to the title, so "kept" in the finished file shows that none of them cleared
    // or replaced it.
    for (const char* text : notText) EXPECT_EQ(writer.SetTag(Writer::kTagTitle, text), -1) << text;

    const std::string path = NewPath();
    Recording rec;
    rec.width = 720;
    rec.height = 576;
    ASSERT_GE(Init(writer, path, rec), 0);
    // Had this been taken, the file would state 720:576 reduced, 5:4, instead of the 25:22
    // expected below.
    EXPECT_EQ(writer.SetPixelAspectRatio(1, 1), -1) << "while the file is open";
    EXPECT_EQ(writer.SetTag(Writer::kTagTitle, "late"), -1);
    // Between recordings a null text removes the tag; with a file open the removal is refused like
    // any other change.
    EXPECT_EQ(writer.SetTag(Writer::kTagTitle, nullptr), -1);
    ASSERT_EQ(WriteFrame(writer, 1000, rec.alignment), 0);
    ASSERT_GE(writer.Close(), 0);

    const riffcheck::AviFile file = ReadValid(path);
    // 10:11 pixels at 720x576 make 7200:6336, which divided by 288 is 25:22.
    EXPECT_EQ(file.streams[0].vprp.AspectX(), 25u) << "10:11 at 720x576";
    EXPECT_EQ(file.streams[0].vprp.AspectY(), 22u);
    EXPECT_EQ(file.info.Text("INAM"), "kept");
    EXPECT_EQ(file.info.Text("ICMT"), longest);
    EXPECT_EQ(writer.SetTag(Writer::kTagTitle, "next"), 0) << "after Close, for the next recording";
}

// Compares whole files, so that setting and then removing properties may not leave a single byte
// behind, and then checks that properties which were not removed last beyond Close.
TEST_F(PropertiesTest, WithoutPropertiesOrWithThemRemovedTheFileIsAsBefore) {
    for (const bool avi : {true, false}) {
        SCOPED_TRACE(avi ? "AVI" : "WAV");
        Recording rec = avi ? Recording{} : Wav();
        rec.hasAudio = true;
        Writer plain;
        const std::string expected = NewPath(avi ? "avi" : "wav");
        // The same frames and audio go into each file, so the properties are the only thing that
        // could make them differ.
        Record(plain, expected, rec);

        // Set, then removed; the aspect ratio is no part of a WAV file at all.
        Writer removed;
        // For WAV this ratio is left set on purpose: the comparison below then shows that it does
        // not reach the file.
        ASSERT_EQ(removed.SetPixelAspectRatio(4, 3), 0);
        ASSERT_EQ(removed.SetTag(Writer::kTagTitle, "gone"), 0);
        ASSERT_EQ(removed.SetTag(Writer::kTagSoftware, "gone too"), 0);
        if (avi) {
            // Two zero terms together are the request to state no ratio.
            ASSERT_EQ(removed.SetPixelAspectRatio(0, 0), 0);
        }
        // An empty text and a null pointer both remove a tag; one of each is used here. Both tags
        // have to go, since a remaining one would bring the list back.
        ASSERT_EQ(removed.SetTag(Writer::kTagTitle, ""), 0);
        ASSERT_EQ(removed.SetTag(Writer::kTagSoftware, nullptr), 0);
        const std::string path = NewPath(avi ? "avi" : "wav");
        Record(removed, path, rec);
        EXPECT_EQ(Bytes(path), Bytes(expected));

        // They stay with the object for its next recording.
        Writer kept;
        // The properties are set once and the same object records twice; only the second file is
        // read, where they could have been lost to the first Close.
        ASSERT_EQ(kept.SetTag(Writer::kTagArtist, "again"), 0);
        if (avi) {
            ASSERT_EQ(kept.SetPixelAspectRatio(1, 1), 0);
        }
        Record(kept, NewPath(avi ? "avi" : "wav"), rec);
        const std::string second = NewPath(avi ? "avi" : "wav");
        Record(kept, second, rec);
        if (avi) {
            const riffcheck::AviFile file = ReadValid(second);
            EXPECT_EQ(file.info.Text("IART"), "again");
            EXPECT_TRUE(file.streams[0].vprp.present);
        } else {
            const riffcheck::WavFile file = riffcheck::ReadWav(second);
            EXPECT_EQ(riffcheck::JoinProblems(riffcheck::ValidateWav(file)), "");
            EXPECT_EQ(file.info.Text("IART"), "again");
        }
    }
}

// Sets every tag to a text of exactly the limit and returns the texts in tag order, which is also
// their order in the file, so callers can compare by index. Three-byte characters fill the text
// and letters close it: a limit of 11 would give three characters and two letters.
std::vector<std::string> LongestTags(Writer& ioWriter) {
    std::vector<std::string> texts;
    for (int tag = 0; tag < AVIWriter::kTagCount; ++tag) {
        // Each tag its own text, the longest allowed, several bytes a character.
        std::string text;
        while (text.size() + 3 < Writer::kMaxTagBytes) text += "\xE2\x82\xAC";
        // The cut falls on a multiple of three bytes, so no character is split; SetTag would
        // refuse the text otherwise. At least one byte stays free for the letter.
        text.resize(Writer::kMaxTagBytes - 1 - (Writer::kMaxTagBytes - 1) % 3);
        // The letter differs from tag to tag, so texts stored under each other's ids would be
        // noticed.
        text.append(Writer::kMaxTagBytes - text.size(), static_cast<char>('A' + tag));
        // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that
        // returns void.
        EXPECT_EQ(ioWriter.SetTag(static_cast<Writer::Tag>(tag), text.c_str()), 0);
        texts.push_back(text);
    }
    return texts;
}

// The header region has a fixed size for each alignment, and the super indexes, the "vprp" and the
// tags share it. With audio, 2^18 is already refused by Init, so 2^17 is the last power of two to
// try.
TEST_F(PropertiesTest, TheLongestTagsFitTheHeaderAtEveryAlignmentInitTakes) {
    struct Case {
        std::uint32_t alignment;
        bool hasAudio;
    };
    // The largest alignments with and without audio: their header has the least room to spare.
    for (const Case& c : {Case{1u << 17, true}, Case{1u << 18, false}, Case{512, true}}) {
        SCOPED_TRACE(testing::Message() << c.alignment << (c.hasAudio ? " with audio" : ""));
        Writer writer;
        const std::vector<std::string> texts = LongestTags(writer);
        ASSERT_EQ(writer.SetPixelAspectRatio(16, 15), 0);
        Recording rec;
        rec.alignment = c.alignment;
        // Init refuses disk blocks larger than the alignment, so the smallest alignment here needs
        // blocks of 512 bytes.
        rec.blockSize = 512;
        rec.hasAudio = c.hasAudio;
        const std::string path = NewPath();
        Record(writer, path, rec, 1);
        const riffcheck::AviFile file = ReadValid(path);  // the closing JUNK ends at the reserve
        // A lost tag has to stop the test before the loop indexes by the number of texts.
        ASSERT_EQ(file.info.tags.size(), texts.size());
        for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(file.info.tags[i].text, texts[i]);
        EXPECT_TRUE(file.streams[0].vprp.present);
    }
}

TEST_F(PropertiesTest, AClosedFileKeepsNothingOfWhatRepairWouldHaveRead) {
    // Init writes the properties at the end of the header reserve for repair; once the file is marked
    // finished Close clears them, so that the closing "JUNK" payload is zeros as it always was.
    for (const std::uint32_t alignment : {512u, 65536u, 1u << 17}) {
        SCOPED_TRACE(alignment);
        Recording rec;
        rec.alignment = alignment;
        rec.blockSize = 512;
        rec.hasAudio = true;
        Writer writer;
        // The returned texts are not needed; the longest tags make the largest record for Close to
        // clear.
        LongestTags(writer);
        ASSERT_EQ(writer.SetPixelAspectRatio(16, 15), 0);
        const std::string path = NewPath();
        Record(writer, path, rec, 1);
        const riffcheck::AviFile file = ReadValid(path);
        EXPECT_TRUE(file.closingJunk.payloadZero);
        // The record lay at the very end of the reserve. Only because the "JUNK" reaches that end
        // does its zero payload prove that the record is gone.
        EXPECT_EQ(file.closingJunk.offset + 8 + file.closingJunk.size, file.hdrl.End());
    }
}

// The number of segments a recording may have depends on what else the header holds. The check
// therefore has to come before a new segment starts, since Close would otherwise find no room for
// its index entry.
TEST_F(PropertiesTest, TagsTakeTheRoomOfSuperIndexEntriesAndTheHeaderStillFits) {
    // With audio at 65536, the reserve is 5 units: without tags each super index may grow to 2 units
    // (8190 entries); the longest tags leave room for 1 unit each, 4094 entries.
    constexpr std::uint32_t A = 65536;
    Writer writer;
    LongestTags(writer);
    const std::string path = NewPath();
    Recording rec;
    rec.alignment = A;
    rec.hasAudio = true;
    ASSERT_EQ(Init(writer, path, rec), 0);
    // The segments are only recorded as finished, not written. With 4092 of them the open one is
    // the 4093rd, and the next rollover starts the 4094th.
    AVIWriterTestAccess::AddFinishedSegments(writer, 4092);
    // This brings the open segment so near its size limit that the next frame has to start a new
    // one.
    AVIWriterTestAccess::SetSegmentBytes(writer, 0x7F000000u - 300000);
    ASSERT_EQ(WriteFrame(writer, 1000, A), 0) << "the 4094th segment still fits";
    // Taken after the frame that was accepted, as the mark the refused one must not move.
    const std::uint64_t end = AVIWriterTestAccess::Snapshot(writer).fileEnd;
    // The rollover left a nearly empty segment, so its size has to be raised again to force
    // another.
    AVIWriterTestAccess::SetSegmentBytes(writer, 0x7F000000u - 300000);
    EXPECT_EQ(WriteFrame(writer, 1000, A), -1) << "the 4095th would push the tags past the reserve";
    // The refusal has to come before anything is written, or the file would end in part of a
    // segment that no index names.
    EXPECT_EQ(AVIWriterTestAccess::Snapshot(writer).fileEnd, end);
    // A refused frame does not spoil the recording: what was taken before it can still be closed.
    ASSERT_GE(writer.Close(), 0);
    // The header region ends at 5 units, so these are the first 8 bytes behind it, the ones a
    // header grown too long would reach first.
    const auto first = testfiles::ReadBytes(path, 5 * A, 8);
    EXPECT_EQ(bytes::Tag(first, 0), "JUNK") << "the first block is not overwritten by the header";
    // The block ends in 20 bytes for the "movi" list header (12) and the first chunk's header (8).
    // Less the 8 bytes of the "JUNK" header itself, A - 28 are left for its payload.
    EXPECT_EQ(bytes::U32(first, 4), A - 28);
}

}  // namespace
}  // namespace writertest
