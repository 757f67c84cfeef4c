// The multicluster configuration: one cluster record (QvMCluster) per cluster stanza of the
// administration file, the local one (`local = true`) holding the list of all of them, and
// the machines of other clusters (machine stanzas with `cluster = <name>`).
//
// Cluster stanza keys: local, inbound_hosts, outbound_hosts, inbound_schedd_port,
// secure_schedd_port (9617), secure_cm_port (9618), secure_startd_port (9619),
// multicluster_security (only SSL turns multicluster processing on), ssl_cipher_list,
// ssl_certificate_file, ssl_key_file, ssl_ca_file, main_scale_across_cluster,
// allow_scale_across_jobs, allow_remote_root, include/exclude users, groups and classes.
#ifndef QVAPI_MCLUSTER_CONFIG_H
#define QVAPI_MCLUSTER_CONFIG_H

#include "qvapi/base/string.h"

class ConfigReader;
class QvMCluster;

// Builds the records from the reader's stanzas (QvConfig::load calls it); the records of the
// previous load are replaced.
void qv_mcluster_load(const ConfigReader& reader);
// Drops every record.
void qv_mcluster_clear();

// The local cluster's record with one reference for the caller, or none (no cluster stanza
// with local = true).
QvMCluster* qv_local_mcluster();
// Is multicluster processing on: a local record, multicluster_security SSL, and not switched
// off (SSL initialisation failed)?
bool qv_multicluster_enabled();
// Switches multicluster processing off for the rest of this configuration.
void qv_multicluster_disable();

// The cluster of the machine stanza name: "" for a machine of this cluster, or for a name
// that is no machine stanza.
string qv_machine_cluster(const string& machine);
// Is name a machine stanza of another cluster?
bool qv_is_remote_machine(const string& machine);

// Seconds a cluster may stay silent (MULTICLUSTER_TIMEOUT, 300).
int qv_multicluster_timeout();

#endif
