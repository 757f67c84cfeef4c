// The current step's cluster input and output file lists.
#include "bld_cluster_files.h"

#include <cstdlib>
#include <cstring>

#include "bld_model.h"

namespace {

// Edits the current step's cluster input and output lists in place and passes changes to a view
// when one is set. The list functions reach the step through list_of, whose pointers let them
// change the count and the array together. Growth goes through reserve, which can replace the
// array, so an array pointer must be read after that call. The entries are heap strings that the
// list owns. bld_store_cluster_rows does not call the view.
const BldClusterView* g_view = nullptr;

struct ListRef {
    int32_t* count;
    char*** files;
};

ListRef list_of(int list)
{
    bld_ensure_job();
    BuildStepRecord* s = BuilderProcs;
    if (list == BLD_CLUSTER_OUT)
        return {&s->cluster_output_count, &s->cluster_output_files};
    // Any value other than BLD_CLUSTER_OUT selects the input list.
    return {&s->cluster_input_count, &s->cluster_input_files};
}

// Makes room for at least need slots, keeping one NULL slot past them; slots beyond the
// count are always NULL.
void reserve(ListRef l, int need)
{
    // The array's capacity is not recorded, so only the count is relied on: with 1 entry in a
    // 10-slot array, a need of 2 still allocates a new array.
    if (*l.files != nullptr && need <= *l.count)
        return;
    int room = need > BLD_CLUSTER_ROWS ? need : BLD_CLUSTER_ROWS;
    char** grown = static_cast<char**>(calloc(static_cast<size_t>(room) + 1, sizeof(char*)));
    // Only the pointers move; the strings stay where they are, so the old array alone is freed.
    for (int i = 0; *l.files != nullptr && i < *l.count; i++)
        grown[i] = (*l.files)[i];
    free(*l.files);
    *l.files = grown;
}

void show_row(int list, int row, const char* entry)
{
    if (g_view != nullptr && g_view->show_row != nullptr)
        g_view->show_row(list, row, entry);
}

void show_main(int list, const char* text)
{
    if (g_view != nullptr && g_view->show_main != nullptr)
        g_view->show_main(list, text);
}

void set_first(int list, const char* text)
{
    ListRef l = list_of(list);
    reserve(l, 1);
    char** f = *l.files;
    free(f[0]);
    f[0] = text != nullptr ? strdup(text) : nullptr;
    // Counted even when text is empty, so that the removal below can take one off: an empty list
    // goes 0, 1, 0.
    if (*l.count == 0)
        *l.count = 1;
    show_row(list, 1, text);
    if (text != nullptr && text[0] != '\0' && strcmp(text, " ") != 0)
        return;
    // An emptied field removes the first entry; the next one moves up.
    int n = *l.count;
    free(f[0]);
    f[0] = nullptr;
    // With "a,b" and "c,d", clearing the field puts "c,d" in the main window and row 1, blanks row
    // 2 and leaves a count of 1.
    if (n > 1 && f[1] != nullptr) {
        show_main(list, f[1]);
        for (int i = 0; i + 1 < n; i++) {
            f[i] = f[i + 1];
            show_row(list, i + 1, f[i]);
        }
        f[n - 1] = nullptr;
        show_row(list, n, nullptr);
    }
    *l.count = n - 1;
}

}  // namespace

// The pointer itself is kept, so the view must stay alive while it is set; null turns showing off.
void bld_set_cluster_view(const BldClusterView* view)
{
    g_view = view;
}

void cmdSetClusterOut(const char* text)
{
    set_first(BLD_CLUSTER_OUT, text);
}

void cmdSetClusterIn(const char* text)
{
    set_first(BLD_CLUSTER_IN, text);
}

void bld_append_cluster_file(int list, const char* entry)
{
    ListRef l = list_of(list);
    int n = *l.count;
    reserve(l, n + 1);
    (*l.files)[n] = strdup(entry != nullptr ? entry : "");
    *l.count = n + 1;
    // A null entry is stored as an empty string but passed to the view as null.
    show_row(list, n + 1, entry);
}

std::vector<std::string> bld_cluster_entries(int list)
{
    ListRef l = list_of(list);
    std::vector<std::string> out;
    for (int i = 0; i < *l.count && *l.files != nullptr; i++)
        out.emplace_back((*l.files)[i] != nullptr ? (*l.files)[i] : "");
    return out;
}

int bld_store_cluster_rows(int list, const std::vector<std::pair<std::string, std::string>>& rows)
{
    ListRef l = list_of(list);
    reserve(l, static_cast<int>(rows.size()));
    char** f = *l.files;
    int old = *l.count;
    int n = 0;
    int bad = 0;
    for (size_t r = 0; r < rows.size(); r++) {
        const auto& row = rows[r];
        if (row.first.empty() && row.second.empty())
            continue;
        if (row.first.empty() || row.second.empty()) {
            bad = static_cast<int>(r) + 1;
            break;
        }
        // n never exceeds r, so the slot is within the reserved room; it holds an old entry or
        // NULL, and free accepts both.
        free(f[n]);
        f[n++] = strdup((row.first + "," + row.second).c_str());
    }
    // Also runs after a bad row: with 3 old entries and only row 1 stored, the other two are
    // released.
    for (int i = n; i < old; i++) {
        free(f[i]);
        f[i] = nullptr;
    }
    *l.count = n;
    return bad;
}

std::pair<std::string, std::string> bld_split_cluster_entry(const char* entry)
{
    std::pair<std::string, std::string> out;
    if (entry == nullptr)
        return out;
    std::string* part[2] = {&out.first, &out.second};
    int k = 0;
    const char* p = entry;
    // Runs of separators count as one and a third name is ignored: "a, b c" gives "a" and "b".
    while (*p != '\0' && k < 2) {
        while (*p == ',' || *p == ' ')
            p++;
        const char* b = p;
        while (*p != '\0' && *p != ',' && *p != ' ')
            p++;
        if (p > b)
            part[k++]->assign(b, p);
    }
    return out;
}
