#include "app/kodrena.h"

#include "app/options.h"
#include "platform/streams.h"

namespace kodrena::app {

int main(const std::vector<std::string>& args) {
    auto options = parseCommandLine(args);
    if (!options) {
        platform::write(platform::Stream::err, options.error().text);
        return options.error().code;
    }
    return 0;
}

}  // namespace kodrena::app
