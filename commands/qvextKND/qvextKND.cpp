// qvextKND: writes machine and adapter stanzas for the administration file from the nodes
// and network interfaces that the cluster technology layer (CLMX) reports for the active
// peer domain. Stanzas go to standard output, messages to standard error.
//
//   qvextKND [ -H | -? | -v | [ -m ] [ -a adapter_name ] [ -h <hostlist> ] ]
//
// Unlike the other commands it reads the message catalog itself and writes with fprintf.
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "layer_client.h"
#include "qvapi/base/version.h"
#include "qvapi/host_list.h"
#include "stanza_records.h"

// Parses the options, loads the layer, opens a session, collects the machines and their adapters,
// ends the session and only then derives and prints the stanzas. Early failures return at once;
// from the open session on, a failure is kept in the status while the session is still ended. A
// failed adapter query does not stop the output, so a nonzero exit status can come with printed
// stanzas. ext_name, ext_catd and ext_msg also serve the layer client's messages, and each way out
// goes through finish().
const char ext_name[] = "qvextKND";
// The value catopen returns on failure, so "not opened yet" and "could not be opened" are handled
// alike.
nl_catd ext_catd = reinterpret_cast<nl_catd>(-1);

// Returns the default text without a catalog, and catgets does the same for a missing message.
// Catalog texts are used as formats, so they must take the same numbered arguments as the default.
// The pointer is not to be used after catclose.
const char* ext_msg(int set, int num, const char* dflt)
{
    if (ext_catd == reinterpret_cast<nl_catd>(-1))
        return dflt;
    return catgets(ext_catd, set, num, dflt);
}

namespace {

const char kUsage[] = "%1$s: Usage: qvextKND [ -H | -? | -v | [ -m ] [ -a adapter_name ] [ -h <hostlist> ] ]\n";
// Written with fputs, not as a format, so a percent sign here would print as it stands.
const char kLongHelp[] =
    "\t -H : display long help information.\n"
    "\t -? : display usage.\n"
    "\t -v : display version number.\n"
    "\t -m : generate only machine stanzas.\n"
    "\t -a : the adapter name to use for the machine stanza\n"
    "\t -h : specify one or more host match terms.\n"
    "\tThis command extracts information for the machine and adapter stanzas from the\n"
    "\tcurrently active CLMX Peer Domain.\n\n";

[[noreturn]] void finish(int status)
{
    fflush(stdout);
    fflush(stderr);
    if (ext_catd != reinterpret_cast<nl_catd>(-1))
        catclose(ext_catd);
    exit(status);
}

// Help that was asked for goes to standard output with 0, a wrong option to standard error with 1.
[[noreturn]] void usage(FILE* fp, int status)
{
    fprintf(fp, ext_msg(40, 20, kUsage), ext_name);
    finish(status);
}

[[noreturn]] void long_help()
{
    fprintf(stdout, ext_msg(40, 20, kUsage), ext_name);
    fputs(ext_msg(40, 21, kLongHelp), stdout);
    finish(0);
}

[[noreturn]] void version()
{
    fprintf(stdout, ext_msg(QV_VERSION_MSG_SET, QV_VERSION_MSG_NUM, QV_VERSION_FORMAT), ext_name,
            qv_product_version(), qv_build_name(), qv_build_date(), qv_os_level(), qv_protocol_level());
    finish(0);
}

// adapterName points into argv and is not owned. hosts is owned and deleted in main; null means
// that every node is kept.
struct Options {
    bool machinesOnly = false;
    const char* adapterName = nullptr;
    HostList* hosts = nullptr;
};

Options g_options;

void parse(int argc, char** argv, Options& o)
{
    // "-?" anywhere wins: "-z -?" prints the usage with status 0, while "-z" alone ends with
    // status 1.
    for (int i = 1; i < argc; i++)
        if (strncmp(argv[i], "-?", 2) == 0)
            usage(stdout, 0);
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "va:H?m-h:")) != -1) {
        switch (c) {
        case 'v':
            // No break is needed here or after long_help(), as both are [[noreturn]].
            version();
        case 'H':
            long_help();
        case 'm':
            o.machinesOnly = true;
            break;
        case 'a':
            o.adapterName = optarg;
            break;
        case 'h':
            // A repeated -h replaces the earlier list, so the last one counts.
            delete o.hosts;
            o.hosts = nullptr;
            try {
                o.hosts = new HostList(optarg, -1, HOSTLIST_REGEX);
            } catch (int error) {
                // The constructor throws an errno-style number, which supplies the text through
                // strerror and is also the exit status.
                fprintf(stderr,
                        ext_msg(40, 19,
                                "%1$s: 2512-693 An error %2$d occurred while processing the host list. Error is "
                                "\"%3$s.\"  Unable to continue.\n"),
                        ext_name, error, strerror(error));
                finish(error);
            }
            break;
        default:
            usage(stderr, 1);
        }
    }
}

const char* itemMessage(const mc_query_rsp_t& item)
{
    return item.mc_errnum.mc_error_msg != nullptr ? item.mc_errnum.mc_error_msg : "";
}

// The nodes of the peer domain that the host list keeps, in reported order; 0, or 18 or 19
// after the message.
int query_machines(ClmxLayer& layer, mc_sess_hndl_t session, const HostList* hosts, myMachine** first)
{
    const char* attrs[] = {"Name"};
    mc_query_rsp_t* response = nullptr;
    uint32_t count = 0;
    // The null selection passes no condition; the host list is applied to the answer further down.
    int rc = layer.query(session, &response, &count, "Brennix.PeerNode", nullptr, attrs, 1);
    if (rc != 0) {
        string why = layer.errorText();
        fprintf(stderr,
                ext_msg(40, 6,
                        "%1$s: 2512-680 Unable to query the active cluster for Brennix.PeerNode data. "
                        "mc_query_p_select_bp returned error code = %2$d and error message:\n%3$s\n"),
                ext_name, rc, why.data());
        return 18;
    }
    if (count > 0 && response[0].mc_errnum.mc_error != 0) {
        fprintf(stderr,
                ext_msg(40, 7,
                        "%1$s: 2512-681 Unable to query the active cluster for Brennix.PeerNode data. "
                        "mc_query_p_select_bp returned successfully but retrieved data contains error code = %2$d "
                        "and error message:\n%3$s\n"),
                ext_name, response[0].mc_errnum.mc_error, itemMessage(response[0]));
        layer.free_response(response);
        return 19;
    }
    // Appends through the last link, so *first must be null on entry: it stays null when no node
    // is kept.
    myMachine** tail = first;
    for (uint32_t i = 0; i < count; i++) {
        const mc_query_rsp_t& item = response[i];
        const char* name = nullptr;
        for (uint32_t k = 0; k < item.mc_attr_count; k++)
            if (item.mc_attrs[k].mc_at_name != nullptr && strcmp(item.mc_attrs[k].mc_at_name, "Name") == 0 &&
                item.mc_attrs[k].mc_at_dtype == MC_TYPE_STRING)
                name = item.mc_attrs[k].mc_at_value.ptr_char;
        // A node without a usable name is handled as "", so match and myMachine get a real string.
        if (name == nullptr)
            name = "";
        // Only a negative result drops the node; 0 is a match.
        if (hosts != nullptr && hosts->match(name) < 0)
            continue;
        *tail = new myMachine(name);
        tail = &(*tail)->next;
    }
    if (response != nullptr)
        layer.free_response(response);
    return 0;
}

// Everything after the options; the exit status.
int extract(const Options& o, const string& timeText, const char* localHost)
{
    // Declared first and so destroyed last, which keeps the libraries loaded through each return
    // below.
    ClmxLayer layer;
    int status = layer.load();
    if (status != 0)
        return status;

    cu_cluster_info_t info;
    memset(&info, 0, sizeof info);
    int rc = layer.get_cluster_info(&info);
    if (rc != 0) {
        fprintf(stderr,
                ext_msg(40, 3,
                        "%1$s: 2512-677 Unable to obtain machine and adapter information for the current CLMX Peer "
                        "Domain.\ncu_get_cluster_info utility returned an error code of %2$d when trying to determine "
                        "the active cluster.\n"),
                ext_name, rc);
        return 16;
    }
    // The fields are fixed arrays of 64 bytes; strnlen stops at the end even when no terminator is
    // found.
    string clusterId(info.cu_cluster_ID, static_cast<int>(strnlen(info.cu_cluster_ID, sizeof info.cu_cluster_ID)));
    string clusterName(info.cu_cluster_name,
                       static_cast<int>(strnlen(info.cu_cluster_name, sizeof info.cu_cluster_name)));
    bool workstation = clusterName == CU_INDEPENDENT_WORKSTATION;
    if (workstation) {
        fprintf(stderr,
                ext_msg(40, 4,
                        "%1$s: 2512-678 Unable to obtain machine and adapter information for the current CLMX Peer "
                        "Domain.\ncu_get_cluster_info utility returned a cluster name of %2$s indicating that this is "
                        "an Independent Workstation and that no cluster has been started.\nExtracted data will "
                        "contain information only for the local machine \"%3$s\".\n"),
                ext_name, clusterName.data(), localHost);
        // Not a stop: the run goes on with the local machine alone. An adapter failure later
        // replaces the 10.
        status = 10;
    }

    mc_sess_hndl_t session = nullptr;
    rc = layer.start_session(nullptr, nullptr, workstation ? MC_SESSION_SCOPE_LOCAL : MC_SESSION_SCOPE_DOMAIN,
                             &session);
    if (rc != 0) {
        string why = layer.errorText();
        fprintf(stderr,
                ext_msg(40, 5,
                        "%1$s: 2512-679 Unable to start qdx session. mc_start_session returned error code = %2$d and "
                        "error message:\n%3$s\n"),
                ext_name, rc, why.data());
        return 17;
    }

    myMachine* machines = nullptr;
    bool stopped = false;
    if (workstation) {
        machines = new myMachine(localHost);
    } else {
        int nodes = query_machines(layer, session, o.hosts, &machines);
        if (nodes != 0) {
            // Only the output is given up. The session is open and must still be ended, and the
            // adapter loop has no machines to visit.
            status = nodes;
            stopped = true;
        }
    }
    // One machine's failure does not keep the others from being queried. The last failure sets the
    // status: 6 for the first machine and 5 for the third give 5.
    for (myMachine* m = machines; m != nullptr; m = m->next) {
        int adapters = query_adapters(layer, session, m);
        if (adapters != 0)
            status = adapters;
    }

    rc = layer.end_session(session);
    if (rc != 0) {
        string why = layer.errorText();
        fprintf(stderr,
                ext_msg(40, 10,
                        "%1$s: 2512-684 Unable to end qdx session. mc_end_session returned error code = %2$d and error "
                        "message:\n%3$s\n"),
                ext_name, rc, why.data());
        // An earlier status says more than this one and is kept, so 1 appears only when all else
        // succeeded.
        if (status == 0)
            status = 1;
    }

    if (!stopped) {
        // Every machine is derived before the first stanza is printed, and only after its adapters
        // have been read.
        for (myMachine* m = machines; m != nullptr; m = m->next)
            derive_machine(m, o.adapterName);
        // The format has no newline at its end, because timeText brings one: ctime_r ends its text
        // with it, and the fallback in main is a bare newline.
        fprintf(stdout, "\n#%s: Cluster = \"%s\" ID = \"%s\" on %s", ext_name, clusterName.data(), clusterId.data(),
                timeText.data());
        print_stanzas(stdout, stderr, machines, o.machinesOnly, o.adapterName);
    }
    delete machines;
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    time_t now = time(nullptr);
    char timeBuf[64];
    const char* t = ctime_r(&now, timeBuf);
    string timeText(t != nullptr ? t : "\n");
    char localHost[257];
    if (gethostname(localHost, sizeof localHost) != 0)
        localHost[0] = '\0';
    // gethostname may leave a truncated name unterminated, so the last byte is set in any case. A
    // failed call gives an empty name.
    localHost[sizeof localHost - 1] = '\0';
    // Must precede catopen, since NL_CAT_LOCALE chooses the catalog by the current LC_MESSAGES.
    // The catalog in turn is opened before parse, which already prints messages.
    setlocale(LC_ALL, "");
    ext_catd = catopen("quorv.cat", NL_CAT_LOCALE);

    parse(argc, argv, g_options);
    int status = extract(g_options, timeText, localHost);
    // Done by hand before finish(), which does not return; Options has no destructor to do it.
    delete g_options.hosts;
    g_options.hosts = nullptr;
    finish(status);
}
