// Name, step and cluster lists of the command lines, and the central manager record file.
//
// The functions read from a word cursor (a pointer into a NULL-terminated array of words,
// usually what QvGetOpt::list() returned) and leave it on the first word they did not take.
// String arrays are malloc'ed, NULL-terminated, entries malloc'ed copies (free them with
// FreeStrings); id arrays end with an entry whose job number is 0 (free with FreeProcIds).
// Arrays have no fixed limit: they start with room for 128 entries and grow by 32; a growth
// that fails prints 2512-010 and gives NULL (or 0).
#ifndef QV_COMMANDS_CMD_LISTS_H
#define QV_COMMANDS_CMD_LISTS_H

#include <cstdio>
#include <string>
#include <vector>

#include "qv/simple_vector.h"
#include "qvapi/base/string.h"
#include "qvapi/proc_id.h"

class QvCluster;
class QvGetOpt;

char** GetStrings(char*** cursor);
char** GetStrings2(char*** cursor, int* count);
char** GetHosts(char*** cursor, int flag);
char** GetHosts2(char*** cursor, int* count);
int GetProcs(char*** cursor, PROC_ID** ids);
int GetProcs2(char*** cursor, PROC_ID** ids, int* count);
int CreateSteplistJoblist(char*** steps, char*** jobs, PROC_ID* ids);
int CreateSteplistJoblist2(char*** steps, char*** jobs, PROC_ID* ids, int* nsteps, int* njobs);
// The words of the option QvGetOpt is on, through GetStrings2 (NULL with *count 0 when it
// has none).
char** GetOptionStrings(QvGetOpt& opts, int* count);
// GetStrings2 over the words split at blanks and tabs (a quoted "a b" names two).
char** GetSplitStrings(const std::vector<std::string>& words, int* count);
void GetClusters(char*** cursor, QvCluster* cluster, SimpleVector<string>& clusters);
FILE* OpenCmFile(const char* dir, const char* mode);
char* ReadCmRec(const char* dir);

void FreeStrings(char** list);
void FreeProcIds(PROC_ID* ids);

#endif
