// Driving the graphical client's widgets with real X events (qvtest/x_driver.h).
#include "qvtest/x_driver.h"

#include <gtest/gtest.h>

namespace qvtest {

namespace {

const char kPane[] = "message_area.textSW.text";

bool endsWith(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// Overlapping finds count too, because the search goes on one character after the last hit: "aa"
// occurs twice in "aaa".
int countOf(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// The pane must be an inner part of the dotted name, with something before and after it, while the
// name must be its tail. The name may have several parts, such as "menubar.File". The result
// points into w.
const ProbeWidget* inPane(const XWidgets& w, const std::string& pane, const std::string& name)
{
    for (const ProbeWidget& x : w)
        if (x.name.find("." + pane + ".") != std::string::npos && endsWith(x.name, "." + name))
            return &x;
    return nullptr;
}

void XDriver::click(const ProbeWidget& w)
{
    // A failed assertion here marks the test as failed but returns only from click(), so the
    // calling method carries on.
    ASSERT_TRUE(xdotool(display_, {"mousemove", std::to_string(w.cx()), std::to_string(w.cy()), "click", "1"}));
}

// Waits for a widget that can really be clicked: managed, wider than one pixel and with a window
// of its own. Gadgets are let through without one, since they draw in their parent's window. After
// a timeout the test is marked failed and an empty ProbeWidget comes back.
ProbeWidget XDriver::shown(const std::function<const ProbeWidget*(const XWidgets&)>& find)
{
    XWidgets w;
    std::string why;
    bool ok = client_.waitForWidgets(
        [&](const XWidgets& x) {
            const ProbeWidget* p = find(x);
            return p != nullptr && p->managed && p->width > 1 &&
                   (!p->field("window").empty() || endsWith(p->cls, "Gadget"));
        },
        &w, &why);
    EXPECT_TRUE(ok) << why;
    // The pointer seen by the predicate belonged to the dump inside the wait, so the search is
    // repeated on the copy in w. The widget is returned by value because w ends with this method.
    const ProbeWidget* p = ok ? find(w) : nullptr;
    return p != nullptr ? *p : ProbeWidget();
}

// Opens the cascade button and then clicks through the items in order. Each item is looked up only
// after the click before it and waited for, so a submenu has time to appear.
void XDriver::choosePath(const std::string& pane, const std::string& cascade, const std::vector<std::string>& items)
{
    click(shown([&](const XWidgets& w) { return inPane(w, pane, "menubar." + cascade); }));
    for (const std::string& item : items)
        click(shown([&](const XWidgets& w) { return inPane(w, pane, item); }));
}

ProbeWidget XDriver::dialogPart(const std::string& shell, const std::string& name)
{
    return shown([&](const XWidgets& w) -> const ProbeWidget* {
        // Unmanaged widgets are passed over already in the search. Otherwise one of the same name
        // earlier in the dump would hide the part that is on display.
        for (const ProbeWidget& x : w)
            if (x.name.find("." + shell + ".") != std::string::npos && endsWith(x.name, "." + name) && x.managed)
                return &x;
        return nullptr;
    });
}

// Puts the pointer over the field, goes to the end of its text, erases the given number of
// characters and types the new text. With "abc", erase 2 and text "x" the field should hold "ax".
// The returned content comes from a fresh dump, so it is what the client really took in.
std::string XDriver::typeInto(const std::string& shell, const std::string& text, int erase)
{
    ProbeWidget field = dialogPart(shell, "Text");
    EXPECT_TRUE(xdotool(display_, {"mousemove", std::to_string(field.cx()), std::to_string(field.cy())}));
    std::vector<std::string> keys = {"key", "--delay", "20", "End"};
    for (int i = 0; i < erase; i++)
        keys.push_back("BackSpace");
    EXPECT_TRUE(xdotool(display_, keys));
    if (!text.empty()) {
        EXPECT_TRUE(xdotool(display_, {"type", "--delay", "20", text}));
    }
    XWidgets w;
    std::string why;
    EXPECT_TRUE(client_.dump(&w, &why)) << why;
    for (const ProbeWidget& x : w)
        if (x.name.find("." + shell + ".") != std::string::npos && endsWith(x.name, ".Text") && x.managed)
            return x.field("text");
    return std::string();
}

// Succeeds with at least the given number of occurrences, so extra ones do not fail it. On failure
// the whole pane text is added to the test's message.
bool XDriver::paneHas(const std::string& text, int times)
{
    std::string why;
    bool ok = client_.waitForWidgets(
        [&](const XWidgets& w) {
            const ProbeWidget* p = findWidget(w, kPane);
            return p != nullptr && countOf(p->field("text"), text) >= times;
        },
        nullptr, &why, 20000);
    EXPECT_TRUE(ok) << text << " (" << times << ")\n" << why << "\npane:\n" << client_.paneText();
    return ok;
}

std::string XDriver::waitField(const std::string& widget, const std::string& field,
                               const std::function<bool(const std::string&)>& pred, int limitMs)
{
    XWidgets w;
    std::string why, last;
    bool ok = client_.waitForWidgets(
        [&](const XWidgets& x) {
            const ProbeWidget* p = findWidget(x, widget);
            if (p == nullptr)
                return false;
            // Kept outside the predicate, so the failure message and the result show the last
            // value seen even when it was not accepted.
            last = p->field(field);
            return pred(last);
        },
        &w, &why, limitMs);
    EXPECT_TRUE(ok) << widget << "." << field << ": " << last << "\n" << why;
    return last;
}

}  // namespace qvtest
