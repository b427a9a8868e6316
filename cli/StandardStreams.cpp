#include "StandardStreams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <string>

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
    // EINTR: the reader took nothing more until a termination signal came.
    const std::string why = written.Error() == EINTR ? std::string("no reader took it before the run was ended")
                                                     : errno_text::Describe(written.Error());
    std::cerr << "DiagnosticsCli: error writing to standard output: " << why << std::endl;
    return status == kExitUsage ? kExitUsage : kExitFailure;
}

}  // namespace standard_streams
