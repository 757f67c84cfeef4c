// Specification codes of every record class, generated from the attribute tables in attr/.
//
// Each table row is QV_ATTR(class, code, NAME, member, type, directions):
//   class       the record class whose context holds the attribute
//   code        the specification code; codes are per class (a credential's 2001 and an
//               attributed list's 2001 never meet in one context)
//   NAME        the enumerator below; its text is what specification_name() returns
//   member      the C++ member that holds the value ("none" for codes that only travel)
//   type        QV_INTEGER, QV_INT64, QV_FLOAT, QV_STRING, QV_STRING_VECTOR,
//               QV_INTEGER_VECTOR or QV_CONTEXT
//   directions  QV_ROUTE_ALL, or the QV_ROUTE_* bits it travels in
// One table drives the members, fetch/insert, encode/decode, specification_name and the
// client API's qv_get_data. Include "qvapi/attr/all.def" with QV_ATTR defined to walk all
// rows, or one table for one class.
#ifndef QVAPI_SPEC_CODES_H
#define QVAPI_SPEC_CODES_H

#include "element.h"

// Route directions an attribute travels in.
enum {
    QV_ROUTE_WIRE = 0x1,     // between daemons and clients
    QV_ROUTE_SPOOL = 0x2,    // into the job-queue spool (route flag 0x26000000)
    QV_ROUTE_HISTORY = 0x4,  // into the history file (route flag 0x27000000)
    QV_ROUTE_ALL = 0x7,
    // Finer wire directions: a row without QV_ROUTE_WIRE travels only to the wire peers
    // these bits name (receiver kind of the route flag).
    QV_ROUTE_CLIENT = 0x8,    // querying clients and waiting commands (kinds 1 and 8)
    QV_ROUTE_CM = 0x10,       // the central manager (kind 3)
    QV_ROUTE_STARTER = 0x20,  // the starter (kind 5)
    QV_ROUTE_DAEMON = 0x40,   // any other daemon (schedd, startd, master)
    QV_ROUTE_DAEMONS = 0x70,  // every daemon, no client
    // Everything but clients and the history file: credentials.
    QV_ROUTE_PRIVATE = 0x72
};

enum QV_SpecificationCode {
#define QV_ATTR(cls, code, name, member, type, dirs) name = code,
#include "qvapi/attr/all.def"
#undef QV_ATTR
    QV_SPEC_END = -1        // ends a context body on the wire
};

// One row of the tables.
struct QvAttrInfo {
    const char* class_name;
    QV_Specification code;
    const char* name;
    const char* member;
    QV_Type type;
    int directions;
};
// All rows (count in *n), in table order.
const QvAttrInfo* qv_attr_table(int* n);
// The row of a class's code, or null.
const QvAttrInfo* qv_attr_find(const char* class_name, QV_Specification code);

const char* specification_name(QV_Specification code);
QV_Specification specification_code(const char* name);

#endif
