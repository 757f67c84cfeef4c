// The smallest forms of the job, step, status and multicluster records: an identity that
// names the record on the wire (key/matches), the reference count and a few routed values.
#ifndef QVAPI_RECORDS_H
#define QVAPI_RECORDS_H

#include "context.h"

enum {
    QV_SUBTYPE_JOB = 30,
    QV_SUBTYPE_STEP = 50,
    QV_SUBTYPE_STATUS = 61,
    QV_SUBTYPE_MCLUSTER = 122
};

// Wire codes of the minimal records' values.
enum {
    QV_JOB_ID_CODE = 204,        // Job: id
    QV_STEPREC_ID_CODE = 419,    // Step: id (the step id code)
    QV_STATUS_STATE_CODE = 6101, // Status: state
    QV_MCLUSTER_NAME_CODE = 12201
};

// A record named by one text: key() is a string Element holding it, matches() compares it.
class QvNamedRecord : public Context {
public:
    virtual Element* key();                                         // platform
    virtual int matches(Element* key);                              // platform
    virtual int enableRoute() { return route_enabled; }
    int encode(QvStream& s) override;                               // platform
    int insert(QV_Specification code, Element* e) override;         // platform
    Element* fetch(QV_Specification code) override;                 // platform
    using Context::fetch;
    int routeFastPath(QvStream& s) override;                        // platform

    const string& id() const { return id_; }
    void set_id(const string& s) { id_ = s; }

    string id_;
    int route_enabled = 1;      // what enableRoute() answers

protected:
    explicit QvNamedRecord(QV_Specification idCode) : id_code_(idCode) {}
    QV_Specification id_code_;
};

class Job : public QvNamedRecord {
public:
    Job() : QvNamedRecord(QV_JOB_ID_CODE) {}
    int sub_type() const override { return QV_SUBTYPE_JOB; }
    // "+REF(JOB)" / "-REF(JOB)" traces under D_REFCOUNT.
    int get_ref(const char* label) override;                        // platform
    int rel_ref(const char* label) override;                        // platform
};

class Step : public QvNamedRecord {
public:
    Step() : QvNamedRecord(QV_STEPREC_ID_CODE) {}
    int sub_type() const override { return QV_SUBTYPE_STEP; }
    // "+REF(STEP)" / "-REF(STEP)" traces under D_REFCOUNT.
    int get_ref(const char* label) override;                        // platform
    int rel_ref(const char* label) override;                        // platform
};

// A step's status on one machine.
class Status : public Context {
public:
    Status() : state(0) {}
    int sub_type() const override { return QV_SUBTYPE_STATUS; }
    int encode(QvStream& s) override;                               // platform
    int insert(QV_Specification code, Element* e) override;         // platform
    Element* fetch(QV_Specification code) override;                 // platform
    using Context::fetch;
    int routeFastPath(QvStream& s) override { return s.route(state); }

    int state;
};

// A cluster of the multicluster configuration; the registry type of the cluster lists
// (locate only).
class QvMCluster : public QvNamedRecord {
public:
    QvMCluster() : QvNamedRecord(QV_MCLUSTER_NAME_CODE) {}
    int sub_type() const override { return QV_SUBTYPE_MCLUSTER; }

    // The cluster that key names, with one reference for the caller to give back, or none.
    static QvMCluster* locate(Element& key);                        // platform
    // Enters a cluster of that name (the table holds a reference) and returns it.
    static QvMCluster* add(const string& name);                     // platform
    static void clear_registry();                                   // platform
};

#endif
