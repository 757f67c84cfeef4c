// The job fixtures' multicluster options, shared by mkjob and spool-job.
#ifndef QVPEER_CLUSTER_INFO_OPTION_H
#define QVPEER_CLUSTER_INFO_OPTION_H

#include <string>

class ClusterInfo;
class Job;

// "origin=C,user=U[,target=T][,moved=1]": a job that came from cluster C, submitted there by
// user U, going to cluster T (its first target and scheduling cluster), moved by the job-move
// command when moved=1. A new record with one reference for the caller, or none with error.
ClusterInfo* qvpeer_parse_cluster_info(const std::string& text, std::string& error);
// Hands info (one reference, taken over) to job and copies its names into the job's own fields.
void qvpeer_give_cluster_info(Job* job, ClusterInfo* info);

// "SUBMIT:EXEC": the job's cluster file entry "SUBMIT EXEC" (submitting-side path, then
// executing-side path), or false with error.
bool qvpeer_parse_file_pair(const std::string& text, std::string& entry, std::string& error);

#endif
