// The lines of one multicluster cluster record of qvstatus -C (codes 3900-3915), each only
// when its read succeeds (a NULL text is left out), then an empty line.
#ifndef QV_COMMANDS_MCLUSTER_LINES_H
#define QV_COMMANDS_MCLUSTER_LINES_H

#include "qvapi/api.h"

enum {
    QV_MClusterName = 3900,              // char*
    QV_MClusterInboundScheddPort = 3901, // int
    QV_MClusterLocal = 3902,             // int
    QV_MClusterInboundHosts = 3903,      // char*
    QV_MClusterOutboundHosts = 3904,     // char*
    QV_MClusterIncludeUsers = 3905,      // char*
    QV_MClusterExcludeUsers = 3906,      // char*
    QV_MClusterIncludeGroups = 3907,     // char*
    QV_MClusterExcludeGroups = 3908,     // char*
    QV_MClusterIncludeClasses = 3909,    // char*
    QV_MClusterExcludeClasses = 3910,    // char*
    QV_MClusterSecureScheddPort = 3911,  // int
    QV_MClusterSecurity = 3912,          // char*
    QV_MClusterSslCipherList = 3913,     // char*
    QV_MClusterAllowScaleAcrossJobs = 3914,   // int
    QV_MClusterMainScaleAcrossCluster = 3915  // int
};

// How a record's values are read (qv_get_data for the real ones): 0 on success.
typedef int (*MClusterReader)(QV_element* object, int code, void* out);

void PrintMClusterLines(QV_element* object, MClusterReader read = qv_get_data);

#endif
