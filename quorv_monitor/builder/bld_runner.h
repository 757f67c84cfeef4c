// A command runner for the builder without the toolkit: each command runs as "/bin/sh -c"
// in a child of its own; poll() collects what the children wrote and, for every child that
// has ended, prints its output through the hooks' message line (standard error as well) and
// runs the completion record. The graphical client hands commands to its own runner instead;
// this one serves programs and tests that have no event loop.
#ifndef QV_BLD_RUNNER_H
#define QV_BLD_RUNNER_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "bld_model.h"

class BldShellRunner {
public:
    ~BldShellRunner();
    // Starts the command; false when the child could not be made.
    bool start(const char* command, BldCompletion* record);
    // Collects output and ended children; returns the number still running.
    int poll();
    // Polls until no child runs or limitMs passes; the number still running.
    int drain(int limitMs);
    // The standard error text of every ended command whose text began with "qvsubmit",
    // in the order they ended (what the client shows in its submit-error window).
    std::vector<std::string> submitErrors;

private:
    struct Child {
        pid_t pid;
        int out;
        int err;
        std::string command;
        std::string outText;
        std::string errText;
        BldCompletion* record;
    };
    std::vector<Child> children_;
};

#endif
