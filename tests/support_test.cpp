// Checks the independent reader on AVI and WAV files built byte by byte here, valid and broken.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/RealReaders.h"
#include "support/RiffReader.h"
#include "support/TestFiles.h"

namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A file image kept as 4 KiB pages, so that multi-GiB fixtures hold only the pages with content.
class Image {
 public:
  // The first write to a page fills it with 4096 zero bytes, so its other bytes read as zero.
  // Writing an offset again replaces the byte, which is how the fault cases patch a finished
  // image. The length field is not moved by a write; the builder sets it.
  void Put8(uint64_t off, uint8_t v) {
    auto& page = pages_[off / kPage];
    if (page.empty()) page.resize(kPage);
    page[off % kPage] = v;
  }
  // Stores the low 16 bits, low byte first whatever the host's byte order, and drops the rest.
  // Put32 and Put64 keep the same order, as RIFF fields need.
  void Put16(uint64_t off, uint32_t v) {
    for (int i = 0; i < 2; ++i) Put8(off + i, static_cast<uint8_t>(v >> (8 * i)));
  }
  void Put32(uint64_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) Put8(off + i, static_cast<uint8_t>(v >> (8 * i)));
  }
  void Put64(uint64_t off, uint64_t v) {
    Put32(off, static_cast<uint32_t>(v));
    Put32(off + 4, static_cast<uint32_t>(v >> 32));
  }
  void Fcc(uint64_t off, const char* f) {
    for (int i = 0; i < 4; ++i) Put8(off + i, static_cast<uint8_t>(f[i]));
  }
  void Chunk(uint64_t off, const char* f, uint32_t size) {
    Fcc(off, f);
    Put32(off + 4, size);
  }
  // Built on Get8, so a field on a page never written reads as 0 and no page is added.
  uint32_t Get32(uint64_t off) const {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(Get8(off + i)) << (8 * i);
    return v;
  }
  // Uses find rather than operator[], which would insert an empty page and could not be called on
  // a const image.
  uint8_t Get8(uint64_t off) const {
    auto it = pages_.find(off / kPage);
    return it == pages_.end() ? 0 : it->second[off % kPage];
  }
  // The file's length in bytes. It may lie far behind the last stored page, and WriteTo cuts off
  // whatever was put beyond it.
  uint64_t length = 0;

  // Writes the image; pages never touched stay holes of the sparse file. Its last byte is written even
  // when no page holds it, which gives the file its length without ftruncate: mingw's looks the file's
  // volume up among all volumes first, and under wine fails while the mount manager is not serving.
  void WriteTo(const std::string& path) const {
    // O_TRUNC is needed because untouched pages are skipped below: bytes of an older file at this
    // path would otherwise show through the holes.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A failing ASSERT macro returns from the enclosing function, which therefore has to return
    // void. It ends WriteTo alone; the caller runs on with the failure recorded.
    ASSERT_GE(fd, 0) << path;
    for (const auto& [index, page] : pages_) {
      const uint64_t off = index * kPage;
      // Pages wholly behind length are left out and the page that length falls in is cut: with
      // length 5000, page 0 is written whole and page 1 gives 904 bytes.
      if (off >= length) continue;
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kPage, length - off));
      ASSERT_EQ(::pwrite(fd, page.data(), n, static_cast<off_t>(off)), static_cast<ssize_t>(n));
    }
    // An empty image has no last byte, and length - 1 would wrap around to the largest offset.
    if (length != 0) {
      const uint8_t last = Get8(length - 1);
      ASSERT_EQ(::pwrite(fd, &last, 1, static_cast<off_t>(length - 1)), 1);
    }
    ::close(fd);
  }

 private:
  static constexpr uint64_t kPage = 4096;
  std::map<uint64_t, std::vector<uint8_t>> pages_;
};

// Smallest multiple of a that is not below x; a must not be 0. 326000 at 512 gives 326144, which
// is 637 * 512, and a value already on a multiple stays as it is.
uint64_t RoundUp(uint64_t x, uint64_t a) { return (x + a - 1) / a * a; }

// One stream chunk: a video frame in a host buffer, or an audio chunk of `size` bytes.
struct ChunkPlan {
  // Picks the stream: false writes a "00db" chunk of stream 0, true a "01wb" chunk of stream 1.
  bool audio = false;
  // The data bytes without padding, as stored in the chunk's size field and in the indexes. An
  // audio size must be even, and its distance to the next multiple of the alignment must be 0, 8
  // or at least 16, so that whole JUNK chunks fill the gap.
  uint32_t size = 0;
  // Must hold the data rounded up to even plus 16 bytes: the filler's own header and the header of
  // the chunk that follows. With less, the filler size in BuildAvi wraps around.
  uint32_t buffer = 0;   // video only: the host buffer, a multiple of the alignment
  bool payload = true;   // false leaves the data zero (a hole in a sparse file)
};

// Input of BuildAvi. The defaults describe 64x48 video at 25 frames per second with 16-bit stereo
// sound at 48000 Hz; a plan normally has to add just its segments.
struct AviPlan {
  // The alignment for chunk data and index chunks. The size arithmetic in BuildAvi counts on a
  // multiple of 16 that is at least 48.
  uint32_t a = 512;
  bool audio = true;
  // audioChunkBytes goes into the audio header's suggested buffer size and nothing else; the real
  // chunk sizes come from segments.
  uint32_t channels = 2, bytesPerSample = 2, sampleRate = 48000, audioChunkBytes = 4096;
  uint32_t width = 64, height = 48, rate = 25, scale = 1;
  // One inner list per RIFF segment, holding its chunks in file order.
  std::vector<std::vector<ChunkPlan>> segments;
};

// Where a planned chunk ended up: its data, not its header, which starts 8 bytes earlier. The
// index chunks are filled from these records.
struct BuiltChunk {
  int stream = 0;
  uint64_t dataOffset = 0;
  uint32_t size = 0;
};

// Absolute file offsets of the segment's "RIFF", of the size field of its movi list, and of its
// index chunks by stream. ix[1] stays 0 in a file without audio.
struct BuiltSegment {
  uint64_t start = 0, moviSizeAt = 0, ix[2] = {0, 0};
};

// The image together with the offsets that the fault cases need for patching single fields. Apart
// from the closing JUNK and idx1, which are chunk offsets too, each points at a chunk's FourCC, so
// a field inside the chunk starts 8 bytes further on.
struct BuiltAvi {
  Image image;
  std::vector<BuiltSegment> segs;
  std::vector<BuiltChunk> chunks;
  uint64_t idx1 = 0, videoIndx = 0, audioStrh = 0, audioIndx = 0, dmlh = 0, closingJunk = 0;
};

// Test payload that depends on the position. The factor 7 is odd, so the values repeat only after
// 256 bytes, and a read that starts 1 to 255 bytes off returns different data.
uint8_t PatternByte(uint64_t i) { return static_cast<uint8_t>(i * 7 + 3); }

// Lays out the file as the writer does: header reserve, first block, chunks with fillers, indexes.
BuiltAvi BuildAvi(const AviPlan& plan) {
  // The body is laid out first, from the end of the header reserve on, because the header needs
  // its results: frame counts, the largest frame, the file length and the place of each index
  // chunk. No vprp chunk and no INFO list is written, so the valid cases also expect the validator
  // to accept a file without them.
  BuiltAvi b;
  Image& im = b.image;
  const uint64_t a = plan.a;
  const uint64_t hr = RoundUp(326000, a);
  const uint32_t blockAlign = plan.channels * plan.bytesPerSample;
  const int streams = plan.audio ? 2 : 1;
  struct Super {
    uint64_t off;
    uint32_t size, duration;
  };
  // Collects one entry per segment for each stream, to be written into the "indx" chunks once the
  // body is complete.
  std::vector<Super> super[2];
  uint64_t frames = 0, audioFrames = 0;
  uint32_t maxFrame = 0;

  // Inside a segment pos is where the next chunk's data goes and slot, 8 bytes before it, is where
  // that chunk's header goes. Each step has to move both together, since the fillers are sized to
  // end exactly at slot.
  uint64_t pos = hr;
  for (size_t k = 0; k < plan.segments.size(); ++k) {
    BuiltSegment seg;
    // The first segment starts at 0 and includes the header region, while its movi block begins at
    // hr. Later segments start where the previous one ended.
    seg.start = k == 0 ? 0 : pos;
    if (k == 0) {
      // The JUNK fills the block up to the movi list's header: 8 header bytes and a - 28 data
      // bytes end at a - 20. In a later segment the 12 bytes of "RIFF", size and "AVIX" come
      // first, hence a - 40 there.
      im.Chunk(pos, "JUNK", plan.a - 28);
    } else {
      im.Fcc(pos, "RIFF");
      im.Fcc(pos + 8, "AVIX");
      im.Chunk(pos + 12, "JUNK", plan.a - 40);
    }
    // The last 20 bytes of the block are "LIST", its size, "movi" and the first chunk's header, so
    // that the chunk's data starts on the next multiple of a. The size is filled in once the
    // segment's index chunks are placed.
    im.Fcc(pos + a - 20, "LIST");
    seg.moviSizeAt = pos + a - 16;
    im.Fcc(pos + a - 12, "movi");
    uint64_t slot = pos + a - 8;
    pos += a;
    std::vector<BuiltChunk> segChunks;
    for (const ChunkPlan& c : plan.segments[k]) {
      const uint32_t stated = c.size;  // an odd chunk's pad byte is the image's zero, uncounted
      im.Chunk(slot, c.audio ? "01wb" : "00db", stated);
      if (c.payload)
        for (uint32_t i = 0; i < c.size; ++i) im.Put8(pos + i, PatternByte(pos + i));
      segChunks.push_back({c.audio ? 1 : 0, pos, stated});
      if (!c.audio) {
        // The filler must start on an even offset, behind the pad byte. For 501 bytes in a buffer
        // of 1024, even is 502 and the JUNK holds 1024 - 502 - 16 = 506 bytes, ending 8 bytes
        // before the next data.
        const uint32_t even = c.size + (c.size & 1);
        im.Chunk(pos + even, "JUNK", c.buffer - even - 16);
        slot = pos + c.buffer - 8;
        pos += c.buffer;
        ++frames;
        maxFrame = std::max(maxFrame, c.size);
      } else {
        // Audio is filled up to a multiple of a and followed by one more block of a bytes that
        // carries the next header at its end. For 1000 bytes at 512, q is 1024 and the gap of 24
        // takes a JUNK of 8 data bytes and an empty one; the block behind takes a JUNK of 496.
        const uint64_t q = RoundUp(c.size, a);
        // A gap of 8 has room for the empty JUNK alone, so this one is written from 16 bytes on.
        if (q - c.size >= 16) im.Chunk(pos + c.size, "JUNK", static_cast<uint32_t>(q - c.size - 16));
        if (q != c.size) im.Chunk(pos + q - 8, "JUNK", 0);
        im.Chunk(pos + q, "JUNK", plan.a - 16);
        slot = pos + q + a - 8;
        pos += q + a;
        audioFrames += c.size / blockAlign;
      }
    }
    // No chunk follows the last one, so the header place reserved for it gets an empty JUNK. The
    // first index chunk then starts at pos itself: here the FourCC is aligned, not the data.
    im.Chunk(slot, "JUNK", 0);
    // A stream gets an index chunk in each segment, even with no chunk of its own there; that
    // index has 0 entries and its duration is 0.
    for (int s = 0; s < streams; ++s) {
      std::vector<BuiltChunk> mine;
      for (const BuiltChunk& c : segChunks)
        if (c.stream == s) mine.push_back(c);
      const uint64_t n = mine.size();
      // The unit takes 8n + 32 bytes of index and two JUNK headers, 8n + 48 in all. Rounding up
      // from 8n + 44 is enough, because t is a multiple of 8 and 8n + 44 is not. One entry gives t
      // = 512 and a filler of 456 bytes.
      const uint64_t t = RoundUp(8 * n + 44, a);
      im.Chunk(pos, s == 0 ? "ix00" : "ix01", static_cast<uint32_t>(8 * n + 24));
      // Two 32-bit words per entry, and at byte 11 the index type 1, an index of chunks. The sub
      // type at byte 10 stays 0.
      im.Put16(pos + 8, 2);
      im.Put8(pos + 11, 1);
      im.Put32(pos + 12, static_cast<uint32_t>(n));
      im.Fcc(pos + 16, s == 0 ? "00db" : "01wb");
      // Entry offsets are 32 bits wide and count from this 64-bit base, the segment's start. That
      // lets a segment beyond 4 GiB be indexed, as long as the segment itself stays below that
      // size.
      im.Put64(pos + 20, seg.start);
      uint32_t bytes = 0;
      for (size_t i = 0; i < n; ++i) {
        // Points at the chunk's data, unlike idx1 below, which points at the chunk's header.
        im.Put32(pos + 32 + 8 * i, static_cast<uint32_t>(mine[i].dataOffset - seg.start));
        im.Put32(pos + 36 + 8 * i, mine[i].size);
        bytes += mine[i].size;
      }
      im.Chunk(pos + 32 + 8 * n, "JUNK", static_cast<uint32_t>(t - 8 * n - 48));
      im.Chunk(pos + t - 8, "JUNK", 0);
      // The size counts the index chunk with its 8 header bytes. The duration is in the stream's
      // own units: frames for video, sample frames for audio, so 1000 bytes of 16-bit stereo give
      // 250.
      super[s].push_back({pos, static_cast<uint32_t>(8 * n + 32), s == 0 ? uint32_t(n) : bytes / blockAlign});
      seg.ix[s] = pos;
      pos += t;
    }
    // Counts from the "movi" word behind the size field to the end of the last index unit.
    im.Put32(seg.moviSizeAt, static_cast<uint32_t>(pos - (seg.moviSizeAt + 4)));
    // The legacy index belongs to the first segment alone and follows its movi list, outside the
    // size just stored.
    if (k == 0) {
      const std::vector<BuiltChunk>& order = segChunks;  // in file order
      const uint64_t n = order.size();
      // 16n + 8 is always 8 more than a multiple of 16, so at least 8 bytes remain up to l and the
      // empty JUNK below always fits. With 2 entries 472 bytes remain; with 31 just those 8.
      const uint64_t l = RoundUp(16 * n + 8, a);
      b.idx1 = pos;
      im.Chunk(pos, "idx1", static_cast<uint32_t>(16 * n));
      for (size_t i = 0; i < n; ++i) {
        im.Fcc(pos + 8 + 16 * i, order[i].stream == 0 ? "00db" : "01wb");
        // 0x10 is the key frame flag, set for audio chunks as well.
        im.Put32(pos + 12 + 16 * i, 0x10);
        // Offsets here count from the start of the file and have 32 bits, so the first segment has
        // to end below 4 GiB.
        im.Put32(pos + 16 + 16 * i, static_cast<uint32_t>(order[i].dataOffset - 8));
        im.Put32(pos + 20 + 16 * i, order[i].size);
      }
      if (l - 16 * n - 8 >= 16) im.Chunk(pos + 8 + 16 * n, "JUNK", static_cast<uint32_t>(l - 16 * n - 24));
      im.Chunk(pos + l - 8, "JUNK", 0);
      pos += l;
    }
    // This size can be stored only now, when everything in the segment has its place. For the
    // first segment it spans the header region and idx1 too.
    im.Put32(seg.start + 4, static_cast<uint32_t>(pos - seg.start - 8));
    b.segs.push_back(seg);
    b.chunks.insert(b.chunks.end(), segChunks.begin(), segChunks.end());
  }
  // The end of the last segment is the file's end; the header written next lies wholly inside the
  // first hr bytes.
  im.length = pos;

  // Header region.
  const uint64_t sv = RoundUp(16 * super[0].size() + 32, a);
  // Size of a whole "indx" chunk with its header: 32 fixed bytes and 16 per segment, rounded up.
  // The bytes behind the entries stay zero.
  const uint64_t sa = RoundUp(16 * super[1].size() + 32, a);
  im.Fcc(0, "RIFF");
  im.Fcc(8, "AVI ");
  // The hdrl list runs from byte 20 to hr, so its size is hr - 20 and the closing JUNK must end
  // exactly there.
  im.Chunk(12, "LIST", static_cast<uint32_t>(hr - 20));
  im.Fcc(20, "hdrl");
  im.Chunk(24, "avih", 56);
  im.Put32(32, static_cast<uint32_t>(plan.scale * 1000000.0 / plan.rate));
  // The file length per frame times the frame rate. Without frames the value is 0, which avoids a
  // division by zero.
  const double bytesPerSec = frames == 0 ? 0 : double(pos) / double(frames) * (double(plan.rate) / plan.scale);
  im.Put32(36, static_cast<uint32_t>(bytesPerSec));
  im.Put32(40, plan.a);
  // Bit 0x100, the interleave flag, is added just for a file with audio and more than one segment.
  im.Put32(44, plan.audio && plan.segments.size() > 1 ? 0x910 : 0x810);
  im.Put32(48, static_cast<uint32_t>(frames));
  im.Put32(56, static_cast<uint32_t>(streams));
  im.Put32(60, maxFrame);
  im.Put32(64, plan.width);
  im.Put32(68, plan.height);
  // 116 is "strl" (4), the strh chunk (8 + 56) and the strf chunk (8 + 40); the super index adds
  // sv.
  im.Chunk(88, "LIST", static_cast<uint32_t>(sv + 116));
  im.Fcc(96, "strl");
  im.Chunk(100, "strh", 56);
  im.Fcc(108, "vids");
  im.Fcc(112, "TEST");
  im.Put32(128, plan.scale);
  im.Put32(132, plan.rate);
  im.Put32(140, static_cast<uint32_t>(frames));
  im.Put32(144, maxFrame);
  im.Put16(160, plan.width);
  im.Put16(162, plan.height);
  im.Chunk(164, "strf", 40);
  im.Put32(172, 40);
  im.Put32(176, plan.width);
  im.Put32(180, plan.height);
  im.Put16(184, 1);
  im.Put16(186, 16);
  im.Fcc(188, "TEST");
  im.Put32(192, maxFrame);
  // Writes one super index with 4 words per entry; index type 0, an index of indexes, is the
  // image's zero. Entries begin 32 bytes into the chunk, each with a 64-bit offset, a size and a
  // duration.
  auto superIndex = [&](uint64_t at, uint64_t size, const char* id, const std::vector<Super>& entries) {
    im.Chunk(at, "indx", static_cast<uint32_t>(size - 8));
    im.Put16(at + 8, 4);
    im.Put32(at + 12, static_cast<uint32_t>(entries.size()));
    im.Fcc(at + 16, id);
    for (size_t i = 0; i < entries.size(); ++i) {
      im.Put64(at + 32 + 16 * i, entries[i].off);
      im.Put32(at + 40 + 16 * i, entries[i].size);
      im.Put32(at + 44 + 16 * i, entries[i].duration);
    }
  };
  b.videoIndx = 212;
  superIndex(212, sv, "00db", super[0]);
  uint64_t p = 212 + sv;
  if (plan.audio) {
    im.Chunk(p, "LIST", static_cast<uint32_t>(sa + 116));
    im.Fcc(p + 8, "strl");
    b.audioStrh = p + 12;
    im.Chunk(p + 12, "strh", 56);
    im.Fcc(p + 20, "auds");
    // Scale 1 and rate sampleRate make the length field below count sample frames.
    im.Put32(p + 40, 1);
    im.Put32(p + 44, plan.sampleRate);
    im.Put32(p + 52, static_cast<uint32_t>(audioFrames));
    im.Put32(p + 56, plan.audioChunkBytes);
    im.Put32(p + 64, blockAlign);
    im.Chunk(p + 76, "strf", 40);
    const uint64_t w = p + 84;
    // 0xFFFE marks the extensible format. Its 22 extra bytes are the valid bits, the channel mask
    // and the sub format. The mask 3, front left and right, is fixed and so fits two channels.
    im.Put16(w, 0xFFFE);
    im.Put16(w + 2, plan.channels);
    im.Put32(w + 4, plan.sampleRate);
    im.Put32(w + 8, plan.sampleRate * blockAlign);
    im.Put16(w + 12, blockAlign);
    im.Put16(w + 14, 8 * plan.bytesPerSample);
    im.Put16(w + 16, 22);
    im.Put16(w + 18, 8 * plan.bytesPerSample);
    im.Put32(w + 20, 3);
    for (size_t i = 0; i < 16; ++i) im.Put8(w + 24 + i, riffcheck::kSubFormatPcm[i]);
    b.audioIndx = p + 124;
    superIndex(p + 124, sa, "01wb", super[1]);
    p += 124 + sa;
  }
  // 260 is "odml" (4) and the dmlh chunk (8 + 248). Its frame count is the total over all
  // segments.
  im.Chunk(p, "LIST", 260);
  im.Fcc(p + 8, "odml");
  b.dmlh = p + 12;
  im.Chunk(p + 12, "dmlh", 248);
  im.Put32(p + 20, static_cast<uint32_t>(frames));
  b.closingJunk = p + 268;
  // Fills the rest of the reserve up to hr. The headers and super indexes must therefore end at
  // least 8 bytes before hr, or this size wraps around.
  im.Chunk(p + 268, "JUNK", static_cast<uint32_t>(hr - (p + 276)));
  return b;
}

// One segment: a 501-byte frame in a 1024-byte buffer, then the last audio chunk of 1000 bytes.
AviPlan OneSegment() {
  // The odd frame size brings in a pad byte, and the 1000 bytes of audio need both fillers.
  // Several tests and fault cases rely on these numbers.
  AviPlan s;
  s.segments = {{{false, 501, 1024}, {true, 1000}}};
  return s;
}

// Two segments with full and partial audio chunks interleaved with frames.
AviPlan TwoSegments() {
  AviPlan s;
  s.segments = {{{false, 600, 1024}, {true, 4096}, {false, 700, 1536}},
                {{true, 4096}, {false, 800, 1024}, {true, 2000}}};
  return s;
}

// A host buffer that is not a multiple of the alignment pushes the next chunk's data off it.
AviPlan MisalignedSecondFrame() {
  // The first data starts at 326144 + 512 = 326656, so the second starts at 327656, the offset
  // named in the expected problem.
  AviPlan s;
  s.segments = {{{false, 600, 1000}, {false, 600, 1024}}};
  return s;
}

// Two segments without an audio stream: no ix01, one strl, flags without the interleave bit.
AviPlan VideoOnlyTwoSegments() {
  AviPlan s;
  s.audio = false;
  s.segments = {{{false, 600, 1024}, {false, 3, 512}}, {{false, 800, 1024}}};
  return s;
}

// Writes the image to a fresh scratch path and returns it; the calling test removes the file.
std::string WriteAvi(const BuiltAvi& b, const std::string& stem) {
  const std::string path = testfiles::UniquePath(stem, ".avi");
  b.image.WriteTo(path);
  return path;
}

// ------------------------------------------------------------------------------------------------ AVI

TEST(RiffReaderAvi, ReadsEveryStructureOfAOneSegmentFile) {
  const BuiltAvi b = BuildAvi(OneSegment());
  const std::string path = WriteAvi(b, "one");
  const riffcheck::AviFile f = riffcheck::ReadAvi(path);
  // The header reserve at alignment 512. The 9 blocks behind it are the first block, 2 for the
  // frame, 3 for audio, 2 for the index units and 1 for idx1.
  const uint64_t hr = 637 * 512;

  EXPECT_THAT(f.parseErrors, IsEmpty());
  EXPECT_EQ(f.fileLength, hr + 9 * 512);
  ASSERT_EQ(f.segments.size(), 1u);
  EXPECT_EQ(f.segments[0].formType, "AVI ");
  EXPECT_EQ(f.segments[0].sizeField, hr + 9 * 512 - 8);
  EXPECT_EQ(f.segments[0].moviListOffset, hr + 512 - 20);
  EXPECT_EQ(f.segments[0].moviSizeField, 7 * 512 + 12);
  EXPECT_EQ(f.HeaderEnd(), hr);

  // The movi list in order: frame, its filler, audio, its fillers and trailing block, the empty JUNK,
  // then the two index units.
  std::vector<std::string> ids;
  for (const auto& c : f.segments[0].moviChunks) ids.push_back(c.id.Str() + ":" + std::to_string(c.size));
  EXPECT_EQ(ids, (std::vector<std::string>{"00db:501", "JUNK:506", "01wb:1000", "JUNK:8", "JUNK:0", "JUNK:496",
                                           "JUNK:0", "ix00:32", "JUNK:456", "JUNK:0", "ix01:32", "JUNK:456",
                                           "JUNK:0"}));
  const auto video = f.ChunksWithId("00db");
  ASSERT_EQ(video.size(), 1u);
  EXPECT_EQ(video[0].dataOffset, hr + 512);
  EXPECT_EQ(video[0].offset, hr + 504);
  const std::vector<uint8_t> data = riffcheck::ReadChunkData(f, video[0]);
  ASSERT_EQ(data.size(), 501u);
  EXPECT_EQ(data[0], PatternByte(hr + 512));
  EXPECT_EQ(data[500], PatternByte(hr + 512 + 500));

  EXPECT_EQ(f.avih.dwMicroSecPerFrame, 40000u);
  EXPECT_EQ(f.avih.dwPaddingGranularity, 512u);
  EXPECT_EQ(f.avih.dwFlags, 0x810u);
  EXPECT_EQ(f.avih.dwSuggestedBufferSize, 501u);
  EXPECT_EQ(f.avih.dwWidth, 64u);
  ASSERT_EQ(f.streams.size(), 2u);
  EXPECT_EQ(f.streams[0].list.size, 512u + 116);
  EXPECT_EQ(f.streams[0].bitmap.biCompression, "TEST");
  EXPECT_EQ(f.streams[0].strh.fccHandler, "TEST");
  EXPECT_EQ(f.streams[1].strh.fccType, "auds");
  EXPECT_EQ(f.streams[1].strh.dwLength, 250u);
  EXPECT_EQ(f.streams[1].wave.nBlockAlign, 4);
  EXPECT_EQ(f.streams[1].wave.subFormat, riffcheck::kSubFormatPcm);
  EXPECT_EQ(f.streams[1].strf.size(), 40u);

  ASSERT_EQ(f.streams[0].indx.entries.size(), 1u);
  EXPECT_EQ(f.streams[0].indx.chunk.size, 504u);
  EXPECT_EQ(f.streams[0].indx.entries[0].qwOffset, hr + 6 * 512);
  EXPECT_EQ(f.streams[0].indx.entries[0].dwSize, 40u);
  EXPECT_EQ(f.streams[0].indx.entries[0].dwDuration, 1u);
  EXPECT_EQ(f.streams[1].indx.entries[0].dwDuration, 250u);

  ASSERT_EQ(f.stdIndexes.size(), 2u);
  EXPECT_EQ(f.stdIndexes[1].chunk.id, "ix01");
  EXPECT_EQ(f.stdIndexes[1].qwBaseOffset, 0u);
  ASSERT_EQ(f.stdIndexes[1].entries.size(), 1u);
  // The audio data follows the first block and the 1024-byte frame buffer: 512 + 1024 = 1536. The
  // idx1 entry below is 8 less, since it names the chunk header.
  EXPECT_EQ(f.stdIndexes[1].entries[0].dwOffset, hr + 1536);
  EXPECT_EQ(f.stdIndexes[1].entries[0].dwSize, 1000u);

  ASSERT_EQ(f.idx1.entries.size(), 2u);
  EXPECT_EQ(f.idx1.chunk.offset, hr + 8 * 512);
  EXPECT_EQ(f.idx1.entries[0].dwOffset, hr + 504);
  EXPECT_EQ(f.idx1.entries[0].dwFlags, 0x10u);
  EXPECT_EQ(f.idx1.entries[1].dwChunkId, "01wb");
  EXPECT_EQ(f.idx1.entries[1].dwOffset, hr + 1528);

  EXPECT_TRUE(f.odml.present);
  EXPECT_EQ(f.odml.dwTotalFrames, 1u);
  EXPECT_EQ(f.closingJunk.offset, 212u + 512 + 124 + 512 + 268);
  EXPECT_EQ(f.closingJunk.offset + 8 + f.closingJunk.size, hr);
  testfiles::RemoveFile(path);
}

// The layout example at alignment 65536: one frame in a buffer of A bytes, no audio, one segment.
TEST(RiffReaderAvi, FindsTheExampleLayoutAtAlignment65536) {
  AviPlan plan;
  plan.a = 65536;
  plan.audio = false;
  plan.segments = {{{false, 1000, 65536}}};
  const std::string path = WriteAvi(BuildAvi(plan), "example");
  const riffcheck::AviFile f = riffcheck::ReadAvi(path);
  // 326000 rounds up to 5 blocks, so block 5 holds the movi header, 6 the frame, 7 ix00 and 8
  // idx1.
  const uint64_t a = 65536;
  EXPECT_THAT(riffcheck::ValidateAvi(f), IsEmpty()) << riffcheck::JoinProblems(riffcheck::ValidateAvi(f));
  EXPECT_EQ(f.fileLength, 9 * a);
  ASSERT_EQ(f.segments.size(), 1u);
  EXPECT_EQ(f.segments[0].sizeField, 9 * a - 8);
  EXPECT_EQ(f.segments[0].moviSizeField, 2 * a + 12);
  EXPECT_EQ(f.ChunksWithId("00db").at(0).dataOffset, 6 * a);
  EXPECT_EQ(f.stdIndexes.at(0).chunk.offset, 7 * a);
  EXPECT_EQ(f.idx1.chunk.offset, 8 * a);
  EXPECT_EQ(f.idx1.entries.at(0).dwOffset, 6 * a - 8);
  EXPECT_EQ(f.avih.dwMicroSecPerFrame, 1000000u / 25);
  EXPECT_EQ(f.avih.dwMaxBytesPerSec, 25 * 9 * a);
  EXPECT_EQ(f.streams.at(0).list.size, a + 116);
  EXPECT_EQ(f.streams[0].indx.entries.at(0).qwOffset, 7 * a);
  EXPECT_EQ(f.odml.list.offset, a + 212);
  EXPECT_EQ(f.closingJunk.offset, a + 480);
  EXPECT_EQ(f.closingJunk.size, 5 * a - (a + 488));
  testfiles::RemoveFile(path);
}

// One parameter set: a plan to build, a change to make in the image, and text that some reported
// problem must contain.
struct AviFault {
  const char* name;
  AviPlan (*plan)();
  std::function<void(BuiltAvi&)> breakIt;  // null: the file stays as built
  const char* expected;                    // a problem that must be named; "" for a valid file
};

class AviFaults : public ::testing::TestWithParam<AviFault> {};

// Builds the file, applies the change before writing, and validates what the reader finds. One
// broken field can upset several checks, so the named problem just has to be among those reported.
TEST_P(AviFaults, ValidatorNamesTheFault) {
  const AviFault& fault = GetParam();
  BuiltAvi b = BuildAvi(fault.plan());
  if (fault.breakIt) fault.breakIt(b);
  const std::string path = WriteAvi(b, fault.name);
  const std::vector<std::string> problems = riffcheck::ValidateAvi(riffcheck::ReadAvi(path));
  // Validity is judged by expected and not by a null breakIt, because chunk_data_misaligned leaves
  // the image as built and still expects a problem.
  if (*fault.expected == '\0') {
    EXPECT_THAT(problems, IsEmpty()) << riffcheck::JoinProblems(problems);
  } else {
    EXPECT_THAT(problems, ::testing::Contains(HasSubstr(fault.expected))) << riffcheck::JoinProblems(problems);
  }
  testfiles::RemoveFile(path);
}

// Adds delta to the 32-bit field at off.
std::function<void(BuiltAvi&)> Bump(std::function<uint64_t(const BuiltAvi&)> at, int64_t delta) {
  // The offset is looked up when the fault is applied, since it is not known until BuildAvi has
  // run. Both arguments are captured by value to outlive this call. A negative delta works through
  // the cast: 0x910 with -0x100 becomes 0x810. In a 64-bit field just the low word changes,
  // without a carry.
  return [at, delta](BuiltAvi& b) {
    const uint64_t off = at(b);
    b.image.Put32(off, static_cast<uint32_t>(b.image.Get32(off) + delta));
  };
}

// The offsets add the chunk's 8 header bytes to the field's place: idx1 + 16 is entry 0's
// dwOffset, idx1 + 28 entry 1's flags, videoIndx + 40 entry 0's dwSize and audioIndx + 48 entry
// 1's qwOffset. Steps of 512 equal the plans' alignment, so a moved offset stays aligned and is
// wrong by its target alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, AviFaults,
    ::testing::Values(
        AviFault{"valid_one_segment", OneSegment, nullptr, ""},
        AviFault{"valid_two_segments", TwoSegments, nullptr, ""},
        AviFault{"valid_video_only", VideoOnlyTwoSegments, nullptr, ""},
        AviFault{"idx1_offset", OneSegment, Bump([](const BuiltAvi& b) { return b.idx1 + 16; }, 512), "idx1 entry 0"},
        AviFault{"idx1_video_flags", OneSegment, Bump([](const BuiltAvi& b) { return b.idx1 + 12; }, -0x10),
                 "idx1 entry 0"},
        AviFault{"movi_size_short", OneSegment, Bump([](const BuiltAvi& b) { return b.segs[0].moviSizeAt; }, -512),
                 "movi list size"},
        AviFault{"movi_size_long_avix", TwoSegments, Bump([](const BuiltAvi& b) { return b.segs[1].moviSizeAt; }, 512),
                 "segment 1"},
        // Entry 0 of ix00 moved onto the audio chunk's data.
        AviFault{"ix00_wrong_chunk", OneSegment,
                 [](BuiltAvi& b) {
                   // An absolute offset can be stored here because segment 0 starts at 0, the base
                   // its entries count from.
                   b.image.Put32(b.segs[0].ix[0] + 32, static_cast<uint32_t>(b.chunks[1].dataOffset));
                 },
                 "segment 0 ix00 entry 0"},
        AviFault{"ix01_base_offset", TwoSegments, Bump([](const BuiltAvi& b) { return b.segs[1].ix[1] + 20; }, 512),
                 "segment 1 ix01: qwBaseOffset"},
        AviFault{"riff_size", OneSegment, Bump([](const BuiltAvi&) { return 4; }, 512), "RIFF size"},
        AviFault{"idx1_audio_flags", OneSegment, Bump([](const BuiltAvi& b) { return b.idx1 + 28; }, -0x10),
                 "idx1 entry 1"},
        AviFault{"odd_frame_pad_not_zero", OneSegment,
                 [](BuiltAvi& b) { b.image.Put8(b.chunks[0].dataOffset + 501, 0xAB); }, "pad byte 171, not 0"},
        AviFault{"dmlh_frames", OneSegment, Bump([](const BuiltAvi& b) { return b.dmlh + 8; }, 1),
                 "dmlh dwTotalFrames"},
        AviFault{"super_index_size", OneSegment, Bump([](const BuiltAvi& b) { return b.videoIndx + 40; }, 8),
                 "video indx entry 0: dwSize"},
        AviFault{"super_index_offset_avix", TwoSegments, Bump([](const BuiltAvi& b) { return b.audioIndx + 48; }, 512),
                 "audio indx entry 1: qwOffset"},
        AviFault{"audio_length", OneSegment, Bump([](const BuiltAvi& b) { return b.audioStrh + 40; }, 1),
                 "audio strh dwLength"},
        AviFault{"closing_junk_short", OneSegment, Bump([](const BuiltAvi& b) { return b.closingJunk + 4; }, -8),
                 "closing JUNK"},
        AviFault{"chunk_data_misaligned", MisalignedSecondFrame, nullptr, "data at 327656, not a multiple"},
        AviFault{"avi_flags_two_segments", TwoSegments, Bump([](const BuiltAvi&) { return 44; }, -0x100),
                 "avih dwFlags"}),
    [](const ::testing::TestParamInfo<AviFault>& p) { return std::string(p.param.name); });

// Four segments, the last beyond 4 GiB, with the big frames left as holes: 64-bit offsets, and reading
// on demand rather than whole.
TEST(RiffReaderAvi, ReadsAndValidatesASparseFileBeyondFourGiB) {
  AviPlan plan;
  plan.a = 4096;
  plan.audioChunkBytes = 8192;
  // Five of these frames stand before the last segment, about 5 * 10^9 bytes, which puts it beyond
  // 2^32. No segment holds more than two, so sizes within a segment still fit 32 bits.
  const uint32_t big = 1000000000;
  // The added 21 bytes cover the 16 that two chunk headers need behind the data. The result is
  // 1000001536.
  const uint32_t buffer = static_cast<uint32_t>(RoundUp(big + 21, plan.a));
  plan.segments = {{{false, big, buffer, false}, {true, 8192}},
                   {{false, big, buffer, false}, {true, 8192}, {false, big, buffer, false}},
                   {{false, big, buffer, false}, {false, big, buffer, false}},
                   {{true, 8192}, {false, 777, 4096}, {true, 3000}}};
  const BuiltAvi b = BuildAvi(plan);
  const std::string path = WriteAvi(b, "sparse");

  const riffcheck::AviFile f = riffcheck::ReadAvi(path);
  EXPECT_THAT(riffcheck::ValidateAvi(f), IsEmpty()) << riffcheck::JoinProblems(riffcheck::ValidateAvi(f));
  ASSERT_EQ(f.segments.size(), 4u);
  ASSERT_EQ(f.streams.size(), 2u);
  ASSERT_EQ(f.streams[1].indx.entries.size(), 4u);
  ASSERT_FALSE(f.stdIndexes.empty());
  EXPECT_GT(f.segments[3].offset, 1ull << 32);
  EXPECT_EQ(f.stdIndexes.back().qwBaseOffset, f.segments[3].offset);
  EXPECT_EQ(f.streams[1].indx.entries[3].qwOffset, b.segs[3].ix[1]);
  // The third segment has no audio, yet its super index entry exists, with duration 0.
  EXPECT_EQ(f.streams[1].indx.entries[2].dwDuration, 0u);
  EXPECT_EQ(f.avih.dwFlags, 0x910u);
  const auto video = f.ChunksWithId("00db");
  ASSERT_EQ(video.size(), 6u);
  // The last frame is the one with a payload, so reading it checks a seek beyond 4 GiB against the
  // bytes expected at that position.
  const std::vector<uint8_t> frame = riffcheck::ReadChunkData(f, video[5]);
  ASSERT_EQ(frame.size(), 777u);
  EXPECT_EQ(frame[776], PatternByte(video[5].dataOffset + 776));
  testfiles::RemoveFile(path);
}

// ------------------------------------------------------------------------------------------------ WAV

std::vector<uint8_t> BuildWav(uint16_t channels, uint32_t rate, uint16_t bytesPerSample, bool isFloat,
                              const std::vector<uint8_t>& audio) {
  // The image serves for the 68 header bytes alone: 12 of RIFF, 48 of fmt and 8 of the data
  // header. The audio is copied behind them directly.
  Image im;
  // Odd data: a zero pad byte and an empty JUNK that only the RIFF size counts.
  const size_t pad = (audio.size() & 1) != 0 ? 9 : 0;
  // The RIFF size is the file length less 8. For 3 audio bytes the file has 68 + 3 + 9 = 80 bytes
  // and the field says 72.
  im.Chunk(0, "RIFF", static_cast<uint32_t>(audio.size() + pad + 60));
  im.Fcc(8, "WAVE");
  im.Chunk(12, "fmt ", 40);
  im.Put16(20, 0xFFFE);
  im.Put16(22, channels);
  im.Put32(24, rate);
  im.Put32(28, rate * channels * bytesPerSample);
  im.Put16(32, channels * bytesPerSample);
  im.Put16(34, 8 * bytesPerSample);
  im.Put16(36, 22);
  im.Put16(38, 8 * bytesPerSample);
  // Mask 3 is front left and right; any other channel count gets 4, front centre, which suits
  // mono.
  im.Put32(40, channels == 2 ? 3 : 4);
  const riffcheck::Guid& g = isFloat ? riffcheck::kSubFormatFloat : riffcheck::kSubFormatPcm;
  for (size_t i = 0; i < 16; ++i) im.Put8(44 + i, g[i]);
  im.Chunk(60, "data", static_cast<uint32_t>(audio.size()));
  std::vector<uint8_t> bytes(68 + audio.size() + pad);
  for (size_t i = 0; i < 68; ++i) bytes[i] = im.Get8(i);
  std::copy(audio.begin(), audio.end(), bytes.begin() + 68);
  // Starts one byte behind the audio, leaving the pad byte 0. The JUNK size also stays 0 from the
  // vector's initial value.
  if (pad != 0) std::copy_n("JUNK", 4, bytes.begin() + 68 + audio.size() + 1);
  return bytes;
}

// The first n pattern bytes counted from 0, unlike the AVI payload, whose bytes follow their file
// offset.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = PatternByte(i);
  return v;
}

TEST(RiffReaderWav, ReadsEveryFieldOfTheFormatRecord) {
  const std::string path = testfiles::UniquePath("float", ".wav");
  ASSERT_TRUE(testfiles::WriteFile(path, BuildWav(2, 250, 4, true, Pattern(1000))));
  const riffcheck::WavFile w = riffcheck::ReadWav(path);
  EXPECT_THAT(riffcheck::ValidateWav(w), IsEmpty()) << riffcheck::JoinProblems(riffcheck::ValidateWav(w));
  EXPECT_EQ(w.riffSize, 1060u);
  EXPECT_EQ(w.fileLength, 1068u);
  EXPECT_EQ(w.format.wFormatTag, 0xFFFE);
  EXPECT_EQ(w.format.nChannels, 2);
  EXPECT_EQ(w.format.nSamplesPerSec, 250u);
  EXPECT_EQ(w.format.nAvgBytesPerSec, 2000u);
  EXPECT_EQ(w.format.nBlockAlign, 8);
  EXPECT_EQ(w.format.wBitsPerSample, 32);
  EXPECT_EQ(w.format.cbSize, 22);
  EXPECT_EQ(w.format.wValidBitsPerSample, 32);
  EXPECT_EQ(w.format.dwChannelMask, 3u);
  EXPECT_EQ(w.format.subFormat, riffcheck::kSubFormatFloat);
  EXPECT_EQ(w.dataOffset, 68u);
  EXPECT_EQ(w.dataSize, 1000u);
  EXPECT_EQ(riffcheck::ReadChunkData(path, w.dataChunk), Pattern(1000));
  testfiles::RemoveFile(path);
}

// Like AviFault, but the change works on the finished bytes, and a null breakIt marks a valid
// file.
struct WavFault {
  const char* name;
  size_t audioBytes;
  std::function<void(std::vector<uint8_t>&)> breakIt;
  const char* expected;
};

class WavFaults : public ::testing::TestWithParam<WavFault> {};

TEST_P(WavFaults, ValidatorNamesTheFault) {
  const WavFault& fault = GetParam();
  std::vector<uint8_t> bytes = BuildWav(2, 48000, 2, false, Pattern(fault.audioBytes));
  if (fault.breakIt) fault.breakIt(bytes);
  const std::string path = testfiles::UniquePath(fault.name, ".wav");
  ASSERT_TRUE(testfiles::WriteFile(path, bytes));
  const std::vector<std::string> problems = riffcheck::ValidateWav(riffcheck::ReadWav(path));
  if (!fault.breakIt) {
    EXPECT_THAT(problems, IsEmpty()) << riffcheck::JoinProblems(problems);
  } else {
    EXPECT_THAT(problems, ::testing::Contains(HasSubstr(fault.expected))) << riffcheck::JoinProblems(problems);
  }
  testfiles::RemoveFile(path);
}

// The patched bytes are low bytes of little-endian fields: 4 the RIFF size, 32 the block align, 44
// the sub format, 64 the data size. The amounts cause no carry or borrow: 1000 is 0x3E8, so taking
// 4 from byte 64 gives 996.
INSTANTIATE_TEST_SUITE_P(
    Cases, WavFaults,
    ::testing::Values(WavFault{"valid", 1000, nullptr, ""},
                      WavFault{"valid_odd_padded", 3, nullptr, ""}, WavFault{"valid_empty", 0, nullptr, ""},
                      WavFault{"odd_without_pad", 3,
                               [](std::vector<uint8_t>& b) {
                                 // Drops the pad byte and the JUNK and lowers the RIFF size from
                                 // 72 to 63 to match, so the missing padding is the one fault.
                                 b.resize(b.size() - 9);
                                 b[4] -= 9;
                               },
                               "with its pad byte"},
                      WavFault{"odd_without_junk", 3,
                               [](std::vector<uint8_t>& b) {
                                 b.resize(b.size() - 8);
                                 // Here the pad byte stays and just the 8 bytes of JUNK go, again
                                 // with a matching RIFF size.
                                 b[4] -= 8;
                               },
                               "'fmt ', 'data' and 'JUNK'"},
                      WavFault{"odd_pad_not_zero", 3, [](std::vector<uint8_t>& b) { b[68 + 3] = 1; }, "pad byte 1"},
                      WavFault{"riff_size", 1000, [](std::vector<uint8_t>& b) { b[4] += 2; }, "RIFF size"},
                      WavFault{"data_size", 1000, [](std::vector<uint8_t>& b) { b[64] -= 4; }, "data size"},
                      WavFault{"block_align", 1000, [](std::vector<uint8_t>& b) { b[32] = 2; }, "nBlockAlign"},
                      WavFault{"sub_format", 1000, [](std::vector<uint8_t>& b) { b[44] = 2; }, "SubFormat"}),
    [](const ::testing::TestParamInfo<WavFault>& p) { return std::string(p.param.name); });

// ------------------------------------------------------------------------------------------------ real readers

TEST(RealReaders, Md5MatchesTheReferenceVectors) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"}};
  for (const auto& [text, hash] : cases) {
    EXPECT_EQ(realreaders::Md5Hex(text.data(), text.size()), hash) << text;
    // Fed in uneven pieces, as a stream arrives.
    realreaders::Md5 pieces;
    // The comma order matters: at moves by the piece just added before step changes. Steps run 1,
    // 4, 13, 40, 51; the 80-character text is fed as 1, 4, 13, 40 and 22 bytes, the last piece
    // crossing MD5's 64-byte block boundary.
    for (size_t at = 0, step = 1; at < text.size(); at += step, step = step * 3 % 70 + 1)
      pieces.Add(text.data() + at, std::min(step, text.size() - at));
    EXPECT_EQ(pieces.Hex(), hash) << text;
  }
}

TEST(RealReaders, ShellQuotingPassesAnyArgumentThrough) {
#if defined(_WIN32)
  GTEST_SKIP() << "runs printf through a POSIX shell, which Windows has not";
#endif
  // Holds characters that a shell would expand or strip if unquoted: both quotes, a variable,
  // backquotes, a backslash and a star. The %s format makes printf itself leave the backslash
  // alone.
  const std::string nasty = "it's a $HOME `x` \"q\" \\ *";
  const realreaders::CommandResult r = realreaders::Run({"printf", "%s", nasty});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, nasty);
}

TEST(RealReaders, FfprobeAndFfmpegReadAHandBuiltWav) {
  if (!realreaders::Available()) GTEST_SKIP() << "ffprobe/ffmpeg not installed";
  const std::vector<uint8_t> audio = Pattern(48000);
  const std::string path = testfiles::UniquePath("probe", ".wav");
  ASSERT_TRUE(testfiles::WriteFile(path, BuildWav(2, 48000, 2, false, audio)));
  const realreaders::ProbeResult p = realreaders::ProbeStreams(path);
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.formatName, "wav");
  ASSERT_EQ(p.streams.size(), 1u);
  EXPECT_EQ(p.streams[0].codecType, "audio");
  EXPECT_EQ(p.streams[0].sampleRate, 48000);
  EXPECT_EQ(p.streams[0].channels, 2);
  EXPECT_EQ(p.streams[0].sampleFmt, "s16");
  // 48000 bytes at 4 bytes per sample frame are 12000 frames, a quarter second at 48000 Hz.
  EXPECT_NEAR(p.duration, 0.25, 1e-6);
  std::string err;
  // Decoding 16-bit PCM to pcm_s16le changes nothing, so the hash must equal that of the bytes put
  // in.
  EXPECT_EQ(realreaders::AudioMd5(path, {"-c:a", "pcm_s16le"}, &err), realreaders::Md5Hex(audio)) << err;
  testfiles::RemoveFile(path);
}

TEST(RealReaders, FfprobeAndFfmpegReadAHandBuiltAvi) {
  if (!realreaders::Available()) GTEST_SKIP() << "ffprobe/ffmpeg not installed";
  const BuiltAvi b = BuildAvi(TwoSegments());
  const std::string path = WriteAvi(b, "probe");
  const realreaders::ProbeResult p = realreaders::ProbeStreams(path);
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.formatName, "avi");
  ASSERT_EQ(p.streams.size(), 2u);
  EXPECT_EQ(p.streams[0].codecType, "video");
  EXPECT_EQ(p.streams[0].codecTagString, "TEST");
  EXPECT_EQ(p.streams[0].width, 64);
  EXPECT_EQ(p.streams[0].height, 48);
  EXPECT_EQ(p.streams[0].rFrameRate, "25/1");
  // The plan has two frames in the first segment and one in the second, so a count of 3 means the
  // AVIX segment was read too.
  EXPECT_EQ(p.streams[0].nbReadPackets, 3);
  EXPECT_EQ(p.streams[1].codecType, "audio");
  EXPECT_EQ(p.streams[1].sampleRate, 48000);
  EXPECT_EQ(p.streams[1].channels, 2);
  EXPECT_EQ(p.streams[1].nbReadPackets, 3);

  // Every packet ffmpeg demuxes is a chunk's data as the reader finds it.
  const realreaders::FrameMd5Result m = realreaders::FrameMd5(path);
  ASSERT_TRUE(m.ok) << m.error;
  const riffcheck::AviFile f = riffcheck::ReadAvi(path);
  // Indexed by stream number. Packets are compared within a stream, so the order in which the two
  // streams interleave has no influence.
  std::vector<std::string> expected[2], got[2];
  for (const char* id : {"00db", "01wb"})
    for (const auto& c : f.ChunksWithId(id))
      expected[id[1] - '0'].push_back(std::to_string(c.size) + ":" +
                                      realreaders::Md5Hex(riffcheck::ReadChunkData(f, c)));
  // The stream check keeps the index within the two-element array.
  for (const auto& pk : m.packets)
    if (pk.stream == 0 || pk.stream == 1) got[pk.stream].push_back(std::to_string(pk.size) + ":" + pk.md5);
  EXPECT_EQ(got[0], expected[0]);
  EXPECT_EQ(got[1], expected[1]);
  testfiles::RemoveFile(path);
}

// ------------------------------------------------------------------------------------------------ scratch files

TEST(TestFiles, UniquePathsAndPartialReads) {
  // The same stem is used twice and the extension differs just in its dot, so the paths can differ
  // only through what UniquePath adds itself.
  const std::string a = testfiles::UniquePath("x", "bin");
  const std::string b = testfiles::UniquePath("x", ".bin");
  EXPECT_NE(a, b);
  EXPECT_THAT(a, HasSubstr("TestFiles.UniquePathsAndPartialReads-x-"));
  EXPECT_EQ(a.compare(0, testfiles::ScratchDir().size(), testfiles::ScratchDir()), 0);
  EXPECT_FALSE(testfiles::Exists(a));
  ASSERT_TRUE(testfiles::WriteFile(a, Pattern(10)));
  EXPECT_TRUE(testfiles::Exists(a));
  EXPECT_EQ(testfiles::FileSize(a), 10u);
  // Five bytes are asked for at offset 8 of a 10-byte file, so two come back; a start behind the
  // end gives none.
  EXPECT_EQ(testfiles::ReadBytes(a, 8, 5), (std::vector<uint8_t>{PatternByte(8), PatternByte(9)}));
  EXPECT_THAT(testfiles::ReadBytes(a, 20, 5), IsEmpty());
  testfiles::RemoveFile(a);
  EXPECT_FALSE(testfiles::Exists(a));
}

}  // namespace
