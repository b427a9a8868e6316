#include "StandardStreams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "CommonCli.h"
#include "ErrnoText.h"

namespace standard_streams {

bool OpenMissing() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open(2) takes the lowest free number, which is this one.
        const int opened = open("/dev/null", O_RDWR);
        if (opened < 0) return false;
        if (opened != fd) {
            close(opened);
            return false;
        }
    }
    return true;
}

int CheckOutput(const output::CheckedBuffer& written, int status) {
    std::cout.flush();
    if (written.Error() == 0) return status;
    std::cerr << "DiagnosticsCli: error writing to standard output: " << errno_text::Describe(written.Error())
              << std::endl;
    return status == kExitUsage ? kExitUsage : kExitFailure;
}

}  // namespace standard_streams
