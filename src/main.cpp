// Platform arguments -> command line -> run -> exit code.
#include "app/kodrena.h"
#include "platform/arguments.h"

int main(int argc, char** argv) {
    return kodrena::app::main(kodrena::platform::arguments(argc, argv));
}
