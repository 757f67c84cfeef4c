// The builder windows as the job command file reader shows the first step in them: rows found
// by name in the field tables, drop-down items, radio toggles with their rows' callbacks and
// the requirement windows' fields.
#include "xq_bld_restore.h"

#include <Xm/ComboBox.h>
#include <Xm/RowColumn.h>
#include <Xm/TextF.h>
#include <Xm/Xm.h>

#include <cstring>
#include <string>

#include "bld_model.h"
#include "xq_bld_subwindows.h"
#include "xq_builder_window.h"
#include "xq_tk.h"

namespace {

// Puts values into the builder's fields by name, so the caller needs no widget. A name is looked
// up in the shared field tables, and the row found decides whether text goes to a text field or a
// drop-down selection. Radio toggles are searched separately, and the row's own setter runs after
// the toggles are set. Names that are not found are ignored.
BuildFieldDesc* find_row(const char* name)
{
    if (name == nullptr)
        return nullptr;
    // This row is reached through its own pointer, so it is answered before the tables are
    // searched.
    if (strcmp(name, "childinput") == 0)
        return BuildBlockingEdit;
    // Table order matters: when two tables share a name, the earlier one wins.
    for (BuildFieldDesc* table : {Basic_Job_Information, Limits, Ckpt, Nodes, Meshvale})
        for (BuildFieldDesc* row = table; row->name != nullptr; row++)
            if (strcmp(row->name, name) == 0)
                return row;
    return nullptr;
}

bool is_combo(const BuildFieldDesc* row)
{
    // widget_class points to the class variable, hence the second dereference before comparing.
    return row->widget_class != nullptr && *row->widget_class == xmComboBoxWidgetClass;
}

bool listed(Widget combo, const char* item)
{
    XmStringTable items = nullptr;
    int count = 0;
    // The items belong to the combo box and must not be freed here.
    XtVaGetValues(combo, XmNitems, &items, XmNitemCount, &count, nullptr);
    bool found = false;
    for (int i = 0; i < count && !found; i++) {
        char* t = nullptr;
        if (XmStringGetLtoR(items[i], XmFONTLIST_DEFAULT_TAG, &t) && t != nullptr)
            found = strcmp(t, item) == 0;
        // Each converted string is a new allocation; XtFree accepts the null left by a failed
        // conversion.
        XtFree(t);
    }
    return found;
}

}  // namespace

void xq_show_text(const char* row, const char* text)
{
    BuildFieldDesc* r = find_row(row);
    if (r == nullptr || r->widget == nullptr)
        return;
    if (is_combo(r))
        bld_select_item(r, text);
    else
        bld_set_text(r, text);
}

bool xq_show_item(const char* row, const char* item)
{
    BuildFieldDesc* r = find_row(row);
    if (r == nullptr || r->widget == nullptr || item == nullptr)
        return false;
    // Asked before selecting, so the answer describes the list as it stood then.
    bool known = listed(r->widget, item);
    bld_select_item(r, item);
    return known;
}

void xq_show_toggle(const char* toggle)
{
    if (toggle == nullptr)
        return;
    for (BuildFieldDesc* table : {RadioButtons, RadioButtonsB, Nodes, Meshvale})
        for (BuildFieldDesc* row = table; row->name != nullptr; row++) {
            // Only radio rows with toggles of their own can match; other rows are skipped.
            if (row->widget_class == nullptr || *row->widget_class != xmRowColumnWidgetClass || row->sub == nullptr)
                continue;
            BuildFieldDesc* match = nullptr;
            for (BuildFieldDesc* k = row->sub; k->name != nullptr; k++)
                if (strcmp(k->name, toggle) == 0)
                    match = k;
            if (match == nullptr)
                continue;
            // The siblings are switched off explicitly, so exactly the matching toggle is left on
            // among those that have widgets.
            for (BuildFieldDesc* k = row->sub; k->name != nullptr; k++)
                if (k->widget != nullptr)
                    tkToggleSet(k->widget, k == match ? 1 : 0, 0);
            // The row's client data is its setter and the toggle's is a number stored as a
            // pointer, as RADIO_ROW and TOGGLE lay them out; a toggle made with value 2 calls the
            // setter with 2.
            if (row->client_data != nullptr)
                reinterpret_cast<void (*)(int)>(row->client_data)(static_cast<int>(
                    reinterpret_cast<long>(match->client_data)));
            return;
        }
}

void xq_mcm_toggles(int code)
{
    // The code is passed on unchanged, so 4 reaches the second group as 4, not as 1. Codes outside
    // 0 to 7 do nothing.
    if (code >= 0 && code <= 2)
        set_mcm_mem_toggles(code);
    else if (code >= 3 && code <= 5)
        set_mcm_sni_toggles(code);
    else if (code == 6 || code == 7)
        set_mcm_alloc_toggles(code);
}

void xq_requirement_field(int kind, const char* field, const char* text)
{
    // Any kind other than 1 or 0 selects Meshvale.
    BuildFieldDesc* table = kind == 1 ? Requirements : kind == 0 ? Preferences : Meshvale;
    for (BuildFieldDesc* row = table; row != nullptr && row->name != nullptr; row++)
        if (strcmp(row->name, field) == 0)
            bld_set_text(row, text);
}
