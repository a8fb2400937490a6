// Second opinions on written files from the ffprobe/ffmpeg command-line readers, plus an MD5 of our own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace realreaders {

// Exit status and captured output of one command.
struct CommandResult {
  int exitCode = -1;  // -1 when the command could not be started or was killed
  std::string out;
  std::string err;
};

// The text as one single-quoted shell word, safe for any bytes but NUL.
std::string ShellQuote(const std::string& text);

// Runs argv (each element quoted) through the shell and collects stdout and stderr.
CommandResult Run(const std::vector<std::string>& argv);

// Runs a shell command line; hands stdout to onOut piece by piece instead of collecting it.
CommandResult RunStreaming(const std::string& commandLine, const std::function<void(const char*, size_t)>& onOut);

// Incremental MD5 (RFC 1321), for data that does not fit in memory at once.
class Md5 {
 public:
  Md5();
  void Add(const void* data, size_t size);
  std::string Hex();  // finishes; the object is then spent

 private:
  uint32_t h_[4];
  uint8_t block_[64];
  size_t used_ = 0;
  uint64_t total_ = 0;
};

// True when both ffprobe and ffmpeg run on this machine; checked once.
bool Available();

// One stream as ffprobe reports it; -1 (or an empty string) where ffprobe says N/A or nothing.
struct ProbeStream {
  int index = -1;
  std::string codecType;       // "video", "audio"
  std::string codecName;
  std::string codecTagString;  // e.g. "MJPG" or "[1][0][0][0]"
  int width = -1;
  int height = -1;
  std::string rFrameRate;    // "25/1"
  std::string avgFrameRate;  // "25/1"
  int sampleRate = -1;
  int channels = -1;
  std::string sampleFmt;  // "s16", "flt", ...
  int bitsPerSample = -1;
  int bitsPerRawSample = -1;
  int64_t nbFrames = -1;       // from the container's headers
  int64_t nbReadPackets = -1;  // packets actually demuxed
  double duration = -1;
  std::string sampleAspectRatio;  // "16:15"; what ffprobe says without a stated one ("0:1", "1:1" or empty)
  std::map<std::string, std::string> raw;  // every key of the stream, unquoted
};

// What ffprobe says about a file.
struct ProbeResult {
  bool ok = false;    // ffprobe ran, exited 0 and named a format
  std::string error;  // ffprobe's stderr (or why it did not run)
  std::string formatName;
  double duration = -1;
  std::vector<ProbeStream> streams;
  std::map<std::string, std::string> formatRaw;
  std::map<std::string, std::string> tags;  // the container's tags (format_tags) by ffprobe's names
};

// Runs ffprobe with -count_packets over every stream and the container.
ProbeResult ProbeStreams(const std::string& path);

// One packet line of ffmpeg's framemd5 output.
struct PacketHash {
  int stream = -1;
  int64_t dts = 0;
  int64_t pts = 0;
  int64_t duration = 0;
  int64_t size = 0;
  std::string md5;
};

// The packets of a stream copy in demux order.
struct FrameMd5Result {
  bool ok = false;
  std::string error;
  std::vector<PacketHash> packets;
};

// Runs `ffmpeg -v error -i FILE -map 0 -c copy -f framemd5 -`.
FrameMd5Result FrameMd5(const std::string& path);

// MD5 of the decoded audio: `ffmpeg -v error -i FILE -map 0:a EXTRA... -f md5 -`; empty on failure.
// extraArgs picks the output sample format, e.g. {"-c:a", "pcm_s16le"}.
std::string AudioMd5(const std::string& path, const std::vector<std::string>& extraArgs = {},
                     std::string* error = nullptr);

// ------------------------------------------------------------------------------------ GStreamer

// True when gst-launch-1.0 runs and has avidemux and wavparse; checked once.
bool GstAvailable();

// What one source pad of a GStreamer demuxer hands on, read twice through gst-launch-1.0: once for
// the size of every buffer, once for the bytes, which are split at those sizes.
struct GstPadResult {
  bool ok = false;
  std::string error;                      // why it failed, with what gst-launch-1.0 printed
  std::vector<std::string> warnings;      // the demuxer's warnings and any element's errors, as logged
  std::vector<int64_t> sizes;             // every buffer's size, in order
  std::vector<std::string> md5s;          // every buffer's MD5, in order
  std::string md5;                        // MD5 of all the bytes
  uint64_t bytes = 0;
};

// `filesrc location=PATH ! DEMUXER ! ...` on the pad named by padSpec: "avidemux name=d d.video_0",
// "avidemux name=d d.audio_0" or "wavparse". The demuxer pulls what it needs from the file, as players
// do; with push set the file is pushed to it from its start instead, as from a pipe.
GstPadResult GstDemux(const std::string& path, const std::string& padSpec, bool push = false);

// The caps and tags a GStreamer demuxer hands on: `filesrc location=PATH ! DEMUX ! fakesink`, with
// DEMUX as in GstDemux ("avidemux name=d d.video_0", "wavparse").
struct GstStreamInfo {
  bool ok = false;
  std::string error;
  std::string pixelAspectRatio;              // "16/15" from the caps; empty when they state none
  std::map<std::string, std::string> tags;   // by GStreamer's tag names: "title", "comment", "encoder" ...
};
GstStreamInfo GstCapsAndTags(const std::string& path, const std::string& padSpec);

// ---------------------------------------------------------------------------------------------- MediaInfo

// True when the mediainfo command runs on this machine; checked once.
bool MediaInfoAvailable();
// `mediainfo --Inform=INFORM PATH`, its output without the line end ("Video;%PixelAspectRatio%").
std::string MediaInfo(const std::string& path, const std::string& inform);

// Lower-case hex MD5 of the bytes.
std::string Md5Hex(const void* data, size_t size);
// Lower-case hex MD5 of the bytes.
std::string Md5Hex(const std::vector<uint8_t>& bytes);

}  // namespace realreaders
