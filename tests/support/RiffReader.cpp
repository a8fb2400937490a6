// Walks RIFF structures straight from disk and checks AVI and WAV files against the writer's layout.
#include "support/RiffReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace riffcheck {

// The bytes stand in file order, so a decoded SubFormat can be compared with them directly. The
// two GUIDs differ only in their first byte.
const Guid kSubFormatPcm = {{0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00,
                             0x38, 0x9B, 0x71}};
const Guid kSubFormatFloat = {{0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00,
                               0x38, 0x9B, 0x71}};

// ---------------------------------------------------------------------------------------------- FourCC

FourCC FourCC::FromString(const std::string& text) {
  // Characters behind the fourth are ignored. A shorter text leaves the remaining bytes as FourCC
  // initialises them.
  FourCC f;
  for (size_t i = 0; i < 4 && i < text.size(); ++i) f.c[i] = text[i];
  return f;
}

FourCC FourCC::FromWord(uint32_t word) {
  FourCC f;
  // The first character is the lowest byte, as in a little-endian file: 0x46464952 gives RIFF.
  for (int i = 0; i < 4; ++i) f.c[i] = static_cast<char>((word >> (8 * i)) & 0xFF);
  return f;
}

uint32_t FourCC::Word() const {
  uint32_t w = 0;
  // The cast to uint8_t comes first because a char above 0x7F may be negative, and its sign would
  // spill into the higher bytes.
  for (int i = 0; i < 4; ++i) w |= static_cast<uint32_t>(static_cast<uint8_t>(c[i])) << (8 * i);
  return w;
}

// Bytes outside printable ASCII appear as \x and two hex digits, so a broken id can go into a
// message and two different ones can be told apart.
std::string FourCC::Str() const {
  std::string s;
  for (char ch : c) {
    auto u = static_cast<unsigned char>(ch);
    if (u >= 0x20 && u < 0x7F) {
      s += ch;
    } else {
      static const char kHex[] = "0123456789abcdef";
      s += "\\x";
      s += kHex[u >> 4];
      s += kHex[u & 15];
    }
  }
  return s;
}

// WalkChunks takes an id that fails this test as a sign that it no longer stands on a chunk
// header.
bool FourCC::Printable() const {
  return std::all_of(c.begin(), c.end(), [](char ch) {
    auto u = static_cast<unsigned char>(ch);
    return u >= 0x20 && u < 0x7F;
  });
}

bool operator==(const FourCC& a, const FourCC& b) { return a.c == b.c; }
bool operator!=(const FourCC& a, const FourCC& b) { return !(a == b); }
// The text must have exactly four characters, so a form type such as "AVI " has to be written with
// its blank.
bool operator==(const FourCC& a, const char* text) {
  return std::strlen(text) == 4 && std::memcmp(a.c.data(), text, 4) == 0;
}
bool operator!=(const FourCC& a, const char* text) { return !(a == text); }
bool operator==(const FourCC& a, const std::string& text) { return a == text.c_str(); }
std::ostream& operator<<(std::ostream& os, const FourCC& f) { return os << '\'' << f.Str() << '\''; }

namespace {

// ---------------------------------------------------------------------------------------------- file access

// pread-based access with a small window cache, so walking chunk headers of a huge file stays cheap.
class FileReader {
 public:
  // Throws when the file can't be opened or its length can't be found, so an existing object
  // always has a valid descriptor.
  explicit FileReader(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    struct stat st {};
    // The destructor doesn't run for an object whose constructor throws, so the descriptor has to
    // be closed by hand here.
    if (::fstat(fd_, &st) != 0) {
      ::close(fd_);
      throw std::runtime_error("cannot stat " + path);
    }
    // The length is taken once and bounds every Read, so the file must not change while it is
    // being walked.
    length_ = static_cast<uint64_t>(st.st_size);
  }
  ~FileReader() { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  uint64_t Length() const { return length_; }

  // False when fewer than n bytes exist at off.
  bool Read(uint64_t off, void* dst, size_t n) {
    // Written as a subtraction so that off + n can't overflow; the first test keeps length_ - off
    // from wrapping. With a length of 100, 8 bytes at 96 are refused, as only 4 remain.
    if (off > length_ || n > length_ - off) return false;
    if (n == 0) return true;
    // Rounds down to a multiple of the window size: offset 70000 lies in the window that starts at
    // 65536.
    const uint64_t window = off / kWindow * kWindow;
    // A request that crosses a window border bypasses the cache: 12 bytes at 65530 would end at
    // 65542, behind the border at 65536.
    if (n <= kWindow && off + n <= window + kWindow) {
      if (!cacheValid_ || cacheOff_ != window) {
        // The file's last window is usually shorter: in a file of 70000 bytes the one at 65536 has
        // 4464.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(kWindow, length_ - window));
        cache_.resize(kWindow);
        if (!PreadAll(window, cache_.data(), want)) return false;
        cacheOff_ = window;
        cacheValid_ = true;
      }
      // The bytes behind want are never copied, because the length test above has already kept off
      // + n within the file.
      std::memcpy(dst, cache_.data() + (off - window), n);
      return true;
    }
    return PreadAll(off, static_cast<uint8_t*>(dst), n);
  }

  // Returns an empty vector on failure, so callers compare the size with what they asked for. The
  // memory is allocated before the range is tested, which is why StructBytes limits the size
  // beforehand.
  std::vector<uint8_t> Bytes(uint64_t off, size_t n) {
    std::vector<uint8_t> v(n);
    if (!Read(off, v.data(), n)) v.clear();
    return v;
  }

 private:
  bool PreadAll(uint64_t off, uint8_t* dst, size_t n) {
    while (n > 0) {
      // pread may return fewer bytes than asked, so the loop goes on until all have arrived.
      ssize_t got = ::pread(fd_, dst, n, static_cast<off_t>(off));
      // A signal interrupted the call before it read anything, so it is simply repeated.
      if (got < 0 && errno == EINTR) continue;
      // 0 means the end of the file, which counts as a failure here because the caller needs all n
      // bytes.
      if (got <= 0) return false;
      dst += got;
      off += static_cast<uint64_t>(got);
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  static constexpr uint64_t kWindow = 64 * 1024;
  int fd_ = -1;
  uint64_t length_ = 0;
  std::vector<uint8_t> cache_;
  // Has a meaning only while cacheValid_ is set.
  uint64_t cacheOff_ = 0;
  bool cacheValid_ = false;
};

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) {
  // The top byte is cast before the shift, because as a plain int a value from 0x80 up would run
  // into the sign bit. The pointer isn't checked: the caller must have 4 bytes there.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t Le64(const uint8_t* p) { return Le32(p) | (static_cast<uint64_t>(Le32(p + 4)) << 32); }
FourCC Fcc(const uint8_t* p) { return FourCC::FromWord(Le32(p)); }

// All arguments go through one stream, so a manipulator such as std::hex stays in force for the
// arguments behind it until std::dec turns it off.
template <typename... Args>
std::string Str(const Args&... args) {
  std::ostringstream os;
  (os << ... << args);
  return os.str();
}

// Structures bigger than this are not read whole: no file of the writer has one.
constexpr uint64_t kMaxStructRead = 256ull * 1024 * 1024;

// ---------------------------------------------------------------------------------------------- walking

// The chunks in [begin, end), in order; stops at the first that doesn't fit and reports it.
// allowUnpaddedLast accepts an odd-sized last chunk that ends exactly at end without its pad byte.
std::vector<ChunkRef> WalkChunks(FileReader& r, uint64_t begin, uint64_t end, const std::string& where,
                                 std::vector<std::string>& errors, bool allowUnpaddedLast = false) {
  // Callers get the chunks read before the walk stopped, and the last of them may reach past end.
  // Code that goes on into such a chunk has to limit it to the real end itself.
  std::vector<ChunkRef> chunks;
  uint64_t pos = begin;
  while (pos < end) {
    // A chunk header takes 8 bytes, so fewer than that can't begin another chunk.
    if (end - pos < 8) {
      errors.push_back(Str(where, ": ", end - pos, " stray bytes at ", pos, " before the end at ", end));
      break;
    }
    // Room for the 8 bytes of the header and the 4 bytes of type that a list has behind it.
    uint8_t h[12] = {};
    // This can fail although pos is below end, because some callers take end from a size field and
    // not from the file's length.
    if (!r.Read(pos, h, 8)) {
      errors.push_back(Str(where, ": chunk header at ", pos, " lies past the file's end"));
      break;
    }
    ChunkRef c;
    c.id = Fcc(h);
    c.size = Le32(h + 4);
    c.offset = pos;
    c.dataOffset = pos + 8;
    // Without a readable id the size beside it can't be relied on either, so there is no next
    // position to go to.
    if (!c.id.Printable()) {
      errors.push_back(Str(where, ": unreadable chunk id ", c.id, " at ", pos));
      break;
    }
    // The type is read only if the list's size has room for it; otherwise listType keeps its
    // default and matches no known list.
    if (c.IsList() && c.size >= 4 && r.Read(pos + 8, h + 8, 4)) c.listType = Fcc(h + 8);
    if (c.dataOffset + c.size > end) {
      errors.push_back(Str(where, ": chunk ", c.id, " at ", pos, " with size ", c.size, " reaches ",
                           c.dataOffset + c.size, ", past the end of its container at ", end));
      // The chunk is kept although it is too long. That way a file cut off inside its movi list
      // still shows the list and the chunks it holds.
      chunks.push_back(c);
      break;
    }
    // The data itself fits here, but End() also counts the pad byte: 5 bytes of data at 100 end at
    // 105, and with the pad byte at 106.
    if (c.End() > end) {
      chunks.push_back(c);
      if (!allowUnpaddedLast)
        errors.push_back(Str(where, ": odd-sized chunk ", c.id, " at ", pos, " has no room for its pad byte"));
      break;
    }
    // RIFF keeps chunks at even offsets, so data of odd size is followed by one byte that the size
    // field leaves out.
    if (c.size & 1u) {
      uint8_t pad = 0;
      if (r.Read(c.dataOffset + c.size, &pad, 1) && pad != 0)
        errors.push_back(Str(where, ": odd-sized chunk ", c.id, " at ", pos, " has pad byte ", int(pad), ", not 0"));
    }
    chunks.push_back(c);
    // End() lies at least 8 bytes further on, so the walk always advances, even over empty chunks.
    pos = c.End();
  }
  return chunks;
}

// Reads in steps of at most 1 MiB so that a large filler needs little memory. A failed read gives
// false just as a non-zero byte does, and an empty range gives true.
bool AllZero(FileReader& r, uint64_t off, uint64_t n) {
  std::vector<uint8_t> buf;
  while (n > 0) {
    const size_t step = static_cast<size_t>(std::min<uint64_t>(n, 1 << 20));
    buf.resize(step);
    if (!r.Read(off, buf.data(), step)) return false;
    if (std::any_of(buf.begin(), buf.end(), [](uint8_t b) { return b != 0; })) return false;
    off += step;
    n -= step;
  }
  return true;
}

// The chunk's data, or empty (with an error) when it is too short, too big or unreadable.
std::vector<uint8_t> StructBytes(FileReader& r, const ChunkRef& c, uint32_t minSize, const std::string& where,
                                 std::vector<std::string>& errors) {
  // Callers rely on this test: behind a non-empty result they read fixed offsets below minSize
  // without further checks.
  if (c.size < minSize) {
    errors.push_back(Str(where, ": chunk ", c.id, " at ", c.offset, " has size ", c.size, ", below ", minSize));
    return {};
  }
  // Tested before the read, so that a damaged size field can't ask for gigabytes of memory.
  if (c.size > kMaxStructRead) {
    errors.push_back(Str(where, ": chunk ", c.id, " at ", c.offset, " is implausibly large (", c.size, ")"));
    return {};
  }
  // A chunk of size 0 comes back empty without an error when minSize is 0, so an empty result
  // alone doesn't prove a failure.
  auto v = r.Bytes(c.dataOffset, c.size);
  if (v.size() != c.size) errors.push_back(Str(where, ": chunk ", c.id, " at ", c.offset, " can't be read"));
  return v;
}

// p must point to 40 bytes: the last field starts at 24 and takes 16. Both callers test the size
// first.
WaveFormatExtensible DecodeWave(const uint8_t* p) {
  WaveFormatExtensible w;
  w.wFormatTag = Le16(p);
  w.nChannels = Le16(p + 2);
  w.nSamplesPerSec = Le32(p + 4);
  w.nAvgBytesPerSec = Le32(p + 8);
  w.nBlockAlign = Le16(p + 12);
  w.wBitsPerSample = Le16(p + 14);
  w.cbSize = Le16(p + 16);
  w.wValidBitsPerSample = Le16(p + 18);
  w.dwChannelMask = Le32(p + 20);
  std::memcpy(w.subFormat.data(), p + 24, 16);
  return w;
}

BitmapInfoHeader DecodeBitmap(const uint8_t* p) {
  BitmapInfoHeader b;
  b.biSize = Le32(p);
  // Width and height are signed in this structure, where a negative height is a legal value, hence
  // the casts.
  b.biWidth = static_cast<int32_t>(Le32(p + 4));
  b.biHeight = static_cast<int32_t>(Le32(p + 8));
  b.biPlanes = Le16(p + 12);
  b.biBitCount = Le16(p + 14);
  b.biCompression = Fcc(p + 16);
  b.biSizeImage = Le32(p + 20);
  b.biXPelsPerMeter = static_cast<int32_t>(Le32(p + 24));
  b.biYPelsPerMeter = static_cast<int32_t>(Le32(p + 28));
  b.biClrUsed = Le32(p + 32);
  b.biClrImportant = Le32(p + 36);
  return b;
}

// The fixed part takes 24 bytes and each entry 16. When the chunk can't be read, present stays
// false, and CheckSuperIndex then reports the index as missing.
SuperIndex ParseSuperIndex(FileReader& r, const ChunkRef& c, std::vector<std::string>& errors) {
  SuperIndex s;
  s.chunk = c;
  auto d = StructBytes(r, c, 24, "indx", errors);
  if (d.empty()) return s;
  s.present = true;
  s.wLongsPerEntry = Le16(&d[0]);
  s.bIndexSubType = d[2];
  s.bIndexType = d[3];
  s.nEntriesInUse = Le32(&d[4]);
  s.dwChunkId = Fcc(&d[8]);
  for (int i = 0; i < 3; ++i) s.dwReserved[i] = Le32(&d[12 + 4 * i]);
  // A chunk with 4064 bytes of data has room for (4064 - 24) / 16 = 252 entries; the odd 8 bytes
  // count as padding.
  const uint64_t room = (d.size() - 24) / 16;
  // The stated count is limited to what the chunk can hold, so the loop never reads behind d,
  // whatever nEntriesInUse says.
  const uint64_t n = std::min<uint64_t>(s.nEntriesInUse, room);
  if (n < s.nEntriesInUse)
    errors.push_back(Str("indx at ", c.offset, ": room for ", room, " of its ", s.nEntriesInUse, " entries"));
  for (uint64_t i = 0; i < n; ++i) {
    const uint8_t* e = &d[24 + 16 * i];
    s.entries.push_back({Le64(e), Le32(e + 8), Le32(e + 12)});
  }
  // The padding starts right behind the last used entry: with one entry that is byte 24 + 16 = 40.
  s.paddingZero = std::all_of(d.begin() + static_cast<std::ptrdiff_t>(24 + 16 * n), d.end(),
                              [](uint8_t b) { return b == 0; });
  return s;
}

VideoProperties ParseVideoProperties(FileReader& r, const ChunkRef& c, const std::string& where,
                                     std::vector<std::string>& errors) {
  VideoProperties v;
  auto d = StructBytes(r, c, 36, where + " vprp", errors);
  if (d.empty()) return v;
  v.present = true;
  v.chunk = c;
  // The order of this table is the order in the file, because the loop below fills entry i from
  // byte 4 * i.
  uint32_t* fixed[] = {&v.VideoFormatToken, &v.VideoStandard, &v.dwVerticalRefreshRate, &v.dwHTotalInT,
                       &v.dwVTotalInLines, &v.dwFrameAspectRatio, &v.dwFrameWidthInPixels, &v.dwFrameHeightInLines,
                       &v.nbFieldPerFrame};
  for (size_t i = 0; i < 9; ++i) *fixed[i] = Le32(&d[4 * i]);
  // A field record takes 32 bytes. The loop ends when the room or the stated count runs out, so a
  // chunk of 68 bytes yields one field at most.
  for (size_t at = 36; at + 32 <= d.size() && v.fields.size() < v.nbFieldPerFrame; at += 32) {
    const uint8_t* e = &d[at];
    v.fields.push_back({Le32(e), Le32(e + 4), Le32(e + 8), Le32(e + 12), Le32(e + 16), Le32(e + 20), Le32(e + 24),
                        Le32(e + 28)});
  }
  if (v.fields.size() < v.nbFieldPerFrame)
    errors.push_back(Str(where, " vprp at ", c.offset, ": room for ", v.fields.size(), " of its ", v.nbFieldPerFrame,
                         " fields"));
  return v;
}

// limit is the end of the part of the container that really exists. It keeps a list with too large
// a size from being walked beyond it.
InfoList ParseInfoList(FileReader& r, const ChunkRef& list, uint64_t limit, const std::string& where,
                       std::vector<std::string>& errors) {
  InfoList info;
  info.present = true;
  info.list = list;
  const uint64_t end = std::min<uint64_t>(list.dataOffset + list.size, limit);
  // The 4 bytes skipped hold the list type, which stands before the first tag.
  for (const ChunkRef& c : WalkChunks(r, list.dataOffset + 4, end, where + " INFO", errors)) {
    // With a minimum of 0 an empty tag raises no error here. It stays unterminated, and
    // ValidateInfoList reports it.
    auto d = StructBytes(r, c, 0, where + " INFO", errors);
    InfoList::Tag tag;
    tag.chunk = c;
    const auto nul = std::find(d.begin(), d.end(), uint8_t(0));
    tag.text.assign(d.begin(), nul);
    // Holds only if the single NUL is the last byte: "abc" with one NUL passes, while no NUL, two
    // NULs or one in the middle don't.
    tag.terminated = !d.empty() && nul == d.end() - 1;
    info.tags.push_back(std::move(tag));
  }
  return info;
}

}  // namespace

// Needs only the parsed list, so the AVI and the WAV check share it. An empty result means that
// nothing was found wrong.
std::vector<std::string> ValidateInfoList(const InfoList& info) {
  std::vector<std::string> p;
  static const char* const kKnown[] = {"INAM", "IART", "ICMT", "ICRD", "ISFT"};
  // Starts with the 4 bytes of the list type, which the list's size field counts too.
  uint64_t bytes = 4;
  std::vector<std::string> seen;
  for (const InfoList::Tag& t : info.tags) {
    // This covers the header, the data and a pad byte: a text of 5 bytes with its NUL takes 8 + 5
    // + 1 = 14.
    bytes += t.chunk.End() - t.chunk.offset;
    const std::string id = t.chunk.id.Str();
    if (std::find(std::begin(kKnown), std::end(kKnown), id) == std::end(kKnown))
      p.push_back(Str("INFO holds '", id, "', not a tag the writer writes"));
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) p.push_back(Str("INFO holds '", id, "' twice"));
    seen.push_back(id);
    if (!t.terminated || t.text.empty())
      p.push_back(Str("INFO '", id, "' at ", t.chunk.offset, " is not one non-empty text ending in its NUL"));
  }
  if (info.tags.empty()) p.push_back("INFO list holds no tag");
  if (bytes != info.list.size) p.push_back(Str("INFO list size ", info.list.size, ", its tags take ", bytes));
  return p;
}

namespace {

// The first chunk of each kind is decoded and later ones are ignored here. All of them stay in
// s.chunks, where CheckStreamList notices a surplus one.
void ParseStream(FileReader& r, const ChunkRef& list, AviFile& f) {
  Stream s;
  s.list = list;
  const std::string where = Str("strl at ", list.offset);
  s.chunks = WalkChunks(r, list.dataOffset + 4, list.dataOffset + list.size, where, f.parseErrors);
  for (const ChunkRef& c : s.chunks) {
    if (c.id == "strh" && !s.strh.present) {
      auto d = StructBytes(r, c, 56, where, f.parseErrors);
      // A strh that is too short is passed over with present still false, so its fields can't be
      // mistaken for real ones.
      if (d.empty()) continue;
      StreamHeader& h = s.strh;
      h.present = true;
      h.chunk = c;
      h.fccType = Fcc(&d[0]);
      h.fccHandler = Fcc(&d[4]);
      h.dwFlags = Le32(&d[8]);
      h.wPriority = Le16(&d[12]);
      h.wLanguage = Le16(&d[14]);
      h.dwInitialFrames = Le32(&d[16]);
      h.dwScale = Le32(&d[20]);
      h.dwRate = Le32(&d[24]);
      h.dwStart = Le32(&d[28]);
      h.dwLength = Le32(&d[32]);
      h.dwSuggestedBufferSize = Le32(&d[36]);
      h.dwQuality = Le32(&d[40]);
      h.dwSampleSize = Le32(&d[44]);
      h.rcLeft = Le16(&d[48]);
      h.rcTop = Le16(&d[50]);
      h.rcRight = Le16(&d[52]);
      h.rcBottom = Le16(&d[54]);
    } else if (c.id == "strf" && !s.hasStrf) {
      // hasStrf is set even if the data couldn't be read, so strf may be empty and its size has to
      // be tested before use.
      s.strf = StructBytes(r, c, 0, where, f.parseErrors);
      s.strfChunk = c;
      s.hasStrf = true;
    } else if (c.id == "vprp" && !s.vprp.present) {
      s.vprp = ParseVideoProperties(r, c, where, f.parseErrors);
    } else if (c.id == "indx" && !s.indx.present) {
      s.indx = ParseSuperIndex(r, c, f.parseErrors);
    }
  }
  // The stream header says how to read the format record.
  if (s.hasStrf && s.strf.size() >= 40) {
    if (s.strh.fccType == "vids") {
      s.hasBitmap = true;
      s.bitmap = DecodeBitmap(s.strf.data());
    } else if (s.strh.fccType == "auds") {
      s.hasWave = true;
      s.wave = DecodeWave(s.strf.data());
    }
  }
  // The stream is added even when it is incomplete, so its index in f.streams stays its position
  // among the strl lists.
  f.streams.push_back(std::move(s));
}

// Called once per file, for the first hdrl list of the first segment. Problems go to parseErrors
// and the walk goes on, so one broken header doesn't hide the others.
void ParseHdrl(FileReader& r, const ChunkRef& list, uint64_t limit, AviFile& f) {
  f.hasHdrl = true;
  f.hdrl = list;
  const uint64_t end = std::min<uint64_t>(list.dataOffset + list.size, limit);
  f.hdrlChunks = WalkChunks(r, list.dataOffset + 4, end, "hdrl", f.parseErrors);
  for (const ChunkRef& c : f.hdrlChunks) {
    if (c.id == "avih" && !f.avih.present) {
      auto d = StructBytes(r, c, 56, "hdrl", f.parseErrors);
      // Offsets up to 55 are read below, which the minimum of 56 covers.
      if (d.empty()) continue;
      MainHeader& m = f.avih;
      m.present = true;
      m.chunk = c;
      m.dwMicroSecPerFrame = Le32(&d[0]);
      m.dwMaxBytesPerSec = Le32(&d[4]);
      m.dwPaddingGranularity = Le32(&d[8]);
      m.dwFlags = Le32(&d[12]);
      m.dwTotalFrames = Le32(&d[16]);
      m.dwInitialFrames = Le32(&d[20]);
      m.dwStreams = Le32(&d[24]);
      m.dwSuggestedBufferSize = Le32(&d[28]);
      m.dwWidth = Le32(&d[32]);
      m.dwHeight = Le32(&d[36]);
      for (int i = 0; i < 4; ++i) m.dwReserved[i] = Le32(&d[40 + 4 * i]);
    } else if (c.id == "LIST" && c.listType == "strl") {
      ParseStream(r, c, f);
    } else if (c.id == "LIST" && c.listType == "odml" && !f.odml.present) {
      f.odml.list = c;
      auto inner = WalkChunks(r, c.dataOffset + 4, c.dataOffset + c.size, "odml", f.parseErrors);
      for (const ChunkRef& d : inner) {
        if (d.id != "dmlh") continue;
        auto b = StructBytes(r, d, 4, "odml", f.parseErrors);
        // A dmlh that is too short ends the search. present stays false, and the message below is
        // added to that of StructBytes.
        if (b.empty()) break;
        f.odml.present = true;
        f.odml.dmlh = d;
        f.odml.dwTotalFrames = Le32(b.data());
        // What follows the first word has to be zero. A chunk of just 4 bytes has nothing there
        // and passes; CheckOdml tests its size separately.
        f.odml.futureZero = std::all_of(b.begin() + 4, b.end(), [](uint8_t x) { return x == 0; });
        break;
      }
      if (!f.odml.present) f.parseErrors.push_back(Str("odml list at ", c.offset, " holds no dmlh"));
    } else if (c.id == "LIST" && c.listType == "INFO" && !f.info.present) {
      f.info = ParseInfoList(r, c, end, "hdrl", f.parseErrors);
    }
  }
  // Only a JUNK chunk at the very end counts as the closing one. One further forward stays an
  // ordinary entry of hdrlChunks.
  if (!f.hdrlChunks.empty() && f.hdrlChunks.back().id == "JUNK") {
    const ChunkRef& j = f.hdrlChunks.back();
    f.closingJunk.present = true;
    f.closingJunk.offset = j.offset;
    f.closingJunk.size = j.size;
    f.closingJunk.payloadZero = AllZero(r, j.dataOffset, j.size);
  }
}

// The segment number is stored with the index because the ids repeat in each segment; FindStdIndex
// needs both to tell them apart.
void ParseStdIndex(FileReader& r, const ChunkRef& c, size_t segment, AviFile& f) {
  const std::string where = Str("segment ", segment, " ", c.id.Str());
  auto d = StructBytes(r, c, 24, where, f.parseErrors);
  if (d.empty()) return;
  StdIndex x;
  x.chunk = c;
  x.segment = segment;
  x.wLongsPerEntry = Le16(&d[0]);
  x.bIndexSubType = d[2];
  x.bIndexType = d[3];
  x.nEntriesInUse = Le32(&d[4]);
  x.dwChunkId = Fcc(&d[8]);
  x.qwBaseOffset = Le64(&d[12]);
  x.dwReserved = Le32(&d[20]);
  // Behind the 24 fixed bytes each entry takes 8, so a chunk of 40 bytes holds (40 - 24) / 8 = 2.
  const uint64_t room = (d.size() - 24) / 8;
  const uint64_t n = std::min<uint64_t>(x.nEntriesInUse, room);
  if (n < x.nEntriesInUse)
    f.parseErrors.push_back(
        Str(where, " at ", c.offset, ": room for ", room, " of its ", x.nEntriesInUse, " entries"));
  // n is already limited by the chunk's real size, so a wrong count can't make this reserve too
  // much.
  x.entries.reserve(n);
  for (uint64_t i = 0; i < n; ++i) x.entries.push_back({Le32(&d[24 + 8 * i]), Le32(&d[28 + 8 * i])});
  f.stdIndexes.push_back(std::move(x));
}

void ParseIdx1(FileReader& r, const ChunkRef& c, AviFile& f) {
  auto d = StructBytes(r, c, 0, "idx1", f.parseErrors);
  // Set even when the data couldn't be read. CheckIdx1 then compares an empty entry list with the
  // chunks instead of calling idx1 missing.
  f.idx1.present = true;
  f.idx1.chunk = c;
  if (c.size % 16 != 0) f.parseErrors.push_back(Str("idx1 size ", c.size, " is not a multiple of 16"));
  // Only whole entries of 16 bytes are taken; a remainder has been reported above.
  for (size_t i = 0; i + 16 <= d.size(); i += 16)
    f.idx1.entries.push_back({Fcc(&d[i]), Le32(&d[i + 4]), Le32(&d[i + 8]), Le32(&d[i + 12])});
}

}  // namespace

// ---------------------------------------------------------------------------------------------- reading AVI

std::string InfoList::Text(const char* id) const {
  // Returns the first match. A missing tag and one with an empty text give the same empty string.
  for (const Tag& t : tags)
    if (t.chunk.id == id) return t.text;
  return {};
}

// The result is in file order across the segments, so the size for "00db" is the number of frames
// in the file.
std::vector<ChunkRef> AviFile::ChunksWithId(const char* id) const {
  std::vector<ChunkRef> out;
  for (const RiffSegment& s : segments)
    for (const ChunkRef& c : s.moviChunks)
      if (c.id == id) out.push_back(c);
  return out;
}

// A file that can't be opened throws from FileReader. Faults in the structure only go into
// parseErrors, and what was understood stays filled in, so ValidateAvi can be called on a damaged
// file too.
AviFile ReadAvi(const std::string& path) {
  FileReader r(path);
  AviFile f;
  f.path = path;
  f.fileLength = r.Length();
  uint64_t pos = 0;
  while (pos < f.fileLength) {
    const size_t k = f.segments.size();
    uint8_t h[12];
    // A segment needs 12 bytes for its id, size and form type.
    if (f.fileLength - pos < 12 || !r.Read(pos, h, 12)) {
      f.parseErrors.push_back(Str(f.fileLength - pos, " stray bytes at ", pos, " behind the last segment"));
      break;
    }
    if (Fcc(h) != "RIFF") {
      f.parseErrors.push_back(Str("expected 'RIFF' at ", pos, ", found ", Fcc(h)));
      break;
    }
    RiffSegment seg;
    seg.offset = pos;
    seg.sizeField = Le32(h + 4);
    seg.formType = Fcc(h + 8);
    uint64_t walkEnd = seg.End();
    // A truncated file is still walked as far as it goes, with the stated size left in sizeField
    // for the validator.
    if (walkEnd > f.fileLength) {
      f.parseErrors.push_back(Str("segment ", k, ": RIFF size ", seg.sizeField, " reaches ", walkEnd,
                                  ", past the file's end at ", f.fileLength));
      walkEnd = f.fileLength;
    }
    const std::string where = Str("segment ", k);
    seg.topChunks = WalkChunks(r, pos + 12, walkEnd, where, f.parseErrors);
    for (const ChunkRef& c : seg.topChunks) {
      // The hdrl list is looked for in the first segment only, as it describes the whole file.
      if (c.id == "LIST" && c.listType == "hdrl" && k == 0 && !f.hasHdrl) {
        ParseHdrl(r, c, walkEnd, f);
      } else if (c.id == "LIST" && c.listType == "movi" && !seg.hasMovi) {
        seg.hasMovi = true;
        seg.moviListOffset = c.offset;
        seg.moviSizeField = c.size;
        // The list's own size may be wrong, so the walk is held within the part of the segment
        // that exists.
        const uint64_t moviEnd = std::min<uint64_t>(c.dataOffset + c.size, walkEnd);
        seg.moviChunks = WalkChunks(r, c.dataOffset + 4, moviEnd, where + " movi", f.parseErrors);
        // The standard indexes stand inside the movi list and are recognised by the first two
        // letters of their id, whatever the stream number.
        for (const ChunkRef& m : seg.moviChunks)
          if (m.id.c[0] == 'i' && m.id.c[1] == 'x') ParseStdIndex(r, m, k, f);
      } else if (c.id == "idx1" && !f.idx1.present) {
        ParseIdx1(r, c, f);
      }
    }
    f.segments.push_back(std::move(seg));
    // walkEnd is smaller only if it was cut to the file's end, so nothing can follow.
    if (walkEnd < f.segments.back().End()) break;
    // A segment of odd size is followed by a pad byte, which sizeField doesn't count.
    pos = walkEnd + (f.segments.back().sizeField & 1u);
  }
  return f;
}

// Opens the file anew on each call, so it needs no open AviFile. Unlike the parsers it throws when
// the chunk isn't completely there.
std::vector<uint8_t> ReadChunkData(const std::string& path, const ChunkRef& chunk) {
  FileReader r(path);
  std::vector<uint8_t> v(chunk.size);
  if (!r.Read(chunk.dataOffset, v.data(), v.size()))
    throw std::runtime_error(Str("chunk ", chunk.id, " at ", chunk.offset, " of ", path, " can't be read"));
  return v;
}

std::vector<uint8_t> ReadChunkData(const AviFile& file, const ChunkRef& chunk) {
  return ReadChunkData(file.path, chunk);
}

uint64_t ExpectedHeaderReserve(uint32_t alignment) {
  if (alignment == 0) return 0;
  // The reserve is 326000 bytes rounded up to the alignment. For 4096 that makes 80 blocks, or
  // 327680 bytes.
  return (326000ull + alignment - 1) / alignment * alignment;
}

// Gives each problem an indented line of its own, and an empty text when there is none.
std::string JoinProblems(const std::vector<std::string>& problems) {
  std::string s;
  for (const std::string& p : problems) s += "  " + p + "\n";
  return s;
}

// ---------------------------------------------------------------------------------------------- validation

std::vector<std::string> ValidateWaveFormat(const WaveFormatExtensible& w, const std::string& where) {
  std::vector<std::string> p;
  // The division drops odd bits: 20 bits give 2 bytes. The whole-bytes test below reports that
  // case, so the sums that follow may use the rounded value.
  const uint32_t bytesPerSample = w.wBitsPerSample / 8u;
  if (w.wFormatTag != 0xFFFE) p.push_back(Str(where, ": wFormatTag ", w.wFormatTag, ", expected 65534"));
  if (w.wBitsPerSample % 8 != 0) p.push_back(Str(where, ": wBitsPerSample ", w.wBitsPerSample, " is not whole bytes"));
  // Two channels of 24 bits make 2 x 3 = 6. The product is cut to 16 bits, the width of the field
  // it is compared with.
  const auto align = static_cast<uint16_t>(w.nChannels * bytesPerSample);
  if (w.nBlockAlign != align)
    p.push_back(Str(where, ": nBlockAlign ", w.nBlockAlign, ", expected channels x bytes = ", align));
  // Two channels at 48000 Hz with 3 bytes each make 288000 bytes per second.
  const uint32_t avg = static_cast<uint32_t>(w.nChannels) * w.nSamplesPerSec * bytesPerSample;
  if (w.nAvgBytesPerSec != avg) p.push_back(Str(where, ": nAvgBytesPerSec ", w.nAvgBytesPerSec, ", expected ", avg));
  if (w.cbSize != 22) p.push_back(Str(where, ": cbSize ", w.cbSize, ", expected 22"));
  if (w.wValidBitsPerSample != w.wBitsPerSample)
    p.push_back(Str(where, ": wValidBitsPerSample ", w.wValidBitsPerSample, " differs from wBitsPerSample ",
                    w.wBitsPerSample));
  if (w.subFormat != kSubFormatPcm && w.subFormat != kSubFormatFloat)
    p.push_back(Str(where, ": SubFormat is neither the PCM nor the IEEE float GUID"));
  return p;
}

namespace {

uint32_t TruncLow32(double x) {
  // NaN, infinities and values outside the 64-bit range give 0, because converting them to an
  // integer is undefined.
  if (!std::isfinite(x) || std::fabs(x) >= 9223372036854775808.0) return 0;
  return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(x)));
}

// RoundUp(100, 64) is 128, and a multiple of a stays as it is. With a = 0 the value is returned
// unchanged instead of dividing by zero.
uint64_t RoundUp(uint64_t x, uint64_t a) { return a == 0 ? x : (x + a - 1) / a * a; }

bool IsStreamChunk(const ChunkRef& c) { return c.id == "00db" || c.id == "01wb"; }

// Checks the parsed fields alone and never opens the file. It keeps a reference to the AviFile,
// which must live as long as the validator. Problems are collected in problems_ and don't stop the
// run, so one fault in the file may show up in several messages.
class AviValidator {
 public:
  explicit AviValidator(const AviFile& f) : f_(f) {}

  // Fills the members that the checks share before calling the first of them. It is meant to be
  // called once per object, since problems_ isn't cleared.
  std::vector<std::string> Run() {
    for (const std::string& e : f_.parseErrors) Fail(e);
    // The checks below use the first and last segment without asking, so they can't run without
    // one.
    if (f_.segments.empty()) {
      Fail("no RIFF segment");
      return problems_;
    }
    // A granularity of 0 means unknown from here on. The layout checks are then left out, and the
    // missing value is reported only once.
    a_ = f_.avih.present ? f_.avih.dwPaddingGranularity : 0;
    if (!f_.avih.present) Fail("no avih chunk");
    else if (a_ == 0) Fail("avih dwPaddingGranularity is 0");
    // The streams are told apart by position: the first is taken for video and the second for
    // audio. Their types are checked later.
    hasVideo_ = !f_.streams.empty();
    hasAudio_ = f_.streams.size() > 1;
    // Without a readable wave format this is 0, and each division by it is guarded.
    if (hasAudio_) blockAlign_ = f_.streams[1].hasWave ? f_.streams[1].wave.nBlockAlign : 0;
    video_ = f_.ChunksWithId("00db");
    audio_ = f_.ChunksWithId("01wb");
    CheckSegments();
    CheckHeaderRegion();
    for (size_t k = 0; k < f_.segments.size(); ++k) CheckMovi(k);
    CheckStdIndexes();
    CheckIdx1();
    return problems_;
  }

 private:
  template <typename... Args>
  void Fail(const Args&... args) {
    problems_.push_back(Str(args...));
  }

  // With an unknown granularity every position passes, which also avoids a division by zero.
  bool Aligned(uint64_t x) const { return a_ == 0 || x % a_ == 0; }

  void CheckSegments() {
    // Each segment must start exactly where the one before it ends, the first at 0.
    uint64_t expectOffset = 0;
    for (size_t k = 0; k < f_.segments.size(); ++k) {
      const RiffSegment& s = f_.segments[k];
      const char* form = k == 0 ? "AVI " : "AVIX";
      if (s.formType != form) Fail("segment ", k, ": form type ", s.formType, ", expected '", form, "'");
      if (s.offset != expectOffset) Fail("segment ", k, " starts at ", s.offset, ", expected ", expectOffset);
      if (!Aligned(s.offset)) Fail("segment ", k, " starts at ", s.offset, ", not a multiple of ", a_);
      // The first segment must stay below 1008 MiB and each later one below 2032 MiB, counted with
      // the 8 bytes of the RIFF header.
      const uint64_t limit = k == 0 ? 0x3F000000ull : 0x7F000000ull;
      // The size is widened before the 8 is added; in 32 bits a size near the maximum would wrap
      // round to a small number and pass.
      if (uint64_t(s.sizeField) + 8 >= limit)
        Fail("segment ", k, ": RIFF chunk of ", uint64_t(s.sizeField) + 8, " bytes is not below ", limit);
      // The size field and the walk over the chunks find the segment's end independently, and both
      // must agree.
      if (!s.topChunks.empty() && s.topChunks.back().End() != s.End())
        Fail("segment ", k, ": RIFF size ", s.sizeField, " ends the segment at ", s.End(),
             " but its last chunk ends at ", s.topChunks.back().End());
      expectOffset = s.End();
    }
    const RiffSegment& last = f_.segments.back();
    // This fails both when bytes trail behind the last segment and when the file was cut short.
    if (last.End() != f_.fileLength)
      Fail("the last segment ends at ", last.End(), " but the file is ", f_.fileLength, " bytes long");
    if (!Aligned(f_.fileLength))
      Fail("file length ", f_.fileLength, " is not a multiple of the padding granularity ", a_);
  }

  void CheckHeaderRegion() {
    const RiffSegment& s0 = f_.segments[0];
    if (!f_.hasHdrl) {
      Fail("no hdrl list in the first segment");
      return;
    }
    // The RIFF header takes the first 12 bytes, and the list follows directly.
    if (f_.hdrl.offset != 12) Fail("hdrl list at ", f_.hdrl.offset, ", expected 12");
    const uint64_t hr = f_.HeaderEnd();
    if (a_ != 0 && hr != ExpectedHeaderReserve(a_))
      Fail("hdrl list ends at ", hr, ", not at the header reserve ", ExpectedHeaderReserve(a_));

    // The hdrl list holds avih, the strl lists, odml and the closing JUNK, in that order.
    std::vector<std::string> order;
    // Lists are entered by their type, because their id is LIST for all of them.
    for (const ChunkRef& c : f_.hdrlChunks) order.push_back(c.IsList() ? c.listType.Str() : c.id.Str());
    std::vector<std::string> want = {"avih"};
    for (size_t i = 0; i < f_.streams.size(); ++i) want.push_back("strl");
    want.push_back("odml");
    if (f_.info.present) want.push_back("INFO");
    want.push_back("JUNK");
    // Comparing the whole sequence covers missing, surplus and misplaced chunks at once, and the
    // message shows both sequences.
    if (order != want) {
      std::string got, exp;
      for (const auto& o : order) got += " " + o;
      for (const auto& o : want) exp += " " + o;
      Fail("hdrl holds", got, "; expected", exp);
    }
    if (!f_.closingJunk.present) {
      Fail("hdrl does not end in a JUNK chunk");
    } else {
      // The 8 is the chunk's header. The closing JUNK has to fill the list up to its last byte.
      if (f_.closingJunk.offset + 8 + f_.closingJunk.size != hr)
        Fail("closing JUNK at ", f_.closingJunk.offset, " ends at ", f_.closingJunk.offset + 8 + f_.closingJunk.size,
             ", not at the header reserve ", hr);
      if (!f_.closingJunk.payloadZero) Fail("closing JUNK payload is not zero");
    }

    // The first block: JUNK at the reserve, then the movi list header in the block's last 20 bytes.
    if (s0.topChunks.size() < 3 || s0.topChunks[1].id != "JUNK" || s0.topChunks[1].offset != hr) {
      Fail("first block: no JUNK chunk at the header reserve ", hr);
    } else if (a_ != 0) {
      // The block of a_ bytes holds the JUNK header of 8, its payload and the last 20 bytes. With
      // 4096 the payload is 4068 bytes.
      if (s0.topChunks[1].size != a_ - 28)
        Fail("first block: JUNK size ", s0.topChunks[1].size, ", expected ", a_ - 28);
    }
    CheckMainHeader();
    if (hasVideo_) CheckVideoStream(f_.streams[0]);
    else Fail("no stream list");
    if (hasAudio_) CheckAudioStream(f_.streams[1]);
    if (f_.streams.size() > 2) Fail(f_.streams.size(), " streams; the writer writes at most 2");
    for (size_t i = 0; i < f_.streams.size() && i < 2; ++i) CheckSuperIndex(i);
    CheckOdml();
    if (f_.info.present)
      for (const std::string& p : ValidateInfoList(f_.info)) Fail(p);
  }

  // Compares the main header with values worked out from the rest of the file, so a header that
  // was never updated after writing shows up here.
  void CheckMainHeader() {
    if (!f_.avih.present) return;
    const MainHeader& m = f_.avih;
    if (m.chunk.size != 56) Fail("avih cb ", m.chunk.size, ", expected 56");
    // The RIFF header and the head of the hdrl list take 12 bytes each.
    if (m.chunk.offset != 24) Fail("avih at ", m.chunk.offset, ", expected 24");
    const uint64_t frames = video_.size();
    if (hasVideo_) {
      const StreamHeader& h = f_.streams[0].strh;
      const auto scale = static_cast<int32_t>(h.dwScale);
      const auto rate = static_cast<int32_t>(h.dwRate);
      // A scale of 1001 and a rate of 30000 give 33366.67 microseconds, which is cut to 33366. A
      // rate of 0 expects 0.
      const uint32_t usec = rate == 0 ? 0 : TruncLow32(double(scale) * 1000000.0 / double(rate));
      if (m.dwMicroSecPerFrame != usec)
        Fail("avih dwMicroSecPerFrame ", m.dwMicroSecPerFrame, ", expected ", usec);
      // The file's length per frame times the frame rate: 3000000 bytes in 60 frames at 30 per
      // second give 1500000. The order of the operations matters, as another one could round
      // differently just before the cut.
      const uint32_t bps =
          (frames == 0 || scale == 0)
              ? 0
              : TruncLow32(double(int64_t(f_.fileLength)) / double(int64_t(frames)) * (double(rate) / double(scale)));
      if (m.dwMaxBytesPerSec != bps) Fail("avih dwMaxBytesPerSec ", m.dwMaxBytesPerSec, ", expected ", bps);
    }
    // The two values differ in a single bit, 0x100, which is expected only when there is audio and
    // more than one segment.
    const uint32_t flags = (hasAudio_ && f_.segments.size() > 1) ? 0x910u : 0x810u;
    if (m.dwFlags != flags) Fail("avih dwFlags 0x", std::hex, m.dwFlags, ", expected 0x", flags, std::dec);
    if (m.dwTotalFrames != uint32_t(frames))
      Fail("avih dwTotalFrames ", m.dwTotalFrames, " but the file holds ", frames, " video chunks");
    if (m.dwInitialFrames != 0) Fail("avih dwInitialFrames ", m.dwInitialFrames, ", expected 0");
    if (m.dwStreams != f_.streams.size())
      Fail("avih dwStreams ", m.dwStreams, " but hdrl holds ", f_.streams.size(), " stream lists");
    // The suggested size is the largest frame, which its chunk states without the pad byte.
    uint32_t maxChunk = 0;
    // Without video chunks the maximum stays 0, and the header must then say 0 as well.
    for (const ChunkRef& c : video_) maxChunk = std::max(maxChunk, c.size);
    if (m.dwSuggestedBufferSize != maxChunk)
      Fail("avih dwSuggestedBufferSize ", m.dwSuggestedBufferSize, " does not fit the largest video chunk ",
           maxChunk);
    if (hasVideo_ && f_.streams[0].hasBitmap) {
      const BitmapInfoHeader& b = f_.streams[0].bitmap;
      if (m.dwWidth != uint32_t(b.biWidth) || m.dwHeight != uint32_t(b.biHeight))
        Fail("avih size ", m.dwWidth, "x", m.dwHeight, " differs from the format's ", b.biWidth, "x", b.biHeight);
    }
    for (uint32_t w : m.dwReserved)
      if (w != 0) Fail("avih dwReserved is not zero");
  }

  // Holds the checks that both streams share; CheckVideoStream and CheckAudioStream call it first
  // and add their own.
  void CheckStreamList(const Stream& s, size_t i) {
    // Only the video stream may carry a "vprp", behind its super index.
    const bool vprp = i == 0 && s.vprp.present;
    // The 116 are 4 bytes of list type, 64 of strh with its header and 48 of strf with its header.
    // indx and vprp add their size and 8 each.
    const uint64_t expectSize =
        116 + (s.indx.present ? uint64_t(s.indx.chunk.size) + 8 : 0) + (vprp ? uint64_t(s.vprp.chunk.size) + 8 : 0);
    if (s.list.size != expectSize) Fail("stream ", i, ": strl list size ", s.list.size, ", expected ", expectSize);
    std::vector<std::string> order;
    for (const ChunkRef& c : s.chunks) order.push_back(c.id.Str());
    std::vector<std::string> want{"strh", "strf", "indx"};
    if (vprp) want.push_back("vprp");
    // The order is compared as a whole, so a second indx or a missing strf fails here.
    if (order != want) Fail("stream ", i, ": strl does not hold exactly strh, strf, indx", vprp ? ", vprp" : "");
    if (vprp) CheckVideoProperties(s);
    if (!s.strh.present) return;
    const StreamHeader& h = s.strh;
    if (h.chunk.size != 56) Fail("stream ", i, ": strh cb ", h.chunk.size, ", expected 56");
    if (h.dwFlags != 0 || h.wPriority != 0 || h.wLanguage != 0 || h.dwInitialFrames != 0 || h.dwStart != 0 ||
        h.dwQuality != 0)
      Fail("stream ", i, ": strh flags, priority, language, initial frames, start or quality not zero");
    if (!s.hasStrf || s.strfChunk.size != 40)
      Fail("stream ", i, ": strf size ", s.strfChunk.size, ", expected 40");
  }

  void CheckVideoProperties(const Stream& s) {
    const VideoProperties& v = s.vprp;
    // 36 fixed bytes and one field record of 32 make 68.
    if (v.chunk.size != 68) Fail("vprp size ", v.chunk.size, ", expected 68 (one field)");
    if (!s.hasBitmap) return;
    const auto w = uint32_t(s.bitmap.biWidth), h = uint32_t(s.bitmap.biHeight);
    if (v.VideoFormatToken != 0 || v.VideoStandard != 0) Fail("vprp format or standard is not 0 (unknown)");
    // Adding half the scale rounds to the nearest whole number: 30000 / 1001 becomes (30000 + 500)
    // / 1001 = 30.
    const uint32_t rate = s.strh.dwScale == 0 ? 0 : (s.strh.dwRate + s.strh.dwScale / 2) / s.strh.dwScale;
    if (v.dwVerticalRefreshRate != rate)
      Fail("vprp dwVerticalRefreshRate ", v.dwVerticalRefreshRate, ", expected the frame rate rounded, ", rate);
    // The total size is expected to equal the picture size, so no blanking is counted.
    if (v.dwHTotalInT != w || v.dwVTotalInLines != h || v.dwFrameWidthInPixels != w || v.dwFrameHeightInLines != h)
      Fail("vprp frame ", v.dwFrameWidthInPixels, "x", v.dwFrameHeightInLines, " total ", v.dwHTotalInT, "x",
           v.dwVTotalInLines, " differs from the format's ", w, "x", h);
    if (v.AspectX() == 0 || v.AspectY() == 0) Fail("vprp frame aspect ratio ", v.AspectX(), ":", v.AspectY());
    // The return also protects the access to fields[0] below, since the list may be empty or
    // short.
    if (v.nbFieldPerFrame != 1 || v.fields.size() != 1) {
      Fail("vprp nbFieldPerFrame ", v.nbFieldPerFrame, ", expected 1");
      return;
    }
    const VideoProperties::FieldInfo& fi = v.fields[0];
    if (fi.CompressedBMHeight != h || fi.CompressedBMWidth != w || fi.ValidBMHeight != h || fi.ValidBMWidth != w ||
        fi.ValidBMXOffset != 0 || fi.ValidBMYOffset != 0 || fi.VideoXOffsetInT != 0 || fi.VideoYValidStartLine != 0)
      Fail("vprp field does not cover the whole ", w, "x", h, " frame");
  }

  void CheckVideoStream(const Stream& s) {
    CheckStreamList(s, 0);
    // avih starts at 24 and takes 8 + 56 bytes, so the first stream list follows at 88.
    if (s.list.offset != 88) Fail("video strl at ", s.list.offset, ", expected 88");
    const StreamHeader& h = s.strh;
    if (h.fccType != "vids") Fail("stream 0: fccType ", h.fccType, ", expected 'vids'");
    // For video the length counts frames, and each frame is one chunk.
    if (h.dwLength != uint32_t(video_.size()))
      Fail("video strh dwLength ", h.dwLength, " but the file holds ", video_.size(), " video chunks");
    if (h.dwSuggestedBufferSize != f_.avih.dwSuggestedBufferSize)
      Fail("video strh dwSuggestedBufferSize ", h.dwSuggestedBufferSize, " differs from avih's ",
           f_.avih.dwSuggestedBufferSize);
    if (h.dwSampleSize != 0) Fail("video strh dwSampleSize ", h.dwSampleSize, ", expected 0");
    if (!s.hasBitmap) {
      Fail("stream 0: no BITMAPINFOHEADER");
      return;
    }
    const BitmapInfoHeader& b = s.bitmap;
    // The codec is named in both the stream header and the format, and the two names must agree.
    if (h.fccHandler != b.biCompression)
      Fail("video fccHandler ", h.fccHandler, " differs from biCompression ", b.biCompression);
    // The rectangle's fields have 16 bits, so the width and height are cut to that before they are
    // compared.
    if (h.rcLeft != 0 || h.rcTop != 0 || h.rcRight != uint16_t(b.biWidth) || h.rcBottom != uint16_t(b.biHeight))
      Fail("video rcFrame ", h.rcLeft, ",", h.rcTop, ",", h.rcRight, ",", h.rcBottom, " does not match ", b.biWidth,
           "x", b.biHeight);
    if (b.biSize != 40) Fail("biSize ", b.biSize, ", expected 40");
    if (b.biPlanes != 1) Fail("biPlanes ", b.biPlanes, ", expected 1");
    if (b.biBitCount != 16) Fail("biBitCount ", b.biBitCount, ", expected 16");
    if (b.biSizeImage != f_.avih.dwSuggestedBufferSize)
      Fail("biSizeImage ", b.biSizeImage, " differs from dwSuggestedBufferSize ", f_.avih.dwSuggestedBufferSize);
    if (b.biXPelsPerMeter != 0 || b.biYPelsPerMeter != 0 || b.biClrUsed != 0 || b.biClrImportant != 0)
      Fail("BITMAPINFOHEADER resolution or colour fields not zero");
  }

  void CheckAudioStream(const Stream& s) {
    CheckStreamList(s, 1);
    const StreamHeader& h = s.strh;
    if (h.fccType != "auds") Fail("stream 1: fccType ", h.fccType, ", expected 'auds'");
    if (h.fccHandler.Word() != 0) Fail("audio fccHandler ", h.fccHandler, ", expected 0");
    // With a scale of 1 and the sample rate as the rate, the stream's time unit is one sample
    // frame, which is also the unit of dwLength.
    if (h.dwScale != 1) Fail("audio strh dwScale ", h.dwScale, ", expected 1");
    if (h.rcLeft != 0 || h.rcTop != 0 || h.rcRight != 0 || h.rcBottom != 0) Fail("audio rcFrame not zero");
    if (!s.hasWave) {
      Fail("stream 1: no WAVEFORMATEXTENSIBLE");
      return;
    }
    for (const std::string& p : ValidateWaveFormat(s.wave, "audio strf")) Fail(p);
    if (h.dwRate != s.wave.nSamplesPerSec)
      Fail("audio strh dwRate ", h.dwRate, " differs from nSamplesPerSec ", s.wave.nSamplesPerSec);
    if (h.dwSampleSize != blockAlign_)
      Fail("audio strh dwSampleSize ", h.dwSampleSize, ", expected nBlockAlign ", blockAlign_);
    // Sample frames are counted chunk by chunk, as the writer adds them.
    uint64_t frames = 0, bytes = 0;
    for (const ChunkRef& c : audio_) {
      bytes += c.size;
      // The remainder is dropped per chunk: with 4 bytes a frame, two chunks of 6 bytes count as 1
      // + 1 = 2 frames, not 3.
      if (blockAlign_ != 0) frames += c.size / blockAlign_;
    }
    if (h.dwLength != uint32_t(frames))
      Fail("audio strh dwLength ", h.dwLength, " but the audio chunks hold ", bytes, " bytes = ", frames,
           " sample frames");
    // Every chunk is a staging buffer, full but for the last and those a Sync placed part-filled: at
    // most the capacity.
    const uint32_t cap = h.dwSuggestedBufferSize;
    if (!Aligned(cap)) Fail("audio dwSuggestedBufferSize ", cap, " is not a multiple of ", a_);
    // A full chunk must hold whole sample frames, so that no frame is split between two chunks.
    if (blockAlign_ != 0 && cap % blockAlign_ != 0)
      Fail("audio dwSuggestedBufferSize ", cap, " is not a multiple of the sample frame ", blockAlign_);
    for (size_t i = 0; i < audio_.size(); ++i) {
      const uint32_t size = audio_[i].size;
      if (size == 0 || size > cap) {
        Fail("audio chunk ", i, " at ", audio_[i].offset, " holds ", size,
             " bytes; the chunk capacity dwSuggestedBufferSize is ", cap);
        // One message is enough, since a wrong capacity would otherwise be reported for a great
        // many chunks.
        break;
      }
    }
  }

  // The super index leads from the header to the standard index of each segment. It is checked
  // against the indexes that the walk really found.
  void CheckSuperIndex(size_t i) {
    const Stream& s = f_.streams[i];
    const SuperIndex& x = s.indx;
    const std::string name = i == 0 ? "video indx" : "audio indx";
    if (!x.present) {
      Fail(name, " missing");
      return;
    }
    const uint64_t n = x.nEntriesInUse;
    // The unit is 8 bytes of header, 24 fixed bytes and 16 per entry, rounded up. Two entries need
    // 64 bytes, which at a granularity of 4096 makes a cb of 4088.
    if (a_ != 0 && uint64_t(x.chunk.size) + 8 != RoundUp(16 * n + 32, a_))
      Fail(name, " cb ", x.chunk.size, ", expected ", RoundUp(16 * n + 32, a_) - 8);
    if (x.wLongsPerEntry != 4 || x.bIndexSubType != 0 || x.bIndexType != 0)
      Fail(name, ": wLongsPerEntry/bIndexSubType/bIndexType ", x.wLongsPerEntry, "/", int(x.bIndexSubType), "/",
           int(x.bIndexType), ", expected 4/0/0");
    const char* id = i == 0 ? "00db" : "01wb";
    if (x.dwChunkId != id) Fail(name, " dwChunkId ", x.dwChunkId, ", expected '", id, "'");
    for (uint32_t w : x.dwReserved)
      if (w != 0) Fail(name, " dwReserved not zero");
    if (!x.paddingZero) Fail(name, " padding behind the entries is not zero");
    // One entry is expected per segment, so entry k belongs to segment k in the loop below.
    if (n != f_.segments.size())
      Fail(name, " nEntriesInUse ", n, " but the file has ", f_.segments.size(), " segments");
    const char* ix = i == 0 ? "ix00" : "ix01";
    for (size_t k = 0; k < x.entries.size() && k < f_.segments.size(); ++k) {
      const SuperIndexEntry& e = x.entries[k];
      // The local named std is a pointer to the segment's index, not the namespace.
      const StdIndex* std = FindStdIndex(k, ix);
      if (!std) continue;  // reported with the movi list
      // The offset is an absolute file position and names the header of the index chunk, not its
      // data.
      if (e.qwOffset != std->chunk.offset)
        Fail(name, " entry ", k, ": qwOffset ", e.qwOffset, ", but segment ", k, "'s ", ix, " is at ",
             std->chunk.offset);
      const uint64_t n2 = std->entries.size();
      // The size counts the chunk's header: 100 entries give 8 x 100 + 32 = 832.
      if (e.dwSize != 8 * n2 + 32) Fail(name, " entry ", k, ": dwSize ", e.dwSize, ", expected ", 8 * n2 + 32);
      // For video the duration is the number of frames. For audio it is worked out from the bytes
      // below.
      uint32_t duration = uint32_t(n2);
      if (i == 1) {
        uint32_t bytes = 0;
        for (const StdIndexEntry& se : std->entries) bytes += se.dwSize;
        // Here the bytes of the whole segment are added up before the division, unlike the count
        // per chunk in CheckAudioStream.
        duration = blockAlign_ == 0 ? 0 : bytes / blockAlign_;
      }
      if (e.dwDuration != duration)
        Fail(name, " entry ", k, ": dwDuration ", e.dwDuration, ", expected ", duration);
    }
  }

  void CheckOdml() {
    const ExtendedHeader& o = f_.odml;
    if (!o.present) {
      Fail("no odml list with a dmlh chunk");
      return;
    }
    // 4 bytes of list type, the 8 of dmlh's header and its 248 of data make 260.
    if (o.list.size != 260) Fail("odml list size ", o.list.size, ", expected 260");
    if (o.dmlh.size != 248) Fail("dmlh cb ", o.dmlh.size, ", expected 248");
    if (o.dwTotalFrames != uint32_t(video_.size()))
      Fail("dmlh dwTotalFrames ", o.dwTotalFrames, " but the file holds ", video_.size(), " video chunks");
    if (!o.futureZero) Fail("dmlh dwFuture not zero");
  }

  // Returns the first match, or null. The pointer leads into the parsed file and stays valid while
  // that isn't changed.
  const StdIndex* FindStdIndex(size_t segment, const char* id) const {
    for (const StdIndex& x : f_.stdIndexes)
      if (x.segment == segment && x.chunk.id == id) return &x;
    return nullptr;
  }

  // Checks one segment from outside in: where the movi list stands among its neighbours, where it
  // ends, and then the chunks it holds.
  void CheckMovi(size_t k) {
    const RiffSegment& s = f_.segments[k];
    const std::string seg = Str("segment ", k);
    if (!s.hasMovi) {
      Fail(seg, ": no movi list");
      return;
    }
    // Where the movi list header must sit: the last 20 bytes of the first or start block.
    const std::vector<ChunkRef>& top = s.topChunks;
    size_t moviPos = 0;
    while (moviPos < top.size() && !(top[moviPos].id == "LIST" && top[moviPos].listType == "movi")) ++moviPos;
    // In the first segment the block starts behind the header reserve, in later ones at the
    // segment itself.
    const uint64_t blockStart = k == 0 ? f_.HeaderEnd() : s.offset;
    // The 20 bytes are the list's 12 and the 8 of the first chunk's header, so the first data
    // starts on the block border: 4076 + 20 = 4096.
    if (a_ != 0 && s.moviListOffset != blockStart + a_ - 20)
      Fail(seg, ": movi list at ", s.moviListOffset, ", expected ", blockStart + a_ - 20, " at the end of the ",
           k == 0 ? "first" : "start", " block");
    if (k > 0) {
      // The JUNK fills what lies between the RIFF header and the list: 12 + 8 + (a_ - 40) = a_ -
      // 20. top[0] exists because a movi list was found.
      if (moviPos != 1 || top[0].id != "JUNK")
        Fail(seg, ": start block does not hold exactly 'JUNK' then the movi list");
      else if (a_ != 0 && top[0].size != a_ - 40)
        Fail(seg, ": start block JUNK size ", top[0].size, ", expected ", a_ - 40);
      // Later segments end with their movi list, since idx1 belongs to the first segment only.
      if (moviPos + 1 < top.size()) Fail(seg, ": chunk ", top[moviPos + 1].id, " behind the movi list");
    } else {
      if (moviPos != 2) Fail(seg, ": the movi list is not the third chunk of the first segment");
      // Behind the movi list: idx1, then only its JUNK filler.
      if (moviPos + 1 >= top.size() || top[moviPos + 1].id != "idx1")
        Fail(seg, ": no idx1 right behind the movi list");
      for (size_t i = moviPos + 2; i < top.size(); ++i)
        if (top[i].id != "JUNK") Fail(seg, ": unexpected chunk ", top[i].id, " at ", top[i].offset);
    }
    if (!Aligned(s.MoviEnd())) Fail(seg, ": movi list ends at ", s.MoviEnd(), ", not a multiple of ", a_);
    // The list size must close the list behind the segment's last standard index unit, wherever the
    // walk found that index.
    const ChunkRef* lastIx = nullptr;
    // If the list's size is too small, its indexes turn up among the segment's own chunks instead,
    // so both places are searched for the last one.
    for (const auto* list : {&s.moviChunks, &s.topChunks})
      for (const ChunkRef& c : *list)
        if (c.id.c[0] == 'i' && c.id.c[1] == 'x' && (!lastIx || c.offset > lastIx->offset)) lastIx = &c;
    if (lastIx && a_ != 0) {
      const uint64_t n = lastIx->size >= 24 ? (lastIx->size - 24) / 8 : 0;
      // With a granularity of 4096, 506 entries need 4092 bytes and fit one block, while 507 need
      // 4100 and take two.
      const uint64_t unitEnd = lastIx->offset + RoundUp(8 * n + 44, a_);
      if (s.MoviEnd() != unitEnd)
        Fail(seg, ": movi list size ", s.moviSizeField, " ends the list at ", s.MoviEnd(),
             ", not at the end of its last standard index unit ", unitEnd);
    }

    // Stream chunks with their fillers, an empty JUNK, then ix00 (and ix01) with their fillers.
    bool inIndex = false;
    std::vector<const ChunkRef*> ixs;
    for (size_t i = 0; i < s.moviChunks.size(); ++i) {
      const ChunkRef& c = s.moviChunks[i];
      // Fillers are allowed between other chunks and aren't checked on their own; wrong ones show
      // in the alignment of what follows.
      if (c.id == "JUNK") continue;
      if (c.id.c[0] == 'i' && c.id.c[1] == 'x') {
        if (!inIndex) {
          // The empty JUNK is asked for before the first index only. i == 0 is tested first
          // because there is no chunk before it.
          if (i == 0 || s.moviChunks[i - 1].id != "JUNK" || s.moviChunks[i - 1].size != 0)
            Fail(seg, ": the movi list's chunks do not end in an empty JUNK before ", c.id);
          inIndex = true;
        }
        ixs.push_back(&c);
        if (!Aligned(c.offset)) Fail(seg, ": ", c.id, " at ", c.offset, ", not a multiple of ", a_);
        continue;
      }
      // An audio chunk in a file without an audio stream is as unexpected as an unknown id.
      if (!IsStreamChunk(c) || (c.id == "01wb" && !hasAudio_)) {
        Fail(seg, ": unexpected chunk ", c.id, " at ", c.offset, " in the movi list");
        continue;
      }
      if (inIndex) Fail(seg, ": stream chunk ", c.id, " at ", c.offset, " behind the standard index");
      // For stream chunks the data must be aligned, for indexes the chunk header.
      if (!Aligned(c.dataOffset))
        Fail(seg, ": ", c.id, " data at ", c.dataOffset, ", not a multiple of the padding granularity ", a_);
    }
    std::string names;
    for (const ChunkRef* c : ixs) names += " " + c->id.Str();
    const std::string want = hasAudio_ ? " ix00 ix01" : " ix00";
    // A missing, surplus or swapped index all change this text, so one comparison covers them.
    if (names != want) Fail(seg, ": the movi list holds the standard indexes", names, "; expected", want);
    // Each index takes a whole unit of 8n + 44 rounded up, and the next one follows it.
    for (size_t i = 0; i + 1 < ixs.size() && a_ != 0; ++i) {
      const uint64_t n = ixs[i]->size >= 24 ? (ixs[i]->size - 24) / 8 : 0;
      const uint64_t unitEnd = ixs[i]->offset + RoundUp(8 * n + 44, a_);
      if (ixs[i + 1]->offset != unitEnd)
        Fail(seg, ": ", ixs[i]->id, " at ", ixs[i]->offset, " ends its unit at ", unitEnd,
             " but the next index starts at ", ixs[i + 1]->offset);
    }
  }

  std::vector<ChunkRef> StreamChunks(size_t k, const char* id) const {
    std::vector<ChunkRef> out;
    for (const ChunkRef& c : f_.segments[k].moviChunks)
      if (c.id == id) out.push_back(c);
    return out;
  }

  // Compares each standard index entry by entry with the stream's chunks in the same segment. Both
  // are in file order, so entry i must describe chunk i.
  void CheckStdIndexes() {
    for (const StdIndex& x : f_.stdIndexes) {
      const std::string name = Str("segment ", x.segment, " ", x.chunk.id.Str());
      const bool video = x.chunk.id == "ix00";
      if (!video && x.chunk.id != "ix01") continue;  // reported with the movi list
      const RiffSegment& s = f_.segments[x.segment];
      // The multiplication is done in 64 bits, so a huge entry count can't wrap round to a
      // matching size.
      if (x.chunk.size != 8ull * x.nEntriesInUse + 24)
        Fail(name, ": cb ", x.chunk.size, ", expected 8 x ", x.nEntriesInUse, " + 24");
      if (x.wLongsPerEntry != 2 || x.bIndexSubType != 0 || x.bIndexType != 1)
        Fail(name, ": wLongsPerEntry/bIndexSubType/bIndexType ", x.wLongsPerEntry, "/", int(x.bIndexSubType), "/",
             int(x.bIndexType), ", expected 2/0/1");
      const char* id = video ? "00db" : "01wb";
      if (x.dwChunkId != id) Fail(name, ": dwChunkId ", x.dwChunkId, ", expected '", id, "'");
      // Entry offsets have 32 bits and count from this base, so each segment has to state its own
      // start.
      if (x.qwBaseOffset != s.offset)
        Fail(name, ": qwBaseOffset ", x.qwBaseOffset, ", expected the segment's start ", s.offset);
      if (x.dwReserved != 0) Fail(name, ": dwReserved not zero");
      const std::vector<ChunkRef> chunks = StreamChunks(x.segment, id);
      if (x.entries.size() != chunks.size())
        Fail(name, ": ", x.entries.size(), " entries for the segment's ", chunks.size(), " '", id, "' chunks");
      int reported = 0;
      // Stops after about five messages, because one missing entry shifts all that follow.
      for (size_t i = 0; i < x.entries.size() && i < chunks.size() && reported < 5; ++i) {
        const StdIndexEntry& e = x.entries[i];
        // An entry points at the chunk's data, behind the header: with a base of 0 and an offset
        // of 4096 the data starts at 4096.
        const uint64_t target = x.qwBaseOffset + e.dwOffset;
        if (target != chunks[i].dataOffset || e.dwSize != chunks[i].size) {
          Fail(name, " entry ", i, ": points at data ", target, " size ", e.dwSize, ", but chunk ", i,
               " of the stream has data at ", chunks[i].dataOffset, " size ", chunks[i].size);
          ++reported;
        }
        // In this index bit 31 of the size isn't part of the length but marks a chunk that is not
        // a key frame, so here it must be clear.
        if (e.dwSize & 0x80000000u) {
          Fail(name, " entry ", i, ": key frame bit 31 of dwSize is set");
          ++reported;
        }
      }
    }
  }

  // idx1 is the older index and covers the first segment only; the later ones are reached through
  // the super index.
  void CheckIdx1() {
    const OldIndex& x = f_.idx1;
    if (!x.present) {
      Fail("no idx1 chunk");
      return;
    }
    const RiffSegment& s0 = f_.segments[0];
    if (x.chunk.offset >= s0.End()) Fail("idx1 at ", x.chunk.offset, " lies outside the first segment");
    if (x.chunk.offset != s0.MoviEnd())
      Fail("idx1 at ", x.chunk.offset, ", not right behind the first movi list at ", s0.MoviEnd());
    const uint64_t n = x.entries.size();
    // Together with its filler the index closes the segment: 100 entries take 1608 bytes, which at
    // 4096 makes one whole block.
    if (a_ != 0 && x.chunk.offset + RoundUp(16 * n + 8, a_) != s0.End())
      Fail("idx1 unit at ", x.chunk.offset, " of ", RoundUp(16 * n + 8, a_),
           " bytes does not end the first segment at ", s0.End());
    // One entry per stream chunk, in file order; offsets name the chunk headers.
    std::vector<ChunkRef> want;
    for (const ChunkRef& c : s0.moviChunks)
      if (c.id == "00db" || (hasAudio_ && c.id == "01wb")) want.push_back(c);
    if (n != want.size())
      Fail("idx1 holds ", n, " entries for the first segment's ", want.size(), " stream chunks");
    int reported = 0;
    for (size_t i = 0; i < n && i < want.size() && reported < 5; ++i) {
      const OldIndexEntry& e = x.entries[i];
      const ChunkRef& c = want[i];
      const uint32_t flags = 0x10u;  // every chunk of both streams is a key frame
      // Offsets are file positions of chunk headers here, 8 bytes before the data that a standard
      // index names. They fit 32 bits because the first segment has to stay below 1008 MiB.
      if (e.dwChunkId != c.id || e.dwFlags != flags || e.dwOffset != uint32_t(c.offset) || e.dwSize != c.size) {
        // Each std::hex is followed by std::dec, as otherwise the sizes and offsets behind it
        // would be printed in hex too.
        Fail("idx1 entry ", i, ": ", e.dwChunkId, " flags 0x", std::hex, e.dwFlags, std::dec, " offset ", e.dwOffset,
             " size ", e.dwSize, "; expected ", c.id, " flags 0x", std::hex, flags, std::dec, " offset ", c.offset,
             " (the chunk's header) size ", c.size);
        ++reported;
      }
    }
  }

  const AviFile& f_;
  std::vector<std::string> problems_;
  // The padding granularity from avih; 0 turns the alignment checks off.
  uint32_t a_ = 0;
  bool hasVideo_ = false;
  bool hasAudio_ = false;
  // Bytes per audio sample frame, 0 when there is no audio or no readable format.
  uint32_t blockAlign_ = 0;
  // The chunks of all segments in file order, copied once in Run because several checks count
  // them.
  std::vector<ChunkRef> video_;
  std::vector<ChunkRef> audio_;
};

}  // namespace

std::vector<std::string> ValidateAvi(const AviFile& file) { return AviValidator(file).Run(); }

// ---------------------------------------------------------------------------------------------- WAV

WavFile ReadWav(const std::string& path) {
  // Like ReadAvi, this throws only for a file that can't be opened or examined, and records faults
  // of the structure in parseErrors.
  FileReader r(path);
  WavFile w;
  w.path = path;
  w.fileLength = r.Length();
  uint8_t h[12];
  if (!r.Read(0, h, 12)) {
    w.parseErrors.push_back(Str("file of ", w.fileLength, " bytes is too short for a RIFF header"));
    return w;
  }
  w.riffId = Fcc(h);
  w.riffSize = Le32(h + 4);
  w.formType = Fcc(h + 8);
  // Walk to the file's end, not the RIFF size: an unpatched file still shows its chunks.
  w.chunks = WalkChunks(r, 12, w.fileLength, "WAV", w.parseErrors, true);
  // The first chunk of each kind is taken. Surplus ones stay in w.chunks, where ValidateWav
  // compares the order.
  for (const ChunkRef& c : w.chunks) {
    if (c.id == "fmt " && !w.hasFmt) {
      w.hasFmt = true;
      w.fmtChunk = c;
      w.fmt = StructBytes(r, c, 0, "WAV fmt", w.parseErrors);
      // DecodeWave reads 40 bytes, so a shorter format chunk leaves w.format at its defaults.
      if (w.fmt.size() >= 40) w.format = DecodeWave(w.fmt.data());
      else w.parseErrors.push_back(Str("fmt chunk of ", c.size, " bytes is too short for WAVEFORMATEXTENSIBLE"));
    } else if (c.id == "LIST" && c.listType == "INFO" && !w.info.present) {
      w.info = ParseInfoList(r, c, w.fileLength, "WAV", w.parseErrors);
    } else if (c.id == "data" && !w.hasData) {
      w.hasData = true;
      w.dataChunk = c;
      w.dataOffset = c.dataOffset;
      // This is the size as stated in the header. It may reach past the file's end, which
      // WalkChunks has then reported.
      w.dataSize = c.size;
    }
  }
  return w;
}

std::vector<std::string> ValidateWav(const WavFile& w) {
  // Starts from the parser's own complaints, so an empty result means that both reading and
  // checking found nothing.
  std::vector<std::string> p = w.parseErrors;
  if (w.riffId != "RIFF") p.push_back(Str("RIFF id ", w.riffId));
  if (w.formType != "WAVE") p.push_back(Str("form type ", w.formType, ", expected 'WAVE'"));
  // The RIFF size leaves out its own field and the id before it, 8 bytes together.
  if (uint64_t(w.riffSize) + 8 != w.fileLength)
    p.push_back(Str("RIFF size ", w.riffSize, " but the file is ", w.fileLength, " bytes long"));
  // Odd data: its pad byte, then an empty "JUNK" that the RIFF size counts.
  const bool odd = w.hasData && (w.dataSize & 1u) != 0;
  // Tags come between the format and the audio.
  std::vector<std::string> order;
  for (const ChunkRef& c : w.chunks) order.push_back(c.IsList() ? c.listType.Str() : c.id.Str());
  std::vector<std::string> expected{"fmt "};
  if (w.info.present) expected.push_back("INFO");
  expected.push_back("data");
  if (odd) expected.push_back("JUNK");
  std::string expectedText;
  // Builds a readable list, for example 'fmt ', 'INFO' and 'data', with commas before all but the
  // last name.
  for (size_t i = 0; i < expected.size(); ++i)
    expectedText += (i == 0 ? "'" : i + 1 == expected.size() ? " and '" : ", '") + expected[i] + "'";
  // The size test in the second branch relies on this one: only when the order matches is the last
  // chunk known to be the JUNK.
  if (order != expected)
    p.push_back("the RIFF does not hold exactly " + expectedText);
  else if (odd && w.chunks.back().size != 0)
    p.push_back(Str("the JUNK behind the pad byte is of ", w.chunks.back().size, " bytes, not empty"));
  if (w.info.present)
    for (const std::string& e : ValidateInfoList(w.info)) p.push_back(e);
  // What lies between the RIFF header and the audio.
  const uint64_t head = 60 + (w.info.present ? w.info.list.End() - w.info.list.offset : 0);
  if (!w.hasFmt) {
    p.push_back("no fmt chunk");
  } else {
    // The format must follow the 12 bytes of the RIFF header directly.
    if (w.fmtChunk.offset != 12 || w.fmtChunk.size != 40)
      p.push_back(Str("fmt chunk at ", w.fmtChunk.offset, " size ", w.fmtChunk.size, ", expected 12 and 40"));
    if (w.fmt.size() >= 40)
      for (const std::string& e : ValidateWaveFormat(w.format, "WAV fmt")) p.push_back(e);
  }
  if (!w.hasData) {
    p.push_back("no data chunk");
  } else {
    // The 60 bytes in head are the RIFF header's 12 and the fmt chunk's 8 + 40; an INFO list adds
    // its full length.
    if (w.dataChunk.offset != head) p.push_back(Str("data chunk at ", w.dataChunk.offset, ", expected ", head));
    // Odd data is followed by a pad byte and the empty JUNK, counted by the RIFF size only.
    const uint64_t padded = uint64_t(w.dataSize) + (odd ? 9 : 0);
    if (w.dataOffset + padded != w.fileLength)
      p.push_back(Str("data size ", w.dataSize, " ends at ", w.dataOffset + padded, " with its pad byte, but the file is ",
                      w.fileLength, " bytes long"));
    // The data starts 8 bytes behind head, and the RIFF size counts from byte 8 of the file. The
    // two cancel out, which leaves the padded data and head.
    if (uint64_t(w.riffSize) != padded + head)
      p.push_back(Str("RIFF size ", w.riffSize, ", expected the padded data size + ", head, " = ", padded + head));
  }
  return p;
}

}  // namespace riffcheck
