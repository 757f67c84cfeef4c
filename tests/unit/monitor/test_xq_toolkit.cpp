// The toolkit layer under its own Xvfb: the character checks of input fields (run by the text
// field's own insertion), list refresh keeping the selection, the shared text and help
// windows, prompts kept on screen, and the cluster's name on the Submit button.
#include <gtest/gtest.h>
#include <X11/Shell.h>
#include <Xm/Form.h>
#include <Xm/List.h>
#include <Xm/Text.h>
#include <Xm/TextF.h>
#include <Xm/Xm.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "qvtest/skip.h"
#include "qvtest/x_display.h"
#include "qvtest/xq_test_shell.h"
#include "xq_tk.h"
#include "xquorv.h"

namespace {

Widget shell(std::string* why)
{
    return qvtest::xqTestShell(why);
}

// Runs the event loop until done() holds (at most 5 s).
bool pump(const std::function<bool()>& done)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
        // XSync makes the server handle what was sent and brings the resulting events into the
        // queue, where XtAppPending can see them.
        XSync(XtDisplay(toplevel), False);
        while (XtAppPending(AppContext) != 0)
            XtAppProcessEvent(AppContext, XtIMAll);
        // Tested after the pending events are dispatched, so done() sees the state their handlers
        // left; the short sleep below keeps the wait from spinning.
        if (done())
            return true;
        usleep(20000);
    }
    return false;
}

// XtVaGetValues hands out a copy of the compound string, and the unparsed text is a second
// allocation. Both are released here, after the text is copied into the std::string.
std::string label(Widget w)
{
    XmString s = nullptr;
    XtVaGetValues(w, XmNlabelString, &s, nullptr);
    char* t = static_cast<char*>(XmStringUnparse(s, nullptr, XmCHARSET_TEXT, XmCHARSET_TEXT, nullptr, 0, XmOUTPUT_ALL));
    std::string out = t != nullptr ? t : "";
    XtFree(t);
    XmStringFree(s);
    return out;
}

// Text and TextField are separate widget classes with their own getters, so the class is asked
// first. Either getter returns memory that the caller frees with XtFree.
std::string text(Widget w)
{
    char* t = XmIsTextField(w) ? XmTextFieldGetString(w) : XmTextGetString(w);
    std::string s = t != nullptr ? t : "";
    XtFree(t);
    return s;
}

// Gives each test the shell and its "work" form. Without a shell, GTEST_SKIP in SetUp keeps the
// test body from running, so the bodies use top_ and form_ unchecked.
class ToolkitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        top_ = shell(&why);
        if (top_ == nullptr)
            GTEST_SKIP() << why;
        form_ = XtNameToWidget(top_, "work");
    }
    Widget top_ = nullptr;
    Widget form_ = nullptr;
};

// Each case types one string into a new field that already holds some text. The check runs as the
// field's modify-verify callback and takes or refuses the insertion as a whole: "512 MB" leaves
// the field empty, not with "512 ". The data column reaches the check as its client data, and the
// same check can decide differently by it: "-5" passes tkDgto with 1 and is refused with 0.
TEST_F(ToolkitTest, InputChecksAcceptAndRefuseWholeInsertions)
{
    struct Case {
        const char* check;
        XtCallbackProc cb;
        long data;
        const char* before;
        int at;
        const char* insert;
        bool accepted;
    } cases[] = {
        {"tkDgto signed", tkDgto, 1, "", 0, "-5", true},
        {"tkDgto signed", tkDgto, 1, "3", 1, "-", false},
        {"tkDgto unsigned", tkDgto, 0, "", 0, "-5", false},
        {"tkDgto unsigned", tkDgto, 0, "3", 1, "0", true},
        {"tk123", tk123, 0, "", 0, "2", true},
        {"tk123", tk123, 0, "1", 1, "2", false},
        {"tk123", tk123, 0, "", 0, " ", false},
        {"tk123", tk123, 0, "", 0, "1 2", true},
        {"tk123", tk123, 0, "", 0, "4", false},
        {"tkDgtUnito", tkDgtUnito, 0, "", 0, "512 mb", true},
        {"tkDgtUnito", tkDgtUnito, 0, "", 0, "512 MB", false},
        {"tkName", tkName, 1, "", 0, "9abc", false},
        {"tkName", tkName, 1, "", 0, "abc_9", true},
        {"tkName", tkName, 0, "", 0, "9abc", true},
        {"tkName", tkName, 0, "", 0, "a-b", false},
        {"tkDgtMaxo", tkDgtMaxo, 0, "", 0, "max", true},
        {"tkDgtMaxo", tkDgtMaxo, 0, "", 0, "min", false},
        {"tkDgtxo", tkDgtxo, 0, "", 0, "2x2x4", true},
        {"tkDgtxo", tkDgtxo, 0, "", 0, "2*2", false},
        {"tkDgtListo", tkDgtListo, 0, "", 0, "0, 1", true},
        {"tkDgtListo", tkDgtListo, 0, "", 0, "0;1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.check) + " \"" + c.before + "\" + \"" + c.insert + "\" at " + std::to_string(c.at));
        Widget f = XtVaCreateManagedWidget("input", xmTextFieldWidgetClass, form_, nullptr);
        // The starting text is set before the callback is added, so only the insertion under test
        // goes through the check.
        XmTextFieldSetString(f, const_cast<char*>(c.before));
        XtAddCallback(f, XmNmodifyVerifyCallback, c.cb, reinterpret_cast<XtPointer>(c.data));
        XmTextFieldInsert(f, c.at, const_cast<char*>(c.insert));
        // The text expected on acceptance, built by the same insertion on a std::string: "3" with
        // "0" at 1 gives "30".
        std::string after = std::string(c.before).insert(static_cast<size_t>(c.at), c.insert);
        EXPECT_EQ(text(f), c.accepted ? after : std::string(c.before));
        XtDestroyWidget(f);
    }
}

TEST_F(ToolkitTest, ListRefreshKeepsTheSelectionByTheFirstWordAndShowsTheEndOfAShorterList)
{
    Widget list = XmCreateScrolledList(form_, const_cast<char*>("list"), nullptr, 0);
    XtVaSetValues(list, XmNselectionPolicy, XmEXTENDED_SELECT, XmNvisibleItemCount, 10, nullptr);
    XtManageChild(list);
    char l1[] = "10.0 alice", l2[] = "12.0 bob", l3[] = "13.0 carol", l4[] = "12.0 bob R", l5[] = "12.01 dave";
    char* first[] = {l1, l2, l3, nullptr};
    tkListRefresh(list, first, 3);
    // Positions in a Motif list count from 1, so this selects "12.0 bob"; False keeps the
    // selection callbacks from being called.
    XmListSelectPos(list, 2, False);
    // A re-sort: the line of 12.0 moved and changed; 12.01 does not take its selection.
    char* sorted[] = {l5, l3, l4, l1, nullptr};
    tkListRefresh(list, sorted, 4);
    int* pos = nullptr;
    int n = 0;
    ASSERT_TRUE(XmListGetSelectedPos(list, &pos, &n));
    ASSERT_EQ(n, 1);
    // "12.0 bob R" is sorted[2] and so stands at position 3. Its first word "12.0" still matches
    // though the rest of the line changed, while "12.01" only shares a beginning with it.
    EXPECT_EQ(pos[0], 3);
    XtFree(reinterpret_cast<char*>(pos));
    // tkGetSelectedItems finds the line among the caller's lines.
    tkGetSelectedItems(list, sorted);
    ASSERT_EQ(cmd_N_SelectedItems, 1);
    // Unlike the list's own positions this index counts from 0: position 3 in the widget is
    // sorted[2].
    EXPECT_EQ(cmd_SelectedItems[0], 2);
    // Gone: nothing stays selected.
    char* without[] = {l1, l3, nullptr};
    tkListRefresh(list, without, 2);
    // When nothing is selected the call returns False and allocates no array, so there is nothing
    // to free.
    EXPECT_FALSE(XmListGetSelectedPos(list, &pos, &n));

    std::vector<std::string> many;
    for (int i = 0; i < 50; i++)
        many.push_back(std::to_string(i) + ".0 line");
    // Pointers are taken only after the vector of strings is complete, since its growth could move
    // the strings and leave the pointers dangling.
    std::vector<char*> lines;
    for (std::string& s : many)
        lines.push_back(&s[0]);
    // The lists handed to tkListRefresh in this test end with a null pointer besides having their
    // count passed.
    lines.push_back(nullptr);
    tkListRefresh(list, lines.data(), 50);
    XmListSetPos(list, 40);
    tkListRefresh(list, lines.data(), 20);
    int top = 0, visible = 0;
    XtVaGetValues(list, XmNtopItemPosition, &top, XmNvisibleItemCount, &visible, nullptr);
    EXPECT_LE(top, 20);
    EXPECT_GE(top + visible - 1, 20);
    // XmCreateScrolledList returns the list inside a scrolled window of its own; destroying that
    // parent removes both.
    XtDestroyWidget(XtParent(list));
}

TEST_F(ToolkitTest, SharedWindowsShowTheLastTextAndHelpWithoutCatalog)
{
    char a[] = "first text\n", b[] = "second ", c[] = "text\n";
    char* one[] = {a, nullptr};
    char* two[] = {b, c, nullptr};
    // The second call must replace the text of the first, and its two pieces must come out joined
    // as one text.
    tkStringsPopup(one, "ignored", 0);
    tkStringsPopup(two, "ignored", 0);
    ASSERT_NE(details_window, nullptr);
    EXPECT_EQ(text(XtNameToWidget(details_window, "*text")), "second text\n");

    // A null first argument stands for no catalog: the window still opens, with a fallback message
    // that also appears in its title.
    tkHelp(nullptr, 7);
    ASSERT_NE(help_window, nullptr);
    EXPECT_EQ(text(XtNameToWidget(help_window, "*text")), "The help panel is not available.");
    char* title = nullptr;
    XtVaGetValues(help_window, XtNtitle, &title, nullptr);
    EXPECT_STREQ(title, "xquorv Help: The help panel is not available.");
}

TEST_F(ToolkitTest, APromptAtTheRightEdgeIsMovedOntoTheScreen)
{
    Display* d = XtDisplay(top_);
    int sw = WidthOfScreen(XtScreen(top_));
    // The pointer is put 10 pixels from the right edge, so a prompt opened there at its full width
    // would run off the screen.
    XWarpPointer(d, None, RootWindowOfScreen(XtScreen(top_)), 0, 0, 0, 0, sw - 10, 100);
    Widget p = tkPrompt(top_, 65, "0", [](const char*, int) {}, nullptr, nullptr, "Edge", 0);
    Widget s = XtParent(p);
    int x = -1, w = 0;
    // Mapping and moving a window take several round trips with the server, so the position is
    // asked for again after each batch of events until it fits.
    bool placed = pump([&] {
        // Before it is realized the shell has no window, and the X calls below need one.
        if (!XtIsRealized(s))
            return false;
        XWindowAttributes a;
        XGetWindowAttributes(d, XtWindow(s), &a);
        Window child;
        int rx = 0, ry = 0;
        // The attributes give a position relative to the parent window, which may be a window
        // manager's frame; translating the origin to the root window gives the place on the
        // screen.
        XTranslateCoordinates(d, XtWindow(s), RootWindowOfScreen(XtScreen(top_)), 0, 0, &rx, &ry, &child);
        x = rx;
        w = a.width;
        return a.map_state == IsViewable && x > 0 && x + w <= sw;
    });
    EXPECT_TRUE(placed) << "x " << x << " width " << w << " screen " << sw;
    XtDestroyWidget(s);
}

TEST_F(ToolkitTest, SubmitNamesTheOtherCluster)
{
    char east[] = "east";
    // app_data is shared by the whole program and here points into a local array, so it is set
    // before the dialogue is created and reset below, before the array goes away and later tests
    // run.
    app_data.XCluster = east;
    ActionAreaItem items[] = {{"Submit", 1, nullptr, nullptr, 0}, {"Cancel", 1, nullptr, nullptr, 0}};
    Widget work = tkCreate_Custom_Dialogue(top_, "submitter", items, 2, 1);
    // The widget keeps the name "Submit" although its label changes, so a lookup by name still
    // finds it.
    Widget submit = XtNameToWidget(XtParent(work), "action_area.Submit");
    ASSERT_NE(submit, nullptr);
    EXPECT_EQ(label(submit), "Submit to east");
    EXPECT_EQ(label(XtNameToWidget(XtParent(work), "action_area.Cancel")), "Cancel");
    app_data.XCluster = nullptr;
    // The whole top shell is destroyed, not just the work area that the create call returned.
    XtDestroyWidget(tkTopShell(work));
}

}  // namespace
