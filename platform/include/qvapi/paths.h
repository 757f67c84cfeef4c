// Absolute paths outside the configured directories. Test builds (QV_TEST_PATHS) put them
// under the build tree (QV_TEST_TREE), so tests never touch the real places.
#ifndef QVAPI_PATHS_H
#define QVAPI_PATHS_H

#ifdef QV_TEST_PATHS
#define QV_OUTSIDE_PATH(p) QV_TEST_TREE p
#else
#define QV_OUTSIDE_PATH(p) p
#endif

// Directory of the schedd's debug dumps of its trees.
#define QV_PATH_TMP QV_OUTSIDE_PATH("/tmp")
#define QV_PATH_SCHEDD_STEP_DUMP QV_OUTSIDE_PATH("/tmp/SCHEDD.QvStep")
#define QV_PATH_SCHEDD_RESERVATION_DUMP QV_OUTSIDE_PATH("/tmp/SCHEDD.QvReservation")
// Where a privileged child records that it could not take the daemon account's credentials.
#define QV_PATH_SETPCRED_FAILURE QV_OUTSIDE_PATH("/tmp/setpcred_failure")

#endif
