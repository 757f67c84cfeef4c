// The X test harness of the graphical client.
//
//   qvtest::XDisplay x;                       // its own Xvfb, display number from -displayfd
//   ASSERT_TRUE(x.start(&why)) << why;
//   qvtest::XClient c(tree, x);               // fresh HOME, empty app-defaults, a probe FIFO
//   ASSERT_TRUE(c.start(cluster.env(), {"-logging"}, &why)) << why;
//   std::vector<qvtest::ProbeWidget> w;
//   ASSERT_TRUE(c.waitForWidgets([](auto& w) { ... }, &w, &why)) << why;
//   const ProbeWidget* pane = qvtest::findWidget(w, "message_area.textSW.text");
//   qvtest::xdotool(x, {"mousemove", "10", "10", "click", "1"});   // real events
//
// The probe (test builds only) writes one line per widget of the client's realised shells:
// full name, class, root x, y, width, height, managed, sensitive, then key=value fields
// (window, label, text, toggle, items, selected, title). Tests look at widgets, click and type at
// their positions with xdotool, and never call the client's callbacks.
#ifndef QVTEST_X_DISPLAY_H
#define QVTEST_X_DISPLAY_H

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "qvtest/child_process.h"

namespace qvtest {

class TempTree;

// "" when Xvfb, xdotool, xwd and convert are installed, else the reason.
std::string needXvfb();

class XDisplay {
public:
    XDisplay() = default;
    ~XDisplay();   // stops the server by its pid
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    // Xvfb -displayfd N -screen 0 1280x1024x24 -nolisten tcp; waits for the number.
    bool start(std::string* why = nullptr);
    void stop();
    const std::string& name() const { return name_; }   // ":N"
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::string name_;
};

struct ProbeWidget {
    std::string name;    // full name, "xquorv.toppane.message_area.textSW.text"
    std::string cls;     // widget class name
    int x = 0, y = 0, width = 0, height = 0;
    bool managed = false, sensitive = false;
    std::map<std::string, std::string> fields;   // window, label, text, toggle, items, selected, title
    std::string field(const std::string& key) const;
    // The centre in root coordinates.
    int cx() const { return x + width / 2; }
    int cy() const { return y + height / 2; }
};
// Parses a probe dump (escapes \\ \n \t undone).
std::vector<ProbeWidget> parseProbeDump(const std::string& text);
// The first widget whose full name is name or ends in "." + name.
const ProbeWidget* findWidget(const std::vector<ProbeWidget>& widgets, const std::string& name);

class XClient {
public:
    // dir: a directory in the tree for HOME, the app-defaults and the probe files.
    XClient(const TempTree& tree, const XDisplay& display, const std::string& program = "xquorv");
    ~XClient();
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    // Starts the program from the build with the cluster's environment and the arguments;
    // asTestUser runs it as qvtest (root runs only). cwd "" = the client's own directory.
    bool start(const std::map<std::string, std::string>& env, const std::vector<std::string>& args,
               std::string* why = nullptr, bool asTestUser = false, const std::string& cwd = "");
    // One dump through the probe (waits up to 10 s).
    bool dump(std::vector<ProbeWidget>* widgets, std::string* why = nullptr);
    // Another probe request ("timing"): the text the client writes for "verb <file>".
    bool request(const std::string& verb, std::string* text, std::string* why = nullptr);
    // Dumps until pred holds (up to limitMs).
    bool waitForWidgets(const std::function<bool(const std::vector<ProbeWidget>&)>& pred,
                        std::vector<ProbeWidget>* widgets, std::string* why = nullptr, int limitMs = 15000);
    // The text of the Messages pane ("" when not there).
    std::string paneText(std::string* why = nullptr);

    // After the client replaces itself (Restart), dumps are answered by its successor, which
    // reads the same probe FIFO: the end of the first process no longer fails a dump.
    void allowSuccessor() { successor_ = true; }

    ChildProcess& process() { return child_; }
    const std::string& dir() const { return dir_; }   // the client's working directory
    std::string stderrText() const { return child_.stderrText(); }

private:
    const XDisplay& display_;
    std::string program_;
    std::string base_;
    std::string dir_;
    std::string fifo_;
    int fifoFd_ = -1;
    int dumps_ = 0;
    bool successor_ = false;
    ChildProcess child_;
};

// Moves the pointer to (x, y) with xdotool and returns the deepest mapped window there, 0
// when unknown.
unsigned long windowAt(const XDisplay& display, int x, int y);
// Runs xdotool on the display; its standard output in *out.
bool xdotool(const XDisplay& display, const std::vector<std::string>& args, std::string* out = nullptr);
// The WM_CLASS (instance, class) of each mapped top-level window (the harness's Xlib tool).
std::vector<std::pair<std::string, std::string>> topLevelClasses(const XDisplay& display);
// Sends WM_DELETE_WINDOW to the top-level windows whose WM_CLASS instance is instance.
bool closeWindow(const XDisplay& display, const std::string& instance);
// A screenshot of the root window as PNG (xwd | convert).
bool screenshot(const XDisplay& display, const std::string& png, std::string* why = nullptr);
// The colour of one pixel of a PNG as "r,g,b" (0-255), "" when it cannot be read.
std::string pixelAt(const std::string& png, int x, int y);
// The zombie children of pid (state Z in /proc).
std::vector<pid_t> zombieChildren(pid_t pid);

}  // namespace qvtest

#endif
