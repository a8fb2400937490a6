// aviwrite: the command line of the writer. `demo` writes a test recording, `mux` writes ready-made
// frames and a WAV file, both through the shared library, past the file cache; `repair` completes a
// recording cut short before Close.
#include <CLI/CLI.hpp>

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>
#include <cstdio>
#include <exception>
#include <string>

#include "Commands.h"
#include "Numbers.h"
#include "Recording.h"

namespace {

// Shared by demo and mux. CLI11 keeps references to the fields and fills them during parse, so
// outOptions must outlive it. The defaults shown in the help are the values the fields hold when
// this runs.
void AddCommonOptions(CLI::App& ioCommand, aviwrite::CommonOptions& outOptions) {
    ioCommand
        .add_option("--alignment", outOptions.alignment,
                    "Write unit in bytes: a power of two of at least 512 and a multiple of the volume's block size")
        ->capture_default_str();
    ioCommand.add_option("--chunk-seconds", outOptions.chunkSeconds, "Seconds of audio per audio chunk")
        ->capture_default_str();
    ioCommand
        .add_option("--sync-every", outOptions.syncEvery,
                    "Flush the file to the device every this many seconds, against power loss (0: never)")
        ->capture_default_str();
    ioCommand.add_option("--aspect", outOptions.aspect,
                         "Pixel aspect ratio W:H, the shape of one pixel (16:15 for 4:3 video of 720x576); "
                         "written as the video's \"vprp\" header");
    ioCommand.add_option("--title", outOptions.title, "Title tag (INAM in the file's INFO list), UTF-8");
    ioCommand.add_option("--comment", outOptions.comment, "Comment tag (ICMT), UTF-8");
    ioCommand.add_flag("--force", outOptions.force, "Remove an existing output file first");
    ioCommand.add_flag("-q,--quiet", outOptions.quiet, "No progress line and no summary");
}

// CLI11's own messages take two lines; one is enough here.
std::string OneLine(const CLI::App* inApp, const CLI::Error& inError) {
    // An error in the arguments of mux ends in "(see: aviwrite mux --help)"; one met before a
    // command was recognised ends in "(see: aviwrite --help)".
    std::string command = inApp->get_name();
    // Given a filter, get_subcommands returns every registered command that passes it, used or
    // not, so the loop still has to ask parsed().
    const std::vector<const CLI::App*> chosen = inApp->get_subcommands([](const CLI::App*) { return true; });
    for (const CLI::App* sub : chosen) {
        if (sub->parsed()) command += " " + sub->get_name();
    }
    return "aviwrite: " + std::string(inError.what()) + " (see: " + command + " --help)\n";
}

// Runs aviwrite-repair from this program's directory with the arguments after "repair", or "check"
// and the arguments after it.
int RunRepairProgram(int argc, char** argv) {
    char self[4096];
    // readlink writes no terminating zero, so the path is built from the returned length.
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string program = "aviwrite-repair";
    if (length > 0) {
        const std::string path(self, static_cast<std::size_t>(length));
        // The part up to and including the last slash is kept: /opt/bin/aviwrite gives
        // /opt/bin/aviwrite-repair.
        program = path.substr(0, path.rfind('/') + 1) + program;
    }
    // The first entry points into program's own buffer, so program must not change between here
    // and execv.
    std::vector<char*> arguments{const_cast<char*>(program.c_str())};
    // `aviwrite check a.avi` passes on "check" and "a.avi", as the other program looks for "check"
    // in its argv[1]; `aviwrite repair a.avi` passes on "a.avi" alone.
    for (int i = std::string(argv[1]) == "check" ? 1 : 2; i < argc; ++i) arguments.push_back(argv[i]);
    // execv finds the end of the list by this null pointer.
    arguments.push_back(nullptr);
    ::execv(program.c_str(), arguments.data());
    // execv returns only when it fails. When it succeeds, the exit status the caller sees is that
    // of the repair program.
    std::fprintf(stderr, "aviwrite: cannot run %s: %s\n", program.c_str(), std::strerror(errno));
    return 1;
}

}  // namespace

// Exit status: 0 when the command succeeded or help or the version was asked for, 1 when the
// command failed, 2 when the command line was wrong. For repair and check it comes from the other
// program, which also inherits the ignored signal, since execv keeps ignored signals ignored.
int main(int argc, char** argv) {
    // Past a file-size limit a write should fail and be reported, not end the process with a signal.
    std::signal(SIGXFSZ, SIG_IGN);

    CLI::App app("Writes OpenDML AVI files (and WAV files) past the file cache through the AVIWriter library "
                 AVIWRITER_VERSION ".",
                 "aviwrite");
    app.set_version_flag("--version", "aviwrite " AVIWRITER_VERSION " (AVIWriter library " AVIWRITER_VERSION ")");
    // Exactly one command is needed, which lets the code after parse take "not demo" to mean mux.
    app.require_subcommand(1, 1);
    // app.exit calls this for the text of a parse error.
    app.failure_message(OneLine);
    // repair and check are not registered as subcommands, so the generated help would not list
    // them; this text does.
    app.footer("Run `aviwrite COMMAND --help` for the options of a command.\n"
               "  repair FILE [--dry-run]     complete a recording cut short by a crash, in place\n"
               "  check FILE [--json] [--data] say whether a file is whole, or what is wrong or would be kept");

    // Declared in main's own scope because parse writes into it through the references held by the
    // options, and RunDemo reads it afterwards. The same goes for mux below.
    aviwrite::DemoOptions demo;
    CLI::App* demoCommand = app.add_subcommand(
        "demo", "Write a test recording: colour bars with a moving box and the frame number, and a tone");
    demoCommand->add_option("OUT", demo.output, "The file to create (.avi, or .wav with --audio-only)")->required();
    demoCommand->add_option("--size", demo.size, "Frame size WxH")->capture_default_str();
    demoCommand->add_option("--rate", demo.rate, "Frame rate NUM/DEN, NUM or a decimal")->capture_default_str();
    demoCommand->add_option("--seconds", demo.seconds, "Length in seconds")->capture_default_str();
    // A range check here: -1, the value that means "not given", must not pass for one.
    demoCommand->add_option("--frames", demo.frames, "Length in frames (instead of --seconds)")
        ->check(CLI::Range(std::int64_t(1), std::int64_t(100000000)));
    demoCommand->add_option("--fourcc", demo.fourcc, "YUY2 or UYVY")->capture_default_str();
    demoCommand->add_flag("--no-audio", demo.noAudio, "Video only");
    demoCommand->add_flag("--audio-only", demo.audioOnly, "The tone alone, as a WAV file");
    demoCommand->add_option("--sample-format", demo.sampleFormat, "u8, s16, s24, s32 (integer) or f32, f64 (float)")
        ->capture_default_str();
    demoCommand->add_option("--channels", demo.channels, "Audio channels, 1 to 8")->capture_default_str();
    demoCommand->add_option("--audio-rate", demo.audioRate, "Audio sample rate in Hz")->capture_default_str();
    demoCommand->add_option("--tone", demo.toneHertz, "Tone frequency in Hz")->capture_default_str();
    AddCommonOptions(*demoCommand, demo);
    demoCommand->footer("Example: aviwrite demo test.avi --seconds 5 --size 640x480 --sample-format f32\n"
                        "         aviwrite demo pal.avi --size 720x576 --rate 25 --aspect 16:15 --title \"Test card\"");

    aviwrite::MuxOptions mux;
    CLI::App* muxCommand =
        app.add_subcommand("mux", "Write ready-made frames and a WAV file into an AVI file, interleaved by time");
    // Only the output is required by the parser. FRAMES, --raw and --audio may be absent or given
    // together, and reach RunMux just as they were typed.
    muxCommand->add_option("-o,--output", mux.output, "The AVI file to create")->required();
    muxCommand->add_option("FRAMES", mux.frames,
                           "Frame files, one frame a file: a directory (files in name order), a pattern such as "
                           "frames/%05d.jpg, or the files themselves");
    muxCommand->add_option("--raw", mux.raw,
                           "A raw stream of fixed-size frames instead: a file, or - for standard input");
    muxCommand->add_option("-a,--audio", mux.audio, "A WAV file (integer PCM or float); its format sets the audio");
    muxCommand->add_option("--fourcc", mux.fourcc,
                           "FourCC of the frames (default: MJPG for .jpg files, YUY2 for --raw)");
    muxCommand->add_option("--size", mux.size, "Frame size WxH (default: read from the first JPEG frame)");
    muxCommand->add_option("--rate", mux.rate, "Frame rate NUM/DEN, NUM or a decimal")->capture_default_str();
    muxCommand->add_option("--frame-bytes", mux.frameBytes,
                           "With --raw: bytes of one frame (default: from --size for YUY2, UYVY, I420 and the like); "
                           "with frame files: the largest frame accepted");
    // get_option throws when no option has this name, so this must come after the option is added
    // and use the same spelling. A value outside the range is a parse error and ends with status 2
    // before RunMux starts.
    muxCommand->get_option("--frame-bytes")->check(CLI::Range(std::int64_t(1), std::int64_t(aviwrite::kMaxFrameBytes)));
    muxCommand->add_option("--start-number", mux.startNumber,
                           "First number of a pattern (default: the first of 0 to 4 that exists)")
        ->check(CLI::Range(std::int64_t(0), std::int64_t(999999999)));
    AddCommonOptions(*muxCommand, mux);
    muxCommand->footer("Example: aviwrite mux -o clip.avi frames/ --audio sound.wav --rate 25");

    // Repair is the writer's internal code, so it runs as a program of its own beside this one.
    if (argc >= 2 && (std::string(argv[1]) == "repair" || std::string(argv[1]) == "check"))
        return RunRepairProgram(argc, argv);

    // Reached only when the first argument is neither "repair" nor "check"; parse knows no such
    // commands and would refuse them.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        // CLI11 derives its help and version requests from ParseError, so they have to be caught
        // ahead of it; otherwise `aviwrite --help` would end with status 2. For these, exit prints
        // the text and returns 0.
        return app.exit(help);
    } catch (const CLI::CallForAllHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForVersion& version) {
        return app.exit(version);
    } catch (const CLI::ParseError& error) {
        // exit prints the line made by OneLine. The code it returns differs by kind of error and
        // is dropped, so that scripts see 2 for each wrong command line.
        app.exit(error);
        return 2;
    }

    // A second try block, so that failures while writing give status 1 and are not mixed up with a
    // wrong command line.
    try {
        if (demoCommand->parsed()) {
            aviwrite::RunDemo(demo);
        } else {
            aviwrite::RunMux(mux);
        }
    } catch (const aviwrite::Failure& failure) {
        // Output still buffered for stdout goes out first, so that it does not turn up behind the
        // error line when both streams go to one place.
        std::fflush(stdout);
        std::fprintf(stderr, "aviwrite: %s\n", failure.what());
        return 1;
    } catch (const std::exception& error) {
        // Other exceptions, such as std::bad_alloc, end here and are worded differently from a
        // Failure, whose text is meant for the user as it stands.
        std::fflush(stdout);
        std::fprintf(stderr, "aviwrite: unexpected failure: %s\n", error.what());
        return 1;
    }
    return 0;
}
