// The single-threaded daemon framework: main on the dispatcher, signal entries, guarded log.
#include "qvapi/single_net_process.h"

#include <signal.h>
#include <unistd.h>

#include "qvapi/base/dprintf.h"
#include "qvapi/base/printer.h"
#include "qvapi/dispatcher.h"
#include "qvapi/thread.h"

// single_signal is a plain function with no object of its own, so it finds its target through this
// pointer. Null means that there is none, and signals are then ignored.
QvSingleNetProcess* QvSingleNetProcess::theSingleNetProcess = nullptr;

QvSingleNetProcess::QvSingleNetProcess(int type)
    : QvNetProcess(type), start_pid(getpid()), start_parent(getppid())
{
    // The first object made takes the place; a later one gets it only by running main().
    if (theSingleNetProcess == nullptr)
        theSingleNetProcess = this;
}

QvSingleNetProcess::~QvSingleNetProcess()
{
    // Destroying an object that does not hold the place must not cut signals off from the one that
    // does.
    if (theSingleNetProcess == this)
        theSingleNetProcess = nullptr;
}

int QvSingleNetProcess::main(int argc, char** argv)
{
    // Set without a test, unlike in the constructor: signals go to the object whose main() runs.
    theSingleNetProcess = this;
    // Before the first timer or signal registration: everything runs on this thread.
    SingleThread::enable();
    return NetProcess::main(argc, argv);
}

// Inside the class a plain exit(status) means this method, not the C library's exit.
void QvSingleNetProcess::exit(int status)
{
    shutdown(status);
    SingleThread::stop();
}

void QvSingleNetProcess::init_log()
{
    string name;
    form_logfilename(name);
    string flags = get_debugflags();
    // D_ALWAYS is added whatever the configured flags say, so those messages cannot be switched
    // off.
    qv_mask_t mask = D_ALWAYS | dprintf_parse_flags(flags.data());
    // Without a file name, a printer already in place keeps its sink and gets only the new mask;
    // stderr is used when there is none.
    if (name.empty()) {
        Printer* cur = Printer::defPrinter();
        if (cur != nullptr)
            cur->setMask(mask);
        else
            Printer::setDefPrinter(new QvPrinter(new QvStreamSink(stderr, "stderr"), mask));
        return;
    }
    QvLogFile* file = new QvLogFile(name.data(), get_max_log_size(), get_trunc_on_open());
    // The guard has to be set before open() to be in force for it.
    file->setGuard(0640, GyrfalUid);
    // The failure is reported while the previous printer is still the default, since the new one
    // is installed only below.
    if (file->open(nullptr) != 0)
        dprintfx(D_ALWAYS, "%s: Unable to open log file %s (it must be a regular file owned by "
                           "uid %d); nothing is logged.\n",
                 myName(), name.data(), (int)GyrfalUid);
    Printer::setDefPrinter(new QvPrinter(file, mask));
}

static void single_signal(int sig)
{
    QvSingleNetProcess* p = QvSingleNetProcess::theSingleNetProcess;
    if (p == nullptr)
        return;
    switch (sig) {
    case SIGQUIT: p->sigQuit(); break;
    case SIGINT: p->sigInt(); break;
    case SIGTERM: p->sigTerm(); break;
    case SIGHUP: p->sigHup(); break;
    case SIGTSTP: p->sigTstp(); break;
    case SIGUSR1: p->sigUsr1(); break;
    case SIGUSR2: p->sigUsr2(); break;
    case SIGCONT: p->sigCont(); break;
    case SIGPIPE: p->sigPipe(); break;
    default: break;
    }
}

// Every signal registered here shares one handler, which chooses the method by number; a signal
// without a case in single_signal is caught and does nothing.
int QvSingleNetProcess::registerSingleSignal(int signo)
{
    return Thread::register_signal_handler(signo, single_signal);
}
