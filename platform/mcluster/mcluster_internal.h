// Private helpers of the multicluster services.
#ifndef QV_PLATFORM_MCLUSTER_INTERNAL_H
#define QV_PLATFORM_MCLUSTER_INTERNAL_H

class QvMCluster;

// Stops and releases the cluster's central-manager queue (the record's destructor).
void qv_mcluster_drop_cm_queue(QvMCluster* cluster);

#endif
