/*
 * Parses the arguments; when parsing ends the program, writes its text to standard error and
 * returns its code, otherwise runs on the system disk with interruptions caught around the run.
 */
#include "app/kodrena.h"

#include "app/options.h"
#include "app/run.h"
#include "platform/files.h"
#include "platform/interrupt.h"
#include "platform/streams.h"

namespace kodrena::app {

int main(const std::vector<std::string>& args) {
    auto options = parseCommandLine(args);
    if (!options) {
        platform::write(platform::Stream::err, options.error().text);
        return options.error().code;
    }
    // Catching starts only after parsing succeeds, so help and option errors return without it.
    platform::catchInterruptions();
    const int code = run(*options, platform::systemDisk(), platform::write, platform::interrupted);
    platform::interruptionHandled();
    return code;
}

}  // namespace kodrena::app
