// Independent reader and checker of the AVI and WAV files the writer produces: parses bytes from disk only.
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace riffcheck {

// Four ASCII bytes of a chunk id, list type or form type; compares against string literals.
struct FourCC {
  std::array<char, 4> c{{0, 0, 0, 0}};

  // Builds from the first four characters of text (shorter text is padded with NULs).
  static FourCC FromString(const std::string& text);
  // Builds from a little-endian 32-bit word as read from the file.
  static FourCC FromWord(uint32_t word);
  // The little-endian word whose bytes are these four characters.
  uint32_t Word() const;
  // The four characters, with unprintable bytes written as \xNN.
  std::string Str() const;
  // True when all four bytes are printable ASCII.
  bool Printable() const;
};

bool operator==(const FourCC& a, const FourCC& b);
bool operator!=(const FourCC& a, const FourCC& b);
bool operator==(const FourCC& a, const char* text);
bool operator!=(const FourCC& a, const char* text);
bool operator==(const FourCC& a, const std::string& text);
std::ostream& operator<<(std::ostream& os, const FourCC& f);

// One chunk header as found in the file: where it is and what its size field says.
struct ChunkRef {
  FourCC id;
  uint64_t offset = 0;      // file offset of the FourCC
  uint64_t dataOffset = 0;  // offset + 8
  uint32_t size = 0;        // the size field as stored
  FourCC listType;          // for "RIFF" and "LIST": the form or list type, else empty

  // Offset just behind the chunk, pad byte of an odd size included.
  uint64_t End() const { return dataOffset + size + (size & 1u); }
  // True for a "LIST" or "RIFF" chunk.
  bool IsList() const { return id == "LIST" || id == "RIFF"; }
};

// One RIFF chunk at the top level of the file ("AVI " or "AVIX").
struct RiffSegment {
  uint64_t offset = 0;     // offset of "RIFF"
  FourCC formType;         // "AVI " or "AVIX"
  uint32_t sizeField = 0;  // the RIFF size as stored
  bool hasMovi = false;
  uint64_t moviListOffset = 0;  // offset of the "LIST" of the movi list
  uint32_t moviSizeField = 0;   // its size field
  std::vector<ChunkRef> topChunks;   // chunks directly inside the RIFF chunk, in file order
  std::vector<ChunkRef> moviChunks;  // chunks directly inside the movi list, in file order, JUNK included

  // Offset just behind the segment according to its size field.
  uint64_t End() const { return offset + 8 + sizeField; }
  // Offset just behind the movi list according to its size field.
  uint64_t MoviEnd() const { return moviListOffset + 8 + moviSizeField; }
};

// Chunk "avih".
struct MainHeader {
  bool present = false;
  ChunkRef chunk;
  uint32_t dwMicroSecPerFrame = 0;
  uint32_t dwMaxBytesPerSec = 0;
  uint32_t dwPaddingGranularity = 0;
  uint32_t dwFlags = 0;
  uint32_t dwTotalFrames = 0;
  uint32_t dwInitialFrames = 0;
  uint32_t dwStreams = 0;
  uint32_t dwSuggestedBufferSize = 0;
  uint32_t dwWidth = 0;
  uint32_t dwHeight = 0;
  std::array<uint32_t, 4> dwReserved{};
};

// Chunk "strh".
struct StreamHeader {
  bool present = false;
  ChunkRef chunk;
  FourCC fccType;
  FourCC fccHandler;
  uint32_t dwFlags = 0;
  uint16_t wPriority = 0;
  uint16_t wLanguage = 0;
  uint32_t dwInitialFrames = 0;
  uint32_t dwScale = 0;
  uint32_t dwRate = 0;
  uint32_t dwStart = 0;
  uint32_t dwLength = 0;
  uint32_t dwSuggestedBufferSize = 0;
  uint32_t dwQuality = 0;
  uint32_t dwSampleSize = 0;
  uint16_t rcLeft = 0;
  uint16_t rcTop = 0;
  uint16_t rcRight = 0;
  uint16_t rcBottom = 0;
};

// BITMAPINFOHEADER, the video stream format.
struct BitmapInfoHeader {
  uint32_t biSize = 0;
  int32_t biWidth = 0;
  int32_t biHeight = 0;
  uint16_t biPlanes = 0;
  uint16_t biBitCount = 0;
  FourCC biCompression;
  uint32_t biSizeImage = 0;
  int32_t biXPelsPerMeter = 0;
  int32_t biYPelsPerMeter = 0;
  uint32_t biClrUsed = 0;
  uint32_t biClrImportant = 0;
};

using Guid = std::array<uint8_t, 16>;
// {00000001-0000-0010-8000-00AA00389B71} in file byte order.
extern const Guid kSubFormatPcm;
// {00000003-0000-0010-8000-00AA00389B71} in file byte order.
extern const Guid kSubFormatFloat;

// WAVEFORMATEXTENSIBLE, the audio format of the AVI audio stream and of the WAV file.
struct WaveFormatExtensible {
  uint16_t wFormatTag = 0;
  uint16_t nChannels = 0;
  uint32_t nSamplesPerSec = 0;
  uint32_t nAvgBytesPerSec = 0;
  uint16_t nBlockAlign = 0;
  uint16_t wBitsPerSample = 0;
  uint16_t cbSize = 0;
  uint16_t wValidBitsPerSample = 0;
  uint32_t dwChannelMask = 0;
  Guid subFormat{};
};

// One entry of a super index.
struct SuperIndexEntry {
  uint64_t qwOffset = 0;
  uint32_t dwSize = 0;
  uint32_t dwDuration = 0;
};

// Chunk "indx" of a stream.
struct SuperIndex {
  bool present = false;
  ChunkRef chunk;
  uint16_t wLongsPerEntry = 0;
  uint8_t bIndexSubType = 0;
  uint8_t bIndexType = 0;
  uint32_t nEntriesInUse = 0;
  FourCC dwChunkId;
  std::array<uint32_t, 3> dwReserved{};
  std::vector<SuperIndexEntry> entries;  // nEntriesInUse entries, as far as the chunk holds them
  bool paddingZero = true;               // every byte behind the entries up to the chunk's end is 0
};

// Chunk "vprp", the video properties header, with its FieldInfo records.
struct VideoProperties {
  bool present = false;
  ChunkRef chunk;
  uint32_t VideoFormatToken = 0;
  uint32_t VideoStandard = 0;
  uint32_t dwVerticalRefreshRate = 0;
  uint32_t dwHTotalInT = 0;
  uint32_t dwVTotalInLines = 0;
  uint32_t dwFrameAspectRatio = 0;  // (x << 16) | y
  uint32_t dwFrameWidthInPixels = 0;
  uint32_t dwFrameHeightInLines = 0;
  uint32_t nbFieldPerFrame = 0;
  struct FieldInfo {
    uint32_t CompressedBMHeight = 0, CompressedBMWidth = 0, ValidBMHeight = 0, ValidBMWidth = 0;
    uint32_t ValidBMXOffset = 0, ValidBMYOffset = 0, VideoXOffsetInT = 0, VideoYValidStartLine = 0;
  };
  std::vector<FieldInfo> fields;  // as many as the chunk holds, at most nbFieldPerFrame

  uint32_t AspectX() const { return dwFrameAspectRatio >> 16; }
  uint32_t AspectY() const { return dwFrameAspectRatio & 0xFFFF; }
};

// A "LIST" "INFO" of text tags.
struct InfoList {
  bool present = false;
  ChunkRef list;
  struct Tag {
    ChunkRef chunk;
    std::string text;      // up to the first NUL, or the whole data when there is none
    bool terminated = false;  // the data ends in the one NUL
  };
  std::vector<Tag> tags;  // in file order

  // The text of the tag with this id; empty when absent.
  std::string Text(const char* id) const;
};

// One "strl" list.
struct Stream {
  ChunkRef list;
  StreamHeader strh;
  bool hasStrf = false;
  ChunkRef strfChunk;
  std::vector<uint8_t> strf;  // raw format bytes
  bool hasBitmap = false;     // strf decoded as BITMAPINFOHEADER (video stream, at least 40 bytes)
  BitmapInfoHeader bitmap;
  bool hasWave = false;  // strf decoded as WAVEFORMATEXTENSIBLE (audio stream, at least 40 bytes)
  WaveFormatExtensible wave;
  SuperIndex indx;
  VideoProperties vprp;
  std::vector<ChunkRef> chunks;  // everything inside the strl list
};

// One entry of a standard index.
struct StdIndexEntry {
  uint32_t dwOffset = 0;
  uint32_t dwSize = 0;
};

// A standard index chunk ("ix00", "ix01") found inside a movi list.
struct StdIndex {
  ChunkRef chunk;
  size_t segment = 0;  // index into AviFile::segments
  uint16_t wLongsPerEntry = 0;
  uint8_t bIndexSubType = 0;
  uint8_t bIndexType = 0;
  uint32_t nEntriesInUse = 0;
  FourCC dwChunkId;
  uint64_t qwBaseOffset = 0;
  uint32_t dwReserved = 0;
  std::vector<StdIndexEntry> entries;  // nEntriesInUse entries, as far as the chunk holds them
};

// One entry of "idx1".
struct OldIndexEntry {
  FourCC dwChunkId;
  uint32_t dwFlags = 0;
  uint32_t dwOffset = 0;
  uint32_t dwSize = 0;
};

// The legacy index "idx1".
struct OldIndex {
  bool present = false;
  ChunkRef chunk;
  std::vector<OldIndexEntry> entries;
};

// The "odml" list with its "dmlh" chunk.
struct ExtendedHeader {
  bool present = false;
  ChunkRef list;
  ChunkRef dmlh;
  uint32_t dwTotalFrames = 0;
  bool futureZero = true;  // the 61 dwFuture words are all 0
};

// The "JUNK" chunk that closes the hdrl list.
struct ClosingJunk {
  bool present = false;
  uint64_t offset = 0;
  uint32_t size = 0;
  bool payloadZero = true;
};

// Everything read from an AVI file.
struct AviFile {
  std::string path;
  uint64_t fileLength = 0;
  std::vector<RiffSegment> segments;
  bool hasHdrl = false;
  ChunkRef hdrl;                 // the "LIST" "hdrl"
  std::vector<ChunkRef> hdrlChunks;  // chunks directly inside hdrl, in file order
  MainHeader avih;
  std::vector<Stream> streams;
  ExtendedHeader odml;
  InfoList info;  // the tags, inside hdrl between odml and the closing JUNK
  ClosingJunk closingJunk;
  std::vector<StdIndex> stdIndexes;  // in file order
  OldIndex idx1;
  std::vector<std::string> parseErrors;  // framing faults met while walking the file

  // The end of the hdrl list: where the header region stops (0 without hdrl).
  uint64_t HeaderEnd() const { return hasHdrl ? hdrl.End() : 0; }
  // Every movi chunk with this id, in file order over all segments.
  std::vector<ChunkRef> ChunksWithId(const char* id) const;
};

// Reads the structure of an AVI file; throws std::runtime_error only when the file can't be opened.
// Chunk data is not loaded, so multi-GiB files cost little memory.
AviFile ReadAvi(const std::string& path);

// The chunk's data bytes (size field bytes, no pad); throws std::runtime_error when they can't be read.
std::vector<uint8_t> ReadChunkData(const std::string& path, const ChunkRef& chunk);
// Same, from the file the structure was read from.
std::vector<uint8_t> ReadChunkData(const AviFile& file, const ChunkRef& chunk);

// Every way the file departs from the layout the writer promises; empty means valid.
std::vector<std::string> ValidateAvi(const AviFile& file);

// Everything read from a WAV file.
struct WavFile {
  std::string path;
  uint64_t fileLength = 0;
  FourCC riffId;
  uint32_t riffSize = 0;
  FourCC formType;
  std::vector<ChunkRef> chunks;  // top-level chunks inside the RIFF, in file order
  bool hasFmt = false;
  ChunkRef fmtChunk;
  std::vector<uint8_t> fmt;  // raw format bytes
  WaveFormatExtensible format;
  InfoList info;  // the tags, between fmt and data
  bool hasData = false;
  ChunkRef dataChunk;
  uint64_t dataOffset = 0;
  uint32_t dataSize = 0;
  std::vector<std::string> parseErrors;
};

// Reads the structure of a WAV file; throws std::runtime_error only when the file can't be opened.
WavFile ReadWav(const std::string& path);

// Every way the file departs from the WAV layout the writer promises; empty means valid.
std::vector<std::string> ValidateWav(const WavFile& file);

// Problems of a WAVEFORMATEXTENSIBLE record against the writer's rules, each prefixed with where.
std::vector<std::string> ValidateWaveFormat(const WaveFormatExtensible& format, const std::string& where);

// Problems of an "INFO" list: tags the writer writes, once each, each a NUL-terminated text, and a list
// size that covers them.
std::vector<std::string> ValidateInfoList(const InfoList& info);

// 326000 rounded up to a multiple of alignment (0 for alignment 0).
uint64_t ExpectedHeaderReserve(uint32_t alignment);

// Joins problems into one line each, for test failure messages.
std::string JoinProblems(const std::vector<std::string>& problems);

}  // namespace riffcheck
