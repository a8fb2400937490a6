// aviwrite-repair: the repair and the check behind `aviwrite repair` and `aviwrite check`. It is a
// program of its own because both use the writer's internal code, while aviwrite writes through the
// shared library as a host does.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <functional>
#include <string>

#include "Commands.h"
#include "Numbers.h"

namespace {

// Parses the command line into inApp's options and runs inCommand; a failure it throws is one line
// with the exit status inFailureStatus.
int Run(CLI::App& ioApp, int argc, char** argv, const std::function<int()>& inCommand, int inFailureStatus) {
    try {
        ioApp.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return ioApp.exit(help);
    } catch (const CLI::ParseError& error) {
        ioApp.exit(error);
        return 2;
    }
    try {
        return inCommand();
    } catch (const std::exception& error) {
        std::fflush(stdout);
        std::fprintf(stderr, "aviwrite: %s\n", error.what());
        return inFailureStatus;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // `aviwrite check` runs this program with "check" in front of its arguments.
    if (argc >= 2 && std::string(argv[1]) == "check") {
        CLI::App app("Say whether a recording is whole, and if not what is wrong or what repair would keep",
                     "aviwrite check");
        aviwrite::CheckOptions check;
        app.add_option("FILE", check.file, "The AVI or WAV file")->required();
        app.add_flag("--json", check.json, "One JSON object on standard output, for scripts");
        app.add_flag("--data", check.data,
                     "Read every chunk's data too and hold it to its checksum, in recordings whose chunks carry one");
        return Run(app, argc - 1, argv + 1, [&] { return aviwrite::RunCheck(check); }, 2);
    }
    CLI::App app("Complete a recording cut short by a crash, a kill or a power loss, in place", "aviwrite repair");
    aviwrite::RepairOptions repair;
    app.add_option("FILE", repair.file, "The AVI file whose recording was cut short")->required();
    app.add_flag("--dry-run", repair.dryRun, "Only report what would be kept");
    return Run(app, argc, argv, [&] { aviwrite::RunRepair(repair); return 0; }, 1);
}
