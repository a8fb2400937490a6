// Writes a one-frame file through the installed library, as a host would.
#include <AVIWriter.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Exits with 2 on a wrong argument count and 1 when any writer call fails, so a script can tell
// misuse from a library failure.
int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const unsigned alignment = 4096;
    AVIWriter::AVIWriter writer;
    const int status = writer.Init(quillon::FromUTF8(argv[1]), false, 0, 0, 0, AVIWriter::AVIWriter::kAudioSampleInteger,
                                   true, 0x32595559 /* YUY2 */, 25, 1, Kiln::ParamDimension<Kiln::CSize>(16, 16),
                                   0.0f, alignment, 0, false);
    if (status < 0) return 1;
    // The size must be a multiple of the alignment. The frame fills 512 of the 4096 bytes, and
    // WriteVideo is given both lengths.
    void* frame = std::aligned_alloc(alignment, alignment);
    std::memset(frame, 0x80, 16 * 16 * 2);
    const int wrote = writer.WriteVideo(static_cast<const unsigned char*>(frame), 16 * 16 * 2, alignment);
    std::free(frame);
    const int closed = writer.Close();
    std::printf("init %d write %d close %d\n", status, wrote, closed);
    return wrote == 0 && closed >= 0 ? 0 : 1;
}
