// Runs ffprobe/ffmpeg through the shell and parses their plain-text output; MD5 per RFC 1321.
#include "support/RealReaders.h"

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace realreaders {

// Inside single quotes a POSIX shell expands nothing, so blanks, dollar signs and wildcards pass
// through as they are. An empty text becomes '' and still counts as an argument of its own.
std::string ShellQuote(const std::string& text) {
  std::string q = "'";
  for (char c : text) {
    // A single quote can't be escaped inside single quotes. The word is closed, an escaped quote
    // is added and the word is opened again, so it's becomes 'it'\''s'.
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  q += "'";
  return q;
}

// The programs of this file are all started here, directly or by way of Run. exitCode keeps its
// initial -1 unless the shell exits normally, so callers test it first and take err as the
// explanation. r.out stays empty because stdout goes to onOut alone.
CommandResult RunStreaming(const std::string& commandLine, const std::function<void(const char*, size_t)>& onOut) {
  CommandResult r;
#if defined(_WIN32)
  // The readers are Linux programs started through a POSIX shell; the Linux leg runs them instead.
  (void)commandLine;
  (void)onOut;
  // exitCode is still -1 here, so the checks for installed programs come out false on Windows.
  r.err = "the real readers are run by the Linux tests only";
  return r;
#else
  // stderr goes to a private temp file so that it never mixes into stdout.
  char errPath[] = "/tmp/realreaders-err-XXXXXX";
  // mkstemp writes the unique name over the X characters, so errPath is a usable path only from
  // here on. The descriptor isn't needed, as the shell opens the file again by name.
  const int errFd = ::mkstemp(errPath);
  if (errFd < 0) {
    r.err = "mkstemp failed";
    return r;
  }
  ::close(errFd);
  // A group, so that redirections inside the command line stay its own.
  const std::string cmd = "{ " + commandLine + "; } </dev/null 2>" + ShellQuote(errPath);
  // The pipe carries stdout only. With stdin tied to /dev/null, a program that asks for input sees
  // its end at once instead of blocking the caller.
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p) {
    std::array<char, 65536> buf;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) onOut(buf.data(), n);
    // pclose waits for the shell to end, which is why the error file is read only afterwards.
    const int status = ::pclose(p);
    // A shell killed by a signal has no exit status and leaves -1. When only the program under it
    // is killed, the shell itself exits normally with a code above 128.
    if (status != -1 && WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  } else {
    r.err = "popen failed";
  }
  std::ifstream e(errPath, std::ios::binary);
  std::ostringstream es;
  es << e.rdbuf();
  // Appended, not assigned, so that "popen failed" is kept.
  r.err += es.str();
  ::unlink(errPath);
  return r;
#endif
}

// Quoting each element makes the shell split the line back into exactly argv: {"ffprobe",
// "-version"} becomes 'ffprobe' '-version'. argv needs at least the program's name, since a group
// without a command is a shell syntax error.
CommandResult Run(const std::vector<std::string>& argv) {
  std::string cmd;
  for (const std::string& a : argv) cmd += ShellQuote(a) + " ";
  std::string out;
  // The callback refers to the local out, which is moved only after RunStreaming has returned.
  CommandResult r = RunStreaming(cmd, [&out](const char* data, size_t size) { out.append(data, size); });
  r.out = std::move(out);
  return r;
}

bool Available() {
  // A static local is initialised on the first call only, so later calls start no process. ffmpeg
  // isn't tried when ffprobe has failed.
  static const bool available = Run({"ffprobe", "-version"}).exitCode == 0 && Run({"ffmpeg", "-version"}).exitCode == 0;
  return available;
}

namespace {

// A value of ffprobe's flat output: quotes removed, backslash escapes undone.
std::string Unquote(const std::string& v) {
  // Values without quotes, such as plain numbers, are returned unchanged.
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return v;
  std::string s;
  for (size_t i = 1; i + 1 < v.size(); ++i) {
    // The backslash is skipped and the character behind it is taken as it stands, so "a\"b" gives
    // a"b. The bound keeps the closing quote from being taken for an escaped character.
    if (v[i] == '\\' && i + 2 < v.size()) ++i;
    s += v[i];
  }
  return s;
}

// A missing key, an empty text and a text that isn't a number to its last character, such as N/A,
// all come back as -1.
int64_t ToInt(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end() || it->second.empty()) return -1;
  char* end = nullptr;
  const long long v = std::strtoll(it->second.c_str(), &end, 10);
  // strtoll stops at the first character it can't use. For 25/1 that is the slash, so the result
  // is -1 and not 25.
  return (end && *end == '\0') ? v : -1;
}

// Follows the same rule as ToInt, with strtod for values that have a fraction.
double ToDouble(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end() || it->second.empty()) return -1;
  char* end = nullptr;
  const double v = std::strtod(it->second.c_str(), &end);
  return (end && *end == '\0') ? v : -1;
}

std::string ToStr(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return (it == m.end() || it->second == "N/A") ? std::string() : it->second;
}

}  // namespace

// Sorts the key=value lines of one ffprobe run into a map per stream, the tags and the other
// format keys, and fills the typed fields from those maps only afterwards. The order of the lines
// therefore doesn't matter. On failure it returns early with ok false and no streams.
ProbeResult ProbeStreams(const std::string& path) {
  ProbeResult res;
  // -count_packets makes ffprobe read through the file, so the running time grows with the file's
  // size. The flat writer puts each value on a line of its own with its full key.
  CommandResult cr = Run({"ffprobe", "-v", "error", "-count_packets", "-show_entries",
                          "format=format_name,duration:stream=index,codec_type,codec_name,codec_tag_string,width,"
                          "height,r_frame_rate,avg_frame_rate,sample_rate,channels,sample_fmt,bits_per_sample,"
                          "bits_per_raw_sample,nb_frames,nb_read_packets,duration,sample_aspect_ratio:format_tags",
                          "-of", "flat", path});
  res.error = cr.err;
  if (cr.exitCode != 0) {
    if (res.error.empty()) res.error = "ffprobe exited with " + std::to_string(cr.exitCode);
    return res;
  }
  // Ordered by stream index, so res.streams comes out in ascending order however the lines arrive.
  std::map<int, std::map<std::string, std::string>> streams;
  std::istringstream in(cr.out);
  std::string line;
  while (std::getline(in, line)) {
    // Only the first equals sign splits the line, since a value may hold more of them:
    // format.tags.title="a=b" keeps a=b.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = Unquote(line.substr(eq + 1));
    static const std::string kStream = "streams.stream.";
    static const std::string kFormat = "format.";
    if (key.compare(0, kStream.size(), kStream) == 0) {
      const size_t dot = key.find('.', kStream.size());
      if (dot == std::string::npos) continue;
      // In streams.stream.0.width the index 0 stands between the prefix and the next dot, and the
      // rest, width, becomes the key.
      const int idx = std::atoi(key.substr(kStream.size(), dot - kStream.size()).c_str());
      streams[idx][key.substr(dot + 1)] = value;
    } else if (key.compare(0, kFormat.size() + 5, kFormat + "tags.") == 0) {
      // This branch has to come before the plain format one, whose shorter prefix matches tag keys
      // too. The 5 is the length of "tags.".
      res.tags[key.substr(kFormat.size() + 5)] = value;
    } else if (key.compare(0, kFormat.size(), kFormat) == 0) {
      res.formatRaw[key.substr(kFormat.size())] = value;
    }
  }
  for (auto& [idx, m] : streams) {
    ProbeStream s;
    s.index = idx;
    s.codecType = ToStr(m, "codec_type");
    s.codecName = ToStr(m, "codec_name");
    s.codecTagString = ToStr(m, "codec_tag_string");
    s.width = static_cast<int>(ToInt(m, "width"));
    s.height = static_cast<int>(ToInt(m, "height"));
    s.rFrameRate = ToStr(m, "r_frame_rate");
    s.avgFrameRate = ToStr(m, "avg_frame_rate");
    s.sampleRate = static_cast<int>(ToInt(m, "sample_rate"));
    s.channels = static_cast<int>(ToInt(m, "channels"));
    s.sampleFmt = ToStr(m, "sample_fmt");
    s.bitsPerSample = static_cast<int>(ToInt(m, "bits_per_sample"));
    s.bitsPerRawSample = static_cast<int>(ToInt(m, "bits_per_raw_sample"));
    s.nbFrames = ToInt(m, "nb_frames");
    s.nbReadPackets = ToInt(m, "nb_read_packets");
    s.duration = ToDouble(m, "duration");
    s.sampleAspectRatio = ToStr(m, "sample_aspect_ratio");
    // m is given away here, so the typed fields have to be read before this line.
    s.raw = std::move(m);
    res.streams.push_back(std::move(s));
  }
  res.formatName = ToStr(res.formatRaw, "format_name");
  res.duration = ToDouble(res.formatRaw, "duration");
  // An exit status of 0 isn't enough: output without a format name leaves ok false.
  res.ok = !res.formatName.empty();
  return res;
}

// With -c copy nothing is decoded, so each hash covers a packet's stored bytes. -map 0 takes the
// streams of the input instead of ffmpeg's default choice.
FrameMd5Result FrameMd5(const std::string& path) {
  FrameMd5Result res;
  CommandResult cr = Run({"ffmpeg", "-v", "error", "-i", path, "-map", "0", "-c", "copy", "-f", "framemd5", "-"});
  res.error = cr.err;
  if (cr.exitCode != 0) {
    if (res.error.empty()) res.error = "ffmpeg exited with " + std::to_string(cr.exitCode);
    return res;
  }
  std::istringstream in(cr.out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // stream, dts, pts, duration, size, hash
    std::vector<std::string> f;
    std::istringstream ls(line);
    std::string field;
    while (std::getline(ls, field, ',')) {
      // The columns are padded with blanks for alignment. They are cut here so that the hash in
      // the last column compares equal to plain hex.
      const size_t b = field.find_first_not_of(' ');
      f.push_back(b == std::string::npos ? std::string() : field.substr(b));
    }
    // Lines with another number of fields are passed over without an error.
    if (f.size() != 6) continue;
    PacketHash p;
    p.stream = std::atoi(f[0].c_str());
    p.dts = std::strtoll(f[1].c_str(), nullptr, 10);
    p.pts = std::strtoll(f[2].c_str(), nullptr, 10);
    p.duration = std::strtoll(f[3].c_str(), nullptr, 10);
    p.size = std::strtoll(f[4].c_str(), nullptr, 10);
    p.md5 = f[5];
    res.packets.push_back(p);
  }
  res.ok = true;
  return res;
}

// extraArgs stand behind the input and before the output, where ffmpeg reads them as output
// options. The error text is handed over on success too, as ffmpeg may complain and still exit
// with 0.
std::string AudioMd5(const std::string& path, const std::vector<std::string>& extraArgs, std::string* error) {
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-i", path, "-map", "0:a"};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  argv.insert(argv.end(), {"-f", "md5", "-"});
  CommandResult cr = Run(argv);
  if (error) *error = cr.err;
  const size_t at = cr.out.find("MD5=");
  if (cr.exitCode != 0 || at == std::string::npos) return {};
  // The four characters of "MD5=" are skipped, and the line end is cut below.
  std::string h = cr.out.substr(at + 4);
  while (!h.empty() && (h.back() == '\n' || h.back() == '\r')) h.pop_back();
  return h;
}

// ---------------------------------------------------------------------------------------------- GStreamer

bool GstAvailable() {
  static const bool available = Run({"gst-launch-1.0", "--version"}).exitCode == 0 &&
                                Run({"gst-inspect-1.0", "--exists", "avidemux"}).exitCode == 0 &&
                                Run({"gst-inspect-1.0", "--exists", "wavparse"}).exitCode == 0;
  return available;
}

// padSpec goes into the pipeline unquoted because the shell must split it into arguments, while
// the path is quoted. Run quotes the whole line once more for sh -c, and the outer shell takes
// that layer off again.
GstStreamInfo GstCapsAndTags(const std::string& path, const std::string& padSpec) {
  GstStreamInfo res;
  // -v prints the caps each pad settles on, -t the tags that reach the sink.
  const CommandResult run = Run({"sh", "-c", "gst-launch-1.0 -v -t filesrc location=" + ShellQuote(path) + " ! " +
                                                 padSpec + " ! fakesink"});
  if (run.exitCode != 0) {
    res.error = "gst-launch-1.0 exited with " + std::to_string(run.exitCode) + ": " + run.out + run.err;
    return res;
  }
  res.ok = true;
  std::istringstream in(run.out);
  std::string line;
  bool inTags = false;
  while (std::getline(in, line)) {
    static const std::string kPar = "pixel-aspect-ratio=(fraction)";
    const size_t par = line.find(kPar);
    // With -v other elements print their caps too, so only the sink's lines count. A later match
    // overwrites an earlier one.
    if (par != std::string::npos && line.find("GstFakeSink") != std::string::npos) {
      const size_t from = par + kPar.size();
      // For "(fraction)16/15, framerate=..." this takes 16/15. Without a comma or blank behind it
      // the length becomes huge and substr stops at the line's end.
      res.pixelAspectRatio = line.substr(from, line.find_first_of(", ", from) - from);
    }
    if (line.rfind("FOUND TAG", 0) == 0) {
      inTags = true;
      continue;
    }
    // Tag lines are "name: value", the name lower case and right-aligned; anything else ends the list.
    const size_t colon = line.find(": ");
    const size_t start = line.find_first_not_of(' ');
    // The first two tests also protect the iterators: all_of runs only when start and colon are
    // real positions in the right order.
    const bool tagLine = colon != std::string::npos && start < colon &&
                         std::all_of(line.begin() + static_cast<std::ptrdiff_t>(start),
                                     line.begin() + static_cast<std::ptrdiff_t>(colon),
                                     [](char c) { return (c >= 'a' && c <= 'z') || c == ' ' || c == '-'; });
    if (inTags && tagLine) res.tags[line.substr(start, colon - start)] = line.substr(colon + 2);
    else inTags = false;
  }
  return res;
}

bool MediaInfoAvailable() {
  static const bool available = Run({"mediainfo", "--Version"}).exitCode == 0;
  return available;
}

// The exit code isn't looked at. After a failed run the result is whatever reached stdout, less
// its line ends.
std::string MediaInfo(const std::string& path, const std::string& inform) {
  std::string out = Run({"mediainfo", "--Inform=" + inform, path}).out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Runs the same pipeline twice. The pieces that RunStreaming hands on know nothing of buffer
// borders, so the sizes from the first run decide where one buffer's MD5 ends and the next begins.
// ok is set only when both runs agree.
GstPadResult GstDemux(const std::string& path, const std::string& padSpec, bool push) {
  GstPadResult res;
  // fdsrc reads descriptor 4, which the redirection in input opens on the file, because
  // RunStreaming has tied descriptor 0 to /dev/null.
  const std::string source = push ? "gst-launch-1.0 -v fdsrc fd=4 ! " + padSpec
                                  : "gst-launch-1.0 -v filesrc location=" + ShellQuote(path) + " ! " + padSpec;
  const std::string input = push ? " 4<" + ShellQuote(path) : "";
  // First the sizes: identity reports every buffer it passes on ("(N bytes, dts: ...").
  // Errors of every element, and the warnings of the demuxers and their RIFF library, go to stderr.
  const CommandResult sizes = Run({"sh", "-c", "GST_DEBUG=1,avidemux:2,wavparse:2,riff:2 GST_DEBUG_NO_COLOR=1 " + source +
                                                   " ! identity silent=false ! fakesink" + input});
  if (sizes.exitCode != 0) {
    res.error = "gst-launch-1.0 exited with " + std::to_string(sizes.exitCode) + ": " + sizes.out + sizes.err;
    return res;
  }
  std::istringstream lines(sizes.out);
  std::string line;
  while (std::getline(lines, line)) {
    static const std::string kChain = "last-message = chain";
    if (line.find(kChain) == std::string::npos) continue;
    const size_t bytes = line.find(" bytes,");
    // The size stands between the last opening bracket and " bytes,": "(4096 bytes, dts" gives
    // 4096. If bytes is npos the whole line is searched, and the next test drops it.
    const size_t open = line.rfind('(', bytes);
    if (bytes == std::string::npos || open == std::string::npos) continue;
    res.sizes.push_back(std::strtoll(line.c_str() + open + 1, nullptr, 10));
  }
  std::istringstream log(sizes.err);
  while (std::getline(log, line)) {
    if (line.find(" WARN ") != std::string::npos || line.find(" ERROR ") != std::string::npos)
      res.warnings.push_back(line);
  }
  // Then the bytes, from fdsink on stdout; gst-launch's own messages go to stderr.
  Md5 all;
  Md5 packet;
  // index is the buffer being filled and left the number of bytes it still lacks.
  size_t index = 0;
  int64_t left = res.sizes.empty() ? 0 : res.sizes[0];
  const auto closeFinished = [&] {  // empty buffers pass as MD5s of nothing
    // A loop, because several empty buffers may follow each other. After the last buffer left
    // stays 0 and index equals the number of sizes, which ends it.
    while (left == 0 && index < res.sizes.size()) {
      res.md5s.push_back(packet.Hex());
      packet = Md5();
      if (++index < res.sizes.size()) left = res.sizes[index];
    }
  };
  // Needed before any data: with sizes 0 and 5, no byte would ever arrive to close the first
  // buffer.
  closeFinished();
  bool overrun = false;
  // Descriptor 3 must take over the pipe before descriptor 1 is turned to stderr. In the other
  // order the pipe would be lost.
  const CommandResult data =
      RunStreaming("exec 3>&1 1>&2; " + source + " ! fdsink fd=3" + input, [&](const char* bytes, size_t size) {
        all.Add(bytes, size);
        res.bytes += size;
        while (size > 0) {
          if (index >= res.sizes.size()) {
            overrun = true;
            return;
          }
          // A piece may span buffers: with 4 bytes left and 10 at hand, 4 finish this buffer and
          // the loop goes on with 6 for the next.
          const size_t take = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(size)));
          packet.Add(bytes, take);
          bytes += take;
          size -= take;
          left -= static_cast<int64_t>(take);
          closeFinished();
        }
      });
  res.md5 = all.Hex();
  // Surplus bytes set overrun, and missing ones leave fewer MD5s than sizes, so both kinds of
  // mismatch are caught.
  if (data.exitCode != 0 || overrun || res.md5s.size() != res.sizes.size()) {
    res.error = "the second reading (exit " + std::to_string(data.exitCode) + ") gave " + std::to_string(res.bytes) +
                " bytes, not the buffers of the first: " + data.err;
    return res;
  }
  res.ok = true;
  return res;
}

// ---------------------------------------------------------------------------------------------- MD5

namespace {

constexpr uint32_t kK[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// c must lie between 1 and 31, since a shift by 32 is undefined. kShift holds values from 4 to 23.
uint32_t Rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

void Md5Block(uint32_t h[4], const uint8_t* p) {
  uint32_t m[16];
  // The words are put together byte by byte, lowest first, so the digest doesn't depend on the
  // machine's byte order.
  for (int i = 0; i < 16; ++i)
    m[i] = p[4 * i] | (p[4 * i + 1] << 8) | (p[4 * i + 2] << 16) | (static_cast<uint32_t>(p[4 * i + 3]) << 24);
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      // Each group of 16 steps visits the words in another order: here i = 16 takes word 1 and i =
      // 17 word 6.
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    // d is overwritten next but must become the new a, and the old a is still needed to compute b.
    const uint32_t t = d;
    d = c;
    c = b;
    b = b + Rotl(a + f + kK[i] + m[g], kShift[i]);
    a = t;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
}

}  // namespace

Md5::Md5() : h_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476} {}

// Between calls block_ holds used_ bytes, always fewer than 64. That makes the digest independent
// of how the data is cut into calls.
void Md5::Add(const void* data, size_t size) {
  if (size == 0) return;  // data may then be null, which memcpy must not see
  const auto* p = static_cast<const uint8_t*>(data);
  total_ += size;
  if (used_ != 0) {
    const size_t take = std::min(size, sizeof block_ - used_);
    std::memcpy(block_ + used_, p, take);
    used_ += take;
    p += take;
    size -= take;
    if (used_ < sizeof block_) return;
    Md5Block(h_, block_);
    used_ = 0;
  }
  // Whole blocks are hashed straight from the caller's memory, and only the rest is copied.
  for (; size >= 64; p += 64, size -= 64) Md5Block(h_, p);
  if (size != 0) std::memcpy(block_, p, size);
  used_ = size;
}

std::string Md5::Hex() {
  // The tail: the rest, a 1 bit, zeros, then the bit length, in one or two blocks.
  uint8_t tail[128] = {};
  std::memcpy(tail, block_, used_);
  tail[used_] = 0x80;
  // The 0x80 byte and 8 length bytes must fit behind the rest: 55 + 1 + 8 = 64 fills one block
  // exactly, while 56 needs a second.
  const size_t tailLen = used_ < 56 ? 64 : 128;
  const uint64_t bits = total_ * 8;
  for (int i = 0; i < 8; ++i) tail[tailLen - 8 + i] = static_cast<uint8_t>(bits >> (8 * i));
  for (size_t off = 0; off < tailLen; off += 64) Md5Block(h_, tail + off);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint32_t w : h_)
    for (int i = 0; i < 4; ++i) {
      // Each word is printed lowest byte first, so 0x67452301 would read 01234567.
      const auto byte = static_cast<uint8_t>(w >> (8 * i));
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  return out;
}

std::string Md5Hex(const void* data, size_t size) {
  Md5 md5;
  md5.Add(data, size);
  return md5.Hex();
}

std::string Md5Hex(const std::vector<uint8_t>& bytes) { return Md5Hex(bytes.data(), bytes.size()); }

}  // namespace realreaders
