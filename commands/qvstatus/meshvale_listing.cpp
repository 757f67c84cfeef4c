// qvstatus -b, -b -l, -B and -P: the Meshvale machine in one table line, its size with the
// map of its base partitions, its switches and wires, its base partitions and its
// partitions. The geometry the central manager sends is trusted only within bounds; the
// lines and word lists are built with bounded appends. The switches are shown when the
// class D_MV_SWITCHES is on (QVSTATUS_DEBUG in the configuration).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "cmd_frame.h"
#include "disp_recs.h"
#include "qvapi/api.h"
#include "qvapi/base/printer.h"
#include "qvapi/config_reader.h"
#include "qvapi/meshvale.h"
#include "qvstatus.h"

namespace {

const int kMaxLine = 4096;   // word lists wrap here
const qv_mask_t D_MV_SWITCHES = 1ULL << 61;
const int kMaxCell = 256;    // map cells are at most this wide; longer texts are cut

const char* ps(int v)
{
    return enum_to_string(static_cast<MvPartitionState>(v));
}
const char* st(int v)
{
    return enum_to_string(static_cast<MvState>(v));
}
const char* port(int v)
{
    return enum_to_string(static_cast<MvPort>(v));
}

bool switchesShown()
{
    return dprintf_flag_is_set(D_MV_SWITCHES) != 0;
}

// The classes of QVSTATUS_DEBUG join the output printer's; "D_MV_SWITCHES" names bit 61.
void readDebugClasses()
{
    Printer* p = cmd_output_printer();
    if (p == nullptr)
        return;
    qv_mask_t mask = p->mask();
    for (const string& w : ConfigReader::process().getList("QVSTATUS_DEBUG"))
        mask |= w == "D_MV_SWITCHES" ? D_MV_SWITCHES : dprintf_parse_flags(w.data());
    p->setMask(mask);
}

void dataError()
{
    dprintfx(CMD_MSG, 15, 109,
             "%1$s: 2512-300 Program encountered an error while processing data received from the central manager.\n",
             MyName);
    set_rc(1);
}

// text right-aligned in a cell of width w that ends with "|", cut to fit.
void appendCell(std::string& line, const std::string& text, int w)
{
    std::string t = text.substr(0, static_cast<size_t>(w - 2));
    line.append(static_cast<size_t>(w - 1) - t.size(), ' ');
    line += t;
    line += '|';
}

void mapLine(const std::string& line, int y = -1)
{
    if (y >= 0)
        dprintfx(D_ALWAYS | D_NOHEADER, "%2d %s\n", y, line.c_str());
    else
        dprintfx(D_ALWAYS | D_NOHEADER, "   %s\n", line.c_str());
}

std::string border(int length, char end, char fill)
{
    std::string b(static_cast<size_t>(length), fill);
    b.front() = end;
    b.back() = end;
    return b;
}

void printMap(const MvMachine& m)
{
    const int X = m.size[0], Y = m.size[1], Z = m.size[2];
    size_t longest = 0;
    for (const MvBP& b : m.bps)
        longest = std::max(longest, static_cast<size_t>(b.id.length()));
    int cell = std::min(std::max(static_cast<int>(longest) + 2, 12), kMaxCell) + 1;
    int length = cell * X;
    std::vector<const MvBP*> grid(static_cast<size_t>(X) * Y * Z, nullptr);
    for (const MvBP& b : m.bps) {
        const int* l = b.location;
        if (l[0] >= 0 && l[0] < X && l[1] >= 0 && l[1] < Y && l[2] >= 0 && l[2] < Z)
            grid[static_cast<size_t>(l[0]) + static_cast<size_t>(X) * l[1] + static_cast<size_t>(X) * Y * l[2]] = &b;
    }
    for (int z = Z - 1; z >= 0; z--) {
        std::string title = "Z = " + std::to_string(z);
        dprintfx(D_ALWAYS | D_NOHEADER, "%s\n", title.c_str());
        dprintfx(D_ALWAYS | D_NOHEADER, "%s\n", std::string(title.size(), '=').c_str());
        mapLine(border(length, '+', '-'));
        for (int y = Y - 1; y >= 0; y--) {
            std::string ids, states, names;
            for (int x = 0; x < X; x++) {
                const MvBP* b = grid[static_cast<size_t>(x) + static_cast<size_t>(X) * y + static_cast<size_t>(X) * Y * z];
                std::string id, state, name;
                if (b != nullptr) {
                    id = b->id.data();
                    bool inPartition = !b->partition.empty();
                    state = inPartition ? ps(b->partition_state) : b->sub_divided_busy ? "<sdb>" : "<none>";
                    name = inPartition ? b->partition.data() : b->sub_divided_busy ? " * " : "<none>";
                }
                appendCell(ids, id, cell);
                appendCell(states, state, cell);
                appendCell(names, name, cell);
            }
            ids[0] = states[0] = names[0] = '|';
            mapLine(ids);
            mapLine(states, y);
            mapLine(names);
            mapLine(y > 0 ? border(length, '|', '-') : border(length, '+', '-'));
        }
        dprintfx(D_ALWAYS | D_NOHEADER, "\n");
    }
}

void printConnection(const MvPortConnection& c, const char* indent)
{
    bool in = !c.partition.empty();
    dprintfx(D_ALWAYS | D_NOHEADER, "%s", indent);
    dprintfx(CMD_MSG, 15, 174, "      FromPort=%1$s ToPort=%2$s PartitionState=%3$-5s Partition=%4$s\n",
             port(c.from_port), port(c.to_port), in ? ps(c.partition_state) : "NONE", in ? c.partition.data() : "NONE");
}

void printSwitch(const MvSwitch& s, bool nested)
{
    const char* in = nested ? "  " : "";
    dprintfx(D_ALWAYS | D_NOHEADER, "%s", in);
    dprintfx(CMD_MSG, 15, 169, "Switch ID: %1$s\n", s.id.data());
    dprintfx(D_ALWAYS | D_NOHEADER, "%s", in);
    dprintfx(CMD_MSG, 15, 170, "  Switch State: %1$s\n", st(s.state));
    dprintfx(D_ALWAYS | D_NOHEADER, "%s", in);
    dprintfx(CMD_MSG, 15, 171, "  Base Partition: %1$s\n", s.bp.data());
    dprintfx(D_ALWAYS | D_NOHEADER, "%s", in);
    dprintfx(CMD_MSG, 15, 172, "  Switch Dimension: %1$s\n", enum_to_string(static_cast<MvDimension>(s.dimension)));
    if (nested)
        dprintfx(D_ALWAYS | D_NOHEADER, "    Switch Connections:\n");
    else
        dprintfx(CMD_MSG, 15, 173, "  Switch Connections: %s\n", s.connections.empty() ? "NONE" : "");
    for (const MvPortConnection& c : s.connections)
        printConnection(c, in);
}

}  // namespace

int wireCompare(MvWire* const* a, MvWire* const* b)
{
    int c = strcmp((*a)->partition.data(), (*b)->partition.data());
    if (c != 0)
        return -c;   // larger partition names first
    return strcmp((*a)->id.data(), (*b)->id.data());
}

void FormatMvList(Vector<string>& items, string& label)
{
    std::string out = std::string(label.data()) + " ";
    int column = static_cast<int>(label.length()) + 1;
    bool holdsItems = false;
    for (int i = 0; i < items.size(); i++) {
        int len = static_cast<int>(items[i].length()) + 1;
        if (column + len > kMaxLine && holdsItems) {
            dprintfx(D_ALWAYS | D_NOHEADER, "%s\n", out.c_str());
            out.assign(static_cast<size_t>(label.length()) + 1, ' ');
            column = static_cast<int>(label.length()) + 1;
            holdsItems = false;
        }
        out += items[i].data();
        out += ' ';
        column += len;
        holdsItems = true;
    }
    dprintfx(D_ALWAYS | D_NOHEADER, "%s\n", out.c_str());
}

namespace {

void listOf(const std::vector<string>& v, int number, const char* text)
{
    Vector<string> items;
    for (const string& s : v)
        items.insert(s);
    string label(dprintf_catgets(15, number, text));
    FormatMvList(items, label);
}

}  // namespace

void DisplayMeshvaleShortFormat(MvMachine* m)
{
    if (W_option)
        resize_disp_rec(&dispRecs[10], m->name.data());
    string line;
    disp_heading_line(line, dispRecs, 10, 5);
    disp_print_line(line);
    disp_separator_line(line, dispRecs, 10, 5);
    disp_print_line(line);
    std::string bps = std::to_string(m->size[0]) + "x" + std::to_string(m->size[1]) + "x" + std::to_string(m->size[2]);
    std::string cn = std::to_string(static_cast<long long>(m->size[0]) * m->bp_size[0]) + "x" +
                     std::to_string(static_cast<long long>(m->size[1]) * m->bp_size[1]) + "x" +
                     std::to_string(static_cast<long long>(m->size[2]) * m->bp_size[2]);
    string col;
    std::string row;
    print_with_width(col, &dispRecs[10], m->name.data(), 0);
    row += col.data();
    print_with_width(col, &dispRecs[11], bps.c_str(), 0);
    row += std::string(" ") + col.data();
    print_with_width(col, &dispRecs[12], cn.c_str(), 0);
    row += std::string(" ") + col.data();
    print_with_width(col, &dispRecs[13], std::to_string(m->jobs_in_queue).c_str(), 1);
    row += std::string(" ") + col.data();
    print_with_width(col, &dispRecs[14], std::to_string(m->running_jobs).c_str(), 1);
    row += std::string(" ") + col.data();
    disp_print_line(string(row.c_str()));
}

void DisplayMeshvaleLongFormat(MvMachine* m)
{
    long long bps = static_cast<long long>(m->size[0]) * m->size[1] * m->size[2];
    long long perBp = static_cast<long long>(m->bp_size[0]) * m->bp_size[1] * m->bp_size[2];
    dprintfx(CMD_MSG, 15, 162, "\tTotal Meshvale Base Partitions  %1$d\n", static_cast<int>(bps));
    long long nodes = std::min(bps * perBp, 2147483647LL);
    dprintfx(CMD_MSG, 15, 163, "\tTotal Meshvale Compute Nodes    %1$d\n", static_cast<int>(nodes));
    dprintfx(CMD_MSG, 15, 164, "\tMachine Size in Base Partitons   X=%1$d Y=%2$d Z=%3$d\n", m->size[0], m->size[1],
             m->size[2]);
    dprintfx(CMD_MSG, 15, 165, "\tMachine Size in Compute Nodes    X=%1$d Y=%2$d Z=%3$d\n", m->size[0] * m->bp_size[0],
             m->size[1] * m->bp_size[1], m->size[2] * m->bp_size[2]);
    dprintfx(D_ALWAYS | D_NOHEADER, "\n");
    dprintfx(CMD_MSG, 15, 166, "\t-- list of base partitions --\n");
    printMap(*m);
    if (switchesShown()) {
        dprintfx(CMD_MSG, 15, 167, "\t-- list of switches --\n");
        for (const MvSwitch& s : m->switches)
            printSwitch(s, false);
        dprintfx(D_ALWAYS | D_NOHEADER, "\n");
    }
    dprintfx(CMD_MSG, 15, 168, "\t-- list of wires --\n");
    std::vector<MvWire*> wires;
    for (MvWire& w : m->wires)
        wires.push_back(&w);
    std::sort(wires.begin(), wires.end(), [](MvWire* a, MvWire* b) { return wireCompare(&a, &b) < 0; });
    for (MvWire* w : wires) {
        bool in = !w->partition.empty();
        dprintfx(CMD_MSG, 15, 175, "Wire Id: %1$s\n", w->id.data());
        dprintfx(CMD_MSG, 15, 176, "  Wire State: %1$s\n", st(w->state));
        dprintfx(CMD_MSG, 15, 177, "  FromComponent=%1$s FromPort=%2$s\n", w->from_component.data(), port(w->from_port));
        dprintfx(CMD_MSG, 15, 178, "  ToComponent=%1$s ToPort=%2$s\n", w->to_component.data(), port(w->to_port));
        dprintfx(CMD_MSG, 15, 179, "  PartitionState=%1$s Partition=%2$s\n", in ? ps(w->partition_state) : "NONE",
                 in ? w->partition.data() : "NONE");
    }
}

void DisplayMeshvaleBasePartitions(MvMachine* m, char** list)
{
    (void)list;   // the central manager sent only the base partitions of the list
    if (m->bps.empty()) {
        dprintfx(CMD_MSG, 15, 184, "%1$s: There is currently no base partition status to report.\n", MyName);
        return;
    }
    for (const MvBP& b : m->bps) {
        dprintfx(CMD_MSG, 15, 186, "Base Partition Id: %1$s\n", b.id.data());
        std::string state = std::string(st(b.state)) + (b.drained ? " (drained) " : "");
        dprintfx(CMD_MSG, 15, 187, "  Base Partition State: %1$s\n", state.c_str());
        dprintfx(CMD_MSG, 15, 188, "  Location: (%1$d,%2$d,%3$d)\n", b.location[0], b.location[1], b.location[2]);
        std::string mem = std::to_string(b.memory < 0 ? 0 : b.memory) + " mb";
        dprintfx(CMD_MSG, 15, 208, "  C-node Memory: %1$s\n", mem.c_str());
        dprintfx(CMD_MSG, 15, 235, "  Number of IONodes: %1$d\n", b.ionode_count);
        dprintfx(CMD_MSG, 15, 189, "  Sub Divided Busy: %1$s\n", b.sub_divided_busy ? "True" : "False");
        if (!b.partition.empty()) {
            dprintfx(CMD_MSG, 15, 179, "  PartitionState=%1$s Partition=%2$s\n", ps(b.partition_state), b.partition.data());
        } else if (b.sub_divided_busy) {
            dprintfx(CMD_MSG, 15, 190, "  Node Card List:\n");
            for (const MvNodeCard& c : b.node_cards) {
                const char* q = enum_to_string(static_cast<MvQuarter>(c.quarter));
                if (c.sub_divided_busy) {
                    dprintfx(CMD_MSG, 15, 236,
                             "    NodeCardId=%1$-8s NodeCardState=%2$-5s Quarter=%3$-2s SubDividedBusy=%4$s\n",
                             c.id.data(), st(c.state), q, "True");
                    for (const MvIONode& n : c.ionodes) {
                        bool in = !n.partition.empty();
                        dprintfx(CMD_MSG, 15, 237,
                                 "      IONodeId=%1$-8s IPAddress=%2$-15s PartitionState=%3$-5s Partition=%4$s\n",
                                 n.id.data(), n.ip_address.data(), in ? ps(n.partition_state) : "NONE",
                                 in ? n.partition.data() : "NONE");
                    }
                } else {
                    bool in = !c.partition.empty();
                    dprintfx(CMD_MSG, 15, 191,
                             "    NodeCardId=%1$-8s NodeCardState=%2$-5s Quarter=%3$-2s PartitionState=%4$-5s "
                             "Partition=%5$s\n",
                             c.id.data(), st(c.state), q, in ? ps(c.partition_state) : "NONE",
                             in ? c.partition.data() : "NONE");
                }
            }
        } else {
            dprintfx(CMD_MSG, 15, 179, "  PartitionState=%1$s Partition=%2$s\n", "NONE", "NONE");
        }
        dprintfx(D_ALWAYS | D_NOHEADER, "\n");
    }
}

void DisplayMeshvalePartitions(MvMachine* m)
{
    if (m->partitions.empty()) {
        dprintfx(CMD_MSG, 15, 185, "%1$s: There is currently no partition status to report.\n", MyName);
        return;
    }
    bool mva = strncasecmp(m->name.data(), "MVA", 3) == 0;
    for (const MvPartition& p : m->partitions) {
        dprintfx(CMD_MSG, 15, 192, "Partition Id: %1$s\n", p.id.data());
        dprintfx(CMD_MSG, 15, 245, "  Partition Type: %s\n", enum_to_string(static_cast<MvPartitionType>(p.type)));
        dprintfx(CMD_MSG, 15, 193, "  Partition State: %1$s\n", ps(p.state));
        dprintfx(CMD_MSG, 15, 194, "  Description: %1$s\n", p.description.data());
        dprintfx(CMD_MSG, 15, 195, "  Owner: %1$s\n", p.owner.data());
        listOf(p.users, 203, "  Users:");
        dprintfx(CMD_MSG, 15, 196, "  Connection: %1$s\n", enum_to_string(static_cast<MvConnection>(p.connection)));
        dprintfx(CMD_MSG, 15, 209, "  Size: %1$d\n", p.size);
        dprintfx(CMD_MSG, 15, 210, "  Shape: %1$dx%2$dx%3$d\n", p.shape[0], p.shape[1], p.shape[2]);
        dprintfx(CMD_MSG, 15, 235, "  Number of IONodes: %1$d\n", p.ionode_count);
        if (!mva)
            listOf(p.ionodes, 241, "  IONodes / Base Partition:");
        else
            dprintfx(CMD_MSG, 15, 197, "  Mode: %1$s\n", enum_to_string(static_cast<MvMode>(p.mode)));
        dprintfx(CMD_MSG, 15, 198, "  MloaderImage: %1$s\n", p.mloader_image.data());
        if (!mva) {
            dprintfx(CMD_MSG, 15, 239, "  CnLoadImage: %1$s\n", p.cn_load_image.data());
            dprintfx(CMD_MSG, 15, 240, "  IoLoadImage: %1$s\n", p.io_load_image.data());
        } else {
            dprintfx(CMD_MSG, 15, 199, "  MvrtsImage: %1$s\n", p.mvrts_image.data());
            dprintfx(CMD_MSG, 15, 200, "  LinuxImage: %1$s\n", p.linux_image.data());
            dprintfx(CMD_MSG, 15, 201, "  RamDiskImage: %1$s\n", p.ramdisk_image.data());
        }
        dprintfx(CMD_MSG, 15, 202, "  Small Partitions: %1$s\n", p.small ? "True" : "False");
        listOf(p.bps, 203, "  Base Partition List:");
        if (p.small) {
            listOf(p.node_cards, 206, "  Node Card List:");
        } else if (switchesShown()) {
            dprintfx(CMD_MSG, 15, 205, "  Switch List: \n");
            for (const string& id : p.switches)
                for (const MvSwitch& s : m->switches)
                    if (s.id == id)
                        printSwitch(s, true);
            dprintfx(D_MESHVALE | D_NOHEADER, "wireCount = %d\n", static_cast<int>(p.wires.size()));
            for (const string& w : p.wires)
                dprintfx(D_MESHVALE | D_NOHEADER, "%s\n", w.data());
        }
        dprintfx(D_ALWAYS | D_NOHEADER, "\n");
    }
}

void ProcessMeshvaleResourceInfo(QvQueryMeshvale* query, char** list, int flags, int longListing)
{
    readDebugClasses();
    int rc = query->setRequest(flags, list, 0, 0);
    if (rc < 0) {
        if (Cmd_Debug)
            dprintfx(D_ALWAYS | D_NOHEADER, "QvQueryMeshvale::setRequest() failed. error code = %d\n", rc);
        InternalErrors();
    }
    int count = 0, err = 0;
    MvMachine* m = query->getObjs(QV_CM, nullptr, &count, &err);
    if (m == nullptr && err == QV_API_NOT_AUTHORISED) {
        dprintfx(CMD_MSG, 1, 163, "%1$s: 2512-716 You are not authorized to issue the %2$s command.\n", MyName, MyName);
        set_rc(1);
        qv_error(nullptr, 1);
        return;
    }
    if (m == nullptr && err < 0 && err != QV_API_NO_OBJECTS) {
        dprintfx(CMD_MSG, 15, 112,
                 "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n", MyName,
                 "Quorv_negotiator", activeCM.data());
        set_rc(1);
        qv_error(nullptr, 1);
        return;
    }
    if (m == nullptr || count == 0) {
        dprintfx(CMD_MSG, 15, 5, "%1$s: There is currently no machine status to report.\n", MyName);
        return;
    }
    if (!mv_geometry_ok(*m)) {
        dataError();
        return;
    }
    if (flags == MV_QUERY_BPS)
        DisplayMeshvaleBasePartitions(m, list);
    else if (flags == MV_QUERY_PARTITIONS)
        DisplayMeshvalePartitions(m);
    else if (longListing)
        DisplayMeshvaleLongFormat(m);
    else
        DisplayMeshvaleShortFormat(m);
}
