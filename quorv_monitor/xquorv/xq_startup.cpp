// The client's start-up: version answer, catalogs, SIGCHLD, the toolkit with the options and
// resources, cmd_init, the cluster option, the main window, logging and the event loop.
#include <Xm/Protocols.h>
#include <Xm/Xm.h>
#include <X11/Shell.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>

#include "qvapi/base/version.h"
#include "qvapi/base/printer.h"
#include "qvapi/client_config.h"
#include "qvapi/config_reader.h"
#include "qvapi/paths.h"
#include "xq_callbacks.h"
#include "xq_fallback.h"
#include "xq_main_window.h"
#include "xq_menus.h"
#include "xq_messages.h"
#include "xq_print.h"
#include "xq_probe.h"
#include "xq_usage.h"
#include "xq_host_admin.h"
#include "xquorv.h"

const char* MyName = "xquorv";
std::string MyUserName;
char* Startup_Dir = nullptr;
// This is the value catopen returns on failure, so both catalogs read as not open until startup
// assigns them.
nl_catd catd = reinterpret_cast<nl_catd>(-1);
nl_catd catdc = reinterpret_cast<nl_catd>(-1);
std::string launch_args;
std::vector<std::string> launch_argv;
std::string X_option;
std::string java_loc;
Widget toplevel = nullptr;
XtAppContext AppContext = nullptr;

namespace {

// The client's icon: 55 by 75 pixels, a frame with a diagonal.
Pixmap make_icon(Display* d)
{
    // Rows are padded to whole bytes: (55 + 7) / 8 gives 7 bytes a row.
    enum { W = 55, H = 75, STRIDE = (W + 7) / 8 };
    static unsigned char bits[STRIDE * H];
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            // The last term draws the diagonal, scaling the row to the width: row 30 gives 30 * 55
            // / 75 = 22, which is bit 6 of byte 2 in that row. The lowest bit is the leftmost
            // pixel, as bitmap data for X requires.
            bool on = x < 2 || y < 2 || x >= W - 2 || y >= H - 2 || x == (y * W) / H;
            if (on)
                bits[y * STRIDE + x / 8] |= static_cast<unsigned char>(1 << (x % 8));
        }
    return XCreateBitmapFromData(d, RootWindow(d, DefaultScreen(d)), reinterpret_cast<char*>(bits), W, H);
}

void ignore_warning(String) {}

void close_cb(Widget, XtPointer, XtPointer) { reallyquit(); }

void sigchld_input(XtPointer, int*, XtInputId*) { xq_report_children(); }

}  // namespace

void usage()
{
    xquorv_dprintf(XQ_MSG_NOHDR, 0, catd, 33, 1, "%s", XQ_USAGE_TEXT);
    exit(1);
}

void reallyquit()
{
    exit(0);
}

void version_scan(int argc, char** argv)
{
    // The test is a prefix match, so any argument beginning with -v prints the version and ends
    // the program, wherever it stands on the command line.
    for (int i = 1; i < argc; i++)
        if (strncmp(argv[i], "-v", 2) == 0) {
            qv_print_version(MyName, stdout);
            exit(0);
        }
}

void set_cluster_option(const char* cluster)
{
    // No cluster is a valid choice: the variable is set to empty, replacing an inherited value,
    // and X_option adds nothing to commands.
    if (cluster == nullptr || *cluster == '\0') {
        setenv("QV_CLUSTER_LIST", "", 1);
        X_option.clear();
        return;
    }
    bool known = false;
    // Case is ignored in the comparison, but the caller's spelling is what gets exported below.
    // The table is read from config_info, so startup calls this after cmd_init has run config.
    for (int i = 0; i < config_info.cluster_count && !known; i++)
        known = config_info.cluster_names[i] != nullptr && strcasecmp(config_info.cluster_names[i], cluster) == 0;
    if (!known) {
        xquorv_dprintf(XQ_MSG_NOHDR, 0, catd, 33, 322, "2539-112 %1$s is not a valid cluster name.\n", cluster);
        exit(1);
    }
    setenv("QV_CLUSTER_LIST", cluster, 1);
    // The spaces at both ends let the option be joined between other words: cluster "east" gives "
    // -X east ".
    X_option = std::string(" -X ") + cluster + " ";
}

// Sets java_loc to the first existing path in the directory list, else to plain "java" if the
// search path has one, else leaves it empty.
void find_java()
{
    static const char* const javadir[] = {QV_PATH_JAVA_DIRS};
    java_loc.clear();
    for (const char* dir : javadir) {
        std::string p = std::string(dir) + "/java";
        struct stat st;
        if (stat(p.c_str(), &st) == 0) {
            java_loc = p;
            return;
        }
    }
    // "which java", run without a shell, output to /dev/null; SIGCHLD is held so that the
    // handler does not take this child's status.
    sigset_t hold, old;
    sigemptyset(&hold);
    sigaddset(&hold, SIGCHLD);
    sigprocmask(SIG_BLOCK, &hold, &old);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        execl("/usr/bin/which", "which", "java", static_cast<char*>(nullptr));
        // _exit leaves out the exit handlers and stdio buffers inherited from the parent. The
        // nonzero status makes a failed execl count as java not found.
        _exit(127);
    }
    // If waitpid fails for a reason other than an interruption, status keeps -1, which WIFEXITED
    // does not accept as a normal exit.
    int status = -1;
    if (pid > 0)
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    // A SIGCHLD held back for this child arrives now, but its status has already been collected,
    // so the handler does not record it.
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        java_loc = "java";
}

// Needs the application resources already fetched. They are copied after config and init_params
// have run, so they have the last word over anything those two set in the same globals.
void cmd_init(AppResources data)
{
    xq_switch_sink_to_pane();
    config("", 0);
    init_params();
    Query_Host = data.queryhost;
    Hold_Host = data.holdhost;
    Remove_Host = data.removehost;
    Override_Host = data.overridehost;
    Prompt = data.prompt ? 1 : 0;
    JobSortParametersPrimary = data.job_sort;
    JobSortParametersSecondary = data.job_sort_2nd;
    MachineSortParametersPrimary = data.machine_sort;
    MachineSortParametersSecondary = data.machine_sort_2nd;
    BuilderSkelFile = data.skelfile;
    cmd_init_columns(data);
}

int startup(int argc, char** argv, const char* appClass)
{
    // 1-3: program name, catalogs, the version answer before any X connection.
    xq_second_build = strcmp(appClass, "Xquorv_so") == 0;
    // Keeps the part after the last slash, so "/usr/bin/xquorv" gives "xquorv"; the pointer goes
    // into argv[0] and is not a copy.
    const char* slash = strrchr(argv[0], '/');
    MyName = slash != nullptr ? slash + 1 : argv[0];
    // putenv keeps the pointer itself, so the string must last for the whole run, as a literal
    // does.
    putenv(const_cast<char*>("LANG=C"));
    catd = nls_init("quorv.cat", MyName, 0);
    catdc = nls_init(QV_PATH_C_CATALOG, MyName, 0);
    version_scan(argc, argv);
    // 4-6
    xq_install_sigchld();
    // LANG is C by now, so a different locale comes only from LC_ALL or the single LC_ variables.
    setlocale(LC_ALL, "");
    launch_args.clear();
    launch_argv.clear();
    // The arguments are saved before XtOpenApplication, which removes the options it recognizes
    // from argv.
    for (int i = 1; i < argc; i++) {
        launch_args += argv[i];
        launch_args += ' ';
        launch_argv.push_back(argv[i]);
    }
    // 7-9: the toolkit.
    Cardinal nopt = 0;
    XrmOptionDescRec* opts = xq_options(&nopt);
    toplevel = XtOpenApplication(&AppContext, appClass, opts, nopt, &argc, argv, fallback_resources,
                                 applicationShellWidgetClass, nullptr, 0);
    // What the toolkit left in argv is an option it does not know or a stray word, so the program
    // prints the usage text and exits.
    if (argc > 1)
        usage();
    // Installed after the display is open, so warnings from opening it are still printed; later
    // ones are dropped.
    XtAppSetWarningHandler(AppContext, ignore_warning);
    // Motif must not destroy the shell by itself on a close request; the protocol callback below
    // ends the program through reallyquit instead.
    XtVaSetValues(toplevel, XmNdeleteResponse, XmDO_NOTHING, nullptr);
    Atom del = XmInternAtom(XtDisplay(toplevel), const_cast<char*>("WM_DELETE_WINDOW"), False);
    XmAddWMProtocolCallback(toplevel, del, close_cb, nullptr);
    // The converters must be registered before XtGetApplicationResources below, which converts
    // resource strings to the types in the resource table.
    xq_register_converters(AppContext);
    // 10-12
    MyUserName = get_userid().data();
    Startup_Dir = getcwd(nullptr, 0);
    XtVaSetValues(toplevel, XmNiconPixmap, make_icon(XtDisplay(toplevel)), nullptr);
    Cardinal nres = 0;
    XtResource* res = xq_resources(&nres);
    XtGetApplicationResources(toplevel, &app_data, res, nres, nullptr, 0);
    // 13-19
    message_area.max = app_data.messageWindowMax;
    cmd_init(app_data);
    // 20
    set_cluster_option(app_data.XCluster);
    // 21: the main window.
    tkBuildMainWindow("main_window", toplevel);
    XtRealizeWidget(toplevel);
    // 22-23
    Main_Init_Log(app_data.logfile, app_data.snapfile, app_data.logging);
    Main_Init_Refresh_Times(app_data.job_refresh, app_data.machine_refresh);
    find_java();
    // The pipe exists since xq_install_sigchld. A child reaped before this point is still
    // reported, because its byte waits in the pipe until the event loop reads it.
    XtAppAddInput(AppContext, xq_sigchld_fd(), reinterpret_cast<XtPointer>(XtInputReadMask), sigchld_input, nullptr);
    xq_probe_install(AppContext);
    // 24: the job and machine lists' first showing.
    JobRefresh();
    HostRefresh();
    // 25: a multicluster client for its own cluster offers copies for the others.
    if ((app_data.XCluster == nullptr || *app_data.XCluster == '\0') && config_info.local_cluster != nullptr &&
        config_info.cluster_count > 1)
        tkLaunchDialog(main_window);
    // 26
    XtAppMainLoop(AppContext);
    // The program normally ends through exit in reallyquit, not by returning from the event loop.
    return 0;
}
