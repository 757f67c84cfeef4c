// qvstatus: the state of the machines of a cluster as the startds and schedds report them to
// the central manager: the standard table and the cluster summary, the consumable resources
// (-R) and the MCMs (-M); a host list limits the rows.
//
//   qvstatus [-?] [-H] [-v] [-W] [-R] [-F] [-M] [-l] [-a] [-C] [-b] [-B {base_partition_list | all}]
//            [-P {partition_list | all}] [-X {cluster_list | all}] [-f category_list]
//            [-r category_list] [-h hostlist | hostlist]
//
// The category table (-f) and raw list (-r) are in user_format.cpp, the long listing (-l) in
// long_listing.cpp, the adapters (-a) in adapter_listing.cpp, the floating resources (-F) in
// floating_resources.cpp and the multicluster information (-C) in cluster_info.cpp.
#include <cstdlib>
#include <cstring>
#include <string>

#include "cmd_frame.h"
#include "cmd_lists.h"
#include "disp_recs.h"
#include "machine.h"
#include "qvapi/api.h"
#include "qvapi/base/names.h"
#include "qvapi/base/qv_error.h"
#include "qvapi/config_reader.h"
#include "qvapi/getopt.h"
#include "qvapi/machine_query.h"
#include "qvapi/mcluster_config.h"
#include "qvapi/records.h"
#include "qvstatus.h"

const char* MyName = "qvstatus";
int Cmd_Debug = 0;
int W_option = 0;
int negotiatorIntervalDisabled = 0;
int cluster_is_remote = 0;
string CentralManager;
string activeCM;

namespace {

enum Mode { STANDARD = 0, LONG = 1, CATEGORY = 2, RAW = 3, ADAPTERS = 4, RESOURCES = 5, MCMS = 6, FLOATING = 7 };

void usage(int status)
{
    dprintfx(CMD_MSG, 15, 104,
             "Usage: %1$s [-?] [-H] [-v] [-W] [-R] [-F] [-M] [-l] [-a] [-C] [-b] [-B {base_partition_list | all}] "
             "[-P {partition_list | all}] [-X {cluster_list | all}] [-f category_list] [-r category_list] "
             "[-h hostlist | hostlist]\n",
             MyName);
    if (status >= 0)
        cmd_frame_end(status);
}

void extended_usage()
{
    usage(-1);
    dprintfx(CMD_MSG, 15, 105,
             "\nOptions:\n"
             "    -?  Provides a short usage message.\n"
             "    -H  Provides extended help information.\n"
             "    -v  Outputs the name of the command, release number, service level, service level date,\n"
             "        and operating system used to build the command.\n"
             "    -W  Prints machine names and resource texts whole, widening their columns.\n"
             "    -R  Lists the consumable resources of the machines (available and total).\n"
             "    -F  Lists the floating resources of the cluster.\n"
             "    -M  Lists the MCMs of the machines.\n"
             "    -l  Gives the long listing of each machine.\n"
             "    -a  Lists the adapters of each machine.\n"
             "    -C  Shows the cluster's configuration.\n"
             "    -b  Shows the Meshvale machine.\n"
             "    -B {base_partition_list | all}\n"
             "        Shows the named base partitions of the Meshvale system, or all of them.\n"
             "    -P {partition_list | all}\n"
             "        Shows the named partitions of the Meshvale system, or all of them.\n"
             "    -X {cluster_list | all}\n"
             "        Shows the machines of the named clusters of a multicluster environment, or of all.\n"
             "    -f category_list\n"
             "        Prints a table of the categories named (each beginning with %%).\n"
             "    -r category_list\n"
             "        Prints the categories named as raw lines separated by '!'.\n"
             "    -h hostlist | hostlist\n"
             "        Limits the listing to the blank-delimited list of machines.\n"
             "Categories: %%n name, %%sca schedd available, %%sta startd available, %%scs schedd state,\n"
             "        %%sts startd state, %%inq jobs in queue, %%act active jobs, %%r running tasks,\n"
             "        %%l load average, %%i keyboard idle, %%o operating system, %%a architecture,\n"
             "        %%v free virtual memory, %%m physical memory, %%d free disk, %%mt max tasks, %%cpu cpus,\n"
             "        %%cm custom metric, %%X cluster name.\n");
    cmd_frame_end(0);
}

// Options parsed so far, by letter.
struct Seen {
    bool opt[128] = {};
    bool any(const char* letters) const
    {
        for (const char* p = letters; *p; p++)
            if (opt[static_cast<unsigned char>(*p)])
                return true;
        return false;
    }
};

void refuseIf(const Seen& seen, char option, const char* excluded, const char* list)
{
    if (seen.any(excluded))
        flagIncompatibility(option, list);
}

// The host list of a -h option or a run of words: the canonical and the raw list.
void readHosts(QvGetOpt& opts, char*** canonical, char*** raw)
{
    char** words = opts.list();
    FreeStrings(*canonical);
    FreeStrings(*raw);
    *canonical = *raw = nullptr;
    if (words == nullptr)
        return;
    char** c1 = words;
    char** c2 = words;
    *canonical = GetHosts(&c1, 1);
    *raw = GetHosts(&c2, 0);
    opts.freelist(&words);
}

bool emptyList(char** l)
{
    return l == nullptr || l[0] == nullptr;
}

// The local cluster's central managers: central_manager = true first, then alt.
string firstCentralManager()
{
    ConfigReader& c = ConfigReader::process();
    std::vector<string> alt;
    for (int i = 0; i < c.stanzaCount(); i++) {
        const ConfigStanza* st = c.stanza(i);
        if (st == nullptr || strcmp(st->type(), "machine") != 0 || st->isDefault() ||
            qv_is_remote_machine(string(st->name())))
            continue;
        string v(st->get("central_manager", "false"));
        v.toLower();
        if (v == "true")
            return string(st->name());
        if (v == "alt")
            alt.push_back(string(st->name()));
    }
    return alt.empty() ? string() : alt[0];
}

bool localMulticluster()
{
    QvCluster* local = QvConfig::this_cluster;
    if (local == nullptr)
        return false;
    QvMCluster* mc = local->getMCluster();
    if (mc == nullptr)
        return false;
    mc->rel_ref("qvstatus");
    return true;
}

// The category list of -f or -r; a bad or empty list ends the run with the usage.
void readCategories(QvGetOpt& opts, int* list, int* count)
{
    // A first word without '%' ends the option's list, so it comes back empty.
    char** words = opts.list();
    char** cursor = words;
    int rc = words != nullptr ? GetUserFormatList(&cursor, list, count) : (*count = 0, 0);
    opts.freelist(&words);
    if (rc == -1)
        usage(1);
    if (*count == 0) {
        dprintfx(CMD_MSG, 15, 88, "%1$s: 2512-296 An invalid category associated with -f or -r option has been specified.\n",
                 MyName);
        usage(1);
    }
}


}  // namespace

int main(int argc, char** argv)
{
    cmd_frame_start(argc, argv, MyName, usage, extended_usage, 0);

    // The Meshvale options select the Meshvale query object; no machine query in that run.
    bool meshvaleRun = false;
    for (int i = 0; i < argc && !meshvaleRun; i++)
        meshvaleRun = strncmp(argv[i], "-b", 2) == 0 || strncmp(argv[i], "-B", 2) == 0 || strncmp(argv[i], "-P", 2) == 0;
    QvQueryMachines* machines = nullptr;
    QvQueryMeshvale* meshvale = nullptr;
    try {
        if (meshvaleRun)
            meshvale = new QvQueryMeshvale;
        else
            machines = new QvQueryMachines;
    } catch (QvError* e) {
        e->explain(static_cast<int>(D_ALWAYS));
        delete e;
        cmd_frame_end(1);
    }
    if (machines == nullptr && meshvale == nullptr)
        InternalErrors();
    if (QvNetProcess::theConfig == nullptr) {
        dprintfx(CMD_MSG, 1, 21, "%1$s: 2512-023 Could not obtain configuration data.\n", MyName);
        cmd_frame_end(1);
    }

    // The local machine is found in the configuration's machine table, when the client
    // process keeps one.
    if (Machine::MachineSync != nullptr) {
        QV_READ_LOCK(*Machine::MachineSync, "MachineSync");
        Machine::do_find_machine(qv_local_hostname());
        QV_RELEASE_LOCK(*Machine::MachineSync, "MachineSync");
    }
    CentralManager = firstCentralManager();
    activeCM = CentralManager;
    if (CentralManager.empty()) {
        dprintfx(CMD_MSG, 15, 86, "%1$s: 2512-294 The central manager is not defined in the Quorvane administration file.\n",
                 MyName);
        cmd_frame_end(1);
    }
    init_params();

    int mode = STANDARD;
    const char* modeOption = nullptr;
    Seen seen;
    char** hosts = nullptr;
    char** rawHosts = nullptr;
    char** meshvaleList = nullptr;
    int meshvaleFlags = 0;
    SimpleVector<string> clusters;
    int categories[QV_CATEGORY_MAX] = {};
    int categoryCount = 0;
    QvGetOpt opts(argc, argv, "DlaRMFr!%f!%h^X^CbB^P^W", ' ');
    opts.check_valid_optlist();
    char c = 0;
    while (opts.next(&c) != -1) {
        switch (c) {
        case 'D': Cmd_Debug = 1; break;
        case 'W': W_option = 1; break;
        case 'l':
            refuseIf(seen, 'l', "frRFMCBP", "-B, -C, -F, -M, -P, -R, -f, -r");
            mode = LONG, modeOption = "-l";
            break;
        case 'a':
            refuseIf(seen, 'a', "lfrRFMCbBP", "-B, -C, -F, -M, -P, -R, -b, -f, -r");
            mode = ADAPTERS, modeOption = "-a";
            break;
        case 'R':
            refuseIf(seen, 'R', "frlaFMCbBP", "-B, -C, -F, -M, -P, -a, -b, -f, -l, -r");
            mode = RESOURCES;
            break;
        case 'M':
            refuseIf(seen, 'M', "frlaFCbBP", "-B, -C, -F, -P, -a, -b, -f, -l, -r");
            mode = MCMS;
            break;
        case 'F':
            refuseIf(seen, 'F', "frlaRMCbBP", "-B, -C, -M, -P, -R, -a, -b, -f, -l, -r");
            mode = FLOATING, modeOption = "-F";
            break;
        case 'f':
            refuseIf(seen, 'f', "FrlaRMCbBP", "-B, -C, -F, -M, -P, -R, -a, -b, -l, -r");
            mode = CATEGORY, modeOption = "-f";
            readCategories(opts, categories, &categoryCount);
            break;
        case 'r':
            refuseIf(seen, 'r', "FflRMCbBP", "-B, -C, -F, -M, -P, -R, -b, -f, -l");
            mode = RAW, modeOption = "-r";
            readCategories(opts, categories, &categoryCount);
            break;
        case 'C':
            refuseIf(seen, 'C', "FflRMbBP", "-B, -F, -M, -P, -R, -b, -f, -l");
            break;
        case 'b':
            refuseIf(seen, 'b', "RFMaCBPfrh", "-B, -C, -F, -M, -P, -R, -a, -f, -h, -r");
            meshvaleFlags = 1;
            break;
        case 'B':
        case 'P': {
            if (c == 'B')
                refuseIf(seen, 'B', "RFMaCbPfrhl", "-C, -F, -M, -P, -R, -a, -b, -f, -h, -l, -r");
            else
                refuseIf(seen, 'P', "RFMaCbBfrhl", "-B, -C, -F, -M, -R, -a, -b, -f, -h, -l, -r");
            char** words = opts.list();
            char** cursor = words;
            FreeStrings(meshvaleList);
            meshvaleList = words != nullptr ? GetStrings(&cursor) : nullptr;
            opts.freelist(&words);
            if (emptyList(meshvaleList)) {
                if (c == 'B')
                    dprintfx(CMD_MSG, 43, 3, "%1$s: 2512-848 No %2$s was specified. %3$s is required with the %4$s option.\n",
                             MyName, "base partition list", "A base partition list", "-B");
                else
                    dprintfx(CMD_MSG, 43, 3, "%1$s: 2512-848 No %2$s was specified. %3$s is required with the %4$s option.\n",
                             MyName, "partition list", "A partition list", "-P");
                usage(1);
            }
            meshvaleFlags = c == 'B' ? 0x4000 : 0x8000;
            break;
        }
        case 'h':
            refuseIf(seen, 'h', "bBP", "-b, -B, -P");
            readHosts(opts, &hosts, &rawHosts);
            break;
        case '@':
            if (seen.opt[static_cast<unsigned char>('h')])
                break;
            if (hosts != nullptr)
                usage(1);
            readHosts(opts, &hosts, &rawHosts);
            break;
        case 'X': {
            char** words = opts.list();
            char** cursor = words;
            GetClusters(&cursor, QvConfig::this_cluster, clusters);
            opts.freelist(&words);
            if (!localMulticluster()) {
                dprintfx(CMD_MSG, 15, 137, "%1$s: No multicluster environment found.\n", MyName);
                cmd_frame_end(0);
            }
            break;
        }
        default:
            usage(1);
        }
        if (c != '@')
            seen.opt[static_cast<unsigned char>(c)] = true;
    }
    bool cRun = seen.opt[static_cast<unsigned char>('C')];

    bool xRun = seen.opt[static_cast<unsigned char>('X')];
    if (xRun) {
        FreeStrings(hosts);
        hosts = rawHosts;
        rawHosts = nullptr;
    }
    string localCluster, currentCluster;
    if (localMulticluster()) {
        localCluster = QvConfig::this_cluster->name;
        currentCluster = localCluster;
    }

    QV_element* clusterQuery = nullptr;
    MACH_STATUS_SUMMARY** summary = nullptr;
    ARCH_OPSYS_SUMMARY** archTable = nullptr;
    Vector<string> notListed;
    int passes = xRun ? clusters.size() : 1;
    for (int pass = 0; pass < passes; pass++) {
        setenv("QV_CLUSTER_LIST", "", 1);
        cluster_is_remote = 0;
        if (xRun) {
            currentCluster = clusters[pass];
            setenv("QV_CLUSTER_LIST", currentCluster.data(), 1);
            cluster_is_remote = 1;
            dprintfx(CMD_MSG, 1, 140, "=================== Cluster %1$s ====================================\n\n",
                     currentCluster.data());
        }
        FreeArchOpsysSummary(&archTable);
        if (cRun) {
            ProcessClusterInfo(hosts);
            continue;
        }

        if (machines != nullptr)
            machines->freeObjs();
        if (clusterQuery != nullptr) {
            qv_free_objs(clusterQuery);
            qv_deallocate(clusterQuery);
        }
        clusterQuery = qv_query(CLUSTERS);
        if (clusterQuery == nullptr)
            InternalErrors();
        if (qv_set_request(clusterQuery, QUERY_ALL, nullptr, ALL_DATA) != 0)
            InternalErrors();
        int count = 0, err = 0;
        QV_element* cluster = qv_get_objs(clusterQuery, QV_CM, nullptr, &count, &err);
        if (cluster == nullptr) {
            if (err == QV_API_NOT_AUTHORISED)
                dprintfx(CMD_MSG, 1, 163, "%1$s: 2512-716 You are not authorized to issue the %2$s command.\n", MyName,
                         MyName);
            else if (xRun && !(currentCluster == localCluster))
                dprintfx(CMD_MSG, 15, 154,
                         "%1$s: 2512-304 An error occurred while receiving data from the %2$s daemon in cluster %3$s.\n",
                         MyName, "Quorv_negotiator", currentCluster.data());
            else
                dprintfx(CMD_MSG, 15, 112,
                         "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
                         MyName, "Quorv_negotiator", qv_addressed_cm());
            set_rc(1);
            qv_error(nullptr, 1);
            continue;
        }
        if (count != 1) {
            dprintfx(CMD_MSG, 15, 109,
                     "%1$s: 2512-300 Program encountered an error while processing data received from the central "
                     "manager.\n",
                     MyName);
            set_rc(1);
            qv_error(nullptr, 1);
            break;
        }
        int interval = 0;
        qv_get_data(cluster, QV_ClusterNegotiatorInterval, &interval);
        negotiatorIntervalDisabled = interval < 1 ? 1 : 0;
        char* active = nullptr;
        qv_get_data(cluster, QV_ClusterActiveCM, &active);
        if (active != nullptr && *active) {
            activeCM = active;
            char** cms = nullptr;
            qv_get_data(cluster, QV_ClusterCentralManagers, &cms);
            if (cms != nullptr && cms[0] != nullptr)
                CentralManager = cms[0];
            qv_free_list(cms);
        } else if (*qv_addressed_cm()) {
            activeCM = qv_addressed_cm();
        }
        free(active);
        if (mode == FLOATING) {
            if (hosts != nullptr) {
                dprintfx(CMD_MSG, 15, 108,
                         "%1$s: 2512-299 If -F option is specified then a host list can not be specified.\n", MyName);
                usage(1);
            }
            ProcessClusterResourceInfo(cluster);
            continue;
        }

        if (meshvaleFlags != 0) {
            int configured = 0, running = 0;
            qv_get_data(cluster, QV_ClusterMeshvaleConfigured, &configured);
            qv_get_data(cluster, QV_ClusterMeshvaleActive, &running);
            if (!configured)
                dprintfx(CMD_MSG, 15, 155, "%1$s: 2512-305 Support for Meshvale is not enabled.\n", MyName);
            else if (!running)
                dprintfx(CMD_MSG, 15, 156, "%1$s: 2512-306 The Meshvale system is not active.\n", MyName);
            else {
                init_default_disp_recs();
                ProcessMeshvaleResourceInfo(meshvale, meshvaleList, meshvaleFlags, mode == LONG);
            }
            continue;
        }

        delete schedule_by_resources_list;
        schedule_by_resources_list = new Vector<string>;
        bool wantSummary = (mode == STANDARD || mode == CATEGORY) && hosts == nullptr;
        if (wantSummary) {
            FreeMachStatusSummary(summary);
            summary = CreateMachStatusSummary(cluster);
        }
        int filter = STATUS_LINE;
        if (mode == LONG || mode == ADAPTERS || mode == RESOURCES) {
            GetScheduleByResourcesList(cluster);
            filter = ALL_DATA;
        }
        int rc = hosts != nullptr ? machines->setRequest(QUERY_HOST, hosts, filter, 0)
                                  : machines->setRequest(QUERY_ALL, nullptr, filter, 0);
        if (rc < 0) {
            if (Cmd_Debug)
                dprintfx(D_ALWAYS | D_NOHEADER, "QvQueryMachines::setRequest() failed. error code = %d\n", rc);
            InternalErrors();
        }
        count = 0;
        err = 0;
        QvMachineStatus* m = machines->getObjs(QV_CM, nullptr, &count, &err);
        if (m == nullptr && err == QV_API_NOT_AUTHORISED) {
            dprintfx(CMD_MSG, 1, 163, "%1$s: 2512-716 You are not authorized to issue the %2$s command.\n", MyName, MyName);
            set_rc(1);
            qv_error(nullptr, 1);
            continue;
        }
        if (m == nullptr && err < 0 && err != QV_API_NO_OBJECTS) {
            dprintfx(CMD_MSG, 15, 112,
                     "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
                     MyName, "Quorv_negotiator", activeCM.data());
            set_rc(1);
            qv_error(nullptr, 1);
            continue;
        }
        if (m == nullptr || count == 0) {
            dprintfx(CMD_MSG, 15, 5, "%1$s: There is currently no machine status to report.\n", MyName);
            continue;
        }

        if (mode == LONG || mode == ADAPTERS) {
            DisplayMachineBlocks(machines, m, count, mode == ADAPTERS, currentCluster, cluster);
            continue;
        }
        MACH_STATUS_SHORT** recs =
            static_cast<MACH_STATUS_SHORT**>(calloc(static_cast<size_t>(count) + 1, sizeof(MACH_STATUS_SHORT*)));
        if (recs == nullptr)
            OutOfMemory();
        int n = 0;
        for (; m != nullptr && n < count; m = machines->nextObj()) {
            MACH_STATUS_SHORT* r = static_cast<MACH_STATUS_SHORT*>(calloc(1, sizeof(MACH_STATUS_SHORT)));
            if (r == nullptr)
                OutOfMemory();
            CreateMachStatusShort(m, r, currentCluster);
            recs[n++] = r;
            if (wantSummary) {
                UpdateMachStatusSummary(r, summary, notListed);
                if (AppendToArchOpsysSummary(m, &archTable) != 0) {
                    if (Cmd_Debug)
                        dprintfx(D_ALWAYS | D_NOHEADER, "Error encountered in creating qvstatus summary table. Exiting\n");
                    InternalErrors();
                }
            }
        }
        qsort(recs, static_cast<size_t>(n), sizeof(MACH_STATUS_SHORT*), Name_Comp);
        switch (mode) {
        case STANDARD: DisplayStandardTable(recs, n); break;
        case RESOURCES: DisplayResourceTable(recs, n); break;
        case MCMS: DisplayMCMTable(recs, n); break;
        case CATEGORY: DisplayCategoryTable(recs, n, categories, categoryCount); break;
        case RAW: DisplayRawList(recs, n, categories, categoryCount); break;
        default: InternalErrors();
        }
        if (wantSummary) {
            NewLine();
            DisplaySummary(summary, archTable, notListed, currentCluster, cluster);
        }
        for (int i = 0; i < n; i++)
            FreeMachStatusShort(recs[i]);
        free(recs);
        notListed.clear();
    }

    FreeArchOpsysSummary(&archTable);
    FreeMachStatusSummary(summary);
    FreeStrings(hosts);
    FreeStrings(rawHosts);
    FreeStrings(meshvaleList);
    delete schedule_by_resources_list;
    schedule_by_resources_list = nullptr;
    if (clusterQuery != nullptr) {
        qv_free_objs(clusterQuery);
        qv_deallocate(clusterQuery);
    }
    delete machines;
    delete meshvale;
    cmd_frame_end(get_rc());
}
