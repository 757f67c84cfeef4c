// qvcheckpriv: run by the starter under the job owner's identity and umask before a step's
// tasks start. Proves that the owner can open the step's input file for reading and its
// output and error files for writing (creating them when missing), and answers through the
// exit status: 0 all opened, 255 input, 254 output, 253 error file failed; 2 for a command
// line that lacks operands or names a path that is too long. "-v" prints the version line.
//
//   qvcheckpriv <initial directory> <input file> <output file> <error file>
#include <cstdlib>
#include <cstring>

#include "checkpriv.h"
#include "printer_to_file.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/printer.h"
#include "qvapi/base/string.h"
#include "qvapi/base/version.h"

namespace {

const char kProgram[] = "qvcheckpriv";

// Reason lines go to standard error (classes D_ALWAYS and D_NOHEADER), each written and
// flushed at once.
Printer* g_stderr_printer = nullptr;

void report_to_stderr(const char* line) {
    if (g_stderr_printer) g_stderr_printer->print(D_ALWAYS | D_NOHEADER, line);
}

bool is_version_option(const char* arg) { return arg && arg[0] == '-' && arg[1] == 'v'; }

}  // namespace

int main(int argc, char** argv) {
    dprintf_set_command(kProgram);

    // The standard-output printer; it becomes the default printer only to answer -v.
    Printer* printer = new Printer(new PrinterToStdout(), D_ALWAYS);
    printer->get_ref("qvcheckpriv");

    for (int i = 1; i < argc; ++i) {
        if (is_version_option(argv[i])) {
            Printer::setDefPrinter(printer);
            qv_dprint_version(kProgram);
            dprintf_clear();
            printer->rel_ref("qvcheckpriv");
            return CHECKPRIV_EXIT_OK;
        }
    }

    g_stderr_printer = new Printer(new PrinterToStderr(), D_ALWAYS);
    g_stderr_printer->get_ref("qvcheckpriv");

    int status;
    if (argc < 5) {
        string line = string("Usage: ") + kProgram +
                      " <initial directory> <input file> <output file> <error file>\n";
        report_to_stderr(line.data());
        status = CHECKPRIV_EXIT_USAGE;
    } else {
        CheckPrivOps ops = checkpriv_real_ops();
        ops.report = report_to_stderr;
#ifdef QV_TEST_PATHS
        ops = checkpriv_test_ops(ops);
#endif
        status = checkpriv_run(argv[1], argv[2], argv[3], argv[4], ops);
    }

    g_stderr_printer->rel_ref("qvcheckpriv");
    g_stderr_printer = nullptr;
    printer->rel_ref("qvcheckpriv");
    return status;
}
