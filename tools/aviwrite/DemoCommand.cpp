// `aviwrite demo`: a test recording of colour bars and a tone, or the tone alone as a WAV file.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "Commands.h"
#include "DemoSource.h"
#include "Numbers.h"
#include "Progress.h"
#include "ReadAhead.h"
#include "Recording.h"

namespace aviwrite {

namespace {

// Turns the audio options into the format the tone and the writer share. It throws a Failure on
// the first option it cannot accept, and RunDemo calls it while no output exists yet.
AudioFormat DemoAudioFormat(const DemoOptions& inOptions) {
    AudioFormat format;
    const std::string& name = inOptions.sampleFormat;
    if (name == "u8") {
        format.bytesPerSample = 1;
    } else if (name == "s16") {
        format.bytesPerSample = 2;
    } else if (name == "s24") {
        format.bytesPerSample = 3;
    } else if (name == "s32") {
        format.bytesPerSample = 4;
    } else if (name == "f32") {
        // The same four bytes as s32; only isFloat tells the two apart when Tone::Read encodes a
        // sample.
        format.bytesPerSample = 4;
        format.isFloat = true;
    } else if (name == "f64") {
        format.bytesPerSample = 8;
        format.isFloat = true;
    } else {
        throw Failure("--sample-format: '" + name + "' is not one of u8, s16, s24, s32, f32, f64");
    }
    // The bounds are applied to the 64-bit option values, so the casts to narrower types cannot
    // cut off a large or negative number.
    format.channels = static_cast<unsigned>(CheckRange(inOptions.channels, 1, 8, "--channels"));
    format.sampleRate = static_cast<std::uint32_t>(CheckRange(inOptions.audioRate, 1000, 768000, "--audio-rate"));
    format.channelMask = DefaultChannelMask(format.channels);
    // A tone must stay below half the sample rate: at 48000 Hz, 23999 passes and 24000 does not.
    // Dividing by 2.0 keeps the half of an odd rate, and the negated test also refuses NaN.
    if (!(inOptions.toneHertz > 0 && inOptions.toneHertz < format.sampleRate / 2.0))
        throw Failure("--tone: " + Decimal(inOptions.toneHertz) + " Hz is not between 0 and half the audio rate");
    return format;
}

}  // namespace

// Works in a fixed order: check the options, draw the background and set up the tone, open the
// recording, then feed it. Failures before the recording is constructed need no closing; later
// ones go through the catch block below.
void RunDemo(const DemoOptions& inOptions) {
    OutputSetup setup;
    ApplyCommonOptions(inOptions, setup);
    if (inOptions.audioOnly && inOptions.noAudio) throw Failure("--audio-only and --no-audio leave nothing to write");
    if (inOptions.audioOnly && !inOptions.aspect.empty())
        throw Failure("--aspect describes the picture, and --audio-only writes none");
    // Written as a negated range so that NaN, which fails every comparison, is refused too.
    if (!(inOptions.seconds > 0 && inOptions.seconds <= 86400))
        throw Failure("--seconds: " + Decimal(inOptions.seconds) + " is out of range (above 0, at most 86400)");
    setup.hasAudio = !inOptions.noAudio;
    if (setup.hasAudio) setup.audio = DemoAudioFormat(inOptions);
    setup.hasVideo = !inOptions.audioOnly;

    std::uint64_t frames = 0;
    if (setup.hasVideo) {
        setup.fourcc = ParseFourCC(inOptions.fourcc, "--fourcc");
        const std::string name = FourCCText(setup.fourcc);
        if (name != "YUY2" && name != "UYVY")
            throw Failure("--fourcc: the demo draws YUY2 or UYVY frames, not " + name + " (mux writes any FourCC)");
        setup.size = ParseSize(inOptions.size, "--size");
        if (setup.size.width % 2 != 0) throw Failure("--size: " + name + " frames need an even width");
        setup.rate = ParseRate(inOptions.rate, "--rate");
        // The length of one frame, the inverse of the rate: 1001/30000 is about 0.03337 s.
        const double frameSeconds = double(setup.rate.den) / setup.rate.num;
        if (inOptions.frames >= 0) {
            frames = static_cast<std::uint64_t>(inOptions.frames);  // the option takes 1 to 100000000 only
            // The tone lasts as long as the frames do: the same bound as --seconds.
            if (frames * frameSeconds > 86400)
                throw Failure("--frames " + std::to_string(frames) + " at --rate " + inOptions.rate + " last " +
                              Decimal(frames * frameSeconds) + " s, more than 86400");
        } else {
            // Rounds to the nearest whole frame: 10 s at 30000/1001 is 299.7, so 300 frames. A
            // duration under half a frame rounds to 0 and is refused below.
            frames = static_cast<std::uint64_t>(std::llround(inOptions.seconds / frameSeconds));
            if (frames == 0)
                throw Failure("--rate " + inOptions.rate + ": one frame lasts " + Decimal(frameSeconds) +
                              " s, longer than --seconds " + Decimal(inOptions.seconds));
        }
        // Refused before a byte is allocated or a file created: the writer takes no larger frame.
        const std::uint64_t frameBytes = std::uint64_t(setup.size.width) * std::uint64_t(setup.size.height) * 2;
        // Two bytes a pixel, multiplied in 64 bits so that a huge size cannot wrap round and pass:
        // 1280x720 gives 1843200.
        if (frameBytes > kMaxFrameBytes)
            throw Failure("--size " + inOptions.size + ": a frame of " + std::to_string(frameBytes) +
                          " bytes is larger than the " + std::to_string(kMaxFrameBytes) + " a frame may have");
    }

    // Drawn before the file exists, so that a size too large for memory creates no file.
    std::unique_ptr<ColourBars> bars;
    FrameBuffer buffer(setup.alignment);
    if (setup.hasVideo) {
        bars = std::make_unique<ColourBars>(setup.fourcc, setup.size);
        buffer.Reserve(bars->FrameBytes());
    }
    std::unique_ptr<Tone> tone;
    if (setup.hasAudio) tone = std::make_unique<Tone>(setup.audio, inOptions.toneHertz);

    Recording recording(setup);
    // The progress line needs a terminal on standard error, so redirected logs stay free of it.
    // With audio only, frames is still 0 here.
    Progress progress(!inOptions.quiet && ::isatty(STDERR_FILENO), frames);
    try {
        if (setup.hasVideo) {
            // The next frames are drawn, and their tone made, while the writer writes.
            std::uint64_t drawn = 0, audioRead = 0;
            // The callback holds references to drawn, audioRead, bars and tone. They are declared
            // before ahead and so outlive it; the loop below must leave them alone, since the
            // callback advances them while that loop writes.
            ReadAhead ahead(kReadAheadSteps, setup.alignment, [&](Step& ioStep) {
                if (drawn == frames) return false;
                ioStep.buffer.Reserve(bars->FrameBytes());
                // Draw takes the 0-based index and the increment then makes drawn a count, so the
                // audio below is the amount due after this frame, not before it.
                bars->Draw(drawn++, ioStep.buffer.Data());
                ioStep.hasFrame = true;
                ioStep.frameBytes = bars->FrameBytes();
                // Audio is asked for as a running total from the start, not as a fixed amount a
                // frame: at 48000 Hz and 30000/1001 a frame spans 1601.6 samples, and a rounded
                // amount would drift from the picture.
                if (tone) ReadAudioUpTo(*tone, AudioDueAfter(setup, drawn), setup.audio.FrameBytes(), audioRead, ioStep.audio);
                return true;
            });
            while (Step* step = ahead.Next()) {
                recording.WriteFrame(step->buffer, step->frameBytes);
                // Each frame goes in ahead of the audio that belongs to it; the audio is empty
                // when there is no tone.
                if (!step->audio.empty()) recording.WriteAudio(step->audio.data(), step->audio.size());
                progress.Update(recording);
            }
        } else {
            const auto total = static_cast<std::uint64_t>(std::llround(inOptions.seconds * setup.audio.sampleRate));
            // A tenth of a second a step keeps the progress line moving.
            for (std::uint64_t done = 0; done < total;) {
                // At 48000 Hz a step is 4801 sample frames, so 10 s takes 100 steps, the last cut
                // to 4701 by the minimum. The loop therefore ends exactly on total.
                done = std::min(total, done + setup.audio.sampleRate / 10 + 1);
                recording.PassAudioUpTo(done, *tone);
                progress.Update(recording);
            }
        }
    } catch (const Failure& failure) {
        // The progress line goes first, so the error text does not land on top of it.
        progress.Clear();
        // The recording is still open here, so it is closed and what that reports is added to the
        // original reason.
        throw Failure(failure.what() + recording.CloseAfterFailure());
    }
    // Outside the try block, so a Failure from Close itself does not lead to a second attempt
    // through CloseAfterFailure.
    const Totals totals = recording.Close();
    progress.Clear();
    if (!inOptions.quiet) std::printf("%s\n", SummaryLine(setup.path, totals).c_str());
}

}  // namespace aviwrite
