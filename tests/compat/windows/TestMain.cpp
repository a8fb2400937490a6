// The tests' main on Windows. Under wine, a program that has returned can still end with another
// status when wine's own exit path fails ("wine client error" after the last test passed); the status
// main returned is written to the file tools/ci/wine-launch.sh names, and the launcher takes it over
// the one wine reports.
#include <gtest/gtest.h>

#include <string>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    if (const char* mark = getenv("AVIWRITER_EXIT_MARK")) {
        const int fd = _open(mark, _O_WRONLY | _O_CREAT | _O_TRUNC, _S_IREAD | _S_IWRITE);
        if (fd >= 0) {
            const std::string text = std::to_string(status) + "\n";
            const int written = _write(fd, text.data(), static_cast<unsigned>(text.size()));
            _close(fd);
            // A mark cut short says nothing; the launcher then keeps wine's status.
            if (written != static_cast<int>(text.size())) _unlink(mark);
        }
    }
    return status;
}
