#include "StandardStreams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "CommonCli.h"
#include "Console.h"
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

int CheckOutput(int status) {
    console::Writer& written = console::Out();
    if (written.Flush()) return status;
    // EINTR: the reader took nothing more until a termination signal came.
    const std::string why = written.Error() == EINTR ? std::string("no reader took it before the run was ended")
                                                     : errno_text::Describe(written.Error());
    console::Err() << "DiagnosticsCli: error writing to standard output: " << why << console::endl;
    return status == kExitUsage ? kExitUsage : kExitFailure;
}

}  // namespace standard_streams
