// The Machines pane's sort window: the toggles of the configured sort are set, and choosing
// a toggle sorts the list by that key (primary and secondary).
#include <gtest/gtest.h>
#include <X11/IntrinsicP.h>
#include <Xm/ToggleB.h>

#include <string>

#include "qvtest/xq_test_shell.h"
#include "xq_callbacks.h"
#include "xq_machines.h"
#include "xquorv.h"

namespace {

Widget toggle(const char* row, const char* name)
{
    Widget shell = nullptr;
    for (Cardinal i = 0; i < toplevel->core.num_popups; i++)
        if (std::string(XtName(toplevel->core.popup_list[i])) == "hostsort")
            shell = toplevel->core.popup_list[i];
    return shell != nullptr ? XtNameToWidget(shell, (std::string("*") + row + "." + name).c_str()) : nullptr;
}

TEST(HostSortWindow, TogglesShowAndSetTheSort)
{
    std::string why;
    if (qvtest::xqTestShell(&why) == nullptr)
        GTEST_SKIP() << why;
    app_data.machine_sort = XQ_MSORT_NAME;
    app_data.machine_sort_2nd = 11;   // by_Arch
    MachineSetSort();
    Widget name = toggle("HostSortPrimary", "by_Name"), arch2 = toggle("HostSortSecondary", "by_Arch");
    ASSERT_NE(name, nullptr);
    ASSERT_NE(arch2, nullptr);
    EXPECT_TRUE(XmToggleButtonGetState(name));
    EXPECT_TRUE(XmToggleButtonGetState(arch2));
    EXPECT_FALSE(XmToggleButtonGetState(toggle("HostSortPrimary", "by_Arch")));

    XmToggleButtonSetState(toggle("HostSortPrimary", "by_LdAvg"), True, True);
    EXPECT_EQ(MachineSortParametersPrimary, 9);
    XmToggleButtonSetState(toggle("HostSortSecondary", "by_Idle"), True, True);
    EXPECT_EQ(MachineSortParametersSecondary, 10);
    EXPECT_EQ(MachineSortParametersPrimary, 9);
    MachineSetSort();   // a second use raises the same window
    EXPECT_TRUE(XmToggleButtonGetState(toggle("HostSortPrimary", "by_LdAvg")));
}

}  // namespace
