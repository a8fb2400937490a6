// The check of a finished file: the RIFF tree read with every size held against its parent and the
// file, then every index entry followed to the chunk it names, then the header's counts. A crafted file
// gets no more time or memory than its length buys: lists are walked without recursion, chunks are kept
// in file order and looked up by binary search, and each index is read once.
#include "avi/FileCheck.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <vector>

#include "avi/ReadWindow.h"

namespace AVIWriter {

namespace {

using File = ReadWindow;

std::string Text4(const unsigned char* inBytes) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        const unsigned char c = inBytes[i];
        if (c >= 0x20 && c < 0x7F) {
            text += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            text += hex;
        }
    }
    return text;
}

std::string Text4(std::uint32_t inWord) {
    const unsigned char bytes[4] = {static_cast<unsigned char>(inWord), static_cast<unsigned char>(inWord >> 8),
                                    static_cast<unsigned char>(inWord >> 16), static_cast<unsigned char>(inWord >> 24)};
    return Text4(bytes);
}

// Stream number of a chunk id "NNxx", or -1.
int StreamNumber(std::uint32_t inWord) {
    const unsigned char tens = static_cast<unsigned char>(inWord), ones = static_cast<unsigned char>(inWord >> 8);
    if (tens < '0' || tens > '9' || ones < '0' || ones > '9') return -1;
    return (tens - '0') * 10 + (ones - '0');
}

// An audio format tag as readers name it (the extensible record's sub-format tag for such a record).
std::string AudioFormatName(std::uint16_t inTag) {
    switch (inTag) {
        case 0x0001: return "PCM";
        case 0x0002: return "ADPCM";
        case 0x0003: return "IEEE float";
        case 0x0006: return "A-law";
        case 0x0007: return "\xC2\xB5-law";
        case 0x0011: return "IMA ADPCM";
        case 0x0050: return "MPEG audio";
        case 0x0055: return "MP3";
        case 0x00FF: return "AAC";
        case 0x2000: return "AC-3";
        case 0x2001: return "DTS";
        default: break;
    }
    char text[32];
    std::snprintf(text, sizeof text, "format 0x%04X", inTag);
    return text;
}

// Formats of whole samples, whose block align is each channel's sample bytes.
bool WholeSamples(std::uint16_t inTag) { return inTag == 1 || inTag == 3 || inTag == 6 || inTag == 7; }

// A tag's name as readers show it.
std::string TagName(const std::string& inId) {
    static const struct {
        const char* id;
        const char* name;
    } kNames[] = {{"INAM", "title"},         {"IART", "artist"},   {"ICMT", "comment"}, {"ICRD", "date"},
                  {"ISFT", "software"},      {"IGNR", "genre"},    {"ICOP", "copyright"}, {"IPRD", "album"},
                  {"IPRT", "track"},         {"ILNG", "language"}, {"IENG", "engineer"}, {"ISBJ", "subject"}};
    for (const auto& entry : kNames)
        if (inId == entry.id) return entry.name;
    return inId;
}

// The most of one tag's text a report shows.
constexpr std::uint32_t kMaxTagText = 65536;

// A chunk as the walk met it; 16 bytes for at least 8 of the file.
struct Chunk {
    std::uint64_t header;  // offset of its id
    std::uint32_t size;
    std::uint32_t id;
};

// A standard index, with what its entries add up to once they are followed.
struct StdIndex {
    std::uint64_t header;
    std::uint32_t size;
    std::uint32_t chunkId = 0;
    std::uint64_t duration = 0;  // entries, or sample frames for audio
    bool named = false;          // by a super index entry
};

// What an audio format record says of its data. wholeSamples: the data is whole sample frames of
// blockAlign bytes (PCM, float, A-law, µ-law), not blocks of a compressed format.
struct AudioRecord {
    std::uint16_t blockAlign = 0;
    bool wholeSamples = false;
    std::uint32_t rate = 0, bytesPerSec = 0;
};

struct Stream {
    std::string type;  // "vids", "auds"
    std::uint64_t strhAt = 0;  // its data
    std::uint32_t scale = 0, rate = 0, length = 0, sampleSize = 0;
    AudioRecord audio;
    bool hasFormat = false;
    std::uint64_t chunks = 0, bytes = 0;
    std::uint64_t firstSegmentChunks = 0;
    struct SuperEntry {
        std::uint64_t offset;
        std::uint32_t size, duration;
    };
    std::vector<SuperEntry> superIndex;
    std::uint64_t superIndexAt = 0;
};

struct HeadSeen {
    std::string id;  // for messages
    std::uint32_t word = 0, size = 0;
    std::uint64_t end = 0;  // where the next chunk starts: pad byte included, within the parent
};

class Checker {
public:
    Checker(File& ioFile, FileReport& outReport) : mFile(ioFile), mReport(outReport) {}

    void Run() {
        mReport.length = mFile.Length();
        const unsigned char* head = mFile.At(0, 12);
        if (head != nullptr && std::memcmp(head, "RF64", 4) == 0) {
            mReport.format = "RF64";
            mReport.state = FileReport::State::kNotRiff;
            return;
        }
        if (head == nullptr || std::memcmp(head, "RIFF", 4) != 0) {
            bool zeros = head != nullptr;
            for (int i = 0; zeros && i < 12; ++i) zeros = head[i] == 0;
            mReport.state = zeros ? FileReport::State::kNoHeader : FileReport::State::kNotRiff;
            return;
        }
        if (std::memcmp(head + 8, "WAVE", 4) == 0) {
            mReport.format = "WAVE";
            if (Wave()) mReport.state = FileReport::State::kWhole;
            return;
        }
        if (std::memcmp(head + 8, "AVI ", 4) != 0) {
            mReport.state = FileReport::State::kNotRiff;
            return;
        }
        mReport.format = "AVI";
        if (Avi()) mReport.state = FileReport::State::kWhole;
        if (mReport.state == FileReport::State::kCut) Tally();
        if (mReport.state == FileReport::State::kDamaged) mReport.playableByIndexes = PlayableByIndexes();
    }

private:
    bool Fault(std::uint64_t inAt, const std::string& inWhat) {
        mFaultAt = inAt;
        mReport.state = FileReport::State::kDamaged;
        mReport.fault = "at offset " + std::to_string(inAt) + ": " + inWhat;
        return false;
    }

    // The file ends where its structures say there is more: a copy or a download cut short.
    bool Cut(const std::string& inWhere) {
        mReport.state = FileReport::State::kCut;
        mReport.fault = "the file ends at byte " + std::to_string(mFile.Length()) + ", " + inWhere;
        return false;
    }

    // The chunk header at inAt inside [.., inEnd). Where inEnd is the end of a file whose RIFF size
    // says it goes on, a chunk that runs past it is the cut, and a list is walked as far as the file goes.
    bool Header(std::uint64_t inAt, std::uint64_t inEnd, const char* inParent, HeadSeen& outHead) {
        const bool cutHere = mCutFile && inEnd == mFile.Length();
        ChunkHead head;
        const ChunkFit fit = ReadChunkHead(mFile, inAt, inEnd, head);
        if (fit == ChunkFit::kNoHeader) {
            if (cutHere) return Cut("inside a chunk header at offset " + std::to_string(inAt));
            return Fault(inAt, std::string("a chunk header runs past the end of ") + inParent);
        }
        outHead.id = Text4(head.id);
        outHead.word = head.id;
        outHead.size = head.size;
        // A list's last chunk may leave out its pad byte.
        if (fit == ChunkFit::kRunsPast) {
            if (!cutHere)
                return Fault(inAt, "\"" + outHead.id + "\" size " + std::to_string(outHead.size) + " runs past the end of " +
                                       inParent);
            if (outHead.id != "LIST" || inEnd - inAt < 12)
                return Cut("inside \"" + outHead.id + "\" of " + std::to_string(outHead.size) + " bytes at offset " +
                           std::to_string(inAt));
            outHead.size = static_cast<std::uint32_t>(inEnd - inAt - 8);
        }
        // Readers refuse a list without its type, or step back by its size less 4.
        if (outHead.id == "LIST" && outHead.size < 4)
            return Fault(inAt + 4, "\"LIST\" size " + std::to_string(outHead.size) + " is shorter than its list type");
        outHead.end = std::min(inAt + 8 + outHead.size + (outHead.size & 1u), inEnd);
        return true;
    }

    // An audio format record of inSize bytes at inAt (in the chunk whose header is at inAt - 8), held
    // to what a reader needs; the first one describes the file's audio.
    bool AudioFormat(std::uint64_t inAt, std::uint32_t inSize, const std::string& inWhat, AudioRecord& outRecord) {
        const unsigned char* f = inSize >= 16 ? mFile.At(inAt, 16) : nullptr;
        if (f == nullptr)
            return Fault(inAt - 8, inWhat + " of " + std::to_string(inSize) + " bytes is shorter than a wave format record");
        std::uint16_t tag = Load16(f);
        const bool extensible = tag == 0xFFFE;
        if (extensible) {
            const unsigned char* sub = inSize >= 40 ? mFile.At(inAt + 24, 2) : nullptr;
            if (sub == nullptr)
                return Fault(inAt - 8, inWhat + " of " + std::to_string(inSize) + " bytes is shorter than an extensible format record");
            tag = Load16(sub);
        }
        const std::uint16_t channels = Load16(f + 2), blockAlign = Load16(f + 12), bits = Load16(f + 14);
        const std::uint32_t rate = Load32(f + 4);
        if (channels == 0) return Fault(inAt + 2, inWhat + " nChannels 0");
        if (rate == 0) return Fault(inAt + 4, inWhat + " nSamplesPerSec 0");
        // Readers take the rate as a signed 32-bit number.
        if (rate > 0x7FFFFFFFu)
            return Fault(inAt + 4, inWhat + " nSamplesPerSec " + std::to_string(rate) + " is more than readers take");
        if (WholeSamples(tag) && (bits == 0 || blockAlign != channels * ((bits + 7u) / 8u)))
            return Fault(inAt + 12, inWhat + " nBlockAlign " + std::to_string(blockAlign) + " does not fit " +
                                        std::to_string(channels) + (channels == 1 ? " channel" : " channels") + " of " + std::to_string(bits) + "-bit samples");
        outRecord.blockAlign = blockAlign;
        outRecord.wholeSamples = WholeSamples(tag);
        outRecord.rate = rate;
        outRecord.bytesPerSec = Load32(f + 8);
        if (mReport.hasAudio) return true;
        mReport.hasAudio = true;
        mReport.channels = channels;
        mReport.sampleRate = rate;
        mReport.blockAlign = blockAlign;
        mReport.bitsPerSample = bits;
        mReport.audioFormat = AudioFormatName(tag);
        mReport.extensible = extensible;
        mReport.samples = WholeSamples(tag);
        mReport.isFloat = tag == 3;
        return true;
    }

    // A video stream's BITMAPINFOHEADER, held to what a reader needs; the first one describes the file's video.
    bool VideoFormat(std::uint64_t inAt, std::uint32_t inSize) {
        const unsigned char* f = inSize >= 40 ? mFile.At(inAt, 40) : nullptr;
        if (f == nullptr)
            return Fault(inAt - 8, "video \"strf\" of " + std::to_string(inSize) + " bytes is shorter than a BITMAPINFOHEADER");
        const auto width = static_cast<std::int32_t>(Load32(f + 4));
        const auto height = static_cast<std::int32_t>(Load32(f + 8));
        if (width <= 0) return Fault(inAt + 4, "video \"strf\" biWidth " + std::to_string(width));
        if (height == 0 || height == INT32_MIN) return Fault(inAt + 8, "video \"strf\" biHeight " + std::to_string(height));
        if (!mReport.width) {
            mReport.width = static_cast<std::uint32_t>(width);
            mReport.height = static_cast<std::uint32_t>(height < 0 ? -static_cast<std::int64_t>(height) : height);
            mReport.topDown = height < 0;
            const std::uint32_t compression = Load32(f + 16);
            // BI_RGB: no FourCC; readers name the rest by biCompression.
            mReport.videoCodec = compression == 0 ? "uncompressed RGB" : compression == 3 ? "RGB bit fields" : Text4(f + 16);
        }
        return true;
    }

    // Walks the chunks from inAt to inEnd and those of the lists inside them, each held against the list
    // that holds it; inVisit sees every chunk but those lists, with its place, and returns false to stop.
    // A stack of list ends instead of recursion: a crafted file may nest lists as deep as its length allows.
    template <class Visit>
    bool Walk(std::uint64_t inAt, std::uint64_t inEnd, std::uint64_t inNext, const std::string& inOuter,
              const std::string& inInner, Visit inVisit) {
        struct Level {
            std::uint64_t end, next;  // of the list's chunks; where its parent goes on
        };
        std::vector<Level> levels{{inEnd, inNext}};
        std::uint64_t at = inAt;
        while (!levels.empty()) {
            if (at >= levels.back().end) {
                at = levels.back().next;
                levels.pop_back();
                continue;
            }
            HeadSeen chunk;
            if (!Header(at, levels.back().end, levels.size() == 1 ? inOuter.c_str() : inInner.c_str(), chunk)) return false;
            if (chunk.id == "LIST" && chunk.size >= 4) {
                levels.push_back({at + 8 + chunk.size, chunk.end});
                at += 12;
                continue;
            }
            if (!inVisit(at, chunk)) return false;
            at = chunk.end;
        }
        return true;
    }

    // The chunks of a list no other step reads ("INFO" and the like), each held against its list, and
    // those of the lists inside it: readers walk them for their tags.
    bool List(std::uint64_t inAt, const HeadSeen& inList) {
        const unsigned char* type = mFile.At(inAt + 8, 4);
        if (type == nullptr) return Fault(inAt + 8, "a list type that cannot be read");
        const std::string outer = "the \"" + Text4(type) + "\" list";
        return Walk(inAt + 12, inAt + 8 + inList.size, inList.end, outer, "a list inside " + outer,
                    [](std::uint64_t, const HeadSeen&) { return true; });
    }

    bool Wave() {
        const unsigned char* head = mFile.At(0, 12);
        // A file past 4 GiB stores the sizes as 0xFFFFFFFF, which readers read to the end of the file.
        const bool unknownSize = Load32(head + 4) == 0xFFFFFFFFu;
        std::uint64_t end = unknownSize ? mFile.Length() : 8 + std::uint64_t(Load32(head + 4));
        const std::uint64_t declaredEnd = end;
        if (end > mFile.Length()) {
            mCutFile = true;
            end = mFile.Length();
        }
        // The chunks behind the samples are held to the RIFF chunk as well: readers walk on to them for tags.
        bool format = false, data = false;
        for (std::uint64_t at = 12; at < end;) {
            const unsigned char* raw = at + 8 <= end ? mFile.At(at, 8) : nullptr;
            if (raw != nullptr && format && !data && std::memcmp(raw, "data", 4) == 0 && Load32(raw + 4) == 0xFFFFFFFFu) {
                const std::uint64_t bytes = end - at - 8;
                if (mReport.samples && bytes % mReport.blockAlign != 0)
                    return Fault(at + 4, "\"data\" up to the end of the file is not a whole number of sample frames");
                mReport.audioBytes = bytes;
                mReport.audioSamples = bytes / mReport.blockAlign;
                mReport.segments = 1;
                mReport.remarks.push_back(std::string(unknownSize ? "the RIFF and \"data\" sizes are" : "the \"data\" size is") +
                                          " 0xFFFFFFFF, as for a file past 4 GiB: read to the end of the file");
                return true;
            }
            HeadSeen chunk;
            if (!Header(at, end, "the RIFF chunk", chunk)) {
                // Cut inside its samples: those before the cut are whole.
                if (mReport.state == FileReport::State::kCut && chunk.id == "data" && format)
                    mReport.audioSamples = (mFile.Length() - at - 8) / mReport.blockAlign;
                return false;
            }
            if (chunk.id == "LIST") {
                if (!List(at, chunk)) return false;
                if (mFile.Holds(at + 8, reinterpret_cast<const unsigned char*>("INFO"), 4) &&
                    !Info(at + 12, at + 8 + chunk.size))
                    return false;
            } else if (chunk.id == "fmt " && !data) {
                AudioRecord record;
                if (!AudioFormat(at + 8, chunk.size, "\"fmt \"", record)) return false;
                if (record.blockAlign == 0) return Fault(at + 8 + 12, "\"fmt \" nBlockAlign is 0");
                format = true;
            } else if (chunk.id == "data" && !data) {
                if (!format) return Fault(at, "\"data\" comes before \"fmt \"");
                // Compressed audio comes in blocks of its own; a last one may be short.
                if (mReport.samples && chunk.size % mReport.blockAlign != 0)
                    return Fault(at + 4, "\"data\" size is not a whole number of sample frames");
                mReport.audioBytes = chunk.size;
                mReport.audioSamples = chunk.size / mReport.blockAlign;
                mReport.segments = 1;
                if (mCutFile) return Cut("where its RIFF size says it runs to byte " + std::to_string(declaredEnd));
                data = true;
            }
            at = chunk.end;
        }
        if (data) return true;
        if (mCutFile) return Cut("where its RIFF size says it runs to byte " + std::to_string(declaredEnd));
        return Fault(12, format ? "no \"data\" chunk" : "no \"fmt \" chunk");
    }

    bool Avi() {
        std::uint64_t at = 0;
        while (at < mFile.Length()) {
            const std::uint64_t left = mFile.Length() - at;
            const unsigned char* riff = mFile.At(at, static_cast<std::uint32_t>(std::min<std::uint64_t>(left, 12)));
            if (riff == nullptr) return Fault(at, "a RIFF segment header that cannot be read");
            if (left < 12 && std::memcmp(riff, "RIFF", static_cast<std::size_t>(std::min<std::uint64_t>(left, 4))) == 0)
                return Cut("inside the header of a RIFF segment at offset " + std::to_string(at));
            if (left < 12 || std::memcmp(riff, "RIFF", 4) != 0)
                return Fault(at, "bytes behind the last RIFF segment that are no RIFF segment");
            const bool first = at == 0;
            if (std::memcmp(riff + 8, first ? "AVI " : "AVIX", 4) != 0)
                return Fault(at + 8, "a RIFF segment of form \"" + Text4(riff + 8) + "\"");
            const std::uint64_t declaredEnd = at + 8 + Load32(riff + 4);
            std::uint64_t end = declaredEnd;
            if (end > mFile.Length()) {
                mCutFile = true;
                end = mFile.Length();
            }
            ++mReport.segments;
            if (!Segment(at, end, first)) return false;
            if (mCutFile)
                return Cut("where its RIFF segment at offset " + std::to_string(at) + " says it runs to byte " +
                           std::to_string(declaredEnd));
            if (first)
                for (Stream& stream : mStreams) stream.firstSegmentChunks = stream.chunks;
            at = end + (end & 1u);
        }
        return Indexes() && Counts();
    }

    bool Segment(std::uint64_t inStart, std::uint64_t inEnd, bool inFirst) {
        bool movi = false;
        for (std::uint64_t at = inStart + 12; at < inEnd;) {
            HeadSeen chunk;
            if (!Header(at, inEnd, "its RIFF segment", chunk)) return false;
            const unsigned char* type = chunk.id == "LIST" && chunk.size >= 4 ? mFile.At(at + 8, 4) : nullptr;
            if (type != nullptr && std::memcmp(type, "hdrl", 4) == 0 && inFirst) {
                if (!Hdrl(at + 12, at + 8 + chunk.size)) return false;
            } else if (type != nullptr && std::memcmp(type, "movi", 4) == 0) {
                if (movi) return Fault(at, "a second \"movi\" list in one segment");
                movi = true;
                if (inFirst) mFirstMovi = at + 8;
                if (!Movi(at + 12, at + 8 + chunk.size)) return false;
            } else if (type != nullptr) {
                if (!List(at, chunk)) return false;
                // Other writers put the tags here, between "hdrl" and "movi".
                if (std::memcmp(type, "INFO", 4) == 0 && inFirst && !Info(at + 12, at + 8 + chunk.size)) return false;
            } else if (chunk.id == "idx1" && inFirst) {
                mIdx1 = at;
                mIdx1Size = chunk.size;
            }
            at = chunk.end;
        }
        if (mCutFile) return true;  // the rest is past the cut
        if (inFirst && mStreams.empty()) return Fault(inStart, "no \"hdrl\" list with stream headers");
        return movi || Fault(inStart, "a RIFF segment without a \"movi\" list");
    }

    bool Hdrl(std::uint64_t inAt, std::uint64_t inEnd) {
        for (std::uint64_t at = inAt; at < inEnd;) {
            HeadSeen chunk;
            if (!Header(at, inEnd, "the \"hdrl\" list", chunk)) return false;
            const unsigned char* type = chunk.id == "LIST" && chunk.size >= 4 ? mFile.At(at + 8, 4) : nullptr;
            if (chunk.id == "avih") {
                const unsigned char* h = chunk.size >= 40 ? mFile.At(at + 8, 40) : nullptr;
                if (h == nullptr) return Fault(at, "\"avih\" is shorter than a main header");
                mAvihFrames = Load32(h + 16);
                mAvihAt = at + 8 + 16;
            } else if (type != nullptr && std::memcmp(type, "strl", 4) == 0) {
                if (!Strl(at + 12, at + 8 + chunk.size)) return false;
            } else if (type != nullptr && std::memcmp(type, "odml", 4) == 0) {
                if (!Odml(at + 12, at + 8 + chunk.size)) return false;
            } else if (type != nullptr) {
                if (!List(at, chunk)) return false;
                if (std::memcmp(type, "INFO", 4) == 0 && !Info(at + 12, at + 8 + chunk.size)) return false;
            }
            at = chunk.end;
        }
        return true;
    }

    // The tags of a "LIST" "INFO", each chunk held inside the list; the first list names the file's tags.
    bool Info(std::uint64_t inAt, std::uint64_t inEnd) {
        const bool first = !mHasInfo;
        mHasInfo = true;
        for (std::uint64_t at = inAt; at < inEnd;) {
            HeadSeen chunk;
            if (!Header(at, inEnd, "the \"INFO\" list", chunk)) return false;
            const std::uint32_t shown = std::min(chunk.size, kMaxTagText);
            const unsigned char* text = shown != 0 ? mFile.At(at + 8, shown) : nullptr;
            if (shown != 0 && text == nullptr) return Fault(at, "\"" + chunk.id + "\" runs past the end of the file");
            const auto* begin = reinterpret_cast<const char*>(text);
            const char* nul = begin != nullptr ? static_cast<const char*>(std::memchr(begin, 0, shown)) : nullptr;
            std::string value = begin != nullptr ? std::string(begin, nul != nullptr ? nul : begin + shown) : "";
            if (chunk.size > kMaxTagText)
                value += "... (" + std::to_string(chunk.size) + " bytes)";
            else if (chunk.size != 0 && nul == nullptr)
                mReport.remarks.push_back("the \"" + chunk.id + "\" tag's text has no NUL at its end");
            if (first) mReport.tags.push_back({TagName(chunk.id), value});
            at = chunk.end;
        }
        return true;
    }

    bool Odml(std::uint64_t inAt, std::uint64_t inEnd) {
        for (std::uint64_t at = inAt; at < inEnd;) {
            HeadSeen chunk;
            if (!Header(at, inEnd, "the \"odml\" list", chunk)) return false;
            if (chunk.id == "dmlh") {
                const unsigned char* d = chunk.size >= 4 ? mFile.At(at + 8, 4) : nullptr;
                if (d == nullptr) return Fault(at, "\"dmlh\" is shorter than its dwTotalFrames");
                mDmlhFrames = Load32(d);
                mDmlhAt = at + 8;
                mHasDmlh = true;
            } else if (chunk.id == "LIST") {
                if (!List(at, chunk)) return false;
            }
            at = chunk.end;
        }
        return true;
    }

    bool Strl(std::uint64_t inAt, std::uint64_t inEnd) {
        Stream stream;
        for (std::uint64_t at = inAt; at < inEnd;) {
            HeadSeen chunk;
            if (!Header(at, inEnd, "a \"strl\" list", chunk)) return false;
            const std::uint32_t size = chunk.size;
            if (chunk.id == "strh") {
                const unsigned char* h = size >= 48 ? mFile.At(at + 8, 48) : nullptr;
                if (h == nullptr) return Fault(at, "\"strh\" is shorter than a stream header");
                stream.type = Text4(h);
                stream.strhAt = at + 8;
                stream.scale = Load32(h + 20);
                stream.rate = Load32(h + 24);
                stream.length = Load32(h + 32);
                stream.sampleSize = Load32(h + 44);
                if (stream.type == "vids" && !mReport.hasVideo) {
                    mReport.hasVideo = true;
                    mReport.scale = stream.scale;
                    mReport.rate = stream.rate;
                }
            } else if (chunk.id == "strf") {
                stream.hasFormat = true;
                if (stream.type == "vids" && !VideoFormat(at + 8, size)) return false;
                if (stream.type == "auds" && !AudioFormat(at + 8, size, "audio \"strf\"", stream.audio))
                    return false;
            } else if (chunk.id == "vprp") {
                const unsigned char* v = size >= 36 ? mFile.At(at + 8, 36) : nullptr;
                if (v == nullptr) return Fault(at, "\"vprp\" is shorter than a video properties header");
                const std::uint32_t fields = Load32(v + 32);
                if (36 + 32ull * fields > size)
                    return Fault(at + 8 + 32, "\"vprp\" nbFieldPerFrame " + std::to_string(fields) +
                                                  " does not fit the chunk");
                if (stream.type == "vids" && mReport.frameAspectX == 0) {
                    const std::uint32_t aspect = Load32(v + 20), width = Load32(v + 24), height = Load32(v + 28);
                    mReport.frameAspectX = aspect >> 16;
                    mReport.frameAspectY = aspect & 0xFFFF;
                    // The pixel's shape: the frame's over the ratio of its pixel counts.
                    std::uint64_t x = std::uint64_t(mReport.frameAspectX) * height;
                    std::uint64_t y = std::uint64_t(mReport.frameAspectY) * width;
                    if (x != 0 && y != 0) {
                        const std::uint64_t divisor = std::gcd(x, y);
                        x /= divisor;
                        y /= divisor;
                    }
                    mReport.pixelAspectX = static_cast<std::uint32_t>(x);
                    mReport.pixelAspectY = static_cast<std::uint32_t>(y);
                    if (x == 0 || y == 0)
                        mReport.remarks.push_back("the video's \"vprp\" states no aspect ratio");
                }
            } else if (chunk.id == "indx") {
                const unsigned char* h = size >= 24 ? mFile.At(at + 8, 24) : nullptr;
                if (h == nullptr) return Fault(at, "\"indx\" is shorter than a super index header");
                const std::uint32_t entries = Load32(h + 4);
                // Held against the chunk, which the walk held against the file, before anything is kept.
                if (h[3] != 0 || Load16(h) != 4 || 24 + 16ull * entries > size)
                    return Fault(at, "\"indx\" nEntriesInUse " + std::to_string(entries) + " does not fit the chunk");
                if (stream.superIndexAt != 0) return Fault(at, "a second \"indx\" in one \"strl\" list");
                // Readers file a super index's entries under the stream its chunk id names.
                const int number = StreamNumber(Load32(h + 8));
                if (entries != 0 && number != static_cast<int>(mStreams.size()))
                    return Fault(at + 16, "stream " + std::to_string(mStreams.size()) + " \"indx\" dwChunkId \"" + Text4(h + 8) +
                                              "\" names " + (number < 0 ? "no stream" : "stream " + std::to_string(number)));
                stream.superIndexAt = at + 8 + 24;
                stream.superIndex.reserve(entries);
                for (std::uint32_t i = 0; i < entries; ++i) {
                    const unsigned char* e = mFile.At(stream.superIndexAt + 16ull * i, 16);
                    if (e == nullptr) return Fault(at, "\"indx\" runs past the end of the file");
                    stream.superIndex.push_back({Load64(e), Load32(e + 8), Load32(e + 12)});
                }
            } else if (chunk.id == "LIST") {
                if (!List(at, chunk)) return false;
            }
            at = chunk.end;
        }
        if ((stream.type == "vids" || stream.type == "auds") && !stream.hasFormat)
            return Fault(inAt - 12, "stream " + std::to_string(mStreams.size()) + " has no \"strf\" format chunk");
        if ((stream.type == "vids" || stream.type == "auds") && !Rate(stream)) return false;
        if (!stream.superIndex.empty()) mReport.hasSuperIndexes = true;
        mStreams.push_back(std::move(stream));
        return true;
    }

    // A stream's rate, dwRate / dwScale units a second, held to its format: readers time the stream by
    // it. Whole samples count sample frames at the format's rate; compressed audio counts blocks,
    // frames or bytes, never more a second than its format has samples or bytes.
    bool Rate(const Stream& inStream) {
        const std::string which = "stream " + std::to_string(mStreams.size()) + " \"strh\" ";
        if (inStream.scale == 0) return Fault(inStream.strhAt + 20, which + "dwScale 0");
        if (inStream.rate == 0) return Fault(inStream.strhAt + 24, which + "dwRate 0");
        const AudioRecord& format = inStream.audio;
        if (inStream.type != "auds" || format.rate == 0) return true;  // no format read: its "strf" came before "strh"
        const std::string rate = which + "dwRate " + std::to_string(inStream.rate) + " over dwScale " + std::to_string(inStream.scale);
        const std::uint64_t scale = inStream.scale;
        if (format.wholeSamples && inStream.rate != scale * format.rate)
            return Fault(inStream.strhAt + 24, rate + " is not the " + std::to_string(format.rate) + " Hz of its format");
        if (!format.wholeSamples && inStream.rate > scale * std::max(format.rate, format.bytesPerSec))
            return Fault(inStream.strhAt + 24, rate + " is more a second than the " + std::to_string(format.rate) + " Hz and " +
                                                   std::to_string(format.bytesPerSec) + " bytes a second of its format");
        return true;
    }

    // The chunks of "movi", and of the lists inside it ("rec " groups), whose chunks are the streams'
    // as well.
    bool Movi(std::uint64_t inAt, std::uint64_t inEnd) {
        return Walk(inAt, inEnd, inEnd, "its \"movi\" list", "a list inside \"movi\"",
                    [this](std::uint64_t inChunkAt, const HeadSeen& inChunk) {
                        const int number = StreamNumber(inChunk.word);
                        if (inChunk.id.size() == 4 && inChunk.id[0] == 'i' && inChunk.id[1] == 'x') {
                            mStdIndexes.push_back({inChunkAt, inChunk.size});
                        } else if (number >= 0 && inChunk.id.size() == 4) {
                            if (static_cast<std::size_t>(number) >= mStreams.size())
                                return Fault(inChunkAt, "chunk \"" + inChunk.id + "\" of a stream the header does not describe");
                            Stream& stream = mStreams[static_cast<std::size_t>(number)];
                            ++stream.chunks;
                            stream.bytes += inChunk.size;
                            mAll.push_back({inChunkAt, inChunk.size, inChunk.word});
                        }
                        return true;
                    });
    }

    // Whether a stream chunk of inId and inSize has its header at inAt. The walk keeps mAll in file order.
    bool Lands(std::uint64_t inAt, std::uint32_t inId, std::uint32_t inSize) const {
        const auto it = std::lower_bound(mAll.begin(), mAll.end(), inAt,
                                         [](const Chunk& inChunk, std::uint64_t inValue) { return inChunk.header < inValue; });
        return it != mAll.end() && it->header == inAt && it->id == inId && it->size == inSize;
    }

    bool Indexes() {
        // A super index entry that names a place past the end: the file lost its last segments.
        for (std::size_t s = 0; s < mStreams.size(); ++s) {
            for (const Stream::SuperEntry& entry : mStreams[s].superIndex) {
                if (entry.offset >= mFile.Length() || entry.size > mFile.Length() - entry.offset)
                    return Cut("before the standard index at offset " + std::to_string(entry.offset) + " that stream " +
                               std::to_string(s) + "'s super index names");
            }
        }
        // Standard indexes, in file order: every entry names a chunk of its stream with the size it states.
        for (StdIndex& index : mStdIndexes) {
            const unsigned char* h = index.size >= 24 ? mFile.At(index.header + 8, 24) : nullptr;
            if (h == nullptr) return Fault(index.header, "a standard index shorter than its header");
            const std::uint32_t entries = Load32(h + 4);
            if (Load16(h) != 2 || h[3] != 1 || 24 + 8ull * entries > index.size)
                return Fault(index.header, "standard index nEntriesInUse " + std::to_string(entries) + " does not fit the chunk");
            index.chunkId = Load32(h + 8);
            const std::string chunkId = Text4(h + 8);
            const std::uint64_t base = Load64(h + 12);
            // Its entries' offsets count from the base: one outside the file lands them only by wrapping.
            if (base >= mFile.Length())
                return Fault(index.header + 20, "standard index qwBaseOffset " + std::to_string(base) + " lies outside the file of " +
                                                    std::to_string(mFile.Length()) + " bytes");
            const int number = StreamNumber(index.chunkId);
            const Stream* stream =
                number >= 0 && static_cast<std::size_t>(number) < mStreams.size() ? &mStreams[static_cast<std::size_t>(number)] : nullptr;
            std::uint64_t bytes = 0;
            for (std::uint32_t i = 0; i < entries; ++i) {
                const std::uint64_t at = index.header + 32 + 8ull * i;
                const unsigned char* e = mFile.At(at, 8);
                if (e == nullptr) return Fault(at, "a standard index entry past the end of the file");
                const std::uint64_t data = base + Load32(e);
                const std::uint32_t size = Load32(e + 4) & 0x7FFFFFFFu;
                if (data < 8 || !Lands(data - 8, index.chunkId, size))
                    return Fault(at, "standard index entry " + std::to_string(i) + " names no \"" + chunkId + "\" chunk of " +
                                         std::to_string(size) + " bytes at " + std::to_string(data));
                bytes += size;
            }
            const std::uint16_t blockAlign = stream != nullptr && stream->type == "auds" ? stream->audio.blockAlign : 0;
            index.duration = blockAlign != 0 ? bytes / blockAlign : entries;
        }
        // Super indexes: every entry names a standard index of its own stream, once, and its duration holds.
        for (std::size_t s = 0; s < mStreams.size(); ++s) {
            const Stream& stream = mStreams[s];
            for (std::size_t i = 0; i < stream.superIndex.size(); ++i) {
                const Stream::SuperEntry& entry = stream.superIndex[i];
                const std::uint64_t at = stream.superIndexAt + 16 * i;
                const std::string which = "super index entry " + std::to_string(i) + " of stream " + std::to_string(s);
                const auto it = std::lower_bound(mStdIndexes.begin(), mStdIndexes.end(), entry.offset,
                                                 [](const StdIndex& inIndex, std::uint64_t inValue) { return inIndex.header < inValue; });
                if (it == mStdIndexes.end() || it->header != entry.offset || std::uint64_t(entry.size) != it->size + 8ull)
                    return Fault(at, which + " names no standard index of " + std::to_string(entry.size) + " bytes at " +
                                         std::to_string(entry.offset));
                if (StreamNumber(it->chunkId) != static_cast<int>(s))
                    return Fault(at, which + " names the standard index at " + std::to_string(entry.offset) + ", which indexes \"" +
                                         Text4(it->chunkId) + "\" chunks");
                if (it->named)
                    return Fault(at, which + " names the standard index at " + std::to_string(entry.offset) +
                                         " that an earlier entry names");
                it->named = true;
                if (it->duration != entry.duration)
                    return Fault(at + 12, which + " dwDuration " + std::to_string(entry.duration) + ", its index holds " +
                                              std::to_string(it->duration));
            }
        }
        // The legacy index: offsets from the file's start, or from the "movi" list type as other writers
        // store them; the first entry tells which.
        if (mIdx1 != 0) {
            const std::uint32_t entries = mIdx1Size / 16;
            std::uint64_t base = 0;
            for (std::uint32_t i = 0; i < entries; ++i) {
                const std::uint64_t at = mIdx1 + 8 + 16ull * i;
                const unsigned char* e = mFile.At(at, 16);
                if (e == nullptr) return Fault(at, "an \"idx1\" entry past the end of the file");
                const std::uint32_t id = Load32(e);
                if (Text4(e).compare(2, 2, "ix") == 0 || StreamNumber(id) < 0) continue;  // "rec " lists and the like
                if (i == 0 && !Lands(Load32(e + 8), id, Load32(e + 12))) base = mFirstMovi;
                if (!Lands(base + Load32(e + 8), id, Load32(e + 12)))
                    return Fault(at, "\"idx1\" entry " + std::to_string(i) + " names no \"" + Text4(e) + "\" chunk of " +
                                         std::to_string(Load32(e + 12)) + " bytes");
            }
        }
        return true;
    }

    // A reader's way through a file whose walk found damage behind its header region: the header was
    // read whole up to the first "movi" list, every stream has a super index, and every entry of the
    // standard indexes they name locates a chunk of its stream with the stated size inside the file.
    bool PlayableByIndexes() {
        if (mFirstMovi == 0 || mFaultAt < mFirstMovi || mStreams.empty()) return false;
        for (std::size_t s = 0; s < mStreams.size(); ++s) {
            if (mStreams[s].superIndex.empty()) return false;
            for (const Stream::SuperEntry& entry : mStreams[s].superIndex) {
                const unsigned char* h = mFile.At(entry.offset, 32);
                if (h == nullptr || Load16(h + 8) != 2 || h[11] != 1 || StreamNumber(Load32(h + 16)) != static_cast<int>(s))
                    return false;
                const std::uint32_t entries = Load32(h + 12);
                const std::uint32_t chunkId = Load32(h + 16);
                const std::uint64_t base = Load64(h + 20);
                if (24 + 8ull * entries > Load32(h + 4)) return false;
                for (std::uint32_t i = 0; i < entries; ++i) {
                    const unsigned char* e = mFile.At(entry.offset + 32 + 8ull * i, 8);
                    if (e == nullptr) return false;
                    const std::uint64_t data = base + Load32(e);
                    const std::uint32_t size = Load32(e + 4) & 0x7FFFFFFFu;
                    const unsigned char* chunk = data >= 8 ? mFile.At(data - 8, 8) : nullptr;
                    if (chunk == nullptr || Load32(chunk) != chunkId || Load32(chunk + 4) != size ||
                        size > mFile.Length() - data)
                        return false;
                }
            }
        }
        return true;
    }

    // The first video stream's frames and the first audio stream's sample frames, as far as the walk got.
    void Tally() {
        bool video = false, audio = false;
        for (const Stream& stream : mStreams) {
            if (stream.type == "vids" && !video) {
                video = true;
                mReport.videoFrames = stream.chunks;
            }
            if (stream.type == "auds" && !audio) {
                audio = true;
                mReport.audioBytes = stream.bytes;
                mReport.audioSamples = stream.audio.blockAlign != 0 ? stream.bytes / stream.audio.blockAlign : 0;
            }
        }
    }

    bool Counts() {
        Tally();
        mReport.hasStdIndexes = !mStdIndexes.empty();
        mReport.hasIdx1 = mIdx1 != 0;
        const Stream* video = nullptr;
        for (std::size_t s = 0; s < mStreams.size(); ++s) {
            const Stream& stream = mStreams[s];
            const std::string which = "stream " + std::to_string(s) + " header dwLength " + std::to_string(stream.length);
            if (stream.type == "vids" && video == nullptr) video = &stream;
            if (stream.type == "vids" && stream.length != stream.chunks)
                return Fault(0, which + ", the file holds " + std::to_string(stream.chunks) + " frames");
            // Compressed audio's dwLength counts what its writer chose (blocks, bytes); readers go by the data.
            if (stream.type != "auds" || !stream.audio.wholeSamples || stream.sampleSize == 0 || stream.audio.blockAlign == 0)
                continue;
            const std::uint64_t held = stream.bytes / stream.audio.blockAlign;
            // Some writers count one sample frame less; readers go by the data.
            if (held != 0 && stream.length == held - 1)
                mReport.remarks.push_back(which + " is one short of the " + std::to_string(held) +
                                          " sample frames the file holds");
            else if (stream.length != held)
                return Fault(0, which + ", the file holds " + std::to_string(held) + " sample frames");
        }
        // The main header counts the frames of the whole file, or, as other writers of several segments
        // leave it, those of the first segment; "dmlh" counts them all, or fewer as some writers leave it.
        if (video != nullptr && mAvihAt != 0 && mAvihFrames != video->chunks) {
            if (mReport.segments > 1 && mAvihFrames == video->firstSegmentChunks)
                mReport.remarks.push_back("\"avih\" dwTotalFrames " + std::to_string(mAvihFrames) +
                                          " counts the first segment's frames only, of " + std::to_string(video->chunks));
            else
                return Fault(mAvihAt, "\"avih\" dwTotalFrames " + std::to_string(mAvihFrames) + ", the file holds " +
                                          std::to_string(video->chunks) + " frames" +
                                          (mReport.segments > 1 ? " (" + std::to_string(video->firstSegmentChunks) +
                                                                      " in its first segment)"
                                                                : std::string()));
        }
        if (mHasDmlh && mDmlhFrames < mReport.videoFrames)
            mReport.remarks.push_back("\"dmlh\" dwTotalFrames " + std::to_string(mDmlhFrames) + " counts fewer than the " +
                                      std::to_string(mReport.videoFrames) + " frames the file holds");
        else if (mHasDmlh && mDmlhFrames != mReport.videoFrames)
            return Fault(mDmlhAt, "\"dmlh\" dwTotalFrames " + std::to_string(mDmlhFrames) + ", the file holds " +
                                      std::to_string(mReport.videoFrames) + " frames");
        return true;
    }

    File& mFile;
    FileReport& mReport;
    std::vector<Stream> mStreams;
    std::vector<Chunk> mAll;  // every stream chunk, in file order
    std::uint64_t mFaultAt = 0;
    std::vector<StdIndex> mStdIndexes;  // in file order
    bool mCutFile = false;  // the last RIFF segment's size runs past the end of the file
    std::uint64_t mFirstMovi = 0;  // the first "movi" list type
    std::uint64_t mIdx1 = 0;
    std::uint32_t mIdx1Size = 0;
    std::uint32_t mAvihFrames = 0;
    std::uint64_t mAvihAt = 0;
    bool mHasDmlh = false;
    bool mHasInfo = false;
    std::uint32_t mDmlhFrames = 0;
    std::uint64_t mDmlhAt = 0;
};

}  // namespace

FileReport CheckSource(ReadSource& ioSource) {
    FileReport report;
    File file(ioSource);
    Checker(file, report).Run();
    return report;
}

}  // namespace AVIWriter
