// Driving the graphical client's widgets with real X events, on top of the probe dumps of
// qvtest/x_display.h: menus, prompts, dialogs and the Messages pane.
//
//   qvtest::XDriver d(display, client);
//   d.choose("job_status", "Refresh", "Refresh_Jobs");    // pulldown and entry
//   d.choosePath("job_status", "Select", {"Select_All", "Select_All_Running"});   // through cascades
//   d.typeInto("prompt_popup", "(^qvtest$)", 40);         // erase 40 characters, type
//   d.pressOk("prompt_popup");
//   d.paneHas("Show all running jobs.\n");
#ifndef QVTEST_X_DRIVER_H
#define QVTEST_X_DRIVER_H

#include <functional>
#include <string>
#include <vector>

#include "qvtest/x_display.h"

namespace qvtest {

using XWidgets = std::vector<ProbeWidget>;

// Occurrences of what in text.
int countOf(const std::string& text, const std::string& what);
// The widget named name under the pane (its menus included).
const ProbeWidget* inPane(const XWidgets& w, const std::string& pane, const std::string& name);

class XDriver {
public:
    XDriver(const XDisplay& display, XClient& client) : display_(display), client_(client) {}

    void click(const ProbeWidget& w);
    // Waits until the widget find returns is shown (realised and managed); a copy of it.
    ProbeWidget shown(const std::function<const ProbeWidget*(const XWidgets&)>& find);
    // Opens the pane's pulldown cascade and chooses the entry; entries under a cascade entry
    // are reached by naming the cascade entries in between.
    void choosePath(const std::string& pane, const std::string& cascade, const std::vector<std::string>& items);
    void choose(const std::string& pane, const std::string& cascade, const std::string& item)
    {
        choosePath(pane, cascade, std::vector<std::string>{item});
    }
    // The shown widget of a dialog shell ("prompt_popup", "Text").
    ProbeWidget dialogPart(const std::string& shell, const std::string& name);
    // Types into a prompt's text field after erasing erase characters; the field's text.
    std::string typeInto(const std::string& shell, const std::string& text, int erase);
    void pressOk(const std::string& shell) { click(dialogPart(shell, "OK")); }
    // Waits until the Messages pane holds text at least times times.
    bool paneHas(const std::string& text, int times = 1);
    // Waits until the widget's field satisfies pred; its last value.
    std::string waitField(const std::string& widget, const std::string& field,
                          const std::function<bool(const std::string&)>& pred, int limitMs = 20000);

private:
    const XDisplay& display_;
    XClient& client_;
};

}  // namespace qvtest

#endif
