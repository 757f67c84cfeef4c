// TesselQuorvProcess (tessel_process.h).
#include "tessel_process.h"

#include <unistd.h>

namespace {

std::string quoted(const char* word)
{
    // Nothing is special to the shell between single quotes except the quote itself, which has to
    // close the string, appear escaped and reopen it: o'neil becomes 'o'\''neil'.
    std::string out = "'";
    for (const char* p = word; *p; p++) {
        if (*p == '\'')
            out += "'\\''";
        else
            out += *p;
    }
    return out + "'";
}

}  // namespace

std::string TesselQuorvProcess::commandLine(const char* path, char* const* argv)
{
    // exec: the exit's own status (a signal among them) is what the schedd sees.
    std::string line = std::string("exec ") + (path != nullptr ? path : "");
    // argv[0] is skipped because path already stands in its place. For path /x and arguments /x,
    // ann, c1 the line is: exec /x 'ann' 'c1'.
    if (argv != nullptr && argv[0] != nullptr)
        for (char* const* a = argv + 1; *a != nullptr; a++)
            line += " " + quoted(*a);
    return line;
}

int TesselQuorvProcess::execIt()
{
    if (args == nullptr || args->path == nullptr)
        return -1;
    // line must live until execv, since argv points into it. execv returns only when it fails,
    // hence the plain -1.
    std::string line = commandLine(args->path, args->argv);
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(line.c_str()), nullptr};
    execv("/bin/sh", argv);
    return -1;
}
