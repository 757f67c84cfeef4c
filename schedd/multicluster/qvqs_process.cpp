// The summary job query of another cluster's user: "<bin>/qvq -s <steps>" run here as the
// administrator account, its standard output followed by its standard error returned to the
// waiting command (remote_query_transactions.h).
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "child_streams.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/helpers.h"
#include "qvapi/config_reader.h"
#include "qvapi/thread.h"
#include "remote_query_transactions.h"
#include "schedd_process.h"

namespace {

// Runs the qvq program for a remote request and gathers what it prints. The step list is split
// into words and checked, the binary is tested for access, then the child is started, read to the
// end and waited for. Each failure leaves its message in output as well as in the log, so the
// caller has text to pass back either way. The result is -1 when nothing was started because of a
// bad word or an inaccessible binary, 1 when the start failed, and 0 once the child has run,
// whatever its exit code.
const char* const kFn = "int QmDaemon::qvqsProcess(string&, string&, string&)";
const qv_mask_t kMsg = D_ALWAYS | D_NOHEADER | D_NLS;
// The longest text a record string carries.
const size_t kOutputLimit = 16u << 20;

// A job or step id: letters, digits, '.', '_' and '-', not starting with '-'.
bool is_id(const std::string& w)
{
    // A leading '-' is refused because qvq could take such a word for an option instead of an id.
    if (w.empty() || w[0] == '-')
        return false;
    // The cast matters: isalnum is undefined for negative values, which a plain char holds for
    // bytes above 127 where char is signed.
    for (char c : w)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-')
            return false;
    return true;
}

// Runs of blanks, tabs and newlines count as one separator, so no word is empty: " a.1  b.2\n"
// gives "a.1" and "b.2", and blank text gives an empty vector.
std::vector<std::string> words_of(const std::string& text)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t b = text.find_first_not_of(" \t\n", at);
        if (b == std::string::npos)
            break;
        size_t e = text.find_first_of(" \t\n", b);
        out.push_back(text.substr(b, e == std::string::npos ? std::string::npos : e - b));
        at = e == std::string::npos ? text.size() : e;
    }
    return out;
}

}  // namespace

int qm_qvqs_process(const string& steps, const string& cluster, string& output)
{
    dprintfx(D_TESSEL, "(TESSEL) qvqsProcess entered with cluster = \"%s\" and step list = \"%s\"\n", cluster.data(),
             steps.data());
    string bin = ConfigReader::process().get("BIN", "");
    std::string path = std::string(bin.data()) + "/qvq";
    std::string line = path + " -s " + steps.data();
    std::vector<std::string> words = words_of(steps.data());
    // One bad word refuses the whole request, before the binary is looked at.
    for (const std::string& w : words) {
        if (is_id(w))
            continue;
        dprintfToBuf(output, kMsg, 56, 8,
                     "%1$s2539-833 The ArgList creation returned the error %2$d while creating the argument list to "
                     "process the remote qvq command: %3$s. The qvq -s command failed for the remote node in cluster "
                     "%4$s.\n",
                     "qvq: ", -1, w.c_str(), cluster.data());
        dprintfx(D_ALWAYS, "(TESSEL) %s: %s", kFn, output.data());
        return -1;
    }
    // Tested one at a time, so that errno tells a missing file from a missing permission.
    int modes[3] = {F_OK, R_OK, X_OK};
    for (int m : modes) {
        if (access(path.c_str(), m) == 0)
            continue;
        // Saved at once, since later calls may change errno.
        int e = errno;
        char text[128];
        const char* why = qv_linux_strerror_r(e, text, sizeof text);
        dprintfToBuf(output, kMsg, 56, 9,
                     "%1$s2539-834 The Schedd cannot access the Quorvane qvq binary %2$s. The qvq -s command failed for "
                     "the remote node in cluster %3$s, errno=%4$d [%5$s].\n",
                     "", path.c_str(), cluster.data(), e, why);
        dprintfx(D_ALWAYS, "(TESSEL) %s: %s", kFn, output.data());
        return -1;
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    static char dashS[] = "-s";
    argv.push_back(dashS);
    // argv points into path and words, so neither may change until the child has been started.
    for (std::string& w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    // A minimal environment: what the command needs to find its configuration, its
    // identity and its authentication.
    std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    for (const char* name : {"QUORV_CONFIG", "QUORV_HOSTNAME", "MUNGE_SOCKET"})
        if (const char* v = getenv(name))
            env.push_back(std::string(name) + "=" + v);
    // Pointers are taken only after env is complete; a later push_back could move the strings and
    // leave them dangling.
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);

    QuorvProcess proc;
    dprintfx(D_TESSEL, "(TESSEL) qvqsProcess: Invoking qvq as a child process: %s\n", line.c_str());
    int pipes[3] = {-1, -1, -1};
    if (proc.set_args(path.c_str(), argv.data(), envp.data()) != 0 ||
        proc.open(nullptr, pipes, path.c_str(), argv.data()) < 0) {
        dprintfToBuf(output, kMsg, 56, 10,
                     "%1$s2539-835 %2$s was requested on cluster %3$s, but an error occurred invoking the qvq "
                     "binary.\n",
                     "", line.c_str(), cluster.data());
        dprintfx(D_ALWAYS, "(TESSEL) %s: %s", kFn, output.data());
        return 1;
    }
    close(pipes[0]);
    std::string out, err;
    // Both streams are drained before the wait: a child blocked on a full pipe would not exit, and
    // the wait would not return.
    qm_read_child_streams(pipes[1], pipes[2], out, kOutputLimit, err, kOutputLimit);
    close(pipes[1]);
    close(pipes[2]);
    int status = proc.wait_for_child();
    // Splits the wait status: 0x0200, for example, is signal 0, no core dump and exit code 2.
    dprintfx(D_TESSEL, "(TESSEL) \"%s\" completed, termsig = %d, coredump = %d, retcode = %d\n", line.c_str(),
             status & 0x7f, status & 0x80, (status >> 8) & 0xff);
    std::string all = out + err;
    // Each stream has its own limit, so together they can exceed it: 10 MiB of output and 8 MiB of
    // errors lose the last 2 MiB of the errors.
    if (all.size() > kOutputLimit) {
        all.resize(kOutputLimit);
        all += "\nThe output of qvq -s was cut at 16 MiB.\n";
    } else if (out.size() >= kOutputLimit || err.size() >= kOutputLimit) {
        // Covers one stream that filled its limit while the other was empty: the sum is then
        // exactly the limit, yet reading may have stopped early.
        all += "\nThe output of qvq -s was cut at 16 MiB.\n";
    }
    output = all.c_str();
    return 0;
}
