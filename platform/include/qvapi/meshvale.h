// The Meshvale machine as the central manager reports it: a machine of base partitions (each
// with node cards and their I/O nodes) joined by switches and wires, divided into partitions.
// Plain data holders; enumerated values print through enum_to_string.
//
//   QvQueryMeshvale q;                          // creates the client process (QvError*)
//   q.setRequest(MV_QUERY_MACHINE, NULL, 0, 0); // or MV_QUERY_BPS / MV_QUERY_PARTITIONS, names
//   MvMachine* m = q.getObjs(QV_CM, NULL, &count, &err);
//
// Code 150, client to central manager: int flags, the names (int count, strings; "all" or
// none: every one), end of record. Answer, one record: int result (0, -17 refused, -6 no
// Meshvale machine), with 0 int count (0 or 1) and the machine (qv_route_mv_machine).
// 0x4000 limits the base partitions to the names, 0x8000 the partitions.
#ifndef QVAPI_MESHVALE_H
#define QVAPI_MESHVALE_H

#include <vector>

#include "qvapi/base/string.h"

class NetStream;

enum { QV_QUERY_MESHVALE_CODE = 150 };
enum { MV_QUERY_MACHINE = 1, MV_QUERY_BPS = 0x4000, MV_QUERY_PARTITIONS = 0x8000 };
// Bounds of the geometry and of the lists a machine record may hold.
enum { MV_MAX_DIMENSION = 1024, MV_MAX_CELLS = 1048576, MV_MAX_ITEMS = 65536 };

enum MvState { MV_UP = 0, MV_DOWN = 1, MV_MISSING = 2, MV_ERROR = 3, MV_NAV = 4 };
enum MvPartitionState { MV_FREE = 0, MV_CONFIGURING = 1, MV_READY = 2, MV_BUSY = 3, MV_DEALLOCATING = 4,
                        MV_PARTITION_ERROR = 5, MV_PARTITION_NAV = 6 };
enum MvDimension { MV_X = 0, MV_Y = 1, MV_Z = 2 };
enum MvPort { MV_PLUS_X = 0, MV_MINUS_X, MV_PLUS_Y, MV_MINUS_Y, MV_PLUS_Z, MV_MINUS_Z,
              MV_PORT_S0, MV_PORT_S1, MV_PORT_S2, MV_PORT_S3, MV_PORT_S4, MV_PORT_S5 };
enum MvQuarter { MV_Q1 = 0, MV_Q2, MV_Q3, MV_Q4 };
enum MvMode { MV_COPROCESSOR = 0, MV_VIRTUAL_NODE = 1 };
enum MvConnection { MV_CONN_MESH = 0, MV_CONN_TORUS = 1, MV_CONN_PREFER_TORUS = 2 };
enum MvPartitionType { MV_TYPE_HPC = 0, MV_TYPE_HTC_SMP, MV_TYPE_HTC_DUAL, MV_TYPE_HTC_VN, MV_TYPE_HTC_LINUX_SMP };

const char* enum_to_string(MvState v);
const char* enum_to_string(MvPartitionState v);
const char* enum_to_string(MvDimension v);
const char* enum_to_string(MvPort v);
const char* enum_to_string(MvQuarter v);
const char* enum_to_string(MvMode v);
const char* enum_to_string(MvConnection v);
const char* enum_to_string(MvPartitionType v);
// The value whose name is text ("UP", "PLUS_X", ...) of the enumeration with count values;
// -1 for none.
int mv_enum_from_string(const char* (*name)(int), int count, const char* text);

struct MvIONode {
    string id;
    string ip_address;
    string partition;          // "" in none
    int partition_state = 0;   // MvPartitionState
};

struct MvNodeCard {
    string id;
    int state = 0;             // MvState
    int quarter = 0;           // MvQuarter
    int sub_divided_busy = 0;
    string partition;
    int partition_state = 0;
    std::vector<MvIONode> ionodes;
};

struct MvBP {
    string id;
    int state = 0;             // MvState
    int location[3] = {0, 0, 0};
    long long memory = 0;      // megabytes of each compute node
    int ionode_count = 0;
    int sub_divided_busy = 0;
    int drained = 0;
    string partition;          // "" in none
    int partition_state = 0;
    std::vector<MvNodeCard> node_cards;
};

struct MvPortConnection {
    int from_port = 0;         // MvPort
    int to_port = 0;
    string partition;          // "" in none
    int partition_state = 0;
};

struct MvSwitch {
    string id;
    int state = 0;             // MvState
    string bp;
    int dimension = 0;         // MvDimension
    std::vector<MvPortConnection> connections;
};

struct MvWire {
    string id;
    int state = 0;
    string from_component;
    int from_port = 0;
    string to_component;
    int to_port = 0;
    string partition;          // "" in none
    int partition_state = 0;
};

struct MvPartition {
    string id;
    int type = 0;              // MvPartitionType
    int state = 0;             // MvPartitionState
    string description;
    string owner;
    std::vector<string> users;
    int connection = 0;        // MvConnection
    int size = 0;
    int shape[3] = {0, 0, 0};
    int ionode_count = 0;
    std::vector<string> ionodes;   // I/O nodes per base partition
    int mode = 0;              // MvMode
    string mloader_image, cn_load_image, io_load_image, mvrts_image, linux_image, ramdisk_image;
    int small = 0;
    std::vector<string> bps;
    std::vector<string> node_cards;
    std::vector<string> switches;
    std::vector<string> wires;
};

struct MvMachine {
    string name;
    int size[3] = {0, 0, 0};       // in base partitions
    int bp_size[3] = {0, 0, 0};    // compute nodes of a base partition
    int jobs_in_queue = 0;
    int running_jobs = 0;
    std::vector<MvBP> bps;
    std::vector<MvSwitch> switches;
    std::vector<MvWire> wires;
    std::vector<MvPartition> partitions;
};

// Routes in the stream's direction: 1, or 0 (also for a list longer than MV_MAX_ITEMS). The
// geometry is carried as it is; its bounds are the reader's to check (mv_geometry_ok).
int qv_route_mv_machine(NetStream& s, MvMachine& m);
// Each dimension 1 .. MV_MAX_DIMENSION and at most MV_MAX_CELLS base partitions in all.
bool mv_geometry_ok(const MvMachine& m);

class QvQueryMeshvale {
public:
    QvQueryMeshvale();   // creates the client process (QvError*)
    ~QvQueryMeshvale();
    QvQueryMeshvale(const QvQueryMeshvale&) = delete;
    QvQueryMeshvale& operator=(const QvQueryMeshvale&) = delete;

    // flags MV_QUERY_MACHINE, MV_QUERY_BPS or MV_QUERY_PARTITIONS; names the -B or -P list.
    // 0, or a negative code.
    int setRequest(int flags, char** names, int, int);
    // The machine, or NULL with *err: QV_API_NO_OBJECTS, -17 refused, another negative code
    // the central manager could not be asked.
    MvMachine* getObjs(int daemon, const char* host, int* count, int* err);
    void freeObjs();

private:
    int flags_ = 0;
    std::vector<string> names_;
    MvMachine* machine_ = nullptr;
};

#endif
