// Entry point on POSIX: the arguments become one command line, as the
// launcher gets it on Windows.
#include "app/cmdline.h"
#include "app/run.h"

int main(int argc, char** argv) {
    return dkl::RunLauncher(dkl::JoinArgs(argc, argv));
}
