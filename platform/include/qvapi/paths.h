// Absolute paths outside the configured directories. Test builds (QV_TEST_PATHS) put them
// under the build tree (QV_TEST_TREE), so tests never touch the real places.
#ifndef QVAPI_PATHS_H
#define QVAPI_PATHS_H

#ifdef QV_TEST_PATHS
#define QV_OUTSIDE_PATH(p) QV_TEST_TREE p
#else
#define QV_OUTSIDE_PATH(p) p
// The two client libraries of the cluster technology layer, loaded by qvextKND. Test builds
// of the command can be pointed at another fake layer tree (QV_TEST_CLMX_TREE).
#if defined(QV_TEST_PATHS) && defined(QV_TEST_CLMX_TREE)
#define QV_CLMX_PATH(p) QV_TEST_CLMX_TREE p
#else
#define QV_CLMX_PATH(p) QV_OUTSIDE_PATH(p)
#endif
#define QV_PATH_CLMX_MC_LIB QV_CLMX_PATH("/usr/sbin/clmx/lib/libnm_mc.so")
#define QV_PATH_CLMX_CU_LIB QV_CLMX_PATH("/usr/sbin/clmx/lib/libnm_cu.so")

#endif

// Directory of the schedd's debug dumps of its trees.
#define QV_PATH_TMP QV_OUTSIDE_PATH("/tmp")
// The C-locale message catalog, the second choice of the graphical client's prompt and help texts.
#define QV_PATH_C_CATALOG QV_OUTSIDE_PATH("/usr/share/locale/C/LC_MESSAGES/quorv.cat")
#define QV_PATH_SCHEDD_STEP_DUMP QV_OUTSIDE_PATH("/tmp/SCHEDD.QvStep")
#define QV_PATH_SCHEDD_RESERVATION_DUMP QV_OUTSIDE_PATH("/tmp/SCHEDD.QvReservation")
// Where a privileged child records that it could not take the daemon account's credentials.
#define QV_PATH_SETPCRED_FAILURE QV_OUTSIDE_PATH("/tmp/setpcred_failure")
// The halt helper of Fenwarp-checkpointed serial steps (the zobr halt helper of parallel
// steps is qv_zobr-halt in the starter's helper directory).
#define QV_PATH_KEL_HALT QV_OUTSIDE_PATH("/opt/brennixqv/Quorv/full/bin/qv_kel-halt")
// The zobr checkpoint/restart library (outside this repository), its interface-configuration
// program, the lock file handed to that program, and the command that takes an interface down.
#define QV_PATH_ZOBR_LIBRARY QV_OUTSIDE_PATH("/usr/lib/libzobr.so")
#define QV_PATH_ZOBR_IFCFG QV_OUTSIDE_PATH("/usr/libexec/zobr-ifcfg")
#define QV_PATH_KEL_IVP_LOCK QV_OUTSIDE_PATH("/var/lock/kel_ivp")
#define QV_PATH_IFCONFIG QV_OUTSIDE_PATH("/sbin/ifconfig")

// The two client libraries of the cluster technology layer, loaded by qvextKND. Test builds
// of the command can be pointed at another fake layer tree (QV_TEST_CLMX_TREE).
#if defined(QV_TEST_PATHS) && defined(QV_TEST_CLMX_TREE)
#define QV_CLMX_PATH(p) QV_TEST_CLMX_TREE p
#else
#define QV_CLMX_PATH(p) QV_OUTSIDE_PATH(p)
#endif
#define QV_PATH_CLMX_MC_LIB QV_CLMX_PATH("/usr/sbin/clmx/lib/libnm_mc.so")
#define QV_PATH_CLMX_CU_LIB QV_CLMX_PATH("/usr/sbin/clmx/lib/libnm_cu.so")

// The graphical client: the operating system's package tool (asked with "-h" and a package
// name pattern; test builds point it at a fake under the build tree), the directories searched
// for the Java runtime, and the reservation window's archive.
#define QV_PATH_PKG_TOOL QV_OUTSIDE_PATH("/usr/bin/kpolspkg")
#define QV_PATH_JAVA_DIRS                                                                      \
    QV_OUTSIDE_PATH("/usr/java14/jre/bin"), QV_OUTSIDE_PATH("/usr/java14_64/jre/bin"),         \
        QV_OUTSIDE_PATH("/usr/java131/jre/bin"), QV_OUTSIDE_PATH("/usr/java13_64/jre/bin"),    \
        QV_OUTSIDE_PATH("/usr/java130/jre/bin"), QV_OUTSIDE_PATH("/opt/BrennixJava2-142/jre/bin"), \
        QV_OUTSIDE_PATH("/opt/BrennixJava2-ppc64-142/jre/bin"),                                 \
        QV_OUTSIDE_PATH("/opt/BrennixJava2-ppc-142/jre/bin"), QV_OUTSIDE_PATH("/usr/lib/java/jre/bin")
#define QV_PATH_QVRES_JAR QV_OUTSIDE_PATH("/opt/brennixqv/Quorv/full/lib/qvres.jar")

#endif
