// QvModifyParms: a request to change attributes of job steps (command parameters of command
// type 0), as the central manager forwards a user's qvmodify to the owning schedd in
// JobModify (35).
//
// Each modification is a code with its value: the kind in the low bits (1 consumableCpus ...
// 21 wall_clock_limit) and three flag bits, 0x10000 (hard wall clock limit), 0x100000 (soft
// wall clock limit) and 0x1000 (the central manager runs a gang or API scheduler). A value
// is one element: an int, a 64-bit int or a string as the kind needs. Every modification
// applies to every step id of the request.
#ifndef QVAPI_MODIFY_PARMS_H
#define QVAPI_MODIFY_PARMS_H

#include <vector>

#include "qvapi/cmd_parms.h"

enum { QV_SUBTYPE_MODIFY_PARMS = 86 };

// Flag bits of a modification code.
enum {
    QV_MODIFY_GANG_API = 0x1000,
    QV_MODIFY_HARD_LIMIT = 0x10000,
    QV_MODIFY_SOFT_LIMIT = 0x100000,
    QV_MODIFY_FLAG_BITS = QV_MODIFY_GANG_API | QV_MODIFY_HARD_LIMIT | QV_MODIFY_SOFT_LIMIT
};

// Modification kinds (the qvmodify keyword in the comment).
enum QvModifyKind {
    QV_MODIFY_CONSUMABLE_CPUS = 1,     // consumableCpus, 64-bit
    QV_MODIFY_CONSUMABLE_MEMORY = 2,   // consumableMemory, 64-bit
    QV_MODIFY_WCLIMIT_ADD = 3,         // wclimit_add, 64-bit minutes
    QV_MODIFY_CLASS = 4,               // class, string
    QV_MODIFY_ACCOUNT_NO = 5,          // account_no, string
    QV_MODIFY_PREEMPTABLE = 6,         // preemptable, int
    QV_MODIFY_SYSPRIO = 7,             // sysprio, int
    QV_MODIFY_MV_SIZE = 8,             // mv_size, int
    QV_MODIFY_MV_SHAPE = 9,            // mv_shape, string "XxYxZ"
    QV_MODIFY_MV_CONNECTION = 10,      // mv_connection, int
    QV_MODIFY_MV_PARTITION = 11,       // mv_partition, string
    QV_MODIFY_MV_ROTATE = 12,          // mv_rotate, int
    QV_MODIFY_MV_REQUIREMENTS = 13,    // mv_requirements (not the schedd's)
    QV_MODIFY_RESOURCES = 14,          // resources, string
    QV_MODIFY_NODE_RESOURCES = 15,     // node_resources, string
    QV_MODIFY_CLUSTER_OPTION = 16,     // cluster_option, string
    QV_MODIFY_DSTG_RESOURCES = 17,     // dstg_resources (not the schedd's)
    QV_MODIFY_MV_PARTITION_TYPE = 18,  // mv_partition_type (not the schedd's)
    QV_MODIFY_MV_USER_LIST = 19,       // mv_user_list (not the schedd's)
    QV_MODIFY_STARTDATE = 20,          // startdate, int seconds since the epoch
    QV_MODIFY_WALL_CLOCK_LIMIT = 21    // wall_clock_limit, 64-bit seconds
};

// The value type a kind carries on the wire: QV_INTEGER, QV_INT64 or QV_STRING (0: none
// the schedd reads).
int qv_modify_value_type(int kind);
// The kind of a qvmodify keyword (case-insensitive), 0 for none.
int qv_modify_kind(const char* keyword);

class QvModifyParms : public CmdParms {
public:
    QvModifyParms() {}
    ~QvModifyParms() override;
    int sub_type() const override { return QV_SUBTYPE_MODIFY_PARMS; }
    int encode(QvStream& s) override;
    int insert(QV_Specification code, Element* e) override;
    Element* fetch(QV_Specification code) override;
    using Context::fetch;

    // Appends one modification; the record owns value.
    void add(int code, Element* value);

    Vector<int> codes;               // one per modification
    std::vector<Element*> values;    // parallel to codes (owned)
    Vector<string> step_ids;
};

#endif
