// QvMachine: a machine's configured attributes and live state, one setter per attribute; the
// registry type of the machine lists (locate hands out a reference, allocate does not).
#ifndef QV_CONFIG_QV_MACHINE_H
#define QV_CONFIG_QV_MACHINE_H

#include <cmath>

#include "machine.h"
#include "qv/vector.h"

class QvRunpolicy;

enum { QV_SUBTYPE_MACHINE = 6 };

class QvMachine : public Machine {
public:
    QvMachine()
        : cpus(0), custom_metric(0), disk(0), free_real_memory(0), large_page_size(0), large_page_count(0),
          large_page_free(0), large_page_real_memory(0), total_real_memory(0), load_average(0), machine_speed(0),
          master_node_exclusive(0), mach_operating_system(0), pages_freed(0), pages_paged_in(0), pages_paged_out(0),
          pages_scanned(0), real_memory(0), swap_space(0), startd_configtime(0), startd_microsec_time(0),
          startd_enteredstate(0), startd_running(0), startd_ckptversion(0), keyboard_idle(0), tmp(0),
          hierarchical_level_delay(0.0), schedd_host(0), schedd_running(0), total_jobs(0), idle_jobs(0),
          running_jobs(0), held_jobs(0), schedd_run_state(0), schedd_completed_steps(0), schedd_notrun_steps(0),
          schedd_pending_steps(0), schedd_remove_pending_steps(0), schedd_removed_steps(0),
          schedd_starting_steps(0), schedd_unexpanded_steps(0), max_starters(0), central_manager(0), startd_runs_here(0),
          current_runpolicy(nullptr)
    {
    }
    ~QvMachine() override {}

    int sub_type() const override { return QV_SUBTYPE_MACHINE; }
    const char* type_name() const override { return "QvMachine"; }
    using Context::type_name;

    string& to_string(string& s) override;                          // platform
    int encode(QvStream& s) override;                               // platform
    int decode(QV_Specification code, QvStream& s) override;        // platform
    Element* fetch(QV_Specification code) override;                 // platform
    Element* fetch(const char* n) override { return Context::fetch(n); }
    int insert(QV_Specification code, Element* e) override;         // platform
    int decode_field(QV_Specification code, QvStream& s) override;
    int do_insert(QV_Specification code, Element* e) override;      // platform
    int verify_content() override { return 1; }
    int routeFastPath(QvStream& s) override;                        // platform
    int append(QV_Specification code, Element* e) override;         // platform
    void init(const string& n) override;                            // platform: defaults, then name
    int verify() override { return 1; }
    void init_default() override;                                   // platform
    // Asks the transaction the thread runs now whether the machine travels in it.
    int enableRoute() override;                                     // platform

    int default_is_initialized() override { return default_values != nullptr; }
    int reInit() override
    {
        if (QvConfig::isHybrid(sub_type()))
            return 1;
        if (default_values == nullptr)
            return 0;
        init(name);
        return 1;
    }

    virtual void set_architecture(const string& v) { architecture = v; }
    virtual void set_cpus(int v) { cpus = v; }
    virtual void set_custom_metric(int v) { custom_metric = v; }
    virtual void set_disk(long long v) { disk = v; }
    virtual void set_free_real_memory(long long v) { free_real_memory = v; }
    virtual void set_large_page_size(long long v) { large_page_size = v; }
    virtual void set_large_page_count(long long v) { large_page_count = v; }
    virtual void set_large_page_free(long long v) { large_page_free = v; }
    virtual void set_large_page_real_memory(long long v) { large_page_real_memory = v; }
    virtual void set_total_real_memory(long long v) { total_real_memory = v; }
    virtual void set_load_average(double v) { load_average = v; }
    virtual void set_machine_speed(double v) { machine_speed = v; }
    virtual void set_master_node_exclusive(int v) { master_node_exclusive = v; }
    virtual void set_opsys(const string& v) { opsys = v; }
    virtual void set_mach_operating_system(int v) { mach_operating_system = v; }
    virtual void set_pages_freed(long long v) { pages_freed = v; }
    virtual void set_pages_paged_in(long long v) { pages_paged_in = v; }
    virtual void set_pages_paged_out(long long v) { pages_paged_out = v; }
    virtual void set_pages_scanned(long long v) { pages_scanned = v; }
    virtual void set_real_memory(long long v) { real_memory = v; }
    virtual void set_subnet(const string& v) { subnet = v; }
    virtual void set_swap_space(long long v) { swap_space = v; }
    virtual Vector<string>& get_reservation_list() { return reservation_list; }
    virtual void set_startd_configtime(int v) { startd_configtime = v; }
    virtual void set_startd_microsec_time(int v) { startd_microsec_time = v; }
    virtual void set_startd_enteredstate(int v) { startd_enteredstate = v; }
    virtual void set_startd_running(int v) { startd_running = v; }
    virtual void set_startd_state(const string& v) { startd_state = v; }
    virtual void set_startd_qvversion(const string& v) { startd_qvversion = v; }
    virtual void set_startd_ckptversion(int v) { startd_ckptversion = v; }
    virtual void set_keyboard_idle(int v) { keyboard_idle = v; }
    virtual void set_tmp(long long v) { tmp = v; }

    // A positive delay is kept; anything else (also not a number) stores 0.0.
    virtual void set_hierarchical_level_delay(double x) { hierarchical_level_delay = (x > 0) ? x : 0.0; }

    // Features (stanza type 4).
    virtual void set_feature_list(Element* e)
    {
        feature_list.clear();
        if (e == nullptr)
            return;
        QvConfig::add_stringlist(e, 4);
        QvConfig::insert_stringlist(e, feature_list);
    }
    virtual void append_feature_list(Element* e)
    {
        if (e == nullptr)
            return;
        QvConfig::add_stringlist(e, 4);
        QvConfig::insert_stringlist(e, feature_list);
    }
    virtual void append_feature(const string& n)
    {
        for (int i = 0; i < feature_list.size(); i++)
            if (feature_list[i] == n)
                return;
        feature_list.insert(n);
        QvConfig* st = QvConfig::add_stanza(n, 4);
        if (st != nullptr)
            st->rel_ref(nullptr);
    }

    // Pools (stanza type 8).
    virtual void set_pool_list(Element* e)
    {
        pool_list.clear();
        if (e == nullptr)
            return;
        QvConfig::add_intlist(e, 8);
        QvConfig::insert_intlist(e, pool_list);
    }
    virtual void append_pool_list(Element* e)
    {
        if (e == nullptr)
            return;
        QvConfig::add_intlist(e, 8);
        QvConfig::insert_intlist(e, pool_list);
    }
    virtual void append_pool(int n)
    {
        if (pool_list.find(n))
            return;
        pool_list.insert(n);
        string text = string::format("%d", n);
        QvConfig* st = QvConfig::add_stanza(text, 8);
        if (st != nullptr)
            st->rel_ref(nullptr);
    }

    virtual void setCurrentRunpolicy(QvRunpolicy* p) { current_runpolicy = p; }
    virtual void addCurrentRunpolicy(QvRunpolicy* p) { current_runpolicy = p; }

    // Steps (no stanzas are registered; no duplicate test).
    virtual void set_step_list(Element* e)
    {
        step_list.clear();
        if (e != nullptr)
            QvConfig::insert_stringlist(e, step_list);
    }
    virtual void append_step_list(Element* e)
    {
        if (e != nullptr)
            QvConfig::insert_stringlist(e, step_list);
    }
    virtual void append_step(const string& n) { step_list.insert(n); }
    // Named outbound queues of the machine, one per name and port (the "API" queue of a
    // command process waiting at a port): queueTransaction makes the queue on first use and
    // hands it t (1, or 0 when the queue refused it); deleteQueue drops the queue (its
    // waiting transactions are purged): 1 when there was one. hasQueue: is there one?
    int queueTransaction(const char* name, int port, OutboundTransAction* t, SocketType type, int);   // platform
    int deleteQueue(const char* name, int port, SocketType type);   // platform
    int hasQueue(const char* name, int port);                        // platform
    // Can a connection be made to port at the machine's address (the process waiting there
    // for the named queue's transactions)? The connection is closed at once, nothing is
    // sent. Non-zero when it could; waits at most 5 seconds.
    int attemptConnection(const char* name, int port, SocketType type, int);   // platform
    // Hands t to the queue of this machine's startd (STARTD_STREAM_PORT at the machine's
    // address), which then owns it: 1, or 0 when it was refused (t released).
    int queueStartd(OutboundTransAction* t);                         // platform
    // No switch adapters in this build: the adapter list holds the configured names only.
    virtual int initAdapters() { return 0; }
    // Cancels every transaction waiting in this machine's own queues (its purge hook runs,
    // then it is released); transactions being sent finish as usual.
    virtual void cancelTransactions();                              // platform

    // Hands t to the queue of this machine's master daemon (MASTER_STREAM_PORT at the
    // machine's address), which then owns it: 1, or 0 when it was refused (t released).
    int queueStreamMaster(OutboundTransAction* t);                  // platform
    // The same for this machine's schedd (SCHEDD_STREAM_PORT): the starter's requests to
    // the schedd that holds its job. In a single-threaded process the send and its retries
    // finish inside the call.
    int queueStreamSchedd(OutboundTransAction* t);                  // platform

    // The machine that key (a string Element with its name) names, with one reference for
    // the caller to give back, or none.
    static QvMachine* locate(Element& key);                         // platform
    // The machine for key, existing or new (then entered in the table); no reference is
    // handed out. None when key names no machine.
    static QvMachine* allocate(Element& key);                       // platform
    // While one of these lives on a thread, allocate() on that thread enters nothing in the
    // table: a name the table does not hold gives a machine of its own that only the caller
    // sees (no reference handed out; the caller's first reference keeps it, the last frees
    // it). A daemon decodes records from clients this way, so that machine names a client
    // writes never become machines of the daemon.
    class ClosedRegistry {
    public:
        ClosedRegistry();    // platform
        ~ClosedRegistry();   // platform
        ClosedRegistry(const ClosedRegistry&) = delete;
        ClosedRegistry& operator=(const ClosedRegistry&) = delete;
    };
    static QvMachine* locate(const char* name);                     // platform
    // Multicluster roles of this machine: in the inbound_hosts of that cluster's stanza, in
    // the outbound_hosts of the local cluster, or either of the local cluster's two lists.
    int amIInboundMachine(const string& cluster);                   // platform
    int amIOutboundMachine();                                       // platform
    int amIGatewayMachine();                                        // platform
    // locate() for a list decoded with "locate on decode": the machine must be in the table
    // (none otherwise), except while a ClientDecode lives on the thread: a client, which
    // keeps no machine table, then gets a machine of its own for a name it does not hold.
    // One reference for the caller either way.
    static QvMachine* locateForDecode(Element& key);                // platform
    class ClientDecode {
    public:
        ClientDecode();    // platform
        ~ClientDecode();   // platform
        ClientDecode(const ClientDecode&) = delete;
        ClientDecode& operator=(const ClientDecode&) = delete;
    };
    // Empties the table, dropping the table's reference on every machine.
    static void clear_registry();                                   // platform
    static int registry_size();                                     // platform
    // Names of the machines in the table, in name order.
    static Vector<string> registry_names();                         // platform

    // The machine defaults stanza, or none.
    static QvMachine* default_values;

    string architecture;
    int cpus;
    int custom_metric;
    long long disk;
    long long free_real_memory;
    long long large_page_size;
    long long large_page_count;
    long long large_page_free;
    long long large_page_real_memory;
    long long total_real_memory;
    double load_average;
    double machine_speed;
    int master_node_exclusive;
    string opsys;
    int mach_operating_system;
    long long pages_freed;
    long long pages_paged_in;
    long long pages_paged_out;
    long long pages_scanned;
    long long real_memory;
    string subnet;
    long long swap_space;
    int startd_configtime;
    int startd_microsec_time;
    int startd_enteredstate;
    int startd_running;
    string startd_state;
    string startd_qvversion;
    int startd_ckptversion;
    int keyboard_idle;
    long long tmp;
    double hierarchical_level_delay;
    Vector<string> feature_list;
    Vector<int> pool_list;
    Vector<string> step_list;
    Vector<string> reservation_list;
    // The schedd's fields (qvstatus).
    int schedd_host;             // the configuration names the machine a schedd host
    int schedd_running;
    string schedd_state;
    // The schedd's report (QmDaemon::updateQvMachine): steps in its step tree, steps idle
    // (state 0), running (3) and on hold ...
    int total_jobs;
    int idle_jobs;
    int running_jobs;
    int held_jobs;
    // ... its run state (0 running, 1 drained, 2 draining, 3 flushed, 4 flushing) and the
    // steps completed (8), not run (13), pending (1), remove pending (6), removed (10),
    // starting (2) and unexpanded (15). They travel to the central manager and to clients.
    int schedd_run_state;
    int schedd_completed_steps;
    int schedd_notrun_steps;
    int schedd_pending_steps;
    int schedd_remove_pending_steps;
    int schedd_removed_steps;
    int schedd_starting_steps;
    int schedd_unexpanded_steps;
    // Configuration.
    int max_starters;
    int central_manager;         // 0 no, 1 yes, 2 alternate
    int startd_runs_here;
    string address;
    Vector<string> class_list;   // run policy: class names ...
    Vector<int> class_slots;     // ... and their slots
    Vector<string> adapter_list;
    QvRunpolicy* current_runpolicy;
};

#endif
