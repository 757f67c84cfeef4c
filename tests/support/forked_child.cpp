/*
 * Runs a function in a forked child that has its own configuration and log, and turns the way it
 * ended into one number.
 */
#include "qvtest/forked_child.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "qvapi/config_reader.h"
#include "qvapi/dispatcher.h"

namespace qvtest {

pid_t forkLoggedChild(const std::string& log, const std::string& config, qv_mask_t mask,
                      const std::function<int()>& body)
{
    // Otherwise the child would inherit unwritten output and could print it twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        setenv("QUORV_CONFIG", config.c_str(), 1);
        ConfigReader::process().load();
        SingleThread::enable();
        QvLogFile* file = new QvLogFile(log.c_str(), 0, 0);
        file->open(nullptr);
        Printer::setDefPrinter(new QvPrinter(file, mask));
        // Skips the exit handlers inherited from the parent.
        _exit(body());
    }
    return pid;
}

int waitChild(pid_t pid)
{
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid)
        return -1;
    // Death by signal 9 gives 137.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

}  // namespace qvtest
