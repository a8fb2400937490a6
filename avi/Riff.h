// RIFF building blocks shared by the AVI and WAV code: chunk ids, chunk and list headers, JUNK fillers.
#pragma once

#include <cstdint>

#include "avi/LittleEndian.h"

namespace AVIWriter {
namespace fourcc {
constexpr std::uint32_t kRIFF = MakeFourCC("RIFF");
constexpr std::uint32_t kLIST = MakeFourCC("LIST");
constexpr std::uint32_t kJUNK = MakeFourCC("JUNK");
constexpr std::uint32_t kAVI = MakeFourCC("AVI ");
constexpr std::uint32_t kAVIX = MakeFourCC("AVIX");
constexpr std::uint32_t kMovi = MakeFourCC("movi");
constexpr std::uint32_t kHdrl = MakeFourCC("hdrl");
constexpr std::uint32_t kAvih = MakeFourCC("avih");
constexpr std::uint32_t kStrl = MakeFourCC("strl");
constexpr std::uint32_t kStrh = MakeFourCC("strh");
constexpr std::uint32_t kStrf = MakeFourCC("strf");
constexpr std::uint32_t kIndx = MakeFourCC("indx");
constexpr std::uint32_t kOdml = MakeFourCC("odml");
constexpr std::uint32_t kDmlh = MakeFourCC("dmlh");
constexpr std::uint32_t kVids = MakeFourCC("vids");
constexpr std::uint32_t kAuds = MakeFourCC("auds");
constexpr std::uint32_t kIdx1 = MakeFourCC("idx1");
constexpr std::uint32_t kIx00 = MakeFourCC("ix00");
constexpr std::uint32_t kIx01 = MakeFourCC("ix01");
constexpr std::uint32_t kVideoChunk = MakeFourCC("00db");
constexpr std::uint32_t kAudioChunk = MakeFourCC("01wb");
constexpr std::uint32_t kWAVE = MakeFourCC("WAVE");
constexpr std::uint32_t kFmt = MakeFourCC("fmt ");
constexpr std::uint32_t kData = MakeFourCC("data");
}  // namespace fourcc

constexpr std::uint32_t kChunkHeaderBytes = 8;

inline void ChunkHeader(ByteWriter& ioOut, std::uint32_t inId, std::uint32_t inSize) {
    ioOut.FourCC(inId).U32(inSize);
}

inline void ListHeader(ByteWriter& ioOut, std::uint32_t inSize, std::uint32_t inListType) {
    ioOut.FourCC(fourcc::kLIST).U32(inSize).FourCC(inListType);
}

// The empty "JUNK" chunk that marks the place of the next chunk header at the end of every unit.
inline void StampEmptyJunk(unsigned char* outBytes) {
    Store32(outBytes, fourcc::kJUNK);
    Store32(outBytes + 4, 0);
}

// Fills [inFrom, inTo) of inBuffer with whole RIFF chunks ending in an empty "JUNK" in the last 8 bytes:
// a "JUNK" header at inFrom spanning up to inTo - 8 when there are at least 16 bytes, else the single
// empty "JUNK". The gap must be 8 or at least 16 bytes. Payload bytes are left as they are.
inline void JunkFiller(unsigned char* inBuffer, std::uint32_t inFrom, std::uint32_t inTo) {
    if (inTo - inFrom >= 16) {
        Store32(inBuffer + inFrom, fourcc::kJUNK);
        Store32(inBuffer + inFrom + 4, inTo - inFrom - 16);
    }
    StampEmptyJunk(inBuffer + inTo - 8);
}

}  // namespace AVIWriter
