// init_params and xq_get_config: what the client keeps of the configuration.
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "printer_to_file.h"
#include "qvapi/api.h"
#include "qvapi/base/printer.h"
#include "qvapi/base/qv_error.h"
#include "qvapi/client_config.h"
#include "qvapi/commands.h"
#include "qvapi/config_reader.h"
#include "xq_print.h"
#include "xquorv.h"

// Keeps the client's own copy of the cluster configuration in config_info and a few globals
// derived from it. init_params drives the work: it reads ADMIN_FILE, empties the old copy, has
// xq_get_config fill a new one, then sets the connected central manager and the administrator
// flag. The texts and lists are heap copies owned here and are freed by release_config_info, on a
// reload or from xq_release_records. Settings the client cannot run without end the process with
// exit status 1.
ConfigInfo config_info;
char* Admin_File = nullptr;
char* CM_connected = nullptr;
int NameService = 0;
int Is_Gyrfal_Administrator = 0;

namespace {

// Tells whether config_info may hold allocations, so that the first init_params does not release a
// copy that was never filled.
bool g_filled = false;

char* dup_text(const string& s)
{
    return strdup(s.data());
}

// Allocates one slot more than there are names, so an empty vector still yields a list. The count
// stored through the pointer is what free_list needs later.
char** dup_list(const std::vector<string>& v, int* count)
{
    char** list = static_cast<char**>(xq_malloc(v.size() + 1, sizeof(char*)));
    for (size_t i = 0; i < v.size(); i++)
        list[i] = dup_text(v[i]);
    if (count != nullptr)
        *count = static_cast<int>(v.size());
    return list;
}

void free_list(char** list, int count)
{
    if (list == nullptr)
        return;
    for (int i = 0; i < count; i++)
        free(list[i]);
    free(list);
}

// Works on a partly filled structure too, since fields never set are null and free ignores them.
// The final clearing resets pointers and counts together, so a second call frees nothing twice.
void release_config_info()
{
    ConfigInfo& c = config_info;
    free(c.central_manager);
    free_list(c.cm_names, c.cm_count);
    free_list(c.machines, c.machine_count);
    free(c.cm_record_file);
    free(c.master_program);
    free_list(c.schedd_hosts, c.schedd_count);
    free(c.scheduler_type);
    free(c.dce_admin_group);
    free(c.security_mechanism);
    free(c.local_cluster);
    for (char*& n : c.cluster_names) {
        free(n);
        n = nullptr;
    }
    memset(&c, 0, sizeof c);
}

// Copies the value and frees the one param allocated; a missing key and an empty value look the
// same to the caller.
std::string param_text(const char* key)
{
    char* v = param(key);
    std::string s = v != nullptr ? v : "";
    free(v);
    return s;
}

// A security group keyword that must have a value (2512-191, exit 1).
std::string required_group(const char* mechanism, const char* keyword)
{
    std::string g = param_text(keyword);
    if (g.empty()) {
        xquorv_dprintf(XQ_MSG_NOHDR, 0, catd, 8, 35,
                       "%1$s: 2512-191 %2$s is enabled for this Quorvane cluster. The %3$s keyword of the configuration "
                       "file must be assigned a value.\n",
                       MyName, mechanism, keyword);
        exit(1);
    }
    return g;
}

// Any nonzero result ends the program, so returning means that the group was found.
void check_dce_group(const std::string& group, const char* keyword)
{
    if (qv_dcecp_group_show(group.c_str()) != 0) {
        xquorv_dprintf(XQ_MSG_NOHDR, 0, catd, 8, 33,
                       "%1$s: 2512-195 Unable to determine the existence of the DCE group %2$s associated with the %3$s "
                       "keyword.\n",
                       MyName, group.c_str(), keyword);
        exit(1);
    }
}

void dce_checks(ApiProcess* process)
{
    // Needs security_mechanism to be set already. It selects the pair of keywords: "DCE", in any
    // case, uses the DCE_ names and any other mechanism the SEC_ names.
    bool dceMech = strcasecmp(config_info.security_mechanism, "DCE") == 0;
    const char* adminKey = dceMech ? "DCE_ADMIN_GROUP" : "SEC_ADMIN_GROUP";
    const char* servicesKey = dceMech ? "DCE_SERVICES_GROUP" : "SEC_SERVICES_GROUP";
    string name, uuid;
    if (get_my_dce_identity(process, name, uuid) != 0 || name.empty()) {
        xquorv_dprintf(XQ_MSG_NOHDR, 0, catd, 8, 28,
                       "%1$s: 2512-190 DCE is enabled for this Quorvane cluster. However, %2$s is unable to determine "
                       "your DCE identity. Your DCE credentials may have expired.\n",
                       MyName, MyName);
        exit(1);
    }
    std::string admin = required_group("DCE", adminKey);
    config_info.dce_admin_group = strdup(admin.c_str());
    check_dce_group(admin, adminKey);
    // The limit is in seconds: 299 left ends the program, 300 passes.
    if (remaining_dce_cred_life(process) < 300) {
        xquorv_dprintf(XQ_MSG_NOHDR, 0, catd, 8, 32,
                       "%1$s: 2512-194 The requested operation did not complete since the remaining lifetimes of your "
                       "DCE credentials are less than 5 minutes.\n",
                       MyName);
        exit(1);
    }
    check_dce_group(required_group("DCE", servicesKey), servicesKey);
}

// The cluster stanzas: the local one (local = true) makes a multicluster of all of them.
void fill_clusters()
{
    // The first loop only looks for the local cluster; if several stanzas are marked local the
    // last one wins. Without one, no cluster is recorded at all.
    ConfigReader& c = ConfigReader::process();
    std::vector<string> names = c.stanzaNames("cluster");
    string local;
    for (const string& n : names) {
        const ConfigStanza* st = c.findStanza("cluster", n.data());
        if (st != nullptr && st->getBool("local", false))
            local = n;
    }
    if (local.empty())
        return;
    config_info.local_cluster = dup_text(local);
    for (const string& n : names) {
        // Holds the list to ten names. A later stanza is left out, even if local_cluster names it.
        if (config_info.cluster_count >= 10)
            break;
        config_info.cluster_names[config_info.cluster_count++] = dup_text(n);
    }
}

}  // namespace

// Returns -1 when the process object cannot be made, but 0 also when no cluster data is available.
// A caller therefore has to look at the fields, as init_params does with central_manager.
int xq_get_config(const char* user)
{
    // The library's own messages while the process object is made are not shown.
    static Printer* quiet = nullptr;
    // Makes sure there is a default printer to put back after the quiet one has been used.
    if (Printer::getDefPrinter() == nullptr) {
        Printer* err = new Printer(new PrinterToStderr, D_ALWAYS);
        Printer::setDefPrinter(err);
    }
    // Created once and kept for later calls; the reference taken here holds it while another
    // printer is the default.
    if (quiet == nullptr) {
        quiet = new Printer(new PrinterToFile("/dev/null", "w"), D_ALWAYS);
        quiet->get_ref("xq_get_config");
    }
    Printer* previous = Printer::getDefPrinter();
    // Holds the previous printer while it is not the default; the matching rel_ref follows once it
    // is back in place.
    previous->get_ref("xq_get_config");
    Printer::setDefPrinter(quiet);
    ApiProcess* process = nullptr;
    QvError* error = nullptr;
    // The exception is only noted here, so that the normal printer is restored before the error is
    // explained. It arrives as a pointer and is deleted after its text is printed.
    try {
        process = ApiProcess::create(1);
    } catch (QvError* e) {
        error = e;
    }
    Printer::setDefPrinter(previous);
    previous->rel_ref("xq_get_config");
    if (error != nullptr) {
        string text;
        error->explain(text);
        xquorv_dprintf(XQ_PLAIN, 0, "%s", text.data());
        delete error;
        return -1;
    }
    ApiProcess::theApiProcess = process;

    QvClientCluster cl;
    if (!qv_client_cluster(cl))
        return 0;
    config_info.security_mechanism = dup_text(cl.security_mechanism);
    // The returned names are not used; the calls are made because they end the program when a
    // group has no value.
    if (strcasecmp(config_info.security_mechanism, "NMSEC") == 0) {
        required_group("NMSEC", "SEC_ADMIN_GROUP");
        required_group("NMSEC", "SEC_SERVICES_GROUP");
    }
    if (cl.dce_enabled) {
        config_info.dce_enabled = 1;
        dce_checks(process);
    }
    config_info.machines = dup_list(cl.machines, &config_info.machine_count);
    // With no central manager configured the field stays null, which init_params treats as fatal.
    if (!cl.central_managers.empty())
        config_info.central_manager = dup_text(cl.central_managers.front());
    config_info.cm_names = dup_list(cl.central_managers, &config_info.cm_count);
    config_info.cm_port = cl.cm_port;
    config_info.cm_record_file = dup_text(cl.cm_record_file);
    config_info.name_service = 0;
    if (config_info.dce_enabled) {
        config_info.administrator = user_is_qv_administrator(process) ? 1 : 0;
    } else if (strcasecmp(config_info.security_mechanism, "NMSEC") == 0) {
        config_info.administrator = 1;
    } else {
        config_info.administrator = 0;
        // The match is exact and case-sensitive, and a null user matches no name.
        for (const string& a : cl.administrators)
            if (user != nullptr && strcmp(a.data(), user) == 0)
                config_info.administrator = 1;
    }
    config_info.master_program = dup_text(cl.master);
    config_info.schedd_hosts = dup_list(cl.schedd_hosts, &config_info.schedd_count);
    config_info.scheduler_type = dup_text(cl.scheduler_type);
    config_info.resource_use_enabled = cl.resource_use_report;
    config_info.consumable_cpus_mode = cl.consumable_cpus_mode;
    fill_clusters();
    config_info.meshvale_enabled = 0;
    return 0;
}

// Can be called again to reload the configuration, since each global is released before it is
// replaced.
int init_params()
{
    free(Admin_File);
    Admin_File = param("ADMIN_FILE");
    if (Admin_File == nullptr) {
        xquorv_dprintf(XQ_MSG, 0, catd, 33, 152, "2539-039 No ADMIN_FILE specified in Quorv_config.  Cannot start xquorv.\n");
        exit(1);
    }
    if (g_filled)
        release_config_info();
    // Clears the structure before filling because xq_get_config can stop early, and the fields it
    // did not reach must read as null or 0.
    memset(&config_info, 0, sizeof config_info);
    g_filled = true;
    xq_get_config(MyUserName.c_str());
    // Stands in for a check of the result above, covering both a failed read and a configuration
    // without a central manager.
    if (config_info.central_manager == nullptr) {
        xquorv_dprintf(XQ_MSG, 0, catd, 33, 153, "2539-041 Can not get configuration information.  xquorv cannot continue\n");
        exit(1);
    }
    free(CM_connected);
    // The manager named in the record file is preferred, and the first configured one is used when
    // nothing can be read. Either way the string is on the heap and belongs to CM_connected.
    CM_connected = read_cm_rec(config_info.cm_record_file);
    if (CM_connected == nullptr)
        CM_connected = strdup(config_info.central_manager);
    Is_Gyrfal_Administrator = config_info.administrator;
    NameService = config_info.name_service;
    set_user_info();
    return 0;
}

// Sets the pointers to null and clears g_filled, so a repeated call does no harm and init_params
// can start afresh.
void xq_release_records()
{
    if (g_filled)
        release_config_info();
    g_filled = false;
    free(Admin_File);
    Admin_File = nullptr;
    free(CM_connected);
    CM_connected = nullptr;
}
