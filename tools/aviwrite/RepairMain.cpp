// aviwrite-repair: the repair behind `aviwrite repair`. It is a program of its own because repair
// is the writer's internal code, while aviwrite writes through the shared library as a host does.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <string>

#include "Commands.h"
#include "Numbers.h"

namespace {

int Check(int argc, char** argv) {
    CLI::App app("Say whether a recording is whole, and if not what is wrong or what repair would keep",
                 "aviwrite check");
    aviwrite::CheckOptions check;
    app.add_option("FILE", check.file, "The AVI or WAV file")->required();
    app.add_flag("--json", check.json, "One JSON object on standard output, for scripts");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help);
    } catch (const CLI::ParseError& error) {
        app.exit(error);
        return 2;
    }
    try {
        return aviwrite::RunCheck(check);
    } catch (const std::exception& error) {
        std::fflush(stdout);
        std::fprintf(stderr, "aviwrite: %s\n", error.what());
        return 2;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // `aviwrite check` runs this program too, with "check" in front of its arguments.
    if (argc >= 2 && std::string(argv[1]) == "check") return Check(argc - 1, argv + 1);
    CLI::App app("Complete a recording cut short by a crash, a kill or a power loss, in place", "aviwrite repair");
    aviwrite::RepairOptions repair;
    app.add_option("FILE", repair.file, "The AVI file whose recording was cut short")->required();
    app.add_flag("--dry-run", repair.dryRun, "Only report what would be kept");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help);
    } catch (const CLI::ParseError& error) {
        app.exit(error);
        return 2;
    }
    try {
        aviwrite::RunRepair(repair);
    } catch (const std::exception& error) {
        std::fflush(stdout);
        std::fprintf(stderr, "aviwrite: %s\n", error.what());
        return 1;
    }
    return 0;
}
