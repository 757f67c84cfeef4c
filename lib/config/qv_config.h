// QvConfig: a stanza of the configuration with a currency test, and the process's table of
// stanzas (classes, users, groups, features, pools, adapters, ...) filled from the
// administration file.
#ifndef QV_CONFIG_QV_CONFIG_H
#define QV_CONFIG_QV_CONFIG_H

#include <rpc/types.h>

#include "config_context.h"
#include "qv/vector.h"
#include "semaphore.h"

class QvCluster;
class ConfigReader;
struct _record_list;

// Stanza type codes of the stanza table (QvConfig::add_stanza, find_stanza).
enum QvStanzaType {
    QV_STANZA_MACHINE = 1,
    QV_STANZA_ADAPTER = 2,
    QV_STANZA_CLASS = 3,
    QV_STANZA_FEATURE = 4,
    QV_STANZA_GROUP = 5,
    QV_STANZA_NETWORK = 6,
    QV_STANZA_CLUSTER = 7,
    QV_STANZA_POOL = 8,
    QV_STANZA_USER = 9
};

class QvConfig : public ConfigContext {
public:
    QvConfig() : config_count(global_config_count), config_count_lock(1, 0, 0), stanza_type(0) {}
    ~QvConfig() override;                                           // platform

    // The stanza always consumes the element it is given.
    int insert(QV_Specification spec, Element* e) override
    {
        int rc = do_insert(spec, e);
        Element::discard(e);
        return rc;
    }
    void clear() override {}

    virtual void clearSubstanzas() {}
    // 1 while the stanza belongs to the configuration now in force.
    virtual bool_t isCurrent()
    {
        static const char* const fn = "virtual bool_t QvConfig::isCurrent()";
        qv_read_lock(config_count_lock, fn, "config_count_lock");
        int same = global_config_count == config_count;
        qv_release_lock(config_count_lock, fn, "config_count_lock");
        return same ? 1 : 0;
    }
    virtual int inUse() { return display_ref() > 1; }
    virtual int refresh(QvConfig* from);                            // platform
    virtual int reInit();                                           // platform
    virtual int merge(QvConfig*) { return 1; }
    virtual int scrubAdapters(_record_list*, _record_list*);        // platform
    virtual QvConfig* getDynamicMachine() { return nullptr; }
    virtual int isUptoDate() { return 0; }
    virtual void saveConfigFileStatus() {}
    virtual void processTessel(QvCluster*, _record_list*) {}
    virtual _record_list* select_substanza_list(QV_Type) { return nullptr; }

    void set_config_count(int n)
    {
        QV_WRITE_LOCK(config_count_lock, "config_count_lock");
        config_count = n;
        QV_RELEASE_LOCK(config_count_lock, "config_count_lock");
    }
    int get_config_count() const { return config_count; }

    // A stanza's own value of key (the administration file's text, defaults of its type
    // merged in), or null. Not a copy.
    const char* value(const char* key);                             // platform
    void set_value(const char* key, const char* text);              // platform

    // --- the stanza table ---------------------------------------------------------------
    // The count of the configuration now in force (goes up by one on every load).
    static int global_config_count;
    // The configuration's own cluster record, or none.
    static QvCluster* this_cluster;

    // The stanza (name, type), made when it does not exist yet; the caller gets one
    // reference to give back with rel_ref.
    static QvConfig* add_stanza(const string& name, int type);     // platform
    // The stanza (name, type) with one reference for the caller, or none. Names compare
    // without regard to case.
    static QvConfig* find_stanza(const string& name, int type);    // platform
    // Registers every text of e (a string or a string vector element) as a stanza of type.
    static void add_stringlist(Element* e, int type);               // platform
    // Appends every text of e to list.
    static void insert_stringlist(Element* e, Vector<string>& list);  // platform
    // The same for integers (registered under their decimal text).
    static void add_intlist(Element* e, int type);                  // platform
    static void insert_intlist(Element* e, Vector<int>& list);      // platform
    // Is a machine of this sub type a hybrid one (none in this build)?
    static int isHybrid(int subType);                               // platform
    // Names of the stanzas of a type, in the order they were registered.
    static Vector<string> stanza_names(int type);                   // platform
    static int stanza_count(int type);                              // platform
    // Empties the table (the table's references are dropped).
    static void clear_stanzas();                                    // platform
    // Fills the table and the machine registry from the loaded administration file of
    // reader (machines, adapters, classes, users, groups, networks, clusters, and the
    // features and pools the machines name); global_config_count follows the reader.
    // Returns the number of stanzas entered.
    static int load(ConfigReader& reader);                          // platform

    int config_count;             // count of the configuration this stanza came from
    Semaphore config_count_lock;  // "config_count_lock": guards config_count
    int stanza_type;              // QvStanzaType of a table stanza, 0 otherwise
};

#endif
