// Writes a one-frame file through the installed library, as a host would.
#include <AVIWriter.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    // The volume's smallest alignment, but at least the page the frame below is allocated in.
    const unsigned smallest = AVIWriter::AVIWriter::SmallestAlignment(argv[1]);
    if (smallest == 0) return 1;
    const unsigned alignment = smallest < 4096 ? 4096 : smallest;
    AVIWriter::AVIWriter writer;
    const int status = writer.Init(quillon::FromUTF8(argv[1]), false, 0, 0, 0, AVIWriter::AVIWriter::kAudioSampleInteger,
                                   true, 0x32595559 /* YUY2 */, 25, 1, Kiln::ParamDimension<Kiln::CSize>(16, 16),
                                   0.0f, alignment, 0, false);
    if (status < 0) {
        std::printf("init refused: %s\n", writer.LastErrorText());
        return 1;
    }
    const unsigned bufferBytes = AVIWriter::AVIWriter::FrameBufferBytes(16 * 16 * 2, alignment);
    void* frame = std::aligned_alloc(alignment, bufferBytes);
    std::memset(frame, 0x80, 16 * 16 * 2);
    const int wrote = writer.WriteVideo(static_cast<const unsigned char*>(frame), 16 * 16 * 2, bufferBytes);
    std::free(frame);
    const int closed = writer.Close();
    std::printf("init %d write %d close %d (%s)\n", status, wrote, closed, writer.LastErrorText());
    return wrote == 0 && closed >= 0 ? 0 : 1;
}
