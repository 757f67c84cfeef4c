// What a step asks of its machines beyond its tasks: the resource-set requirement (memory
// affinity, the processor-core request with its thread count) and the Meshvale partition
// of a Meshvale step. The starter reads them when it builds the job environment.
#ifndef QVAPI_STEP_REQUESTS_H
#define QVAPI_STEP_REQUESTS_H

#include "qv/vector.h"
#include "qvapi/base/string.h"

// The processor-core request: threads per task (0: none asked for) and cores per task.
class PCoreReq {
public:
    PCoreReq() : threads(0), cores(0) {}
    int threads;
    int cores;
};

// The resource-set requirement of a step.
class RSetReq {
public:
    RSetReq() : mem_affinity(0) {}
    int needsMemAffinity() const { return mem_affinity != 0; }
    PCoreReq& pcoreReq() { return pcore; }
    int mem_affinity;   // 1: the tasks want memory near their processors
    PCoreReq pcore;
};

// Connection and partition types of a Meshvale partition.
enum mv_connection_t { MV_MESH = 0, MV_TORUS = 1, MV_PREFER_TORUS = 2 };
enum mv_partition_type_t { MV_HPC = 0, MV_HTC_SMP = 1, MV_HTC_DUAL = 2, MV_HTC_VN = 3 };

inline const char* enum_to_string(mv_connection_t c)
{
    switch (c) {
    case MV_MESH: return "MESH";
    case MV_TORUS: return "TORUS";
    case MV_PREFER_TORUS: return "PREFER_TORUS";
    }
    return "UNKNOWN";
}

// The partition type as the environment names it.
inline const char* enum_to_env_string(mv_partition_type_t t)
{
    switch (t) {
    case MV_HPC: return "HPC";
    case MV_HTC_SMP: return "SMP";
    case MV_HTC_DUAL: return "DUAL";
    case MV_HTC_VN: return "VN";
    }
    return "UNKNOWN";
}

// The partition of a Meshvale step.
class MvStepReq {
public:
    MvStepReq() : size(0), connection(MV_MESH), partition_type(MV_HPC) { shape[0] = shape[1] = shape[2] = 0; }
    string partition;
    int size;
    int shape[3];
    mv_connection_t connection;
    Vector<string> base_partitions;
    Vector<string> io_nodes;
    mv_partition_type_t partition_type;
};

#endif
