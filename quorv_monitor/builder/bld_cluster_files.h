// A step's cluster input and output files: the setters of the main window's two fields and
// the storing of a list window's rows. An entry is "local,remote"; entries read from a file
// may use a blank instead of the comma.
#ifndef BLD_CLUSTER_FILES_H
#define BLD_CLUSTER_FILES_H

#include <string>
#include <utility>
#include <vector>

enum BldClusterList { BLD_CLUSTER_IN = 0, BLD_CLUSTER_OUT = 1 };

// Rows the list windows start with.
constexpr int BLD_CLUSTER_ROWS = 10;

// What the graphical client shows of the lists; either call may be null (headless use).
struct BldClusterView {
    // Shows entry (NULL: nothing) in row (1-based) of the list's window when that window exists.
    void (*show_row)(int list, int row, const char* entry);
    // Shows text (NULL: nothing) in the list's field of the main window.
    void (*show_main)(int list, const char* text);
};
void bld_set_cluster_view(const BldClusterView* view);

void cmdSetClusterOut(const char* text);
void cmdSetClusterIn(const char* text);

// Appends a copy of entry to the current step's list and shows it in the list window's row
// of that number (a reader's second and later entries).
void bld_append_cluster_file(int list, const char* entry);

// The current step's entries of a list, in order.
std::vector<std::string> bld_cluster_entries(int list);

// Stores a window's rows (local, remote) as the current step's entries of the list: rows with
// both names become "local,remote" entries, rows with neither are skipped. Returns 0, or the
// 1-based number of the first row with only one name, where storing stopped (the entries
// before it are kept).
int bld_store_cluster_rows(int list, const std::vector<std::pair<std::string, std::string>>& rows);

// The local and the remote name of an entry (split at commas and blanks; "" where missing).
std::pair<std::string, std::string> bld_split_cluster_entry(const char* entry);

#endif
