// Second opinions on written files from the ffprobe/ffmpeg command-line readers, plus an MD5 of our own.
#pragma once

#include <cstddef>
#include <cstdint>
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

// Lower-case hex MD5 of the bytes.
std::string Md5Hex(const void* data, size_t size);
// Lower-case hex MD5 of the bytes.
std::string Md5Hex(const std::vector<uint8_t>& bytes);

}  // namespace realreaders
