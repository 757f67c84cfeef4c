// The X test harness: private Xvfb servers, the client under test with its probe, and the
// outside X tools.
#include "qvtest/x_display.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "qvtest/temp_tree.h"

namespace qvtest {

namespace {

// Stores the text when the caller gave a place for it and returns false in both cases, so a
// failing step can be written as one "return fail(...)" line.
bool fail(std::string* why, const std::string& text)
{
    if (why != nullptr)
        *why = text;
    return false;
}

// Tries the directories of PATH in order, much as execlp does when it looks for the program. With
// PATH unset, /usr/bin and /bin are searched instead.
bool onPath(const char* prog)
{
    const char* path = getenv("PATH");
    std::string p = path != nullptr ? path : "/usr/bin:/bin";
    std::stringstream ss(p);
    std::string dir;
    while (std::getline(ss, dir, ':'))
        if (access((dir + "/" + prog).c_str(), X_OK) == 0)
            return true;
    return false;
}

// mkstemp creates an empty file to reserve a unique name, and the tag is then added to that name.
// Two files can therefore exist, such as /tmp/qvt-x-Ab12Cd and /tmp/qvt-x-Ab12Cd.out, and the
// caller has to remove both.
std::string scratch(const char* tag)
{
    char name[] = "/tmp/qvt-x-XXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0)
        close(fd);
    return std::string(name) + tag;
}

// Runs a program with the display set; standard output as text.
bool runTool(const XDisplay& display, const std::vector<std::string>& argv, std::string* out, int limitMs = 15000)
{
    std::string file = scratch(".out");
    LaunchOptions o;
    o.argv = argv;
    o.env["DISPLAY"] = display.name();
    o.stdoutPath = file;
    o.stderrPath = file + ".err";
    int rc = runProgram(o, std::chrono::milliseconds(limitMs));
    // The output is handed over even when the program failed or ran out of time, so only the
    // return value tells whether it is complete.
    if (out != nullptr)
        *out = readFile(file);
    unlink(file.c_str());
    unlink((file + ".err").c_str());
    // Dropping the four characters of ".out" gives back the name that scratch() reserved, so the
    // empty file goes too.
    unlink(file.substr(0, file.size() - 4).c_str());
    return rc == 0;
}

// Undoes the escapes of a probe value: \n becomes a newline, \t a tab, and another character after
// a backslash stands for itself, so two backslashes give one. A single backslash at the very end
// is kept as it is.
std::string unescape(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            char c = s[++i];
            out += c == 'n' ? '\n' : (c == 't' ? '\t' : c);
        } else {
            out += s[i];
        }
    }
    return out;
}

// Numbers the clients of this test process, so that several of them in one tree get separate
// directories: xclient-1, xclient-2 and so on. It is atomic, so clients made on different threads
// also get different numbers.
std::atomic<int> g_clients{0};

}  // namespace

// An empty result means that everything needed is there. Otherwise the text names the first
// missing item, worded as a reason for skipping a test.
std::string needXvfb()
{
    for (const char* p : {"Xvfb", "xdotool", "xwd", "convert"})
        if (!onPath(p))
            return std::string("needs ") + p + " (scripts/install-deps.sh installs it)";
    std::string tool = std::string(QV_TEST_BIN_DIR) + "/xquorv";
    if (access(tool.c_str(), X_OK) != 0)
        return "needs the xquorv build (" + tool + ")";
    return std::string();
}

XDisplay::~XDisplay()
{
    stop();
}

// Xvfb picks a free display number itself and reports it through a pipe, so parallel test runs
// need not agree on numbers. The name is set only after that report has arrived, which also means
// the server is ready for clients.
bool XDisplay::start(std::string* why)
{
    int p[2];
    if (pipe(p) != 0)
        return fail(why, "pipe failed");
    // Read before the fork, because the child needs the expected parent's id for its comparison
    // below.
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0)
        return fail(why, "fork failed");
    if (pid == 0) {
        // Asks the kernel to send SIGTERM when the parent goes away, so a crashed test leaves no
        // server running. The setting survives the exec.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent ended between fork and prctl, the death signal would not come any more. A
        // changed parent id reveals that case, and the child leaves at once.
        if (getppid() != parent)
            _exit(1);
        close(p[0]);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        // The write end was made without close-on-exec, so it stays open in Xvfb under the same
        // number, which is passed as the -displayfd argument.
        std::string fd = std::to_string(p[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    // The parent must give up its own copy of the write end. While it held one, the read below
    // would see no end of file if Xvfb died before writing.
    close(p[1]);
    pid_ = pid;
    std::string number;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        struct pollfd pf = {p[0], POLLIN, 0};
        // Waiting in slices of 200 ms brings the loop back to its deadline check. A timeout and an
        // interrupted poll are both simply tried again.
        if (poll(&pf, 1, 200) <= 0)
            continue;
        char c;
        ssize_t n = read(p[0], &c, 1);
        if (n <= 0)
            break;
        // The newline ends the report: "99\n" gives number "99" and the display name ":99".
        // Reading one byte at a time is enough for so short a text.
        if (c == '\n')
            break;
        number += c;
    }
    close(p[0]);
    // Reached when Xvfb could not be executed, ended early or stayed silent for 20 seconds. stop()
    // ends and reaps the child in each of these cases.
    if (number.empty()) {
        stop();
        return fail(why, "Xvfb gave no display number");
    }
    name_ = ":" + number;
    return true;
}

// Gives the server 100 rounds of 50 ms, about 5 seconds, to end after SIGTERM, then kills it. pid_
// becomes -1 once the child is reaped, so a second call, such as the destructor's after an
// explicit stop, does nothing and cannot signal a reused process id.
void XDisplay::stop()
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100; i++) {
        int st;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    int st;
    // SIGKILL cannot be caught, so this wait may block: it collects the exit status and leaves no
    // zombie.
    waitpid(pid_, &st, 0);
    pid_ = -1;
}

std::string ProbeWidget::field(const std::string& key) const
{
    auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
}

// Reads one widget per line, with tabs between the columns: name, class, x, y, width, height,
// managed, sensitive, then any number of key=value columns. Lines with fewer than eight columns
// are skipped, and an extra column without "=" is ignored.
std::vector<ProbeWidget> parseProbeDump(const std::string& text)
{
    std::vector<ProbeWidget> out;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line)) {
        std::vector<std::string> f;
        size_t b = 0;
        for (;;) {
            size_t t = line.find('\t', b);
            // Splitting by hand keeps empty columns, also one at the end of the line, so the fixed
            // columns stay at their positions.
            f.push_back(line.substr(b, t == std::string::npos ? std::string::npos : t - b));
            if (t == std::string::npos)
                break;
            b = t + 1;
        }
        if (f.size() < 8)
            continue;
        ProbeWidget w;
        w.name = f[0];
        w.cls = f[1];
        w.x = atoi(f[2].c_str());
        w.y = atoi(f[3].c_str());
        w.width = atoi(f[4].c_str());
        w.height = atoi(f[5].c_str());
        w.managed = f[6] == "1";
        w.sensitive = f[7] == "1";
        for (size_t i = 8; i < f.size(); i++) {
            size_t eq = f[i].find('=');
            // The first "=" separates key and value, so the value may contain more of them.
            // Unescaping comes after the split, because a tab or newline restored earlier would
            // have been taken for a separator.
            if (eq != std::string::npos)
                w.fields[f[i].substr(0, eq)] = unescape(f[i].substr(eq + 1));
        }
        out.push_back(w);
    }
    return out;
}

// Matches the full name or a tail that begins after a dot: "Text" finds "shell.form.Text" but not
// "shell.form.myText". The first match in dump order wins. The result points into the given
// vector, so it is valid only while that vector lives unchanged.
const ProbeWidget* findWidget(const std::vector<ProbeWidget>& widgets, const std::string& name)
{
    for (const ProbeWidget& w : widgets)
        if (w.name == name ||
            (w.name.size() > name.size() && w.name.compare(w.name.size() - name.size(), name.size(), name) == 0 &&
             w.name[w.name.size() - name.size() - 1] == '.'))
            return &w;
    return nullptr;
}

XClient::XClient(const TempTree& tree, const XDisplay& display, const std::string& program)
    : display_(display), program_(program)
{
    // The tree's mkdir takes names relative to the tree, while base_ holds the full path. Hence
    // the calls below cut off the tree's path and its slash before adding a subdirectory.
    base_ = tree.mkdir("xclient-" + std::to_string(++g_clients), 0755);
    dir_ = tree.mkdir(base_.substr(tree.path().size() + 1) + "/run", 0777);
    // A umask can take bits away at creation, and chmod sets them regardless of it. The client may
    // run as another user and must still be able to write here, in its home and in the dumps
    // directory.
    chmod(dir_.c_str(), 0777);
    std::string home = tree.mkdir(base_.substr(tree.path().size() + 1) + "/home", 0777);
    chmod(home.c_str(), 0777);
    tree.mkdir(base_.substr(tree.path().size() + 1) + "/app-defaults", 0755);
    std::string dumps = tree.mkdir(base_.substr(tree.path().size() + 1) + "/dumps", 0777);
    chmod(dumps.c_str(), 0777);
    fifo_ = base_ + "/probe";
    if (mkfifo(fifo_.c_str(), 0666) == 0)
        chmod(fifo_.c_str(), 0666);
    // Opening for writing alone would fail with O_NONBLOCK until a reader exists. On Linux O_RDWR
    // succeeds at once, so the FIFO is ready before the client starts, and requests written early
    // wait in it.
    fifoFd_ = open(fifo_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
}

XClient::~XClient()
{
    child_.stop();
    if (fifoFd_ >= 0)
        close(fifoFd_);
}

bool XClient::start(const std::map<std::string, std::string>& env, const std::vector<std::string>& args,
                    std::string* why, bool asTestUser, const std::string& cwd)
{
    LaunchOptions o;
    o.argv.push_back(std::string(QV_TEST_BIN_DIR) + "/" + program_);
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    // The caller's variables go in first and the harness's own are assigned over them, so a caller
    // cannot redirect DISPLAY, HOME or the probe by this map.
    o.env = env;
    o.env["DISPLAY"] = display_.name();
    o.env["HOME"] = base_ + "/home";
    // Only the built-in defaults: every app-defaults search names the empty directory.
    o.env["XAPPLRESDIR"] = base_ + "/app-defaults/";
    o.env["XFILESEARCHPATH"] = base_ + "/app-defaults/%N";
    o.env["XUSERFILESEARCHPATH"] = base_ + "/app-defaults/%N";
    o.env["XQUORV_PROBE"] = fifo_;
    // XENVIRONMENT can name a further resource file for Xt to load, which would let settings of
    // the developer's session change the widgets.
    o.unsetEnv = {"XENVIRONMENT"};
    o.cwd = cwd.empty() ? dir_ : cwd;
    o.stdoutPath = base_ + "/stdout";
    o.stderrPath = base_ + "/stderr";
    o.asTestUser = asTestUser;
    if (!child_.start(o))
        return fail(why, child_.error());
    return true;
}

bool XClient::dump(std::vector<ProbeWidget>* widgets, std::string* why)
{
    std::string text;
    if (!request("dump", &text, why))
        return false;
    *widgets = parseProbeDump(text);
    return true;
}

// Writes a line such as "dump <base>/dumps/dump.1" to the FIFO and waits for that file to appear.
// The counter gives each request a fresh name, so a late answer to an earlier request is not taken
// for this one. The file is read as soon as it exists, so it has to appear with its content
// complete.
bool XClient::request(const std::string& verb, std::string* text, std::string* why)
{
    std::string file = base_ + "/dumps/" + verb + "." + std::to_string(++dumps_);
    std::string line = verb + " " + file + "\n";
    // The descriptor is non-blocking, so a full FIFO gives an error instead of a hang. A partial
    // write counts as a failure as well.
    if (fifoFd_ < 0 || write(fifoFd_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        return fail(why, "cannot write to the probe FIFO " + fifo_);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        if (access(file.c_str(), F_OK) == 0) {
            *text = readFile(file);
            unlink(file.c_str());
            return true;
        }
        // An ended child normally stops the wait at once, with its status in the message. With
        // successor_ set, the end of the started process is no reason to give up, and only the 10
        // second limit applies.
        if (!successor_ && !child_.running())
            return fail(why, "the client ended: " + child_.describe());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return fail(why, "no probe " + verb + " within 10 s: " + child_.describe());
}

// Takes a new dump about every 100 ms until the predicate accepts one. A failed dump ends the wait
// immediately, since the client is then gone or silent. On a timeout the last dump is still handed
// out for diagnosis. The limit is checked between dumps, so one slow request can run past it.
bool XClient::waitForWidgets(const std::function<bool(const std::vector<ProbeWidget>&)>& pred,
                             std::vector<ProbeWidget>* widgets, std::string* why, int limitMs)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    std::vector<ProbeWidget> w;
    while (std::chrono::steady_clock::now() < end) {
        if (!dump(&w, why))
            return false;
        if (pred(w)) {
            if (widgets != nullptr)
                *widgets = w;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (widgets != nullptr)
        *widgets = w;
    return fail(why, "the widgets never matched; last dump has " + std::to_string(w.size()) + " widgets");
}

// Returns an empty string for a failed dump, a missing text widget and an empty pane alike. Only
// the failed dump sets why.
std::string XClient::paneText(std::string* why)
{
    std::vector<ProbeWidget> w;
    if (!dump(&w, why))
        return std::string();
    const ProbeWidget* p = findWidget(w, "message_area.textSW.text");
    return p != nullptr ? p->field("text") : std::string();
}

bool xdotool(const XDisplay& display, const std::vector<std::string>& args, std::string* out)
{
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runTool(display, argv, out);
}

// Moves the pointer to the point first, and --sync waits until the move has happened, so the
// helper is asked about a settled state. 0 stands for a failure of either program.
unsigned long windowAt(const XDisplay& display, int x, int y)
{
    std::string out;
    if (!xdotool(display, {"mousemove", "--sync", std::to_string(x), std::to_string(y)}) ||
        !runTool(display, {std::string(QV_TEST_BIN_DIR) + "/qvtest_xwm", "at", std::to_string(x), std::to_string(y)},
                 &out))
        return 0;
    return strtoul(out.c_str(), nullptr, 10);
}

std::vector<std::pair<std::string, std::string>> topLevelClasses(const XDisplay& display)
{
    std::string out;
    std::vector<std::pair<std::string, std::string>> r;
    if (!runTool(display, {std::string(QV_TEST_BIN_DIR) + "/qvtest_xwm", "list"}, &out))
        return r;
    std::stringstream ss(out);
    std::string id, inst, cls, state;
    // Each window is four words separated by white space, so a missing word would shift all that
    // follow. Windows in a state other than "mapped" are read but left out.
    while (ss >> id >> inst >> cls >> state)
        if (state == "mapped")
            r.emplace_back(inst, cls);
    return r;
}

bool closeWindow(const XDisplay& display, const std::string& instance)
{
    return runTool(display, {std::string(QV_TEST_BIN_DIR) + "/qvtest_xwm", "close", instance}, nullptr);
}

bool screenshot(const XDisplay& display, const std::string& png, std::string* why)
{
    std::string xwd = png + ".xwd";
    LaunchOptions o;
    // Without an output option xwd writes its image to standard output, which goes to the
    // intermediate file here.
    o.argv = {"xwd", "-root", "-silent"};
    o.env["DISPLAY"] = display.name();
    o.stdoutPath = xwd;
    if (runProgram(o) != 0)
        return fail(why, "xwd failed");
    LaunchOptions c;
    // The prefixes fix both formats, so convert does not have to derive them from the file names.
    c.argv = {"convert", "xwd:" + xwd, "png:" + png};
    int rc = runProgram(c, std::chrono::seconds(30));
    unlink(xwd.c_str());
    return rc == 0 ? true : fail(why, "convert failed");
}

// Returns the colour as "r,g,b" in decimal, or an empty string when convert fails. The channels
// are fractions from 0 to 1 inside the expression, so full red becomes 255*1 and the text is
// "255,0,0".
std::string pixelAt(const std::string& png, int x, int y)
{
    std::string file = scratch(".px");
    LaunchOptions o;
    o.argv = {"convert", png, "-format", "%[fx:int(255*p{" + std::to_string(x) + "," + std::to_string(y) +
                                              "}.r)],%[fx:int(255*p{" + std::to_string(x) + "," + std::to_string(y) +
                                              "}.g)],%[fx:int(255*p{" + std::to_string(x) + "," + std::to_string(y) +
                                              "}.b)]",
              "info:"};
    o.stdoutPath = file;
    int rc = runProgram(o, std::chrono::seconds(30));
    std::string text = rc == 0 ? readFile(file) : std::string();
    unlink(file.c_str());
    unlink(file.substr(0, file.size() - 3).c_str());
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

std::vector<pid_t> zombieChildren(pid_t pid)
{
    std::vector<pid_t> out;
    DIR* d = opendir("/proc");
    if (d == nullptr)
        return out;
    while (struct dirent* e = readdir(d)) {
        // Entries that are not processes, such as "self" or "meminfo", convert to 0 and are passed
        // over.
        pid_t p = atoi(e->d_name);
        if (p <= 0)
            continue;
        std::string stat = readFile("/proc/" + std::string(e->d_name) + "/stat");
        // The command name stands in parentheses and may itself contain blanks and parentheses, so
        // the last ")" is the one to count from. In "42 (a) b) Z 7 1" the state Z is two
        // characters after it and the parent id 7 four.
        size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 4 >= stat.size())
            continue;
        char state = stat[close + 2];
        pid_t ppid = atoi(stat.c_str() + close + 4);
        if (ppid == pid && state == 'Z')
            out.push_back(p);
    }
    closedir(d);
    return out;
}

}  // namespace qvtest
