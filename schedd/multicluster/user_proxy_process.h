// UserProxyProcess: the schedd's side of a qvuserproxy child, the program that handles a job
// owner's files with the owner's rights (the schedd never opens a user path itself).
//
// The child is BIN/qvuserproxy with the arguments "-i" and the mode text. Both directions of
// its pipes are XDR record streams (4096-byte buffers, level 194, route flag 0, the record
// streams' time-out). Every flag and acknowledgement is one record holding one int; a 0 is
// followed by one string, the child's explanation. The first record to the child is the
// owner's credential, answered by the ready flag; then one mode runs:
//   "-w"   relays the files a peer schedd sends into the child (per file: the peer's ready
//          flag, the child's ready flag relayed back, the file, the child's acknowledgement;
//          then a final acknowledgement);
//   "-r"   relays the child's files to a peer schedd (per file: the child's ready flag
//          relayed, the peer's ready flag, the file; then a final acknowledgement);
//   "-rw"  a source list and a target list in one record, one acknowledgement;
//   "-d"   a list, one acknowledgement.
//
// Results: 0 success; -1 the peer or the child declined (or a file failed with both streams
// in step); -2 failure, with the messages appended to the caller's error text.
//
// The object is reference counted: the creator takes the first reference, childTermination
// takes one for the thread that waits for the child's end; the last release deletes it.
#ifndef QV_SCHEDD_USER_PROXY_PROCESS_H
#define QV_SCHEDD_USER_PROXY_PROCESS_H

#include "process.h"
#include "qv/vector.h"
#include "qvapi/base/string.h"
#include "semaphore.h"

class Event;
class FileDesc;
class QmJob;
class QvStream;

class UserProxyProcess : public Process {
public:
    // stream: the peer schedd's transaction stream in the file-transfer modes (route -1).
    UserProxyProcess(string& errorText, QmJob* job, const string& mode, int route, QvStream* stream);
    ~UserProxyProcess() override;

    // In the child, between fork and exec.
    int initialize() override;
    void exec_failure() override;
    // The minimal environment: PATH "/usr/bin:/bin" only (the child sets its HOME and USER).
    int execIt() override;

    int get_ref(const char* label);
    int rel_ref(const char* label);
    int display_ref() const { return ref_count_; }

    int spawnChild();
    int giveChildIdentity();
    int childIsReady();
    int receiveAck(const char* name);

    int transmitFilesToChild(Vector<string>& files, int giveIdentity);
    int receiveFiles(Vector<string>& files, int spawn);
    int transmitFilesFromChild(Vector<string>& files);
    int sendFiles(Vector<string>& files);
    int doCopyLocalFiles(Vector<string>& sources, Vector<string>& targets, int giveIdentity);
    int copyLocalFiles(Vector<string>& sources, Vector<string>& targets, int spawn);
    int doDeleteFiles(Vector<string>& files);
    int deleteFiles(Vector<string>& files);

    // The reparse of a remote job's command file (user_proxy_reparse.cpp): the identity, the
    // file, the reparsed job merged into the job; the child is ended unless keepChild is set
    // (a follow-on mode runs on the same pipes) or the merge failed. 0, or the failure.
    int mergeJobObjects(const string& jcfPath, int keepChild);
    int sendUsersJCF(const string& jcfPath);
    int getJobObject();
    int routeJobObject();
    // Set while a kept child waits for its follow-on mode; that mode's operation ends it.
    int child_kept = 0;

    // Ends the child: SIGTERM, its standard error collected into the error text, and a
    // thread that drops a reference once the child has ended.
    void childTermination();
    static void waitAndDeRef(void* self, void*);

    const string& programPath() const { return program_path_; }
    const string& modeText() const { return mode_text_; }

    // The name in "Schedd on %s" and the directory of the program; set from the running
    // schedd by default (tests set them).
    static void setLocalMachine(const string& name, const string& binDir);

private:
    // A flag or acknowledgement record from the stream; false when it cannot be read.
    static bool readFlag(QvStream* s, int& value);
    static bool sendFlag(QvStream* s, int value);
    // The Schedd-on-name message of the catalog set 56 appended to the error text.
    void note(int number, const char* format, ...);
    void noteText(const string& text);
    // The explanation string that follows a 0 from the child.
    void readExplanation();
    // A library error of a relayed file: -1 or -2, with the health marks it clears.
    int transferError(void* error, const char* file, QvStream* peer, bool& peerOk, bool& childOk);
    void logFailure(const char* function);

    string& error_text_;
    Semaphore ref_lock_;
    int ref_count_;
    string machine_name_;
    Event* exit_event_;
    string program_path_;
    string mode_text_;
    int pipes_[3];
    QmJob* job_;
    int route_;
    QvStream* transaction_;
    QvStream* to_child_;
    QvStream* from_child_;
    char* child_env_[2];

    UserProxyProcess(const UserProxyProcess&) = delete;
    UserProxyProcess& operator=(const UserProxyProcess&) = delete;
};

#endif
