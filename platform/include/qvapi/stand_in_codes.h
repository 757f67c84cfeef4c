// Command codes of the exchanges that only the platform layer and the peer stand-ins make.
// The system's own codes run to 188; these start at 200. Codes 215-239 are free for later
// platform exchanges.
#ifndef QVAPI_STAND_IN_CODES_H
#define QVAPI_STAND_IN_CODES_H

enum QvStandInCode {
    QV_CODE_HIERARCHICAL_CMD   = 200,  // schedd fan-out -> startd (payload delivery)
    QV_CODE_RETURN_DATA        = 201,  // daemon -> a waiting command's API port
    QV_CODE_MACHINE_UPDATE     = 202,  // startd -> central manager
    QV_CODE_CONTROL            = 203,  // qvctl -> master
    QV_CODE_MASTER_CM_CHANGE   = 204,  // test -> master
    QV_CODE_STARTD_DRAIN       = 205,  // master -> startd
    QV_CODE_STARTD_RESUME      = 206,  // master -> startd
    QV_CODE_FAVOR              = 207,  // client -> central manager
    QV_CODE_PREEMPT            = 208,  // client -> central manager
    QV_CODE_RUN_SCHEDULER      = 209,  // client -> central manager
    QV_CODE_FAIR_SHARE         = 210,  // client -> central manager
    QV_CODE_QUERY_RESERVATIONS = 211,  // client -> central manager
    QV_CODE_QUERY_FAIR_SHARE   = 212,  // client -> central manager
    QV_CODE_REMOTE_CM_CONTACT  = 213,  // schedd -> remote central manager
    QV_CODE_SPAWN_TASK         = 214,  // qvtrl / restarter -> qvtavo
    QV_CODE_VIP_SERVER         = 216,  // schedd -> qvvipd (virtual addresses)
    QV_CODE_FENCE_SCHEDD       = 217,  // administrator -> central manager
    QV_CODE_SPAWN_MPICH_TASK   = 218,  // qvmpichpm -> qvtavo (relayed MPICH task start)
    QV_CODE_FIRST_FREE         = 215,
    QV_CODE_BIND_STEPS         = 219,  // client -> central manager (qv_bind)
    QV_CODE_CHANGE_RESERVATION = 232,  // client -> central manager
    QV_CODE_REMOVE_RESERVATION = 233,  // client -> central manager
    QV_CODE_LAST_PLATFORM      = 239
};

// Size of every daemon's command table: indexable by every code of the system (0..188) and
// by every platform code (200..239).
enum { QV_COMMAND_TABLE_SIZE = 256 };

// The protocol level of every program of this build.
enum { QV_PROTOCOL_LEVEL = 194 };

#endif
